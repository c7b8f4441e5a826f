/*
 * Holds the ternary matrix product, the embedding lookup, the row decoder and the trit scaling
 * loop to exact f32 bits and exact error texts. Random trits are packed into block-coded rows,
 * faults are written straight into the packed bytes where a failure is wanted, and the result is
 * compared with sums worked out in the test or with a plain in-order implementation. Results go
 * through error_text, which yields "<ok>" on success, so one table can hold both outcomes. Seeds
 * are fixed, so the random trits repeat from run to run.
 */
#include "onnx/lib/ternary_kernels.hpp"

#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/error_text.hpp"

#include "format/row_codecs.hpp"
#include "onnx/lib/ternary_kernels_simd.hpp"
#include "platform/half.hpp"

namespace quarvel {
namespace {

using testing::error_text;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// N rows of K trits packed in `format`, every block with scale `scale` (1.0 unless asked).
std::vector<std::uint8_t> pack_rows(const std::vector<Trit>& trits, std::uint64_t n, std::uint64_t k,
                                    TernaryFormat format, std::uint16_t scale = kUnitBlockScaleBits) {
  // Rows are padded to whole blocks of 256 trits: k = 300 takes two blocks, which is 132 bytes a
  // row in TQ2_0 and 108 in TQ1_0.
  const std::uint64_t blocks = ternary_row_blocks(k);
  const std::uint64_t row_bytes = blocks * (format == TernaryFormat::Tq2_0 ? kTq2_0BlockBytes : kTq1_0BlockBytes);
  std::vector<std::uint8_t> out(n * row_bytes);
  const std::vector<std::uint16_t> scales(blocks, scale);
  for (std::uint64_t j = 0; j < n; ++j) {
    const std::span<const Trit> row(trits.data() + j * k, k);
    const std::span<std::uint8_t> dst(out.data() + j * row_bytes, row_bytes);
    const auto r = format == TernaryFormat::Tq2_0 ? pack_tq2_0_row(row, scales, dst) : pack_tq1_0_row(row, scales, dst);
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and so
    // cannot be used in a function that returns one.
    EXPECT_TRUE(r);
  }
  return out;
}

std::vector<Trit> random_trits(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<Trit> t(n);
  // The remainder is cast to int before 1 is subtracted; the generator's type is unsigned, so a
  // remainder of 0 would otherwise wrap instead of giving -1.
  for (auto& v : t) v = static_cast<Trit>(static_cast<int>(rng() % 3) - 1);
  return t;
}


// Small integers keep every partial sum exact in f32, so the expected values are the exact
// integer sums times the row scale.
TEST(TernaryMpGemmKernel, MatchesExactIntegerSumsInBothFormats) {
  // k = 300 leaves the second block partly filled, with 44 trits used out of 256, so padding must
  // not leak into the sums.
  const std::uint64_t m = 3, n = 5, k = 300;
  const auto trits = random_trits(n * k, 7);
  std::vector<float> act(m * k);
  // Gives whole numbers from -9 to 9 (i = 0 gives -9, i = 1 gives 37 % 19 - 9 = 9). No partial sum
  // can pass 300 * 9 = 2700, far below 2^24, where f32 stops holding every integer.
  for (std::size_t i = 0; i < act.size(); ++i) act[i] = static_cast<float>(static_cast<int>(i * 37 % 19) - 9);
  // The -0.0 scale turns a positive sum into -0.0 and a negative one into +0.0, and 1e-40 is
  // subnormal, so a kernel that flushed subnormals or lost the sign of zero would differ here.
  const std::vector<float> scales{0.5f, 2.0f, -0.0f, 1e-40f, 3.0f};
  for (const TernaryFormat format : {TernaryFormat::Tq2_0, TernaryFormat::Tq1_0}) {
    const auto out = ternary_mpgemm_kernel(act, pack_rows(trits, n, k, format), scales, m, k, format);
    ASSERT_TRUE(out) << out.error().message();
    ASSERT_EQ(out->size(), m * n);
    for (std::uint64_t i = 0; i < m; ++i) {
      for (std::uint64_t j = 0; j < n; ++j) {
        // A sum of zero converts to +0.0, the same zero that a float sum started from +0.0 ends
        // on.
        long exact = 0;
        for (std::uint64_t c = 0; c < k; ++c) exact += static_cast<long>(act[i * k + c]) * trits[j * k + c];
        const float want = static_cast<float>(exact) * scales[j];
        // Bits are compared because == on floats takes -0.0 and +0.0 as equal.
        EXPECT_EQ(std::bit_cast<std::uint32_t>((*out)[i * n + j]), std::bit_cast<std::uint32_t>(want))
            << "row " << i << " col " << j;
      }
    }
  }
}

// The ascending f32 sum is the contract: 2^24 + 1 + 1 rounds at every step, while a sum that
// paired the ones first would keep them.
TEST(TernaryMpGemmKernel, SumsSequentiallyFromPositiveZero) {
  const std::uint64_t k = 4;
  const std::vector<Trit> trits{1, 1, 1, -1};
  // 16777216 + 1 is a tie that rounds back to 16777216, twice over, and subtracting 16777216 then
  // leaves 0. Adding the two ones together first would leave 2.
  const std::vector<float> act{16777216.0f, 1.0f, 1.0f, 16777216.0f};
  const auto out = ternary_mpgemm_kernel(act, pack_rows(trits, 1, k, TernaryFormat::Tq2_0), std::vector<float>{1.0f},
                                         1, k, TernaryFormat::Tq2_0);
  ASSERT_TRUE(out);
  EXPECT_EQ((*out)[0], 0.0f);
  // An all-zero row adds nothing to +0.0, and a -0.0 scale then gives -0.0.
  const auto zero = ternary_mpgemm_kernel(act, pack_rows({0, 0, 0, 0}, 1, k, TernaryFormat::Tq2_0),
                                          std::vector<float>{-0.0f}, 1, k, TernaryFormat::Tq2_0);
  ASSERT_TRUE(zero);
  // 0x80000000 is the sign bit alone, the pattern of -0.0; comparing with 0.0f would not tell the
  // two zeros apart.
  EXPECT_EQ(std::bit_cast<std::uint32_t>((*zero)[0]), 0x80000000u);
}

// The early rows of the table carry a later fault as well as the one they name, so the expected
// text proves which check runs first. The first row, for instance, has a short activation, a NaN
// scale and no weights, and must report the activation.
TEST(TernaryMpGemmKernel, ChecksShapeScalesLengthDecodeInOrder) {
  const std::uint64_t k = 300, n = 2;
  const auto trits = random_trits(n * k, 3);
  const auto packed = pack_rows(trits, n, k, TernaryFormat::Tq2_0);
  const std::vector<float> act(k, 1.0f), ok_scales{1.0f, 1.0f};
  // 0x4000 is 2.0 as a half float. It goes into every block, and the failure must name the first
  // one, row 0 block 0.
  auto bad_block = pack_rows(trits, n, k, TernaryFormat::Tq2_0, 0x4000);
  auto bad_code = packed;
  // Rows are 132 bytes and blocks 66, so this is byte 4 of the second block. A code decodes to
  // itself minus one, which is why the message speaks of value 2.
  bad_code[132 + 70] = 0xFF;  // row 1, block 1: the 2-bit code 3
  struct Case {
    std::vector<float> act;
    std::vector<std::uint8_t> packed;
    std::vector<float> scales;
    TernaryFormat format;
    const char* text;
  };
  // The row count comes from the number of scales: two scales at k = 300 expect 2 * 132 = 264
  // bytes in TQ2_0 and 2 * 108 = 216 in TQ1_0. The last row shows that -0.0 counts as nonnegative
  // and that a subnormal scale is accepted.
  const Case cases[] = {
      {std::vector<float>(k - 1), {}, {kNaN}, TernaryFormat::Tq2_0,
       "quarvel-onnx: activation len 299 != expected 300 (m*k)"},
      {act, {}, {1.0f, -1.0f}, TernaryFormat::Tq2_0, "quarvel-onnx: scale 1 must be finite and nonnegative"},
      {act, {}, {kInf}, TernaryFormat::Tq2_0, "quarvel-onnx: scale 0 must be finite and nonnegative"},
      {act, {}, {0.0f, kNaN}, TernaryFormat::Tq2_0, "quarvel-onnx: scale 1 must be finite and nonnegative"},
      {act, {}, ok_scales, TernaryFormat::I2sInt8, "quarvel-onnx: unsupported ternary format I2sInt8"},
      // Two blocks of 66 bytes per row: 131 or 133 bytes a row are both refused.
      {act, std::vector<std::uint8_t>(2 * 131), ok_scales, TernaryFormat::Tq2_0,
       "quarvel-onnx: packed weights len 262 != expected 264"},
      {act, std::vector<std::uint8_t>(2 * 133), ok_scales, TernaryFormat::Tq2_0,
       "quarvel-onnx: packed weights len 266 != expected 264"},
      {act, packed, ok_scales, TernaryFormat::Tq1_0, "quarvel-onnx: packed weights len 264 != expected 216"},
      {act, bad_block, ok_scales, TernaryFormat::Tq2_0,
       "quarvel-onnx: unpack: row 0: block 0 carries internal scale 2.0; Quarvel ONNX requires unit block scales"},
      {act, bad_code, ok_scales, TernaryFormat::Tq2_0, "quarvel-onnx: unpack: row 1: decoded value 2 outside ternary range"},
      {act, packed, {-0.0f, 1e-45f}, TernaryFormat::Tq2_0, "<ok>"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_text(ternary_mpgemm_kernel(c.act, c.packed, c.scales, 1, k, c.format)), c.text);
  }
  // 2^40 * 2^40 wraps to 0 in 64 bits, which would match the empty activation, so the overflow has
  // to be caught before the lengths are compared.
  EXPECT_EQ(error_text(ternary_mpgemm_kernel({}, {}, {}, std::uint64_t{1} << 40, std::uint64_t{1} << 40,
                                       TernaryFormat::Tq2_0)),
            "quarvel-onnx: activation element count overflows addressable memory");
  // M = 0 is an empty product, after the weight has been checked.
  const auto empty = ternary_mpgemm_kernel({}, packed, ok_scales, 0, k, TernaryFormat::Tq2_0);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(error_text(ternary_mpgemm_kernel({}, bad_code, ok_scales, 0, k, TernaryFormat::Tq2_0)),
            "quarvel-onnx: unpack: row 1: decoded value 2 outside ternary range");
}

// The block scale prints as the f32 it widens to: shortest round-trip digits with a fraction
// digit, the exponent form below 1e-4, and the names of the non-finite values.
TEST(UnpackRow, BlockScaleTexts) {
  // 0x068E and 0x068D are neighbouring half floats on either side of 1e-4, so they pin the switch
  // to exponent form. 0x7BFF is the largest finite half and 0x0001 the smallest subnormal, 2^-24.
  const std::pair<std::uint16_t, const char*> cases[] = {
      {0x4000, "2.0"},          {0x3800, "0.5"},          {0x3C01, "1.0009766"}, {0x7BFF, "65504.0"},
      {0x068E, "0.000100016594"}, {0x068D, "9.995699e-5"}, {0x0001, "5.9604645e-8"}, {0x0000, "0.0"},
      {0x8000, "-0.0"},         {0x7C00, "inf"},          {0xFC00, "-inf"},      {0x7E00, "NaN"},
      {0xBC00, "-1.0"},
  };
  // 512 trits fill exactly two blocks, both packed with the same scale; the message must name
  // block 0, the first of them.
  const std::vector<Trit> trits(512, 1);
  for (const auto& [bits, shown] : cases) {
    const auto packed = pack_rows(trits, 1, 512, TernaryFormat::Tq1_0, bits);
    std::vector<Trit> out(512);
    std::vector<std::uint16_t> slots(2);
    const auto r = unpack_row(packed, 512, TernaryFormat::Tq1_0, out, slots);
    ASSERT_FALSE(r);
    // There is no row number in this text: the decoder sees a single row, and the "row N:" part
    // appears only in the failures of the matrix and embedding kernels.
    EXPECT_EQ(r.error().message(), std::string("quarvel-onnx: unpack: block 0 carries internal scale ") + shown +
                                       "; Quarvel ONNX requires unit block scales");
  }
  // Only the second block is wrong.
  auto packed = pack_rows(trits, 1, 512, TernaryFormat::Tq2_0);
  // In a TQ2_0 block the scale follows 64 bytes of codes, low byte first, so these two bytes make
  // 0x3800, which is 0.5.
  packed[66 + 64] = 0x00;
  packed[66 + 65] = 0x38;
  std::vector<Trit> out(512);
  std::vector<std::uint16_t> slots(2);
  EXPECT_EQ(unpack_row(packed, 512, TernaryFormat::Tq2_0, out, slots).error().message(),
            "quarvel-onnx: unpack: block 1 carries internal scale 0.5; Quarvel ONNX requires unit block scales");
  // The second block still has its wrong scale here, so the format is refused before any block is
  // looked at.
  EXPECT_EQ(unpack_row(packed, 512, TernaryFormat::I2sInt8, out, slots).error().message(),
            "quarvel-onnx: unsupported ternary format I2sInt8");
  EXPECT_EQ(unpack_row(std::span(packed).first(100), 512, TernaryFormat::Tq2_0, out, slots).error().message(),
            "quarvel-onnx: unpack: wrong block length: expected 132 bytes, got 100");
}

TEST(TernaryEmbeddingKernel, GathersScaledRows) {
  const std::uint64_t n = 4, k = 300;
  const auto trits = random_trits(n * k, 11);
  const std::vector<float> scales{0.25f, -0.0f, 3.0f, 1e-42f};
  for (const TernaryFormat format : {TernaryFormat::Tq1_0, TernaryFormat::Tq2_0}) {
    const auto packed = pack_rows(trits, n, k, format);
    // Tokens repeat and run out of order, and their count of 6 matches the shape 1 * 2 * 3, so
    // rows must be gathered by token value and not by position.
    const std::vector<std::int64_t> tokens{2, 1, 3, 2, 0, 0};
    const std::vector<std::uint64_t> dims{1, 2, 3};
    const auto out = ternary_embedding_kernel(tokens, dims, packed, scales, k, format);
    ASSERT_TRUE(out) << out.error().message();
    ASSERT_EQ(out->size(), tokens.size() * k);
    for (std::size_t p = 0; p < tokens.size(); ++p) {
      for (std::uint64_t c = 0; c < k; ++c) {
        // Zero signs matter here too: token 1 selects the -0.0 scale, under which trits 1 and 0
        // give -0.0 and trit -1 gives +0.0.
        const float want = scales[tokens[p]] * static_cast<float>(trits[tokens[p] * k + c]);
        EXPECT_EQ(std::bit_cast<std::uint32_t>((*out)[p * k + c]), std::bit_cast<std::uint32_t>(want));
      }
    }
    // A rank-0 token tensor is one token.
    const auto one = ternary_embedding_kernel(std::vector<std::int64_t>{3}, {}, packed, scales, k, format);
    ASSERT_TRUE(one);
    EXPECT_EQ(one->size(), k);
  }
}

TEST(TernaryEmbeddingKernel, ChecksInOrder) {
  const std::uint64_t n = 3, k = 256;
  auto trits = random_trits(n * k, 5);
  const auto packed = pack_rows(trits, n, k, TernaryFormat::Tq2_0);
  auto bad_row2 = packed;
  // With k = 256 each row is one 66-byte block, so byte 65 of the row is the high byte of its
  // scale; 0x40 there makes 0x4000, or 2.0.
  bad_row2[2 * 66 + 65] = 0x40;  // block scale 2.0 in row 2
  const std::vector<float> scales{1.0f, 1.0f, 1.0f};
  const std::vector<std::uint64_t> two{2};
  struct Case {
    std::vector<std::int64_t> tokens;
    std::vector<std::uint64_t> dims;
    std::vector<std::uint8_t> packed;
    std::vector<float> scales;
    const char* text;
  };
  // As above, early rows carry later faults too: the second has a negative scale and also three
  // rows of weights for two scales, and the scale is reported. Three scales at 66 bytes a row
  // expect 198 bytes, and the valid tokens are 0 to 2.
  const Case cases[] = {
      {{0, 1, 2}, two, packed, {-1.0f}, "quarvel-onnx: token shape contains 2 elements, got 3 token IDs"},
      {{0, 1}, two, packed, {1.0f, -2.0f}, "quarvel-onnx: scale 1 must be finite and nonnegative"},
      {{0, 1}, two, {}, scales, "quarvel-onnx: packed weights len 0 != expected 198"},
      {{0, -1}, two, packed, scales, "quarvel-onnx: token -1 at flat position 1 is outside vocabulary 0..3"},
      {{3, 0}, two, packed, scales, "quarvel-onnx: token 3 at flat position 0 is outside vocabulary 0..3"},
      // A bad row fails only when a token selects it, and names the row by its token.
      {{0, 1}, two, bad_row2, scales, "<ok>"},
      {{0, 2}, two, bad_row2, scales,
       "quarvel-onnx: unpack: row 2: block 0 carries internal scale 2.0; Quarvel ONNX requires unit block scales"},
      {{}, {0, 5}, packed, scales, "<ok>"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_text(ternary_embedding_kernel(c.tokens, c.dims, c.packed, c.scales, k, TernaryFormat::Tq2_0)), c.text);
  }
  // The product 2^80 wraps to 0 and would agree with the empty token list, so only an overflow
  // check can refuse this shape.
  const std::vector<std::uint64_t> huge{std::uint64_t{1} << 40, std::uint64_t{1} << 40};
  EXPECT_EQ(error_text(ternary_embedding_kernel({}, huge, packed, scales, k, TernaryFormat::Tq2_0)),
            "quarvel-onnx: token element count overflows addressable memory");
}

// Activations of every kind the sums treat apart: finite values with signed zeros and
// subnormals, infinities, and NaNs of both signs.
std::vector<float> awkward_activations(std::size_t n, unsigned seed, bool infinities, bool nans) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> d;
  std::vector<float> x(n);
  for (auto& v : x) {
    const unsigned r = rng() % 23;
    v = r == 0 ? -0.0f : r == 1 ? 0.0f : r == 2 ? 1e-41f : d(rng);
    if (infinities && r == 3) v = kInf;
    if (infinities && r == 4) v = -kInf;
    if (nans && r == 5) v = kNaN;
    if (nans && r == 6) v = -kNaN;
  }
  return x;
}

// Comparing memory tells -0.0 from +0.0 and lets a NaN match an identical NaN, neither of which ==
// would do. The empty test comes first because data() of an empty vector may be null, which memcmp
// must not be given.
bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

// The panel product against the plain row-order path over shapes that leave rows after the
// last panel and a short last block, activations with infinities and NaNs, and packed rows
// with faults in them: the same bits, or the same first failure.
TEST(TernaryMpGemmKernel, PanelsGiveTheOrderedPathsBitsAndFailures) {
  // A fault is told the shape and format so that it can leave the bytes alone when its row, block
  // or byte does not exist; such a run simply compares unfaulted rows.
  struct Fault {
    const char* name;
    std::function<void(std::vector<std::uint8_t>&, std::uint64_t row_bytes, std::uint64_t n, TernaryFormat)> apply;
  };
  // A block scale of 2.0 in row j, block b; a code 3 in row j (TQ2_0 only: every TQ1_0 byte decodes).
  const auto scale_at = [](std::uint64_t j, std::uint64_t b) {
    // Captures are copies because the returned function outlives the parameters j and b.
    return [=](std::vector<std::uint8_t>& p, std::uint64_t row_bytes, std::uint64_t n, TernaryFormat f) {
      const std::uint64_t block = f == TernaryFormat::Tq2_0 ? kTq2_0BlockBytes : kTq1_0BlockBytes;
      if (j >= n || (b + 1) * block > row_bytes) return;
      // The last byte of a block is the high byte of its scale in both formats, so the unit scale
      // becomes 0x4000.
      p[j * row_bytes + (b + 1) * block - 1] = 0x40;
    };
  };
  const auto code_at = [](std::uint64_t j, std::uint64_t byte) {
    return [=](std::vector<std::uint8_t>& p, std::uint64_t row_bytes, std::uint64_t n, TernaryFormat f) {
      // 0x30 sets bits 4 and 5, turning one of the byte's four codes into 3 and leaving the other
      // three as they were.
      if (f == TernaryFormat::Tq2_0 && j < n && byte < row_bytes) p[j * row_bytes + byte] |= 0x30;
    };
  };
  const auto both = [](auto first, auto second) {
    return [=](std::vector<std::uint8_t>& p, std::uint64_t row_bytes, std::uint64_t n, TernaryFormat f) {
      first(p, row_bytes, n, f);
      second(p, row_bytes, n, f);
    };
  };
  // Row 8 exists only for n = 9 and n = 33, and a second block only for k = 300. In the combined
  // faults, "before" means the lower row, not the order of writing: whichever row comes first must
  // supply the message.
  const Fault faults[] = {
      {"none", [](auto&, auto, auto, auto) {}},
      {"scale in a panel row", scale_at(3, 0)},
      {"scale in a tail row", scale_at(8, 0)},
      {"scale in the last block", scale_at(1, 1)},
      {"code in a panel row", code_at(5, 10)},
      {"code in a tail row", code_at(8, 40)},
      // The last block's padding positions, past K = 300 (trit 255 of block 1 sits in byte 63).
      {"code in padding", code_at(2, 66 + 63)},
      {"code before scale", both(code_at(2, 5), scale_at(6, 0))},
      {"scale before code", both(scale_at(2, 0), code_at(6, 5))},
      {"code and scale in one row", both(scale_at(4, 0), code_at(4, 70))},
  };
  unsigned seed = 100;
  for (const TernaryFormat format : {TernaryFormat::Tq2_0, TernaryFormat::Tq1_0}) {
    for (const std::uint64_t n : {1u, 7u, 8u, 9u, 33u}) {
      for (const std::uint64_t k : {1u, 255u, 256u, 300u}) {
        const auto trits = random_trits(n * k, seed++);
        const auto clean = pack_rows(trits, n, k, format);
        const std::uint64_t row_bytes = clean.size() / n;
        std::vector<float> scales(n);
        // Rows 0, 5, 10 and so on get -0.0, and the rest distinct scales such as 0.5 for row 1, so
        // a column scaled by another row's value shows up.
        for (std::uint64_t j = 0; j < n; ++j) scales[j] = j % 5 == 0 ? -0.0f : 0.25f * static_cast<float>(j + 1);
        for (const Fault& fault : faults) {
          // Each fault starts from a fresh copy, so faults do not pile up.
          auto packed = clean;
          fault.apply(packed, row_bytes, n, format);
          // m = 0 has no output to compare, but the faults in the weights must still be reported
          // alike.
          for (const std::uint64_t m : {0u, 1u, 3u}) {
            for (const auto& [infinities, nans] : {std::pair{false, false}, {true, false}, {true, true}}) {
              const auto x = awkward_activations(m * k, seed++, infinities, nans);
              SCOPED_TRACE(std::string(format == TernaryFormat::Tq2_0 ? "TQ2_0" : "TQ1_0") + " n=" + std::to_string(n) +
                           " k=" + std::to_string(k) + " m=" + std::to_string(m) + " " + fault.name +
                           (nans ? " NaN" : infinities ? " inf" : ""));
              const auto ordered = ternary_mpgemm_in_order(x, packed, scales, m, k, format);
              const auto fast = ternary_mpgemm_kernel(x, packed, scales, m, k, format);
              // This must stop the test on a mismatch: equal texts are what guarantees that fast
              // holds a value when ordered does, before both are dereferenced below.
              ASSERT_EQ(error_text(fast), error_text(ordered));
              if (ordered) {
                EXPECT_TRUE(same_bits(*fast, *ordered));
              }
            }
          }
          // The embedding over every row, each faulty one alone.
          for (std::uint64_t j = 0; j < n; ++j) {
            const std::vector<std::int64_t> token{static_cast<std::int64_t>(j)};
            const auto ordered = ternary_embedding_in_order(token, {}, packed, scales, k, format);
            const auto fast = ternary_embedding_kernel(token, {}, packed, scales, k, format);
            ASSERT_EQ(error_text(fast), error_text(ordered)) << fault.name << " row " << j;
            if (ordered) {
              EXPECT_TRUE(same_bits(*fast, *ordered));
            }
          }
        }
      }
    }
  }
}

// Every copy must give the scalar bits for every length and scale, -0.0, subnormals and
// non-finite scales included, called directly and as the one in use.
TEST(ScaleTritRow, VectorCopyMatchesScalar) {
  // Infinite, NaN and negative scales are refused by the matrix and embedding kernels, so the loop
  // is called directly to cover them.
  const float scales[] = {1.0f, -0.0f, 0.0f, 1e-45f, 3.5f, kInf, kNaN, -2.0f};
  const auto copies = ternary_simd::Family::available();
  EXPECT_EQ(copies.front()->name, "portable");
  for (const ternary_simd::ScaleTritRowKernel* copy : copies) {
    // Makes this copy the one scale_trit_row uses until the end of the iteration, when the earlier
    // choice returns, even if an ASSERT leaves the test early.
    const ScopedKernelChoice<ternary_simd::Family> use(*copy);
    for (std::size_t n = 0; n <= 67; ++n) {
      const auto trits = random_trits(n, static_cast<unsigned>(n));
      for (const float s : scales) {
        // No trit times any of these scales gives 7.0, so an element a copy fails to write stands
        // out.
        std::vector<float> fast(n, 7.0f), slow(n, 7.0f), direct(n, 7.0f);
        scale_trit_row(trits, s, fast);
        copy->run(trits.data(), s, direct.data(), n);
        scale_trit_row_portable(trits, s, slow);
        ASSERT_TRUE(n == 0 || std::memcmp(fast.data(), slow.data(), n * sizeof(float)) == 0)
            << copy->name << " " << n << " " << s;
        ASSERT_TRUE(n == 0 || std::memcmp(direct.data(), slow.data(), n * sizeof(float)) == 0)
            << copy->name << " " << n << " " << s;
      }
    }
  }
}

}  // namespace
}  // namespace quarvel
