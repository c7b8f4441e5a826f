/*
 * Exercises a gated attention layer with grouped key/value heads on the CPU: binding a config to
 * widths, validating weights and running steps through a cache. weights_for and make_layer build a
 * layer from seeds, new_cache hands out a cache tied to that layer, and forward appends rows to it
 * while writing one output row per token. literal_prefill recomputes the step by hand from the
 * layer's own spec and weights, so forward can be compared with it bit for bit. The error tests
 * break a valid config, weight set or step and check which error comes back.
 */
#include "nn/layers/qwen35_full_attention.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "layer_fixtures.hpp"
#include "nn/ops/attention.hpp"
#include "nn/ops/rmsnorm.hpp"
#include "nn/ops/rope.hpp"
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

// Tiny config: hidden 32, 4 heads of 16, 2 kv heads, rotary 4: fused 128, query 64, kv 32.
Qwen35FullAttentionWeights weights_for(std::uint32_t seed, bool quantized_mode = false) {
  const auto proj = [&](std::uint64_t rows, std::uint64_t cols, std::uint32_t s) {
    return exact_or_quantized(quantized_mode, rows, cols, s);
  };
  // Six consecutive seeds give every weight its own contents, so swapping two of the same shape,
  // such as k_proj and v_proj, changes the result. The layer adds 1 to the norm weights, so -0.5
  // to 0.5 here means scales of 0.5 to 1.5.
  return Qwen35FullAttentionWeights{random_values(16, seed, -0.5f, 0.5f), random_values(16, seed + 1, -0.5f, 0.5f),
                                    proj(128, 32, seed + 2), proj(32, 32, seed + 3), proj(32, 32, seed + 4),
                                    proj(32, 64, seed + 5)};
}

// The weights keep the tiny shapes whatever c says, so c may differ from the tiny config just in
// fields that leave the widths alone, such as max_position_embeddings.
Qwen35FullAttention make_layer(std::uint32_t seed = 1, const Qwen35TextConfig& c = tiny_text_config()) {
  auto l = Qwen35FullAttention::create(c, weights_for(seed));
  EXPECT_TRUE(l) << error_text(l);
  return std::move(*l);
}

// Absolute positions counting up from first: (3, 2) gives {3, 4}.
std::vector<std::uint64_t> iota_positions(std::uint64_t first, std::uint64_t n) {
  std::vector<std::uint64_t> p(n);
  std::iota(p.begin(), p.end(), first);
  return p;
}

