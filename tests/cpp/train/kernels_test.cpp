// Every kernel table the build carries must agree bit for bit with the portable one.
#include "train/kernels.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace quarvel::train::kernels {
namespace {

// Ties, signed zeros, huge values and infinities (which make NaNs inside the kernels);
// input NaNs only when asked for, since such calls never reach a vector table.
std::vector<float> awkward_values(std::size_t n, unsigned seed, bool with_nan = false) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-3.0f, 3.0f);
  std::uniform_int_distribution<std::uint32_t> bits;
  // Most of these sit where rounding goes wrong easily: ties, the values just inside one half, and
  // magnitudes from 2^23 up, where a float has no fraction bits left.
  const float specials[] = {0.0f, -0.0f, 0.5f, -0.5f, 1.5f, -2.5f, 0.49999997f, -0.49999997f, 1.0f, -1.0f,
                            8388608.5f, 16777216.0f, std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::denorm_min(),
                            std::numeric_limits<float>::max(), -std::numeric_limits<float>::max()};
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Values follow a cycle of four: a special, random bits, then two slots that are mostly
    // uniform draws. Without NaNs the random-bits slot is handled here and redraws until it gets a
    // number, so `case 1` below runs only when NaNs are wanted.
    if (!with_nan && i % 4 == 1) {
      do v[i] = std::bit_cast<float>(bits(rng));
      while (std::isnan(v[i]));
      continue;
    }
    switch (i % 4) {
      case 0: v[i] = specials[(i / 4) % std::size(specials)]; break;
      case 1: v[i] = std::bit_cast<float>(bits(rng)); break;
      case 2:
        if (with_nan && i % 8 == 2) {
          // The mask keeps a random sign and the low 22 payload bits, while the fixed bits keep
          // the value a quiet NaN.
          v[i] = std::bit_cast<float>(0x7FC00000u | (bits(rng) & 0x803FFFFFu));  // assorted signs and payloads
          break;
        }
        [[fallthrough]];
      default: v[i] = dist(rng);
    }
  }
  return v;
}

// Also tells -0 from +0 and demands the same NaN bits, so tables must agree on NaNs that arise
// inside the kernels.
void expect_same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i)
    ASSERT_EQ(std::bit_cast<std::uint32_t>(a[i]), std::bit_cast<std::uint32_t>(b[i])) << "at " << i;
}

TEST(Kernels, BestIsOneOfTheTables) {
  const Table& best_table = best();
  // Compares addresses, so best() must return the table object itself and not a copy.
  EXPECT_EQ(&best_table, vector() != nullptr ? vector() : &portable());
  EXPECT_TRUE(vector() == nullptr || std::string_view(vector()->name) == "avx2" ||
              std::string_view(vector()->name) == "neon");
  EXPECT_STREQ(portable().name, "portable");
}

TEST(Kernels, NaNInputsTakeThePortableLoops) {
  EXPECT_EQ(&for_inputs(true), &portable());
  EXPECT_EQ(&for_inputs(false), &best());
  std::vector<float> v(1001, 1.0f);
  EXPECT_FALSE(any_nan(v.data(), v.size()));
  // The NaN sits in the last of 1001 elements, past the final full group of 8 or 4, so a scan that
  // skipped its tail would miss it.
  v[1000] = -std::numeric_limits<float>::quiet_NaN();
  EXPECT_TRUE(any_nan(v.data(), v.size()));
  v[1000] = std::numeric_limits<float>::infinity();
  EXPECT_FALSE(any_nan(v.data(), v.size()));
}

TEST(Kernels, NearestRoundsLikeRoundf) {
  // s = 1 turns the forward into clamp(nearest(w)); s = 2^-20 magnifies before rounding.
  const auto w = awkward_values(1 << 16, 1, true);
  for (float s : {1.0f, 0x1p-20f, 3.0f}) {
    std::vector<float> got(w.size(), 0.0f);
    portable().quantize_rows(w.data(), &s, 1, w.size(), got.data());
    for (std::size_t i = 0; i < w.size(); ++i) {
      float want = std::round(w[i] / s);
      // Both comparisons are false for a NaN, so it passes through the clamp, and a -0 from
      // rounding keeps its sign for the bit check below.
      if (want < -1.0f) want = -1.0f;
      if (want > 1.0f) want = 1.0f;
      if (std::isnan(want)) {
        ASSERT_TRUE(std::isnan(got[i]));
        continue;
      }
      ASSERT_EQ(std::bit_cast<std::uint32_t>(got[i]), std::bit_cast<std::uint32_t>(want)) << w[i];
    }
  }
}

