// Writes small GGUF v3 files in memory for the legacy model's tests: typed metadata, then
// tensors whose payloads are placed 32-byte aligned in the data section; and the payloads
// of its projection types.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "format/gguf.hpp"
#include "format/row_codecs.hpp"
#include "platform/half.hpp"

namespace quarvel::testing {

// Metadata is encoded as soon as it is added, while tensors are held until `build`, since their
// offsets depend on the payloads before them. Adders return the builder for chaining, and entries
// keep the order in which they were added.
class GgufBuilder {
 public:
  // `T` sets how many bytes are written and `type` is only the tag stored before them, so the
  // caller must make the two agree.
  template <class T>
  GgufBuilder& meta(std::string_view key, GgufType type, T value) {
    Entry e;
    put_str(e.bytes, key);
    put<std::uint32_t>(e.bytes, static_cast<std::uint32_t>(type));
    put<T>(e.bytes, value);
    entries_.push_back(std::move(e));
    return *this;
  }
  GgufBuilder& meta_str(std::string_view key, std::string_view value) {
    Entry e;
    put_str(e.bytes, key);
    put<std::uint32_t>(e.bytes, static_cast<std::uint32_t>(GgufType::String));
    put_str(e.bytes, value);
    entries_.push_back(std::move(e));
    return *this;
  }
  GgufBuilder& u32(std::string_view key, std::uint32_t v) { return meta(key, GgufType::U32, v); }
  GgufBuilder& f32(std::string_view key, float v) { return meta(key, GgufType::F32, v); }

  // Dimensions and payload are stored as given, with no check that their sizes agree.
  GgufBuilder& tensor(std::string_view name, std::vector<std::uint64_t> dims, std::uint32_t type,
                      std::vector<std::uint8_t> payload) {
    tensors_.push_back({std::string(name), std::move(dims), type, std::move(payload)});
    return *this;
  }
  GgufBuilder& f32_tensor(std::string_view name, std::vector<std::uint64_t> dims, const std::vector<float>& values) {
    std::vector<std::uint8_t> raw(values.size() * 4);
    std::memcpy(raw.data(), values.data(), raw.size());
    return tensor(name, std::move(dims), 0, std::move(raw));
  }

  // Leaves the builder unchanged, so it can be called again after adding more. The tensor count is
  // written before the metadata count, although the metadata itself comes first.
  std::vector<std::uint8_t> build() const {
    std::vector<std::uint8_t> out;
    out.insert(out.end(), {'G', 'G', 'U', 'F'});
    put<std::uint32_t>(out, 3);
    put<std::uint64_t>(out, tensors_.size());
    put<std::uint64_t>(out, entries_.size());
    for (const auto& e : entries_) out.insert(out.end(), e.bytes.begin(), e.bytes.end());
    // Relative to the start of the data section. After a 40-byte payload at 0, the next tensor is
    // listed at 64.
    std::uint64_t offset = 0;
    for (const auto& t : tensors_) {
      put_str(out, t.name);
      put<std::uint32_t>(out, static_cast<std::uint32_t>(t.dims.size()));
      for (auto d : t.dims) put<std::uint64_t>(out, d);
      put<std::uint32_t>(out, t.type);
      put<std::uint64_t>(out, offset);
      offset = align(offset + t.payload.size());
    }
    // Pads the descriptions so that the data section starts on a multiple of 32.
    out.resize(align(out.size()), 0);
    for (const auto& t : tensors_) {
      out.insert(out.end(), t.payload.begin(), t.payload.end());
      // Applies the same rounding as the offset loop. Because the section start is aligned,
      // rounding the whole file size lands each payload exactly at its listed offset.
      out.resize(align(out.size()), 0);
    }
    return out;
  }

