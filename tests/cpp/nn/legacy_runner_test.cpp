#include "nn/model/legacy_runner.hpp"

#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cpu/cpu_backend.hpp"
#include "gguf_builder.hpp"
#include "legacy_model_builder.hpp"
#include "nn/model/legacy_tensors.hpp"
#include "support/error_text.hpp"
#include "support/file_contents.hpp"
#include "support/peak_rss.hpp"

namespace quarvel {
namespace {

using testing::error_text;
using testing::GgufBuilder;
using testing::TinyModel;

std::vector<std::uint8_t> build(const TinyModel& m) { return testing::build_legacy_model(m); }

Result<ModelRunner, NnError> load(const TinyModel& m) { return ModelRunner::load_cpu(build(m)); }

std::vector<std::uint64_t> cache_lens(const ModelRunner& r) {
  std::vector<std::uint64_t> out;
  for (const auto& c : r.caches()) out.push_back(c.len());
  return out;
}

TEST(LegacyRunner, GreedyChoiceSkipsNanAndTakesTheLastMaximum) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    std::vector<float> logits;
    std::uint32_t token;
  };
  const Case cases[] = {
      {{1.0f, 3.0f, 3.0f, nan}, 2}, {{nan, nan}, 0}, {{-inf, -inf}, 1}, {{nan, -1.0f, -2.0f}, 1},
      {{inf, 5.0f, inf}, 2},        {{0.0f, -0.0f}, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(greedy_token(c.logits), c.token);
}

TEST(LegacyRunner, TiedAndUntiedHeadsGiveTheirLogitCounts) {
  auto tied = load({});
  ASSERT_TRUE(tied) << error_text(tied);
  EXPECT_FALSE(tied->weights().output);
  const std::uint32_t tokens[] = {1, 2, 3};
  const std::uint64_t positions[] = {0, 1, 2};
  auto logits = tied->forward_inner(tokens, positions);
  ASSERT_TRUE(logits) << error_text(logits);
  EXPECT_EQ(logits->size(), 32u);
  for (float v : *logits) EXPECT_TRUE(std::isfinite(v));
  EXPECT_EQ(cache_lens(*tied), (std::vector<std::uint64_t>{3, 3}));

  auto untied = load({.output_rows = 40});
  ASSERT_TRUE(untied) << error_text(untied);
  EXPECT_EQ(untied->forward_inner(tokens, positions)->size(), 40u);
}

TEST(LegacyRunner, BatchedPrefillEqualsTokenByTokenDecoding) {
  auto a = load({});
  auto b = load({});
  const std::uint32_t tokens[] = {4, 9, 1, 30};
  const std::uint64_t positions[] = {0, 1, 2, 3};
  const auto batched = a->forward_inner(tokens, positions);
  ASSERT_TRUE(batched);
  Result<std::vector<float>, NnError> stepped = std::vector<float>{};
  for (std::size_t i = 0; i < 4; ++i) stepped = b->forward_inner({tokens + i, 1}, {positions + i, 1});
  ASSERT_TRUE(stepped);
  // Each row's activations are quantised alone and every sum runs in one order, so the
  // last token's logits agree to the bit.
  EXPECT_EQ(*batched, *stepped);
}

TEST(LegacyRunner, FailuresLeaveEveryCacheAtItsLength) {
  auto r = load({.layers = 3, .wrong_width = "blk.2.attn_output.weight"});
  ASSERT_TRUE(r) << error_text(r);
  const std::uint32_t one[] = {5};
  const std::uint64_t at[] = {0};
  // Layers 0 and 1 append before layer 2's output projection refuses its input.
  EXPECT_EQ(error_text(r->forward_inner(one, at)), "shape mismatch: expected 128, got 64");
  EXPECT_EQ(cache_lens(*r), (std::vector<std::uint64_t>{0, 0, 0}));

  auto ok = load({});
  const std::uint32_t two[] = {1, 2};
  const std::uint64_t pos[] = {0, 1};
  ASSERT_TRUE(ok->forward_inner(two, pos));
  const std::uint32_t bad[] = {1, 99};
  EXPECT_EQ(error_text(ok->forward_inner(bad, pos)), "missing tensor: token_embd row 99");
  const std::uint64_t three[] = {0, 1, 2};
  EXPECT_EQ(error_text(ok->forward_inner(two, three)), "shape mismatch: expected 2, got 3");
  EXPECT_EQ(cache_lens(*ok), (std::vector<std::uint64_t>{2, 2}));
}

TEST(LegacyRunner, GenerateFeedsEveryTokenBackUntilTheContextIsFull) {
  auto r = load({});
  ASSERT_TRUE(r);
  const std::uint32_t prompt[] = {1, 2, 3, 4, 5};
  const auto three = r->generate(prompt, 3, 128001);
  ASSERT_TRUE(three) << error_text(three);
  EXPECT_EQ(three->size(), 3u);
  EXPECT_EQ(cache_lens(*r), (std::vector<std::uint64_t>{8, 8}));
  // The fourth token's feed-back needs a ninth row.
  EXPECT_EQ(error_text(r->generate(prompt, 4, 128001)), "shape mismatch: expected 8, got 9");
  // Each call starts afresh, and the greedy tokens do not depend on the call.
  EXPECT_EQ(*r->generate(prompt, 3, 128001), *three);
  // eos equal to the first greedy token ends at once; eos later cuts the list there.
  EXPECT_EQ(r->generate(prompt, 3, (*three)[0])->size(), 0u);
  const auto until = r->generate(prompt, 3, (*three)[1]);
  EXPECT_EQ(until->size(), (*three)[1] == (*three)[0] ? 0u : 1u);
}

TEST(LegacyRunner, EmptyPromptAndZeroNewTokens) {
  auto r = load({});
  const std::uint32_t prompt[] = {1, 2};
  ASSERT_TRUE(r->generate(prompt, 0, 0));
  EXPECT_EQ(cache_lens(*r), (std::vector<std::uint64_t>{2, 2}));  // the prefill ran
  EXPECT_EQ(*r->generate({}, 10, 0), std::vector<std::uint32_t>{});
  EXPECT_EQ(cache_lens(*r), (std::vector<std::uint64_t>{0, 0}));  // reset, nothing run
  const std::uint32_t bad[] = {1, 4294967295u};
  EXPECT_EQ(error_text(r->generate(bad, 0, 0)), "missing tensor: token_embd row 4294967295");
}

TEST(LegacyRunner, LoadFailures) {
  struct Case {
    TinyModel model;
    std::string expected;
  };
  const Case cases[] = {
      // Tensors are read in a fixed order: gate is the first of a layer.
      {{.skip = "blk.0.ffn_gate.weight"}, "missing tensor: blk.0.ffn_gate.weight"},
      {{.skip = "blk.1.ffn_norm.weight"}, "missing tensor: blk.1.ffn_norm.weight"},
      {{.skip = "output_norm.weight"}, "missing tensor: output_norm.weight"},
      {{.skip = "token_embd.weight"}, "missing tensor: token_embd.weight"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_text(load(c.model)), c.expected);
  std::vector<std::uint8_t> bad = build({});
  bad[0] = 'X';
  EXPECT_EQ(error_text(ModelRunner::load_cpu(bad)), "backend error: bad GGUF magic (expected 'GGUF')");
}

Result<std::unique_ptr<TernaryBackend>, BackendError> failing_init() {
  return unexpected(BackendError::backend("device lost"));
}

TEST(LegacyRunner, BackendLookupTakesTheFirstCpuEntry) {
  const BackendEntry none[] = {{"gpu", &init_cpu}};
  EXPECT_EQ(error_text(find_cpu_backend({})), "no execution backend available for this model");
  EXPECT_EQ(error_text(find_cpu_backend(none)), "no execution backend available for this model");
  const BackendEntry failing[] = {{"cpu", &failing_init}, {"cpu", &init_cpu}};
  EXPECT_EQ(error_text(find_cpu_backend(failing)), "backend error: backend error: device lost");
  const BackendEntry good[] = {{"cpux", &failing_init}, {"cpu", &init_cpu}};
  EXPECT_TRUE(find_cpu_backend(good));
}

TEST(LegacyRunner, SwappedTokenTableExtentsAreRefused) {
  GgufBuilder b;
  testing::add_legacy_config(b, {});
  b.f32_tensor("token_embd.weight", {32, 64}, std::vector<float>(32 * 64, 0.5f));
  EXPECT_EQ(error_text(ModelRunner::load_cpu(b.build())), "shape mismatch: expected 4096, got 2048");
}

// Damage in the header, the tensor descriptions or the data, or a file cut short: the load
// either refuses it with a legacy error, or the model runs and returns logits or an error.
TEST(LegacyRunner, DamagedFilesOnlyEverFail) {
  const auto good = build({.layers = 1});
  using K = NnError::Kind;
  const std::set<K> legacy_load_kinds = {K::GgufMetadata, K::InvalidArtifact, K::ShapeMismatch,
                                         K::UnsupportedGgmlType, K::MissingTensor, K::ResourceExhausted,
                                         K::Backend};
  int refused = 0;
  int ran = 0;
  int failed = 0;
  std::mt19937 rng(5);
  for (int round = 0; round < 300; ++round) {
    auto bytes = good;
    if (round % 3 == 0) {
      bytes.resize(rng() % bytes.size());
    } else {
      for (int flips = 1 + static_cast<int>(rng() % 4); flips > 0; --flips) {
        // Mostly the header and tensor descriptions, where the structure lives.
        const std::size_t at = rng() % (round % 2 ? 2048 : bytes.size());
        bytes[at] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
      }
    }
    auto r = ModelRunner::load_cpu(bytes);
    if (!r) {
      // Refused as a damaged legacy file, never as some other module's failure.
      EXPECT_TRUE(legacy_load_kinds.contains(r.error().kind)) << round << ": " << error_text(r);
      EXPECT_FALSE(r.error().message().empty()) << round;
      ++refused;
      continue;
    }
    // A file cut short has lost tensor bytes: no load may take it.
    EXPECT_NE(round % 3, 0) << round << ": a truncated file loaded";
    const std::uint32_t tokens[] = {1, 2};
    const std::uint64_t positions[] = {0, 1};
    const auto logits = r->forward_inner(tokens, positions);
    if (logits) {
      EXPECT_EQ(logits->size(), r->weights().vocab) << round;
      ++ran;
    } else {
      EXPECT_FALSE(logits.error().message().empty()) << round;
      ++failed;
    }
  }
  // The loop reaches every outcome, or it tests less than it says.
  EXPECT_GT(refused, 0);
  EXPECT_GT(ran, 0);
  RecordProperty("refused", refused);
  RecordProperty("ran", ran);
  RecordProperty("failed", failed);
}

// Every projection TQ2_0 of extents [2^37, 0]: a width that sizes gigabytes of block
// scales, and not one row to hold a weight. The fuzz regression input of that fault.
std::vector<std::uint8_t> zero_row_model() {
  std::vector<std::uint8_t> empty;
  GgufBuilder b;
  testing::add_legacy_config(b, {});
  b.f32_tensor("token_embd.weight", {64, 2}, std::vector<float>(128, 0.5f));
  b.f32_tensor("output_norm.weight", {64}, std::vector<float>(64, 1.0f));
  for (const auto slot : {LayerSlot::AttnNorm, LayerSlot::AttnSubNorm, LayerSlot::FfnNorm}) {
    b.f32_tensor(NameSchema::layer(0, slot), {64}, std::vector<float>(64, 1.0f));
  }
  b.f32_tensor(NameSchema::layer(0, LayerSlot::FfnSubNorm), {128}, std::vector<float>(128, 1.0f));
  for (const auto slot : {LayerSlot::Q, LayerSlot::K, LayerSlot::V, LayerSlot::O, LayerSlot::Gate, LayerSlot::Up,
                          LayerSlot::Down}) {
    b.tensor(NameSchema::layer(0, slot), {std::uint64_t{1} << 37, 0}, kGgmlTq2_0, empty);
  }
  return b.build();
}

TEST(LegacyRunner, ProjectionsWithoutRowsCostNothingOfTheirWidth) {
  const std::vector<std::uint8_t> saved =
      testing::read_file(QUARVEL_TEST_DATA_DIR "/../fuzz/regressions/legacy_model/zero-row-projections.gguf");
  ASSERT_EQ(saved, zero_row_model());
  const auto peak = testing::PeakRss::start();
  auto r = ModelRunner::load_cpu(saved);
  ASSERT_TRUE(r) << error_text(r);
  if (peak) {
    EXPECT_LT(peak->growth_bytes(), std::uint64_t{8} << 20);
  }
  EXPECT_EQ(std::get<TernaryLinear>(r->weights().layers[0].q.kind()).rows(), 0u);
  const std::uint32_t token[] = {1};
  const std::uint64_t at[] = {0};
  EXPECT_EQ(error_text(r->forward_inner(token, at)), "shape mismatch: expected 137438953472, got 64");
  if (!peak) GTEST_SKIP() << "the resident high-water mark cannot be reset here";
}

}  // namespace
}  // namespace quarvel
