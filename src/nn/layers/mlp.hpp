// The feed-forward blocks of the host models, each three projections: `SwiGluMlp`, the gated
// SiLU block of every Qwen 3.5 decoder layer, and `Relu2Mlp`, the squared-ReLU block of the
// legacy ternary model with its optional normalisation before the down projection.
#pragma once

#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "backend/backend.hpp"
#include "nn/layers/projection.hpp"
#include "nn/nn_error.hpp"
#include "platform/result.hpp"

namespace quarvel {

// rows then columns, then the projection's retained geometry.
Result<void, NnError> validate_projection(const Projection& projection, std::uint64_t rows, std::uint64_t cols);

class SwiGluMlp {
 public:
  // gate and up: intermediate × hidden, down: hidden × intermediate, the widths read from
  // the gate; checked with validate_for_geometry.
  static Result<SwiGluMlp, NnError> create(Projection gate, Projection up, Projection down);

  // The block against the configured widths: shapes, one shared mode, retained parameters.
  Result<ActivationArithmetic, NnError> validate_for_geometry(std::uint64_t hidden, std::uint64_t intermediate) const;
  // The shapes and the shared mode against the gate's own widths; run by every forward.
  Result<ActivationArithmetic, NnError> activation_mode() const;

  // out = down(up(x) × silu(gate(x))), the SiLU as g / (expf(-g) + 1). input and output
  // n × hidden.
  Result<void, NnError> forward(const TernaryBackend& backend, std::span<const float> input, std::uint64_t n,
                                std::span<float> output) const;

  const Projection& gate_proj() const { return gate_proj_; }
  const Projection& up_proj() const { return up_proj_; }
  const Projection& down_proj() const { return down_proj_; }

 private:
  SwiGluMlp(Projection gate, Projection up, Projection down)
      : gate_proj_(std::move(gate)), up_proj_(std::move(up)), down_proj_(std::move(down)) {}
  Result<ActivationArithmetic, NnError> shared_activation_mode() const;

  Projection gate_proj_;
  Projection up_proj_;
  Projection down_proj_;
};

// The legacy block: h = up(x) × relu(gate(x))², optionally RMS-normalised with
// `ffn_sub_norm` (used when it holds exactly `intermediate` values), then down.
struct Relu2Mlp {
  std::vector<float> ffn_sub_norm;
  Projection gate_proj;
  Projection up_proj;
  Projection down_proj;
  float rms_norm_eps = 0.0f;

  Result<void, NnError> forward(const TernaryBackend& backend, std::span<const float> input, std::uint64_t n,
                                std::span<float> output) const;
};

class Mlp {
 public:
  explicit Mlp(SwiGluMlp block) : block_(std::move(block)) {}
  explicit Mlp(Relu2Mlp block) : block_(std::move(block)) {}

  Result<void, NnError> forward(const TernaryBackend& backend, std::span<const float> input, std::uint64_t n,
                                std::span<float> output) const;

  const std::variant<SwiGluMlp, Relu2Mlp>& block() const { return block_; }

 private:
  std::variant<SwiGluMlp, Relu2Mlp> block_;
};

}  // namespace quarvel
