/*
 * Turns a ModuleConversionError into the sentence shown to the user. Its kind selects a pattern
 * from one table, and message() fills the pattern's placeholders from the error's io, text or
 * number member, whichever that kind uses. Table, carries_io and the switch in message() describe
 * the same set of kinds from three sides, so a new kind has to be fitted into each of them.
 */
#include "publish/module_conversion/module_conversion_error.hpp"

#include "platform/message_table.hpp"
#include "platform/text.hpp"

namespace quarvel::module_conversion {
namespace {

// Rows stand in the order of the Kind enumerators: ParseIdentity has the value 1 and owns the
// second row. A new kind needs its row at the same position as its enumerator. The number of {} in
// a row must agree with the arguments that message() passes for that kind.
constexpr std::string_view kModuleConversionMessages[] = {
    "unsupported or incomplete conversion manifest",
    "parse conversion identity failed: {}",
    "conversion manifest must be an object",
    "encode conversion identity failed: {}",
    "conversion receipt identity mismatch",
    "hash conversion payload failed: {}",
    "unsupported conversion coverage schema",
    "conversion weights differ from selected coverage",
    "conversion artifact has no fitted weights",
    "conversion weight receipts are out of canonical order",
    "parse conversion manifest failed: {}",
    "inspect conversion file failed: {}",
    "conversion file must be a bounded ordinary file",
    "open conversion file failed: {}",
    "inspect opened conversion file failed: {}",
    "reinspect conversion file failed: {}",
    "conversion file changed while opening",
    "read conversion file failed: {}",
    "conversion file changed while reading",
    "conversion weight receipt is invalid",
    "conversion scale group size is unsupported",
    "conversion scale group size is not aligned",
    "conversion weight `{}` has {} columns; DRAV V2 export requires G64 alignment",
    "conversion weight geometry overflowed",
    "conversion plane geometry or byte ledger is invalid",
    "conversion payload exceeds byte ceiling",
    "inspect conversion payload failed: {}",
    "conversion payload identity mismatch",
    "open conversion payload failed: {}",
    "inspect opened conversion payload failed: {}",
    "reinspect conversion payload failed: {}",
    "conversion payload changed while opening",
    "rewind conversion payload failed: {}",
    "read conversion trits failed: {}",
    "read conversion scales failed: {}",
    "inspect opened payload failed: {}",
    "conversion payload changed during package write",
    "conversion paths must be non-empty and max_payload_bytes must be positive",
    "packing must be 'd2', 'b3', or 's34'",
    "inspect conversion directory failed: {}",
    "conversion artifact must be an ordinary directory",
    "DRAV V2 output file already exists",
    "DRAV V2 output requires a parent directory",
    "inspect output parent failed: {}",
    "DRAV V2 output parent must be an ordinary directory",
    "parse conversion weight receipt failed: {}",
    "read conversion directory failed: {}",
    "read conversion entry failed: {}",
    "conversion filename is not UTF-8",
    "conversion directory contains unknown files",
    "create DRAV V2 output failed: {}",
    "sync DRAV V2 output failed: {}",
    "reopen DRAV V2 output failed: {}",
    "reopened DRAV V2 physical ledger changed",
    "packed plane count differs from conversion",
    "packed tile offset overflowed",
    "packed plane index exceeds conversion",
    "packed DRAV V2 semantics differ from conversion",
    "{}",
};
static_assert(message_table_covers<ModuleConversionError::Kind>(kModuleConversionMessages));

// Lists the kinds whose row takes the name of the system error. The set matches the enumerators
// marked "io" in the header.
bool carries_io(ModuleConversionError::Kind kind) {
  using K = ModuleConversionError::Kind;
  switch (kind) {
    case K::HashPayload:
    case K::InspectFile:
    case K::OpenFile:
    case K::InspectOpenedFile:
    case K::ReinspectFile:
    case K::ReadFile:
    case K::InspectPayload:
    case K::OpenPayload:
    case K::InspectOpenedPayload:
    case K::ReinspectPayload:
    case K::RewindPayload:
    case K::ReadTrits:
    case K::ReadScales:
    case K::InspectUsedPayload:
    case K::InspectDirectory:
    case K::InspectOutputParent:
    case K::ReadDirectory:
    case K::ReadEntry:
    case K::CreateOutput:
    case K::SyncOutput:
    case K::ReopenOutput: return true;
    // A new I/O kind that is not listed above ends up here, and message() would then print its row
    // with the {} still in it.
    default: return false;
  }
}

}  // namespace

std::string ModuleConversionError::message() const {
  using K = Kind;
  const std::string_view pattern = message_row(kModuleConversionMessages, kind);
  // Handled before the switch, which therefore has no cases for the I/O kinds.
  if (carries_io(kind)) return format_message(pattern, io_error_kind_name(io));
  switch (kind) {
    case K::ParseIdentity:
    case K::EncodeIdentity:
    case K::ParseManifest:
    case K::ParseWeightReceipt:
    // The row for Package is just {}, so a failure of the package format appears as its own text
    // with nothing added.
    case K::Package: return format_message(pattern, text);
    // The order of the arguments follows the row: path first, then columns. Path "a.b" with 96
    // columns begins "conversion weight `a.b` has 96 columns".
    case K::NeedsG64: return format_message(pattern, text, number);
    // These rows have no placeholders and are returned as they stand; text and number are ignored
    // even if set.
    default: return std::string(pattern);
  }
}

}  // namespace quarvel::module_conversion
