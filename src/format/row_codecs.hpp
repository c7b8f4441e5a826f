// Packed ternary rows in the public layouts: the GGUF block types TQ1_0 (256 trits in 54
// bytes) and TQ2_0 (256 trits in 66 bytes), each block closed by its half-precision scale,
// and I2_S (2-bit codes for a whole tensor, then one f32 scale). Pure functions over caller
// buffers; nothing here allocates. Trits passed to the packers must be -1, 0 or +1.
#pragma once

#include <cstdint>
#include <span>

#include "core/trit.hpp"
#include "format/format_error.hpp"
#include "platform/checked.hpp"
#include "platform/result.hpp"

namespace quarvel {

inline constexpr std::size_t kTernaryBlockTrits = 256;
inline constexpr std::size_t kTq1_0BlockBytes = 54;
inline constexpr std::size_t kTq2_0BlockBytes = 66;
inline constexpr std::size_t kI2sGroupTrits = 128;

// Blocks of a row of k trits.
constexpr std::uint64_t ternary_row_blocks(std::uint64_t k) { return ceil_div(k, kTernaryBlockTrits); }

Result<void, FormatError> pack_tq1_0_block(std::span<const Trit> trits, std::uint16_t scale,
                                           std::span<std::uint8_t> out);
// Every byte decodes, so only the lengths can fail. Returns the block scale.
Result<std::uint16_t, FormatError> unpack_tq1_0_block(std::span<const std::uint8_t> bytes, std::span<Trit> out);
// Fails at the first reserved code (ascending trit order) with the trits before it written.
Result<std::uint16_t, FormatError> unpack_tq2_0_block(std::span<const std::uint8_t> bytes, std::span<Trit> out);

// Rows of k = len(trits) trits in ceil(k / 256) blocks; the last block is padded with zero
// trits. The scale count is checked before the byte count.
Result<void, FormatError> pack_tq1_0_row(std::span<const Trit> trits, std::span<const std::uint16_t> scales,
                                         std::span<std::uint8_t> out);
Result<void, FormatError> pack_tq2_0_row(std::span<const Trit> trits, std::span<const std::uint16_t> scales,
                                         std::span<std::uint8_t> out);
Result<void, FormatError> unpack_tq1_0_row(std::span<const std::uint8_t> bytes, std::span<Trit> out,
                                           std::span<std::uint16_t> scales);
// A reserved code anywhere in a block, padding included, fails the row.
Result<void, FormatError> unpack_tq2_0_row(std::span<const std::uint8_t> bytes, std::span<Trit> out,
                                           std::span<std::uint16_t> scales);

// An I2_S tensor of n trits (a multiple of 128); bytes past the scale are ignored. Returns
// the tensor's f32 scale.
Result<float, FormatError> unpack_i2s_tensor(std::span<const std::uint8_t> bytes, std::uint64_t n,
                                             std::span<Trit> out);

}  // namespace quarvel
