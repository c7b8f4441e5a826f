// Tensor readers of the legacy GGUF model: names per layer slot, payload slices addressed
// into the file's bytes, dense vectors, and projections decoded from TQ1_0, TQ2_0, I2_S or
// kept as Q2_0 blocks. A projection whose scales the projection kinds cannot represent
// faithfully is refused rather than approximated.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backend/backend.hpp"
#include "format/gguf.hpp"
#include "nn/layers/projection.hpp"
#include "nn/nn_error.hpp"
#include "platform/result.hpp"

namespace quarvel {

inline constexpr std::uint32_t kGgmlF32 = 0;
inline constexpr std::uint32_t kGgmlF16 = 1;
inline constexpr std::uint32_t kGgmlTq1_0 = 34;
inline constexpr std::uint32_t kGgmlTq2_0 = 35;
inline constexpr std::uint32_t kGgmlI2s = 36;
inline constexpr std::uint32_t kGgmlQ2_0 = 42;

// The per-layer tensors; no other slot exists.
enum class LayerSlot : std::uint8_t {
  AttnNorm,
  Q,
  K,
  V,
  O,
  AttnSubNorm,
  FfnNorm,
  Gate,
  Up,
  Down,
  FfnSubNorm,
  QBias,
  KBias,
  VBias,
  QNorm,
  KNorm,
};

struct NameSchema {
  // "blk.{layer}.{suffix}", e.g. "blk.3.attn_q.weight".
  static std::string layer(std::uint64_t layer, LayerSlot slot);
  static std::string_view suffix(LayerSlot slot);
};

using GgufMetadataMap = std::map<std::string, GgufValue, std::less<>>;

// First tensor of exactly this name, in file order.
const TensorInfo* find_tensor(const GgufFile& file, std::string_view name);

// a × b, or Backend "{label} element count overflows usize".
Result<std::uint64_t, NnError> checked_product(std::uint64_t a, std::uint64_t b, std::string_view label);

// The tensor's bytes inside `bytes`; I2_S is sized here (elements / 4 + 32), the reader
// does not know it.
Result<std::span<const std::uint8_t>, NnError> payload(std::uint64_t data_offset, std::span<const std::uint8_t> bytes,
                                                       const TensorInfo& tensor);

// "quarvel.i2s_scale.{name}": absent, an F32 value, or Backend for any other kind.
Result<std::optional<float>, NnError> exact_scale_metadata(const GgufMetadataMap& metadata, std::string_view name);

// F32 or F16 values of a tensor; with `expected`, the count must equal it.
Result<std::vector<float>, NnError> load_vector(const GgufFile& file, std::span<const std::uint8_t> bytes,
                                                std::string_view name, std::optional<std::uint64_t> expected);

// A projection of N = extent 1 rows over K = extent 0 columns.
Result<Projection, NnError> load_projection(const GgufFile& file, std::span<const std::uint8_t> bytes,
                                            const TernaryBackend& backend, std::string_view name);

}  // namespace quarvel
