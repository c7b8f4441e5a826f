// The gated full (softmax) attention mixer of the Qwen 3.5 text model, in f32 on the calling
// thread. The query projection yields a query and an output gate per head; queries and keys
// get a zero-centred RMS normalisation per head and a partial rotary embedding; attention is
// causal and grouped; the output is multiplied by the gate's sigmoid and projected back.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "backend/backend.hpp"
#include "nn/kv_cache.hpp"
#include "nn/layers/mixer_identity.hpp"
#include "nn/layers/projection.hpp"
#include "nn/nn_error.hpp"
#include "nn/qwen35_config.hpp"
#include "platform/result.hpp"

namespace quarvel {

struct AttentionSpec {
  std::uint64_t hidden_size = 0;
  std::uint64_t num_heads = 0;
  std::uint64_t num_kv_heads = 0;
  std::uint64_t head_dim = 0;
  std::uint64_t query_width = 0;  // num_heads × head_dim
  std::uint64_t kv_width = 0;     // num_kv_heads × head_dim
  std::uint64_t fused_width = 0;  // 2 × query_width
  std::uint64_t rotary_dim = 0;
  std::uint64_t max_position_embeddings = 0;
  float rope_theta = 0.0f;
  float rms_norm_eps = 0.0f;

  static Result<AttentionSpec, NnError> bind(const Qwen35TextConfig& config);
  // Every field equal, the two floats by their bits.
  friend bool operator==(const AttentionSpec& a, const AttentionSpec& b);
};

// The tensors of one layer ("…layers.{i}.self_attn.<name>").
struct Qwen35FullAttentionWeights {
  std::vector<float> q_norm;  // head_dim, zero-centred: scales by w + 1
  std::vector<float> k_norm;  // head_dim, zero-centred
  Projection q_proj;          // hidden → fused_width: per head, head_dim queries then head_dim gates
  Projection k_proj;          // hidden → kv_width
  Projection v_proj;          // hidden → kv_width
  Projection o_proj;          // query_width → hidden

  // The projections' shared activation arithmetic mode, or the first disagreement.
  Result<ActivationArithmetic, NnError> validate_for_spec(const AttentionSpec& spec) const;
  Result<ActivationArithmetic, NnError> validate_for_config(const Qwen35TextConfig& config) const;
};

class Qwen35FullAttention;

class Qwen35FullAttentionCache {
 public:
  // Cuts the cache back to `count` tokens; no change when it holds fewer.
  void rollback_to(std::uint64_t count) { kv_.truncate(count); }
  const KvCache& kv() const { return kv_; }
  std::uint64_t len() const { return kv_.len(); }

 private:
  friend class Qwen35FullAttention;
  Qwen35FullAttentionCache(KvCache kv, MixerIdentityRef identity, AttentionSpec spec)
      : kv_(std::move(kv)), identity_(std::move(identity)), spec_(spec) {}

  KvCache kv_;
  MixerIdentityRef identity_;
  AttentionSpec spec_;
};

class Qwen35FullAttention {
 public:
  static Result<Qwen35FullAttention, NnError> create(const Qwen35TextConfig& config,
                                                     Qwen35FullAttentionWeights weights);

  // An empty cache for up to `max_tokens` positions of one sequence.
  Result<Qwen35FullAttentionCache, NnError> new_cache(std::uint64_t max_tokens) const;

  // One step over n = positions.size() tokens: input and output n × hidden_size; appends n
  // rows to the cache, or leaves it as it was on failure.
  Result<void, NnError> forward(const TernaryBackend& backend, std::span<const float> input,
                                std::span<const std::uint64_t> positions, Qwen35FullAttentionCache& cache,
                                std::span<float> output) const;

  const AttentionSpec& spec() const { return spec_; }
  const Qwen35FullAttentionWeights& weights() const { return weights_; }
  ActivationArithmetic activation_mode() const { return activation_mode_; }
  const MixerIdentityRef& identity() const { return identity_; }

 private:
  Qwen35FullAttention(Qwen35FullAttentionWeights weights, AttentionSpec spec, ActivationArithmetic mode)
      : weights_(std::move(weights)), identity_(std::make_shared<const MixerIdentity>()), spec_(spec),
        activation_mode_(mode) {}

  // Attention of the n queries over every cached row, the sigmoid gate, then o_proj.
  Result<void, NnError> attend_and_project(const TernaryBackend& backend, std::uint64_t n, std::uint64_t past,
                                           const Qwen35FullAttentionCache& cache, std::span<const float> query,
                                           std::span<const float> gate, std::span<float> attention,
                                           std::span<float> projected) const;

  Qwen35FullAttentionWeights weights_;
  MixerIdentityRef identity_;
  AttentionSpec spec_;
  ActivationArithmetic activation_mode_ = ActivationArithmetic::Exact;
};

// query[t][h] and gate[t][h] from the fused row, where head h holds head_dim queries then
// head_dim gates.
void deinterleave_query_gate(std::span<const float> fused, std::span<float> query, std::span<float> gate,
                             std::uint64_t n, std::uint64_t num_heads, std::uint64_t head_dim);

// Every whole run of head_dim values normalised over its canonical sum of squares and scaled
// by weight + 1.
Result<void, NnError> normalize_heads(std::span<float> values, std::span<const float> weight, std::uint64_t head_dim,
                                      float eps);

}  // namespace quarvel
