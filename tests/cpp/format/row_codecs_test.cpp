/*
 * Checks the packers and unpackers of two ternary block layouts, 54 and 66 bytes per 256 trits,
 * and the unpacker of a third, whole-tensor layout. Expected bytes come from a slow oracle that
 * works one trit at a time, from values worked out by hand, and from data files made by other
 * tools. Output buffers are often filled with 9, which is no trit, so that a position left
 * unwritten shows up. Several failure cases pass two wrong arguments at once, which pins the order
 * of the checks as well as the errors.
 */
#include "format/row_codecs.hpp"

#include <array>
#include <bit>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/file_contents.hpp"

namespace quarvel {
namespace {

std::vector<std::uint8_t> read_data(const std::string& name) {
  return testing::read_file(std::string(QUARVEL_TEST_DATA_DIR) + "/row_codecs/" + name);
}

// The byte tables written out plainly, one trit at a time, as the oracle of the lane code.
int tq1_byte(const std::vector<int>& codes) {
  // Reads the codes as base-3 digits, first one highest, then scales 0..242 to a byte, rounding
  // up. Codes 0, 1, 2, 2, 0 give v = 51, and (51 * 256 + 242) / 243 = 54.
  int v = 0;
  for (int c : codes) v = v * 3 + c;
  // Four codes are moved up one place, as if a fifth code of 0 followed, so the same digit
  // extraction decodes them.
  if (codes.size() == 4) v *= 3;
  return (v * 256 + 242) / 243;
}

std::array<std::uint8_t, 54> tq1_block_oracle(std::span<const Trit> t, std::uint16_t scale) {
  // The 256 trits split into 160, 80 and 16. Bytes 0..31 take five trits 32 apart, bytes 32..47
  // five trits 16 apart, and bytes 48..51 four trits 4 apart; the scale follows, low byte first.
  std::array<std::uint8_t, 54> out{};
  for (int m = 0; m < 32; ++m) {
    out[m] = static_cast<std::uint8_t>(tq1_byte({t[m] + 1, t[32 + m] + 1, t[64 + m] + 1, t[96 + m] + 1, t[128 + m] + 1}));
  }
  for (int m = 0; m < 16; ++m) {
    out[32 + m] = static_cast<std::uint8_t>(
        tq1_byte({t[160 + m] + 1, t[176 + m] + 1, t[192 + m] + 1, t[208 + m] + 1, t[224 + m] + 1}));
  }
  for (int j = 0; j < 4; ++j) {
    out[48 + j] = static_cast<std::uint8_t>(tq1_byte({t[240 + j] + 1, t[244 + j] + 1, t[248 + j] + 1, t[252 + j] + 1}));
  }
  out[52] = static_cast<std::uint8_t>(scale & 0xFF);
  out[53] = static_cast<std::uint8_t>(scale >> 8);
  return out;
}

int tq1_digit(int b, int p) {
  // Each multiplication by 3 modulo 256 drops the leading digit, and the carry out of one more is
  // the digit wanted. For byte 54, p = 0 gives 162 >> 8 = 0, trit -1; for p = 1, q is 162 and 486
  // >> 8 = 1, trit 0.
  int q = b;
  for (int i = 0; i < p; ++i) q = (q * 3) & 0xFF;
  return ((q * 3) >> 8) - 1;
}

std::vector<Trit> random_trits(std::size_t count, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<Trit> out(count);
  // Takes the remainder directly instead of using a standard distribution, whose results may
  // differ between libraries, so a seed names the same trits everywhere.
  for (auto& t : out) t = static_cast<Trit>(static_cast<int>(rng() % 3) - 1);
  return out;
}

TEST(Tq1_0, EveryFiveAndFourTritCombinationRoundTrips) {
  for (int v = 0; v < 243; ++v) {
    std::vector<Trit> block(256, 0);
    // The base-3 digits of v, highest first, so the loop covers all 3^5 combinations: 51 becomes
    // 0, 1, 2, 2, 0.
    std::vector<int> codes{v / 81, v / 27 % 3, v / 9 % 3, v / 3 % 3, v % 3};
    // Byte 7 of the first range and byte 32+5 of the second.
    for (int p = 0; p < 5; ++p) {
      block[7 + 32 * p] = static_cast<Trit>(codes[p] - 1);
      block[165 + 16 * p] = static_cast<Trit>(codes[p] - 1);
    }
    std::array<std::uint8_t, 54> out{};
    ASSERT_TRUE(pack_tq1_0_block(block, 0, out));
    EXPECT_EQ(out[7], tq1_byte(codes)) << v;
    EXPECT_EQ(out[37], tq1_byte(codes)) << v;
    std::vector<Trit> back(256, 9);
    ASSERT_TRUE(unpack_tq1_0_block(out, back));
    // Comparing the whole block also proves that the other trits stayed zero.
    EXPECT_EQ(back, block) << v;
  }
  for (int v = 0; v < 81; ++v) {
    std::vector<Trit> block(256, 0);
    std::vector<int> codes{v / 27, v / 9 % 3, v / 3 % 3, v % 3};
    // Trits 242, 246, 250 and 254 share byte 48 + 2, one of the four that hold only four trits.
    for (int p = 0; p < 4; ++p) block[242 + 4 * p] = static_cast<Trit>(codes[p] - 1);
    std::array<std::uint8_t, 54> out{};
    ASSERT_TRUE(pack_tq1_0_block(block, 0, out));
    EXPECT_EQ(out[50], tq1_byte(codes)) << v;
    std::vector<Trit> back(256, 9);
    ASSERT_TRUE(unpack_tq1_0_block(out, back));
    EXPECT_EQ(back, block) << v;
  }
}

TEST(Tq1_0, KnownBytes) {
  struct Case {
    std::vector<int> trits;
    int byte;
  };
  const Case cases[] = {{{-1, 0, 1, 1, -1}, 54}, {{0, 0, 0, 0, 0}, 0x80}, {{1, 1, 1, 1, 1}, 0xFF}, {{-1, -1, -1, -1, -1}, 0}};
  for (const auto& c : cases) {
    std::vector<Trit> block(256, 0);
    // Trits 0, 32, 64, 96 and 128 together form byte 0.
    for (int p = 0; p < 5; ++p) block[32 * p] = static_cast<Trit>(c.trits[p]);
    std::array<std::uint8_t, 54> out{};
    ASSERT_TRUE(pack_tq1_0_block(block, 0x3C00, out));
    EXPECT_EQ(out[0], c.byte);
  }
  std::vector<Trit> zeros(256, 0);
  std::array<std::uint8_t, 54> out{};
  ASSERT_TRUE(pack_tq1_0_block(zeros, 0xABCD, out));
  // A zero trit has code 1. Five of them make 121, which scales to 0x80, but four make 40 * 3 =
  // 120, which scales to 0x7F, so an all-zero block is not uniform.
  for (int i = 0; i < 48; ++i) EXPECT_EQ(out[i], 0x80) << i;
  for (int i = 48; i < 52; ++i) EXPECT_EQ(out[i], 0x7F) << i;
  EXPECT_EQ(out[52], 0xCD);
  EXPECT_EQ(out[53], 0xAB);
}

TEST(Tq1_0, LanePackerEqualsByteTableOnRandomBlocks) {
  for (unsigned seed = 1; seed <= 50; ++seed) {
    const auto block = random_trits(256, seed);
    std::array<std::uint8_t, 54> out{};
    // The largest product, 50 * 977 = 48850, still fits 16 bits, so the cast loses nothing.
    ASSERT_TRUE(pack_tq1_0_block(block, static_cast<std::uint16_t>(seed * 977), out));
    EXPECT_EQ(out, tq1_block_oracle(block, static_cast<std::uint16_t>(seed * 977))) << seed;
  }
}

TEST(Tq1_0, EveryByteDecodesDigitByDigit) {
  // Packing yields only 243 distinct values, so this loop also pins how the 13 remaining bytes
  // decode.
  for (int b = 0; b < 256; ++b) {
    std::array<std::uint8_t, 54> bytes{};
    bytes.fill(static_cast<std::uint8_t>(b));
    std::vector<Trit> out(256);
    auto scale = unpack_tq1_0_block(bytes, out);
    ASSERT_TRUE(scale);
    EXPECT_EQ(*scale, static_cast<std::uint16_t>(b | (b << 8)));
    for (int p = 0; p < 5; ++p) {
      // Trits 3 + 32p come from byte 3, 170 + 16p from byte 42, and 241 + 4p below from byte 49,
      // so one position of each range is checked.
      EXPECT_EQ(out[3 + 32 * p], tq1_digit(b, p)) << b << " " << p;
      EXPECT_EQ(out[170 + 16 * p], tq1_digit(b, p)) << b << " " << p;
    }
    for (int p = 0; p < 4; ++p) EXPECT_EQ(out[241 + 4 * p], tq1_digit(b, p)) << b << " " << p;
  }
}

TEST(Tq2_0, BlockLayoutAndReservedCode) {
  std::vector<Trit> block(256, 0);
  block[0] = 1;     // byte 0 bits 0-1
  block[32] = -1;   // byte 0 bits 2-3
  block[224] = 1;   // byte 32 bits 6-7
  std::vector<Trit> back(256, 9);
  std::vector<std::uint8_t> row(66);
  std::array<std::uint16_t, 1> scale{0x3C00};
  ASSERT_TRUE(pack_tq2_0_row(block, scale, row));
  // A field holds the trit plus 1, lowest bits first. Trit 0 gives 2, trit 32 gives 0, and the
  // zero trits 64 and 96 give 1 each in bits 4-5 and 6-7, together 0x52.
  EXPECT_EQ(row[0], 0x50 | 0x02 | 0x00);
  EXPECT_EQ(row[32], 0x95);
  EXPECT_EQ(row[64], 0x00);
  EXPECT_EQ(row[65], 0x3C);
  ASSERT_TRUE(unpack_tq2_0_block(row, back));
  EXPECT_EQ(back, block);

  // 0x55 is code 1 in all four fields, hence four zero trits.
  std::vector<std::uint8_t> all55(66, 0x55);
  ASSERT_TRUE(unpack_tq2_0_block(all55, back));
  EXPECT_EQ(back, std::vector<Trit>(256, 0));

  std::vector<std::uint8_t> bad(66, 0x55);
  // Code 3 would decode to 3 - 1 = 2, the value the error reports. The first trit already fails,
  // so nothing is written.
  bad[0] = 0xFF;
  std::fill(back.begin(), back.end(), Trit{9});
  auto r = unpack_tq2_0_block(bad, back);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), FormatError::decoded_out_of_range(2));
  EXPECT_EQ(r.error().message(), "decoded value 2 outside ternary range");
  EXPECT_EQ(back[0], 9);

