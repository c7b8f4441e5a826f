/*
 * Runs the Qwen3.5 text runner and the MTP head on tiny random models held in memory. Weights are
 * loaded from a MemoryQwenSource, moved into a runner with a CPU backend, and driven through
 * forward with a cache that the caller owns. The runner tests centre on that cache: a successful
 * call advances it, a refused call leaves it unchanged, and the split of a prompt into calls does
 * not alter any bit of the result. The MTP tests then bind a head to a runner and check which
 * fault is reported when several are present.
 */
#include "nn/model/qwen35_text_runner.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cpu/cpu_backend.hpp"
#include "memory_qwen_source.hpp"
#include "nn/model/qwen35_mtp.hpp"
#include "qwen35_tiny_config.hpp"

namespace quarvel {
namespace {

using testing::MemoryQwenSource;

// A quantized ternary projection whose row scales hold a NaN, and what its own check says.
Projection nan_scaled(std::uint64_t rows, std::uint64_t cols) {
  // The trits are valid and the scale is the sole fault. Creation accepts it, so the NaN has to be
  // caught later by the retained-parameter check, which is what the callers rely on.
  std::vector<Trit> trits(rows * cols, 1);
  auto l = TernaryLinear::create(testing::cpu(), trits, rows, cols, std::numeric_limits<float>::quiet_NaN());
  EXPECT_TRUE(l) << l.error().message();
  return Projection(std::move(*l));
}
// Returns the projection's own error text. Runner and MTP errors put their own prefix before it,
// so the expected messages are built from this instead of repeating the wording.
std::string nan_scaled_text(std::uint64_t rows, std::uint64_t cols) {
  auto checked = nan_scaled(rows, cols).validate_retained_parameters();
  EXPECT_FALSE(checked);
  EXPECT_EQ(checked.error().kind, NnError::Kind::Backend);
  return checked.error().text;
}

// Loading and creation both report through the same Result, so a loader error returns early and
// looks to the caller like a failed build. The runner takes over the weights and the backend.
Result<Qwen35TextRunner, NnError> build(const Qwen35TextConfig& config, MemoryQwenSource& source) {
  QV_ASSIGN_OR_RETURN(Qwen35TextWeights weights, load_language_weights(source, config));
  return Qwen35TextRunner::create(config, std::move(weights), std::make_unique<CpuBackend>());
}

// The same arguments give the same weights, since the seed is fixed, but each call makes a runner
// with its own identity.
Qwen35TextRunner tiny_runner(std::uint32_t layers = 4, std::uint32_t interval = 2, std::uint32_t seed = 11) {
  const auto config = testing::tiny_config(layers, interval);
  auto source = MemoryQwenSource::random(config, seed);
  auto runner = build(config.text, source);
  EXPECT_TRUE(runner) << runner.error().message();
  return std::move(*runner);
}

// Comparing bits is stricter than comparing floats: 0.0 and -0.0 differ, and a NaN equals itself
// when its bits match.
std::vector<std::uint32_t> bits_of(std::span<const float> v) {
  std::vector<std::uint32_t> out;
  for (float x : v) out.push_back(std::bit_cast<std::uint32_t>(x));
  return out;
}

// Every committed value of a cache, to compare caches bit for bit.
struct CacheSnapshot {
  // The cursor shared by the whole cache; the layers' own positions or lengths go into their value
  // lists, so a disagreement between the two is visible.
  std::uint64_t position = 0;
  std::vector<std::vector<std::uint32_t>> layers;
  friend bool operator==(const CacheSnapshot&, const CacheSnapshot&) = default;
};

// Flattens every layer into one list of words, headed by its position or length. Copying the
// values matters, because the cache goes on changing after the snapshot is taken.
CacheSnapshot snapshot(const Qwen35TextCache& cache) {
  CacheSnapshot s{cache.position, {}};
  for (const auto& layer : cache.layers) {
    std::vector<std::uint32_t> v;
    if (const auto* dn = std::get_if<Qwen35DeltaNetCache>(&layer)) {
      // The staged flag is part of the snapshot, so a failed call that left uncommitted state
      // behind would not compare equal to the cache before it.
      v.push_back(dn->is_staged() ? 1 : 0);
      v.push_back(static_cast<std::uint32_t>(dn->position()));
      for (auto b : bits_of(dn->conv_state())) v.push_back(b);
      for (auto b : bits_of(dn->recurrent_state())) v.push_back(b);
    } else {
      const auto& kv = std::get<Qwen35FullAttentionCache>(layer);
      const auto view = kv.kv().view();
      // The length comes first, so caches holding different numbers of tokens differ even before
      // their keys and values are compared.
      v.push_back(static_cast<std::uint32_t>(view.len));
      for (auto b : bits_of(view.keys)) v.push_back(b);
      for (auto b : bits_of(view.values)) v.push_back(b);
    }
    s.layers.push_back(std::move(v));
  }
  return s;
}

TEST(Qwen35TextRunner, TheScheduleFollowsTheFullAttentionInterval) {
  using L = Qwen35LayerType;
  auto config = testing::tiny_config(8, 4).text;
  EXPECT_TRUE(Qwen35TextRunner::validate_schedule(config));
  // Interval 4 puts full attention at layers 3 and 7. Here it sits at layer 2 instead, which makes
  // layers 2 and 3 both wrong, and the error names the first of them.
  config.layer_types = {L::DeltaNet, L::DeltaNet, L::FullAttention, L::DeltaNet,
                        L::DeltaNet, L::DeltaNet, L::DeltaNet,      L::FullAttention};
  EXPECT_EQ(Qwen35TextRunner::validate_schedule(config).error(),
            NnError::hf_config_key("Qwen3.5 layer 2 contradicts full_attention_interval"));
}

TEST(Qwen35TextRunner, TheTokenTableIsCheckedForShapeAndDenseValues) {
  // Six values form a table of 3 rows by 2 columns. The mismatches below give the wanted size
  // first and the actual one second, for rows and then for columns.
  std::vector<float> values(6, 0.5f);
  EXPECT_TRUE(Qwen35TextRunner::validate_token_table(*TokenEmbedding::dense(values, 3, 2), 3, 2));
  EXPECT_EQ(Qwen35TextRunner::validate_token_table(*TokenEmbedding::dense(values, 3, 2), 4, 2).error(),
            NnError::shape_mismatch(4, 3));
  EXPECT_EQ(Qwen35TextRunner::validate_token_table(*TokenEmbedding::dense(values, 3, 2), 3, 3).error(),
            NnError::shape_mismatch(3, 2));
  // Index 4 is the first column of the last row, so the scan has to go beyond the first row to
  // find it.
  values[4] = std::numeric_limits<float>::infinity();
  EXPECT_EQ(Qwen35TextRunner::validate_token_table(*TokenEmbedding::dense(values, 3, 2), 3, 2).error(),
            NnError::backend("Qwen3.5 token embedding contains a non-finite value"));
  // The values still contain the infinity, yet the wrong length is what gets reported: size is
  // checked before contents.
  EXPECT_EQ(Qwen35TextRunner::validate_finite(values, 5, "final norm").error(), NnError::shape_mismatch(5, 6));
}

TEST(Qwen35TextRunner, ConstructionRefusesWhatItCannotRun) {
  const auto base = testing::tiny_config(2, 2);
  // An edit may change the configuration, the source or both. Each row is meant to fail in create,
  // not in the loader, and expected holds the complete error.
  struct Case {
    std::string label;
    std::function<void(Qwen35TextConfig&, MemoryQwenSource&)> edit;
    NnError expected;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<Case> cases = {
      {"tied embeddings", [](auto& c, auto&) { c.tied_embeddings = true; },
       NnError::hf_config_key("unsupported Qwen3.5 text graph or normalization semantics")},
      {"another model type", [](auto& c, auto&) { c.model_type = "qwen3_next"; },
       NnError::hf_config_key("unsupported Qwen3.5 text graph or normalization semantics")},
      {"no cache", [](auto& c, auto&) { c.use_cache = false; },
       NnError::hf_config_key("unsupported Qwen3.5 text graph or normalization semantics")},
      {"zero interval", [](auto& c, auto&) { c.full_attention_interval = 0; },
       NnError::hf_config_key("Qwen3.5 full_attention_interval must be non-zero")},
      {"zero vocabulary", [](auto& c, auto&) { c.vocab_size = 0; },
       NnError::hf_config_key("Qwen3.5 vocab_size must be non-zero")},
      {"an epsilon that rounds to zero", [](auto& c, auto&) { c.rms_norm_eps = 1e-46; },
       NnError::hf_config_key("Qwen3.5 text RMSNorm epsilon must be a finite positive f32 value")},
      {"a schedule shorter than the layer count", [](auto& c, auto&) { c.num_hidden_layers = 3; },
       NnError::shape_mismatch(3, 2)},
      {"a final norm with a NaN",
       [&](auto&, auto& s) { s.vectors.at("model.language_model.norm.weight").values[5] = nan; },
       NnError::backend("Qwen3.5 final norm contains a non-finite value")},
      {"an input norm with an infinity",
       [](auto&, auto& s) {
         // Layer 1 is damaged rather than layer 0, which shows that the norm checks go past the
         // first layer.
         s.vectors.at("model.language_model.layers.1.input_layernorm.weight").values[0] =
             std::numeric_limits<float>::infinity();
       },
       NnError::backend("Qwen3.5 input norm contains a non-finite value")},
      {"a short post-attention norm",
       [](auto&, auto& s) { s.vectors.at("model.language_model.layers.0.post_attention_layernorm.weight").values.pop_back(); },
       NnError::shape_mismatch(32, 31)},
      {"a language head with a NaN row scale",
       [](auto&, auto& s) { s.overrides.emplace("lm_head.weight", nan_scaled(96, 32)); },
       NnError::backend("Qwen3.5 language head: " + nan_scaled_text(96, 32))},
      {"a quantized language head",
       [](auto&, auto& s) { s.overrides.emplace("lm_head.weight", testing::quantized(96, 32, 3)); },
       NnError::hf_config_key("Qwen3.5 language projections must use one activation arithmetic mode")},
  };
  // On the epsilon row: 1e-46 is positive as a double but less than half the smallest f32
  // subnormal, about 1.4e-45, so it becomes zero when narrowed and is refused as not positive.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto config = base.text;
    auto source = MemoryQwenSource::random(base, 12);
    c.edit(config, source);
    // The loader follows the schedule of the configuration it is given, so weights always
    // come from the unedited one.
    auto weights = load_language_weights(source, base.text);
    // A failure here means the loader refused the edited source, and the row would then say
    // nothing about create.
    ASSERT_TRUE(weights) << weights.error().message();
    auto runner = Qwen35TextRunner::create(config, std::move(*weights), std::make_unique<CpuBackend>());
    ASSERT_FALSE(runner);
    EXPECT_EQ(runner.error(), c.expected) << runner.error().message();
  }
  // Weights of another schedule: layer 0 holds attention where the configuration says DeltaNet.
  const auto all_attention = testing::tiny_config(2, 1);
  // Interval 1 makes both layers full attention. These weights are valid for their own
  // configuration and contradict only the one passed to create below.
  auto source = MemoryQwenSource::random(all_attention, 12);
  auto weights = load_language_weights(source, all_attention.text);
  ASSERT_TRUE(weights);
  auto runner = Qwen35TextRunner::create(base.text, std::move(*weights), std::make_unique<CpuBackend>());
  ASSERT_FALSE(runner);
  EXPECT_EQ(runner.error(), NnError::hf_config_key("Qwen3.5 layer 0 mixer contradicts the configured schedule"));
}

TEST(Qwen35TextRunner, APromptThenOneTokenPerCall) {
  const Qwen35TextRunner runner = tiny_runner();
  auto cache = runner.new_cache(16);
  ASSERT_TRUE(cache) << cache.error().message();
  // The ids include 0 and 95, the two ends of the 96-entry vocabulary.
  const std::vector<std::uint32_t> prompt = {1, 7, 95, 0, 42};
  auto out = runner.forward(prompt, *cache);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->token_ids, prompt);
  // Hidden states come back for all five tokens, 32 values each, but logits only for the last
  // token.
  EXPECT_EQ(out->final_hidden_states.size(), 5u * 32u);
  EXPECT_EQ(out->last_logits.size(), 96u);
  EXPECT_EQ(out->position_start, 0u);
  EXPECT_EQ(out->hidden_size, 32u);
  EXPECT_EQ(out->runner, runner.identity());
  EXPECT_EQ(cache->position, 5u);

