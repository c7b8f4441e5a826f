// The multi-token-prediction head, checked against the text runner it belongs to and frozen
// into one immutable core. The host never runs the head; it is loaded so that a bundle's
// head is proved well formed and bound to its runner.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "nn/layers/mlp.hpp"
#include "nn/layers/projection.hpp"
#include "nn/layers/qwen35_full_attention.hpp"
#include "nn/model/qwen35_text_runner.hpp"
#include "nn/model/qwen35_weights.hpp"
#include "nn/nn_error.hpp"
#include "platform/result.hpp"

namespace quarvel {

struct MtpRunnerIdentity {
  char unused = 0;
};

struct Qwen35MtpCore {
  std::vector<float> pre_fc_norm_embedding;
  std::vector<float> pre_fc_norm_hidden;
  std::vector<float> input_layernorm;
  std::vector<float> post_attention_layernorm;
  Qwen35FullAttention attention;
  SwiGluMlp mlp;
  std::vector<float> norm;
  Projection fc;  // hidden × 2 hidden
  RunnerIdentityRef runner_identity;
  std::shared_ptr<const MtpRunnerIdentity> identity;
  std::uint64_t hidden_size = 0;
  std::uint64_t vocab_size = 0;
  std::uint64_t max_position_embeddings = 0;
  float rms_norm_eps = 0.0f;
};

// What the head is validated against: the parts of a text runner it reads.
struct Qwen35MtpTarget {
  const Qwen35TextConfig* config = nullptr;
  RunnerIdentityRef identity;
  std::uint64_t max_position_embeddings = 0;
  float rms_norm_eps = 0.0f;
  ActivationArithmetic activation_mode = ActivationArithmetic::Exact;

  static Qwen35MtpTarget of(const Qwen35TextRunner& runner);
};

class UnverifiedQwen35Mtp {
 public:
  // The weights are consumed, and dropped on failure.
  static Result<UnverifiedQwen35Mtp, NnError> create(const Qwen35TextRunner& runner, Qwen35MtpWeights weights);
  static Result<UnverifiedQwen35Mtp, NnError> create(const Qwen35MtpTarget& target, Qwen35MtpWeights weights);

  const Qwen35MtpCore& core() const { return *core_; }
  const std::shared_ptr<const Qwen35MtpCore>& shared() const { return core_; }

 private:
  explicit UnverifiedQwen35Mtp(std::shared_ptr<const Qwen35MtpCore> core) : core_(std::move(core)) {}
  std::shared_ptr<const Qwen35MtpCore> core_;
};

namespace qwen35_mtp {

// The length first, then every value finite.
Result<void, NnError> validate_vector(std::span<const float> values, std::uint64_t n, std::string_view label);
// Rows, columns, then the retained parameters of the fusion projection.
Result<void, NnError> validate_projection(const Projection& projection, std::uint64_t rows, std::uint64_t cols);
// A non-zero configuration axis, widened.
Result<std::uint64_t, NnError> axis(std::uint32_t value, std::string_view name);

}  // namespace qwen35_mtp
}  // namespace quarvel