  // Trit 200 sits in byte 32 + 8, bits 4-5; every trit before it is decoded first.
  std::vector<std::uint8_t> late(66, 0x55);
  late[40] = 0x75;
  std::fill(back.begin(), back.end(), Trit{9});
  ASSERT_FALSE(unpack_tq2_0_block(late, back));
  // A failed unpack can leave a partly written output. Decoding follows trit order rather than
  // byte order, so trits 0..199 are in place, including those from bytes after 40.
  for (int t = 0; t < 200; ++t) EXPECT_EQ(back[t], 0) << t;
  EXPECT_EQ(back[200], 9);
}

TEST(Rows, LengthsPaddingAndRoundTrip) {
  const auto trits = random_trits(300, 7);
  std::array<std::uint16_t, 2> scales{0x3C00, 0x4000};
  // 300 trits fill two blocks, the second only in part: 2 * 54 = 108 bytes and 2 * 66 = 132.
  std::vector<std::uint8_t> tq1(108), tq2(132);
  ASSERT_TRUE(pack_tq1_0_row(trits, scales, tq1));
  ASSERT_TRUE(pack_tq2_0_row(trits, scales, tq2));
  // Trits 300 .. 511 are zero padding: TQ2_0 code 1 in every field of the last block
  // beyond them, here the whole of bytes 32 .. 63 of block 1 (trits 384 .. 511).
  for (int i = 66 + 32; i < 66 + 64; ++i) EXPECT_EQ(tq2[i], 0x55) << i;
  std::vector<Trit> padded(512, 0);
  std::copy(trits.begin(), trits.end(), padded.begin());
  std::array<std::uint8_t, 54> last{};
  // A short last block must pack exactly like a full one whose tail is zero.
  ASSERT_TRUE(pack_tq1_0_block(std::span<const Trit>(padded).subspan(256), 0x4000, last));
  EXPECT_TRUE(std::equal(last.begin(), last.end(), tq1.begin() + 54));

  for (const bool one : {true, false}) {
    // The output is as long as the original row, so unpacking has to stop at 300 and drop the
    // padding.
    std::vector<Trit> back(300, 9);
    std::array<std::uint16_t, 2> out_scales{};
    auto r = one ? unpack_tq1_0_row(tq1, back, out_scales) : unpack_tq2_0_row(tq2, back, out_scales);
    ASSERT_TRUE(r);
    EXPECT_EQ(back, trits);
    EXPECT_EQ(out_scales, scales);
  }
}

