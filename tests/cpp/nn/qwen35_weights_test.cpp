/*
 * Checks which tensors the weight loaders ask a source for, in which order and with which shapes,
 * and how errors reach the caller. A test hands load_language_weights or load_mtp_weights a source
 * that logs its requests, then compares the log with expected strings, partly built by the two
 * request helpers. MemoryQwenSource serves data for the tiny configuration, so loaded weights can
 * be compared with what was served and failures can be planted by tensor name. GeometryRecorder
 * answers without real data, which lets the full-size configuration run too. Both sources log in
 * the same text format, so a change to it must reach them and the expected strings together.
 */
#include "nn/model/qwen35_weights.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "memory_qwen_source.hpp"
#include "qwen35_tiny_config.hpp"

namespace quarvel {
namespace {

using testing::MemoryQwenSource;

// Answers every request with a stand-in of the smallest size and records what was asked:
// the request geometry of a full-size model without its weights.
class GeometryRecorder final : public Qwen35HfTensorSource {
 public:
  // Holds one entry per request in call order. The tests read it directly, so it also tells how
  // far a load got before it failed.
  std::vector<std::string> log;
  Result<std::vector<float>, NnError> tensor_f32_exact(std::string_view name,
                                                       std::span<const std::uint64_t> shape) override {
    std::string dims;
    // The separator is left out while dims is still empty, so a shape of {64, 1, 4} is logged as
    // [64, 1, 4].
    for (auto d : shape) dims += (dims.empty() ? "" : ", ") + std::to_string(d);
    log.push_back(format_message("tensor {} [{}]", name, dims));
    // The vector is empty whatever shape was asked for. The full-size load still has to succeed,
    // so checking the length is the source's duty and not the loader's.
    return std::vector<float>{};
  }
  // Rows are logged before columns, so an entry reads as output width x input width.
  Result<Projection, NnError> projection_exact(std::string_view name, std::uint64_t rows, std::uint64_t cols) override {
    log.push_back(format_message("projection {} {}x{}", name, rows, cols));
    return Projection(one_);
  }
  Result<TokenEmbedding, NnError> token_embedding_exact(std::string_view name, std::uint64_t vocab,
                                                        std::uint64_t hidden) override {
    log.push_back(format_message("embedding {} {}x{}", name, vocab, hidden));
    return TokenEmbedding::packaged(one_);
  }

