// Rotary position embedding in the two forms the host models use: the legacy full-width
// rotation with f64 tables, and the partial NeoX rotation of the Qwen full-attention layer
// with f32 tables. Both rotate in place through one shared table step.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "nn/nn_error.hpp"
#include "nn/zeroed_values.hpp"
#include "platform/result.hpp"

namespace quarvel::ops {

// Every head of `values` (positions × heads × head_dim) rotated over its whole width.
Result<void, NnError> rope_apply(std::span<float> values, std::span<const std::uint64_t> positions,
                                 std::uint64_t heads, std::uint64_t head_dim, float theta);

// The first rotary_dim values of every head rotated in halves (k paired with
// k + rotary_dim/2); the rest of each head passes through unchanged.
Result<void, NnError> rope_apply_partial_neox(std::span<float> values, std::span<const std::uint64_t> positions,
                                              std::uint64_t heads, std::uint64_t head_dim,
                                              std::uint64_t rotary_dim, float theta);

// The rotation step: for token t, head h and k < rotary_dim/2,
//   x1' = x1·c − x2·s,  x2' = x1·s + x2·c   with x1 at k, x2 at k + rotary_dim/2,
// c and s from row t of the tables (tokens × rotary_dim/2 values each).
Result<void, NnError> apply_rotary_table(std::span<float> values, std::uint64_t tokens, std::uint64_t heads,
                                         std::uint64_t head_stride, std::uint64_t rotary_dim,
                                         std::span<const float> cosine, std::span<const float> sine);

// A zero-filled table of `count` values (f32, or f64 for the legacy frequencies), or the
// RoPE allocation failure naming `label`.
template <class T = float>
Result<std::vector<T>, NnError> zeroed_scratch(std::uint64_t count, std::string_view label) {
  return zeroed_values<T>(count, "allocate RoPE {} scratch for {} values", label);
}

}  // namespace quarvel::ops
