/*
 * Checks the numeric kernels for sums of squares, RMS normalisation, rotary embedding, activation
 * quantisation and attention. Most checks compare bit patterns with a scalar reference in the
 * test, so the order of additions, the width of intermediates and the separate rounding of
 * products are all part of what is fixed. The shape tests pass arguments that break several rules
 * or overflow, and pin which error is reported. For attention, one written-out definition serves
 * as the reference for the plain loops, the available kernel copies and the public entry point.
 */
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nn/ops/act_quant.hpp"
#include "nn/ops/attention.hpp"
#include "nn/ops/attention_kernels.hpp"
#include "nn/ops/rmsnorm.hpp"
#include "nn/ops/rope.hpp"
#include "support/error_text.hpp"
#include "support/sanitizers.hpp"

namespace quarvel::ops {
namespace {

using testing::error_text;

// Used as a size that overflows when multiplied, and also the value that some length errors report
// as expected after such an overflow.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
const float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Comparing bit patterns tells -0.0 from +0.0 and lets a NaN equal itself, neither of which float
// == does.
std::uint32_t bits(float x) { return std::bit_cast<std::uint32_t>(x); }

// The engine's sequence is fixed by the standard but the distribution's is not, so values may
// differ between standard libraries. Expected results must therefore be computed from the
// generated inputs, never stored as constants.
std::vector<float> random_values(std::size_t n, std::uint32_t seed, float lo = -2.0f, float hi = 2.0f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(lo, hi);
  std::vector<float> v(n);
  for (float& x : v) x = dist(rng);
  return v;
}

// ---- canonical sum of squares and RMS normalisation ----

// The definition written out lane by lane: each lane in index order, then the fixed fold.
float lane_emulation(const std::vector<float>& x) {
  std::vector<float> lane(256, 0.0f);
  for (std::size_t k = 0; k < x.size(); ++k) {
    // The square is rounded to f32 before it is added. A fused multiply-add would round only once
    // and could change the last bit.
    const float sq = x[k] * x[k];
    lane[k % 256] = lane[k % 256] + sq;
  }
  // Eight passes fold the upper half of the live lanes onto the lower half: lane 0 takes lane 128,
  // then 64, and so on down to lane 1. The loop ends when w = 1 is halved to 0.
  for (std::size_t w = 128; w >= 1; w /= 2) {
    for (std::size_t i = 0; i < w; ++i) lane[i] = lane[i] + lane[i + w];
  }
  return lane[0];
}

TEST(SumSquaresCanonical, FoldsLanesInsteadOfSummingLeftToRight) {
  std::vector<float> ones(300, 1.0f);
  // Lanes 0 to 43 hold 2 and the rest hold 1; small integers are exact in f32, so the fold loses
  // nothing.
  EXPECT_EQ(sum_squares_canonical(ones), 300.0f);
  std::vector<float> x(256, 1.0f);
  x.push_back(4096.0f);  // lane 0: 1 + 2^24 rounds to 2^24 before the fold
  // The first fold adds lane 128's 1 to 2^24 and loses it to rounding as well. The later folds add
  // 2, 4, 8 and so on up to 128, which together make the 254.
  EXPECT_EQ(sum_squares_canonical(x), 16777216.0f + 254.0f);
  float flat = 0.0f;
  for (float v : x) flat = flat + v * v;
  EXPECT_EQ(flat, 16777216.0f + 256.0f);  // what a flat sum would have given
  // An empty input must give +0.0; -0.0 would fail the bit comparison.
  EXPECT_EQ(bits(sum_squares_canonical({})), 0u);
}

TEST(SumSquaresCanonical, MatchesLaneEmulationBitwiseAtEveryLength) {
  // The lengths fall just below, on and above multiples of 256, where the last block of lanes is
  // partial, full or just begun.
  for (std::size_t n : {1u, 7u, 255u, 256u, 257u, 511u, 512u, 1000u, 5120u, 17408u}) {
    const auto x = random_values(n, static_cast<std::uint32_t>(n), -100.0f, 100.0f);
    EXPECT_EQ(bits(sum_squares_canonical(x)), bits(lane_emulation(x))) << n;
  }
}

TEST(RmsNorm, ComputesReciprocalOfSquareRootAndUsesWeightAsIs) {
  const std::vector<float> in = {1.0f, -2.0f, 3.0f, 0.5f};
  const std::vector<float> w = {1.0f, 0.5f, -1.0f, 2.0f};
  std::vector<float> out(4);
  const float eps = 1e-6f;
  ASSERT_TRUE(rmsnorm(in, w, out, eps));
  // The squares 1, 4, 9 and 0.25 sum to 14.25, so the mean is 3.5625.
  const float mean = lane_emulation(in) / 4.0f;
  const float inv = 1.0f / std::sqrt(eps + mean);
  // The input is scaled by inv first and by the weight second; grouping inv * w[i] instead could
  // round differently. The weight -1 simply flips the sign, with no 1 added to it.
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(bits(out[i]), bits((in[i] * inv) * w[i]));
}

TEST(RmsNorm, ChecksLengthsAndAcceptsAnEmptyRow) {
  std::vector<float> in(3, 1.0f), w2(2), w3(3), out2(2), out3(3);
  EXPECT_EQ(error_text(rmsnorm(in, w2, out3, 1e-6f)), "shape mismatch: expected 3, got 2");
  EXPECT_EQ(error_text(rmsnorm(in, w3, out2, 1e-6f)), "shape mismatch: expected 3, got 2");
  // With no elements the mean would be 0 / 0, yet the call must succeed.
  EXPECT_TRUE(rmsnorm({}, {}, {}, 1e-6f));
}

// ---- rotary embedding ----

TEST(Rope, PositionZeroLeavesValuesUnchanged) {
  // Two tokens of 4 heads with 8 values each. At position 0 the angle is 0, so cosine is 1 and
  // sine is 0, and the rotation returns its input exactly.
  const auto original = random_values(2 * 4 * 8, 1);
  auto full = original;
  const std::vector<std::uint64_t> zero = {0, 0};
  ASSERT_TRUE(rope_apply(full, zero, 4, 8, 10000.0f));
  auto partial = original;
  ASSERT_TRUE(rope_apply_partial_neox(partial, zero, 4, 8, 4, 10000.0f));
  for (std::size_t i = 0; i < original.size(); ++i) {
    EXPECT_EQ(bits(full[i]), bits(original[i]));
    EXPECT_EQ(bits(partial[i]), bits(original[i]));
  }
}

// Recomputes each pair of the full rotation. Element k is paired with k + d / 2, not with its
// neighbour, so with d = 8 element 1 turns together with element 5.
TEST(Rope, FullFormBuildsF64TablesAndPairsKWithKPlusHalf) {
  const std::size_t d = 8, heads = 2;
  const std::vector<std::uint64_t> pos = {3, 17};
  const auto original = random_values(pos.size() * heads * d, 2);
  auto v = original;
  ASSERT_TRUE(rope_apply(v, pos, heads, d, 10000.0f));
  for (std::size_t t = 0; t < pos.size(); ++t) {
    for (std::size_t h = 0; h < heads; ++h) {
      for (std::size_t k = 0; k < d / 2; ++k) {
        // Frequency and angle stay in f64, and only the finished cosine and sine are narrowed to
        // f32. For d = 8 and k = 1 the exponent is -0.25, so the frequency is 0.1 and position 3
        // gives an angle of 0.3.
        const double inv = std::pow(10000.0, (1.0 / d) * (static_cast<double>(k) * -2.0));
        const double angle = inv * static_cast<double>(pos[t]);
        const float c = static_cast<float>(std::cos(angle)), s = static_cast<float>(std::sin(angle));
        // Values are laid out by token, then head, then dimension. Here token 1, head 1 starts at
        // (1 * 2 + 1) * 8 = 24.
        const std::size_t base = (t * heads + h) * d;
        const float x1 = original[base + k], x2 = original[base + k + d / 2];
        // The four products are named so that each is rounded on its own before the subtraction or
        // addition.
        const float a = x1 * c, b = x2 * s, e = x1 * s, f = x2 * c;
        EXPECT_EQ(bits(v[base + k]), bits(a - b));
        EXPECT_EQ(bits(v[base + k + d / 2]), bits(e + f));
      }
    }
  }
}

TEST(Rope, PartialFormRotatesOnlyTheRotaryPrefixOfEveryHead) {
  const std::size_t d = 256, r = 64, heads = 3;
  const std::vector<std::uint64_t> pos = {0, 1, 4095};
  const auto original = random_values(pos.size() * heads * d, 3);
  auto v = original;
  ASSERT_TRUE(rope_apply_partial_neox(v, pos, heads, d, r, 10000000.0f));
  for (std::size_t t = 0; t < pos.size(); ++t) {
    for (std::size_t h = 0; h < heads; ++h) {
      const std::size_t base = (t * heads + h) * d;
      for (std::size_t k = 0; k < r / 2; ++k) {
        // Unlike the full form, this one works in f32 throughout, including the power and the
        // angle. The exponent is divided by the rotary width r = 64 and not by the head width of
        // 256.
        const float inv = 1.0f / std::pow(10000000.0f, static_cast<float>(2 * k) / static_cast<float>(r));
        const float angle = inv * static_cast<float>(pos[t]);
        const float c = std::cos(angle), s = std::sin(angle);
        // The partner offset 32 is r / 2, half of the rotary prefix, and has to follow r if that
        // changes.
        const float x1 = original[base + k], x2 = original[base + k + 32];
        const float a = x1 * c, b = x2 * s, e = x1 * s, f = x2 * c;
        EXPECT_EQ(bits(v[base + k]), bits(a - b));
        EXPECT_EQ(bits(v[base + k + 32]), bits(e + f));
      }
      // Dimensions 64 to 255 of each head must keep their exact bits.
      for (std::size_t k = r; k < d; ++k) EXPECT_EQ(bits(v[base + k]), bits(original[base + k]));
    }
  }
}

// Where a call breaks more than one rule, the expected text shows which check comes first.
TEST(Rope, RejectsShapesInTheirOrder) {
  std::vector<float> v(12);
  const std::vector<std::uint64_t> pos = {1, 2};
  struct Case {
    const char* what;
    Result<void, NnError> got;
    std::string want;
  };
  std::vector<float> empty;
  // Odd sizes are reported against the next even number, so 3 expects 4. The length case needs 2
  // tokens * 2 heads * 4 = 16 values and has 12, and an overflowing product is reported as the
  // largest 64-bit value. A zero head width passes only when the buffer is empty.
  const Case cases[] = {
      {"full d=0 nonempty", rope_apply(v, pos, 1, 0, 1e4f), "shape mismatch: expected 0, got 12"},
      {"full d odd", rope_apply(v, pos, 2, 3, 1e4f), "shape mismatch: expected 4, got 3"},
      {"full length", rope_apply(v, pos, 2, 4, 1e4f), "shape mismatch: expected 16, got 12"},
      {"full overflow", rope_apply(v, pos, kMax, 2, 1e4f),
       "shape mismatch: expected 18446744073709551615, got 12"},
      {"partial d odd", rope_apply_partial_neox(v, pos, 2, 3, 2, 1e4f), "shape mismatch: expected 4, got 3"},
      {"partial r zero", rope_apply_partial_neox(v, pos, 1, 6, 0, 1e4f), "shape mismatch: expected 1, got 0"},
      {"partial r odd", rope_apply_partial_neox(v, pos, 1, 6, 3, 1e4f), "shape mismatch: expected 4, got 3"},
      {"partial r > d", rope_apply_partial_neox(v, pos, 1, 6, 8, 1e4f), "shape mismatch: expected 6, got 8"},
      {"partial length", rope_apply_partial_neox(v, pos, 1, 4, 2, 1e4f), "shape mismatch: expected 8, got 12"},
      {"full empty d=0", rope_apply(empty, pos, 3, 0, 1e4f), "<ok>"},
      {"partial empty", rope_apply_partial_neox(empty, pos, 0, 4, 2, 1e4f), "<ok>"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_text(c.got), c.want) << c.what;
}

TEST(Rope, ScratchFailureNamesTheTable) {
  // 2^62 floats would take 2^64 bytes, more than a 64-bit size can express. The request therefore
  // fails as a capacity error, before an allocator could refuse it.
  const auto r = zeroed_scratch(std::uint64_t{1} << 62, "partial cosine table");
  EXPECT_EQ(error_text(r),
            "backend error: allocate RoPE partial cosine table scratch for 4611686018427387904 values: memory "
            "allocation failed because the computed capacity exceeded the collection's maximum");
}

// ---- activation quantisation ----

TEST(QuantizeActivationInt8, RoundsTiesToEvenAndHandlesZeroRows) {
  const std::vector<float> in = {0.5f, -1.0f, 0.0f, 0.0f};
  // The fill of 9 shows that outputs and scales are really written, including for the all-zero
  // second row.
  std::vector<float> out(4, 9.0f), scales(2, 9.0f);
  ASSERT_TRUE(quantize_activation_int8(in, 2, 2, out, scales));
  EXPECT_EQ(out[0], 64.0f);  // 63.5 rounds to even
  EXPECT_EQ(out[1], -127.0f);
  // The first row's largest magnitude is 1, so values are multiplied by 127 and the returned scale
  // is the step back, 1 / 127. The all-zero row gets scale 0 instead of a division by zero.
  EXPECT_EQ(scales[0], 1.0f / 127.0f);
  EXPECT_EQ(out[2], 0.0f);
  EXPECT_EQ(out[3], 0.0f);
  EXPECT_EQ(scales[1], 0.0f);
}

TEST(QuantizeActivationInt8, IgnoresNaNInTheAbsmaxScan) {
  const std::vector<float> in = {kNaN, 2.0f, -1.0f};
  std::vector<float> out(3), scales(1);
  ASSERT_TRUE(quantize_activation_int8(in, 1, 3, out, scales));
  // The NaN is passed over and 2 becomes the largest magnitude. What the NaN element itself turns
  // into is not checked.
  EXPECT_EQ(scales[0], 2.0f / 127.0f);
  EXPECT_EQ(out[1], 127.0f);
  // -1 * 63.5 is a tie, which nearbyint takes to the even value -64 in the default rounding mode.
  EXPECT_EQ(out[2], std::nearbyint(-1.0f * (127.0f / 2.0f)));
}

TEST(QuantizeActivationInt8, ZeroColumnsZeroEveryScale) {
  // There is no element to scan in the three rows, but their scales must still be overwritten with
  // +0.0.
  std::vector<float> scales(3, 5.0f);
  ASSERT_TRUE(quantize_activation_int8({}, 3, 0, {}, scales));
  for (float s : scales) EXPECT_EQ(bits(s), 0u);
}

TEST(QuantizeActivationInt8, ChecksLengths) {
  std::vector<float> in(6), out6(6), out5(5), s2(2), s3(3);
  // The checks run in the order input, output, scales: 2 rows of 4 need 8 inputs, 2 rows of 3 need
  // 6 outputs, and there is one scale per row.
  EXPECT_EQ(error_text(quantize_activation_int8(in, 2, 4, out6, s2)), "shape mismatch: expected 8, got 6");
  EXPECT_EQ(error_text(quantize_activation_int8(in, kMax, 2, out6, s2)),
            "shape mismatch: expected 18446744073709551615, got 6");
  EXPECT_EQ(error_text(quantize_activation_int8(in, 2, 3, out5, s2)), "shape mismatch: expected 6, got 5");
  EXPECT_EQ(error_text(quantize_activation_int8(in, 2, 3, out6, s3)), "shape mismatch: expected 2, got 3");
}

// ---- attention ----

// The causal attention written out directly from its definition, in f64 for a tolerance check
// of the weights' structure, and the exact f32 softmax for the visibility checks.
struct AttnCase {
  // Token i may read key/value rows 0 to past + i, so past + tokens must not exceed kv_rows. heads
  // must be a multiple of kv_heads.
  std::uint64_t tokens, kv_rows, heads, kv_heads, head_dim, past;
};

TEST(GqaAttention, SeesExactlyTheCausalPrefix) {
  // With value rows that are one-hot in the row index, the output of head j at token i is the
  // softmax weight each row received: rows beyond past + i must get exactly 0.
  for (const AttnCase c : {AttnCase{1, 4, 1, 1, 4, 3}, AttnCase{2, 4, 1, 1, 4, 2}, AttnCase{3, 5, 2, 1, 5, 0}}) {
    const auto q = random_values(c.tokens * c.heads * c.head_dim, 5);
    const auto k = random_values(c.kv_rows * c.kv_heads * c.head_dim, 6);
    std::vector<float> v(c.kv_rows * c.kv_heads * c.head_dim, 0.0f);
    // Row r sets dimension r, so head_dim must be at least kv_rows. Output dimension r then holds
    // the weight given to row r. In the case with 2 tokens and past = 2, token 0 sees rows 0 to 2
    // and token 1 sees all 4.
    for (std::size_t row = 0; row < c.kv_rows; ++row) {
      for (std::size_t h = 0; h < c.kv_heads; ++h) v[(row * c.kv_heads + h) * c.head_dim + row] = 1.0f;
    }
    std::vector<float> out(q.size());
    ASSERT_TRUE(gqa_attention(q, k, v, c.tokens, c.kv_rows, 0.5f, c.heads, c.kv_heads, c.head_dim, c.past, out));
    for (std::size_t i = 0; i < c.tokens; ++i) {
      for (std::size_t j = 0; j < c.heads; ++j) {
        const float* o = out.data() + (i * c.heads + j) * c.head_dim;
        float total = 0.0f;
        for (std::size_t row = 0; row < c.kv_rows; ++row) {
          if (row > c.past + i) {
            // The bit comparison demands +0.0, so even a tiny leaked weight fails.
            EXPECT_EQ(bits(o[row]), 0u) << i << " " << row;
          } else {
            EXPECT_GT(o[row], 0.0f);
            total += o[row];
          }
        }
        // The weights are rounded separately, so their sum is checked with a tolerance.
        EXPECT_NEAR(total, 1.0f, 1e-6f);
      }
    }
  }
}

TEST(GqaAttention, QueryHeadsShareKeyHeadsInConsecutiveGroups) {
  // Key/value head h holds the constant h + 1 in every value, so each query head's output
  // names the key head it read.
  const std::uint64_t heads = 24, kv_heads = 4, d = 2, rows = 3;
  const auto q = random_values(heads * d, 7);
  const auto k = random_values(rows * kv_heads * d, 8);
  std::vector<float> v(rows * kv_heads * d);
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t h = 0; h < kv_heads; ++h) {
      for (std::size_t x = 0; x < d; ++x) v[(r * kv_heads + h) * d + x] = static_cast<float>(h + 1);
    }
  }
  std::vector<float> out(q.size());
  ASSERT_TRUE(gqa_attention(q, k, v, 1, rows, 1.0f, heads, kv_heads, d, 2, out));
  // j / 6 is an integer division that yields the group index.
  for (std::size_t j = 0; j < heads; ++j) EXPECT_NEAR(out[j * d], static_cast<float>(j / 6 + 1), 1e-5f) << j;
}

// The definition walked literally: every key scored (minus infinity when masked), the softmax
// over the whole row, every key with a non-zero weight added in ascending order.
std::vector<float> attention_by_definition(const std::vector<float>& q, const std::vector<float>& k,
                                           const std::vector<float>& v, const AttnCase& c, float scale) {
  const std::size_t group = c.heads / c.kv_heads, d = c.head_dim;
  std::vector<float> out(q.size());
  for (std::size_t i = 0; i < c.tokens; ++i) {
    for (std::size_t j = 0; j < c.heads; ++j) {
      std::vector<float> s(c.kv_rows);
      const std::size_t g = j / group;
      for (std::size_t r = 0; r < c.kv_rows; ++r) {
        // A masked row keeps its place with a score of minus infinity, so that the later loops
        // still run over the whole row in index order.
        if (r > c.past + i) {
          s[r] = -kInf;
          continue;
        }
        float dot = 0.0f;
        for (std::size_t x = 0; x < d; ++x) {
          const float product = q[(i * c.heads + j) * d + x] * k[(r * c.kv_heads + g) * d + x];
          dot = dot + product;
        }
        s[r] = scale * dot;
      }
      float m = -kInf;
      // The comparison is false for NaN, so a NaN score never becomes the maximum, though it still
      // makes the sum NaN below.
      for (float x : s) m = x > m ? x : m;
      float sum = 0.0f;
      for (float& x : s) {
        // Subtracting the maximum keeps the exponent at or below 0 for finite scores, and a masked
        // row gives exp(-inf) = 0. If no score is above minus infinity, then -inf - (-inf) is NaN
        // and the whole row turns NaN, masked entries included.
        x = std::exp(x - m);
        sum = sum + x;
      }
      const float inv = 1.0f / sum;
      for (std::size_t x = 0; x < d; ++x) {
        float acc = 0.0f;
        for (std::size_t r = 0; r < c.kv_rows; ++r) {
          const float w = s[r] * inv;
          // The skip matters when a value is infinite or NaN: multiplied by a weight of 0 it would
          // give NaN and spoil the sum. A NaN weight is not equal to 0, so it is not skipped.
          if (w == 0.0f) continue;
          const float product = v[(r * c.kv_heads + g) * d + x] * w;
          acc = acc + product;
        }
        out[(i * c.heads + j) * d + x] = acc;
      }
    }
  }
  return out;
}

TEST(GqaAttention, FollowsTheDefinitionBitForBit) {
  // Three tokens after 4 past rows fill the 7 rows exactly, and 4 query heads share 2 key heads in
  // pairs.
  const AttnCase c{3, 7, 4, 2, 16, 4};
  const auto q = random_values(c.tokens * c.heads * c.head_dim, 9);
  const auto k = random_values(c.kv_rows * c.kv_heads * c.head_dim, 10);
  const auto v = random_values(c.kv_rows * c.kv_heads * c.head_dim, 11);
  std::vector<float> out(q.size());
  const float scale = 0.25f;
  ASSERT_TRUE(gqa_attention(q, k, v, c.tokens, c.kv_rows, scale, c.heads, c.kv_heads, c.head_dim, c.past, out));
  const auto want = attention_by_definition(q, k, v, c, scale);
  for (std::size_t x = 0; x < out.size(); ++x) EXPECT_EQ(bits(out[x]), bits(want[x])) << x;
}

// The same bits, or NaN on both sides: where NaNs of both signs meet in one addition, which
// sign comes out depends on which operand the instruction holds first, and no order of sums
// fixes that.
bool same_value(float a, float b) { return bits(a) == bits(b) || (std::isnan(a) && std::isnan(b)); }

// Every copy of the vector loops, the plain loops and the definition agree bit for bit:
// partial key blocks, head_dim not a multiple of any register, query groups of 1 to 6 heads,
// one and many tokens, scores far apart (weights that underflow to 0), and inputs holding
// signed zeros, subnormals, infinities and NaNs of both signs (rows whose softmax is NaN).
TEST(GqaAttention, EveryKernelCopyEqualsTheDefinitionBitForBit) {
  // The fields are tokens, kv_rows, heads, kv_heads, head_dim, past. In each case past + tokens
  // equals kv_rows, so the last token sees all rows while earlier ones have masked rows behind
  // them.
  const AttnCase cases[] = {{2, 5, 2, 1, 5, 3},     {7, 19, 6, 1, 24, 12}, {16, 16, 4, 2, 33, 0},
                            {33, 40, 12, 2, 64, 7}, {5, 70, 3, 3, 256, 65}, {64, 64, 24, 4, 16, 0},
                            {1, 9, 6, 2, 40, 8},    {3, 3, 1, 1, 1, 0},    {9, 50, 16, 2, 20, 41},
                            {4, 37, 14, 2, 8, 33}};
  // 1e-41f is subnormal, and 3e38f is close to the f32 maximum, so products with it can overflow
  // to infinity.
  const float specials[] = {kInf, -kInf, kNaN, -kNaN, -0.0f, 1e-41f, 3e38f};
  // The seed is advanced before each buffer is drawn, so no two buffers share one.
  std::uint32_t seed = 20;
  for (const AttnCase c : cases) {
    for (int kind = 0; kind < 3; ++kind) {
      auto q = random_values(c.tokens * c.heads * c.head_dim, ++seed);
      auto k = random_values(c.kv_rows * c.kv_heads * c.head_dim, ++seed);
      auto v = random_values(c.kv_rows * c.kv_heads * c.head_dim, ++seed);
      // Enlarging every seventh query value spreads the scores, so that some weights underflow to
      // 0.
      for (std::size_t i = 0; i < q.size(); i += 7) q[i] *= 40.0f;
      if (kind > 0) {
        // Kind 1 damages a few keys and values only, kind 2 queries too.
        std::mt19937 rng(seed);
        for (auto* buf : {&k, &v, &q}) {
          if (buf == &q && kind == 1) continue;
          // One value is always replaced, plus one for each full 97 elements: a buffer of 970 gets
          // 11 writes, some of which may hit the same slot. The right side of an assignment is
          // evaluated first since C++17, so the order of the two draws is fixed.
          for (std::size_t n = 0; n < 1 + buf->size() / 97; ++n) (*buf)[rng() % buf->size()] = specials[rng() % 7];
        }
      }
      const auto defined = attention_by_definition(q, k, v, c, 0.125f);
      const std::string where = "case " + std::to_string(c.tokens) + "x" + std::to_string(c.kv_rows) + "x" +
                                std::to_string(c.heads) + " kind " + std::to_string(kind);
      // The fill of 9 here and of -9 for the kernels below differ, so an element that a call
      // leaves unwritten cannot match by accident.
      std::vector<float> want(q.size(), 9.0f);
      // A null kernel pointer selects the plain loops. Their result is checked against the
      // definition first and then becomes the reference for the vector copies.
      ASSERT_TRUE(attention_with_kernels(nullptr, q, k, v, c.tokens, c.kv_rows, 0.125f, c.heads, c.kv_heads,
                                         c.head_dim, c.past, want));
      for (std::size_t x = 0; x < want.size(); ++x) {
        ASSERT_TRUE(same_value(want[x], defined[x])) << where << " at " << x << ": " << want[x] << " " << defined[x];
      }
      for (const AttentionKernels* kernels : available_attention_kernels()) {
        std::vector<float> got(q.size(), -9.0f);
        ASSERT_TRUE(attention_with_kernels(kernels, q, k, v, c.tokens, c.kv_rows, 0.125f, c.heads, c.kv_heads,
                                           c.head_dim, c.past, got));
        for (std::size_t x = 0; x < got.size(); ++x) {
          ASSERT_TRUE(same_value(got[x], want[x])) << kernels->name << " " << where << " at " << x;
        }
      }
      // The public entry point is run on the same inputs, so the path it picks is held to the same
      // result.
      std::vector<float> active(q.size());
      ASSERT_TRUE(gqa_attention(q, k, v, c.tokens, c.kv_rows, 0.125f, c.heads, c.kv_heads, c.head_dim, c.past, active));
      for (std::size_t x = 0; x < active.size(); ++x) ASSERT_TRUE(same_value(active[x], want[x])) << where << " at " << x;
    }
  }
}

TEST(GqaAttention, ChecksInTheirOrder) {
  std::vector<float> q(8), k(8), v(8), out(8), v7(7), out7(7), empty;
  struct Case {
    const char* what;
    Result<void, NnError> got;
    std::string want;
  };
  // Several cases break two rules at once to fix the order: zero heads wins over a NaN scale, and
  // an infinite scale wins over wrong lengths. With 1 token and past = 1, two rows are needed but
  // one is given, reported as expected 1, got 2. The width case overflows because 2^33 * 2^31 =
  // 2^64.
  const Case cases[] = {
      {"zero heads before the scale", gqa_attention(q, k, v, 1, 1, kNaN, 0, 1, 8, 0, out),
       "shape mismatch: expected 1, got 0"},
      {"scale before lengths", gqa_attention(empty, empty, empty, 5, 1, kInf, 1, 1, 8, 0, empty),
       "backend error: attention score scale must be finite"},
      {"causal overflow", gqa_attention(q, k, v, 2, 1, 1.0f, 1, 1, 8, kMax, out),
       "backend error: attention causal extent addition overflow"},
      {"too few kv rows", gqa_attention(q, k, v, 1, 1, 1.0f, 1, 1, 8, 1, out), "shape mismatch: expected 1, got 2"},
      {"heads not a multiple", gqa_attention(q, k, v, 1, 1, 1.0f, 3, 2, 8, 0, out),
       "shape mismatch: expected 2, got 3"},
      {"query width overflow", gqa_attention(q, k, v, 1, 1, 1.0f, std::uint64_t{1} << 33, 1, std::uint64_t{1} << 31, 0, out),
       "backend error: attention query row-width multiplication overflow"},
      {"query length overflow", gqa_attention(q, k, v, std::uint64_t{1} << 40, std::uint64_t{1} << 40, 1.0f, 1, 1,
                                              std::uint64_t{1} << 30, 0, out),
       "backend error: attention query buffer-length multiplication overflow"},
      {"kv length overflow", gqa_attention(q, k, v, 1, std::uint64_t{1} << 40, 1.0f, 1, 1, std::uint64_t{1} << 30, 0, out),
       "backend error: attention KV buffer-length multiplication overflow"},
      {"query length", gqa_attention(q, k, v, 2, 2, 1.0f, 1, 1, 8, 0, out), "shape mismatch: expected 16, got 8"},
      {"value length", gqa_attention(q, k, v7, 1, 1, 1.0f, 1, 1, 8, 0, out), "shape mismatch: expected 8, got 7"},
      {"output length", gqa_attention(q, k, v, 1, 1, 1.0f, 1, 1, 8, 0, out7), "shape mismatch: expected 8, got 7"},
      {"no tokens", gqa_attention(empty, empty, empty, 0, 0, 1.0f, 2, 1, 4, 0, empty), "<ok>"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_text(c.got), c.want) << c.what;
}

// The end of the last head is (rows - 1) * stride + (heads - 1) * dim + dim, and each step of that
// sum has its own overflow message. For 2 rows of stride 8 with 2 heads of 4 it is 8 + 4 + 4 = 16,
// which passes with a length of 16 and fails with 15. Zero rows must be refused first, since rows
// - 1 would wrap around.
TEST(PreflightLastHeadEnd, ReportsEveryOverflowWithItsLabel) {
  struct Case {
    std::uint64_t rows, stride, heads, dim, len;
    std::string want;
  };
  const Case cases[] = {
      {0, 4, 1, 4, 0, "backend error: attention key/value extent has no token"},
      {kMax, 2, 1, 1, 0, "backend error: attention key/value token-offset multiplication overflow"},
      {1, 1, kMax, 2, 0, "backend error: attention key/value head-offset multiplication overflow"},
      {2, kMax, 2, 1, 0, "backend error: attention key/value start-offset addition overflow"},
      {2, kMax - 1, 1, 2, 0, "backend error: attention key/value end-offset addition overflow"},
      {2, 8, 2, 4, 15, "backend error: attention key/value extent 16 disagrees with validated length 15"},
      {2, 8, 2, 4, 16, "<ok>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_text(preflight_last_head_end(c.rows, c.stride, c.heads, c.dim, c.len, "key/value")), c.want)
        << c.rows << " " << c.stride;
  }
}

// The input already carries minus infinity at the masked places, and the row is overwritten with
// its weights.
TEST(SoftmaxValidRow, ScansFromMinusInfinityAndNormalisesInOrder) {
  std::vector<float> row = {-kInf, 1.0f, 3.0f, -kInf, 2.0f};
  softmax_valid_row(row);
  const float e1 = std::exp(1.0f - 3.0f), e2 = std::exp(0.0f), e3 = std::exp(2.0f - 3.0f);
  // The sum is built in index order, with the masked entries adding their 0 in place. The largest
  // score is 3, so its own term is exp(0) = 1.
  const float inv = 1.0f / (((0.0f + 0.0f) + e1 + e2) + 0.0f + e3);
  EXPECT_EQ(bits(row[0]), 0u);
  EXPECT_EQ(bits(row[1]), bits(e1 * inv));
  EXPECT_EQ(bits(row[2]), bits(e2 * inv));
  EXPECT_EQ(bits(row[3]), 0u);
  EXPECT_EQ(bits(row[4]), bits(e3 * inv));
}

TEST(TryZeroed, ReportsTheAllocatorText) {
  // 2^58 floats take 2^60 bytes, which is within the vector's size limit, so here the allocator
  // itself has to refuse. Builds in which such a request does not throw skip this part.
  if (testing::kHugeAllocationsThrow) {
    EXPECT_EQ(error_text(try_zeroed(std::uint64_t{1} << 58)),
              "backend error: allocate attention scores for 288230376151711744 f32 values: memory allocation failed "
              "because the memory allocator returned an error");
  }
  // The small allocation is checked in every build.
  const auto row = try_zeroed(5);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->size(), 5u);
}

}  // namespace
}  // namespace quarvel::ops
