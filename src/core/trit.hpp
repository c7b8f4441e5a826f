// The ternary core types every ternary computation shares.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace quarvel {

// One ternary digit held as a signed byte, -1, 0 or +1. Packed forms store t + 1.
using Trit = std::int8_t;

struct [[nodiscard]] TritError {
  enum class Kind : std::uint8_t { OutOfRange, LengthMismatch };
  Kind kind;
  std::int32_t value = 0;    // OutOfRange
  std::uint64_t expected = 0;  // LengthMismatch
  std::uint64_t got = 0;       // LengthMismatch

  static TritError out_of_range(std::int32_t value) { return {Kind::OutOfRange, value, 0, 0}; }
  static TritError length_mismatch(std::uint64_t expected, std::uint64_t got) {
    return {Kind::LengthMismatch, 0, expected, got};
  }
  std::string message() const;
  friend bool operator==(const TritError&, const TritError&) = default;
};

// Checked construction: -1, 0 and 1 are trits; any other value is OutOfRange.
Result<Trit, TritError> trit_from_i8(std::int8_t value);

enum class TernaryFormat : std::uint8_t { Tq1_0 = 0, Tq2_0 = 1, I2sInt8 = 2 };

// "tq1_0", "tq2_0", "i2s_int8": what the format prints as.
std::string_view ternary_format_text(TernaryFormat format);
// "Tq1_0", "Tq2_0", "I2sInt8": the name error messages print.
std::string_view ternary_format_debug(TernaryFormat format);

// Geometry of one product: x is m × k, w is n × k (row j feeds output j), y is m × n.
struct GemmShape {
  std::uint64_t m = 0;
  std::uint64_t n = 0;
  std::uint64_t k = 0;
  friend bool operator==(const GemmShape&, const GemmShape&) = default;
};

// "GemmShape { m: 4, n: 8, k: 256 }"
std::string gemm_shape_debug(const GemmShape& shape);

// The contract of every ternary product kernel: y[i][j] = scales[j] × (sum over ascending
// t of ±x[i][t] where w[j][t] = ±1), in f32 from +0.0 with one rounding per operation.
// Lengths are checked in the order x, w, scales, y; on failure y is untouched.
Result<void, TritError> reference_mpgemm(std::span<const float> x, std::span<const Trit> w,
                                         std::span<const float> scales, const GemmShape& shape,
                                         std::span<float> y);

}  // namespace quarvel
