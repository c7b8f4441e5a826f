// The weights of the legacy GGUF ternary model, read from the tensor list in a fixed,
// observable order; every projection uploads its packed rows into the backend handed in.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "backend/backend.hpp"
#include "format/gguf.hpp"
#include "nn/layers/projection.hpp"
#include "nn/layers/token_embedding.hpp"
#include "nn/layers/transformer_block.hpp"
#include "nn/legacy_config.hpp"
#include "nn/nn_error.hpp"
#include "platform/result.hpp"

namespace quarvel {

struct ModelWeights {
  TokenEmbedding token_embedding;
  std::vector<TransformerBlock> layers;
  std::vector<float> output_norm;
  std::optional<Projection> output;  // absent: the logits come from the token table
  std::uint64_t vocab = 0;
  std::uint64_t n_embd = 0;

  // `bytes` are the ones `file` was parsed from. A partial load leaves nothing behind.
  static Result<ModelWeights, NnError> load(const GgufFile& file, std::span<const std::uint8_t> bytes,
                                            const ModelConfig& config, const TernaryBackend& backend);
};

}  // namespace quarvel
