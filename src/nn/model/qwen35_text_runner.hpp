// The host Qwen 3.5 / Qwen3.6 text decoder in f32: token rows, a stack of Gated DeltaNet or
// gated full-attention layers on a fixed schedule, each followed by a SwiGLU block, the final
// norm and the language head on the last token. The runner is immutable once built; a cache
// carries one sequence. `forward` stages every layer, proves that all of them reached the
// same end and only then commits them together; on any failure every layer is put back, so a
// cache is never half advanced.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <variant>
#include <vector>

#include "backend/backend.hpp"
#include "nn/layers/mlp.hpp"
#include "nn/layers/projection.hpp"
#include "nn/layers/qwen35_deltanet.hpp"
#include "nn/layers/qwen35_full_attention.hpp"
#include "nn/layers/token_embedding.hpp"
#include "nn/model/qwen35_weights.hpp"
#include "nn/nn_error.hpp"
#include "nn/qwen35_config.hpp"
#include "platform/result.hpp"

namespace quarvel {

// Names one runner by its address; caches and outputs hold a counted reference to it.
struct RunnerIdentity {
  char unused = 0;
};
using RunnerIdentityRef = std::shared_ptr<const RunnerIdentity>;

using Qwen35TextMixer = std::variant<Qwen35DeltaNet, Qwen35FullAttention>;

struct Qwen35TextLayer {
  std::vector<float> input_layernorm;
  std::vector<float> post_attention_layernorm;
  Qwen35TextMixer mixer;
  SwiGluMlp mlp;
};

using Qwen35TextLayerCache = std::variant<Qwen35DeltaNetCache, Qwen35FullAttentionCache>;

struct Qwen35TextCache {
  std::vector<Qwen35TextLayerCache> layers;
  RunnerIdentityRef runner;
  std::uint64_t position = 0;  // committed tokens
  std::uint64_t max_context = 0;
};

struct Qwen35TextOutput {
  std::vector<std::uint32_t> token_ids;
  std::vector<float> final_hidden_states;  // n × hidden_size, after the final norm
  std::vector<float> last_logits;          // vocab_size
  RunnerIdentityRef runner;
  std::uint64_t position_start = 0;
  std::uint64_t hidden_size = 0;
};

class Qwen35TextRunner {
 public:
  // Consumes the weights and the backend; everything is released on failure.
  static Result<Qwen35TextRunner, NnError> create(const Qwen35TextConfig& config, Qwen35TextWeights weights,
                                                  std::unique_ptr<TernaryBackend> backend);

  // One empty layer cache per layer, cursor 0; 1 ≤ max_context ≤ max_position_embeddings.
  Result<Qwen35TextCache, NnError> new_cache(std::uint64_t max_context) const;

  // Tokens at positions cursor … cursor + n − 1. On success every layer committed the n
  // tokens and the cursor moved by n; on failure the cache is exactly as it was.
  Result<Qwen35TextOutput, NnError> forward(std::span<const std::uint32_t> tokens, Qwen35TextCache& cache) const;

  const Qwen35TextConfig& config() const { return config_; }
  const RunnerIdentityRef& identity() const { return identity_; }
  const TernaryBackend& backend() const { return *backend_; }
  const TokenEmbedding& embed_tokens() const { return embed_tokens_; }
  const Projection& lm_head() const { return lm_head_; }
  std::span<const Qwen35TextLayer> layers() const { return layers_; }
  std::uint64_t hidden_size() const { return hidden_size_; }
  std::uint64_t intermediate_size() const { return intermediate_size_; }
  std::uint64_t vocab_size() const { return vocab_size_; }
  std::uint64_t max_position_embeddings() const { return max_position_embeddings_; }
  float rms_norm_eps() const { return rms_norm_eps_; }
  ActivationArithmetic activation_mode() const { return activation_mode_; }
  bool has_delta_net() const { return has_delta_net_; }

  // Construction checks.
  static Result<void, NnError> validate_schedule(const Qwen35TextConfig& config);
  static Result<void, NnError> validate_token_table(const TokenEmbedding& table, std::uint64_t vocab,
                                                    std::uint64_t hidden);
  static Result<void, NnError> validate_projection(const Projection& projection, std::uint64_t rows,
                                                   std::uint64_t cols);
  static Result<void, NnError> validate_finite_projection(const Projection& projection, std::string_view label);
  static Result<void, NnError> validate_finite(std::span<const float> values, std::uint64_t length,
                                               std::string_view label);
  // n zero values, or the allocation failure naming `label`.
  static Result<std::vector<float>, NnError> zeroed_scratch(std::uint64_t n, std::string_view label);

 private:
  Qwen35TextRunner(const Qwen35TextConfig& config, TokenEmbedding embed_tokens, std::vector<Qwen35TextLayer> layers,
                   std::vector<float> norm, Projection lm_head, std::unique_ptr<TernaryBackend> backend,
                   ActivationArithmetic mode);

  // Every layer stages the n tokens; the output is built but nothing is committed.
  Result<Qwen35TextOutput, NnError> forward_provisional(std::span<float> hidden, std::span<float> normalized,
                                                        std::span<float> branch,
                                                        std::span<const std::uint64_t> positions,
                                                        std::vector<std::uint32_t> token_ids, std::uint64_t n,
                                                        Qwen35TextCache& cache) const;
  // Every layer reached `end`: a full-attention cache holds `end` rows and a DeltaNet cache
  // is staged at `end`.
  Result<void, NnError> preflight_commit(const Qwen35TextCache& cache, std::uint64_t end) const;
  // DeltaNet caches go idle, full-attention caches are cut back to `cursor` rows.
  static void abort_and_rollback(Qwen35TextCache& cache, std::uint64_t cursor);
  // out = (v × 1/sqrt(eps + ss/hidden)) × (w + 1) per row of hidden values.
  void zero_centred_rms(std::span<const float> input, std::span<const float> weight, std::uint64_t n,
                        std::span<float> output) const;

  TokenEmbedding embed_tokens_;
  Qwen35TextConfig config_;
  std::vector<Qwen35TextLayer> layers_;
  std::vector<float> norm_;
  Projection lm_head_;
  RunnerIdentityRef identity_;
  std::unique_ptr<TernaryBackend> backend_;
  std::uint64_t hidden_size_ = 0;
  std::uint64_t intermediate_size_ = 0;
  std::uint64_t vocab_size_ = 0;
  std::uint64_t max_position_embeddings_ = 0;
  float rms_norm_eps_ = 0.0f;
  ActivationArithmetic activation_mode_ = ActivationArithmetic::Exact;
  bool has_delta_net_ = false;
};

}  // namespace quarvel