TEST(Rows, ScaleCountIsCheckedBeforeBytes) {
  const std::vector<Trit> trits(300, 0);
  std::vector<std::uint16_t> three(3), two(2);
  std::vector<std::uint8_t> bytes107(107), bytes108(108), bytes1(1);
  std::vector<Trit> out(300);
  struct Case {
    Result<void, FormatError> got;
    FormatError want;
  };
  // 300 trits need 2 scales. The first four cases get both the scale count and the byte length
  // wrong, and the scale count must be the one reported, through the same block_length error. The
  // last four have the right scales and only the wrong byte length.
  const Case cases[] = {
      {pack_tq1_0_row(trits, three, bytes1), FormatError::block_length(2, 3)},
      {pack_tq2_0_row(trits, three, bytes1), FormatError::block_length(2, 3)},
      {unpack_tq1_0_row(bytes1, out, three), FormatError::block_length(2, 3)},
      {unpack_tq2_0_row(bytes1, out, three), FormatError::block_length(2, 3)},
      {pack_tq1_0_row(trits, two, bytes107), FormatError::block_length(108, 107)},
      {unpack_tq1_0_row(bytes107, out, two), FormatError::block_length(108, 107)},
      {pack_tq2_0_row(trits, two, bytes108), FormatError::block_length(132, 108)},
      {unpack_tq2_0_row(bytes108, out, two), FormatError::block_length(132, 108)},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got);
    EXPECT_EQ(c.got.error(), c.want);
  }
  EXPECT_EQ(FormatError::block_length(108, 107).message(), "wrong block length: expected 108 bytes, got 107");
}

