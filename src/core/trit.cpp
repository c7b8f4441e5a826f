/*
 * Checks and names the ternary core types and computes the reference matrix product. The product
 * validates its four buffer lengths first and writes the output only after all of them pass, so a
 * failure leaves the output as it was.
 */
#include "core/trit.hpp"

#include "platform/checked.hpp"
#include "platform/message_table.hpp"
#include "platform/text.hpp"

namespace quarvel {
namespace {

constexpr std::string_view kTritMessages[] = {
    "value {} out of ternary range {{-1, 0, 1}}",
    "buffer length mismatch: expected {}, got {}",
};
static_assert(message_table_covers<TritError::Kind>(kTritMessages));

// An expected length of kU64Max is refused whatever got is, since product_or_max can pass that
// value in for a shape whose product does not fit.
Result<void, TritError> check_len(std::uint64_t expected, std::size_t got) {
  if (expected == kU64Max || expected != got) return unexpected(TritError::length_mismatch(expected, got));
  return {};
}

}  // namespace

std::string TritError::message() const {
  switch (kind) {
    case Kind::OutOfRange: return message_text(kTritMessages, kind, value);
    case Kind::LengthMismatch: return message_text(kTritMessages, kind, expected, got);
  }
  // Reached only when kind holds a value outside the enumerators.
  return {};
}

Result<Trit, TritError> trit_from_i8(std::int8_t value) {
  if (value < -1 || value > 1) return unexpected(TritError::out_of_range(value));
  return static_cast<Trit>(value);
}

std::string_view ternary_format_text(TernaryFormat format) {
  switch (format) {
    case TernaryFormat::Tq1_0: return "tq1_0";
    case TernaryFormat::Tq2_0: return "tq2_0";
    case TernaryFormat::I2sInt8: return "i2s_int8";
  }
  return "?";
}

std::string_view ternary_format_debug(TernaryFormat format) {
  switch (format) {
    case TernaryFormat::Tq1_0: return "Tq1_0";
    case TernaryFormat::Tq2_0: return "Tq2_0";
    case TernaryFormat::I2sInt8: return "I2sInt8";
  }
  return "?";
}

std::string gemm_shape_debug(const GemmShape& s) {
  return format_message("GemmShape {{ m: {}, n: {}, k: {} }}", s.m, s.n, s.k);
}

Result<void, TritError> reference_mpgemm(std::span<const float> x, std::span<const Trit> w,
                                         std::span<const float> scales, const GemmShape& shape,
                                         std::span<float> y) {
  QV_TRY(check_len(product_or_max(shape.m, shape.k), x.size()));
  QV_TRY(check_len(product_or_max(shape.n, shape.k), w.size()));
  QV_TRY(check_len(shape.n, scales.size()));
  QV_TRY(check_len(product_or_max(shape.m, shape.n), y.size()));
  const std::size_t m = shape.m, n = shape.n, k = shape.k;
  // k may still be zero past this point: the inner loop then does not run and the output is 0.0f
  // times the scale.
  if (m == 0 || n == 0) return {};
  for (std::size_t i = 0; i < m; ++i) {
    const float* xi = x.data() + i * k;
    for (std::size_t j = 0; j < n; ++j) {
      const Trit* wj = w.data() + j * k;
      float sum = 0.0f;
      for (std::size_t t = 0; t < k; ++t) {
        // Branching skips zero trits; multiplying by them would turn an infinite input into NaN.
        // For x = {2, 3, 5}, w = {1, 0, -1} and scale 0.5 the sum is 2 - 5 = -3 and the output
        // -1.5.
        if (wj[t] == 1) {
          sum = sum + xi[t];
        } else if (wj[t] == -1) {
          sum = sum - xi[t];
        }
      }
      // The scale is applied once, after the sum. Scaling the terms inside the loop would round
      // differently.
      y[i * n + j] = sum * scales[j];
    }
  }
  return {};
}

}  // namespace quarvel