// Each case breaks a fresh tiny config. Some break more than one rule, which pins the order:
// rotary_dim 18 exceeds head_dim 16 and also disagrees with the partial factor, and the range
// message has to win.
TEST(AttentionSpec, BindChecksInOrder) {
  using Mutate = void (*)(Qwen35TextConfig&);
  struct Case {
    Mutate mutate;
    std::string message;
  };
  // Three query heads do not divide over 2 key/value heads, and a factor of 0.5 asks for 8 rotary
  // values of 16 where 4 are bound. NaN makes every ordered comparison false, so a plain test for
  // too large a difference would let it through. A theta of 1e39 is finite as a double but above
  // the f32 maximum of about 3.4e38.
  const std::vector<Case> cases = {
      {[](Qwen35TextConfig& c) { c.hidden_size = 0; }, "hidden_size must be non-zero"},
      {[](Qwen35TextConfig& c) { c.full_attention.num_heads = 0; }, "num_attention_heads must be non-zero"},
      {[](Qwen35TextConfig& c) { c.full_attention.num_key_value_heads = 0; }, "num_key_value_heads must be non-zero"},
      {[](Qwen35TextConfig& c) { c.full_attention.head_dim = 0; }, "head_dim must be non-zero"},
      {[](Qwen35TextConfig& c) { c.rope.rotary_dim = 0; }, "rotary_dim must be non-zero"},
      {[](Qwen35TextConfig& c) { c.max_position_embeddings = 0; }, "max_position_embeddings must be non-zero"},
      {[](Qwen35TextConfig& c) { c.full_attention.num_heads = 3; },
       "full-attention query heads must form integral GQA groups"},
      {[](Qwen35TextConfig& c) { c.rope.rotary_dim = 18; },
       "head_dim and rotary_dim must be even and rotary_dim must not exceed head_dim"},
      {[](Qwen35TextConfig& c) { c.rope.rotary_dim = 3; },
       "head_dim and rotary_dim must be even and rotary_dim must not exceed head_dim"},
      {[](Qwen35TextConfig& c) { c.full_attention.bias = true; },
       "unsupported Qwen3.5 full-attention numeric semantics"},
      {[](Qwen35TextConfig& c) { c.full_attention.dropout = 0.1; },
       "unsupported Qwen3.5 full-attention numeric semantics"},
      {[](Qwen35TextConfig& c) { c.full_attention.output_gate = Qwen35OutputGate::Swish; },
       "unsupported Qwen3.5 full-attention numeric semantics"},
      {[](Qwen35TextConfig& c) {
         c.full_attention.norm_weight_semantics = Qwen35NormWeightSemantics::UnitCenteredDirectWeight;
       },
       "unsupported Qwen3.5 full-attention numeric semantics"},
      {[](Qwen35TextConfig& c) { c.use_cache = false; }, "unsupported Qwen3.5 full-attention numeric semantics"},
      {[](Qwen35TextConfig& c) { c.rope.partial_rotary_factor = 0.5; },
       "partial_rotary_factor disagrees with the bound rotary dimension"},
      {[](Qwen35TextConfig& c) { c.rope.partial_rotary_factor = 0.0; },
       "partial_rotary_factor disagrees with the bound rotary dimension"},
      {[](Qwen35TextConfig& c) { c.rope.partial_rotary_factor = std::numeric_limits<double>::quiet_NaN(); },
       "partial_rotary_factor disagrees with the bound rotary dimension"},
      {[](Qwen35TextConfig& c) { c.rope.theta = 1e39; },
       "RoPE theta and RMSNorm epsilon must be finite positive f32 values"},
      {[](Qwen35TextConfig& c) { c.rms_norm_eps = -1e-6; },
       "RoPE theta and RMSNorm epsilon must be finite positive f32 values"},
      {[](Qwen35TextConfig& c) {
         // The earlier checks have to pass first: equal head counts group evenly, and an even
         // rotary_dim equal to head_dim matches factor 1. Heads times head_dim is (2^32 - 1)(2^32
         // - 2) = 2^64 - 3 * 2^32 + 2, which still fits in 64 bits; doubling it for the gates does
         // not.
         c.full_attention.num_heads = c.full_attention.num_key_value_heads = 0xFFFFFFFFu;
         c.full_attention.head_dim = 0xFFFFFFFEu;
         c.rope.rotary_dim = 0xFFFFFFFEu;
         c.rope.partial_rotary_factor = 1.0;
       },
       "Qwen3.5 fused query/gate width overflow"},
  };
  for (const auto& c : cases) {
    auto config = tiny_text_config();
    c.mutate(config);
    const auto r = AttentionSpec::bind(config);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error(), NnError::hf_config_key(c.message)) << r.error().message();
  }
  auto pinned = tiny_text_config();
  // 4 heads of 256 give 1024 query values, 2 key/value heads give 512, and the gates double the
  // queries to 2048. Rotary 64 of 256 is the same quarter as 4 of 16, so the partial factor can
  // stay.
  pinned.full_attention.head_dim = 256;
  pinned.rope.rotary_dim = 64;
  const auto bound = AttentionSpec::bind(pinned);
  ASSERT_TRUE(bound) << error_text(bound);
  EXPECT_EQ(bound->query_width, 1024u);
  EXPECT_EQ(bound->kv_width, 512u);
  EXPECT_EQ(bound->fused_width, 2048u);
  // 66 is even and below 256, so it passes the range check and fails against the factor, which
  // asks for 64.
  pinned.rope.rotary_dim = 66;
  EXPECT_EQ(error_text(AttentionSpec::bind(pinned)),
            "missing or mistyped HF config key: partial_rotary_factor disagrees with the bound rotary dimension");
}

