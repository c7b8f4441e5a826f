/*
 * Checks the weights of a multi-token-prediction head against the configuration and settings of a
 * text runner, then moves them into one shared, immutable core. Configuration limits come first,
 * then the weights group by group, then the arithmetic modes, so the first failure decides which
 * error comes back. Nothing is moved out of the weights until these checks have passed.
 */
#include "nn/model/qwen35_mtp.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include "platform/text.hpp"

namespace quarvel {
namespace qwen35_mtp {

Result<void, NnError> validate_vector(std::span<const float> values, std::uint64_t n, std::string_view label) {
  if (values.size() != n) return unexpected(NnError::shape_mismatch(n, values.size()));
  for (const float v : values) {
    // The comparison is negated so that NaN, for which `<=` is false, is refused along with both
    // infinities.
    if (!(std::fabs(v) <= std::numeric_limits<float>::max())) {
      return unexpected(NnError::backend(format_message("Qwen3.5 MTP {} contains a non-finite value", label)));
    }
  }
  return {};
}

Result<void, NnError> validate_projection(const Projection& projection, std::uint64_t rows, std::uint64_t cols) {
  auto checked = projection.validate_for(rows, cols);
  // Only a Backend error is rebuilt, to put the projection's label before its text; any other
  // kind, such as a shape mismatch, passes through unchanged.
  if (!checked && checked.error().kind == NnError::Kind::Backend) {
    return unexpected(NnError::backend(format_message("Qwen3.5 MTP {}: {}", "fusion projection", checked.error().text)));
  }
  return checked;
}

Result<std::uint64_t, NnError> axis(std::uint32_t value, std::string_view name) {
  if (value == 0) return unexpected(NnError::hf_config_key(format_message("Qwen3.5 MTP {} must be non-zero", name)));
  return std::uint64_t{value};
}

}  // namespace qwen35_mtp

// The target holds the address of the runner's configuration, not a copy, so the runner must
// outlive it.
Qwen35MtpTarget Qwen35MtpTarget::of(const Qwen35TextRunner& runner) {
  return Qwen35MtpTarget{&runner.config(), runner.identity(), runner.max_position_embeddings(), runner.rms_norm_eps(),
                         runner.activation_mode()};
}

Result<UnverifiedQwen35Mtp, NnError> UnverifiedQwen35Mtp::create(const Qwen35TextRunner& runner,
                                                                 Qwen35MtpWeights weights) {
  return create(Qwen35MtpTarget::of(runner), std::move(weights));
}

Result<UnverifiedQwen35Mtp, NnError> UnverifiedQwen35Mtp::create(const Qwen35MtpTarget& target,
                                                                 Qwen35MtpWeights weights) {
  using namespace qwen35_mtp;
  const Qwen35TextConfig& cfg = *target.config;
  if (cfg.model_type != "qwen3_5_text") {
    return unexpected(NnError::hf_config_key("MTP assembly requires a Qwen3.5-family text configuration"));
  }
  if (cfg.mtp.num_hidden_layers != 1) {
    return unexpected(NnError::hf_config_key("MTP assembly requires exactly one hidden layer"));
  }
  if (cfg.mtp.dedicated_embeddings) {
    return unexpected(NnError::hf_config_key("MTP assembly requires the shared language embedding"));
  }
  if (cfg.tied_embeddings) {
    return unexpected(NnError::hf_config_key("MTP assembly requires the checkpoint's distinct untied language head"));
  }
  // Zero axes are refused before the vector checks, because an empty vector would match a hidden
  // size of zero.
  QV_ASSIGN_OR_RETURN(const std::uint64_t hidden, axis(cfg.hidden_size, "hidden_size"));
  QV_ASSIGN_OR_RETURN(const std::uint64_t intermediate, axis(cfg.intermediate_size, "intermediate_size"));
  QV_ASSIGN_OR_RETURN(const std::uint64_t vocab, axis(cfg.vocab_size, "vocab_size"));
  QV_TRY(validate_vector(weights.pre_fc_norm_embedding, hidden, "pre-fc embedding norm"));
  QV_TRY(validate_vector(weights.pre_fc_norm_hidden, hidden, "pre-fc hidden norm"));
  // Hidden was widened from 32 bits, so doubling it cannot wrap. A hidden size of 1024 requires a
  // 1024 by 2048 projection.
  QV_TRY(qwen35_mtp::validate_projection(weights.fc, hidden, 2 * hidden));
  QV_TRY(validate_vector(weights.layer.input_layernorm, hidden, "layer input norm"));
  QV_ASSIGN_OR_RETURN(const ActivationArithmetic attention_mode, weights.layer.self_attn.validate_for_config(cfg));
  QV_TRY(validate_vector(weights.layer.post_attention_layernorm, hidden, "layer post-attention norm"));
  QV_ASSIGN_OR_RETURN(const ActivationArithmetic mlp_mode, weights.layer.mlp.validate_for_geometry(hidden, intermediate));
  QV_TRY(validate_vector(weights.norm, hidden, "final MTP norm"));
  if (weights.fc.activation_arithmetic() != target.activation_mode || attention_mode != target.activation_mode ||
      mlp_mode != target.activation_mode) {
    return unexpected(NnError::hf_config_key("Qwen3.5 MTP projections must match target activation arithmetic"));
  }
  // This consumes the attention weights, so it must follow their validation above. If it fails,
  // the remaining weights are dropped with the parameter.
  QV_ASSIGN_OR_RETURN(Qwen35FullAttention attention, Qwen35FullAttention::create(cfg, std::move(weights.layer.self_attn)));
  // The values are positional and must follow the field order of Qwen35MtpCore: five are vectors
  // of one type, so a swap would still compile. The new MtpRunnerIdentity gives each core its own
  // pointer, even when two cores share a runner.
  auto core = std::make_shared<const Qwen35MtpCore>(Qwen35MtpCore{
      std::move(weights.pre_fc_norm_embedding),
      std::move(weights.pre_fc_norm_hidden),
      std::move(weights.layer.input_layernorm),
      std::move(weights.layer.post_attention_layernorm),
      std::move(attention),
      std::move(weights.layer.mlp),
      std::move(weights.norm),
      std::move(weights.fc),
      target.identity,
      std::make_shared<const MtpRunnerIdentity>(),
      hidden,
      vocab,
      target.max_position_embeddings,
      target.rms_norm_eps,
  });
  return UnverifiedQwen35Mtp(std::move(core));
}

}  // namespace quarvel
