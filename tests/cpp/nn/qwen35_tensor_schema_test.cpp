/*
 * Pins the tensor names, shapes and roles that the Qwen3.5 schema functions derive from a text
 * configuration. A tiny configuration gives numbers small enough to work out by hand, and a pinned
 * one gives the full-size counts. The language and MTP schemas are tested as separate maps first,
 * then as the joined list, which adds geometry and cadence checks and a byte order by name. Error
 * cases compare whole messages, so rewording an error in the schema code breaks these tests too.
 */
#include "nn/model/qwen35_tensor_schema.hpp"

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nn/qwen35_tiny_config.hpp"

namespace quarvel {
namespace {

using Shape = std::vector<std::uint64_t>;

Qwen35TextConfig pinned_text() { return pinned_qwen36_27b().text; }
// With the defaults, layer 0 is DeltaNet and layer 1 is full attention, so one small schema covers
// both kinds of layer.
Qwen35TextConfig tiny_text(std::uint32_t layers = 2, std::uint32_t interval = 2) {
  return testing::tiny_config(layers, interval).text;
}

std::size_t count_role(const TensorSchemaMap& schema, TensorRole role) {
  return std::ranges::count_if(schema, [&](const auto& e) { return e.second.role == role; });
}

TEST(Qwen35TensorSchema, OneDeltaNetAndOneFullAttentionLayer) {
  auto schema = language_schema(tiny_text());
  ASSERT_TRUE(schema) << schema.error().message();
  // Three global tensors, 14 for the DeltaNet layer and 11 for the full-attention layer make 28.
  // An extra or missing tensor fails here even if its name is not looked up below.
  EXPECT_EQ(schema->size(), 3u + 14u + 11u);
  const auto spec = [&](const std::string& name) { return schema->at(name); };
  EXPECT_EQ(spec("lm_head.weight"), (TensorSpec{{96, 32}, TensorRole::Matrix}));
  EXPECT_EQ(spec("model.language_model.embed_tokens.weight"), (TensorSpec{{96, 32}, TensorRole::Matrix}));
  EXPECT_EQ(spec("model.language_model.norm.weight"), (TensorSpec{{32}, TensorRole::Preserve}));
  // C = 2 x (2 x 8) + 4 x 8 = 64, W = 32; conv1d in the Hugging Face layout [C, 1, K].
  const std::string l0 = "model.language_model.layers.0.";
  EXPECT_EQ(spec(l0 + "linear_attn.in_proj_qkv.weight"), (TensorSpec{{64, 32}, TensorRole::Matrix}));
  EXPECT_EQ(spec(l0 + "linear_attn.in_proj_z.weight"), (TensorSpec{{32, 32}, TensorRole::Matrix}));
  // The b and a projections have one row per value head, 4 here, not one per channel; dt_bias and
  // A_log below have the same length.
  EXPECT_EQ(spec(l0 + "linear_attn.in_proj_b.weight"), (TensorSpec{{4, 32}, TensorRole::Matrix}));
  EXPECT_EQ(spec(l0 + "linear_attn.in_proj_a.weight"), (TensorSpec{{4, 32}, TensorRole::Matrix}));
  EXPECT_EQ(spec(l0 + "linear_attn.out_proj.weight"), (TensorSpec{{32, 32}, TensorRole::Matrix}));
  EXPECT_EQ(spec(l0 + "linear_attn.conv1d.weight"), (TensorSpec{{64, 1, 4}, TensorRole::Preserve}));
  EXPECT_EQ(spec(l0 + "linear_attn.norm.weight"), (TensorSpec{{8}, TensorRole::Preserve}));
  EXPECT_EQ(spec(l0 + "linear_attn.dt_bias"), (TensorSpec{{4}, TensorRole::Preserve}));
  EXPECT_EQ(spec(l0 + "linear_attn.A_log"), (TensorSpec{{4}, TensorRole::Preserve}));
  EXPECT_EQ(spec(l0 + "mlp.down_proj.weight"), (TensorSpec{{32, 64}, TensorRole::Matrix}));
  // Q = 4 x 16 = 64: q_proj holds query and gate, [2Q, H].
  const std::string l1 = "model.language_model.layers.1.";
  EXPECT_EQ(spec(l1 + "self_attn.q_proj.weight"), (TensorSpec{{128, 32}, TensorRole::Matrix}));
  // Two key/value heads of 16 give 32 rows, against the four query heads that give Q = 64.
  EXPECT_EQ(spec(l1 + "self_attn.k_proj.weight"), (TensorSpec{{32, 32}, TensorRole::Matrix}));
  EXPECT_EQ(spec(l1 + "self_attn.o_proj.weight"), (TensorSpec{{32, 64}, TensorRole::Matrix}));
  // The norm works on a single head, so its length is the head width of 16 and not the 32 rows of
  // k_proj.
  EXPECT_EQ(spec(l1 + "self_attn.k_norm.weight"), (TensorSpec{{16}, TensorRole::Preserve}));
  EXPECT_EQ(spec(l1 + "mlp.gate_proj.weight"), (TensorSpec{{64, 32}, TensorRole::Matrix}));
  // The lookups above show that the expected names exist; this walk shows that neither layer also
  // carries tensors of the other mixer.
  for (const auto& [name, s] : *schema) {
    if (name.starts_with(l0)) {
      EXPECT_EQ(name.find("self_attn"), std::string::npos) << name;
    }
    if (name.starts_with(l1)) {
      EXPECT_EQ(name.find("linear_attn"), std::string::npos) << name;
    }
  }
}

TEST(Qwen35TensorSchema, PinnedCountsAndShapes) {
  auto language = language_schema(pinned_text());
  ASSERT_TRUE(language);
  // 64 layers at interval 4 are 48 DeltaNet and 16 full-attention layers: 3 + 48 x 14 + 16 x 11 =
  // 851.
  EXPECT_EQ(language->size(), 851u);
  // A DeltaNet layer has 5 mixer and 3 MLP matrices, a full-attention layer 4 and 3: 48 x 8 + 16 x
  // 7 + 2 global ones = 498. The remaining 353 are preserved.
  EXPECT_EQ(count_role(*language, TensorRole::Matrix), 498u);
  EXPECT_EQ(count_role(*language, TensorRole::Preserve), 353u);
  auto mtp = mtp_schema(pinned_text());
  ASSERT_TRUE(mtp);
  // One full-attention layer of 11 tensors plus the fusion matrix and three norms. Its matrices
  // are the layer's 7 and the fusion matrix.
  EXPECT_EQ(mtp->size(), 15u);
  EXPECT_EQ(count_role(*mtp, TensorRole::Matrix), 8u);

  auto joined = qwen35_language_mtp_tensor_schema(pinned_text());
  ASSERT_TRUE(joined) << joined.error().message();
  // 851 + 15. The roles add up the same way, 498 + 8 = 506 and 353 + 7 = 360, so joining neither
  // drops a tensor nor changes its role. The size is asserted so that front() and back() below
  // have elements to return.
  ASSERT_EQ(joined->size(), 866u);
  EXPECT_EQ(std::ranges::count(*joined, TensorRole::Matrix, &Qwen35TensorSchemaEntry::role), 506);
  EXPECT_EQ(std::ranges::count(*joined, TensorRole::Preserve, &Qwen35TensorSchemaEntry::role), 360);
  EXPECT_EQ(joined->front(), (Qwen35TensorSchemaEntry{"lm_head.weight", {248320, 5120}, TensorRole::Matrix}));
  EXPECT_EQ(joined->back(), (Qwen35TensorSchemaEntry{"mtp.pre_fc_norm_hidden.weight", {5120}, TensorRole::Preserve}));

  // An absent name yields an empty shape instead of dereferencing end(). That lets the same helper
  // assert both a shape and, against Shape{}, that a tensor does not exist.
  const auto shape_of = [&](std::string_view name) -> Shape {
    const auto it = std::ranges::find(*joined, name, &Qwen35TensorSchemaEntry::name);
    return it == joined->end() ? Shape{} : it->shape;
  };
  const std::string p = "model.language_model.layers.";
  // Query and gate together: 2 x 6144 = 12288 rows, while o_proj reads back the single width of
  // 6144.
  EXPECT_EQ(shape_of(p + "3.self_attn.q_proj.weight"), (Shape{12288, 5120}));
  EXPECT_EQ(shape_of(p + "3.self_attn.k_proj.weight"), (Shape{1024, 5120}));
  EXPECT_EQ(shape_of(p + "63.self_attn.v_proj.weight"), (Shape{1024, 5120}));
  EXPECT_EQ(shape_of(p + "3.self_attn.o_proj.weight"), (Shape{5120, 6144}));
  // The value width is 6144, as in_proj_z shows, so query and key take 2048 each: 2 x 2048 + 6144
  // = 10240.
  EXPECT_EQ(shape_of(p + "0.linear_attn.in_proj_qkv.weight"), (Shape{10240, 5120}));
  EXPECT_EQ(shape_of(p + "0.linear_attn.in_proj_z.weight"), (Shape{6144, 5120}));
  EXPECT_EQ(shape_of(p + "62.linear_attn.out_proj.weight"), (Shape{5120, 6144}));
  EXPECT_EQ(shape_of(p + "0.linear_attn.conv1d.weight"), (Shape{10240, 1, 4}));
  // The fusion matrix reads two hidden-size vectors side by side, 2 x 5120 columns, and returns
  // one.
  EXPECT_EQ(shape_of("mtp.fc.weight"), (Shape{5120, 10240}));
  EXPECT_EQ(shape_of("mtp.layers.0.self_attn.q_proj.weight"), (Shape{12288, 5120}));
  EXPECT_EQ(shape_of(p + "3.linear_attn.conv1d.weight"), Shape{});  // layer 3 is full attention
  EXPECT_EQ(shape_of(p + "64.mlp.up_proj.weight"), Shape{});
}

TEST(Qwen35TensorSchema, JoinedListIsInUnsignedByteOrder) {
  // Twelve layers are needed so that layer numbers reach two digits, where byte order and numeric
  // order part ways.
  auto joined = qwen35_language_mtp_tensor_schema(tiny_text(12, 4));
  ASSERT_TRUE(joined) << joined.error().message();
  EXPECT_TRUE(std::ranges::is_sorted(*joined, std::less<>{}, &Qwen35TensorSchemaEntry::name));
  const auto index = [&](std::string_view name) {
    return std::ranges::find(*joined, name, &Qwen35TensorSchemaEntry::name) - joined->begin();
  };
  const std::string p = "model.language_model.layers.";
  EXPECT_EQ(index("lm_head.weight"), 0);
  // Names compare as text, so "10." sorts before "2." because '1' is less than '2'. Code that
  // walks the joined list must not expect layers in numeric order.
  EXPECT_LT(index(p + "10.input_layernorm.weight"), index(p + "2.input_layernorm.weight"));
  // Upper case sorts first: 'A' is 0x41 and 'c' is 0x63. A case-insensitive or locale-aware sort
  // could order names differently.
  EXPECT_LT(index(p + "0.linear_attn.A_log"), index(p + "0.linear_attn.conv1d.weight"));
  EXPECT_LT(index(p + "9.post_attention_layernorm.weight"), index("model.language_model.norm.weight"));
  EXPECT_LT(index("model.language_model.norm.weight"), index("mtp.fc.weight"));
  std::vector<std::string> names;
  for (const auto& e : *joined) names.push_back(e.name);
  // Looking at neighbours is enough to find duplicates, because equal names sit next to each other
  // in a sorted list.
  EXPECT_EQ(std::ranges::adjacent_find(names), names.end());
  // Interval 4 over 12 layers gives 9 DeltaNet and 3 full-attention layers: 3 + 126 + 33 + 15 =
  // 177.
  EXPECT_EQ(joined->size(), 3u + 9u * 14u + 3u * 11u + 15u);
}

TEST(Qwen35TensorSchema, InsertSpecRefusesAPresentName) {
  TensorSchemaMap schema;
  ASSERT_TRUE(insert_spec(schema, "a", {1, 2}, TensorRole::Matrix));
  // Shape and role both differ from the first insert, so the checks after the refusal can tell
  // whether the old entry was overwritten.
  auto again = insert_spec(schema, "a", {3}, TensorRole::Preserve);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, NnError::Kind::HfConfigKey);
  EXPECT_EQ(again.error().message(),
            "missing or mistyped HF config key: Qwen3.5 language schema contains duplicate tensor `a`");
  EXPECT_EQ(schema.size(), 1u);
  EXPECT_EQ(schema.at("a"), (TensorSpec{{1, 2}, TensorRole::Matrix}));
}

TEST(Qwen35TensorSchema, WidthOverflows) {
  struct Case {
    const char* what;
    std::function<void(Qwen35TextConfig&)> change;
    std::string language, mtp;
  };
  const std::string key = "missing or mistyped HF config key: ";
  // (2^32 - 1) squared is 2^64 - 2^33 + 1, which still fits in 64 bits. The first and last cases
  // therefore overflow at the doubling, not at the product of heads and head width.
  const Case cases[] = {
      {"DeltaNet key width doubled past 2^64",
       [](Qwen35TextConfig& c) { c.delta_net.num_key_heads = c.delta_net.key_head_dim = 0xFFFFFFFFu; },
       key + "DeltaNet QKV width overflow", "ok"},
      {"DeltaNet value width added past 2^64",
       [](Qwen35TextConfig& c) {
         // The key width is (2^32 - 1) x (2^31 - 1), and its double, 2^64 - 2^33 - 2^32 + 2, still
         // fits. Adding the value width of 2^64 - 2^33 + 1 is the step that overflows.
         c.delta_net.num_key_heads = 0xFFFFFFFFu;
         c.delta_net.key_head_dim = 0x7FFFFFFFu;
         c.delta_net.num_value_heads = c.delta_net.value_head_dim = 0xFFFFFFFFu;
       },
       key + "DeltaNet QKV width overflow", "ok"},
      {"query width doubled past 2^64",
       [](Qwen35TextConfig& c) { c.full_attention.num_heads = c.full_attention.head_dim = 0xFFFFFFFFu; },
       key + "gated full-attention query width overflow", key + "MTP gated query width overflow"},
  };
  for (const auto& c : cases) {
    Qwen35TextConfig config = tiny_text();
    c.change(config);
    auto language = language_schema(config);
    EXPECT_EQ(language ? "ok" : language.error().message(), c.language) << c.what;
    // The MTP layer uses full attention, so the DeltaNet widths do not reach its schema and those
    // two cases expect "ok" here.
    auto mtp = mtp_schema(config);
    EXPECT_EQ(mtp ? "ok" : mtp.error().message(), c.mtp) << c.what;
  }
}

TEST(Qwen35TensorSchema, PublicGeometryAndCadence) {
  const std::string geometry =
      "missing or mistyped HF config key: public Qwen schema requires validated untied, bias-free language geometry "
      "and one shared-embedding MTP layer";
  const std::string cadence =
      "missing or mistyped HF config key: public Qwen schema requires canonical head grouping and heterogeneous layer "
      "cadence";
  struct Case {
    const char* what;
    std::function<void(Qwen35TextConfig&)> change;
    std::string want;
  };
  // Keeps the schedule's length and changes its contents, so the length check passes and the
  // cadence check is the one that answers.
  const auto all_full = [](Qwen35TextConfig& c) {
    c.layer_types.assign(c.layer_types.size(), Qwen35LayerType::FullAttention);
  };
  const Case cases[] = {
      {"tiny geometry", [](Qwen35TextConfig&) {}, "ok"},
      {"tied embeddings", [](Qwen35TextConfig& c) { c.tied_embeddings = true; }, geometry},
      {"no MTP layer", [](Qwen35TextConfig& c) { c.mtp.num_hidden_layers = 0; }, geometry},
      {"two MTP layers", [](Qwen35TextConfig& c) { c.mtp.num_hidden_layers = 2; }, geometry},
      {"dedicated MTP embeddings", [](Qwen35TextConfig& c) { c.mtp.dedicated_embeddings = true; }, geometry},
      {"attention bias", [](Qwen35TextConfig& c) { c.full_attention.bias = true; }, geometry},
      {"another model type", [](Qwen35TextConfig& c) { c.model_type = "qwen3_5_moe_text"; }, geometry},
      {"zero vocabulary", [](Qwen35TextConfig& c) { c.vocab_size = 0; }, geometry},
      {"zero value head dim", [](Qwen35TextConfig& c) { c.delta_net.value_head_dim = 0; }, geometry},
      {"schedule shorter than the layer count", [](Qwen35TextConfig& c) { c.layer_types.pop_back(); }, geometry},
      {"both faults: geometry is checked first",
       [&](Qwen35TextConfig& c) {
         // This schedule alone would give the cadence message; with tied embeddings added, the
         // geometry message must win.
         all_full(c);
         c.tied_embeddings = true;
       },
       geometry},
      {"all layers full attention", all_full, cadence},
      {"all layers DeltaNet",
       [](Qwen35TextConfig& c) { c.layer_types.assign(c.layer_types.size(), Qwen35LayerType::DeltaNet); }, cadence},
      {"6 layers at interval 4",
       [](Qwen35TextConfig& c) {
         // Layer 3 is full attention just as interval 4 asks, but 6 layers end in the middle of a
         // group of 4, and that is refused as well.
         c.num_hidden_layers = 6;
         c.full_attention_interval = 4;
         c.layer_types = {Qwen35LayerType::DeltaNet, Qwen35LayerType::DeltaNet, Qwen35LayerType::DeltaNet,
                          Qwen35LayerType::FullAttention, Qwen35LayerType::DeltaNet, Qwen35LayerType::DeltaNet};
       },
       cadence},
      {"full attention off the cadence",
       [](Qwen35TextConfig& c) { std::swap(c.layer_types[0], c.layer_types[1]); }, cadence},
      {"query heads not a multiple of key/value heads", [](Qwen35TextConfig& c) { c.full_attention.num_heads = 3; },
       cadence},
      {"value heads not a multiple of key heads", [](Qwen35TextConfig& c) { c.delta_net.num_value_heads = 3; },
       cadence},
  };
  // Every case starts from a fresh tiny configuration, so an edit cannot carry over into the next
  // one.
  for (const auto& c : cases) {
    Qwen35TextConfig config = tiny_text();
    c.change(config);
    auto joined = qwen35_language_mtp_tensor_schema(config);
    EXPECT_EQ(joined ? "ok" : joined.error().message(), c.want) << c.what;
    if (!joined) {
      EXPECT_EQ(joined.error().kind, NnError::Kind::HfConfigKey) << c.what;
    }
  }
}

TEST(Qwen35TensorSchema, PartsStandAloneOutsideThePublicGeometry) {
  Qwen35TextConfig config = tiny_text();
  // These three settings make the joined function refuse. The two part functions do not check them
  // and still return the same fixed layout, with an lm_head and a single MTP layer.
  config.tied_embeddings = true;
  config.mtp.num_hidden_layers = 2;
  config.mtp.dedicated_embeddings = true;
  auto language = language_schema(config);
  ASSERT_TRUE(language);
  EXPECT_TRUE(language->contains("lm_head.weight"));
  auto mtp = mtp_schema(config);
  ASSERT_TRUE(mtp);
  EXPECT_EQ(mtp->size(), 15u);
  EXPECT_FALSE(mtp->contains("mtp.layers.1.input_layernorm.weight"));
  EXPECT_EQ(mtp->at("mtp.fc.weight"), (TensorSpec{{32, 64}, TensorRole::Matrix}));

  // num_hidden_layers is still 2 here, yet no layer tensors appear: the language schema walks
  // layer_types, not the layer count.
  config.layer_types.clear();
  auto globals = language_schema(config);
  ASSERT_TRUE(globals);
  EXPECT_EQ(globals->size(), 3u);
}

TEST(Qwen35TensorSchema, ReceiptPrintsItsFieldsInOrder) {
  // The values differ from one another, so two swapped fields would show in the text.
  const Qwen35HfLanguageReceipt r{851, 498, 353, 15, 333};
  EXPECT_EQ(r.debug(),
            "Qwen35HfLanguageReceipt { language_tensors: 851, language_matrices: 498, language_preserved_tensors: 353, "
            "deferred_mtp_tensors: 15, deferred_vision_tensors: 333 }");
}

}  // namespace
}  // namespace quarvel
