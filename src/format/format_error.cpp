/*
 * Turns a FormatError into its text by picking the pattern for its kind and filling in the fields
 * that kind uses.
 */
#include "format/format_error.hpp"

#include "platform/message_table.hpp"
#include "platform/text.hpp"

namespace quarvel {
namespace {

constexpr std::string_view kFormatMessages[] = {
    "wrong trit count: expected {}, got {}",
    "wrong block length: expected {} bytes, got {}",
    "decoded value {} outside ternary range",
    "invalid I2_S 2-bit code {:#04b} (reserved)",
    "GGUF container: {}",
    "safetensors container: {}",
};
static_assert(message_table_covers<FormatError::Kind>(kFormatMessages));

}  // namespace

std::string FormatError::message() const {
  // The arguments passed below must match the placeholders of the row chosen here: a trit count
  // with expected 4 and got 3 fills two, a container error fills one.
  const auto pattern = message_row(kFormatMessages, kind);
  switch (kind) {
    case Kind::TritCount:
    case Kind::BlockLength: return format_message(pattern, expected, got);
    case Kind::DecodedOutOfRange: return format_message(pattern, value);
    case Kind::ReservedI2sCode: return format_message(pattern, static_cast<unsigned>(code));
    case Kind::GgufContainer:
    case Kind::SafeTensorsContainer: return format_message(pattern, container);
  }
  // Reached only if kind holds a value outside the enumerators.
  return {};
}

}  // namespace quarvel