  // The three refusals that follow are all compared against this one snapshot, so a change made by
  // any of them would show at the end.
  const CacheSnapshot before = snapshot(*cache);
  // With DeltaNet layers, a cache that already holds tokens accepts one token per call. The
  // five-token prompt above was allowed because its cache was empty.
  const std::uint32_t two[] = {3, 4};
  EXPECT_EQ(runner.forward(two, *cache).error(),
            NnError::hf_config_key("Qwen3.5 cached DeltaNet continuation must contain exactly one token"));
  // 96 is the first id outside the table, since valid ids run from 0 to 95.
  const std::uint32_t past_vocab[] = {96};
  EXPECT_EQ(runner.forward(past_vocab, *cache).error(), NnError::missing_tensor("token_embd row 96"));
  EXPECT_EQ(runner.forward({}, *cache).error(), NnError::shape_mismatch(1, 0));
  EXPECT_EQ(snapshot(*cache), before);

  const std::uint32_t one[] = {3};
  auto next = runner.forward(one, *cache);
  ASSERT_TRUE(next) << next.error().message();
  // position_start is the cursor before the call, so it reads 5 while the cache has already moved
  // on to 6.
  EXPECT_EQ(next->position_start, 5u);
  EXPECT_EQ(cache->position, 6u);
}

TEST(Qwen35TextRunner, CachesAreBoundedAndBelongToTheirRunner) {
  const Qwen35TextRunner runner = tiny_runner();
  // Capacity must lie between 1 and 128, the position limit of the tiny configuration. Both ends
  // are probed: 0 and 129 fail, 128 works.
  EXPECT_EQ(runner.new_cache(0).error(), NnError::shape_mismatch(128, 0));
  EXPECT_EQ(runner.new_cache(129).error(), NnError::shape_mismatch(128, 129));
  EXPECT_TRUE(runner.new_cache(128));

  // The prompt fills the cache exactly. One more token would need 5 places out of 4, and the error
  // carries these two numbers.
  auto cache = runner.new_cache(4);
  const std::uint32_t prompt[] = {1, 2, 3, 4};
  ASSERT_TRUE(runner.forward(prompt, *cache));
  const std::uint32_t one[] = {5};
  EXPECT_EQ(runner.forward(one, *cache).error(), NnError::shape_mismatch(4, 5));
  EXPECT_EQ(cache->position, 4u);

  // Ownership goes by runner identity and not by equal weights, so even a cache from an identical
  // model is refused.
  const Qwen35TextRunner twin = tiny_runner();  // the same weights, another runner
  auto theirs = twin.new_cache(8);
  EXPECT_EQ(runner.forward(one, *theirs).error(),
            NnError::backend("Qwen3.5 text cache belongs to a different runner"));

  // The cache's fields are open to its owner, so forward checks their consistency. Here one layer
  // is missing.
  auto short_cache = runner.new_cache(8);
  short_cache->layers.pop_back();
  EXPECT_EQ(runner.forward(one, *short_cache).error(), NnError::backend("Qwen3.5 text cache layer count is inconsistent"));
  auto moved = runner.new_cache(8);
  // The global cursor says 1 while the layers are still at 0. Running on would place the token at
  // the wrong position.
  moved->position = 1;
  EXPECT_EQ(runner.forward(one, *moved).error(),
            NnError::backend("Qwen3.5 text cache layer 0 is inconsistent with the global cursor"));
}

TEST(Qwen35TextRunner, APrefillEqualsStepwiseDecodingBitForBit) {
  // Four layers at interval 2 alternate both mixers, so the equality covers recurrent state as
  // well as keys and values.
  const Qwen35TextRunner runner = tiny_runner(4, 2, 21);
  const std::vector<std::uint32_t> tokens = {5, 17, 88, 2, 60, 33, 9};
  auto prefill_cache = runner.new_cache(16);
  auto prefill = runner.forward(tokens, *prefill_cache);
  ASSERT_TRUE(prefill) << prefill.error().message();
  auto step_cache = runner.new_cache(16);
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    // A span of one token, taken at offset i. The cache carries everything else from the earlier
    // steps.
    auto step = runner.forward(std::span(tokens).subspan(i, 1), *step_cache);
    ASSERT_TRUE(step) << step.error().message();
    // Row i of the prefill starts at float 32 x i; token 2, for example, covers floats 64 to 95.
    EXPECT_EQ(bits_of(step->final_hidden_states),
              bits_of(std::span<const float>(prefill->final_hidden_states).subspan(32 * i, 32)))
        << "token " << i;
    // The prefill returns logits for its last token only, so there is nothing to compare with on
    // earlier steps.
    if (i + 1 == tokens.size()) EXPECT_EQ(bits_of(step->last_logits), bits_of(prefill->last_logits));
  }
  // Equal outputs are not enough: the caches must match too, or a later token could still diverge.
  EXPECT_EQ(snapshot(*step_cache), snapshot(*prefill_cache));
}

