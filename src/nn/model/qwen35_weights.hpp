// The weight records of the host Qwen 3.5 text model and of its MTP head, and the loaders
// that fill them from a source of named tensors. The loaders name every tensor themselves
// (the names and shapes are the canonical schema's) and request them one at a time in a
// fixed order, so a failing source fails at a known point and nothing after it is read.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "nn/layers/mlp.hpp"
#include "nn/layers/projection.hpp"
#include "nn/layers/qwen35_deltanet.hpp"
#include "nn/layers/qwen35_full_attention.hpp"
#include "nn/layers/token_embedding.hpp"
#include "nn/nn_error.hpp"
#include "nn/qwen35_config.hpp"
#include "platform/result.hpp"

namespace quarvel {

// Named tensors with exactly the geometry asked for. Every returned value has exactly that
// geometry; every failure is the source's own and reaches the loaders' callers unchanged.
class Qwen35HfTensorSource {
 public:
  virtual ~Qwen35HfTensorSource() = default;
  // The tensor widened to f32 in row-major order; it must have exactly `shape`.
  virtual Result<std::vector<float>, NnError> tensor_f32_exact(std::string_view name,
                                                               std::span<const std::uint64_t> shape) = 0;
  // A projection over the matrix of `rows` outputs and `cols` inputs.
  virtual Result<Projection, NnError> projection_exact(std::string_view name, std::uint64_t rows,
                                                       std::uint64_t cols) = 0;
  // A token table of `vocab` rows of `hidden` values.
  virtual Result<TokenEmbedding, NnError> token_embedding_exact(std::string_view name, std::uint64_t vocab,
                                                                std::uint64_t hidden) = 0;
};

using Qwen35TextMixerWeights = std::variant<Qwen35DeltaNetWeights, Qwen35FullAttentionWeights>;

struct Qwen35TextLayerWeights {
  std::vector<float> input_layernorm;           // hidden_size
  Qwen35TextMixerWeights mixer;                 // the kind the layer schedule names
  std::vector<float> post_attention_layernorm;  // hidden_size
  SwiGluMlp mlp;
};

struct Qwen35TextWeights {
  TokenEmbedding embed_tokens;  // vocab_size × hidden_size
  std::vector<Qwen35TextLayerWeights> layers;
  std::vector<float> norm;      // hidden_size
  Projection lm_head;           // vocab_size × hidden_size
};

struct Qwen35MtpLayerWeights {
  std::vector<float> input_layernorm;
  Qwen35FullAttentionWeights self_attn;
  std::vector<float> post_attention_layernorm;
  SwiGluMlp mlp;
};

struct Qwen35MtpWeights {
  std::vector<float> pre_fc_norm_embedding;  // hidden_size
  std::vector<float> pre_fc_norm_hidden;     // hidden_size
  Projection fc;                             // hidden_size × 2 hidden_size
  Qwen35MtpLayerWeights layer;
  std::vector<float> norm;  // hidden_size
};

// "model.language_model.layers.{i}"
std::string qwen35_layer_prefix(std::uint64_t layer);

// The token table, every decoder layer in order, the final norm and the language head.
Result<Qwen35TextWeights, NnError> load_language_weights(Qwen35HfTensorSource& source, const Qwen35TextConfig& config);

// The six tensors of one gated full-attention mixer under `prefix`.
Result<Qwen35FullAttentionWeights, NnError> load_full_attention(Qwen35HfTensorSource& source,
                                                                const Qwen35TextConfig& config,
                                                                std::string_view prefix, std::uint64_t hidden);

// The fifteen tensors of the MTP head; always its layer 0.
Result<Qwen35MtpWeights, NnError> load_mtp_weights(Qwen35HfTensorSource& source, const Qwen35TextConfig& config);

}  // namespace quarvel
