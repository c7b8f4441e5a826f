/*
 * Rotates pairs of values inside each attention head by an angle that grows with the token's
 * position. Both public forms check the buffer shape, build a cosine and a sine table with one row
 * per position, and pass them to the same rotation step. They differ in precision: one computes
 * its tables in f64 and narrows at the end, the other works in f32 throughout, so their results
 * need not agree bit for bit.
 */
#include "nn/ops/rope.hpp"

#include <cmath>
#include <math.h>

#include "platform/checked.hpp"

namespace quarvel::ops {
namespace {

// Both values come from one single-precision call, whose name differs on Apple platforms.
void sincos_f32(float angle, float* s, float* c) {
#if defined(__APPLE__)
  __sincosf(angle, s, c);
#else
  ::sincosf(angle, s, c);
#endif
}

// The checks both forms share, after their own head-width checks: the buffer length and
// the size of the tables. Returns false when there is nothing to rotate.
Result<bool, NnError> check_rotary_extent(std::span<float> values, std::span<const std::uint64_t> positions,
                                          std::uint64_t heads, std::uint64_t head_dim, std::uint64_t half) {
  // Starting from the maximum means an overflow in positions × heads ends as a length mismatch
  // instead of a wrapped product that might fit the buffer.
  std::uint64_t required = kU64Max;
  if (const auto rows = checked_mul(positions.size(), heads)) required = product_or_max(*rows, head_dim);
  if (required != values.size()) return unexpected(NnError::shape_mismatch(required, values.size()));
  if (values.empty()) return false;
  // This proves that positions × half fits in 64 bits, so the callers can multiply the two plainly
  // when they size their tables.
  if (!checked_mul(positions.size(), half)) return unexpected(NnError::shape_mismatch(kU64Max, values.size()));
  return true;
}

}  // namespace

Result<void, NnError> apply_rotary_table(std::span<float> values, std::uint64_t tokens, std::uint64_t heads,
                                         std::uint64_t head_stride, std::uint64_t rotary_dim,
                                         std::span<const float> cosine, std::span<const float> sine) {
  // The two public forms establish these; the checks keep a direct caller from reading or
  // writing past a buffer.
  if (rotary_dim > head_stride) return unexpected(NnError::shape_mismatch(head_stride, rotary_dim));
  const std::uint64_t half = rotary_dim / 2;
  // A product that overflows is replaced by the maximum, which the size test then refuses; a
  // wrapped product could let the loops run past the buffer.
  const std::uint64_t needed = product_or_max(product_or_max(tokens, heads), head_stride);
  if (values.size() < needed) return unexpected(NnError::shape_mismatch(needed, values.size()));
  const std::uint64_t table = product_or_max(tokens, half);
  if (cosine.size() < table) return unexpected(NnError::shape_mismatch(table, cosine.size()));
  if (sine.size() < table) return unexpected(NnError::shape_mismatch(table, sine.size()));
  if (half == 0) return {};
  for (std::uint64_t t = 0; t < tokens; ++t) {
    const float* c = cosine.data() + t * half;
    const float* s = sine.data() + t * half;
    for (std::uint64_t h = 0; h < heads; ++h) {
      // Heads lie head_stride apart while only the first 2 × half values are touched, which is how
      // the partial form leaves the rest of each head alone.
      float* head = values.data() + (t * heads + h) * head_stride;
      for (std::uint64_t k = 0; k < half; ++k) {
        // Both inputs are read before either output is stored, because each output needs both.
        // With c = 0 and s = 1 the pair (1, 0) becomes (0, 1).
        const float x1 = head[k];
        const float x2 = head[k + half];
        const float a = x1 * c[k];
        const float b = x2 * s[k];
        const float d = x1 * s[k];
        const float e = x2 * c[k];
        head[k] = a - b;
        head[k + half] = d + e;
      }
    }
  }
  return {};
}

Result<void, NnError> rope_apply(std::span<float> values, std::span<const std::uint64_t> positions,
                                 std::uint64_t heads, std::uint64_t head_dim, float theta) {
  // A zero width with no values passes and ends at the extent check, before the division by
  // head_dim below.
  if (head_dim == 0 && !values.empty()) return unexpected(NnError::shape_mismatch(0, values.size()));
  if (head_dim % 2 != 0) return unexpected(NnError::shape_mismatch(head_dim + 1, head_dim));
  const std::uint64_t half = head_dim / 2;
  QV_ASSIGN_OR_RETURN(const bool rotate, check_rotary_extent(values, positions, heads, head_dim, half));
  if (!rotate) return {};

  QV_ASSIGN_OR_RETURN(auto inv, zeroed_scratch<double>(half, "legacy inverse frequencies"));
  const double step = 1.0 / static_cast<double>(head_dim);
  for (std::uint64_t i = 0; i < half; ++i) {
    // Multiplying by the rounded reciprocal is not the same as dividing by head_dim, so keep this
    // order to keep the bits. For head_dim 8 and theta 10000 the exponents are 0, -0.25, -0.5 and
    // -0.75, giving about 1, 0.1, 0.01 and 0.001.
    const double exponent = step * (static_cast<double>(i) * -2.0);
    inv[i] = std::pow(static_cast<double>(theta), exponent);
  }
  const std::uint64_t count = positions.size() * half;
  QV_ASSIGN_OR_RETURN(auto cosine, zeroed_scratch(count, "legacy cosine table"));
  QV_ASSIGN_OR_RETURN(auto sine, zeroed_scratch(count, "legacy sine table"));
  for (std::size_t t = 0; t < positions.size(); ++t) {
    const double p = static_cast<double>(positions[t]);
    for (std::uint64_t i = 0; i < half; ++i) {
      const double angle = inv[i] * p;
      // The angle stays in f64 and only the finished cosine and sine are narrowed.
      cosine[t * half + i] = static_cast<float>(std::cos(angle));
      sine[t * half + i] = static_cast<float>(std::sin(angle));
    }
  }
  return apply_rotary_table(values, positions.size(), heads, head_dim, head_dim, cosine, sine);
}

Result<void, NnError> rope_apply_partial_neox(std::span<float> values, std::span<const std::uint64_t> positions,
                                              std::uint64_t heads, std::uint64_t head_dim,
                                              std::uint64_t rotary_dim, float theta) {
  if (head_dim % 2 != 0) return unexpected(NnError::shape_mismatch(head_dim + 1, head_dim));
  if (rotary_dim == 0 || rotary_dim % 2 != 0) return unexpected(NnError::shape_mismatch(rotary_dim + 1, rotary_dim));
  if (head_dim < rotary_dim) return unexpected(NnError::shape_mismatch(head_dim, rotary_dim));
  const std::uint64_t half = rotary_dim / 2;
  QV_ASSIGN_OR_RETURN(const bool rotate, check_rotary_extent(values, positions, heads, head_dim, half));
  if (!rotate) return {};

  QV_ASSIGN_OR_RETURN(auto inv, zeroed_scratch(half, "partial inverse frequencies"));
  const float width = static_cast<float>(rotary_dim);
  for (std::uint64_t i = 0; i < half; ++i) {
    // Here the exponent is positive and the power is inverted afterwards, all in f32. With
    // rotary_dim 64, i = 16 gives 32 / 64 = 0.5, so the frequency is 1 / sqrt(theta).
    const float exponent = static_cast<float>(2 * i) / width;
    inv[i] = 1.0f / std::pow(theta, exponent);
  }
  const std::uint64_t count = positions.size() * half;
  QV_ASSIGN_OR_RETURN(auto cosine, zeroed_scratch(count, "partial cosine table"));
  QV_ASSIGN_OR_RETURN(auto sine, zeroed_scratch(count, "partial sine table"));
  for (std::size_t t = 0; t < positions.size(); ++t) {
    // Positions above 2^24 may round in this conversion.
    const float p = static_cast<float>(positions[t]);
    for (std::uint64_t i = 0; i < half; ++i) {
      const float angle = inv[i] * p;
      float s, c;
      sincos_f32(angle, &s, &c);
      cosine[t * half + i] = c;
      sine[t * half + i] = s;
    }
  }
  // The stride is the full head and the rotated width is rotary_dim, so the two arguments must not
  // be swapped.
  return apply_rotary_table(values, positions.size(), heads, head_dim, rotary_dim, cosine, sine);
}

}  // namespace quarvel::ops