TEST(Qwen35TextRunner, AnAttentionOnlyModelContinuesWithSeveralTokens) {
  // Interval 1 gives every layer full attention. Without recurrent layers, the rule of one token
  // per continuation does not apply.
  const Qwen35TextRunner runner = tiny_runner(2, 1, 23);
  ASSERT_FALSE(runner.has_delta_net());
  const std::vector<std::uint32_t> tokens = {9, 1, 70, 33, 2};
  auto chunked = runner.new_cache(8);
  // Three tokens first, then two in one call, against all five at once in a second cache.
  ASSERT_TRUE(runner.forward(std::span(tokens).first(3), *chunked));
  auto rest = runner.forward(std::span(tokens).subspan(3), *chunked);
  ASSERT_TRUE(rest) << rest.error().message();
  EXPECT_EQ(rest->position_start, 3u);
  EXPECT_EQ(chunked->position, 5u);
  auto whole = runner.new_cache(8);
  auto all = runner.forward(tokens, *whole);
  ASSERT_TRUE(all);
  EXPECT_EQ(bits_of(rest->last_logits), bits_of(all->last_logits));
  // The second chunk returns rows for tokens 3 and 4 alone, so the full run is compared from row
  // 3, float 96, onwards.
  EXPECT_EQ(bits_of(rest->final_hidden_states),
            bits_of(std::span<const float>(all->final_hidden_states).subspan(3 * 32)));
  EXPECT_EQ(snapshot(*chunked), snapshot(*whole));
}

