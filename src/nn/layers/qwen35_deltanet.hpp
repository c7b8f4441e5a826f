// The Gated DeltaNet (linear attention) mixer of the Qwen 3.5 text model, in f32 on the
// calling thread. A depthwise causal convolution over the fused query/key/value projection
// feeds a per-head recurrent state that is decayed and updated by the delta rule once per
// token; the result passes a gated RMS normalisation and the output projection.
//
// The cache holds the convolution window and the recurrent state twice. A step reads the
// committed copy and writes only the staged one, so a runner can run every layer, then
// commit all of them or none.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "backend/backend.hpp"
#include "nn/layers/mixer_identity.hpp"
#include "nn/layers/projection.hpp"
#include "nn/nn_error.hpp"
#include "nn/qwen35_config.hpp"
#include "platform/result.hpp"

namespace quarvel {

// The tensors of one layer, named after their checkpoint tensors
// ("model.language_model.layers.{i}.linear_attn.<name>").
struct Qwen35DeltaNetWeights {
  std::vector<float> conv1d;   // conv_dim × kernel, oldest tap first
  std::vector<float> norm;     // value_head_dim, used as it is
  std::vector<float> dt_bias;  // num_value_heads
  std::vector<float> A_log;    // num_value_heads
  Projection in_proj_qkv;      // hidden → conv_dim
  Projection in_proj_z;        // hidden → value_dim
  Projection in_proj_b;        // hidden → num_value_heads
  Projection in_proj_a;        // hidden → num_value_heads
  Projection out_proj;         // value_dim → hidden
};

struct Qwen35DeltaNetGeometry {
  std::uint64_t hidden_size = 0;
  std::uint64_t max_position_embeddings = 0;
  std::uint64_t conv_kernel_dim = 0;
  std::uint64_t num_key_heads = 0;
  std::uint64_t num_value_heads = 0;
  std::uint64_t key_head_dim = 0;
  std::uint64_t value_head_dim = 0;
  std::uint64_t key_dim = 0;
  std::uint64_t value_dim = 0;
  std::uint64_t conv_dim = 0;
  std::uint64_t conv_state_len = 0;
  std::uint64_t recurrent_state_len = 0;
  std::uint32_t rms_norm_eps_bits = 0;
  friend bool operator==(const Qwen35DeltaNetGeometry&, const Qwen35DeltaNetGeometry&) = default;
};

class Qwen35DeltaNet;

class Qwen35DeltaNetCache {
 public:
  // If a step is staged, its window and state become the committed ones (exchanged, not
  // copied) and the position advances; idle afterwards in every case.
  void commit_staged();
  // Forgets a staged step; the staged lists are overwritten by the next step.
  void discard_staged() { staged_position_.reset(); }

  bool is_staged() const { return staged_position_.has_value(); }
  std::optional<std::uint64_t> staged_position() const { return staged_position_; }
  std::uint64_t position() const { return position_; }
  std::span<const float> conv_state() const { return conv_state_; }
  std::span<const float> staged_conv_state() const { return staged_conv_state_; }
  std::span<const float> recurrent_state() const { return recurrent_state_; }
  std::span<const float> staged_recurrent_state() const { return staged_recurrent_state_; }

 private:
  friend class Qwen35DeltaNet;
  Qwen35DeltaNetCache() = default;

  std::optional<std::uint64_t> staged_position_;
  std::vector<float> conv_state_;
  std::vector<float> staged_conv_state_;
  std::vector<float> recurrent_state_;
  std::vector<float> staged_recurrent_state_;
  MixerIdentityRef identity_;
  Qwen35DeltaNetGeometry geometry_;
  std::uint64_t position_ = 0;
};

class Qwen35DeltaNet {
 public:
  // Validates the configuration and the weights (which it keeps) in a fixed order.
  static Result<Qwen35DeltaNet, NnError> create(const Qwen35TextConfig& config, Qwen35DeltaNetWeights weights);

  // A zeroed idle cache at position 0 tied to this mixer.
  Result<Qwen35DeltaNetCache, NnError> new_cache() const;

  // One step over n ≥ 1 tokens (a prefill of any length at position 0, else one token):
  // input and output n × hidden_size. Leaves the cache staged; on failure it stays idle and
  // its committed lists are untouched.
  Result<void, NnError> forward_staged(Qwen35DeltaNetCache& cache, const TernaryBackend& backend,
                                       std::span<const float> input, std::uint64_t n, std::span<float> output) const;

  // The convolution of n fused QKV rows through `window` (conv_dim × kernel, updated in
  // place) into `convolved`, SiLU applied.
  void depthwise_causal_conv(std::span<const float> fused, std::uint64_t n, std::span<float> window,
                             std::span<float> convolved) const;
  // The recurrence over n convolved rows with their gate, beta and decay rows, updating
  // `state` in place; writes the recurrent output and the gated, normalised output.
  void recurrent_forward(std::span<const float> convolved, std::span<const float> z, std::span<const float> b,
                         std::span<const float> a, std::uint64_t n, std::span<float> state,
                         std::span<float> recurrent_output, std::span<float> gated_output) const;

  const Qwen35DeltaNetGeometry& geometry() const { return geometry_; }
  const Qwen35DeltaNetWeights& weights() const { return weights_; }
  float rms_norm_eps() const { return rms_norm_eps_; }
  ActivationArithmetic activation_mode() const { return activation_mode_; }
  const MixerIdentityRef& identity() const { return identity_; }

 private:
  Qwen35DeltaNet(Qwen35DeltaNetWeights weights, Qwen35DeltaNetGeometry geometry, float eps, ActivationArithmetic mode)
      : weights_(std::move(weights)),
        identity_(std::make_shared<const MixerIdentity>()),
        geometry_(geometry),
        rms_norm_eps_(eps),
        activation_mode_(mode) {}

  Qwen35DeltaNetWeights weights_;
  MixerIdentityRef identity_;
  Qwen35DeltaNetGeometry geometry_;
  float rms_norm_eps_ = 0.0f;
  ActivationArithmetic activation_mode_ = ActivationArithmetic::Exact;
};

}  // namespace quarvel
