// The one authoritative list of the tensors a Qwen 3.5-family text model consists of,
// computed from its validated text configuration: every tensor's Hugging Face name, its
// shape in the Hugging Face layout, and how the conversion treats it.
//
// Shapes follow the checkpoint's storage, not the math: the full-attention query
// projection is [2Q, H] (query and output gate interleaved per head), the DeltaNet
// convolution is [C, 1, K] and the MTP fusion projection is [H, 2H]. Every map and list
// here is ordered by the unsigned byte order of the names, so "lm_head.weight" comes first
// and layer 10 sorts before layer 2.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "nn/nn_error.hpp"
#include "nn/qwen35_config.hpp"
#include "platform/result.hpp"

namespace quarvel {

// Matrix: converted into ternary planes, stored in the bundle's package.
// Preserve: kept exactly (BF16) in the preserved companion file.
enum class TensorRole : std::uint8_t { Matrix = 0, Preserve = 1 };

struct TensorSpec {
  std::vector<std::uint64_t> shape;  // outermost first
  TensorRole role = TensorRole::Matrix;
  friend bool operator==(const TensorSpec&, const TensorSpec&) = default;
};

// Tensor name -> spec; std::string orders as unsigned bytes.
using TensorSchemaMap = std::map<std::string, TensorSpec, std::less<>>;

struct Qwen35TensorSchemaEntry {
  std::string name;
  std::vector<std::uint64_t> shape;
  TensorRole role = TensorRole::Matrix;
  friend bool operator==(const Qwen35TensorSchemaEntry&, const Qwen35TensorSchemaEntry&) = default;
};

// What the source preflight found in a checkpoint.
struct Qwen35HfLanguageReceipt {
  std::uint64_t language_tensors = 0;
  std::uint64_t language_matrices = 0;
  std::uint64_t language_preserved_tensors = 0;
  // Names outside the language schema that begin "mtp." / "model.visual.": counted, not checked.
  std::uint64_t deferred_mtp_tensors = 0;
  std::uint64_t deferred_vision_tensors = 0;

  // Qwen35HfLanguageReceipt { language_tensors: 851, ... }
  std::string debug() const;
  friend bool operator==(const Qwen35HfLanguageReceipt&, const Qwen35HfLanguageReceipt&) = default;
};

// The language tensors: embedding, final norm, output head (listed even when the
// configuration ties the embeddings) and every decoder layer by its layer type.
Result<TensorSchemaMap, NnError> language_schema(const Qwen35TextConfig& config);

// The one MTP layer with its fusion projection: always the same 15 names, whatever the
// configuration's MTP layer count.
Result<TensorSchemaMap, NnError> mtp_schema(const Qwen35TextConfig& config);

// Adds a name that is not yet present; the map is unchanged on failure.
Result<void, NnError> insert_spec(TensorSchemaMap& schema, std::string name, std::vector<std::uint64_t> shape,
                                  TensorRole role);

// Language and MTP tensors joined, in name order, for the public Qwen geometry only
// (untied, bias-free, one shared-embedding MTP layer, a regular layer cadence).
Result<std::vector<Qwen35TensorSchemaEntry>, NnError> qwen35_language_mtp_tensor_schema(
    const Qwen35TextConfig& config);

}  // namespace quarvel
