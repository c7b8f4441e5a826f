// The packaged Qwen3.6-27B model mapped onto decoder layers: the flat, name-addressed export
// source turned into the ordered layers, the embedding, final norm and head, and the MTP
// head with its fusion matrix and one full-attention layer, every shape and packed matrix
// validated against the pinned configuration.
//
// Nothing is copied: every matrix and vector is a view into the provider, which the mapped
// model holds a shared reference to, so the views live exactly as long as the model does.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "onnx/model/causal_lm_layers.hpp"
#include "onnx/model/graph_metadata.hpp"
#include "onnx/model/onnx_model_error.hpp"
#include "onnx/model/qwen35_export_config.hpp"
#include "onnx/model/qwen35_tensor_names.hpp"
#include "onnx/qwen_package/qwen35_packed_tensor_provider.hpp"
#include "platform/result.hpp"

namespace quarvel {

// The MTP head. It has no embedding or head of its own: the graphs give it the language
// model's.
struct Qwen35PackedMtp {
  F32View pre_fc_norm_embedding;  // [hidden]
  F32View pre_fc_norm_hidden;     // [hidden]
  F32View final_norm;             // [hidden]
  DravV2PackedMatrix fusion;      // [hidden, 2 × hidden]
  QwenFullAttentionDecoderLayer layer;
};

struct Qwen35PackedCausalLm {
  std::vector<QwenCausalLmDecoderLayer> layers;  // in layer order
  Qwen35ExportConfig config;
  DravV2PackedMatrix embedding;  // [vocab, hidden]
  DravV2PackedMatrix lm_head;    // [vocab, hidden]
  Qwen35PackedMtp mtp;
  F32View final_norm;  // [hidden]
  // The seven identity texts in the order of OnnxArtifactIdentityV2, held by the model so
  // that no caller's buffer has to outlive it.
  std::array<std::string, 7> identity_texts;
  // Owns every byte the views above point into.
  std::shared_ptr<const Qwen35PackedTensorProvider> source;

  // Views of `identity_texts`, valid while the model is neither moved nor destroyed.
  OnnxArtifactIdentityV2 identity() const;
};

// The full-attention form of one layer: the five common tensors already fetched, the other
// six fetched here (query and key norms, then the four attention matrices). DeltaNet names
// are refused.
Result<QwenFullAttentionDecoderLayer, OnnxModelError> map_qwen35_full_attention(
    const Qwen35PackedTensorProvider& provider, const Qwen35LayerTensorNames& names, F32View attention_norm,
    F32View ffn_norm, const DravV2PackedMatrix& gate, const DravV2PackedMatrix& up, const DravV2PackedMatrix& down);

// The pinned configuration (the shipped pin), the exact canonical tensor set, every tensor
// fetched in layer order, then validate_qwen35_mapped_geometry. Provider failures pass
// through unchanged.
Result<Qwen35PackedCausalLm, OnnxModelError> map_qwen36_27b_packed_causal_lm(
    std::shared_ptr<const Qwen35PackedTensorProvider> provider, const Qwen35ExportConfig& config,
    const OnnxArtifactIdentityV2& identity);
// The same against another pinned geometry; tests map small models through it.
Result<Qwen35PackedCausalLm, OnnxModelError> map_qwen36_27b_packed_causal_lm(
    std::shared_ptr<const Qwen35PackedTensorProvider> provider, const Qwen35ExportConfig& config,
    const OnnxArtifactIdentityV2& identity, const Qwen35ExportConfig& pinned);

// The identity, the embedding, head and norms, the MTP fusion, every layer (a DeltaNet layer
// as a one-layer model, then its intermediate width), the schedule's interval, and the MTP
// layer. "hidden" is the embedding's column count.
Result<void, OnnxModelError> validate_qwen35_mapped_geometry(const Qwen35PackedCausalLm& model);

// One full-attention layer against the configuration's sizes, labels "{label} {role}".
Result<void, OnnxModelError> validate_qwen35_full_attention_geometry(std::string_view label,
                                                                     const QwenFullAttentionDecoderLayer& layer,
                                                                     const Qwen35ExportConfig& config);

}  // namespace quarvel
