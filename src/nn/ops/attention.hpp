// Causal grouped-query attention over caller-owned f32 buffers, with its softmax.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "nn/nn_error.hpp"
#include "platform/result.hpp"

namespace quarvel::ops {

// Queries tokens × heads × head_dim at positions past .. past + tokens − 1; keys and values
// kv_rows × kv_heads × head_dim, row i at sequence position i; query head j reads key and
// value head j / (heads / kv_heads). Output is shaped like the queries.
Result<void, NnError> gqa_attention(std::span<const float> query, std::span<const float> key,
                                    std::span<const float> value, std::uint64_t tokens, std::uint64_t kv_rows,
                                    float scale, std::uint64_t heads, std::uint64_t kv_heads,
                                    std::uint64_t head_dim, std::uint64_t past, std::span<float> output);

struct AttentionKernels;
// gqa_attention through one given copy of the inner loops (available_attention_kernels()),
// for tests; null runs the plain loops.
Result<void, NnError> attention_with_kernels(const AttentionKernels* kernels, std::span<const float> query,
                                             std::span<const float> key, std::span<const float> value,
                                             std::uint64_t tokens, std::uint64_t kv_rows, float scale,
                                             std::uint64_t heads, std::uint64_t kv_heads, std::uint64_t head_dim,
                                             std::uint64_t past, std::span<float> output);

// In-place softmax of a row holding at least one value above minus infinity.
void softmax_valid_row(std::span<float> row);

// Proves that the last head of the last row, (rows − 1) × row_stride + (heads − 1) ×
// head_dim + head_dim, ends exactly at `validated_len`.
Result<void, NnError> preflight_last_head_end(std::uint64_t rows, std::uint64_t row_stride, std::uint64_t heads,
                                              std::uint64_t head_dim, std::uint64_t validated_len,
                                              std::string_view label);

// A zero-filled score row of `count` values, or the attention allocation failure.
Result<std::vector<float>, NnError> try_zeroed(std::uint64_t count);

}  // namespace quarvel::ops