TEST(Qwen35FullAttention, WeightChecksInOrder) {
  const auto spec = *AttentionSpec::bind(tiny_text_config());
  using Mutate = void (*)(Qwen35FullAttentionWeights&);
  struct Case {
    Mutate mutate;
    NnError error;
  };
  // shape_mismatch carries the required size first, then the size found. A q_proj of 64 rows would
  // hold queries without gates, and an o_proj of 128 columns would expect the fused width. The
  // quantized v_proj has the right shape, so its mode alone is refused.
  const std::vector<Case> cases = {
      {[](Qwen35FullAttentionWeights& w) { w.q_proj = exact(64, 32, 9); }, NnError::shape_mismatch(128, 64)},
      {[](Qwen35FullAttentionWeights& w) { w.q_proj = exact(128, 16, 9); }, NnError::shape_mismatch(32, 16)},
      {[](Qwen35FullAttentionWeights& w) { w.k_proj = exact(16, 32, 9); }, NnError::shape_mismatch(32, 16)},
      {[](Qwen35FullAttentionWeights& w) { w.v_proj = exact(32, 31, 9); }, NnError::shape_mismatch(32, 31)},
      {[](Qwen35FullAttentionWeights& w) { w.o_proj = exact(32, 128, 9); }, NnError::shape_mismatch(64, 128)},
      {[](Qwen35FullAttentionWeights& w) { w.v_proj = quantized(32, 32, 9); },
       NnError::hf_config_key("full-attention projections must use one activation arithmetic mode")},
      {[](Qwen35FullAttentionWeights& w) { w.q_norm.pop_back(); }, NnError::shape_mismatch(16, 15)},
      {[](Qwen35FullAttentionWeights& w) { w.k_norm.push_back(0); }, NnError::shape_mismatch(16, 17)},
      {[](Qwen35FullAttentionWeights& w) { w.k_norm[2] = std::numeric_limits<float>::infinity(); },
       NnError::backend("Qwen3.5 Q/K norm weights contain a non-finite value")},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto w = weights_for(1);
    cases[i].mutate(w);
    const auto r = w.validate_for_spec(spec);
    ASSERT_FALSE(r) << i;
    EXPECT_EQ(r.error(), cases[i].error) << i << ": " << r.error().message();
  }
  EXPECT_EQ(*weights_for(1).validate_for_config(tiny_text_config()), ActivationArithmetic::Exact);
  EXPECT_EQ(*weights_for(1, true).validate_for_spec(spec), ActivationArithmetic::Quantized);
}

TEST(Qwen35FullAttention, StepChecksInOrder) {
  auto config = tiny_text_config();
  config.max_position_embeddings = 16;
  const auto layer = make_layer(1, config);
  // Seed and config are the same, so the weights are equal too: a cache is tied to the layer that
  // made it, not to matching weights or widths.
  const auto twin = make_layer(1, config);
  auto foreign = *twin.new_cache(8);
  const auto x = random_values(2 * 32, 3);
  std::vector<float> y(2 * 32);
  const auto p01 = iota_positions(0, 2);
  EXPECT_EQ(error_text(layer.forward(cpu(), x, p01, foreign, y)),
            "backend error: Qwen3.5 full-attention cache belongs to a different mixer");

  // Four rows of capacity, for the overflow below. An empty step is refused because at least 1
  // token is needed, and two tokens of 32 values need 64 floats in both the input and the output.
  auto cache = *layer.new_cache(4);
  EXPECT_EQ(layer.forward(cpu(), {}, {}, cache, {}).error(), NnError::shape_mismatch(1, 0));
  std::vector<float> short_x(63), short_y(63);
  EXPECT_EQ(layer.forward(cpu(), short_x, p01, cache, y).error(), NnError::shape_mismatch(64, 63));
  EXPECT_EQ(layer.forward(cpu(), x, p01, cache, short_y).error(), NnError::shape_mismatch(64, 63));
  const std::vector<std::uint64_t> beyond = {15, 16};
  EXPECT_EQ(layer.forward(cpu(), x, beyond, cache, y).error(), NnError::shape_mismatch(16, 16));

  const auto three = random_values(3 * 32, 4);
  std::vector<float> y3(3 * 32);
  ASSERT_TRUE(layer.forward(cpu(), three, iota_positions(0, 3), cache, y3));
  EXPECT_EQ(cache.len(), 3u);
  // 3 held rows and 2 new ones make 5, over the capacity of 4. The refused step must leave the
  // length at 3.
  EXPECT_EQ(layer.forward(cpu(), x, iota_positions(3, 2), cache, y).error(), NnError::shape_mismatch(4, 5));
  EXPECT_EQ(cache.len(), 3u);

  cache.rollback_to(5);  // more than it holds: no change
  EXPECT_EQ(cache.len(), 3u);
  // The argument is the length to keep, not the number of rows to drop.
  cache.rollback_to(1);
  EXPECT_EQ(cache.len(), 1u);
}

