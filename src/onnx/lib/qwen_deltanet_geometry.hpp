// The geometry of one Gated DeltaNet mixer, shared by the graph builder (which sizes the
// node's inputs from it) and the DeltaNet operator (which checks them against it).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace quarvel {

struct [[nodiscard]] QwenDeltaNetGeometryError {
  enum class Kind : std::uint8_t {
    ZeroDimension,
    HeadGrouping,
    KeyWidth,
    ValueWidth,
    ConvWidth,
    ConvState,
    RecurrentState,
  };
  Kind kind;

  std::string_view text() const;
  std::string message() const { return std::string(text()); }
  std::string to_string() const { return message(); }
  friend bool operator==(const QwenDeltaNetGeometryError&, const QwenDeltaNetGeometryError&) = default;
};

struct QwenDeltaNetDimensions {
  std::uint64_t key_width = 0;            // num_key_heads × key_head_dim
  std::uint64_t value_width = 0;          // num_value_heads × value_head_dim
  std::uint64_t conv_width = 0;           // 2 × key_width + value_width
  std::uint64_t conv_state_len = 0;       // conv_width × conv_kernel_dim
  std::uint64_t recurrent_state_len = 0;  // num_value_heads × key_head_dim × value_head_dim
  friend bool operator==(const QwenDeltaNetDimensions&, const QwenDeltaNetDimensions&) = default;
};

struct QwenDeltaNetGeometry {
  std::uint64_t conv_kernel_dim = 0;
  std::uint64_t num_key_heads = 0;
  std::uint64_t num_value_heads = 0;
  std::uint64_t key_head_dim = 0;
  std::uint64_t value_head_dim = 0;

  // Every field nonzero, value heads a whole number of groups per key head, and every
  // derived width representable; the fields are kept as given.
  static Result<QwenDeltaNetGeometry, QwenDeltaNetGeometryError> create(std::uint64_t conv_kernel_dim,
                                                                        std::uint64_t num_key_heads,
                                                                        std::uint64_t num_value_heads,
                                                                        std::uint64_t key_head_dim,
                                                                        std::uint64_t value_head_dim);
  // The derived widths, after the same tests in the same order (so a geometry assembled
  // field by field is checked as well).
  Result<QwenDeltaNetDimensions, QwenDeltaNetGeometryError> dimensions() const;

  friend bool operator==(const QwenDeltaNetGeometry&, const QwenDeltaNetGeometry&) = default;
};

}  // namespace quarvel
