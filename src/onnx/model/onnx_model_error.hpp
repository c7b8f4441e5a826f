// The one error type of the ONNX export and verification: the message codec, the shared
// weight file, the graph builder, the metadata checks and the bundle verifier all report
// through it. Lower-level failures (system errors, decode faults, package errors) are
// rendered into the message when the error is built, so a copy carries everything.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "platform/alloc.hpp"
#include "platform/io_error.hpp"
#include "platform/result.hpp"

namespace quarvel {

struct [[nodiscard]] OnnxModelError {
  enum class Kind : std::uint8_t {
    NonPositive,           // "ONNX {label} must be positive"
    Empty,                 // "ONNX {label} must be non-empty"
    IntegerRange,          // "ONNX {label} exceeds int64/usize"
    InvalidModel,          // "invalid Quarvel ONNX model: {message}"
    ExternalDataMismatch,  // "Quarvel ONNX external data mismatch: {message}"
  };
  Kind kind;
  std::string text;  // the label of the first three kinds, the message of the last two

  static OnnxModelError non_positive(std::string label) { return {Kind::NonPositive, std::move(label)}; }
  static OnnxModelError empty(std::string label) { return {Kind::Empty, std::move(label)}; }
  static OnnxModelError integer_range(std::string label) { return {Kind::IntegerRange, std::move(label)}; }
  static OnnxModelError invalid_model(std::string message) { return {Kind::InvalidModel, std::move(message)}; }
  static OnnxModelError external_data_mismatch(std::string message) {
    return {Kind::ExternalDataMismatch, std::move(message)};
  }
  // A failed system call on the weight file: "seek-backed external data I/O failed: {}" with
  // the system's text ("failed to fill whole buffer" for a short read).
  static OnnxModelError external_io(const IoError& error);
  // A buffer that could not be allocated, named by `label`: reported as a range fault, the
  // way every size this subsystem cannot hold is.
  static OnnxModelError allocation(std::string label, AllocFailure) { return integer_range(std::move(label)); }

  std::string message() const;
  friend bool operator==(const OnnxModelError&, const OnnxModelError&) = default;
};

// An unsigned count as the signed 64-bit value an ONNX field holds (dims, attributes,
// shape constants), or IntegerRange naming the quantity: "ONNX {label} exceeds int64/usize".
Result<std::int64_t, OnnxModelError> onnx_int64(std::uint64_t value, std::string_view label);

// The inclusive cap on an encoded graph: 64 MiB.
inline constexpr std::uint64_t kMaxOnnxModelBytes = 67108864;

// Refuses graph bytes longer than the cap: "protobuf exceeds 67108864 bytes" (the limit,
// never the actual size). Writers apply it to the encoded length, readers before decoding.
[[nodiscard]] bool onnx_model_size_fits(std::uint64_t bytes);
OnnxModelError onnx_model_too_large();

}  // namespace quarvel

template <>
struct fmt::formatter<quarvel::OnnxModelError> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const quarvel::OnnxModelError& error, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(error.message(), ctx);
  }
};
