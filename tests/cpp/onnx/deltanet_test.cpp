/*
 * Exercises the DeltaNet operator kernel on small random inputs, without a session. A Step owns
 * the arrays and their declared shapes; a test builds a valid one, alters what it is about, and
 * calls run, which hands views of the current contents to a new kernel. The tests cover the order
 * in which faults are reported, the spread of non-finite values, the equality of block and
 * token-by-token runs, and two cases whose result can be worked out by hand. State passes between
 * runs only where a test copies it from one output into the next Step.
 */
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "onnx/onnx_op/deltanet_op.hpp"
#include "support/error_text.hpp"

namespace quarvel {
namespace {

using testing::error_text;

// Owned arrays for the eleven inputs of one run, and the kernel's view of them.
struct Step {
  QwenDeltaNetGeometry g;
  // Sizes the arrays at construction only; changing it later resizes nothing.
  std::uint64_t T;
  std::vector<float> raw, z, beta, decay, conv_w, norm_w, dt_bias, a_log, conv_state, state;
  // Kept apart from the data and indexed in the order of the arrays above, from 0 for raw to 9 for
  // state, so a test can falsify a shape without touching the values, or a length without touching
  // the shape.
  std::vector<std::vector<std::int64_t>> shapes;
  float epsilon = 1e-6f;

  // The geometry must be valid here, since its dimensions are dereferenced at once; a test that
  // wants a bad one changes g afterwards. All arrays draw from one generator in turn, so a
  // different token count also changes every array filled after raw, even with the same seed.
  Step(QwenDeltaNetGeometry geometry, std::uint64_t tokens, unsigned seed) : g(geometry), T(tokens) {
    const auto d = *g.dimensions();
    std::mt19937 rng(seed);
    std::normal_distribution<float> n;
    auto fill = [&](std::vector<float>& v, std::size_t count, float scale) {
      v.resize(count);
      for (auto& x : v) x = scale * n(rng);
    };
    fill(raw, T * d.conv_width, 1.0f);
    fill(z, T * d.value_width, 1.0f);
    fill(beta, T * g.num_value_heads, 1.0f);
    fill(decay, T * g.num_value_heads, 1.0f);
    fill(conv_w, d.conv_state_len, 0.5f);
    fill(norm_w, g.value_head_dim, 1.0f);
    fill(dt_bias, g.num_value_heads, 0.5f);
    fill(a_log, g.num_value_heads, 0.5f);
    fill(conv_state, d.conv_state_len, 1.0f);
    fill(state, d.recurrent_state_len, 0.1f);
    const auto i = [](std::uint64_t v) { return static_cast<std::int64_t>(v); };
    shapes = {{i(T), i(d.conv_width)},  {i(T), i(d.value_width)}, {i(T), i(g.num_value_heads)},
              {i(T), i(g.num_value_heads)}, {i(d.conv_width), i(g.conv_kernel_dim)}, {i(g.value_head_dim)},
              {i(g.num_value_heads)},       {i(g.num_value_heads)},   {i(d.conv_width), i(g.conv_kernel_dim)},
              {i(g.num_value_heads), i(g.key_head_dim), i(g.value_head_dim)}};
  }

  // The order of data must match that of shapes, as entry k of both makes input k. The result
  // refers to this Step's arrays, so the Step has to outlive its use.
  QwenDeltaNetInputs inputs() const {
    const std::vector<float>* data[] = {&raw, &z, &beta, &decay, &conv_w, &norm_w, &dt_bias, &a_log, &conv_state, &state};
    TensorIn<float> in[10];
    for (int k = 0; k < 10; ++k) in[k] = TensorIn<float>{shapes[k], *data[k]};
    return {in[0], in[1], in[2], in[3], in[4], in[5], in[6], in[7], in[8], in[9], epsilon};
  }

