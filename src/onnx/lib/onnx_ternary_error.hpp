// The error of the custom-operator arithmetic: every failure a kernel computation can meet
// once its inputs are in hand. Kernels hand ONNX Runtime the message, which always begins
// "quarvel-onnx: ".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/trit.hpp"
#include "platform/result.hpp"

namespace quarvel {

struct [[nodiscard]] OnnxTernaryError {
  enum class Kind : std::uint8_t {
    UnsupportedFormat,  // format
    PackedLength,       // got, expected
    ActivationLength,   // got, expected
    Unpack,             // text
    MpGemm,             // text
    Overflow,           // text = the quantity
    InvalidScale,       // index
    TokenShape,         // shape_elements (expected), token_ids (got)
    TokenOutOfRange,    // token, position (index), vocabulary (expected)
    KvGeometry,         // text
    KvLength,           // text = name, got, expected
    KvNonFinite,        // text = name, index
    DravOperand,        // text
    DravActivation,     // index
  };
  Kind kind;
  std::uint64_t got = 0;
  std::uint64_t expected = 0;
  std::uint64_t index = 0;
  std::int64_t token = 0;
  TernaryFormat format = TernaryFormat::Tq1_0;
  std::string text{};

  static OnnxTernaryError unsupported_format(TernaryFormat format);
  static OnnxTernaryError packed_length(std::uint64_t got, std::uint64_t expected);
  static OnnxTernaryError activation_length(std::uint64_t got, std::uint64_t expected);
  static OnnxTernaryError unpack(std::string message);
  static OnnxTernaryError mpgemm(std::string message);
  static OnnxTernaryError overflow(std::string_view quantity);
  static OnnxTernaryError invalid_scale(std::uint64_t index);
  static OnnxTernaryError token_shape(std::uint64_t shape_elements, std::uint64_t token_ids);
  static OnnxTernaryError token_out_of_range(std::int64_t token, std::uint64_t position, std::uint64_t vocabulary);
  static OnnxTernaryError kv_geometry(std::string message);
  static OnnxTernaryError kv_length(std::string_view name, std::uint64_t got, std::uint64_t expected);
  static OnnxTernaryError kv_non_finite(std::string_view name, std::uint64_t index);
  static OnnxTernaryError drav_operand(std::string message);
  static OnnxTernaryError drav_activation(std::uint64_t index);

  // The value of a checked computation, or the overflow of `quantity` when it had none.
  static Result<std::uint64_t, OnnxTernaryError> or_overflow(std::optional<std::uint64_t> value,
                                                             std::string_view quantity);

  std::string message() const;
  friend bool operator==(const OnnxTernaryError&, const OnnxTernaryError&) = default;
};

}  // namespace quarvel