// A final norm weight near the largest f32 makes some tokens' final states overflow: those
// calls fail late, after every layer has staged, and must leave the cache exactly as it was.
// In the last row the language head refuses the value itself; in an earlier row of a
// prefill the runner's own finiteness check finds it.
TEST(Qwen35TextRunner, ANonFiniteResultRollsEveryLayerBack) {
  const auto config = testing::tiny_config(4, 2);
  auto source = MemoryQwenSource::random(config, 31);
  // The value is finite, so construction accepts it. The largest f32 is about 3.4e38, so a
  // normalized input of 1.0 stays finite at this position while 1.2 gives 3.6e38 and becomes
  // infinite.
  source.vectors.at("model.language_model.norm.weight").values[7] = 3.0e38f;
  auto built = build(config.text, source);
  ASSERT_TRUE(built) << built.error().message();
  const Qwen35TextRunner& runner = *built;
  const std::vector<std::uint32_t> prompt = {4, 8, 15};

  // Which tokens overflow depends on the random weights, so the test sorts the whole vocabulary
  // into two groups instead of fixing ids that another seed would invalidate.
  std::vector<std::uint32_t> failing, passing;
  for (std::uint32_t t = 0; t < 96; ++t) {
    // A new cache for each token keeps the outcomes independent; a successful token would
    // otherwise change the context of the next one.
    auto cache = runner.new_cache(8);
    ASSERT_TRUE(runner.forward(prompt, *cache));
    const std::uint32_t one[] = {t};
    auto out = runner.forward(one, *cache);
    if (out) {
      passing.push_back(t);
    } else {
      EXPECT_EQ(out.error().kind, NnError::Kind::Backend) << out.error().message();
      failing.push_back(t);
    }
  }
  // Both groups are needed below: one id to force the rollback and one to continue after it.
  ASSERT_FALSE(failing.empty());
  ASSERT_FALSE(passing.empty());

  auto cache = runner.new_cache(8);
  ASSERT_TRUE(runner.forward(prompt, *cache));
  const CacheSnapshot before = snapshot(*cache);
  const std::uint32_t bad[] = {failing[0]};
  ASSERT_FALSE(runner.forward(bad, *cache));
  // The snapshot covers the contents of every layer; the cursor is checked again on its own just
  // below.
  EXPECT_EQ(snapshot(*cache), before);
  EXPECT_EQ(cache->position, 3u);

  const std::uint32_t good[] = {passing[0]};
  // Continuing after the failure must give the same bits as a cache that never saw the bad token.
  // This would reveal leftover state that matters only on the next step.
  auto after_failure = runner.forward(good, *cache);
  auto fresh_cache = runner.new_cache(8);
  ASSERT_TRUE(runner.forward(prompt, *fresh_cache));
  auto fresh = runner.forward(good, *fresh_cache);
  ASSERT_TRUE(after_failure && fresh);
  EXPECT_EQ(bits_of(after_failure->last_logits), bits_of(fresh->last_logits));
  EXPECT_EQ(bits_of(after_failure->final_hidden_states), bits_of(fresh->final_hidden_states));
  EXPECT_EQ(snapshot(*cache), snapshot(*fresh_cache));

  // A prefill whose first row overflows and whose last row does not.
  const CacheSnapshot empty = snapshot(*runner.new_cache(8));
  // Looks for one suitable pair and stops there. The search may try up to 96 x 96 pairs, each with
  // its own cache.
  bool found = false;
  for (std::uint32_t first = 0; first < 96 && !found; ++first) {
    for (std::uint32_t last = 0; last < 96 && !found; ++last) {
      auto c = runner.new_cache(8);
      const std::uint32_t pair[] = {first, last};
      auto out = runner.forward(pair, *c);
      // The exact message matters: it selects the runner's finiteness check and skips pairs
      // refused by the language head, which is the other late failure.
      if (!out && out.error() == NnError::backend("Qwen3.5 text forward produced a non-finite value")) {
        found = true;
        EXPECT_EQ(snapshot(*c), empty);
        EXPECT_EQ(c->position, 0u);
      }
    }
  }
  // Without this, a search that found no such pair would pass without having tested the rollback.
  EXPECT_TRUE(found);
}

