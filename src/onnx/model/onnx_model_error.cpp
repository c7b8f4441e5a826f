/*
 * Turns error kinds into their message texts and holds the two numeric limits, signed 64-bit
 * values and encoded graph size, whose violations become such errors.
 */
#include "onnx/model/onnx_model_error.hpp"

#include "platform/checked.hpp"
#include "platform/message_table.hpp"
#include "platform/text.hpp"

namespace quarvel {
namespace {

// In the order of `Kind`'s enumerators; reorder both together.
constexpr std::string_view kOnnxModelMessages[] = {
    "ONNX {} must be positive",
    "ONNX {} must be non-empty",
    "ONNX {} exceeds int64/usize",
    "invalid Quarvel ONNX model: {}",
    "Quarvel ONNX external data mismatch: {}",
};
static_assert(message_table_covers<OnnxModelError::Kind>(kOnnxModelMessages));

}  // namespace

OnnxModelError OnnxModelError::external_io(const IoError& error) {
  return invalid_model(format_message("seek-backed external data I/O failed: {}", error.message()));
}

std::string OnnxModelError::message() const {
  return message_text(kOnnxModelMessages, kind, text);
}

Result<std::int64_t, OnnxModelError> onnx_int64(std::uint64_t value, std::string_view label) {
  // 9223372036854775807 passes; one more is refused, not wrapped to a negative value.
  const auto fits = checked_cast<std::int64_t>(value);
  if (!fits) return unexpected(OnnxModelError::integer_range(std::string(label)));
  return *fits;
}

// 67108864 bytes fit, 67108865 do not.
bool onnx_model_size_fits(std::uint64_t bytes) { return bytes <= kMaxOnnxModelBytes; }

OnnxModelError onnx_model_too_large() {
  return OnnxModelError::invalid_model(format_message("protobuf exceeds {} bytes", kMaxOnnxModelBytes));
}

}  // namespace quarvel