// Bit equality rules out arithmetic whose rounding depends on how many tokens share a call, so a
// sequence can be split between prefill and single steps at will.
TEST(Qwen35FullAttention, PrefillEqualsSingleTokenStepsAndIsCausal) {
  for (const bool quantized_mode : {false, true}) {
    auto l = Qwen35FullAttention::create(tiny_text_config(), weights_for(5, quantized_mode));
    ASSERT_TRUE(l) << error_text(l);
    const std::uint64_t n = 5;
    const auto x = random_values(n * 32, 6);
    auto prefill = *l->new_cache(16);
    std::vector<float> y_prefill(n * 32);
    ASSERT_TRUE(l->forward(cpu(), x, iota_positions(0, n), prefill, y_prefill));
    auto steps = *l->new_cache(16);
    std::vector<float> y_steps(n * 32);
    for (std::uint64_t t = 0; t < n; ++t) {
      // The position is absolute, so a lone token is still rotated by its place in the sequence
      // and not as if it were the first.
      const std::uint64_t pos[] = {t};
      ASSERT_TRUE(l->forward(cpu(), std::span<const float>(x).subspan(t * 32, 32), pos, steps,
                             std::span<float>(y_steps).subspan(t * 32, 32)));
    }
    const std::string label = quantized_mode ? "quantized" : "exact";
    expect_same_bits(y_steps, y_prefill, label);
    expect_same_bits(steps.kv().view().keys, prefill.kv().view().keys, label + " keys");
    // Token i sees rows 0..i only: a prefill of the first three tokens gives the same rows.
    auto shorter = *l->new_cache(16);
    std::vector<float> y3(3 * 32);
    ASSERT_TRUE(l->forward(cpu(), std::span<const float>(x).first(3 * 32), iota_positions(0, 3), shorter, y3));
    expect_same_bits(y3, std::span<const float>(y_prefill).first(3 * 32), label + " causal");
  }
}

// A step that fails after its rows went into the cache must take them back, or a retry would
// attend to two rows of a step that never finished.
TEST(Qwen35FullAttention, FailureAfterTheAppendRollsTheCacheBack) {
  // Quantized projections whose o_proj holds a buffer no backend made: everything up to the
  // output projection runs, then the product fails.
  struct ForeignBuffer final : DeviceBuffer {
    std::uint64_t len_bytes() const override { return 32 * 66; }
    const std::type_info& concrete_type() const override { return typeid(ForeignBuffer); }
  };
  // The other projections are quantized as well, because create refuses a mix of modes and forward
  // would not be reached.
  auto w = weights_for(7, true);
  w.o_proj = Projection(TernaryLinear::from_parts(std::vector<float>(32, 1.0f), std::make_unique<ForeignBuffer>(), 32,
                                                  64, TernaryFormat::Tq2_0));
  auto l = Qwen35FullAttention::create(tiny_text_config(), std::move(w));
  ASSERT_TRUE(l) << error_text(l);
  auto cache = *l->new_cache(8);
  const auto x = random_values(2 * 32, 8);
  std::vector<float> y(2 * 32);
  const auto r = l->forward(cpu(), x, iota_positions(0, 2), cache, y);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, NnError::Kind::Backend);
  EXPECT_EQ(cache.len(), 0u);
}

