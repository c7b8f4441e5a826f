// The canonical bytes of a validated Qwen 3.5-family configuration: what a checkpoint's
// identity binds its configuration to. Two equal records always encode to the same bytes,
// and every field, the fixed ones included, is part of the encoding, so a change anywhere
// in the record changes the configuration digest.
//
// Layout (little-endian, no padding): magic "QVQ35SC\0", version 1, then the record's
// fields in a fixed order. Booleans and enumerations are one byte (the variant's position),
// texts a u32 length and their bytes, floats the eight bytes of the double with -0.0
// written as +0.0.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "nn/nn_error.hpp"
#include "nn/qwen35_config.hpp"
#include "platform/result.hpp"

namespace quarvel {

inline constexpr std::array<std::uint8_t, 8> kQwen35SourceConfigMagic = {'Q', 'V', 'Q', '3', '5', 'S', 'C', 0};
inline constexpr std::uint8_t kQwen35SourceConfigVersion = 1;

Result<std::vector<std::uint8_t>, NnError> canonical_source_config(const Qwen35CheckpointConfig& config);

// The encoding of `pinned_qwen36_27b()`: what a source proof's configuration bytes must equal.
Result<std::vector<std::uint8_t>, NnError> qwen36_27b_canonical_source_config();

// The encoder's steps, each appending to `out`.
namespace qwen35_canonical {
// A u32 byte length, then the bytes; "Qwen3.5 config string exceeds u32" beyond that.
Result<void, NnError> write_string(std::vector<std::uint8_t>& out, std::string_view text);
void write_u32(std::vector<std::uint8_t>& out, std::uint32_t value);
// The double's bits with a zero's sign cleared; "Qwen3.5 canonical {name} must be finite" otherwise.
Result<void, NnError> write_f64(std::vector<std::uint8_t>& out, std::string_view name, double value);
}  // namespace qwen35_canonical

}  // namespace quarvel
