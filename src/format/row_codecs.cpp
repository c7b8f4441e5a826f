/*
 * Converts rows of trits to and from packed blocks of 256, in a base-3 form (five trits to a byte)
 * and a 2-bit form (four to a byte), and decodes whole tensors of another 2-bit layout. The public
 * functions check span lengths first, because the block routines beneath them take raw pointers
 * and trust their sizes. Row calls go through pack_row or unpack_row, which split the row into
 * blocks, route a short last block through a full-size temporary and pass each block to the
 * routine for its format. No state is kept between calls, so a failed decode can only leave
 * partial results in the caller's buffers.
 */
#include "format/row_codecs.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "platform/endian.hpp"

namespace quarvel {
namespace {

// Three calls of sixteen lanes fill the 48 five-trit bytes of a TQ1_0 block, so changing this
// width means changing the offsets in both the pack and unpack routines.
constexpr std::size_t kLanes = 16;

// ceil(v · 256 / 243) for v ≤ 242, as a multiply-high: floor(x / 243) = (x · 69043) >> 24
// holds for every x ≤ 72005, and x = v · 256 + 242 stays below 62195 (the product fits u32).
inline std::uint8_t tq1_byte_of(std::uint32_t v) {
  return static_cast<std::uint8_t>(((v * 256u + 242u) * 69043u) >> 24);
}

// Sixteen five-trit bytes at once: lane l holds trits base + l + stride · p, p = 0 .. 4.
inline void pack_tq1_lanes5(const Trit* trits, std::size_t base, std::size_t stride, std::uint8_t* out) {
  // Horner's scheme in base 3 makes the first trit the most significant digit. Five zero trits are
  // digits 1,1,1,1,1, so v = 121 and the stored byte is 128; five +1 trits give the largest v,
  // 242.
  std::array<std::uint32_t, kLanes> v{};
  for (std::size_t p = 0; p < 5; ++p) {
    const Trit* src = trits + base + stride * p;
    for (std::size_t l = 0; l < kLanes; ++l) v[l] = v[l] * 3u + static_cast<std::uint32_t>(src[l] + 1);
  }
  for (std::size_t l = 0; l < kLanes; ++l) out[l] = tq1_byte_of(v[l]);
}

// Digit p of a TQ1_0 byte: q = b · 3^p in 8-bit wrap, then (q · 3) >> 8.
inline Trit tq1_digit(std::uint8_t b, unsigned pow3) {
  // The 8-bit wrap discards the digits before p, leaving digit p on top. Byte 171 packs
  // +1,-1,-1,-1,-1: for p = 0, 171 · 3 = 513 and 513 >> 8 = 2, trit +1; for p = 1, q wraps to 1
  // and gives 0, trit -1. As q · 3 is at most 765, the digit never exceeds 2, which is why no byte
  // can fail to decode.
  const std::uint32_t q = (static_cast<std::uint32_t>(b) * pow3) & 0xFFu;
  return static_cast<Trit>(static_cast<int>((q * 3u) >> 8) - 1);
}

constexpr std::array<unsigned, 5> kPow3 = {1, 3, 9, 27, 81};

// Inverse of pack_tq1_lanes5; base and stride must match the packing call, or the trits land in
// the wrong positions.
inline void unpack_tq1_lanes5(const std::uint8_t* bytes, std::size_t base, std::size_t stride, Trit* out) {
  for (std::size_t p = 0; p < 5; ++p) {
    Trit* dst = out + base + stride * p;
    for (std::size_t l = 0; l < kLanes; ++l) dst[l] = tq1_digit(bytes[l], kPow3[p]);
  }
}

// Lengths already checked: 256 trits, 54 bytes.
void pack_tq1_block_unchecked(const Trit* trits, std::uint16_t scale, std::uint8_t* out) {
  // Bytes 0-31 take trits 0-159 at stride 32, and bytes 32-47 take trits 160-239 at stride 16.
  // Trit 100 = 3 · 32 + 4 is thus digit 3 of byte 4, and trit 200 = 160 + 2 · 16 + 8 is digit 2 of
  // byte 40.
  pack_tq1_lanes5(trits, 0, 32, out);
  pack_tq1_lanes5(trits, 16, 32, out + 16);
  pack_tq1_lanes5(trits, 160, 16, out + 32);
  // The last 16 trits fill four bytes with only four trits each, at stride 4: trit 250 is digit 2
  // of byte 50.
  for (std::size_t j = 0; j < 4; ++j) {
    std::uint32_t v = 0;
    for (std::size_t p = 0; p < 4; ++p) v = v * 3u + static_cast<std::uint32_t>(trits[240 + j + 4 * p] + 1);
    // The extra factor of 3 puts a 0 in the unused fifth digit, so the four real digits keep the
    // places that kPow3[0] to kPow3[3] extract.
    out[48 + j] = tq1_byte_of(v * 3u);
  }
  store_le<std::uint16_t>(out + 52, scale);
}

std::uint16_t unpack_tq1_block_unchecked(const std::uint8_t* bytes, Trit* out) {
  // Local copies keep input and output apart for the compiler (see the TQ2_0 decoder).
  std::array<std::uint8_t, 52> in;
  std::memcpy(in.data(), bytes, 52);
  std::array<Trit, kTernaryBlockTrits> trits;
  unpack_tq1_lanes5(in.data(), 0, 32, trits.data());
  unpack_tq1_lanes5(in.data() + 16, 16, 32, trits.data());
  unpack_tq1_lanes5(in.data() + 32, 160, 16, trits.data());
  for (std::size_t j = 0; j < 4; ++j) {
    for (std::size_t p = 0; p < 4; ++p) trits[240 + j + 4 * p] = tq1_digit(in[48 + j], kPow3[p]);
  }
  // The count is in bytes, so this copies the whole block only while Trit is one byte wide.
  std::memcpy(out, trits.data(), kTernaryBlockTrits);
  return load_le<std::uint16_t>(bytes + 52);
}

// Trit t goes to byte 32 · (t / 128) + t % 32, in 2-bit field (t % 128) / 32 counted from the low
// end. Trit 200 is in half 1, field 2, m = 8, hence bits 4-5 of byte 40. A stray +2 would be
// stored as code 3, which the unpacker refuses.
void pack_tq2_block_unchecked(const Trit* trits, std::uint16_t scale, std::uint8_t* out) {
  for (std::size_t half = 0; half < 2; ++half) {
    const Trit* src = trits + half * 128;
    std::uint8_t* dst = out + half * 32;
    for (std::size_t m = 0; m < 32; ++m) {
      // Masking keeps a stray out-of-range value from spilling into its neighbours' bits.
      const unsigned c0 = static_cast<unsigned>(src[m] + 1) & 3u;
      const unsigned c1 = static_cast<unsigned>(src[32 + m] + 1) & 3u;
      const unsigned c2 = static_cast<unsigned>(src[64 + m] + 1) & 3u;
      const unsigned c3 = static_cast<unsigned>(src[96 + m] + 1) & 3u;
      dst[m] = static_cast<std::uint8_t>(c0 | (c1 << 2) | (c2 << 4) | (c3 << 6));
    }
  }
  store_le<std::uint16_t>(out + 64, scale);
}

// A byte holds a code 3 exactly when some 2-bit field has both bits set.
inline bool has_code3(std::uint8_t b) { return ((b >> 1) & b & 0x55u) != 0; }

// Scans the whole block for code 3 before writing anything, so the usual path is a branch-free
// decode, and only a block known to fail takes the slow loop.
Result<std::uint16_t, FormatError> unpack_tq2_block_unchecked(const std::uint8_t* bytes, Trit* out) {
  // A local copy: the output bytes may alias the input as far as the compiler knows, which
  // would keep it from working in whole vectors.
  std::array<std::uint8_t, 64> codes;
  std::memcpy(codes.data(), bytes, 64);
  std::uint8_t any = 0;
  // The mask 0x55 keeps the low bit of each field, so set bits from neighbouring fields don't
  // count as a pair: 0x06 (codes 2 and 1) gives 0, while 0x0C (codes 0 and 3) gives 4.
  for (std::size_t m = 0; m < 64; ++m) any |= static_cast<std::uint8_t>((codes[m] >> 1) & codes[m] & 0x55u);
  if (any == 0) {
    std::array<Trit, kTernaryBlockTrits> trits;
    for (std::size_t half = 0; half < 2; ++half) {
      for (std::size_t f = 0; f < 4; ++f) {
        for (std::size_t m = 0; m < 32; ++m) {
          trits[half * 128 + 32 * f + m] = static_cast<Trit>(((codes[half * 32 + m] >> (2 * f)) & 3) - 1);
        }
      }
    }
    std::memcpy(out, trits.data(), kTernaryBlockTrits);
    return load_le<std::uint16_t>(bytes + 64);
  }
  // Rare: decode in ascending trit order so the trits before the reserved code are written.
  for (std::size_t t = 0; t < kTernaryBlockTrits; ++t) {
    const std::uint8_t b = bytes[(t / 128) * 32 + (t % 32)];
    const int code = (b >> (2 * ((t % 128) / 32))) & 3;
    // The error carries 2 because code 3 would decode to 3 - 1 = 2, outside the trit range.
    if (code == 3) return unexpected(FormatError::decoded_out_of_range(2));
    out[t] = static_cast<Trit>(code - 1);
  }
  return load_le<std::uint16_t>(bytes + 64);  // not reached: the scan above found a code 3
}

// Both formats share this loop and differ only in BlockBytes and the block routine. A row of 600
// trits needs 3 scales and 3 blocks, 162 bytes in TQ1_0 or 198 in TQ2_0, and its last block holds
// 88 trits. An empty row has no blocks and succeeds with empty spans.
template <std::size_t BlockBytes, class PackBlock>
Result<void, FormatError> pack_row(std::span<const Trit> trits, std::span<const std::uint16_t> scales,
                                   std::span<std::uint8_t> out, PackBlock pack_block) {
  const std::uint64_t k = trits.size();
  const std::uint64_t blocks = ternary_row_blocks(k);
  if (scales.size() != blocks) return unexpected(FormatError::block_length(blocks, scales.size()));
  if (out.size() != blocks * BlockBytes) return unexpected(FormatError::block_length(blocks * BlockBytes, out.size()));
  for (std::size_t b = 0; b < blocks; ++b) {
    const std::size_t first = b * kTernaryBlockTrits;
    const std::size_t len = std::min<std::size_t>(kTernaryBlockTrits, k - first);
    if (len == kTernaryBlockTrits) {
      pack_block(trits.data() + first, scales[b], out.data() + b * BlockBytes);
    } else {
      // The block routine reads 256 trits whatever the row length, so a short tail is copied into
      // a zeroed block rather than read past the end of the span.
      std::array<Trit, kTernaryBlockTrits> block{};
      std::copy_n(trits.data() + first, len, block.data());
      pack_block(block.data(), scales[b], out.data() + b * BlockBytes);
    }
  }
  return {};
}

// Stops at the first block that fails; the trits and scales of the blocks before it have already
// been written.
template <std::size_t BlockBytes, class UnpackBlock>
Result<void, FormatError> unpack_row(std::span<const std::uint8_t> bytes, std::span<Trit> out,
                                     std::span<std::uint16_t> scales, UnpackBlock unpack_block) {
  const std::uint64_t k = out.size();
  const std::uint64_t blocks = ternary_row_blocks(k);
  if (scales.size() != blocks) return unexpected(FormatError::block_length(blocks, scales.size()));
  if (bytes.size() != blocks * BlockBytes) {
    return unexpected(FormatError::block_length(blocks * BlockBytes, bytes.size()));
  }
  for (std::size_t b = 0; b < blocks; ++b) {
    const std::size_t first = b * kTernaryBlockTrits;
    const std::size_t len = std::min<std::size_t>(kTernaryBlockTrits, k - first);
    const std::uint8_t* src = bytes.data() + b * BlockBytes;
    if (len == kTernaryBlockTrits) {
      QV_ASSIGN_OR_RETURN(scales[b], unpack_block(src, out.data() + first));
    } else {
      // A full block would overrun the end of out, so the tail is decoded here and only len trits
      // are copied. If decoding fails, the return comes before that copy and the tail of out stays
      // untouched.
      std::array<Trit, kTernaryBlockTrits> block{};
      QV_ASSIGN_OR_RETURN(scales[b], unpack_block(src, block.data()));
      std::copy_n(block.data(), len, out.data() + first);
    }
  }
  return {};
}

}  // namespace

Result<void, FormatError> pack_tq1_0_block(std::span<const Trit> trits, std::uint16_t scale,
                                           std::span<std::uint8_t> out) {
  if (trits.size() != kTernaryBlockTrits) return unexpected(FormatError::trit_count(kTernaryBlockTrits, trits.size()));
  if (out.size() != kTq1_0BlockBytes) return unexpected(FormatError::block_length(kTq1_0BlockBytes, out.size()));
  pack_tq1_block_unchecked(trits.data(), scale, out.data());
  return {};
}

Result<std::uint16_t, FormatError> unpack_tq1_0_block(std::span<const std::uint8_t> bytes, std::span<Trit> out) {
  if (bytes.size() != kTq1_0BlockBytes) return unexpected(FormatError::block_length(kTq1_0BlockBytes, bytes.size()));
  if (out.size() != kTernaryBlockTrits) return unexpected(FormatError::trit_count(kTernaryBlockTrits, out.size()));
  return unpack_tq1_block_unchecked(bytes.data(), out.data());
}

Result<std::uint16_t, FormatError> unpack_tq2_0_block(std::span<const std::uint8_t> bytes, std::span<Trit> out) {
  if (bytes.size() != kTq2_0BlockBytes) return unexpected(FormatError::block_length(kTq2_0BlockBytes, bytes.size()));
  if (out.size() != kTernaryBlockTrits) return unexpected(FormatError::trit_count(kTernaryBlockTrits, out.size()));
  return unpack_tq2_block_unchecked(bytes.data(), out.data());
}

Result<void, FormatError> pack_tq1_0_row(std::span<const Trit> trits, std::span<const std::uint16_t> scales,
                                         std::span<std::uint8_t> out) {
  return pack_row<kTq1_0BlockBytes>(trits, scales, out, pack_tq1_block_unchecked);
}

Result<void, FormatError> pack_tq2_0_row(std::span<const Trit> trits, std::span<const std::uint16_t> scales,
                                         std::span<std::uint8_t> out) {
  return pack_row<kTq2_0BlockBytes>(trits, scales, out, pack_tq2_block_unchecked);
}

Result<void, FormatError> unpack_tq1_0_row(std::span<const std::uint8_t> bytes, std::span<Trit> out,
                                           std::span<std::uint16_t> scales) {
  return unpack_row<kTq1_0BlockBytes>(bytes, out, scales,
                                      [](const std::uint8_t* src, Trit* dst) -> Result<std::uint16_t, FormatError> {
                                        // This decoder returns a bare scale, while unpack_row
                                        // expects a Result from its callback, so the lambda wraps
                                        // it as a success.
                                        return unpack_tq1_block_unchecked(src, dst);
                                      });
}

Result<void, FormatError> unpack_tq2_0_row(std::span<const std::uint8_t> bytes, std::span<Trit> out,
                                           std::span<std::uint16_t> scales) {
  return unpack_row<kTq2_0BlockBytes>(bytes, out, scales, unpack_tq2_block_unchecked);
}

Result<float, FormatError> unpack_i2s_tensor(std::span<const std::uint8_t> bytes, std::uint64_t n,
                                             std::span<Trit> out) {
  // Zero trits pass this check; the call then needs just the four scale bytes.
  if (n % kI2sGroupTrits != 0 || out.size() != n) return unexpected(FormatError::trit_count(n, out.size()));
  const std::uint64_t code_bytes = n / 4;
  if (bytes.size() < code_bytes + 4) return unexpected(FormatError::block_length(code_bytes + 4, bytes.size()));
  // Each group of 128 trits takes 32 bytes, with the field order reversed from TQ2_0: trit 32 · f
  // + j is in byte j at bits 7-6 for f = 0, down to 1-0 for f = 3. Trit 40 is therefore in bits
  // 5-4 of byte 8.
  for (std::size_t g = 0; g < n / kI2sGroupTrits; ++g) {
    const std::uint8_t* src = bytes.data() + 32 * g;
    Trit* dst = out.data() + kI2sGroupTrits * g;
    std::uint8_t any = 0;
    for (std::size_t j = 0; j < 32; ++j) any |= static_cast<std::uint8_t>((src[j] >> 1) & src[j] & 0x55u);
    for (std::size_t j = 0; j < 32; ++j) {
      const std::uint8_t b = src[j];
      // A clean group skips the per-byte test through any. When a byte does hold code 3, the loop
      // below must return, so control never reaches the plain decode with it. Bytes are decoded in
      // order, so after a failure the trits written are those of the earlier bytes, spread over
      // all four quarters of the group, not an ascending prefix.
      if (any != 0 && has_code3(b)) {
        // Decode this byte field by field, bits 7-6 first, up to its reserved code.
        for (int f = 0; f < 4; ++f) {
          const int code = (b >> (6 - 2 * f)) & 3;
          if (code == 3) return unexpected(FormatError::reserved_i2s_code(3));
          dst[32 * f + j] = static_cast<Trit>(code - 1);
        }
      }
      dst[j] = static_cast<Trit>((b >> 6) - 1);
      dst[32 + j] = static_cast<Trit>(((b >> 4) & 3) - 1);
      dst[64 + j] = static_cast<Trit>(((b >> 2) & 3) - 1);
      dst[96 + j] = static_cast<Trit>((b & 3) - 1);
    }
  }
  // The scale follows the codes directly and is stored little-endian, hence the swap on big-endian
  // hosts: bytes 00 00 80 3F read as 1.0. Copying through memcpy avoids any alignment requirement
  // on the buffer.
  std::uint32_t bits = 0;
  std::memcpy(&bits, bytes.data() + code_bytes, 4);
  if constexpr (std::endian::native == std::endian::big) bits = std::byteswap(bits);
  return std::bit_cast<float>(bits);
}

}  // namespace quarvel