// The step written out from its parts for a prefill into an empty cache; `half_gate` uses
// the literal factor 0.5 in place of the sigmoid, for a gate projection that yields zeros.
std::vector<float> literal_prefill(const Qwen35FullAttention& l, const std::vector<float>& x, std::uint64_t n,
                                   bool half_gate) {
  // The result is compared bit for bit, so the order of the float operations below matters:
  // regrouping a product, or dividing instead of multiplying by a reciprocal, can round
  // differently.
  const auto& s = l.spec();
  const auto& w = l.weights();
  std::vector<float> fused(n * s.fused_width), q(n * s.query_width), gate(n * s.query_width);
  std::vector<float> k(n * s.kv_width), v(n * s.kv_width), att(n * s.query_width), y(n * s.hidden_size);
  EXPECT_TRUE(w.q_proj.forward(cpu(), x, n, fused));
  EXPECT_TRUE(w.k_proj.forward(cpu(), x, n, k));
  EXPECT_TRUE(w.v_proj.forward(cpu(), x, n, v));
  for (std::uint64_t t = 0; t < n; ++t) {
    for (std::uint64_t h = 0; h < s.num_heads; ++h) {
      for (std::uint64_t i = 0; i < s.head_dim; ++i) {
        // With head_dim 16, head 1 takes its queries from 32 to 47 of the fused row and its gates
        // from 48 to 63, and both land at 16 to 31 of their own rows.
        q[t * s.query_width + h * s.head_dim + i] = fused[t * s.fused_width + 2 * h * s.head_dim + i];
        gate[t * s.query_width + h * s.head_dim + i] = fused[t * s.fused_width + (2 * h + 1) * s.head_dim + i];
      }
    }
  }
  // Queries and keys are normalised per head before the rotation; values are left as projected.
  // Epsilon sits inside the root, so a run of zeros does not divide by zero.
  for (auto* buf : {&q, &k}) {
    const auto& weight = buf == &q ? w.q_norm : w.k_norm;
    for (std::uint64_t start = 0; start < buf->size(); start += s.head_dim) {
      const std::span<float> run(buf->data() + start, s.head_dim);
      const float ss = ops::sum_squares_canonical(run);
      const float inv = 1.0f / std::sqrt(s.rms_norm_eps + ss / static_cast<float>(s.head_dim));
      for (std::uint64_t i = 0; i < s.head_dim; ++i) run[i] = (run[i] * inv) * (weight[i] + 1.0f);
    }
  }
  const auto positions = iota_positions(0, n);
  EXPECT_TRUE(ops::rope_apply_partial_neox(q, positions, s.num_heads, s.head_dim, s.rotary_dim, s.rope_theta));
  EXPECT_TRUE(ops::rope_apply_partial_neox(k, positions, s.num_kv_heads, s.head_dim, s.rotary_dim, s.rope_theta));
  // The n queries attend over n rows because the cache starts empty. The scale is 0.25 for heads
  // of 16.
  EXPECT_TRUE(ops::gqa_attention(q, k, v, n, n, 1.0f / std::sqrt(static_cast<float>(s.head_dim)), s.num_heads,
                                 s.num_kv_heads, s.head_dim, 0, att));
  for (std::size_t i = 0; i < att.size(); ++i) {
    // Gating comes before o_proj mixes the heads. A zero gate gives 1 / (1 + 1) = 0.5, the literal
    // factor.
    att[i] = half_gate ? att[i] * 0.5f : att[i] * (1.0f / (std::exp(-gate[i]) + 1.0f));
  }
  EXPECT_TRUE(w.o_proj.forward(cpu(), att, n, y));
  return y;
}

