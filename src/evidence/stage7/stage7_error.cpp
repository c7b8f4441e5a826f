/*
 * Turns a Stage-7 evidence error into the text shown to the user. The error's code picks a row of
 * a constant table, and its kind decides what joins that row: a system error after a colon, the
 * JSON reader's message in the placeholder, or the contract detail.
 */
#include "evidence/stage7/stage7_error.hpp"

#include "platform/message_table.hpp"
#include "platform/text.hpp"

namespace quarvel::stage7 {
namespace {

// Rows stand in the order of Stage7EvidenceError::Code, and position alone ties them to it:
// OpenPayload is the twelfth code and "open token payload" the twelfth row. A code added in the
// middle of the enum needs its row at the same place here.
constexpr std::string_view kMessages[] = {
    "canonicalize manifest parent",
    "open Stage-7 manifest",
    "inspect Stage-7 manifest",
    "read Stage-7 manifest",
    "inspect token payload",
    "seek token payload",
    "read token payload",
    "check token payload length",
    "reinspect token payload",
    "read token payload sequence",
    "canonicalize pack root",
    "open token payload",
    "seek token sequence",
    "read token sequence",
    "parse Stage-7 evidence manifest: {}",
    "manifest_path must not be empty",
    "Stage-7 manifest path has no file name",
    "Stage-7 manifest must be a bounded nonempty file",
    "allocate Stage-7 manifest",
    "Stage-7 manifest changed while reading",
    "{} must be an ordinary file",
    "{} is not canonical SHA-256",
    "token evidence pack schema differs",
    "token evidence pack id differs",
    "token evidence pack differs from expected campaign",
    "token evidence pack tokenizer identity differs",
    "token evidence payload byte geometry differs",
    "token evidence partition inventory differs",
    "token payload byte geometry differs from opened file",
    "token payload identity differs",
    "token evidence {} sequence inventory differs",
    "token evidence dataset is outside frozen composition",
    "token evidence dataset provenance differs",
    "token evidence source rows must be nonempty",
    "token evidence source-row text field differs",
    "token evidence reuses a source row",
    "token evidence reuses source content",
    "token evidence sequence span differs",
    "token sequence payload digest differs",
    "token evidence contains duplicate token sequences",
    "token id exceeds tokenizer vocabulary",
    "token evidence sequence id differs",
    "token evidence sequence ids are not disjoint",
    "smoke token prefix is not frozen C4 prefix",
    "token evidence {} dataset composition differs",
    "partition is outside frozen Stage-7 inventory",
    "expected tokenizer vocabulary is empty",
    "Stage-7 sequence window must be nonempty",
    "Stage-7 sequence window exceeds partition",
    "allocate Stage-7 token window",
    "allocate Stage-7 identity window",
    "selected token sequence changed after admission",
    "selected token id exceeds tokenizer vocabulary",
};
// Checked at compile time, so a table that no longer covers the codes stops the build instead of
// surfacing when an error is shown.
static_assert(message_table_covers<Stage7EvidenceError::Code>(kMessages));

}  // namespace

std::string Stage7EvidenceError::message() const {
  const std::string_view text = message_row(kMessages, code);
  switch (kind()) {
    // The I/O rows hold no placeholder, so the system error is appended here rather than formatted
    // in.
    case Kind::Io: return std::string(text) + ": " + io.message();
    case Kind::Json: return format_message(text, json.message());
    case Kind::Contract: break;
  }
  // Contract codes end here; a row such as "{} must be an ordinary file" takes the detail, in that
  // case the path.
  return format_message(text, detail);
}

}  // namespace quarvel::stage7
