// The configuration of the legacy GGUF ternary model (the BitNet b1.58 layout), read from a
// GGUF file's metadata under keys prefixed by the architecture name, with no defaults, and
// bounded before anything is sized by it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "format/gguf.hpp"
#include "nn/nn_error.hpp"
#include "platform/result.hpp"

namespace quarvel {

struct ModelConfig {
  std::string arch;  // "bitnet" or "bitnet-b1.58"
  std::uint32_t n_layers = 0;
  std::uint32_t n_embd = 0;
  std::uint32_t n_head = 0;
  std::uint32_t n_head_kv = 0;
  std::uint32_t head_dim = 0;  // n_embd / n_head
  std::uint32_t n_ff = 0;
  std::uint32_t n_ctx = 0;  // token capacity of every layer's cache
  float rope_theta = 0.0f;
  float rms_eps = 0.0f;

  // Every failure is GgufMetadata; the first one wins.
  static Result<ModelConfig, NnError> from_gguf(const GgufFile& file);
};

inline constexpr std::string_view kModelGeometryRejection =
    "model dimensions are unsupported, unsafe, or do not divide evenly";

// All non-zero, layers at most 4096, every other width (and the head products) at most
// 16,000,000, heads a multiple of kv heads, head_dim even. A rejection is the text above.
Result<void, std::string> validate_model_geometry(std::uint32_t n_layers, std::uint32_t n_embd, std::uint32_t n_head,
                                                  std::uint32_t n_head_kv, std::uint32_t head_dim,
                                                  std::uint32_t n_ff, std::uint32_t n_ctx);

}  // namespace quarvel
