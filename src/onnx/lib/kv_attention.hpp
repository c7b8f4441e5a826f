// Causal grouped-query attention of a block of new query tokens over a key/value cache that
// already holds them, computed exactly in f64 in one fixed order.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "onnx/lib/onnx_ternary_error.hpp"
#include "platform/result.hpp"

namespace quarvel {

// q is [nq, n_head, head_dim]; k and v are [past + nq, n_kv_head, head_dim]. Query token i
// sees cache tokens 0 ..= past + i; query head h reads cache head h / (n_head / n_kv_head).
// Returns nq × n_head × head_dim values.
Result<std::vector<float>, OnnxTernaryError> kv_attention_kernel(std::span<const float> q, std::span<const float> k,
                                                                 std::span<const float> v, std::uint64_t nq,
                                                                 std::uint64_t n_head, std::uint64_t n_kv_head,
                                                                 std::uint64_t head_dim, std::uint64_t past);

}  // namespace quarvel
