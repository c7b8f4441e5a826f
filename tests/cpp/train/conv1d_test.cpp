/*
 * Checks the convolution kernels and the matrix-product gradient in two ways: small cases worked
 * by hand, and random inputs compared bit for bit with plain loops. The reference gradient takes
 * each group's patch matrix, runs the plain matmul gradient on it and adds the patch gradient back
 * to the input positions it came from. Since bits are compared, the order and grouping of the
 * additions in those loops are part of what is tested. Each random test draws its inputs from one
 * seeded generator, so the order of the draws fixes the data.
 */
#include "train/conv1d.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <span>
#include <vector>

#include <gtest/gtest.h>

#include "support/conv1d_reference.hpp"
#include "train/matmul.hpp"

namespace quarvel::train {
namespace {

Conv1dConfig geometry(std::uint64_t batch, std::uint64_t c_in, std::uint64_t c_out, std::uint64_t l_in,
                      std::uint64_t k, std::uint64_t stride, std::uint64_t dilation, std::uint64_t pad_left,
                      std::uint64_t pad_right, std::uint64_t groups) {
  return {batch, c_in, c_out, l_in, k, stride, dilation, pad_left, pad_right, groups};
}

// Takes the generator by reference, so successive calls continue one stream; adding or reordering
// a call changes the inputs drawn after it.
std::vector<float> random_values(std::size_t n, std::mt19937& rng) {
  std::uniform_real_distribution<float> dist(-2.0f, 2.0f);
  std::vector<float> v(n);
  for (float& f : v) f = dist(rng);
  return v;
}

using testing::literal_conv1d_forward;
using testing::literal_im2col;

// Gradients of y[i][j] = scale[j] · Σ_q x[i][q] w[j][q], returned in the order x, w, scale. x is
// [m][k], w is [n][k] and grad is [m][n], row by row. The scale gradient uses the dot product
// before scaling.
std::array<std::vector<float>, 3> literal_matmul_vjp(const std::vector<float>& x, const std::vector<float>& w,
                                                     const std::vector<float>& scale, std::uint64_t m,
                                                     std::uint64_t n, std::uint64_t k,
                                                     const std::vector<float>& grad) {
  std::vector<float> gx(m * k, 0.0f), gw(n * k, 0.0f), gs(n, 0.0f);
  for (std::uint64_t i = 0; i < m; ++i)
    for (std::uint64_t j = 0; j < n; ++j) {
      const float gy = grad[i * n + j];
      const float h = gy * scale[j];
      float dot = 0.0f;
      for (std::uint64_t q = 0; q < k; ++q) {
        // Each sum starts at +0 and takes its terms one by one in loop order; float addition is
        // not associative, so another order could change the low bits.
        gx[i * k + q] = h * w[j * k + q] + gx[i * k + q];
        gw[j * k + q] = h * x[i * k + q] + gw[j * k + q];
        dot = x[i * k + q] * w[j * k + q] + dot;
      }
      gs[j] = gy * dot + gs[j];
    }
  return {gx, gw, gs};
}

// Handles one batch item and one group at a time through literal_matmul_vjp. Weight and scale
// gradients add up over the batch, because the items share them, while input gradients go to their
// own item.
std::array<std::vector<float>, 3> literal_vjp(const std::vector<float>& x, const std::vector<float>& w,
                                              const std::vector<float>& scale, const Conv1dConfig& c,
                                              const std::vector<float>& grad_out) {
  const std::uint64_t kw = c.patch_width(), l_out = c.l_out(), cout_g = c.cout_g(), cin_g = c.cin_g();
  std::vector<float> gx(c.batch * c.c_in * c.l_in, 0.0f), gw(c.c_out * kw, 0.0f), gs(c.c_out, 0.0f);
  for (std::uint64_t b = 0; b < c.batch; ++b)
    for (std::uint64_t g = 0; g < c.groups; ++g) {
      const auto p = literal_im2col(x, c, b, g);
      std::vector<float> gm(l_out * cout_g);
      // The output gradient is stored as [batch][c_out][l_out], but the matmul has one row per
      // position, so this transposes it to [l_out][cout_g].
      for (std::uint64_t t = 0; t < l_out; ++t)
        for (std::uint64_t o = 0; o < cout_g; ++o) gm[t * cout_g + o] = grad_out[(b * c.c_out + g * cout_g + o) * l_out + t];
      const std::vector<float> wg(w.begin() + g * cout_g * kw, w.begin() + (g + 1) * cout_g * kw);
      const std::vector<float> sg(scale.begin() + g * cout_g, scale.begin() + (g + 1) * cout_g);
      const auto [gp, gwg, gsg] = literal_matmul_vjp(p, wg, sg, l_out, cout_g, kw, gm);
      for (std::uint64_t o = 0; o < cout_g; ++o) {
        // Each item's contribution is summed from zero and then added to the total as one number;
        // adding its terms straight into the total could round differently.
        gs[g * cout_g + o] = gsg[o] + gs[g * cout_g + o];
        for (std::uint64_t q = 0; q < kw; ++q) gw[(g * cout_g + o) * kw + q] = gwg[o * kw + q] + gw[(g * cout_g + o) * kw + q];
      }
      // Undoes the patch extraction: column j * k + r of row t came from channel j at t * stride +
      // r * dilation - pad_left. With k = 3 and stride, dilation and pad_left all 2, row 0 covers
      // positions -2, 0 and 2, and the first is dropped as padding.
      for (std::uint64_t t = 0; t < l_out; ++t)
        for (std::uint64_t j = 0; j < cin_g; ++j)
          for (std::uint64_t r = 0; r < c.k; ++r) {
            const std::int64_t pos = static_cast<std::int64_t>(t * c.stride + r * c.dilation) -
                                     static_cast<std::int64_t>(c.pad_left);
            if (pos >= 0 && pos < static_cast<std::int64_t>(c.l_in)) {
              float& dst = gx[(b * c.c_in + g * cin_g + j) * c.l_in + pos];
              dst = gp[t * kw + j * c.k + r] + dst;
            }
          }
    }
  return {gx, gw, gs};
}

// Comparing bit patterns tells -0 from +0 and lets identical NaNs match, which float == does not.
// A failed ASSERT leaves only this helper, so the calling test carries on.
void expect_bits_equal(const std::vector<float>& got, const std::vector<float>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i)
    ASSERT_EQ(std::bit_cast<std::uint32_t>(got[i]), std::bit_cast<std::uint32_t>(want[i])) << "at " << i;
}

// Where two NaNs meet in one operation the hardware returns one of them, and the compiler
// may order the operands of a product or a sum either way, so such a result is any NaN
// among the inputs; every other value keeps the plain loops' bits.
void expect_bits_equal_up_to_nan_choice(const std::vector<float>& got, const std::vector<float>& want,
                                        std::span<const std::uint32_t> input_nans) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    const std::uint32_t g = std::bit_cast<std::uint32_t>(got[i]), w = std::bit_cast<std::uint32_t>(want[i]);
    if (g == w) continue;
    // A differing result must still carry the exact sign and payload of a listed NaN. A NaN made
    // by the arithmetic, as by inf - inf, is not in that list, so it passes only when the plain
    // loops gave the same bits.
    ASSERT_TRUE(std::isnan(want[i]) && std::ranges::find(input_nans, g) != input_nans.end())
        << "at " << i << ": got " << std::hex << g << ", want " << w;
  }
}

