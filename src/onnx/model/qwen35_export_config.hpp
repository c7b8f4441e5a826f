// The admitted Qwen 3.5-family configuration as the ONNX export reads it, and the two
// checks the model mapping runs on it first: the general rules every exportable Qwen 3.5
// model obeys, and the pinned Qwen/Qwen3.6-27B geometry.
#pragma once

#include <cstdint>
#include <vector>

#include "nn/qwen35_config.hpp"
#include "onnx/lib/qwen_deltanet_geometry.hpp"
#include "onnx/model/onnx_model_error.hpp"
#include "platform/result.hpp"

namespace quarvel {

struct Qwen35ExportConfig {
  std::vector<Qwen35LayerType> layer_types;  // one per language decoder layer
  std::uint64_t hidden = 0;
  std::uint64_t intermediate = 0;
  std::uint64_t vocab = 0;
  std::uint64_t n_head = 0;
  std::uint64_t n_kv_head = 0;
  std::uint64_t head_dim = 0;
  std::uint64_t rotary_dim = 0;
  QwenDeltaNetGeometry delta_net;
  std::uint64_t full_attention_interval = 0;  // as declared
  std::uint64_t mtp_layers = 0;
  float rope_theta = 0.0f;
  float rms_epsilon = 0.0f;
  bool tied_embedding_head = false;
  bool mtp_dedicated_embeddings = false;

  // The checkpoint configuration's fields, the layer types copied one to one and the two
  // double-precision floats narrowed to single precision. Only the DeltaNet geometry can
  // fail, with its own error.
  static Result<Qwen35ExportConfig, QwenDeltaNetGeometryError> from_checkpoint(const Qwen35CheckpointConfig& config);

  // The public Qwen3.6-27B geometry: 64 layers with every fourth one full attention, hidden
  // 5120, intermediate 17408, vocabulary 248320, 24 query and 4 KV heads of 256, rotary 64,
  // theta exactly 10000000 (0x4B189680) and epsilon the f32 nearest 1e-6 (0x358637BD).
  static Qwen35ExportConfig pinned_qwen36_27b();

  friend bool operator==(const Qwen35ExportConfig&, const Qwen35ExportConfig&) = default;
};

// The rules of an exportable Qwen 3.5 model, in order: nonzero sizes, attention grouping and
// partial RoPE, positive finite theta and epsilon, an untied head with one shared-embedding
// MTP layer, a schedule of both layer kinds, the DeltaNet geometry, and the schedule that
// the declared full-attention interval implies (layer i is full attention exactly when
// i + 1 is a multiple of it).
Result<void, OnnxModelError> validate_qwen35_config(const Qwen35ExportConfig& config);

// validate_qwen35_config, then equality with the shipped pin's geometry.
Result<void, OnnxModelError> validate_pinned_qwen36_27b_config(const Qwen35ExportConfig& config);
// The same against another pinned geometry: the layer count, the sizes, the interval, the
// DeltaNet geometry and the two floats by bit pattern. Tests pin small geometries with it.
Result<void, OnnxModelError> validate_pinned_qwen36_27b_config(const Qwen35ExportConfig& config,
                                                               const Qwen35ExportConfig& pinned);

}  // namespace quarvel
