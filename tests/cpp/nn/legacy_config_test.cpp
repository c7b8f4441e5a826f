/*
 * Checks how a model configuration is read from GGUF metadata and which values are refused. The
 * parse helper assembles a valid file in memory, lets a case drop or override an entry, and sends
 * the bytes through the real GGUF reader before the configuration is built. Rejections are
 * compared by their complete message, so the tests also fix which rule reports a given fault. The
 * last test calls the geometry check directly, with limits that are awkward to reach through a
 * file.
 */
#include "nn/legacy_config.hpp"

#include <functional>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "gguf_builder.hpp"
#include "support/error_text.hpp"

namespace quarvel {
namespace {

using testing::error_text;
using testing::GgufBuilder;
using Tweak = std::function<void(GgufBuilder&)>;

// A complete bitnet configuration; `tweak` appends entries, which replace earlier ones of
// the same key, and `skip` leaves one key out.
Result<ModelConfig, NnError> parse(const Tweak& tweak = {}, std::string_view skip = {},
                                   std::string_view arch = "bitnet") {
  GgufBuilder b;
  const std::string p = std::string(arch) + ".";
  const auto u32 = [&](const std::string& key, std::uint32_t v) {
    // `skip` is compared with the full key, architecture prefix included, so a case must pass
    // "bitnet.context_length" and not "context_length".
    if (key != skip) b.u32(key, v);
  };
  if (skip != "general.architecture") b.meta_str("general.architecture", arch);
  u32(p + "embedding_length", 2560);
  u32(p + "attention.head_count", 20);
  u32(p + "attention.head_count_kv", 5);
  u32(p + "block_count", 30);
  u32(p + "feed_forward_length", 6912);
  u32(p + "context_length", 4096);
  if (p + "rope.freq_base" != skip) b.f32(p + "rope.freq_base", 500000.0f);
  if (p + "attention.layer_norm_rms_epsilon" != skip) b.f32(p + "attention.layer_norm_rms_epsilon", 1e-5f);
  // Runs after the standard entries because the later of two entries with the same key wins;
  // called earlier, the tweak would be overridden by the defaults.
  if (tweak) tweak(b);
  const auto bytes = b.build();
  auto file = read_gguf(bytes);
  // The container itself must parse even in the rejection cases. A failure here points at the
  // built bytes, while the configuration's own errors travel back in the returned result.
  EXPECT_TRUE(file) << file.error().message();
  return ModelConfig::from_gguf(*file);
}

TEST(LegacyConfig, ReadsEveryFieldUnderTheArchitecturePrefix) {
  for (const std::string_view arch : {"bitnet", "bitnet-b1.58"}) {
    const auto c = parse({}, {}, arch);
    ASSERT_TRUE(c) << error_text(c);
    EXPECT_EQ(c->arch, arch);
    EXPECT_EQ(c->n_layers, 30u);
    EXPECT_EQ(c->n_embd, 2560u);
    EXPECT_EQ(c->n_head, 20u);
    EXPECT_EQ(c->n_head_kv, 5u);
    // No key supplies this value; it is derived as embedding length over head count, 2560 / 20 =
    // 128.
    EXPECT_EQ(c->head_dim, 128u);
    EXPECT_EQ(c->n_ff, 6912u);
    EXPECT_EQ(c->n_ctx, 4096u);
    EXPECT_EQ(c->rope_theta, 500000.0f);
    EXPECT_EQ(c->rms_eps, 1e-5f);
  }
}

TEST(LegacyConfig, RejectionsNameTheirKeyOrRule) {
  const std::string prefix = "missing or mistyped GGUF metadata: ";
  // One message serves several geometry rules, so those cases show that the input is refused but
  // not which bound refused it.
  const std::string geometry = prefix + "model dimensions are unsupported, unsafe, or do not divide evenly";
  const std::string positive = prefix + "RoPE theta and RMS epsilon must be finite and positive";
  const std::string divide = prefix + "embedding width must divide attention heads";
  struct Case {
    const char* what;
    Tweak tweak;
    std::string_view skip;
    std::string expected;
  };
  // The expected texts follow from the defaults of 2560 wide, 20 heads and 5 key/value heads.
  // Three heads leave a remainder of 1 in 2560, and zero heads must be caught before dividing;
  // three key/value heads do not divide 20; 512 heads make the head width 5, which is odd.
  // 4294967296 is one past the u32 maximum and gets the "exceeds u32" text, whereas a negative or
  // non-integer count is reported by key name alone. Negative zero is refused since it equals
  // zero, and NaN and infinity since they are not finite.
  const Case cases[] = {
      {"no architecture", {}, "general.architecture", prefix + "general.architecture"},
      {"architecture not a string", [](auto& b) { b.u32("general.architecture", 1); }, {},
       prefix + "general.architecture"},
      {"capitalised architecture", [](auto& b) { b.meta_str("general.architecture", "BitNet"); }, {},
       prefix + "unsupported general.architecture `BitNet`"},
      {"trailing space", [](auto& b) { b.meta_str("general.architecture", "bitnet-b1.58 "); }, {},
       prefix + "unsupported general.architecture `bitnet-b1.58 `"},
      {"missing key", {}, "bitnet.context_length", prefix + "bitnet.context_length"},
      {"negative i32", [](auto& b) { b.meta("bitnet.block_count", GgufType::I32, std::int32_t{-1}); }, {},
       prefix + "bitnet.block_count"},
      {"u64 at 2^32",
       [](auto& b) { b.meta("bitnet.block_count", GgufType::U64, std::uint64_t{4294967296}); }, {},
       prefix + "bitnet.block_count exceeds u32"},
      {"i64 at 2^32",
       [](auto& b) { b.meta("bitnet.block_count", GgufType::I64, std::int64_t{4294967296}); }, {},
       prefix + "bitnet.block_count exceeds u32"},
      {"negative i64", [](auto& b) { b.meta("bitnet.block_count", GgufType::I64, std::int64_t{-5}); }, {},
       prefix + "bitnet.block_count"},
      {"f32 count", [](auto& b) { b.f32("bitnet.block_count", 30.0f); }, {}, prefix + "bitnet.block_count"},
      {"f64 theta", [](auto& b) { b.meta("bitnet.rope.freq_base", GgufType::F64, 10000.0); }, {},
       prefix + "bitnet.rope.freq_base"},
      {"zero heads", [](auto& b) { b.u32("bitnet.attention.head_count", 0); }, {}, divide},
      {"heads not dividing", [](auto& b) { b.u32("bitnet.attention.head_count", 3); }, {}, divide},
      {"kv heads not dividing", [](auto& b) { b.u32("bitnet.attention.head_count_kv", 3); }, {}, geometry},
      {"4097 layers", [](auto& b) { b.u32("bitnet.block_count", 4097); }, {}, geometry},
      {"zero context", [](auto& b) { b.u32("bitnet.context_length", 0); }, {}, geometry},
      {"odd head dim", [](auto& b) { b.u32("bitnet.attention.head_count", 512); }, {}, geometry},
      {"zero epsilon", [](auto& b) { b.f32("bitnet.attention.layer_norm_rms_epsilon", 0.0f); }, {}, positive},
      {"negative zero theta", [](auto& b) { b.f32("bitnet.rope.freq_base", -0.0f); }, {}, positive},
      {"infinite theta",
       [](auto& b) { b.f32("bitnet.rope.freq_base", std::numeric_limits<float>::infinity()); }, {}, positive},
      {"nan epsilon",
       [](auto& b) { b.f32("bitnet.attention.layer_norm_rms_epsilon", std::numeric_limits<float>::quiet_NaN()); },
       {}, positive},
  };
  // The architecture stays at its default here, which is why the tweaks can spell out keys under
  // "bitnet.".
  for (const auto& c : cases) EXPECT_EQ(error_text(parse(c.tweak, c.skip)), c.expected) << c.what;
}

TEST(LegacyConfig, AcceptedEdges) {
  struct Case {
    const char* what;
    Tweak tweak;
  };
  // A count may be stored in another integer type, signed or unsigned, as long as its value fits.
  // 4096 layers is the last accepted count, next to the refused 4097, and the smallest subnormal
  // float still counts as positive and finite.
  const Case cases[] = {
      {"i32 count", [](auto& b) { b.meta("bitnet.block_count", GgufType::I32, std::int32_t{30}); }},
      {"u8 count", [](auto& b) { b.meta("bitnet.block_count", GgufType::U8, std::uint8_t{30}); }},
      {"i16 count", [](auto& b) { b.meta("bitnet.block_count", GgufType::I16, std::int16_t{30}); }},
      {"u64 count", [](auto& b) { b.meta("bitnet.block_count", GgufType::U64, std::uint64_t{30}); }},
      {"4096 layers", [](auto& b) { b.u32("bitnet.block_count", 4096); }},
      {"subnormal epsilon",
       [](auto& b) { b.f32("bitnet.attention.layer_norm_rms_epsilon", std::numeric_limits<float>::denorm_min()); }},
  };
  // The configuration is parsed a second time just to obtain the error text when a case fails.
  for (const auto& c : cases) EXPECT_TRUE(parse(c.tweak)) << c.what << ": " << error_text(parse(c.tweak));
  EXPECT_EQ(parse([](auto& b) { b.meta("bitnet.block_count", GgufType::I32, std::int32_t{30}); })->n_layers, 30u);
}

TEST(LegacyConfig, GeometryBounds) {
  // The smallest accepted geometry: each argument is 1 except the width and the head dimension,
  // which are 2 because an odd head dimension is refused.
  EXPECT_TRUE(validate_model_geometry(1, 2, 1, 1, 2, 1, 1));
  // The upper limits are inclusive: 4096 layers and 16000000 for the sizes pass together, while
  // 16000001 on the next line does not. In the product case further down, 4 × 4000002 = 16000008
  // is over the limit.
  EXPECT_TRUE(validate_model_geometry(4096, 16000000, 1, 1, 16000000, 16000000, 16000000));
  EXPECT_FALSE(validate_model_geometry(1, 16000001, 1, 1, 2, 1, 1));
  // n_head × head_dim past the bound although each factor is inside it.
  EXPECT_FALSE(validate_model_geometry(1, 16000000, 4, 1, 4000002, 1, 1));
  // Zero layers is refused with the same shared constant as the other geometry errors, so callers
  // can compare against it.
  EXPECT_EQ(validate_model_geometry(0, 2, 1, 1, 2, 1, 1).error(), kModelGeometryRejection);
}

}  // namespace
}  // namespace quarvel
