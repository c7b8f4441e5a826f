/*
 * Checks three pieces of the transformer block on small arrays: adding a bias, normalising query
 * and key heads, and sizing the scratch buffers. The first two change a flat buffer in place and
 * take empty weights to mean no work. Both compare lengths and report a mismatch.
 */
#include "nn/layers/transformer_block.hpp"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "nn/ops/rmsnorm.hpp"

namespace quarvel {
namespace {

TEST(TransformerBlockSteps, AddBiasAddsToEveryRow) {
  std::vector<float> v = {1, 2, 3, 4, 5, 6};
  ASSERT_TRUE(add_bias(v, 2, std::vector<float>{}));
  EXPECT_EQ(v, (std::vector<float>{1, 2, 3, 4, 5, 6}));
  // Three values over two rows: the second row becomes 4 + 0.5, 5 - 1 and 6 + 2.
  ASSERT_TRUE(add_bias(v, 2, std::vector<float>{0.5f, -1, 2}));
  EXPECT_EQ(v, (std::vector<float>{1.5f, 1, 5, 4.5f, 4, 8}));
  EXPECT_EQ(add_bias(v, 3, std::vector<float>{1, 1, 1}).error().message(), "shape mismatch: expected 9, got 6");
}

TEST(TransformerBlockSteps, QkNormNormalisesEveryHeadOfEveryToken) {
  // 2 tokens × 2 heads × 4 values.
  std::vector<float> v = {1, 2, 3, 4, -1, 0, 0, 1, 0.5f, 0.5f, 0.5f, 0.5f, 8, 0, 0, 0};
  const std::vector<float> w = {1, 2, 0.5f, 1};
  std::vector<float> expected(v.size());
  // Two tokens of two heads make four slices of 4 values, each normalised alone.
  for (std::size_t h = 0; h < 4; ++h) {
    ASSERT_TRUE(ops::rmsnorm(std::span<const float>(v).subspan(4 * h, 4), w,
                             std::span<float>(expected).subspan(4 * h, 4), 1e-6f));
  }
  auto same = v;
  ASSERT_TRUE(qk_norm(same, 2, 2, 4, {}, 1e-6f));  // no weights: nothing happens
  ASSERT_TRUE(qk_norm(same, 2, 0, 4, w, 1e-6f));   // no heads: nothing happens
  EXPECT_EQ(same, v);
  ASSERT_TRUE(qk_norm(v, 2, 2, 4, w, 1e-6f));
  EXPECT_EQ(v, expected);
  EXPECT_EQ(qk_norm(v, 2, 2, 4, std::vector<float>{1, 1, 1}, 1e-6f).error().message(),
            "shape mismatch: expected 4, got 3");
}

TEST(TransformerBlockSteps, ScratchIsSizedForTheTokens) {
  auto s = BlockScratch::create(3, 8, 6, 2);
  ASSERT_TRUE(s);
  // Three tokens times width 8, 6 or 2 gives 24, 18 or 6.
  EXPECT_EQ(s->normed.size(), 24u);
  EXPECT_EQ(s->q.size(), 18u);
  EXPECT_EQ(s->k.size(), 6u);
  EXPECT_EQ(s->v.size(), 6u);
  EXPECT_EQ(s->attention.size(), 18u);
  EXPECT_EQ(s->sub_normed.size(), 18u);
  EXPECT_EQ(s->ffn.size(), 24u);
  // 2^70 values do not fit a 64-bit count.
  const auto huge = BlockScratch::create(std::uint64_t{1} << 40, std::uint64_t{1} << 30, 1, 1);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().kind, NnError::Kind::Backend);
}

}  // namespace
}  // namespace quarvel