TEST(Conv1dConfig, DerivedValues) {
  EXPECT_EQ(geometry(1, 1, 1, 5, 3, 1, 2, 0, 0, 1).l_out(), 1u);   // span 5
  EXPECT_EQ(geometry(1, 1, 1, 6, 2, 2, 1, 0, 0, 1).l_out(), 3u);
  EXPECT_EQ(geometry(1, 4, 6, 7, 1, 1, 1, 0, 0, 2).patch_width(), 2u);
  EXPECT_EQ(geometry(1, 1, 1, 2, 3, 1, 1, 0, 0, 1).l_out(), 0u);  // kernel wider than input
  // Padding near 2^64 does not wrap: a huge stride leaves two positions.
  const auto huge = geometry(1, 1, 1, 1, 1, 1ull << 63, 1, 1ull << 63, 1ull << 63, 1);
  // The padded length is 1 + 2^63 + 2^63 = 2^64 + 1, more than 64 bits hold. With k = 1 the
  // outputs start at 0, 2^63 and 2^64, which makes three.
  EXPECT_EQ(huge.padded(), (u128{1} << 64) + 1);
  EXPECT_EQ(huge.l_out(), 3u);
}

TEST(Conv1dIm2col, PaddedBorderReadsZero) {
  // pad_left = 1, k = 3: output 0 reads positions -1, 0 and 1.
  const std::vector<float> x{10, 20, 30, 40};
  const auto c = geometry(1, 1, 1, 4, 3, 1, 1, 1, 1, 1);
  const auto p = conv1d::im2col(x, c, 0, 0);
  ASSERT_EQ(p.size(), 12u);
  EXPECT_EQ(std::vector<float>(p.begin(), p.begin() + 3), (std::vector<float>{0, 10, 20}));
  EXPECT_EQ(std::vector<float>(p.end() - 3, p.end()), (std::vector<float>{30, 40, 0}));
}

