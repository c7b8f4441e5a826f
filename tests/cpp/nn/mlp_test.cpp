/*
 * Checks the gated feed-forward blocks against the same arithmetic written out by hand from their
 * own projections. The references run the gate and up projections separately, apply the activation
 * and send the product through the down projection, then compare bits, so the order of the float
 * operations matters as much as the formula. Other tests pin which construction or length error is
 * reported first, use identity projections to expose the activation, and confirm that the Mlp
 * wrapper gives the same bits as the block it holds.
 */
#include "nn/layers/mlp.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "layer_fixtures.hpp"
#include "nn/ops/rmsnorm.hpp"
#include "support/error_text.hpp"

namespace quarvel {
namespace {

using testing::error_text;
using testing::cpu;
using testing::exact;
using testing::expect_same_bits;
using testing::quantized;
using testing::random_values;

// Applies one projection to n rows and sizes the output from its row count. A failed call is
// recorded but still returns the zero-filled buffer.
std::vector<float> run(const Projection& p, const std::vector<float>& x, std::uint64_t n) {
  std::vector<float> y(n * p.rows());
  EXPECT_TRUE(p.forward(cpu(), x, n, y));
  return y;
}

// The errors name the side that set the expectation: the up projection is measured against the
// gate's 24 rows and 16 columns, the down projection's columns against those 24 rows. Mode errors
// are tested with shapes that agree, so that nothing else can be reported.
TEST(SwiGluMlp, ConstructionChecksShapesThenModes) {
  EXPECT_EQ(SwiGluMlp::create(exact(24, 16, 1), exact(25, 16, 2), exact(16, 24, 3)).error(),
            NnError::shape_mismatch(24, 25));
  EXPECT_EQ(SwiGluMlp::create(exact(24, 16, 1), exact(24, 15, 2), exact(16, 24, 3)).error(),
            NnError::shape_mismatch(16, 15));
  EXPECT_EQ(SwiGluMlp::create(exact(24, 16, 1), exact(24, 16, 2), exact(16, 23, 3)).error(),
            NnError::shape_mismatch(24, 23));
  EXPECT_EQ(error_text(SwiGluMlp::create(exact(24, 16, 1), quantized(24, 16, 2), exact(16, 24, 3))),
            "missing or mistyped HF config key: SwiGLU projections must use one activation arithmetic mode");
  EXPECT_EQ(error_text(SwiGluMlp::create(exact(24, 16, 1), exact(24, 16, 2), quantized(16, 24, 3))),
            "missing or mistyped HF config key: SwiGLU projections must use one activation arithmetic mode");

  auto block = SwiGluMlp::create(exact(24, 16, 1), exact(24, 16, 2), exact(16, 24, 3));
  ASSERT_TRUE(block) << error_text(block);
  EXPECT_EQ(*block->activation_mode(), ActivationArithmetic::Exact);
  EXPECT_EQ(*block->validate_for_geometry(16, 24), ActivationArithmetic::Exact);
  EXPECT_EQ(block->validate_for_geometry(17, 24).error(), NnError::shape_mismatch(17, 16));
  // A zero geometry is reported as expected 1, got 0, rather than compared with the block's real
  // width of 16.
  EXPECT_EQ(block->validate_for_geometry(0, 24).error(), NnError::shape_mismatch(1, 0));
  EXPECT_EQ(block->validate_for_geometry(16, 0).error(), NnError::shape_mismatch(1, 0));
  auto q = SwiGluMlp::create(quantized(24, 16, 1), quantized(24, 16, 2), quantized(16, 24, 3));
  ASSERT_TRUE(q);
  EXPECT_EQ(*q->activation_mode(), ActivationArithmetic::Quantized);
}

TEST(SwiGluMlp, RetainedParametersAreValidatedLast) {
  // Shapes and modes all agree; only a row scale of the down projection is infinite.
  std::vector<Trit> trits(16 * 24, 1);
  // This clears the variable for the whole process, so tests that run later in the same binary no
  // longer see it either.
  unsetenv("QUARVEL_WEIGHTS");
  std::vector<float> scales(16, 1.0f);
  // with_row_scales accepts the infinite scale, as the assertion below requires, so it is left to
  // SwiGluMlp::create to reject it.
  scales[3] = std::numeric_limits<float>::infinity();
  auto bad = TernaryLinear::with_row_scales(cpu(), trits, 16, 24, scales);
  ASSERT_TRUE(bad);
  const auto r = SwiGluMlp::create(quantized(24, 16, 1), quantized(24, 16, 2), Projection(std::move(*bad)));
  EXPECT_EQ(error_text(r), "backend error: ternary projection scales contain a non-finite value");
}

TEST(SwiGluMlp, ForwardIsDownOfUpTimesSiluInTheDivisionForm) {
  const std::uint64_t n = 3;
  auto block = *SwiGluMlp::create(exact(24, 16, 4), exact(24, 16, 5), exact(16, 24, 6));
  const auto x = random_values(n * 16, 7, -3.0f, 3.0f);
  std::vector<float> y(n * 16);
  ASSERT_TRUE(block.forward(cpu(), x, n, y));
  auto gate = run(block.gate_proj(), x, n);
  const auto up = run(block.up_proj(), x, n);
  for (std::size_t i = 0; i < gate.size(); ++i) {
    const float g = gate[i];
    // Dividing g by (exp(-g) + 1) rounds once, while multiplying g by a computed sigmoid rounds
    // twice and can differ in the last bit. The parentheses matter too: the activation is finished
    // before up is multiplied in.
    gate[i] = up[i] * (g / (std::exp(-g) + 1.0f));
  }
  expect_same_bits(y, run(block.down_proj(), gate, n), "swiglu");

  std::vector<float> short_x(n * 16 - 1), short_y(n * 16 - 1);
  // Three tokens of width 16 need 48 values, and the buffers hold 47. With the largest possible n
  // the product overflows, and the expected length is then reported as the largest 64-bit value.
  EXPECT_EQ(block.forward(cpu(), short_x, n, y).error(), NnError::shape_mismatch(48, 47));
  EXPECT_EQ(block.forward(cpu(), x, n, short_y).error(), NnError::shape_mismatch(48, 47));
  EXPECT_EQ(block.forward(cpu(), x, std::numeric_limits<std::uint64_t>::max(), y).error(),
            NnError::shape_mismatch(std::numeric_limits<std::uint64_t>::max(), 48));
}

// The identity as an exact 4 × 4 projection, so a block's activation shows through.
Projection identity4() {
  std::vector<Trit> trits(16, 0);
  // In a row-major 4 × 4 matrix the diagonal element i sits at 4 * i + i = 5 * i. A single scale
  // is enough because one serves 64 consecutive weights and there are only 16.
  for (int i = 0; i < 4; ++i) trits[5 * i] = 1;
  return Projection(testing::packaged_matrix(4, 4, trits, {0x3C00}));
}

TEST(SwiGluMlp, ActivationEdgeValues) {
  // With identity projections gate and up both equal x, so each output is x times its own
  // activation. For 2 that is 2 * (2 / (exp(-2) + 1)), about 3.52, and a negative input gives a
  // positive result.
  auto block = *SwiGluMlp::create(identity4(), identity4(), identity4());
  const std::vector<float> x = {0.0f, 20.0f, -1.0f, 2.0f};
  std::vector<float> y(4);
  ASSERT_TRUE(block.forward(cpu(), x, 1, y));
  EXPECT_EQ(y[0], 0.0f);
  EXPECT_EQ(testing::f32_bits(y[1]), testing::f32_bits(20.0f * (20.0f / (std::exp(-20.0f) + 1.0f))));
  EXPECT_EQ(testing::f32_bits(y[2]), testing::f32_bits(-1.0f * (-1.0f / (std::exp(1.0f) + 1.0f))));
  EXPECT_EQ(testing::f32_bits(y[3]), testing::f32_bits(2.0f * (2.0f / (std::exp(-2.0f) + 1.0f))));
}

Relu2Mlp relu2(std::vector<float> sub_norm, std::uint32_t seed) {
  return Relu2Mlp{std::move(sub_norm), exact(24, 16, seed), exact(24, 16, seed + 1), exact(16, 24, seed + 2), 1e-5f};
}

// Recomputes the block from its public members. The order is gate, rectify, square, multiply by
// up, optional norm, down.
std::vector<float> relu2_reference(const Relu2Mlp& b, const std::vector<float>& x, std::uint64_t n) {
  auto h = run(b.gate_proj, x, n);
  const auto up = run(b.up_proj, x, n);
  for (std::size_t i = 0; i < h.size(); ++i) {
    // The comparison is false for NaN, so a NaN gate also becomes 0 here.
    const float r = h[i] > 0.0f ? h[i] : 0.0f;
    h[i] = up[i] * (r * r);
  }
  // The norm applies only when its length equals the inner width of 24; with another length the
  // values go to the down projection unnormalised.
  if (b.ffn_sub_norm.size() == 24) {
    for (std::uint64_t t = 0; t < n; ++t) {
      const std::span<float> row(h.data() + 24 * t, 24);
      // Epsilon is added to the mean inside the root, so a row of zeros does not divide by zero.
      // Each token's row gets its own factor.
      const float inv = 1.0f / std::sqrt(ops::sum_squares_canonical(row) / 24.0f + b.rms_norm_eps);
      for (int k = 0; k < 24; ++k) row[k] = (row[k] * inv) * b.ffn_sub_norm[k];
    }
  }
  return run(b.down_proj, h, n);
}

TEST(Relu2Mlp, ForwardWithAndWithoutTheSubNorm) {
  const std::uint64_t n = 2;
  const auto x = random_values(n * 16, 8, -2.0f, 2.0f);
  // The empty vector and the one of 23 values both mean no sub-norm, and the call still succeeds;
  // only the 24 values are applied.
  for (auto norm : {std::vector<float>{}, random_values(23, 9), random_values(24, 10, 0.5f, 1.5f)}) {
    const auto block = relu2(norm, 11);
    std::vector<float> y(n * 16);
    ASSERT_TRUE(block.forward(cpu(), x, n, y)) << norm.size();
    expect_same_bits(y, relu2_reference(block, x, n), "relu2 with sub-norm of " + std::to_string(norm.size()));
    // Building from the same seeds repeats the block's weights, so the wrapper must reproduce y
    // exactly.
    const Mlp wrapped(relu2(norm, 11));
    std::vector<float> w(n * 16);
    ASSERT_TRUE(wrapped.forward(cpu(), x, n, w));
    expect_same_bits(w, y, "Mlp");
  }
  const auto block = relu2({}, 11);
  std::vector<float> short_x(31), y(32), short_y(31);
  EXPECT_EQ(block.forward(cpu(), short_x, 2, y).error(), NnError::shape_mismatch(32, 31));
  EXPECT_EQ(block.forward(cpu(), x, 2, short_y).error(), NnError::shape_mismatch(32, 31));
}

TEST(Relu2Mlp, NegativeGatesContributeNothing) {
  const Relu2Mlp block{{}, identity4(), identity4(), identity4(), 1e-5f};
  const std::vector<float> x = {-3.0f, 3.0f, 0.5f, -0.25f};
  std::vector<float> y(4);
  ASSERT_TRUE(block.forward(cpu(), x, 1, y));
  // The input 3 gives 3 * 3² = 27 and 0.5 gives 0.5 * 0.25 = 0.125. Vector equality compares by
  // value, so a result of -0.0 would also pass for the negative gates.
  EXPECT_EQ(y, (std::vector<float>{0.0f, 27.0f, 0.125f, 0.0f}));
}

TEST(Mlp, DispatchesToSwiGlu) {
  const auto x = random_values(2 * 16, 12);
  auto block = *SwiGluMlp::create(exact(24, 16, 4), exact(24, 16, 5), exact(16, 24, 6));
  std::vector<float> a(32), b(32);
  ASSERT_TRUE(block.forward(cpu(), x, 2, a));
  // The block is moved into the wrapper, so its own output has to be computed before this line.
  const Mlp m(std::move(block));
  ASSERT_TRUE(m.forward(cpu(), x, 2, b));
  expect_same_bits(a, b, "Mlp");
}

}  // namespace
}  // namespace quarvel