// ---- the MTP head ----

Result<UnverifiedQwen35Mtp, NnError> mtp_for(const Qwen35MtpTarget& target,
                                             const std::function<void(MemoryQwenSource&)>& edit = {}) {
  // The weights are loaded with this unedited configuration, whatever the target says. A faulty
  // configuration in the target therefore reaches create instead of failing in the loader.
  const auto config = testing::tiny_config(2, 2);
  auto source = MemoryQwenSource::random(config, 41);
  // Calling an empty std::function throws, so the default argument has to be skipped.
  if (edit) edit(source);
  QV_ASSIGN_OR_RETURN(Qwen35MtpWeights weights, load_mtp_weights(source, config.text));
  return UnverifiedQwen35Mtp::create(target, std::move(weights));
}

TEST(UnverifiedQwen35Mtp, BindsAValidHeadToItsRunner) {
  const Qwen35TextRunner runner = tiny_runner(2, 2);
  const auto config = testing::tiny_config(2, 2);
  // The source stays alive after loading, so its vectors can be compared with what the head kept.
  auto source = MemoryQwenSource::random(config, 41);
  auto weights = load_mtp_weights(source, config.text);
  ASSERT_TRUE(weights);
  auto mtp = UnverifiedQwen35Mtp::create(runner, std::move(*weights));
  ASSERT_TRUE(mtp) << mtp.error().message();
  const Qwen35MtpCore& core = mtp->core();
  // The head records the identity of the runner it was bound to, along with the sizes and the
  // epsilon it takes from that runner.
  EXPECT_EQ(core.runner_identity, runner.identity());
  EXPECT_NE(core.identity, nullptr);
  EXPECT_EQ(core.hidden_size, 32u);
  EXPECT_EQ(core.vocab_size, 96u);
  EXPECT_EQ(core.max_position_embeddings, 128u);
  EXPECT_EQ(core.rms_norm_eps, runner.rms_norm_eps());
  EXPECT_EQ(core.norm, source.vectors.at("mtp.norm.weight").values);
  // Twice the hidden size of 32, because the fusion projection reads two hidden-size vectors.
  EXPECT_EQ(core.fc.cols(), 64u);
  // Copying the head copies a shared pointer to the same core, not the weights themselves.
  const UnverifiedQwen35Mtp copy = *mtp;
  EXPECT_EQ(copy.shared().get(), mtp->shared().get());
}