TEST(Qwen35FullAttention, ForwardComposesItsStepsInOrder) {
  const std::uint64_t n = 4;
  const auto x = random_values(n * 32, 11);
  const auto layer = make_layer(9);
  auto cache = *layer.new_cache(8);
  std::vector<float> y(n * 32);
  ASSERT_TRUE(layer.forward(cpu(), x, iota_positions(0, n), cache, y));
  expect_same_bits(y, literal_prefill(layer, x, n, false), "composed step");

  // A query projection whose gate half is all zeros halves the attention output.
  std::vector<Trit> trits(128 * 32);
  std::mt19937 rng(12);
  for (std::uint64_t r = 0; r < 128; ++r) {
    // Output rows come in runs of 16, queries and gates in turn: row 20 gives 20 / 16 = 1, a gate
    // row, and row 40 gives 2, a query row.
    const bool gate_row = (r / 16) % 2 == 1;
    for (std::uint64_t c = 0; c < 32; ++c) {
      trits[r * 32 + c] = gate_row ? 0 : static_cast<Trit>(static_cast<int>(rng() % 3) - 1);
    }
  }
  auto w = weights_for(13);
  w.q_proj = Projection(testing::packaged_matrix(128, 32, trits, std::vector<std::uint16_t>(64, 0x3400)));
  auto gated = Qwen35FullAttention::create(tiny_text_config(), std::move(w));
  ASSERT_TRUE(gated) << error_text(gated);
  auto c2 = *gated->new_cache(8);
  ASSERT_TRUE(gated->forward(cpu(), x, iota_positions(0, n), c2, y));
  // Were the layer to take its gates from the query rows, which are not all zero, the factors
  // would move away from 0.5 and the bits would differ.
  expect_same_bits(y, literal_prefill(*gated, x, n, true), "zero gate");
}

TEST(Qwen35FullAttention, HeadHelpers) {
  // Fused rows: head h holds its queries then its gates.
  const std::vector<float> fused = {1, 2, 10, 20, 3, 4, 30, 40, 5, 6, 50, 60, 7, 8, 70, 80};
  std::vector<float> q(8), g(8);
  // Two tokens of two heads with two values each: the first token's eight values split into
  // queries 1 to 4 and gates 10 to 40.
  deinterleave_query_gate(fused, q, g, 2, 2, 2);
  EXPECT_EQ(q, (std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(g, (std::vector<float>{10, 20, 30, 40, 50, 60, 70, 80}));

  // Each run of head_dim values normalised with weight + 1; a trailing remainder untouched.
  std::vector<float> v = random_values(2 * 16 + 3, 9);
  const auto original = v;
  const auto w = random_values(16, 10, -0.5f, 0.5f);
  ASSERT_TRUE(normalize_heads(v, w, 16, 1e-6f));
  for (int h = 0; h < 2; ++h) {
    const std::span<const float> run(original.data() + 16 * h, 16);
    const float inv = 1.0f / std::sqrt(1e-6f + ops::sum_squares_canonical(run) / 16.0f);
    for (int i = 0; i < 16; ++i) {
      EXPECT_EQ(testing::f32_bits(v[16 * h + i]), testing::f32_bits((run[i] * inv) * (w[i] + 1.0f)));
    }
  }
  for (int i = 32; i < 35; ++i) EXPECT_EQ(v[i], original[i]);
  std::vector<float> one(16);
  EXPECT_EQ(normalize_heads(one, std::vector<float>(15), 16, 1e-6f).error(), NnError::shape_mismatch(16, 15));
  std::vector<float> less(15);
  // 15 values hold no whole run of 16, so nothing is normalised and even an empty weight is
  // accepted. With one whole run, as above, a weight of 15 is refused.
  EXPECT_TRUE(normalize_heads(less, {}, 16, 1e-6f));
}

}  // namespace
}  // namespace quarvel