TEST(Rows, ReservedCodeInPaddingFailsAndEmptyRowsSucceed) {
  std::vector<std::uint8_t> row(66, 0x55);
  row[63] = 0xD5;  // trit 255 of the block, beyond k = 10
  std::vector<Trit> out(10);
  std::array<std::uint16_t, 1> scales{};
  auto r = unpack_tq2_0_row(row, out, scales);
  // The reserved code is refused even though only ten trits are wanted, so the padding is decoded
  // and checked too.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), FormatError::decoded_out_of_range(2));
  // Zero trits mean zero blocks, so empty scales and bytes are the matching lengths.
  EXPECT_TRUE(unpack_tq2_0_row({}, {}, {}));
  EXPECT_TRUE(unpack_tq1_0_row({}, {}, {}));
  EXPECT_TRUE(pack_tq1_0_row({}, {}, {}));
  EXPECT_TRUE(pack_tq2_0_row({}, {}, {}));
}

TEST(Blocks, LengthChecksInOrder) {
  std::vector<Trit> t255(255), t256(256);
  std::vector<std::uint8_t> b0, b54(54), b66(66);
  // Both arguments are wrong here. Packing reports the trit count first, while the unpackers below
  // report the byte length first; in either case the input is checked before the output.
  auto p = pack_tq1_0_block(t255, 0, b0);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error(), FormatError::trit_count(256, 255));
  EXPECT_EQ(p.error().message(), "wrong trit count: expected 256, got 255");
  p = pack_tq1_0_block(t256, 0, b0);
  EXPECT_EQ(p.error(), FormatError::block_length(54, 0));
  EXPECT_EQ(unpack_tq1_0_block(b0, t255).error(), FormatError::block_length(54, 0));
  EXPECT_EQ(unpack_tq1_0_block(b54, t255).error(), FormatError::trit_count(256, 255));
  EXPECT_EQ(unpack_tq2_0_block(b54, t255).error(), FormatError::block_length(66, 54));
  EXPECT_EQ(unpack_tq2_0_block(b66, t255).error(), FormatError::trit_count(256, 255));
}