 private:
  struct Entry {
    std::vector<std::uint8_t> bytes;
  };
  struct Tensor {
    std::string name;
    std::vector<std::uint64_t> dims;
    std::uint32_t type;
    std::vector<std::uint8_t> payload;
  };
  // Rounds up to a multiple of 32: 0 stays 0, 1 becomes 32, 32 stays 32 and 33 becomes 64.
  static std::uint64_t align(std::uint64_t n) { return (n + 31) / 32 * 32; }
  // Copies the value's bytes in host order. Callers name `T` explicitly because it fixes the width
  // of the field.
  template <class T>
  static void put(std::vector<std::uint8_t>& out, T v) {
    std::uint8_t raw[sizeof(T)];
    std::memcpy(raw, &v, sizeof(T));
    out.insert(out.end(), raw, raw + sizeof(T));
  }
  // A 64-bit length followed by the characters, with no terminator.
  static void put_str(std::vector<std::uint8_t>& out, std::string_view s) {
    put<std::uint64_t>(out, s.size());
    out.insert(out.end(), s.begin(), s.end());
  }

  std::vector<Entry> entries_;
  std::vector<Tensor> tensors_;
};

// n trits (a multiple of 128) as I2_S: 128-value blocks of 32 bytes, byte j of a block
// holding values j, j + 32, j + 64, j + 96 in bit pairs 7-6 .. 1-0, then the f32 scale.
inline std::vector<std::uint8_t> i2s_payload(const std::vector<std::int8_t>& trits, float scale) {
  // Four trits fit in a byte, and 32 more bytes hold the scale and zero padding, so 128 trits take
  // 64 bytes. The zero fill matters because codes are ORed in.
  std::vector<std::uint8_t> raw(trits.size() / 4 + 32, 0);
  for (std::size_t i = 0; i < trits.size(); ++i) {
    const std::size_t j = i % 128;
    const unsigned shift = 6 - 2 * static_cast<unsigned>(j / 32);
    // Trits -1, 0, 1 become codes 0, 1, 2. For i = 37 the shift is 4 and the byte is 5, so a trit
    // of 1 adds 0x20 there.
    raw[i / 128 * 32 + j % 32] |= static_cast<std::uint8_t>((trits[i] + 1) << shift);
  }
  std::memcpy(raw.data() + trits.size() / 4, &scale, 4);
  return raw;
}

// n rows of k trits as TQ1_0 or TQ2_0 blocks, block b of row r scaled by scales[r][b].
inline std::vector<std::uint8_t> tq_rows(const std::vector<Trit>& trits, std::uint64_t k,
                                         const std::vector<std::vector<float>>& scales, bool tq1 = false) {
  const std::uint64_t blocks = ternary_row_blocks(k);
  const std::uint64_t row_bytes = blocks * (tq1 ? kTq1_0BlockBytes : kTq2_0BlockBytes);
  // The row count comes from `scales`, so `trits` must hold at least `scales.size() * k` values.
  std::vector<std::uint8_t> out(scales.size() * row_bytes);
  for (std::size_t r = 0; r < scales.size(); ++r) {
    std::vector<std::uint16_t> bits;
    for (float s : scales[r]) bits.push_back(f32_to_f16_bits(s));
    const auto row = std::span<const Trit>(trits).subspan(r * k, k);
    const auto dst = std::span<std::uint8_t>(out).subspan(r * row_bytes, row_bytes);
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
    // A failed pack is recorded and the loop goes on.
    EXPECT_TRUE(tq1 ? pack_tq1_0_row(row, bits, dst) : pack_tq2_0_row(row, bits, dst));
  }
  return out;
}

// One Q2_0 block: the f16 scale, then 16 copies of one code byte.
inline std::vector<std::uint8_t> q2_block(std::uint16_t scale_bits, std::uint8_t code_byte) {
  // All 18 bytes start as the code byte, then the first two are overwritten with the scale, low
  // byte first: 0x3C00 is stored as 00 3C.
  std::vector<std::uint8_t> out(18, code_byte);
  out[0] = static_cast<std::uint8_t>(scale_bits);
  out[1] = static_cast<std::uint8_t>(scale_bits >> 8);
  return out;
}

}  // namespace quarvel::testing
