/*
 * Turns codec and package errors into readable text. Each error type has one table of format
 * strings and its kind selects the row, so the rows must stand in the same order as the
 * enumerators. Both message() methods hand over their stored values whatever the kind, and the
 * positional placeholders of the row pick the ones it prints. A package error that wraps a codec
 * error renders the inner message first and then places it in its own row.
 */
#include "format/drav_v2_error.hpp"

#include "platform/message_table.hpp"
#include "platform/text.hpp"

namespace quarvel {
namespace {

// Placeholders are positional: {0}-{3} the fields in their listed order, {4} the text (a
// name, a "what" or the wrapped codec message), {5} the trit as a signed number.
constexpr std::string_view kPackageMessages[DravV2PackageError::kVariantCount] = {
    "noncanonical trit {5} at plane index {0}",
    "plane length must be in 1..=256, got {0}",
    "wrong scale count: expected {0}, got {1}",
    "unsupported DRAV V2 scale-group size {0}",
    "non-finite f16 scale {0:#06x} in group {1}",
    "negative f16 scale {0:#06x} in group {1}",
    "zero scale for nonzero group {0}",
    "tile plane count must be in 1..=3, got {0}",
    "plane {0} length {2} differs from base length {1}",
    "plane {0} scale-group size {2} differs from base size {1}",
    "tensor name is empty",
    "tensor name length {0} exceeds u32",
    "tensor shape is empty",
    "tensor dimension {0} is zero",
    "tensor rank {0} exceeds u32",
    "tensor dimension product overflows u64",
    "tensor dimension product {0} exceeds host usize",
    "wrong tile count: expected {0}, got {1}",
    "tile {0} has length {2}, expected {1}",
    "DRAV V2 package contains no tensors",
    "tensor count {0} exceeds the 26-bit package field",
    "duplicate tensor name `{4}`",
    "prefix tensor count is {1}, source package requires {0}",
    "prefix tensor {0} has {2} tile requests, expected {1}",
    "prefix tensor {0} tile {1} requests {2} of {3} planes",
    "DRAV V2 package length arithmetic overflow",
    "DRAV V2 package allocation failed",
    "DRAV V2 codec error: {4}",
    "DRAV V2 package has bad magic",
    "unsupported DRAV V2 package version {0}",
    "DRAV V2 package version {0} is noncanonical; expected {1}",
    "unsupported DRAV V2 codec tag {0}",
    "unsupported DRAV V2 transform tag {0}",
    "unsupported DRAV V2 scale-geometry tag {0}",
    "DRAV V2 transform metadata is not canonical",
    "DRAV V2 package reserved flags are {0:#04x}",
    "DRAV V2 package declares {0} bytes but received {1}",
    "truncated DRAV V2 package: need {0} bytes, {1} remain",
    "DRAV V2 tensor name is not UTF-8",
    "declared {4} is {0}, canonical value is {1}",
    "declared {4} is {0}, below geometry minimum {1}",
    "tile {0} has plane three without plane two",
    "optional-plane map has nonzero padding bits",
    "S34 group {0} has {2} zeros in {1} logical trits",
    "S34 shape padding is not canonical",
    "{0} bytes remain where {1} alignment bytes are canonical",
    "DRAV V2 package alignment padding is not zero",
};
// The array size is fixed at kVariantCount, so an extra row does not compile, but a forgotten one
// would only leave an empty string_view at the end. The rows are therefore checked against Kind at
// build time.
static_assert(message_table_covers<DravV2PackageError::Kind>(kPackageMessages));

// {0} the codec's name, {1} the code byte, {2} and {3} the fields in their listed order.
constexpr std::string_view kCodecMessages[] = {
    "{0} payload length overflows for {2} logical trits",
    "wrong {0} payload length: expected {2} bytes, got {3}",
    "invalid D2 code {1:#04b} at physical trit slot {2}",
    "invalid B3 code {1} at byte {2}",
    "noncanonical {0} padding code {1} at physical trit slot {2}",
    "S34 requires a multiple of four trits, got {2}",
    "S34 group {2} requires exactly one zero, got {3}",
    "noncanonical {0} terminal padding bits {1:#010b} at byte {2}",
};
// This array takes its size from its own rows, so only the assertion relates their number to Kind.
static_assert(message_table_covers<DravV2CodecError::Kind>(kCodecMessages));

}  // namespace

std::string DravV2CodecError::message() const {
  // The code byte is widened so that it formats as a number: invalid_d2_code(3, 5) reads "invalid
  // D2 code 0b11 at physical trit slot 5".
  return message_text(kCodecMessages, kind, codec.debug_name(),
                        static_cast<unsigned>(code), fields[0], fields[1]);
}

std::string DravV2PackageError::message() const {
  // Placeholder {4} has two sources. A Codec error leaves text empty and takes the nested message;
  // the other kinds pass text, which is empty for rows that do not use {4}.
  const std::string inner = kind == Kind::Codec ? codec_error.message() : text;
  return message_text(kPackageMessages, kind, fields[0], fields[1], fields[2], fields[3], inner,
                      static_cast<int>(trit));
}

}  // namespace quarvel