TEST(I2s, LayoutErrorsAndScale) {
  // 128 trits take 32 bytes, followed by a 4-byte float scale. The spare last byte shows that a
  // longer input is accepted.
  std::vector<std::uint8_t> bytes(32 + 4 + 1, 0x55);
  // Here the first trit sits in the highest bits, the reverse of TQ2_0. 0x1A holds codes 0, 1, 2,
  // 2, which are trits 5, 37, 69 and 101, each 32 apart.
  bytes[5] = 0x1A;
  const float scale = -1.75f;
  std::memcpy(bytes.data() + 32, &scale, 4);
  std::vector<Trit> out(128, 9);
  auto r = unpack_i2s_tensor(bytes, 128, out);
  ASSERT_TRUE(r);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(*r), std::bit_cast<std::uint32_t>(scale));
  EXPECT_EQ(out[5], -1);
  EXPECT_EQ(out[37], 0);
  EXPECT_EQ(out[69], 1);
  EXPECT_EQ(out[101], 1);
  EXPECT_EQ(out[6], 0);

  std::vector<std::uint8_t> short_bytes(35);
  EXPECT_EQ(unpack_i2s_tensor(short_bytes, 128, out).error(), FormatError::block_length(36, 35));
  std::vector<Trit> hundred(100);
  // The output length matches, yet a count of 100 is itself refused, so expected and actual are
  // equal in the error.
  EXPECT_EQ(unpack_i2s_tensor(bytes, 100, hundred).error(), FormatError::trit_count(100, 100));
  // 256 trits would also need 64 + 4 = 68 bytes, more than the 37 given, so this pins that the
  // output length is checked before the byte length.
  EXPECT_EQ(unpack_i2s_tensor(bytes, 256, out).error(), FormatError::trit_count(256, 128));
  // The two bytes put code 3 in the lowest and in the highest field.
  for (const std::uint8_t reserved : {std::uint8_t{0x1B}, std::uint8_t{0xC0}}) {
    auto bad = bytes;
    bad[9] = reserved;
    auto e = unpack_i2s_tensor(bad, 128, out);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error(), FormatError::reserved_i2s_code(3));
    EXPECT_EQ(e.error().message(), "invalid I2_S 2-bit code 0b11 (reserved)");
  }
  // An unaligned scale.
  std::vector<std::uint8_t> shifted(1 + bytes.size());
  std::copy(bytes.begin(), bytes.end(), shifted.begin() + 1);
  // The scale now starts at byte 33 of the buffer, so the unpacker may not assume float alignment.
  r = unpack_i2s_tensor(std::span<const std::uint8_t>(shifted).subspan(1), 128, out);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, scale);
}

TEST(FormatErrorText, EveryVariant) {
  EXPECT_EQ(FormatError::decoded_out_of_range(-7).to_string(), "decoded value -7 outside ternary range");
  // The code is printed as two binary digits, with its leading zero.
  EXPECT_EQ(FormatError::reserved_i2s_code(1).message(), "invalid I2_S 2-bit code 0b01 (reserved)");
  EXPECT_EQ(FormatError::gguf_container("bad magic").to_string(), "GGUF container: bad magic");
  EXPECT_EQ(FormatError::safetensors_container("header too large").message(),
            "safetensors container: header too large");
}

// Vectors written by gguf's own quantizer and a numpy parser (scripts/gen_row_codec_vectors.py).
TEST(Vectors, GgufRowsAndNumpyI2s) {
  const auto rows = read_data("tq_rows.i8");
  // 12 rows of 768 trits, one signed byte per trit; each row makes three blocks.
  ASSERT_EQ(rows.size(), 12u * 768u);
  // 0x3C00 is 1.0 as a half.
  const std::array<std::uint16_t, 3> ones{0x3C00, 0x3C00, 0x3C00};
  for (const bool one : {true, false}) {
    const auto want = read_data(one ? "tq1_0.bin" : "tq2_0.bin");
    const std::size_t row_bytes = one ? 3 * 54 : 3 * 66;
    ASSERT_EQ(want.size(), 12 * row_bytes);
    for (std::size_t r = 0; r < 12; ++r) {
      std::span<const Trit> trits(reinterpret_cast<const Trit*>(rows.data()) + r * 768, 768);
      std::vector<std::uint8_t> packed(row_bytes);
      ASSERT_TRUE(one ? pack_tq1_0_row(trits, ones, packed) : pack_tq2_0_row(trits, ones, packed));
      EXPECT_TRUE(std::equal(packed.begin(), packed.end(), want.begin() + r * row_bytes)) << one << " row " << r;
      std::vector<Trit> back(768);
      std::array<std::uint16_t, 3> scales{};
      // Unpacks the reference bytes, not the ones just packed, so a mistake shared by packer and
      // unpacker cannot cancel out.
      std::span<const std::uint8_t> src(want.data() + r * row_bytes, row_bytes);
      ASSERT_TRUE(one ? unpack_tq1_0_row(src, back, scales) : unpack_tq2_0_row(src, back, scales));
      EXPECT_TRUE(std::equal(back.begin(), back.end(), trits.begin())) << one << " row " << r;
      EXPECT_EQ(scales, ones);
    }
  }
  const auto i2s = read_data("i2s.bin");
  const auto i2s_trits = read_data("i2s_trits.i8");
  ASSERT_EQ(i2s_trits.size(), 512u);
  std::vector<Trit> out(512);
  auto scale = unpack_i2s_tensor(i2s, 512, out);
  ASSERT_TRUE(scale);
  // 0.8125 is 13/16, exact in binary, so plain equality is enough.
  EXPECT_EQ(*scale, 0.8125f);
  EXPECT_TRUE(std::equal(out.begin(), out.end(), reinterpret_cast<const Trit*>(i2s_trits.data())));
}

}  // namespace
}  // namespace quarvel
