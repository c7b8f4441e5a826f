/*
 * Checks how operator attributes become kernel configurations and how tensor shapes are held
 * against the expected ones. A test passes a MapAttributes to a config reader, which asks for
 * integers by name through AttributeSource and returns either a config or an error. error_text
 * turns both outcomes into a string, so a table of cases can compare complete messages. Several
 * cases hold more than one fault, which fixes the fault that is reported first. The shape rules
 * and missing-value errors are called directly, without attributes.
 */
#include "onnx/onnx_op/kernel_config.hpp"

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "support/error_text.hpp"

#include "onnx/onnx_op/kernel_io.hpp"

namespace quarvel {
namespace {

using testing::error_text;

// Integer attributes by name; a name mapped to nothing stands for an attribute of another
// type, which reads as missing.
class MapAttributes final : public AttributeSource {
 public:
  // The pair type is the map's own element type, with a const key, so the braced list can be
  // handed to the map as it is.
  MapAttributes(std::initializer_list<std::pair<const std::string, std::optional<std::int64_t>>> values)
      : values_(values) {}
  std::optional<std::int64_t> i64(const char* name) const override {
    const auto it = values_.find(name);
    return it == values_.end() ? std::nullopt : it->second;
  }

 private:
  std::map<std::string, std::optional<std::int64_t>> values_;
};


TEST(KernelConfig, TernaryAttributes) {
  // Format code 0 selects Tq2_0 and code 1 selects Tq1_0. The smallest K allowed is 1, as the next
  // line shows.
  EXPECT_EQ(*kernel_config(MapAttributes{{"K", 128}, {"format", 0}}), (TernaryKernelConfig{128, TernaryFormat::Tq2_0}));
  EXPECT_EQ(*kernel_config(MapAttributes{{"K", 1}, {"format", 1}}), (TernaryKernelConfig{1, TernaryFormat::Tq1_0}));
  // K is judged before the format: with K = -3 and format 9, both invalid, only K is reported.
  const std::pair<MapAttributes, const char*> cases[] = {
      {MapAttributes{{"format", 0}}, "quarvel-onnx: missing i64 attribute `K`"},
      {MapAttributes{{"K", std::nullopt}, {"format", 0}}, "quarvel-onnx: missing i64 attribute `K`"},
      {MapAttributes{{"K", 0}, {"format", 0}}, "quarvel-onnx: attribute `K` must be positive, got 0"},
      {MapAttributes{{"K", -3}, {"format", 9}}, "quarvel-onnx: attribute `K` must be positive, got -3"},
      {MapAttributes{{"K", 4}}, "quarvel-onnx: missing i64 attribute `format`"},
      {MapAttributes{{"K", 4}, {"format", 2}}, "quarvel-onnx: unknown format code 2 (expected 0=TQ2_0, 1=TQ1_0)"},
      {MapAttributes{{"K", 4}, {"format", -1}}, "quarvel-onnx: unknown format code -1 (expected 0=TQ2_0, 1=TQ1_0)"},
  };
  for (const auto& [attributes, expected] : cases) EXPECT_EQ(error_text(kernel_config(attributes)), expected);
}

TEST(KernelConfig, DravV2Attributes) {
  // 4294967295 is the largest value that fits 32 unsigned bits. The cases below refuse the next
  // one, 4294967296, and also -1.
  const auto full = drav_v2_kernel_config(
      MapAttributes{{"K", 5120}, {"rows", 17408}, {"codec", 2}, {"scale_group_size", 64}, {"terminal_map_value", 4294967295}});
  ASSERT_TRUE(full);
  EXPECT_EQ(*full, (DravV2KernelConfig{5120, 17408, DravV2Codec::S34, 64, 4294967295u}));
  // An absent group size means 128; codec 0 is D2 (not the package header's tag).
  EXPECT_EQ(*drav_v2_kernel_config(MapAttributes{{"K", 3}, {"rows", 2}, {"codec", 0}, {"terminal_map_value", 0}}),
            (DravV2KernelConfig{3, 2, DravV2Codec::D2, 128, 0}));
  using M = MapAttributes;
  // terminal_map_value is judged last: the rows with a bad row count, codec or group size leave it
  // out as well, yet the other fault is the one named. Of the group sizes, 64 passes above, while
  // 0, 32 and 256 are refused.
  const std::pair<M, const char*> cases[] = {
      {M{{"rows", 1}, {"codec", 0}, {"terminal_map_value", 0}}, "quarvel-onnx: missing i64 attribute `K`"},
      {M{{"K", 1}, {"codec", 0}, {"terminal_map_value", 0}}, "quarvel-onnx: missing i64 attribute `rows`"},
      {M{{"K", 1}, {"rows", 0}, {"codec", 0}}, "quarvel-onnx: attribute `rows` must be positive, got 0"},
      {M{{"K", 1}, {"rows", 1}, {"terminal_map_value", 0}}, "quarvel-onnx: missing i64 attribute `codec`"},
      {M{{"K", 1}, {"rows", 1}, {"codec", 3}}, "quarvel-onnx: unknown DRAV V2 codec 3"},
      {M{{"K", 1}, {"rows", 1}, {"codec", -1}}, "quarvel-onnx: unknown DRAV V2 codec -1"},
      {M{{"K", 1}, {"rows", 1}, {"codec", 1}, {"scale_group_size", 0}}, "quarvel-onnx: unsupported DRAV V2 scale_group_size 0"},
      {M{{"K", 1}, {"rows", 1}, {"codec", 1}, {"scale_group_size", 32}}, "quarvel-onnx: unsupported DRAV V2 scale_group_size 32"},
      {M{{"K", 1}, {"rows", 1}, {"codec", 1}, {"scale_group_size", 256}}, "quarvel-onnx: unsupported DRAV V2 scale_group_size 256"},
      // A group size of another type reads as absent: 128.
      {M{{"K", 1}, {"rows", 1}, {"codec", 1}, {"scale_group_size", std::nullopt}, {"terminal_map_value", 1}}, "<ok>"},
      {M{{"K", 1}, {"rows", 1}, {"codec", 1}}, "quarvel-onnx: missing i64 attribute `terminal_map_value`"},
      {M{{"K", 1}, {"rows", 1}, {"codec", 1}, {"terminal_map_value", 4294967296}},
       "quarvel-onnx: terminal_map_value must fit unsigned 32 bits"},
      {M{{"K", 1}, {"rows", 1}, {"codec", 1}, {"terminal_map_value", -1}},
       "quarvel-onnx: terminal_map_value must fit unsigned 32 bits"},
  };
  for (const auto& [attributes, expected] : cases) EXPECT_EQ(error_text(drav_v2_kernel_config(attributes)), expected);
}

TEST(KernelConfig, KvAttentionAttributes) {
  // An absent past_tokens stays empty in the config, which is distinct from the explicit 0 in the
  // next check.
  EXPECT_EQ(*kv_attention_config(MapAttributes{{"n_head", 24}, {"n_kv_head", 4}, {"head_dim", 256}}),
            (KvAttentionConfig{std::nullopt, 24, 4, 256}));
  EXPECT_EQ(*kv_attention_config(MapAttributes{{"n_head", 2}, {"n_kv_head", 1}, {"head_dim", 8}, {"past_tokens", 0}}),
            (KvAttentionConfig{0, 2, 1, 8}));
  using M = MapAttributes;
  // The head counts and head_dim must be at least 1, but past_tokens may be 0, so its message says
  // nonnegative instead of positive.
  const std::pair<M, const char*> cases[] = {
      {M{{"n_kv_head", 1}, {"head_dim", 1}}, "quarvel-onnx: missing i64 attribute `n_head`"},
      {M{{"n_head", 1}, {"n_kv_head", 0}, {"head_dim", 1}}, "quarvel-onnx: attribute `n_kv_head` must be positive, got 0"},
      {M{{"n_head", 1}, {"n_kv_head", 1}}, "quarvel-onnx: missing i64 attribute `head_dim`"},
      {M{{"n_head", 1}, {"n_kv_head", 1}, {"head_dim", 1}, {"past_tokens", -2}},
       "quarvel-onnx: attribute `past_tokens` must be nonnegative, got -2"},
  };
  for (const auto& [attributes, expected] : cases) EXPECT_EQ(error_text(kv_attention_config(attributes)), expected);
}

TEST(KernelConfig, DeltaNetAttributes) {
  using M = MapAttributes;
  // 48 value heads over 16 key heads divide evenly, 3 to 1, as the geometry requires.
  const auto pinned = deltanet_geometry_config(
      M{{"conv_kernel_dim", 4}, {"num_key_heads", 16}, {"num_value_heads", 48}, {"key_head_dim", 128}, {"value_head_dim", 128}});
  ASSERT_TRUE(pinned);
  EXPECT_EQ(*pinned, (QwenDeltaNetGeometry{4, 16, 48, 128, 128}));
  // Single attributes are checked before the geometry as a whole. The second case has 40 value
  // heads over 16 key heads, which do not divide, but its key_head_dim of 0 is reported first. In
  // the last case each attribute is valid alone, and the overflow appears only when they are
  // combined.
  const std::pair<M, const char*> cases[] = {
      {M{{"num_key_heads", 1}, {"num_value_heads", 1}, {"key_head_dim", 1}, {"value_head_dim", 1}},
       "quarvel-onnx: missing i64 attribute `conv_kernel_dim`"},
      {M{{"conv_kernel_dim", 4}, {"num_key_heads", 16}, {"num_value_heads", 40}, {"key_head_dim", 0}},
       "quarvel-onnx: attribute `key_head_dim` must be positive, got 0"},
      {M{{"conv_kernel_dim", 4}, {"num_key_heads", 16}, {"num_value_heads", 40}, {"key_head_dim", 128}, {"value_head_dim", 128}},
       "quarvel-onnx: DeltaNet num_value_heads must be divisible by num_key_heads"},
      {M{{"conv_kernel_dim", 2}, {"num_key_heads", 1}, {"num_value_heads", 1}, {"key_head_dim", 1},
         {"value_head_dim", INT64_MAX}},
       "quarvel-onnx: DeltaNet convolution state overflow"},
  };
  for (const auto& [attributes, expected] : cases) EXPECT_EQ(error_text(deltanet_geometry_config(attributes)), expected);
  // The error is built by hand, so this checks the message for the key width kind without needing
  // attributes that lead to it.
  EXPECT_EQ(delta_geometry_error(QwenDeltaNetGeometryError{QwenDeltaNetGeometryError::Kind::KeyWidth}).message(),
            "quarvel-onnx: DeltaNet key width overflow");
}

TEST(KernelIo, DeltaNetShapeRules) {
  // The element count is passed apart from the shape, so a case can make the two disagree.
  auto matrix = [](std::vector<std::int64_t> shape, std::uint64_t elements, std::uint64_t r, std::uint64_t c) {
    return error_text(require_matrix(shape, elements, r, c, "z"));
  };
  EXPECT_EQ(matrix({2, 3}, 6, 2, 3), "<ok>");
  // The element count of 6 is right here, so only the order of the dimensions is at fault. The
  // next check shows that a trailing dimension of 1 is not dropped either.
  EXPECT_EQ(matrix({3, 2}, 6, 2, 3), "quarvel-onnx: DeltaNet z shape [3, 2] must be [2, 3]");
  EXPECT_EQ(matrix({2, 3, 1}, 6, 2, 3), "quarvel-onnx: DeltaNet z shape [2, 3, 1] must be [2, 3]");
  EXPECT_EQ(matrix({2, 3}, 5, 2, 3), "quarvel-onnx: DeltaNet z has 5 elements, expected 6");
  // The shape matches, but 4 times INT64_MAX is 2^65 - 4, beyond 64 bits. Overflow must be
  // reported instead of a comparison with a wrapped product.
  EXPECT_EQ(matrix({INT64_MAX, 4}, 0, INT64_MAX, 4), "quarvel-onnx: DeltaNet input length overflow");
  auto shaped = [](std::vector<std::int64_t> shape, std::uint64_t elements, std::vector<std::uint64_t> want) {
    return error_text(require_shaped(shape, elements, want, "recurrent_state"));
  };
  // 48 * 128 * 128 = 786432 elements.
  EXPECT_EQ(shaped({48, 128, 128}, 786432, {48, 128, 128}), "<ok>");
  EXPECT_EQ(shaped({48, 128}, 6144, {48, 128, 128}),
            "quarvel-onnx: DeltaNet recurrent_state shape [48, 128] must be [48, 128, 128]");
  // Cast to unsigned, -1 would equal the wanted dimension. The negative value must be refused and
  // printed with its sign, not matched through wraparound.
  EXPECT_EQ(shaped({-1}, 0, {18446744073709551615ull}),
            "quarvel-onnx: DeltaNet recurrent_state shape [-1] must be [18446744073709551615]");
  EXPECT_EQ(shaped({4}, 3, {4}), "quarvel-onnx: DeltaNet recurrent_state has 3 elements, expected 4");
  EXPECT_EQ(shaped({INT64_MAX, INT64_MAX}, 1, {INT64_MAX, INT64_MAX}), "quarvel-onnx: DeltaNet input length overflow");
  // The name in the message comes from the index alone: output 2 is next_recurrent.
  EXPECT_EQ(missing_output(2).error().message(), "quarvel-onnx: missing output 2 (next_recurrent)");
  // The parts of a missing value's error, formed only when it is raised.
  using Kind = OnnxKernelError::Kind;
  // The kind decides which parts are printed. MissingInput shows index and name, DravMissing shows
  // the name but not its index 3, and MissingOutput0 needs neither.
  EXPECT_EQ((MissingValue{Kind::MissingInput, 1, "packed"}.error().message()), "quarvel-onnx: missing input 1 (packed)");
  EXPECT_EQ((MissingValue{Kind::DravMissing, 3, "allocation map"}.error().message()),
            "quarvel-onnx: missing DRAV V2 allocation map");
  EXPECT_EQ((MissingValue{Kind::MissingOutput0}.error().message()), "quarvel-onnx: missing output 0");
}

}  // namespace
}  // namespace quarvel
