/*
 * Turns a bundle publication error into the one sentence shown to the caller. A constant table
 * holds one pattern per error kind, and the formatter picks the row by kind and fills its single
 * placeholder from the error's text. The code that raised the error has already reduced the cause
 * to that text, so nothing here looks at system errors.
 */
#include "publish/bundle_publication/qwen36_bundle_publication_error.hpp"

#include "platform/message_table.hpp"
#include "platform/text.hpp"

namespace quarvel {
namespace {

// Row order is the contract: each sentence sits at the position of its enumerator in Kind, so a
// new kind needs its row at the same place. The bare {} row belongs to Lower, whose text is
// already a finished message.
constexpr std::string_view kBundlePublicationMessages[] = {
    "output_dir must name a new directory",
    "canonicalize output parent failed: {}",
    "output_dir already exists",
    "inspect output_dir failed: {}",
    "output_dir must be outside source, work, and evidence trees",
    "canonicalize model_dir failed: {}",
    "{}",
    "create staging directory failed: {}",
    "could not allocate a unique staging directory",
    "create compact output failed: {}",
    "create near-lossless output failed: {}",
    "create preserved output failed: {}",
    "sync compact output failed: {}",
    "sync near-lossless output failed: {}",
    "sync preserved output failed: {}",
    "create bundle manifest failed: {}",
    "write bundle manifest failed: {}",
    "sync bundle manifest failed: {}",
    "sync staging directory failed: {}",
    "publish output directory failed: {}",
    "sync output parent failed: {}",
    "allocate HF asset receipts failed",
    "preserved safetensors sink failed: {}",
    "preserved safetensors failed: {}",
    "reopen staged package failed: {}",
    "staged {} identity or physical ledger changed",
    "inspect staged preserved output failed: {}",
    "staged preserved output must be an ordinary file",
    "staged preserved output length changed",
    "reopen staged preserved output failed: {}",
    "inspect opened preserved output failed: {}",
    "read staged preserved output failed: {}",
    "reinspect preserved output failed: {}",
    "staged preserved output identity changed",
};
static_assert(message_table_covers<Qwen36BundlePublicationError::Kind>(kBundlePublicationMessages));

}  // namespace

std::string Qwen36BundlePublicationError::message() const {
  const std::string_view pattern = message_row(kBundlePublicationMessages, kind);
  // Fixed sentences return here and ignore text. Others are filled: CreateStaging with "NotFound"
  // gives "create staging directory failed: NotFound".
  if (pattern.find("{}") == std::string_view::npos) return std::string(pattern);
  return format_message(pattern, text);
}

}  // namespace quarvel