 private:
  // Built once per recorder and shared by every projection and embedding it hands out, so a load
  // over 64 layers creates no matrix per request.
  std::shared_ptr<const HostDravV2Linear> one_ = testing::packaged_matrix(1, 1, {1}, {0x3c00});
};

// Lists the fourteen requests of one DeltaNet layer, both norms and the feed-forward block
// included. Only the three mlp lines use h and f; the other widths are fixed to the tiny
// configuration. There the QKV projection has two key widths of 2 x 8 and one value width of 4 x
// 8, so 16 + 16 + 32 = 64 rows, and conv1d has the same 64 channels.
std::vector<std::string> delta_net_requests(const std::string& p, std::uint64_t h, std::uint64_t f) {
  return {
      "tensor " + p + ".input_layernorm.weight [32]",
      "projection " + p + ".linear_attn.in_proj_qkv.weight 64x32",
      "projection " + p + ".linear_attn.in_proj_z.weight 32x32",
      "projection " + p + ".linear_attn.in_proj_b.weight 4x32",
      "projection " + p + ".linear_attn.in_proj_a.weight 4x32",
      "projection " + p + ".linear_attn.out_proj.weight 32x32",
      "tensor " + p + ".linear_attn.conv1d.weight [64, 1, 4]",
      "tensor " + p + ".linear_attn.norm.weight [8]",
      "tensor " + p + ".linear_attn.dt_bias [4]",
      "tensor " + p + ".linear_attn.A_log [4]",
      "tensor " + p + ".post_attention_layernorm.weight [32]",
      format_message("projection {}.mlp.gate_proj.weight {}x{}", p, f, h),
      format_message("projection {}.mlp.up_proj.weight {}x{}", p, f, h),
      format_message("projection {}.mlp.down_proj.weight {}x{}", p, h, f),
  };
}

// Covers the mixer alone, so callers add the two norms and the mlp lines around it. With 4 heads
// of 16 the attention width is 64: q_proj asks for twice that, 128 rows, while o_proj takes 64
// columns. k_proj and v_proj have 2 heads of 16, so 32 rows.
std::vector<std::string> attention_requests(const std::string& p) {
  return {
      "projection " + p + ".self_attn.q_proj.weight 128x32", "projection " + p + ".self_attn.k_proj.weight 32x32",
      "projection " + p + ".self_attn.v_proj.weight 32x32",  "projection " + p + ".self_attn.o_proj.weight 32x64",
      "tensor " + p + ".self_attn.q_norm.weight [16]",       "tensor " + p + ".self_attn.k_norm.weight [16]",
  };
}

TEST(Qwen35LanguageLoader, RequestsEveryTensorOnceInTheFixedOrder) {
  const auto config = testing::tiny_config(2, 2);  // DeltaNet, then full attention
  auto source = MemoryQwenSource::random(config, 1);
  auto weights = load_language_weights(source, config.text);
  ASSERT_TRUE(weights) << weights.error().message();

  // Comparing the whole log catches a missing, repeated, reordered or wrongly shaped request at
  // once. It has 28 entries: the embedding, 14 for layer 0, 11 for layer 1, the final norm and the
  // head.
  std::vector<std::string> expected = {"embedding model.language_model.embed_tokens.weight 96x32"};
  for (auto& r : delta_net_requests("model.language_model.layers.0", 32, 64)) expected.push_back(r);
  const std::string l1 = "model.language_model.layers.1";
  expected.push_back("tensor " + l1 + ".input_layernorm.weight [32]");
  for (auto& r : attention_requests(l1)) expected.push_back(r);
  expected.push_back("tensor " + l1 + ".post_attention_layernorm.weight [32]");
  expected.push_back("projection " + l1 + ".mlp.gate_proj.weight 64x32");
  expected.push_back("projection " + l1 + ".mlp.up_proj.weight 64x32");
  expected.push_back("projection " + l1 + ".mlp.down_proj.weight 32x64");
  expected.push_back("tensor model.language_model.norm.weight [32]");
  expected.push_back("projection lm_head.weight 96x32");
  EXPECT_EQ(source.log, expected);

  // Asserted rather than expected, because the lines below index layers 0 and 1.
  ASSERT_EQ(weights->layers.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<Qwen35DeltaNetWeights>(weights->layers[0].mixer));
  EXPECT_TRUE(std::holds_alternative<Qwen35FullAttentionWeights>(weights->layers[1].mixer));
  const auto& dn = std::get<Qwen35DeltaNetWeights>(weights->layers[0].mixer);
  // The values must arrive exactly as the source served them, so A_log is kept in its stored form.
  EXPECT_EQ(dn.A_log, source.vectors.at("model.language_model.layers.0.linear_attn.A_log").values);
  EXPECT_EQ(dn.conv1d, source.vectors.at("model.language_model.layers.0.linear_attn.conv1d.weight").values);
  EXPECT_EQ(dn.in_proj_qkv.rows(), 64u);
  EXPECT_EQ(weights->norm, source.vectors.at("model.language_model.norm.weight").values);
  EXPECT_EQ(weights->lm_head.rows(), 96u);
  EXPECT_EQ(weights->embed_tokens.vocab(), 96u);
}

TEST(Qwen35LanguageLoader, EmptyScheduleReadsOnlyTheTableTheNormAndTheHead) {
  auto config = testing::tiny_config(2, 2);
  // Only the layer list is emptied. The loader must take its layers from this list, so the rest of
  // the configuration adds no requests.
  config.text.layer_types.clear();
  auto source = MemoryQwenSource::random(config, 2);
  auto weights = load_language_weights(source, config.text);
  ASSERT_TRUE(weights) << weights.error().message();
  EXPECT_TRUE(weights->layers.empty());
  EXPECT_THAT(source.log, ::testing::ElementsAre("embedding model.language_model.embed_tokens.weight 96x32",
                                                 "tensor model.language_model.norm.weight [32]",
                                                 "projection lm_head.weight 96x32"));
}

// Plants the same error at a DeltaNet tensor, an attention tensor, the last request and the first
// one, so it has to pass through each kind of source call and each nesting depth unchanged.
TEST(Qwen35LanguageLoader, TheSourceErrorPassesThroughAndNothingLaterIsRequested) {
  const auto config = testing::tiny_config(2, 2);
  const NnError planted = NnError::provenance("DRAV V2 profile changed: planted");
  for (const std::string& name : {std::string("model.language_model.layers.0.linear_attn.A_log"),
                                  std::string("model.language_model.layers.1.self_attn.k_norm.weight"),
                                  std::string("lm_head.weight"),
                                  std::string("model.language_model.embed_tokens.weight")}) {
    // A fresh source for each name keeps the log and the planted failure of one round out of the
    // next.
    auto source = MemoryQwenSource::random(config, 3);
    source.failures.emplace(name, planted);
    auto weights = load_language_weights(source, config.text);
    ASSERT_FALSE(weights);
    EXPECT_EQ(weights.error(), planted);
    ASSERT_FALSE(source.log.empty());
    // The failing request is itself logged, so it must be the last entry. The spaces around the
    // name make the match cover the whole name and not a part of a longer one.
    EXPECT_NE(source.log.back().find(" " + name + " "), std::string::npos) << source.log.back();
  }
  // A missing A_log of the first DeltaNet layer: its input norm and eight DeltaNet tensors came first.
  auto source = MemoryQwenSource::random(config, 3);
  // Removing the data, instead of planting an error, makes the source report the missing tensor by
  // its full name.
  source.vectors.erase("model.language_model.layers.0.linear_attn.A_log");
  auto weights = load_language_weights(source, config.text);
  ASSERT_FALSE(weights);
  EXPECT_EQ(weights.error(), NnError::missing_tensor("model.language_model.layers.0.linear_attn.A_log"));
  // One embedding, one input norm and nine DeltaNet tensors, the ninth being the failed A_log
  // request itself, give 11 entries.
  EXPECT_EQ(source.log.size(), 1u + 1u + 9u);
}

TEST(Qwen35LanguageLoader, TheFeedForwardBlockErrorPassesThrough) {
  const auto config = testing::tiny_config(2, 2);
  auto source = MemoryQwenSource::random(config, 4);
  // The replacement has the requested 64x32 shape, so the read succeeds and the error can only
  // come from building the block out of these three projections.
  source.overrides.emplace("model.language_model.layers.0.mlp.up_proj.weight", testing::quantized(64, 32, 9));
  // Builds the same block directly to obtain the expected error, so the test does not depend on
  // its wording.
  auto expected = SwiGluMlp::create(Projection(source.matrices.at("model.language_model.layers.0.mlp.gate_proj.weight")),
                                    testing::quantized(64, 32, 9),
                                    Projection(source.matrices.at("model.language_model.layers.0.mlp.down_proj.weight")));
  ASSERT_FALSE(expected);
  auto weights = load_language_weights(source, config.text);
  ASSERT_FALSE(weights);
  EXPECT_EQ(weights.error(), expected.error());
  // down_proj is still requested after the unsuitable up_proj, because the block is put together
  // only once all three projections have been read.
  EXPECT_EQ(source.log.back(), "projection model.language_model.layers.0.mlp.down_proj.weight 32x64");
}

TEST(Qwen35LanguageLoader, WidthOverflowsFailBeforeTheMixerIsRead) {
  // The product of two such values is 2^64 - 2^33 + 1, which just fits in 64 bits. It is the
  // doubling for the query width, or for the two key widths of QKV, that overflows.
  const std::uint32_t big = std::numeric_limits<std::uint32_t>::max();
  auto config = testing::tiny_config(2, 2).text;
  config.full_attention.num_heads = big;
  config.full_attention.head_dim = big;
  GeometryRecorder source;
  auto attention = load_full_attention(source, config, "model.language_model.layers.1", 32);
  ASSERT_FALSE(attention);
  EXPECT_EQ(attention.error(), NnError::hf_config_key("gated full-attention query width overflow"));
  // The width is computed before the first read. The empty log also matters below, where the same
  // recorder is used again.
  EXPECT_TRUE(source.log.empty());

  config = testing::tiny_config(2, 2).text;
  config.delta_net.num_key_heads = big;
  config.delta_net.key_head_dim = big;
  auto weights = load_language_weights(source, config);
  ASSERT_FALSE(weights);
  EXPECT_EQ(weights.error(), NnError::hf_config_key("DeltaNet QKV width overflow"));
  // Layer 0 is a DeltaNet layer, so the embedding and its input norm are read before the mixer's
  // width is computed and rejected.
  EXPECT_THAT(source.log, ::testing::ElementsAre("embedding model.language_model.embed_tokens.weight 96x32",
                                                 "tensor model.language_model.layers.0.input_layernorm.weight [32]"));
}

// Runs the loader over the full-size configuration and picks out the lines whose shapes depend on
// the head counts and widths.
TEST(Qwen35LanguageLoader, RequestsThePinnedGeometry) {
  const Qwen35TextConfig config = pinned_qwen36_27b().text;
  GeometryRecorder source;
  ASSERT_TRUE(load_language_weights(source, config));
  std::vector<std::uint64_t> attention_layers;
  std::uint64_t delta_net_layers = 0;
  for (const auto& line : source.log) {
    if (line.find("self_attn.q_proj") != std::string::npos) {
      const std::string_view prefix = "projection model.language_model.layers.";
      // std::stoull stops at the first character that is not a digit, so the rest of the tensor
      // name after the layer number does no harm.
      attention_layers.push_back(std::stoull(line.substr(prefix.size())));
      // Twice the 6144 columns that o_proj takes, the same doubling as in the tiny configuration.
      EXPECT_THAT(line, ::testing::EndsWith(" 12288x5120"));
    }
    if (line.find("linear_attn.in_proj_qkv") != std::string::npos) {
      ++delta_net_layers;
      // Two key widths of 2048 and the value width of 6144 make 10240, which conv1d repeats as its
      // channel count.
      EXPECT_THAT(line, ::testing::EndsWith(" 10240x5120"));
    }
    if (line.find("linear_attn.in_proj_z") != std::string::npos) EXPECT_THAT(line, ::testing::EndsWith(" 6144x5120"));
    if (line.find("linear_attn.out_proj") != std::string::npos) EXPECT_THAT(line, ::testing::EndsWith(" 5120x6144"));
    if (line.find("linear_attn.conv1d") != std::string::npos) EXPECT_THAT(line, ::testing::EndsWith(" [10240, 1, 4]"));
    if (line.find("self_attn.k_proj") != std::string::npos) EXPECT_THAT(line, ::testing::EndsWith(" 1024x5120"));
    if (line.find("self_attn.v_proj") != std::string::npos) EXPECT_THAT(line, ::testing::EndsWith(" 1024x5120"));
    if (line.find("self_attn.o_proj") != std::string::npos) EXPECT_THAT(line, ::testing::EndsWith(" 5120x6144"));
  }
  ASSERT_EQ(attention_layers.size(), 16u);
  // Every fourth layer is full attention, starting at index 3: 3, 7, and so on up to 63. With the
  // 48 DeltaNet layers that makes 64.
  for (std::size_t i = 0; i < attention_layers.size(); ++i) EXPECT_EQ(attention_layers[i], 4 * i + 3);
  EXPECT_EQ(delta_net_layers, 48u);
  EXPECT_EQ(source.log.back(), "projection lm_head.weight 248320x5120");

  // A second recorder starts with an empty log, so index 2 is the request after the two input
  // norms. The projection takes two hidden widths, 2 x 5120 = 10240, and returns one.
  GeometryRecorder mtp;
  ASSERT_TRUE(load_mtp_weights(mtp, config));
  EXPECT_EQ(mtp.log[2], "projection mtp.fc.weight 5120x10240");
}

TEST(Qwen35MtpLoader, ReadsLayerZeroOfTheHeadInOrder) {
  auto config = testing::tiny_config(2, 2);
  auto source = MemoryQwenSource::random(config, 5);
  auto weights = load_mtp_weights(source, config.text);
  ASSERT_TRUE(weights) << weights.error().message();
  std::vector<std::string> expected = {
      "tensor mtp.pre_fc_norm_embedding.weight [32]",
      "tensor mtp.pre_fc_norm_hidden.weight [32]",
      "projection mtp.fc.weight 32x64",
      "tensor mtp.layers.0.input_layernorm.weight [32]",
  };
  // The head's layer uses full attention, although layer 0 of the language model is a DeltaNet
  // layer under the same configuration. No embedding table or lm_head is requested here.
  for (auto& r : attention_requests("mtp.layers.0")) expected.push_back(r);
  expected.push_back("tensor mtp.layers.0.post_attention_layernorm.weight [32]");
  expected.push_back("projection mtp.layers.0.mlp.gate_proj.weight 64x32");
  expected.push_back("projection mtp.layers.0.mlp.up_proj.weight 64x32");
  expected.push_back("projection mtp.layers.0.mlp.down_proj.weight 32x64");
  expected.push_back("tensor mtp.norm.weight [32]");
  EXPECT_EQ(source.log, expected);
  EXPECT_EQ(source.log.size(), 15u);
  EXPECT_EQ(weights->norm, source.vectors.at("mtp.norm.weight").values);
  EXPECT_EQ(weights->fc.cols(), 64u);
}

}  // namespace
}  // namespace quarvel
