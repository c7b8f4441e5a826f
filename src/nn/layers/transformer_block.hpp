// One pre-norm decoder layer of the legacy GGUF ternary model: attention with an optional
// sub-norm over grouped-query heads and the full-width rotary embedding, then the
// feed-forward block, each behind an RMS norm and a residual.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "backend/backend.hpp"
#include "nn/kv_cache.hpp"
#include "nn/layers/mlp.hpp"
#include "nn/layers/projection.hpp"
#include "nn/legacy_config.hpp"
#include "nn/nn_error.hpp"
#include "platform/result.hpp"

namespace quarvel {

// The per-pass buffers every layer of one forward pass reuses, sized for t tokens.
struct BlockScratch {
  std::vector<float> normed;     // t × w
  std::vector<float> q;          // t × q_width
  std::vector<float> k;          // t × kv_width
  std::vector<float> v;          // t × kv_width
  std::vector<float> attention;  // t × q_width
  std::vector<float> sub_normed; // t × q_width
  std::vector<float> ffn;        // t × w

  // Zero-filled; a buffer that cannot be had is Backend, naming it.
  static Result<BlockScratch, NnError> create(std::uint64_t t, std::uint64_t w, std::uint64_t q_width,
                                              std::uint64_t kv_width);
};

struct TransformerBlock {
  std::vector<float> attn_norm;      // its length is the block's hidden width
  std::vector<float> attn_sub_norm;  // used when it holds n_head × head_dim values
  std::vector<float> q_bias, k_bias, v_bias;  // one value per projection row; empty when absent
  std::vector<float> q_norm, k_norm;          // head_dim per-head weights; empty when absent
  std::vector<float> ffn_norm;
  Mlp mlp;
  Projection q, k, v, o;

  // x and out: t × w; one position per token. Appends t rows to `cache` and leaves them
  // there even when a later step fails: the runner restores its caches as a whole.
  Result<void, NnError> forward_inner(const TernaryBackend& backend, std::span<const float> x,
                                      std::span<const std::uint64_t> positions, KvCache& cache,
                                      const ModelConfig& config, std::span<float> out, BlockScratch& scratch) const;
};

// Every head of every token RMS-normalised with `weights` over head_dim; nothing when the
// weights are empty or there are no heads.
Result<void, NnError> qk_norm(std::span<float> values, std::uint64_t t, std::uint64_t heads, std::uint64_t head_dim,
                              std::span<const float> weights, float eps);

// `bias` added to each of the t rows; nothing when it is empty.
Result<void, NnError> add_bias(std::span<float> values, std::uint64_t t, std::span<const float> bias);

}  // namespace quarvel
