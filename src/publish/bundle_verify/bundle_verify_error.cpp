/*
 * Renders a bundle verification error as one sentence. The kind selects a pattern from a constant
 * table and also decides which of the error's fields fill it: the system error kind, the numeric
 * values, or one or two texts. The table, the enum and the switch therefore have to change
 * together.
 */
#include "publish/bundle_verify/bundle_verify_error.hpp"

#include "platform/message_table.hpp"
#include "platform/text.hpp"

namespace quarvel {
namespace {

// Indexed by Kind, so rows follow the enumerators' order. The number of placeholders in a row must
// match the arguments that its case in message() passes.
constexpr std::string_view kBundleVerifyMessages[] = {
    "package path and expected identity must not be empty",
    "inspect package failed: {}",
    "package path must be an ordinary non-symlink file",
    "package length {} differs from manifest {}",
    "open package failed: {}",
    "{}",
    "package identity {} differs from manifest {}",
    "package tensor count {} differs from manifest {}",
    "package physical ledger ({}, {}) differs from manifest ({}, {})",
    "preserved path and expected identity must not be empty",
    "inspect preserved file failed: {}",
    "preserved path must be an ordinary non-symlink file",
    "preserved file length differs from manifest",
    "open preserved file failed: {}",
    "read preserved header length failed: {}",
    "preserved payload exceeds total byte ledger",
    "preserved header ledger differs from manifest or bound",
    "allocate preserved header failed",
    "read preserved header failed: {}",
    "parse preserved header failed: {}",
    "preserved header must be a JSON object",
    "preserved metadata is invalid",
    "preserved tensor descriptor fields are invalid",
    "preserved tensor dtype or shape is invalid",
    "preserved tensor shape is invalid",
    "preserved tensor dimension is invalid",
    "preserved tensor shape overflows",
    "preserved tensor offsets are invalid",
    "preserved tensor start offset is invalid",
    "preserved tensor end offset is invalid",
    "preserved tensor offsets are not contiguous",
    "preserved tensor byte length overflows",
    "preserved tensor shape and byte range differ",
    "preserved tensor count overflow",
    "preserved tensor or payload ledger differs from manifest",
    "read preserved payload failed: {}",
    "preserved payload length overflow",
    "preserved payload length or identity differs from manifest",
};
static_assert(message_table_covers<BundleVerifyError::Kind>(kBundleVerifyMessages));

}  // namespace

std::string BundleVerifyError::message() const {
  using K = Kind;
  const std::string_view pattern = message_row(kBundleVerifyMessages, kind);
  // Fields that a kind does not use keep their defaults and are not read, so a kind handled under
  // the wrong case would print an empty text or zeros instead of its real cause.
  switch (kind) {
    case K::InspectPackage:
    case K::OpenPackage:
    case K::InspectPreserved:
    case K::OpenPreserved:
    case K::ReadHeaderLength:
    case K::ReadHeader:
    case K::ReadPayload: return format_message(pattern, io_error_kind_name(io));
    case K::PackageLength:
    // The measured value comes first, then the manifest's: values {100, 120} print "package length
    // 100 differs from manifest 120". The two remaining slots of the array are zero and stay out
    // of the sentence.
    case K::PackageTensorCount: return format_message(pattern, values[0], values[1]);
    // Measured pair, then expected pair: {10, 20, 10, 24} prints "(10, 20) differs from manifest
    // (10, 24)", which shows that the resident count is the one that differs.
    case K::PackageLedger: return format_message(pattern, values[0], values[1], values[2], values[3]);
    case K::PackageReader:
    case K::ParseHeader: return format_message(pattern, text);
    case K::PackageIdentity: return format_message(pattern, text, second);
    // Fixed sentences end here. A new kind whose pattern has placeholders needs its own case
    // above, or its braces would be printed literally.
    default: return std::string(pattern);
  }
}

}  // namespace quarvel