TEST(Conv1dIm2col, DilationReadsSpreadPositions) {
  const std::vector<float> x{1, 2, 3, 4, 5};
  const auto p = conv1d::im2col(x, geometry(1, 1, 1, 5, 3, 1, 2, 0, 0, 1), 0, 0);
  EXPECT_EQ(p, (std::vector<float>{1, 3, 5}));
}

TEST(Conv1dForward, PointwiseIsScaledChannelDot) {
  // k = 1: y[o][t] = scale[o] · Σ_j w[o][j] x[j][t], and l_out = l_in.
  const std::vector<float> x{1, 2, 3, 4, 5, 6};  // c_in = 2, l_in = 3
  const std::vector<float> w{1, -1, 0.5f, 2};
  const std::vector<float> s{2, -1};
  const auto y = conv1d::forward(x, w, s, geometry(1, 2, 2, 3, 1, 1, 1, 0, 0, 1));
  // For t = 0 the two channels give 2 · (1 - 4) = -6 and -1 · (0.5 + 8) = -8.5.
  EXPECT_EQ(y, (std::vector<float>{-6, -6, -6, -8.5f, -11, -13.5f}));
}

TEST(Conv1dForward, GroupsSeeOnlyTheirChannels) {
  const std::vector<float> x{1, 2, 3, 4};  // two channels of 2
  const std::vector<float> w{1, 1, 1, 1};  // [2][1][2]
  const auto c = geometry(1, 2, 2, 2, 2, 1, 1, 0, 0, 2);
  EXPECT_EQ(conv1d::forward(x, w, std::vector<float>{1, 10}, c), (std::vector<float>{3, 70}));
  const auto g = conv1d::vjp(x, w, std::vector<float>{1, 10}, c, std::vector<float>{1, 1});
  EXPECT_EQ(g[0], (std::vector<float>{1, 1, 10, 10}));
  EXPECT_EQ(g[1], (std::vector<float>{1, 2, 30, 40}));
  EXPECT_EQ(g[2], (std::vector<float>{3, 7}));
}

TEST(Conv1dForward, EmptyPatchGivesScaleTimesZero) {
  // With c_in = 0 each dot product is an empty sum, +0, and the scale still multiplies it: y[0] is
  // -2 · 0 = -0, and y[4], the first value of channel 1, is +0. Filling the output with zeros
  // would lose that sign.
  const auto y = conv1d::forward({}, {}, std::vector<float>{-2.0f, 3.0f}, geometry(1, 0, 2, 4, 1, 1, 1, 0, 0, 1));
  ASSERT_EQ(y.size(), 8u);
  EXPECT_TRUE(std::signbit(y[0]));
  EXPECT_FALSE(std::signbit(y[4]));
}

TEST(Conv1dVjp, OverlappingTapsAddAndPaddingGetsNothing) {
  // k = 3, pad 1 each side, all-ones weights: interior positions are read by three taps.
  const std::vector<float> x{1, 2, 3, 4};
  const std::vector<float> w{1, 1, 1};
  const auto g = conv1d::vjp(x, w, std::vector<float>{1}, geometry(1, 1, 1, 4, 3, 1, 1, 1, 1, 1),
                             std::vector<float>{1, 1, 1, 1});
  // Outputs 0 and 1 alone read position 0, hence 2. Tap 0 reads positions -1 to 2, so its weight
  // gradient is 0 + 1 + 2 + 3 = 6.
  EXPECT_EQ(g[0], (std::vector<float>{2, 3, 3, 2}));
  EXPECT_EQ(g[1], (std::vector<float>{6, 10, 9}));
  EXPECT_EQ(g[2], (std::vector<float>{3 + 6 + 9 + 7}));
}

class Conv1dMatchesLiteralLoops : public ::testing::TestWithParam<Conv1dConfig> {};

TEST_P(Conv1dMatchesLiteralLoops, BitForBit) {
  const Conv1dConfig c = GetParam();
  std::mt19937 rng(static_cast<unsigned>(c.c_in * 131 + c.l_in * 7 + c.k + c.groups * 1009));
  const auto x = random_values(c.batch * c.c_in * c.l_in, rng);
  const auto w = random_values(c.c_out * c.patch_width(), rng);
  const auto s = random_values(c.c_out, rng);
  const auto gy = random_values(c.batch * c.c_out * c.l_out(), rng);
  for (std::uint64_t b = 0; b < c.batch; ++b)
    for (std::uint64_t g = 0; g < c.groups; ++g) EXPECT_EQ(conv1d::im2col(x, c, b, g), literal_im2col(x, c, b, g));
  expect_bits_equal(conv1d::forward(x, w, s, c), literal_conv1d_forward(x, w, s, c));
  const auto got = conv1d::vjp(x, w, s, c, gy);
  const auto want = literal_vjp(x, w, s, c, gy);
  for (int i = 0; i < 3; ++i) expect_bits_equal(got[i], want[i]);
}