TEST(UnverifiedQwen35Mtp, RefusesEachFaultInOrder) {
  const Qwen35TextRunner runner = tiny_runner(2, 2);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // A row sets config, weights or both; an unset config means that the runner's own settings are
  // used unchanged.
  struct Case {
    std::string label;
    std::function<void(Qwen35TextConfig&)> config;
    std::function<void(MemoryQwenSource&)> weights;
    NnError expected;
  };
  // Every weight fault at once: a configuration fault must be found before any weight.
  const auto all_bad = [&](MemoryQwenSource& s) {
    // These two faults would each be refused on their own. If a weight check ran before the
    // configuration checks, the first rows would report one of them instead.
    s.vectors.at("mtp.norm.weight").values[0] = nan;
    s.vectors.at("mtp.pre_fc_norm_embedding.weight").values.pop_back();
  };
  const std::vector<Case> cases = {
      {"another model type", [](auto& c) { c.model_type = "qwen3"; }, all_bad,
       NnError::hf_config_key("MTP assembly requires a Qwen3.5-family text configuration")},
      {"two MTP layers", [](auto& c) { c.mtp.num_hidden_layers = 2; }, all_bad,
       NnError::hf_config_key("MTP assembly requires exactly one hidden layer")},
      {"a dedicated MTP embedding", [](auto& c) { c.mtp.dedicated_embeddings = true; }, all_bad,
       NnError::hf_config_key("MTP assembly requires the shared language embedding")},
      {"tied embeddings", [](auto& c) { c.tied_embeddings = true; }, all_bad,
       NnError::hf_config_key("MTP assembly requires the checkpoint's distinct untied language head")},
      {"zero hidden size", [](auto& c) { c.hidden_size = 0; }, all_bad,
       NnError::hf_config_key("Qwen3.5 MTP hidden_size must be non-zero")},
      {"zero vocabulary", [](auto& c) { c.vocab_size = 0; }, all_bad,
       NnError::hf_config_key("Qwen3.5 MTP vocab_size must be non-zero")},
      {"a short hidden norm holding a NaN", {},
       [&](auto& s) {
         // Index 0 still holds the NaN after the last element is removed, so the vector has both
         // faults at once. The length, 31 instead of 32, must be reported first.
         auto& v = s.vectors.at("mtp.pre_fc_norm_hidden.weight").values;
         v[0] = nan;
         v.pop_back();
       },
       NnError::shape_mismatch(32, 31)},
      {"a final norm with a NaN", {}, [&](auto& s) { s.vectors.at("mtp.norm.weight").values[3] = nan; },
       NnError::backend("Qwen3.5 MTP final MTP norm contains a non-finite value")},
      {"a final norm with an infinity", {}, [&](auto& s) { s.vectors.at("mtp.norm.weight").values[31] = -inf; },
       NnError::backend("Qwen3.5 MTP final MTP norm contains a non-finite value")},
      {"a layer input norm with an infinity", {},
       [&](auto& s) { s.vectors.at("mtp.layers.0.input_layernorm.weight").values[0] = inf; },
       NnError::backend("Qwen3.5 MTP layer input norm contains a non-finite value")},
      {"a square fusion projection", {},
       [](auto& s) { s.overrides.emplace("mtp.fc.weight", testing::exact(32, 32, 5)); },
       NnError::shape_mismatch(64, 32)},
      {"a fusion projection with a NaN row scale", {},
       [](auto& s) { s.overrides.emplace("mtp.fc.weight", nan_scaled(32, 64)); },
       NnError::backend("Qwen3.5 MTP fusion projection: " + nan_scaled_text(32, 64))},
      {"a quantized fusion projection", {},
       [](auto& s) { s.overrides.emplace("mtp.fc.weight", testing::quantized(32, 64, 5)); },
       NnError::hf_config_key("Qwen3.5 MTP projections must match target activation arithmetic")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A copy is edited because the runner's configuration must stay as it was for the rows that
    // follow.
    Qwen35TextConfig config = runner.config();
    if (c.config) c.config(config);
    Qwen35MtpTarget target = Qwen35MtpTarget::of(runner);
    // The target refers to the configuration by pointer, so config has to outlive the create call
    // inside mtp_for. The other target fields still describe the real runner.
    target.config = &config;
    auto mtp = mtp_for(target, c.weights);
    ASSERT_FALSE(mtp);
    EXPECT_EQ(mtp.error(), c.expected) << mtp.error().message();
  }
}

TEST(UnverifiedQwen35Mtp, ValidateVectorChecksTheLengthBeforeTheValues) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // One vector with a NaN serves both checks: asked for 3 values it fails on length, and asked for
  // 2 it fails on content.
  const std::vector<float> v = {1.0f, nan};
  EXPECT_EQ(qwen35_mtp::validate_vector(v, 3, "x").error(), NnError::shape_mismatch(3, 2));
  EXPECT_EQ(qwen35_mtp::validate_vector(v, 2, "x").error(), NnError::backend("Qwen3.5 MTP x contains a non-finite value"));
  // The largest finite values of both signs are accepted, so the check refuses non-finite values
  // and not merely large ones.
  const std::vector<float> big = {std::numeric_limits<float>::max(), -std::numeric_limits<float>::max()};
  EXPECT_TRUE(qwen35_mtp::validate_vector(big, 2, "x"));
  // The field name passed in appears in the message, and a non-zero size is handed back unchanged,
  // as the last line shows.
  EXPECT_EQ(qwen35_mtp::axis(0, "intermediate_size").error(),
            NnError::hf_config_key("Qwen3.5 MTP intermediate_size must be non-zero"));
  EXPECT_EQ(*qwen35_mtp::axis(7, "intermediate_size"), 7u);
}

}  // namespace
}  // namespace quarvel
