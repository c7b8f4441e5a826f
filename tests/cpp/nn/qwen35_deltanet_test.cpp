/*
 * Tests a DeltaNet mixer layer: what its factory refuses, how its cache stages and commits a step,
 * and whether its arithmetic matches the definition bit for bit. Most tests build a small mixer
 * from seeded random weights, run a forward that writes into the staged half of a cache, then
 * commit or discard that step and compare states. Two plainly written reference loops, one for the
 * convolution and one for the recurrence, serve as the expected result for the layer's own
 * kernels. Float results are mostly compared by bits, so the order and grouping of operations in
 * the references is part of what is tested.
 */
#include "nn/layers/qwen35_deltanet.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "layer_fixtures.hpp"
#include "support/error_text.hpp"

namespace quarvel {
namespace {

using testing::error_text;
using testing::cpu;
using testing::exact;
using testing::exact_or_quantized;
using testing::expect_same_bits;
using testing::quantized;
using testing::random_values;
using testing::tiny_text_config;

// Builds a weight set whose shapes follow from c, so create accepts it when c is valid. Each
// tensor gets its own seed offset, which keeps equally sized tensors from holding equal values.
// The same arguments give the same weights again.
Qwen35DeltaNetWeights weights_for(const Qwen35TextConfig& c, std::uint32_t seed, bool quantized_mode = false) {
  const std::uint64_t h = c.hidden_size, K = c.delta_net.conv_kernel_dim;
  // Widened to 64 bits before the multiplication, so the product is not computed in a narrower
  // type.
  const std::uint64_t key_dim = std::uint64_t{c.delta_net.num_key_heads} * c.delta_net.key_head_dim;
  const std::uint64_t value_dim = std::uint64_t{c.delta_net.num_value_heads} * c.delta_net.value_head_dim;
  // Query and key have the same width and value follows them, hence 2 * key_dim + value_dim. For
  // the tiny configuration that is 2 * 16 + 64 = 96 channels.
  const std::uint64_t conv_dim = 2 * key_dim + value_dim, nv = c.delta_net.num_value_heads;
  // One flag picks the kind for all five projections, because create refuses a set that mixes
  // activation arithmetic modes.
  const auto proj = [&](std::uint64_t rows, std::uint64_t cols, std::uint32_t s) {
    return exact_or_quantized(quantized_mode, rows, cols, s);
  };
  // Fields are filled by position. The two nv-sized vectors have equal length, as do the two nv by
  // h projections, so a swapped pair would still pass the shape checks.
  return Qwen35DeltaNetWeights{
      random_values(conv_dim * K, seed, -0.5f, 0.5f),
      random_values(c.delta_net.value_head_dim, seed + 1, 0.5f, 1.5f),
      random_values(nv, seed + 2, -1.0f, 1.0f),
      random_values(nv, seed + 3, -2.0f, 1.0f),
      proj(conv_dim, h, seed + 4),
      proj(value_dim, h, seed + 5),
      proj(nv, h, seed + 6),
      proj(nv, h, seed + 7),
      proj(h, value_dim, seed + 8),
  };
}

// Two calls with equal arguments give mixers with equal weights but separate identities;
// StepChecksInOrder depends on that. c must be a configuration that create accepts.
Qwen35DeltaNet make_mixer(const Qwen35TextConfig& c, std::uint32_t seed = 1, bool quantized_mode = false) {
  auto m = Qwen35DeltaNet::create(c, weights_for(c, seed, quantized_mode));
  EXPECT_TRUE(m) << error_text(m);
  return std::move(*m);
}

// ---- construction ----

TEST(Qwen35DeltaNet, ConfigurationChecksInOrder) {
  using Mutate = void (*)(Qwen35TextConfig&);
  struct Case {
    Mutate mutate;
    std::string message;
  };
  // Each case breaks one rule in an otherwise valid configuration. The list runs from zero sizes
  // through head grouping and numeric semantics to epsilon and width overflow.
  const std::vector<Case> cases = {
      {[](Qwen35TextConfig& c) { c.hidden_size = 0; }, "hidden_size must be non-zero"},
      {[](Qwen35TextConfig& c) { c.max_position_embeddings = 0; }, "max_position_embeddings must be non-zero"},
      {[](Qwen35TextConfig& c) { c.delta_net.conv_kernel_dim = 0; }, "linear_conv_kernel_dim must be non-zero"},
      {[](Qwen35TextConfig& c) { c.delta_net.num_key_heads = 0; }, "linear_num_key_heads must be non-zero"},
      {[](Qwen35TextConfig& c) { c.delta_net.num_value_heads = 0; }, "linear_num_value_heads must be non-zero"},
      {[](Qwen35TextConfig& c) { c.delta_net.key_head_dim = 0; }, "linear_key_head_dim must be non-zero"},
      {[](Qwen35TextConfig& c) { c.delta_net.value_head_dim = 0; }, "linear_value_head_dim must be non-zero"},
      {[](Qwen35TextConfig& c) { c.delta_net.num_value_heads = 5; },
       "DeltaNet value heads must form integral query/key repeat groups"},
      {[](Qwen35TextConfig& c) { c.delta_net.state_arithmetic_dtype = Qwen35Dtype::Bfloat16; },
       "unsupported Qwen3.5 DeltaNet numeric or cache semantics"},
      {[](Qwen35TextConfig& c) { c.delta_net.output_gate = Qwen35OutputGate::Sigmoid; },
       "unsupported Qwen3.5 DeltaNet numeric or cache semantics"},
      {[](Qwen35TextConfig& c) {
         c.delta_net.gated_norm_weight_semantics = Qwen35NormWeightSemantics::ZeroCenteredOnePlusWeight;
       },
       "unsupported Qwen3.5 DeltaNet numeric or cache semantics"},
      {[](Qwen35TextConfig& c) { c.use_cache = false; }, "unsupported Qwen3.5 DeltaNet numeric or cache semantics"},
      {[](Qwen35TextConfig& c) { c.rms_norm_eps = 0.0; },
       "DeltaNet RMSNorm epsilon must be a finite positive f32 value"},
      {[](Qwen35TextConfig& c) { c.rms_norm_eps = 0x1p-151; },
       "DeltaNet RMSNorm epsilon must be a finite positive f32 value"},
      {[](Qwen35TextConfig& c) { c.rms_norm_eps = 1e39; },
       "DeltaNet RMSNorm epsilon must be a finite positive f32 value"},
      {[](Qwen35TextConfig& c) { c.rms_norm_eps = std::numeric_limits<double>::infinity(); },
       "DeltaNet RMSNorm epsilon must be a finite positive f32 value"},
      {[](Qwen35TextConfig& c) {
         // The key width (2^32 - 1)^2 = 2^64 - 2^33 + 1 still fits in 64 bits; doubling it for
         // query plus key does not. The value head count is raised too, so that the repeat group
         // stays integral and the earlier grouping check passes.
         c.delta_net.num_key_heads = c.delta_net.num_value_heads = c.delta_net.key_head_dim = 0xFFFFFFFFu;
       },
       "Qwen3.5 query plus key width overflow"},
  };
  for (const auto& c : cases) {
    auto config = tiny_text_config();
    c.mutate(config);
    // The weights come from the unmodified configuration, so several cases also have shapes that
    // disagree with the mutated one. Getting the configuration error shows that those checks come
    // before the weight checks. It also avoids sizing tensors from the overflowing case.
    const auto r = Qwen35DeltaNet::create(config, weights_for(tiny_text_config(), 1));
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().kind, NnError::Kind::HfConfigKey) << c.message;
    EXPECT_EQ(r.error().message(), "missing or mistyped HF config key: " + c.message);
  }
  // An epsilon just above 2^-150 rounds to the smallest subnormal and is accepted.
  auto config = tiny_text_config();
  // This is 0.75 times the smallest subnormal, so it rounds up to 2^-149 rather than down to zero.
  config.rms_norm_eps = 0x1.8p-150;
  EXPECT_TRUE(Qwen35DeltaNet::create(config, weights_for(config, 1)));
}

TEST(Qwen35DeltaNet, WeightChecksInOrder) {
  const auto c = tiny_text_config();
  using Mutate = void (*)(Qwen35DeltaNetWeights&);
  struct Case {
    Mutate mutate;
    NnError error;
  };
  // In shape_mismatch the expected size comes first and the actual one second. Rows are tried
  // before columns: 95 rows give (96, 95), while 96 rows with 31 columns give (32, 31).
  const std::vector<Case> cases = {
      {[](Qwen35DeltaNetWeights& w) { w.in_proj_qkv = exact(95, 32, 9); }, NnError::shape_mismatch(96, 95)},
      {[](Qwen35DeltaNetWeights& w) { w.in_proj_qkv = exact(96, 31, 9); }, NnError::shape_mismatch(32, 31)},
      {[](Qwen35DeltaNetWeights& w) { w.in_proj_z = exact(64, 33, 9); }, NnError::shape_mismatch(32, 33)},
      {[](Qwen35DeltaNetWeights& w) { w.in_proj_b = exact(3, 32, 9); }, NnError::shape_mismatch(4, 3)},
      {[](Qwen35DeltaNetWeights& w) { w.in_proj_a = exact(4, 16, 9); }, NnError::shape_mismatch(32, 16)},
      {[](Qwen35DeltaNetWeights& w) { w.out_proj = exact(32, 32, 9); }, NnError::shape_mismatch(64, 32)},
      {[](Qwen35DeltaNetWeights& w) {
         // The 64 rows are correct, so the zero column count is what gets reported.
         w.in_proj_z = Projection(TernaryLinear::from_parts(std::vector<float>(64, 1.0f), std::make_unique<CpuBuffer>(),
                                                            64, 0, TernaryFormat::Tq2_0));
       },
       NnError::shape_mismatch(32, 0)},
      // Each projection's parameters are checked right after its shape, before the modes.
      {[](Qwen35DeltaNetWeights& w) {
         std::vector<float> scales(64, 1.0f);
         // One bad row scale among 64 is enough for refusal, though the shape itself is right.
         scales[7] = std::numeric_limits<float>::infinity();
         w.in_proj_z = Projection(*TernaryLinear::with_row_scales(cpu(), std::vector<Trit>(64 * 32, 1), 64, 32, scales));
       },
       NnError::backend("ternary projection scales contain a non-finite value")},
      {[](Qwen35DeltaNetWeights& w) { w.in_proj_b = quantized(4, 32, 9); },
       NnError::hf_config_key("DeltaNet projections must use one activation arithmetic mode")},
      {[](Qwen35DeltaNetWeights& w) { w.conv1d.pop_back(); }, NnError::shape_mismatch(384, 383)},
      {[](Qwen35DeltaNetWeights& w) { w.norm.push_back(1); }, NnError::shape_mismatch(16, 17)},
      {[](Qwen35DeltaNetWeights& w) { w.dt_bias.clear(); }, NnError::shape_mismatch(4, 0)},
      {[](Qwen35DeltaNetWeights& w) { w.A_log.resize(5); }, NnError::shape_mismatch(4, 5)},
      {[](Qwen35DeltaNetWeights& w) { w.norm[3] = std::numeric_limits<float>::quiet_NaN(); },
       NnError::backend("Qwen3.5 DeltaNet auxiliary weights contain a non-finite value")},
      {[](Qwen35DeltaNetWeights& w) { w.A_log[1] = std::numeric_limits<float>::infinity(); },
       NnError::backend("Qwen3.5 DeltaNet auxiliary weights contain a non-finite value")},
      {[](Qwen35DeltaNetWeights& w) { w.A_log[2] = 89.0f; },
       NnError::backend("Qwen3.5 DeltaNet A_log exponent overflows fp32")},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // A fresh valid set for each case, so one mutation cannot carry over into the next and create
    // can take the weights by move.
    auto w = weights_for(c, 1);
    cases[i].mutate(w);
    const auto r = Qwen35DeltaNet::create(c, std::move(w));
    ASSERT_FALSE(r) << i;
    EXPECT_EQ(r.error(), cases[i].error) << i << ": " << r.error().message();
  }
  // A whole quantized set is accepted and reports its mode.
  auto q = Qwen35DeltaNet::create(c, weights_for(c, 1, true));
  ASSERT_TRUE(q) << error_text(q);
  EXPECT_EQ(q->activation_mode(), ActivationArithmetic::Quantized);
  EXPECT_EQ(make_mixer(c).activation_mode(), ActivationArithmetic::Exact);
}

// ---- cache ----

TEST(Qwen35DeltaNet, NewCacheIsZeroedIdleAtPositionZero) {
  const auto m = make_mixer(tiny_text_config());
  auto cache = m.new_cache();
  ASSERT_TRUE(cache);
  EXPECT_EQ(cache->position(), 0u);
  EXPECT_FALSE(cache->is_staged());
  // 96 channels times a kernel of 4. The recurrent state below holds 4 value heads of 8 by 16
  // entries, which makes 512.
  EXPECT_EQ(cache->conv_state().size(), 384u);
  EXPECT_EQ(cache->staged_conv_state().size(), 384u);
  EXPECT_EQ(cache->recurrent_state().size(), 512u);
  EXPECT_EQ(cache->staged_recurrent_state().size(), 512u);
  // Comparing bits also rules out negative zero, which would compare equal to 0.0f.
  for (float v : cache->conv_state()) EXPECT_EQ(testing::f32_bits(v), 0u);
  for (float v : cache->recurrent_state()) EXPECT_EQ(testing::f32_bits(v), 0u);
}

TEST(Qwen35DeltaNet, StagingCommitAndDiscard) {
  const auto m = make_mixer(tiny_text_config());
  auto cache = *m.new_cache();
  cache.commit_staged();  // idle: nothing happens
  EXPECT_EQ(cache.position(), 0u);
  const auto x = random_values(3 * 32, 5);
  std::vector<float> y(3 * 32);
  ASSERT_TRUE(m.forward_staged(cache, cpu(), x, 3, y));
  EXPECT_TRUE(cache.is_staged());
  EXPECT_EQ(cache.staged_position(), 3u);
  EXPECT_EQ(cache.position(), 0u);
  for (float v : cache.recurrent_state()) ASSERT_EQ(v, 0.0f);  // committed copy untouched
  // Copied because the accessor gives a view of the cache's own storage, which later steps may
  // change.
  const std::vector<float> staged(cache.staged_recurrent_state().begin(), cache.staged_recurrent_state().end());

  // A second step is refused and the staged step stays as it was.
  std::vector<float> x1 = random_values(32, 6), y1(32);
  // The committed position is still 0 and one token is a valid length, so the pending step is the
  // only ground for refusal.
  const auto again = m.forward_staged(cache, cpu(), x1, 1, y1);
  EXPECT_EQ(error_text(again), "backend error: Qwen3.5 DeltaNet cache already has a staged forward");
  EXPECT_EQ(cache.staged_position(), 3u);
  expect_same_bits(cache.staged_recurrent_state(), staged, "staged state after refusal");

  cache.commit_staged();
  EXPECT_FALSE(cache.is_staged());
  EXPECT_EQ(cache.position(), 3u);
  expect_same_bits(cache.recurrent_state(), staged, "committed after commit");
  const std::vector<float> committed(cache.recurrent_state().begin(), cache.recurrent_state().end());

  // Runs a real step before discarding, so the check covers a staged half that differs from the
  // committed one.
  ASSERT_TRUE(m.forward_staged(cache, cpu(), x1, 1, y1));
  cache.discard_staged();
  EXPECT_FALSE(cache.is_staged());
  EXPECT_EQ(cache.position(), 3u);
  expect_same_bits(cache.recurrent_state(), committed, "committed after discard");
}

TEST(Qwen35DeltaNet, StepChecksInOrder) {
  auto config = tiny_text_config();
  config.max_position_embeddings = 8;
  const auto m = make_mixer(config);
  // A cache is tied to the mixer that made it, not merely to matching sizes.
  const auto twin = make_mixer(config);  // identical geometry and weights seed, another identity
  auto foreign = *twin.new_cache();
  const auto x = random_values(2 * 32, 7);
  std::vector<float> y(2 * 32);
  EXPECT_EQ(error_text(m.forward_staged(foreign, cpu(), x, 2, y)),
            "backend error: Qwen3.5 DeltaNet cache belongs to a different mixer");

  auto cache = *m.new_cache();
  // A forward needs at least one token, so the mismatch reads expected 1, got 0, even with empty
  // spans.
  EXPECT_EQ(m.forward_staged(cache, cpu(), {}, 0, {}).error(), NnError::shape_mismatch(1, 0));
  std::vector<float> short_x(2 * 32 - 1), short_y(2 * 32 - 1);
  EXPECT_EQ(m.forward_staged(cache, cpu(), short_x, 2, y).error(), NnError::shape_mismatch(64, 63));
  EXPECT_EQ(m.forward_staged(cache, cpu(), x, 2, short_y).error(), NnError::shape_mismatch(64, 63));
  const auto nine = random_values(9 * 32, 8);
  std::vector<float> y9(9 * 32);
  // Nine tokens from position 0 would end past the limit of 8. The error carries the limit and the
  // position that would have been reached.
  EXPECT_EQ(m.forward_staged(cache, cpu(), nine, 9, y9).error(), NnError::shape_mismatch(8, 9));
  // None of the refused calls may leave a step pending; otherwise the valid prefill that follows
  // would be rejected.
  EXPECT_FALSE(cache.is_staged());

  // Seven tokens of prefill, then one more, then the limit.
  const auto seven = random_values(7 * 32, 9);
  std::vector<float> y7(7 * 32), y1(32);
  ASSERT_TRUE(m.forward_staged(cache, cpu(), seven, 7, y7));
  cache.commit_staged();
  // Two more tokens would also pass the limit, 7 + 2 = 9 against 8. The continuation error wins,
  // so that rule is checked before the position limit.
  EXPECT_EQ(m.forward_staged(cache, cpu(), x, 2, y).error(),
            NnError::hf_config_key("DeltaNet cached continuation must contain exactly one token"));
  const auto one = random_values(32, 10);
  ASSERT_TRUE(m.forward_staged(cache, cpu(), one, 1, y1));
  cache.commit_staged();
  EXPECT_EQ(cache.position(), 8u);
  // The cache is exactly full at 8, so even a single token fails with the would-be position 9.
  EXPECT_EQ(m.forward_staged(cache, cpu(), one, 1, y1).error(), NnError::shape_mismatch(8, 9));
}

TEST(Qwen35DeltaNet, LongPrefillAtPositionZero) {
  const auto m = make_mixer(tiny_text_config());
  auto cache = *m.new_cache();
  const auto x = random_values(17 * 32, 11);
  std::vector<float> y(17 * 32);
  // The one-token rule applies only once the position has left zero, so a first call may carry
  // many tokens, here more than four times the kernel length.
  ASSERT_TRUE(m.forward_staged(cache, cpu(), x, 17, y));
  EXPECT_EQ(cache.staged_position(), 17u);
}

// ---- the step against its definition ----

// The convolution and recurrence exactly as defined: channel by channel, then head by head
// and column by column.
void literal_conv(const Qwen35DeltaNet& m, std::span<const float> fused, std::uint64_t n, std::vector<float>& window,
                  std::vector<float>& out) {
  const auto& g = m.geometry();
  // The window holds K inputs per channel, oldest first, and is updated in place so that history
  // carries over from one token to the next.
  const std::uint64_t K = g.conv_kernel_dim;
  for (std::uint64_t t = 0; t < n; ++t) {
    for (std::uint64_t c = 0; c < g.conv_dim; ++c) {
      float* w = window.data() + c * K;
      // Drops the oldest input: with K = 4, [a, b, c, d] becomes [b, c, d, x] once the new value
      // is stored. Writing the bound as j + 1 < K makes the loop a no-op for K = 1.
      for (std::uint64_t j = 0; j + 1 < K; ++j) w[j] = w[j + 1];
      w[K - 1] = fused[t * g.conv_dim + c];
      float acc = 0.0f;
      // The sum runs from oldest to newest. Float addition is not associative, so another order
      // could change the last bits.
      for (std::uint64_t j = 0; j < K; ++j) acc = acc + (w[j] * m.weights().conv1d[c * K + j]);
      // SiLU activation: the sum times its own sigmoid.
      out[t * g.conv_dim + c] = acc * (1.0f / (std::exp(-acc) + 1.0f));
    }
  }
}

// Advances S in place over n tokens and writes both the raw head outputs (rec) and the normalized,
// gated ones (gated). Tokens must run in order, since each reads the state left by the previous
// one.
void literal_recurrence(const Qwen35DeltaNet& m, std::span<const float> conv, std::span<const float> z,
                        std::span<const float> b, std::span<const float> a, std::uint64_t n, std::vector<float>& S,
                        std::vector<float>& rec, std::vector<float>& gated) {
  const auto& g = m.geometry();
  const std::uint64_t dk = g.key_head_dim, dv = g.value_head_dim, nv = g.num_value_heads;
  // Several value heads share one key head. With 4 value and 2 key heads the group is 2, so value
  // heads 0 and 1 use key head 0, and heads 2 and 3 use key head 1.
  const std::uint64_t group = nv / g.num_key_heads;
  const float scale = 1.0f / std::sqrt(static_cast<float>(dk));
  for (std::uint64_t t = 0; t < n; ++t) {
    for (std::uint64_t h = 0; h < nv; ++h) {
      const std::uint64_t kh = h / group;
      // Each convolved row is laid out as queries, keys, values. In the tiny configuration value
      // head 3 has key head 1, so its query starts at 8, its key at 16 + 8 = 24 and its value at
      // 32 + 48 = 80, ending at 96.
      const float* q = conv.data() + t * g.conv_dim + kh * dk;
      const float* k = conv.data() + t * g.conv_dim + g.key_dim + kh * dk;
      const float* v = conv.data() + t * g.conv_dim + 2 * g.key_dim + h * dv;
      float sq = 0.0f, sk = 0.0f;
      for (std::uint64_t l = 0; l < dk; ++l) sq = sq + q[l] * q[l];
      for (std::uint64_t l = 0; l < dk; ++l) sk = sk + k[l] * k[l];
      // The 1e-6 inside the root keeps the factor finite for an all-zero vector, where it becomes
      // about 1000.
      const float inv_q = 1.0f / std::sqrt(sq + 1e-6f);
      const float inv_k = 1.0f / std::sqrt(sk + 1e-6f);
      const float beta = 1.0f / (std::exp(-b[t * nv + h]) + 1.0f);
      const float A = std::exp(m.weights().A_log[h]);
      const float x = a[t * nv + h] + m.weights().dt_bias[h];
      // Softplus. Above 20 the exact form equals x in f32 anyway, and using x directly avoids the
      // overflow of exp near 88.7.
      const float sp = x > 20.0f ? x : std::log1p(std::exp(x));
      // A and sp are not negative, so the factor stays between 0 and 1 and the state can only
      // shrink here.
      const float decay = std::exp(sp * (-A));
      float* Sh = S.data() + h * dk * dv;
      // The whole head decays before any column is read, so the prediction below already uses the
      // decayed state.
      for (std::uint64_t i = 0; i < dk * dv; ++i) Sh[i] = Sh[i] * decay;
      for (std::uint64_t col = 0; col < dv; ++col) {
        float kv = 0.0f;
        // What the state currently recalls for this key in this column. S is stored with dk rows
        // and dv columns, hence the index l * dv + col.
        for (std::uint64_t l = 0; l < dk; ++l) kv = kv + ((inv_k * k[l]) * Sh[l * dv + col]);
        const float delta = beta * (v[col] - kv);
        // Moves the recalled value towards v by the share beta. At beta near 0 the state only
        // decays.
        for (std::uint64_t l = 0; l < dk; ++l) Sh[l * dv + col] = Sh[l * dv + col] + (delta * (inv_k * k[l]));
        float y = 0.0f;
        // Reads the state after the update, so a token's output already includes its own write.
        // The grouping (scale * inv_q) * q[l] fixes the rounding.
        for (std::uint64_t l = 0; l < dk; ++l) y = y + (((scale * inv_q) * q[l]) * Sh[l * dv + col]);
        rec[t * g.value_dim + h * dv + col] = y;
      }
    }
    for (std::uint64_t h = 0; h < nv; ++h) {
      const float* y = rec.data() + t * g.value_dim + h * dv;
      float ss = 0.0f;
      for (std::uint64_t col = 0; col < dv; ++col) ss = ss + y[col] * y[col];
      // RMS normalization over one head's dv values, with epsilon added to the mean square inside
      // the root. The norm weights are indexed by column alone, so all heads share them.
      const float r = 1.0f / std::sqrt(m.rms_norm_eps() + ss / static_cast<float>(dv));
      for (std::uint64_t col = 0; col < dv; ++col) {
        const float zz = z[t * g.value_dim + h * dv + col];
        gated[t * g.value_dim + h * dv + col] =
            ((y[col] * r) * m.weights().norm[col]) * (zz * (1.0f / (std::exp(-zz) + 1.0f)));
      }
    }
  }
}

TEST(Qwen35DeltaNet, ConvolutionAndRecurrenceFollowTheDefinitionBitwise) {
  const auto m = make_mixer(tiny_text_config(), 3);
  const auto& g = m.geometry();
  const std::uint64_t n = 5;
  const auto fused = random_values(n * g.conv_dim, 20, -2.0f, 2.0f);
  auto z = random_values(n * g.value_dim, 21, -3.0f, 3.0f);
  auto b = random_values(n * g.num_value_heads, 22, -3.0f, 3.0f);
  auto a = random_values(n * g.num_value_heads, 23, -3.0f, 3.0f);
  // The softplus cut-over on both sides: dt_bias + a = 25 and 20 exactly.
  a[0] = 25.0f - m.weights().dt_bias[0];
  // The asserts below confirm that subtracting and re-adding the bias gives exactly 25 and 20, so
  // head 1 sits right on the threshold, where the strict comparison still takes the log form.
  a[1] = 20.0f - m.weights().dt_bias[1];
  ASSERT_EQ(a[0] + m.weights().dt_bias[0], 25.0f);
  ASSERT_EQ(a[1] + m.weights().dt_bias[1], 20.0f);
  // Starting from a random window instead of zeros makes the earlier history count. Five tokens
  // against a kernel of 4 also replace that history completely.
  std::vector<float> window = random_values(g.conv_state_len, 24), window_ref = window;
  std::vector<float> conv(n * g.conv_dim), conv_ref(n * g.conv_dim);
  m.depthwise_causal_conv(fused, n, window, conv);
  literal_conv(m, fused, n, window_ref, conv_ref);
  expect_same_bits(conv, conv_ref, "convolved");
  expect_same_bits(window, window_ref, "window");

  std::vector<float> S = random_values(g.recurrent_state_len, 25), S_ref = S;
  std::vector<float> rec(n * g.value_dim), gated(n * g.value_dim), rec_ref(rec.size()), gated_ref(gated.size());
  m.recurrent_forward(conv, z, b, a, n, S, rec, gated);
  // Both versions take the layer's own convolved output, so a difference here points to the
  // recurrence alone.
  literal_recurrence(m, conv, z, b, a, n, S_ref, rec_ref, gated_ref);
  expect_same_bits(S, S_ref, "state");
  expect_same_bits(rec, rec_ref, "recurrent output");
  expect_same_bits(gated, gated_ref, "gated output");
}

TEST(Qwen35DeltaNet, SoftplusIsLinearOnlyAboveTwenty) {
  // One head of one key and one value, state 1: y = q̂ × (g + β (v − g k̂) k̂), so the decay
  // g = expf(-sp) shows which softplus ran.
  auto c = tiny_text_config();
  c.hidden_size = 4;
  // All sizes and the kernel are 1, so conv_dim is 1 + 1 + 1 = 3 and the state is a single number.
  c.delta_net = {1, 1, 1, 1, 1, Qwen35Dtype::Float32, Qwen35OutputGate::Swish,
                 Qwen35NormWeightSemantics::UnitCenteredDirectWeight};
  // Zero A_log gives a rate of exp(0) = 1, and zero dt_bias makes the softplus input equal to a,
  // so the decay is exp(-softplus(a)).
  Qwen35DeltaNetWeights w{{1, 1, 1}, {1}, {0}, {0},
                          exact(3, 4, 1), exact(1, 4, 2), exact(1, 4, 3), exact(1, 4, 4), exact(4, 1, 5)};
  auto m = Qwen35DeltaNet::create(c, std::move(w));
  ASSERT_TRUE(m) << error_text(m);
  for (const float x : {100.0f, 25.0f, 20.0f, 10.0f}) {
    const std::vector<float> conv = {1.0f, 1.0f, 0.0f}, z = {0.0f}, b = {-100.0f}, a = {x};  // β ≈ 0
    std::vector<float> S = {1.0f}, rec(1), gated(1);
    m->recurrent_forward(conv, z, b, a, 1, S, rec, gated);
    const float sp = x > 20.0f ? x : std::log1p(std::exp(x));
    const float decay = std::exp(sp * -1.0f);
    const float inv = 1.0f / std::sqrt(1.0f + 1e-6f);
    // exp(100) overflows to infinity in f32, so beta is exactly 0 and the updated state equals the
    // decay.
    const float beta = 1.0f / (std::exp(100.0f) + 1.0f);
    const float kv = (inv * 1.0f) * decay;
    const float updated = decay + (beta * (0.0f - kv)) * (inv * 1.0f);
    EXPECT_EQ(testing::f32_bits(S[0]), testing::f32_bits(updated)) << x;
    EXPECT_EQ(testing::f32_bits(rec[0]), testing::f32_bits(((1.0f * inv) * 1.0f) * updated)) << x;
  }
  // At 20 and 25 the two forms round alike in f32; at 100 the log form overflows (the state
  // would decay to 0, not to expf(-100)) and at 10 the linear one is off.
  EXPECT_GT(std::exp(-100.0f), 0.0f);
  EXPECT_NE(std::log1p(std::exp(10.0f)), 10.0f);
}

// Bitwise equality means that a token's output and the state after it do not depend on how many
// tokens shared the call. Both arithmetic modes have to meet this.
TEST(Qwen35DeltaNet, PrefillEqualsSingleTokenStepsBitwise) {
  for (const bool quantized_mode : {false, true}) {
    const auto m = make_mixer(tiny_text_config(), 4, quantized_mode);
    const std::uint64_t n = 6;
    const auto x = random_values(n * 32, 30);
    auto prefill = *m.new_cache();
    std::vector<float> y_prefill(n * 32);
    ASSERT_TRUE(m.forward_staged(prefill, cpu(), x, n, y_prefill));
    prefill.commit_staged();

    auto steps = *m.new_cache();
    std::vector<float> y_steps(n * 32);
    for (std::uint64_t t = 0; t < n; ++t) {
      const auto r = m.forward_staged(steps, cpu(), std::span<const float>(x).subspan(t * 32, 32), 1,
                                      std::span<float>(y_steps).subspan(t * 32, 32));
      ASSERT_TRUE(r) << error_text(r);
      // Each step must be committed before the next, since a cache with a pending step refuses
      // another forward.
      steps.commit_staged();
    }
    const std::string label = quantized_mode ? "quantized " : "exact ";
    expect_same_bits(y_steps, y_prefill, label + "outputs");
    expect_same_bits(steps.recurrent_state(), prefill.recurrent_state(), label + "state");
    // Six tokens exceed the kernel of 4, so by the end both windows hold only inputs from this
    // run.
    expect_same_bits(steps.conv_state(), prefill.conv_state(), label + "window");
    EXPECT_EQ(steps.position(), n);
  }
}

}  // namespace
}  // namespace quarvel