// In the case with l_in = 3, k = 4 and stride 7, the padded length is 3 + 6 + 5 = 14, giving (14 -
// 4) / 7 + 1 = 2 outputs. The first reads only padding, positions -6 to -3; the second reads 1 to
// 4, so input position 0 must get a zero gradient.
INSTANTIATE_TEST_SUITE_P(Geometries, Conv1dMatchesLiteralLoops,
                         ::testing::Values(geometry(2, 3, 4, 9, 3, 1, 1, 1, 1, 1),
                                           geometry(3, 4, 6, 17, 3, 2, 2, 2, 0, 2),
                                           geometry(1, 6, 6, 12, 5, 3, 1, 4, 4, 6),
                                           geometry(2, 8, 16, 40, 7, 1, 3, 9, 2, 4),
                                           geometry(1, 2, 2, 5, 3, 1, 2, 0, 0, 1),
                                           geometry(2, 5, 3, 3, 4, 7, 1, 6, 5, 1),
                                           geometry(1, 1, 1, 1, 1, 1, 1, 0, 0, 1),
                                           geometry(2, 4, 2, 6, 2, 2, 1, 0, 0, 2)),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(Conv1dMatchesLiteralLoopsWithNaN, BitForBit) {
  // NaN inputs with their own signs and payloads: results keep the plain loops' bits.
  const Conv1dConfig c = geometry(2, 4, 6, 17, 3, 2, 2, 2, 0, 2);
  std::mt19937 rng(99);
  auto x = random_values(c.batch * c.c_in * c.l_in, rng);
  auto w = random_values(c.c_out * c.patch_width(), rng);
  const auto s = random_values(c.c_out, rng);
  auto gy = random_values(c.batch * c.c_out * c.l_out(), rng);
  // Distinct payloads and both signs let a result's bits show which input NaN it came from.
  const std::uint32_t nans[] = {0x7FC00123u, 0xFFC00456u, 0x7FC00789u, 0xFFC00abcu};
  x[3] = std::bit_cast<float>(nans[0]);
  x[40] = std::bit_cast<float>(nans[1]);
  w[5] = std::bit_cast<float>(nans[2]);
  w[7] = std::numeric_limits<float>::infinity();
  gy[2] = std::bit_cast<float>(nans[3]);
  expect_bits_equal_up_to_nan_choice(conv1d::forward(x, w, s, c), literal_conv1d_forward(x, w, s, c), nans);
  const auto got = conv1d::vjp(x, w, s, c, gy);
  const auto want = literal_vjp(x, w, s, c, gy);
  for (int i = 0; i < 3; ++i) expect_bits_equal_up_to_nan_choice(got[i], want[i], nans);
}

TEST(MatmulVjp, MatchesLiteralLoops) {
  std::mt19937 rng(7);
  // With k = 0 the dot products are empty; with m = 0 there are no rows, and the w and scale
  // gradients keep their full size but stay zero.
  for (auto [m, n, k] : {std::array<std::uint64_t, 3>{5, 3, 11}, {1, 9, 33}, {17, 1, 4}, {4, 4, 0}, {0, 3, 2}}) {
    const auto x = random_values(m * k, rng), w = random_values(n * k, rng), s = random_values(n, rng),
               g = random_values(m * n, rng);
    const auto got = matmul::vjp(x, w, s, m, n, k, g);
    const auto want = literal_matmul_vjp(x, w, s, m, n, k, g);
    for (int i = 0; i < 3; ++i) expect_bits_equal(got[i], want[i]);
  }
}

TEST(MatmulVjp, ScaleGradientIsGradTimesUnscaledDot) {
  const auto r = matmul::vjp(std::vector<float>{1, 2, 3, 4}, std::vector<float>{1, -1}, std::vector<float>{3}, 2, 1,
                             2, std::vector<float>{1, 2});
  EXPECT_EQ(r[2], (std::vector<float>{1 * -1.0f + 2 * -1.0f}));
  EXPECT_EQ(r[0], (std::vector<float>{3, -3, 6, -6}));
  EXPECT_EQ(r[1], (std::vector<float>{3 * 1 + 6 * 3, 3 * 2 + 6 * 4}));
}

}  // namespace
}  // namespace quarvel::train
