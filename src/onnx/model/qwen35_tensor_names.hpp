// The canonical tensor names of an exported Qwen 3.5 model, derived from its layer schedule:
// the model-level names, each decoder layer's names under its prefix, and the MTP head's.
// Each name has a fixed kind: a packed matrix (fetched with `matrix`) or a preserved vector
// (fetched with `vector`).
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nn/qwen35_config.hpp"
#include "onnx/model/onnx_model_error.hpp"
#include "platform/result.hpp"

namespace quarvel {

namespace qwen35_names {

inline constexpr std::string_view kEmbedding = "model.language_model.embed_tokens.weight";  // matrix
inline constexpr std::string_view kFinalNorm = "model.language_model.norm.weight";          // vector
inline constexpr std::string_view kLmHead = "lm_head.weight";                               // matrix
inline constexpr std::string_view kMtpPreFcNormEmbedding = "mtp.pre_fc_norm_embedding.weight";  // vector
inline constexpr std::string_view kMtpPreFcNormHidden = "mtp.pre_fc_norm_hidden.weight";        // vector
inline constexpr std::string_view kMtpFusion = "mtp.fc.weight";                                 // matrix
inline constexpr std::string_view kMtpFinalNorm = "mtp.norm.weight";                            // vector
inline constexpr std::string_view kLanguageLayerPrefix = "model.language_model.layers.";
inline constexpr std::string_view kMtpLayerPrefix = "mtp.layers.0";

}  // namespace qwen35_names

// One decoder layer's names, "{prefix}.{suffix}". The names of the other layer kind stay
// empty.
struct Qwen35LayerTensorNames {
  bool full_attention = false;
  // Every layer.
  std::string input_layernorm;           // vector: attention_norm
  std::string post_attention_layernorm;  // vector: ffn_norm
  std::string gate_proj;                 // matrix: gate
  std::string up_proj;                   // matrix: up
  std::string down_proj;                 // matrix: down
  // Full attention.
  std::string q_proj;  // matrix: fused_query_gate
  std::string k_proj;  // matrix: key
  std::string v_proj;  // matrix: value
  std::string o_proj;  // matrix: attention_output
  std::string q_norm;  // vector: query_norm
  std::string k_norm;  // vector: key_norm
  // Gated DeltaNet.
  std::string in_proj_qkv;  // matrix: qkv
  std::string in_proj_z;    // matrix: z
  std::string in_proj_b;    // matrix: beta
  std::string in_proj_a;    // matrix: decay
  std::string out_proj;     // matrix: output
  std::string conv1d;       // vector: conv_weight
  std::string norm;         // vector: norm_weight
  std::string dt_bias;      // vector: dt_bias
  std::string a_log;        // vector: a_log

  static Qwen35LayerTensorNames create(std::string_view prefix, bool full_attention);
  // "model.language_model.layers.{i}".
  static std::string language_prefix(std::uint64_t layer);

  // 11 for a full-attention layer, 14 for a DeltaNet layer.
  std::size_t count() const;
  // Appends the five common names, then the kind's, each in table order.
  void extend_manifest(std::vector<std::string>& names) const;
};

// The MTP head: the one full-attention layer "mtp.layers.0" and the four head names.
struct Qwen35MtpTensorNames {
  Qwen35LayerTensorNames layer;
  std::string pre_fc_norm_embedding;
  std::string pre_fc_norm_hidden;
  std::string fusion;
  std::string final_norm;

  static Qwen35MtpTensorNames canonical();
};

// Every canonical name of a model with this schedule: the three model-level names, each
// layer's names, then the MTP head's (for the pinned schedule, 866 names).
Result<std::vector<std::string>, OnnxModelError> qwen35_tensor_names(std::span<const Qwen35LayerType> layer_types);

// The source holds exactly the expected names. Both sides are sorted by bytes; repeated
// source names fail first, then the alphabetically first expected name the source lacks,
// then the alphabetically first source name nobody expects.
Result<void, OnnxModelError> validate_exact_tensor_set(std::string_view label, std::span<const std::string> source,
                                                       std::span<const std::string> expected);

}  // namespace quarvel