// Compares the vector table with the portable one. A skip in SetUp keeps the test body from
// running, which is why the bodies use vector() without a null check.
class EveryTable : public ::testing::Test {
 protected:
  void SetUp() override {
    if (vector() == nullptr) GTEST_SKIP() << "no vector table on this machine";
  }
};

TEST_F(EveryTable, QuantizeAndLsqRows) {
  const std::size_t rows = 7, cols = 301;
  const auto w = awkward_values(rows * cols, 2);
  // One scale per row, covering zero of both signs, a negative and an infinity. The 301 columns
  // leave a remainder after groups of 4, 8 or 16, so the tail handling is compared too.
  const std::vector<float> s{1.0f, 0.0f, -0.5f, 0.3f, std::numeric_limits<float>::infinity(), 2.0f, -0.0f};
  for (auto fn : {&Table::quantize_rows, &Table::lsq_rows}) {
    std::vector<float> a(w.size(), 0.0f), b(w.size(), 0.0f);
    (portable().*fn)(w.data(), s.data(), rows, cols, a.data());
    (vector()->*fn)(w.data(), s.data(), rows, cols, b.data());
    expect_same_bits(a, b);
  }
}

TEST_F(EveryTable, ConvPanels) {
  const std::size_t kw = 37, cout_g = 5, l_out = 3 * kLanes + 11, panels = 4;
  // Each panel takes kw × kLanes values. The output rows need 3 × kLanes + 11 positions, so a
  // change to kLanes or l_out has to be checked against the panel count.
  const auto p = awkward_values(panels * kw * kLanes, 3);
  const auto w = awkward_values(cout_g * kw, 4);
  const auto s = awkward_values(cout_g, 5);
  std::vector<float> a(cout_g * l_out, 0.0f), b(cout_g * l_out, 0.0f);
  portable().conv_panels(p.data(), panels, kw, w.data(), s.data(), cout_g, a.data(), l_out);
  vector()->conv_panels(p.data(), panels, kw, w.data(), s.data(), cout_g, b.data(), l_out);
  expect_same_bits(a, b);
}

TEST_F(EveryTable, MatmulVjp) {
  // Odd sizes exercise leftover rows and columns, a single row of w with k = 1 the smallest
  // product, and the last two shapes the empty dot product and the empty batch of rows.
  for (auto [m, n, k] : {std::array<std::size_t, 3>{13, 37, 29}, {64, 5, 3}, {3, 17, 64}, {9, 1, 1}, {6, 33, 0}, {0, 3, 5}}) {
    const auto x = awkward_values(m * k, 6), w = awkward_values(n * k, 7), s = awkward_values(n, 8),
               g = awkward_values(m * n, 9);
    // The scratch buffer is not cleared between the two tables, so the second run starts with what
    // the first left there; a kernel that read it before writing could show up as a mismatch.
    std::vector<float> gx[2], gw[2], gs[2], scratch(k * kMatmulRowBlock);
    const Table* tables[2] = {&portable(), vector()};
    for (int t = 0; t < 2; ++t) {
      gx[t].assign(m * k, 0.0f);
      gw[t].assign(n * k, 0.0f);
      gs[t].assign(n, 0.0f);
      tables[t]->matmul_vjp(x.data(), w.data(), s.data(), m, n, k, g.data(), n, 1, gx[t].data(), gw[t].data(),
                            gs[t].data(), scratch.data());
    }
    expect_same_bits(gx[0], gx[1]);
    expect_same_bits(gw[0], gw[1]);
    expect_same_bits(gs[0], gs[1]);
  }
}

}  // namespace
}  // namespace quarvel::train::kernels
