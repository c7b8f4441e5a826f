/*
 * Checks the byte encoding of a checkpoint configuration: its layout, its determinism and its
 * refusal of non-finite numbers. The pinned configuration is encoded and picked apart at fixed
 * offsets with small little-endian readers, then single fields are changed to see that the bytes
 * change too. Texts and the layer schedule carry a four-byte count in front, so a change of their
 * length moves what follows; the fixed offsets hold for the pinned record alone.
 */
#include "nn/qwen35_canonical_config.hpp"

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quarvel {
namespace {

// Records a failure and returns an empty vector, so a refused record does not lead to reading the
// value of a failed result.
std::vector<std::uint8_t> encode(const Qwen35CheckpointConfig& c) {
  auto bytes = canonical_source_config(c);
  EXPECT_TRUE(bytes) << bytes.error().message();
  return bytes ? *bytes : std::vector<std::uint8_t>{};
}

// Builds the number from single bytes, so the result does not depend on the host's byte order.
// Each byte is widened to 32 unsigned bits before its shift; `at + 3` must lie inside the vector.
std::uint32_t u32_at(const std::vector<std::uint8_t>& b, std::size_t at) {
  return std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8 | std::uint32_t{b[at + 2]} << 16 |
         std::uint32_t{b[at + 3]} << 24;
}

// Goes from the highest byte down, shifting earlier ones up, then copies the bit pattern into a
// double.
double f64_at(const std::vector<std::uint8_t>& b, std::size_t at) {
  std::uint64_t bits = 0;
  for (int i = 7; i >= 0; --i) bits = bits << 8 | b[at + static_cast<std::size_t>(i)];
  double d;
  std::memcpy(&d, &bits, 8);
  return d;
}

TEST(Qwen35CanonicalConfig, PinnedRecordEncoding) {
  auto pinned = qwen36_27b_canonical_source_config();
  ASSERT_TRUE(pinned) << pinned.error().message();
  const auto& b = *pinned;
  ASSERT_EQ(b.size(), 264u);
  // The explicit length of 8 keeps the zero byte at the end, which the constructor from a plain C
  // string would drop.
  EXPECT_EQ(std::string(b.begin(), b.begin() + 8), std::string("QVQ35SC\0", 8));
  EXPECT_EQ(b[8], 1);
  // Offsets follow from the counts: length at 9, text at 13, and 13 + 7 = 20 for the next length.
  // The 31 characters from 24 then end at 55.
  EXPECT_EQ(u32_at(b, 9), 7u);
  EXPECT_EQ(std::string(b.begin() + 13, b.begin() + 20), "qwen3_5");
  EXPECT_EQ(u32_at(b, 20), 31u);
  EXPECT_EQ(std::string(b.begin() + 24, b.begin() + 55), "Qwen3_5ForConditionalGeneration");
  EXPECT_EQ(b[55], 0);  // language_model_only
  EXPECT_EQ(b[56], 0);  // root tie flag
  EXPECT_EQ(u32_at(b, 57), 12u);
  EXPECT_EQ(std::string(b.begin() + 61, b.begin() + 73), "qwen3_5_text");
  EXPECT_EQ(b[73], 0);
  // Six values of four bytes fill 74 to 97. The schedule count follows at 98, its 64 one-byte
  // entries run from 102 to 165, and the attention block starts at 166.
  const std::uint32_t axes[] = {64, 5120, 17408, 248320, 262144, 4};
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(u32_at(b, 74 + 4 * i), axes[i]) << i;
  EXPECT_EQ(u32_at(b, 98), 64u);
  // Full attention is written as 1 and falls on every fourth layer: indices 3, 7 and so on up to
  // 63.
  for (std::size_t i = 0; i < 64; ++i) EXPECT_EQ(b[102 + i], (i + 1) % 4 == 0 ? 1 : 0) << i;
  EXPECT_EQ(u32_at(b, 166), 24u);
  EXPECT_EQ(u32_at(b, 170), 4u);
  EXPECT_EQ(u32_at(b, 174), 256u);
  // rope.theta sits after the DeltaNet block; rms_norm_eps near the end.
  EXPECT_EQ(f64_at(b, 166 + 12 + 1 + 8 + 2 + 20 + 3), 1e7);
  // Counted back from the end, because the tail has a fixed size: 264 - 17 = 247 is where the
  // eight bytes of epsilon begin.
  EXPECT_EQ(f64_at(b, 264 - 1 - 1 - 4 - 1 - 1 - 1 - 8), 1e-6);
  EXPECT_EQ(b.back(), 0);

  // Deterministic, and equal records encode alike.
  EXPECT_EQ(encode(pinned_qwen36_27b()), b);
}

TEST(Qwen35CanonicalConfig, NegativeZeroEncodesAsPositiveZero) {
  Qwen35CheckpointConfig plus = pinned_qwen36_27b(), minus = pinned_qwen36_27b();
  plus.text.full_attention.dropout = 0.0;
  // The two zeros compare equal but differ in the sign bit. Copying the bits unchanged would give
  // equal records different encodings.
  minus.text.full_attention.dropout = -0.0;
  EXPECT_EQ(encode(plus), encode(minus));
  std::vector<std::uint8_t> out;
  ASSERT_TRUE(qwen35_canonical::write_f64(out, "x", -0.0));
  EXPECT_EQ(out, std::vector<std::uint8_t>(8, 0));
}

// Changes one field at a time and requires bytes not seen before. The encoder does not judge the
// record: 63 layers beside a schedule of 64 entries is encoded as it stands, though parsing would
// refuse it.
TEST(Qwen35CanonicalConfig, EveryFieldIsEncoded) {
  using Change = std::function<void(Qwen35CheckpointConfig&)>;
  const std::pair<const char*, Change> changes[] = {
      {"model_type", [](auto& c) { c.model_type = "qwen3_6"; }},
      {"architecture", [](auto& c) { c.architecture = "Qwen3_5ForCausalLM"; }},
      {"language_model_only", [](auto& c) { c.language_model_only = true; }},
      {"root tie flag", [](auto& c) { c.tied_embeddings = true; }},
      {"text model_type", [](auto& c) { c.text.model_type = "qwen3_6_text"; }},
      {"layer count", [](auto& c) { c.text.num_hidden_layers = 63; }},
      {"hidden size", [](auto& c) { c.text.hidden_size = 5121; }},
      {"intermediate size", [](auto& c) { c.text.intermediate_size = 1; }},
      {"vocabulary", [](auto& c) { c.text.vocab_size = 1; }},
      {"positions", [](auto& c) { c.text.max_position_embeddings = 1; }},
      {"interval", [](auto& c) { c.text.full_attention_interval = 2; }},
      {"one layer type", [](auto& c) { c.text.layer_types[5] = Qwen35LayerType::FullAttention; }},
      {"schedule length", [](auto& c) { c.text.layer_types.pop_back(); }},
      {"heads", [](auto& c) { c.text.full_attention.num_heads = 8; }},
      {"kv heads", [](auto& c) { c.text.full_attention.num_key_value_heads = 8; }},
      {"head dim", [](auto& c) { c.text.full_attention.head_dim = 128; }},
      {"bias", [](auto& c) { c.text.full_attention.bias = true; }},
      {"dropout", [](auto& c) { c.text.full_attention.dropout = 0.5; }},
      {"attention gate", [](auto& c) { c.text.full_attention.output_gate = Qwen35OutputGate::Swish; }},
      {"attention norm",
       [](auto& c) {
         c.text.full_attention.norm_weight_semantics = Qwen35NormWeightSemantics::UnitCenteredDirectWeight;
       }},
      {"kernel", [](auto& c) { c.text.delta_net.conv_kernel_dim = 3; }},
      {"key heads", [](auto& c) { c.text.delta_net.num_key_heads = 8; }},
      {"value heads", [](auto& c) { c.text.delta_net.num_value_heads = 8; }},
      {"key head dim", [](auto& c) { c.text.delta_net.key_head_dim = 64; }},
      {"value head dim", [](auto& c) { c.text.delta_net.value_head_dim = 64; }},
      {"state dtype", [](auto& c) { c.text.delta_net.state_arithmetic_dtype = Qwen35Dtype::Bfloat16; }},
      {"DeltaNet gate", [](auto& c) { c.text.delta_net.output_gate = Qwen35OutputGate::Sigmoid; }},
      {"DeltaNet norm",
       [](auto& c) {
         c.text.delta_net.gated_norm_weight_semantics = Qwen35NormWeightSemantics::ZeroCenteredOnePlusWeight;
       }},
      {"theta", [](auto& c) { c.text.rope.theta = 1e6; }},
      {"partial factor", [](auto& c) { c.text.rope.partial_rotary_factor = 0.5; }},
      {"rotary dim", [](auto& c) { c.text.rope.rotary_dim = 32; }},
      {"interleaved", [](auto& c) { c.text.rope.mrope_interleaved = false; }},
      {"section", [](auto& c) { c.text.rope.mrope_section = {10, 11, 11}; }},
      {"epsilon", [](auto& c) { c.text.rms_norm_eps = 1e-5; }},
      {"source dtype", [](auto& c) { c.text.source_dtype = Qwen35Dtype::Float32; }},
      {"use_cache", [](auto& c) { c.text.use_cache = false; }},
      {"text tie flag", [](auto& c) { c.text.tied_embeddings = true; }},
      {"MTP layers", [](auto& c) { c.text.mtp.num_hidden_layers = 2; }},
      {"MTP embeddings", [](auto& c) { c.text.mtp.dedicated_embeddings = true; }},
  };
  const auto base = encode(pinned_qwen36_27b());
  std::vector<std::vector<std::uint8_t>> seen = {base};
  for (const auto& [what, change] : changes) {
    Qwen35CheckpointConfig c = pinned_qwen36_27b();
    change(c);
    const auto bytes = encode(c);
    // Comparing with all earlier encodings, not just the base, also catches two different changes
    // that end up as the same bytes.
    for (const auto& other : seen) EXPECT_NE(bytes, other) << what;
    seen.push_back(bytes);
  }
  // The two tie flags are separate rows.
  Qwen35CheckpointConfig root = pinned_qwen36_27b(), text = pinned_qwen36_27b();
  root.tied_embeddings = true;
  text.text.tied_embeddings = true;
  // The root flag sits at 56, before the text section, and the text flag at 264 - 7 = 257, so
  // setting either must show up in its own place.
  EXPECT_EQ(encode(root)[56], 1);
  EXPECT_EQ(encode(text)[264 - 7], 1);
}

TEST(Qwen35CanonicalConfig, NonFiniteFloatsFailByName) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  using Change = std::function<void(Qwen35CheckpointConfig&)>;
  const std::pair<Change, std::string> cases[] = {
      {[&](auto& c) { c.text.full_attention.dropout = nan; }, "attention dropout"},
      {[&](auto& c) { c.text.rope.theta = inf; }, "RoPE theta"},
      {[&](auto& c) { c.text.rope.theta = -inf; }, "RoPE theta"},
      {[&](auto& c) { c.text.rope.partial_rotary_factor = nan; }, "partial rotary factor"},
      {[&](auto& c) { c.text.rms_norm_eps = inf; }, "RMSNorm epsilon"},
      // The first non-finite field in encoding order is the one reported.
      {[&](auto& c) {
         // Epsilon is assigned first, yet theta is reported, because theta is encoded at 212 and
         // epsilon only at 247. The order of assignment plays no part.
         c.text.rms_norm_eps = nan;
         c.text.rope.theta = nan;
       },
       "RoPE theta"},
  };
  for (const auto& [change, name] : cases) {
    Qwen35CheckpointConfig c = pinned_qwen36_27b();
    change(c);
    auto bytes = canonical_source_config(c);
    ASSERT_FALSE(bytes) << name;
    EXPECT_EQ(bytes.error().kind, NnError::Kind::HfConfigKey);
    // The error names the field in words rather than by its JSON key, since the encoder works on a
    // parsed record.
    EXPECT_EQ(bytes.error().message(), "missing or mistyped HF config key: Qwen3.5 canonical " + name + " must be finite");
  }
}

TEST(Qwen35CanonicalConfig, WritingSteps) {
  std::vector<std::uint8_t> out;
  qwen35_canonical::write_u32(out, 0x01020304u);
  ASSERT_TRUE(qwen35_canonical::write_string(out, "ab"));
  ASSERT_TRUE(qwen35_canonical::write_string(out, ""));
  ASSERT_TRUE(qwen35_canonical::write_f64(out, "one", 1.0));
  // The u32 appears low byte first, then the text as a count of 2 and its two letters. Of the ten
  // zeros that follow, four are a zero count and six are the low bytes of 1.0, whose pattern
  // 0x3FF0000000000000 ends in f0 3f.
  const std::vector<std::uint8_t> want = {4, 3, 2, 1, 2, 0, 0, 0, 'a', 'b', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xf0, 0x3f};
  EXPECT_EQ(out, want);
}

}  // namespace
}  // namespace quarvel