  // Builds the kernel from g at each call, so a geometry altered after construction takes effect.
  Result<QwenDeltaNetOutput, OnnxKernelError> run() const { return QuarvelQwenDeltaNetKernel(g).run(inputs()); }
};

// Kernel width 3, 2 key heads, 6 value heads, key dimension 4 and value dimension 5. The value
// width is 6 × 5 = 30 and the convolution width 2 × (2 × 4) + 30 = 46, the numbers that appear in
// the expected messages below.
const QwenDeltaNetGeometry kSmall{3, 2, 6, 4, 5};

// A byte comparison, so signed zeros and NaN payloads count too, which == on floats would miss.
bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

TEST(QuarvelQwenDeltaNetKernel, ShapesThenValuesInOrder) {
  const std::string dn = "quarvel-onnx: DeltaNet ";
  struct Case {
    const char* what;
    std::function<void(Step&)> mutate;
    std::string text;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  // Several wrong shapes keep the right number of elements, such as [6, 2] for [2, 6] or [6, 5, 4]
  // for [6, 4, 5], so a check of lengths alone would let them pass. Lengths are broken by one
  // element: raw has 2 × 46 = 92 values and 91 after pop_back.
  const Case cases[] = {
      {"geometry", [](Step& s) { s.g.num_value_heads = 5; }, dn + "num_value_heads must be divisible by num_key_heads"},
      {"epsilon zero", [](Step& s) { s.epsilon = 0.0f; }, dn + "RMSNorm epsilon must be finite and positive"},
      {"epsilon negative", [](Step& s) { s.epsilon = -1e-6f; }, dn + "RMSNorm epsilon must be finite and positive"},
      {"epsilon inf", [=](Step& s) { s.epsilon = inf; }, dn + "RMSNorm epsilon must be finite and positive"},
      {"epsilon nan", [=](Step& s) { s.epsilon = nan; }, dn + "RMSNorm epsilon must be finite and positive"},
      // Epsilon before every shape.
      {"epsilon before shapes", [](Step& s) { s.epsilon = 0.0f; s.shapes[0] = {1}; },
       dn + "RMSNorm epsilon must be finite and positive"},
      {"raw rank", [](Step& s) { s.shapes[0] = {2, 46, 1}; }, dn + "raw_qkv shape [2, 46, 1] must be [tokens, 46]"},
      {"raw width", [](Step& s) { s.shapes[0] = {2, 45}; }, dn + "raw_qkv shape [2, 45] must be [tokens, 46]"},
      {"raw negative width", [](Step& s) { s.shapes[0] = {2, -46}; }, dn + "raw_qkv shape [2, -46] must be [tokens, 46]"},
      {"raw negative tokens", [](Step& s) { s.shapes[0] = {-1, 46}; }, dn + "raw_qkv token count must be nonnegative"},
      {"no tokens", [](Step& s) { s.shapes[0] = {0, 46}; }, dn + "token count must be positive"},
      {"raw length", [](Step& s) { s.raw.pop_back(); }, dn + "raw_qkv has 91 elements, expected 92"},
      {"z", [](Step& s) { s.shapes[1] = {2, 29}; }, dn + "z shape [2, 29] must be [2, 30]"},
      {"beta", [](Step& s) { s.shapes[2] = {6, 2}; }, dn + "beta_logits shape [6, 2] must be [2, 6]"},
      {"decay length", [](Step& s) { s.decay.push_back(0); }, dn + "decay_logits has 13 elements, expected 12"},
      {"conv weight", [](Step& s) { s.shapes[4] = {46, 3, 1}; }, dn + "conv_weight shape [46, 3, 1] must be [46, 3]"},
      {"conv state", [](Step& s) { s.shapes[8] = {3, 46}; }, dn + "conv_state shape [3, 46] must be [46, 3]"},
      {"state", [](Step& s) { s.shapes[9] = {6, 5, 4}; }, dn + "recurrent_state shape [6, 5, 4] must be [6, 4, 5]"},
      {"norm", [](Step& s) { s.shapes[5] = {1, 5}; }, dn + "norm_weight shape [1, 5] must be [5]"},
      {"dt bias", [](Step& s) { s.shapes[6] = {}; }, dn + "dt_bias shape [] must be [6]"},
      {"a_log length", [](Step& s) { s.a_log.pop_back(); }, dn + "a_log has 5 elements, expected 6"},
      // Every shape before any value.
      {"shapes before values", [=](Step& s) { s.a_log.pop_back(); s.conv_w[0] = nan; },
       dn + "a_log has 5 elements, expected 6"},
      {"nan a_log", [=](Step& s) { s.a_log[2] = nan; }, dn + "preserved parameters must be finite"},
      {"inf conv weight", [=](Step& s) { s.conv_w[7] = -inf; }, dn + "preserved parameters must be finite"},
      {"nan norm", [=](Step& s) { s.norm_w[0] = nan; }, dn + "preserved parameters must be finite"},
      {"nan dt_bias", [=](Step& s) { s.dt_bias[5] = nan; }, dn + "preserved parameters must be finite"},
      // Non-finite projections and states are not errors.
      {"nan beta", [=](Step& s) { s.beta[1] = nan; }, "<ok>"},
      {"inf state", [=](Step& s) { s.state[3] = inf; s.raw[0] = nan; s.z[0] = inf; }, "<ok>"},
  };
  for (const Case& c : cases) {
    // A new Step for each case keeps one mutation from leaking into the next.
    Step s(kSmall, 2, 1);
    c.mutate(s);
    EXPECT_EQ(error_text(s.run()), c.text) << c.what;
  }
}

// A NaN write strength spreads into its own head's state and output, and no other.
TEST(QuarvelQwenDeltaNetKernel, NonFiniteProjectionsPropagate) {
  Step s(kSmall, 1, 2);
  // With a single token, beta[h] belongs to head h, so this touches head 1 alone.
  s.beta[1] = std::numeric_limits<float>::quiet_NaN();
  const auto out = s.run();
  ASSERT_TRUE(out);
  // Each head owns 4 × 5 = 20 state values and 5 output values; head 1 starts at state index 20
  // and output index 5. The first value of each stands for the head.
  const std::uint64_t per_head = 4 * 5;
  for (std::uint64_t h = 0; h < 6; ++h) {
    const bool nan_state = std::isnan(out->next_recurrent[h * per_head]);
    const bool nan_out = std::isnan(out->normalized_core[h * 5]);
    EXPECT_EQ(nan_state, h == 1) << h;
    EXPECT_EQ(nan_out, h == 1) << h;
  }
}

// T tokens in one call, and T calls of one token with the states fed back, agree in every
// byte of all three outputs.
TEST(QuarvelQwenDeltaNetKernel, OneBlockEqualsStepByStep) {
  // The three geometries have 3, 3 and 1 value heads per key head, and kernel widths 3, 4 and 2.
  // Five tokens exceed each of these widths, so the block outlasts the columns that the
  // convolution state holds.
  for (const QwenDeltaNetGeometry& g : {kSmall, QwenDeltaNetGeometry{4, 1, 3, 8, 6}, QwenDeltaNetGeometry{2, 2, 2, 3, 3}}) {
    const std::uint64_t T = 5;
    const Step block(g, T, 3);
    const auto whole = block.run();
    ASSERT_TRUE(whole);
    const auto d = *g.dimensions();
    std::vector<float> conv = block.conv_state, state = block.state, core;
    for (std::uint64_t t = 0; t < T; ++t) {
      // Built for its one-token shapes only. The same seed does not give the block's weights,
      // because raw consumes fewer draws here, so all ten arrays are replaced below.
      Step one(g, 1, 3);
      one.raw.assign(block.raw.begin() + t * d.conv_width, block.raw.begin() + (t + 1) * d.conv_width);
      one.z.assign(block.z.begin() + t * d.value_width, block.z.begin() + (t + 1) * d.value_width);
      one.beta.assign(block.beta.begin() + t * g.num_value_heads, block.beta.begin() + (t + 1) * g.num_value_heads);
      one.decay.assign(block.decay.begin() + t * g.num_value_heads, block.decay.begin() + (t + 1) * g.num_value_heads);
      one.conv_w = block.conv_w;
      one.norm_w = block.norm_w;
      one.dt_bias = block.dt_bias;
      one.a_log = block.a_log;
      one.conv_state = conv;
      one.state = state;
      auto step = one.run();
      ASSERT_TRUE(step);
      // Feeding both states back is what makes the separate calls one sequence; after the last
      // token they must equal the states the whole block returned.
      conv = step->next_conv;
      state = step->next_recurrent;
      // Rows are appended in token order, the layout of the block's own core.
      core.insert(core.end(), step->normalized_core.begin(), step->normalized_core.end());
    }
    EXPECT_TRUE(same_bits(whole->normalized_core, core));
    EXPECT_TRUE(same_bits(whole->next_conv, conv));
    EXPECT_TRUE(same_bits(whole->next_recurrent, state));
  }
}

// From zero states one token leaves raw_qkv in the last column of the convolution state,
// and makes each head's state the rank-one update delta × normalised k.
TEST(QuarvelQwenDeltaNetKernel, FirstTokenFromZeroStates) {
  Step s(kSmall, 1, 4);
  std::fill(s.conv_state.begin(), s.conv_state.end(), 0.0f);
  std::fill(s.state.begin(), s.state.end(), 0.0f);
  const auto out = s.run();
  ASSERT_TRUE(out);
  // Column k of channel c lies at c * 3 + k. The comparison is exact because the column holds raw
  // unchanged, with no arithmetic to round it.
  for (std::uint64_t c = 0; c < 46; ++c) {
    EXPECT_EQ(out->next_conv[c * 3 + 0], 0.0f);
    EXPECT_EQ(out->next_conv[c * 3 + 1], 0.0f);
    EXPECT_EQ(out->next_conv[c * 3 + 2], s.raw[c]);
  }
  // Rank one: every row j of head h's state is a multiple of the same value row.
  for (std::uint64_t h = 0; h < 6; ++h) {
    const float* S = out->next_recurrent.data() + h * 20;
    for (std::uint64_t j = 1; j < 4; ++j) {
      for (std::uint64_t i = 1; i < 5; ++i) {
        // Compares cross products instead of ratios, which avoids dividing by a small entry: for j
        // = 1 and i = 2 it is S[7] * S[0] against S[5] * S[2]. Row 0 and column 0 are skipped
        // because they make both sides identical. The tolerance covers the rounding of each entry.
        EXPECT_NEAR(S[j * 5 + i] * S[0], S[j * 5] * S[i], 1e-5f) << h << " " << j << " " << i;
      }
    }
  }
}

// The softplus cut-over: above 20 strictly x itself, at 20 log1p(exp(20)); visible through
// the decay of a state that no update touches (beta of -inf writes nothing).
TEST(QuarvelQwenDeltaNetKernel, SoftplusCutOver) {
  // One value above the cut-over, one exactly on it and one well below. The seed is the same each
  // time, so the three runs differ only in the decay logit.
  for (const float x : {25.0f, 20.0f, -3.0f}) {
    Step s(QwenDeltaNetGeometry{2, 1, 1, 2, 2}, 1, 5);
    s.decay[0] = x;
    // A zero bias leaves the decay logit alone as the softplus argument. With a_log at -4 the rate
    // is exp(-4), about 0.018, so even x = 25 gives a factor near exp(-0.46) = 0.63 and not one
    // close to zero.
    s.dt_bias[0] = 0.0f;
    s.a_log[0] = -4.0f;
    s.beta[0] = -std::numeric_limits<float>::infinity();
    const auto out = s.run();
    ASSERT_TRUE(out);
    const float softplus = x > 20.0f ? x : std::log1p(std::exp(x));
    // Worked out in float, like the kernel's values, because the four state entries (1 head × 2 ×
    // 2) are then compared for exact equality.
    const float g = std::exp(softplus * -std::exp(-4.0f));
    for (std::size_t e = 0; e < 4; ++e) EXPECT_EQ(out->next_recurrent[e], s.state[e] * g) << x;
  }
}

}  // namespace
}  // namespace quarvel
