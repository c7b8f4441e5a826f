// The mapping of a packaged Qwen model onto decoder layers: the configuration rules and the
// pin, the canonical names (against transformers' own state-dict keys and the canonical
// schema), the exact-set rule, the schedule's interval, the shared validators, and the
// mapping itself over tiny in-memory sources and over sources of the pinned names.
#include <bit>
#include <cmath>
#include <limits>
#include <set>

#include <gtest/gtest.h>

#include "nn/model/bundle_admission.hpp"
#include "nn/qwen35_tiny_config.hpp"
#include "onnx/memory_packed_provider.hpp"
#include "onnx/model/causal_lm_validation.hpp"
#include "onnx/model/qwen35_packed_causal_lm.hpp"
#include "platform/json.hpp"
#include "support/error_text.hpp"

namespace quarvel {
namespace {

using testing::error_text;
using testing::MemoryPackedProvider;
using testing::tiny_config;
using LT = Qwen35LayerType;
// Lets a schedule be written as a short list in which the position is the layer index.
constexpr LT D = LT::DeltaNet;
constexpr LT F = LT::FullAttention;

// What error_text gives for a success, so one column of a table can hold both outcomes.
const char* const kOk = "<ok>";

// Eight layers at interval 4 put full attention at layers 3 and 7. The geometry is hidden 32,
// intermediate 64, vocabulary 96, four heads and two KV heads of width 16, and 4 rotary
// dimensions; the shapes expected in later tables follow from these numbers.
Qwen35ExportConfig tiny_export(std::uint32_t layers = 8, std::uint32_t interval = 4) {
  auto c = Qwen35ExportConfig::from_checkpoint(tiny_config(layers, interval));
  EXPECT_TRUE(c);
  return *c;
}

// The prefix that validation errors of the model carry. Expected texts written without this
// helper, such as those about counts that must be positive, come without the prefix, and the
// tables check that difference too.
std::string invalid(std::string_view text) { return "invalid Quarvel ONNX model: " + std::string(text); }

// Seven distinct, non-empty texts.
struct Identity {
  // Position matters: the tests below rely on texts[0] being source_model_id, texts[2] recipe_id
  // and texts[5] converted_coverage_id.
  std::array<std::string, 7> texts = {"Qwen/Qwen3.6-27B@rev", "qvp1_m#hf-tokenizer-assets",
                                      "quarvel.d2kf-additive-ptq@1/compact-v1", "source-git:abc",
                                      "qvp1_package", "qvp1_m#language-mtp", "qvp1_m#vision"};
  // Treat the result as borrowed from texts: keep the Identity alive while it is in use, and call
  // view() again after editing a text.
  OnnxArtifactIdentityV2 view() const {
    return {texts[0], texts[1], texts[2], texts[3], texts[4], texts[5], texts[6]};
  }
};

// ---- configuration ----

TEST(Qwen35ExportConfig, ThePinnedCheckpointConfigurationIsThePin) {
  const Qwen35ExportConfig pin = Qwen35ExportConfig::pinned_qwen36_27b();
  auto from = Qwen35ExportConfig::from_checkpoint(pinned_qwen36_27b());
  ASSERT_TRUE(from);
  EXPECT_EQ(*from, pin);
  // Bit patterns leave no room for a rounding difference: 0x4B189680 is the float 1e7, which is
  // exact, and 0x358637BD is the float nearest to 1e-6.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(pin.rope_theta), 0x4B189680u);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(pin.rms_epsilon), 0x358637BDu);
  EXPECT_EQ(error_text(validate_pinned_qwen36_27b_config(pin)), kOk);
  // Of 64 layers, those at 3, 7, ..., 63 are full attention.
  std::uint64_t full = 0;
  for (std::size_t i = 0; i < pin.layer_types.size(); ++i) {
    if (pin.layer_types[i] == F) {
      EXPECT_EQ(i % 4, 3u);
      ++full;
    }
  }
  // 64 / 4 = 16. Without the count, a schedule with no full-attention layer would pass the loop
  // above.
  EXPECT_EQ(full, 16u);
  EXPECT_EQ(pin.delta_net, (QwenDeltaNetGeometry{4, 16, 48, 128, 128}));
}

// Each case edits a fresh valid tiny configuration and names the first rule that then fails, so a
// changed order of the rules shows where a case breaks two of them.
TEST(Qwen35ExportConfig, TheGeneralRulesInTheirOrder) {
  const std::string dims = invalid("Qwen3.5 config dimensions and schedule must be nonzero");
  const std::string grouping = invalid("Qwen3.5 attention grouping and partial RoPE geometry are invalid");
  const std::string floats = invalid("Qwen3.5 RoPE theta and RMS epsilon must be positive and finite");
  const std::string head = invalid("Qwen3.5 adapter requires untied language head and one shared-embedding MTP layer");
  const std::string mixed = invalid("Qwen3.5 adapter requires a heterogeneous DeltaNet/full-attention schedule");
  const std::string schedule = invalid("Qwen3.5 layer schedule differs from its declared full-attention interval");
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* what;
    std::function<void(Qwen35ExportConfig&)> edit;
    std::string want;
  };
  // From the valid values: rotary 18 exceeds head_dim 16, 3 is odd, and three heads do not divide
  // into two KV heads. Theta -0 equals zero and so is not positive, while the smallest subnormal
  // epsilon passes because positive and finite is the whole rule. Six layers at interval 4 fail
  // since 6 is not a multiple of 4, even though layer 3 is in its right place.
  const std::vector<Case> cases = {
      {"as built", [](auto&) {}, kOk},
      {"hidden 0", [](auto& c) { c.hidden = 0; }, dims},
      {"vocab 0", [](auto& c) { c.vocab = 0; }, dims},
      {"rotary 0", [](auto& c) { c.rotary_dim = 0; }, dims},
      {"interval 0", [](auto& c) { c.full_attention_interval = 0; }, dims},
      {"no layers", [](auto& c) { c.layer_types.clear(); }, dims},
      {"rotary above head_dim", [](auto& c) { c.rotary_dim = 18; }, grouping},
      {"rotary odd", [](auto& c) { c.rotary_dim = 3; }, grouping},
      {"head_dim odd", [](auto& c) { c.head_dim = 15; }, grouping},
      {"heads not grouped", [](auto& c) { c.n_head = 3; }, grouping},
      {"theta -0", [](auto& c) { c.rope_theta = -0.0f; }, floats},
      {"theta inf", [=](auto& c) { c.rope_theta = inf; }, floats},
      {"epsilon NaN", [=](auto& c) { c.rms_epsilon = nan; }, floats},
      {"epsilon negative", [](auto& c) { c.rms_epsilon = -1e-6f; }, floats},
      {"epsilon subnormal", [](auto& c) { c.rms_epsilon = std::numeric_limits<float>::denorm_min(); }, kOk},
      {"tied head", [](auto& c) { c.tied_embedding_head = true; }, head},
      {"two MTP layers", [](auto& c) { c.mtp_layers = 2; }, head},
      {"dedicated MTP embeddings", [](auto& c) { c.mtp_dedicated_embeddings = true; }, head},
      {"tied head before a broken schedule",
       [](auto& c) {
         // Two faults at once: the tied head is reported, so its rule runs before the one about
         // the schedule.
         c.tied_embedding_head = true;
         c.layer_types[0] = F;
       },
       head},
      {"all DeltaNet", [](auto& c) { c.layer_types.assign(8, D); }, mixed},
      {"all full attention", [](auto& c) { c.layer_types.assign(8, F); }, mixed},
      {"DeltaNet geometry",
       [](auto& c) { c.delta_net.num_value_heads = 3; },
       invalid("DeltaNet num_value_heads must be divisible by num_key_heads")},
      {"DeltaNet zero", [](auto& c) { c.delta_net.key_head_dim = 0; },
       invalid("DeltaNet geometry dimensions must be nonzero")},
      {"full attention counted from 0", [](auto& c) { c.layer_types = {F, D, D, D, F, D, D, D}; }, schedule},
      {"count not a multiple", [](auto& c) { c.layer_types = {D, D, D, F, D, D}; }, schedule},
      {"a missing full-attention layer", [](auto& c) { c.layer_types = {D, D, D, F, D, D, D, D}; }, schedule},
  };
  for (const Case& k : cases) {
    // Built anew for each case, so that no edit carries over into the next.
    Qwen35ExportConfig c = tiny_export();
    k.edit(c);
    EXPECT_EQ(error_text(validate_qwen35_config(c)), k.want) << k.what;
  }
}

TEST(Qwen35ExportConfig, ThePinIsExactAndComesAfterTheGeneralRules) {
  const std::string not_pinned = invalid("configuration does not match pinned Qwen/Qwen3.6-27B geometry");
  struct Case {
    const char* what;
    std::function<void(Qwen35ExportConfig&)> edit;
    std::string general, pinned;
  };
  // The first seven pass the general rules and fail the pin alone. One step of nextafter is
  // enough, so there is no tolerance on the floats. 60 layers are still valid in general, being a
  // multiple of 4 with full attention at 3 to 59, and 32 DeltaNet value heads still divide by 16
  // key heads.
  const std::vector<Case> cases = {
      {"epsilon 1e-5", [](auto& c) { c.rms_epsilon = 1e-5f; }, kOk, not_pinned},
      {"epsilon one ulp off", [](auto& c) { c.rms_epsilon = std::nextafter(c.rms_epsilon, 1.0f); }, kOk, not_pinned},
      {"theta one ulp off", [](auto& c) { c.rope_theta = std::nextafter(c.rope_theta, 0.0f); }, kOk, not_pinned},
      {"60 layers", [](auto& c) { c.layer_types.resize(60); }, kOk, not_pinned},
      {"intermediate", [](auto& c) { c.intermediate = 17920; }, kOk, not_pinned},
      {"rotary 128", [](auto& c) { c.rotary_dim = 128; }, kOk, not_pinned},
      {"DeltaNet value heads 32", [](auto& c) { c.delta_net.num_value_heads = 32; }, kOk, not_pinned},
      {"schedule counted from 0",
       [](auto& c) {
         // Full attention at 0, 4, ..., 60 has the right count and spacing but counts from the
         // wrong end: with interval 4 the first one belongs at layer 3.
         for (std::size_t i = 0; i < 64; ++i) c.layer_types[i] = i % 4 == 0 ? F : D;
       },
       invalid("Qwen3.5 layer schedule differs from its declared full-attention interval"),
       invalid("Qwen3.5 layer schedule differs from its declared full-attention interval")},
      {"tied head",
       [](auto& c) {
         c.tied_embedding_head = true;
         c.layer_types[0] = F;
       },
       invalid("Qwen3.5 adapter requires untied language head and one shared-embedding MTP layer"),
       invalid("Qwen3.5 adapter requires untied language head and one shared-embedding MTP layer")},
  };
  for (const Case& k : cases) {
    Qwen35ExportConfig c = Qwen35ExportConfig::pinned_qwen36_27b();
    k.edit(c);
    EXPECT_EQ(error_text(validate_qwen35_config(c)), k.general) << k.what;
    // Where the general rules fail, the pinned validator repeats their text instead of the pin's,
    // which shows that it runs them first.
    EXPECT_EQ(error_text(validate_pinned_qwen36_27b_config(c)), k.pinned) << k.what;
  }
  // A small model passes its own pin, never the shipped one.
  EXPECT_EQ(error_text(validate_pinned_qwen36_27b_config(tiny_export(), tiny_export())), kOk);
  // With one argument the comparison is against the shipped configuration; the line above passes
  // the tiny one as its own pin.
  EXPECT_EQ(error_text(validate_pinned_qwen36_27b_config(tiny_export())), not_pinned);
}

TEST(Qwen35ExportConfig, FromCheckpointNarrowsTheFloatsAndKeepsTheGeometryError) {
  Qwen35CheckpointConfig checkpoint = tiny_config(8, 4);
  // The checkpoint holds these as doubles. 1e-6 has no exact float, so the result has to be
  // compared with the narrowed value and not with the double.
  checkpoint.text.rms_norm_eps = 1e-6;
  checkpoint.text.rope.theta = 1e7;
  auto c = Qwen35ExportConfig::from_checkpoint(checkpoint);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->rms_epsilon, static_cast<float>(1e-6));
  EXPECT_EQ(c->layer_types, checkpoint.text.layer_types);
  // Seven distinct numbers in most places make a swapped pair of fields visible, for example
  // hidden 32 against intermediate 64.
  EXPECT_EQ((std::array{c->hidden, c->intermediate, c->vocab, c->n_head, c->n_kv_head, c->head_dim, c->rotary_dim}),
            (std::array<std::uint64_t, 7>{32, 64, 96, 4, 2, 16, 4}));
  checkpoint.text.delta_net.num_key_heads = 3;
  // Four value heads do not divide by three key heads. The text has no model prefix here, because
  // the geometry's own error is passed through; validate_qwen35_config reports the same fault with
  // the prefix.
  EXPECT_EQ(Qwen35ExportConfig::from_checkpoint(checkpoint).error().message(),
            "DeltaNet num_value_heads must be divisible by num_key_heads");
}

// ---- names ----

std::set<std::string> schema_names(const Qwen35CheckpointConfig& config) {
  // The canonical schema is built apart from the name table under test, so agreement between them
  // is a real cross-check. A set drops order and repeats, which is why callers check size and
  // order separately.
  auto schema = qwen35_language_mtp_tensor_schema(config.text);
  EXPECT_TRUE(schema) << schema.error().message();
  std::set<std::string> out;
  for (const auto& e : *schema) out.insert(e.name);
  return out;
}

TEST(Qwen35TensorNames, ThePinnedScheduleHas866NamesThoseOfTheCanonicalSchema) {
  const auto pin = Qwen35ExportConfig::pinned_qwen36_27b();
  auto names = qwen35_tensor_names(pin.layer_types);
  ASSERT_TRUE(names);
  // 16 full-attention layers of 11 names make 176 and 48 DeltaNet layers of 14 make 672. Three
  // names outside the layers and the 15 of the MTP head, one full-attention layer and four more,
  // bring 848 to 866.
  EXPECT_EQ(names->size(), 866u);
  const std::set<std::string> distinct(names->begin(), names->end());
  // The same size after removing repeats proves the names are distinct, which comparing two sets
  // alone would not show.
  EXPECT_EQ(distinct.size(), 866u);
  EXPECT_EQ(distinct, schema_names(pinned_qwen36_27b()));
  EXPECT_EQ(names->front(), "model.language_model.embed_tokens.weight");
  EXPECT_EQ(names->back(), "mtp.norm.weight");
  // Index 3 is the first layer name: the three names outside the layers come before it.
  EXPECT_EQ((*names)[3], "model.language_model.layers.0.input_layernorm.weight");
  // Other schedules, so that agreement does not hang on interval 4 or on the layer count: {6, 3}
  // has full attention at layers 2 and 5.
  for (const auto& [layers, interval] : {std::pair{2u, 2u}, std::pair{8u, 4u}, std::pair{6u, 3u}}) {
    const auto config = tiny_config(layers, interval);
    auto tiny = qwen35_tensor_names(config.text.layer_types);
    ASSERT_TRUE(tiny);
    EXPECT_EQ(std::set<std::string>(tiny->begin(), tiny->end()), schema_names(config)) << layers;
  }
}

// transformers' own checkpoint of a 4-layer model (every fourth layer full attention): its
// language keys are our names without the MTP head, which transformers does not build.
TEST(Qwen35TensorNames, TheLanguageNamesAreTheKeysTransformersWrites) {
  const json::Value records = *json::parse(testing::test_data_text("tiny-qwen35/records.json"));
  std::set<std::string> theirs;
  for (const auto& [name, record] : *records.as_object()) {
    // Keeps the language tensors and the head; other records in the checkpoint are outside this
    // comparison.
    if (name.starts_with("model.language_model.") || name == "lm_head.weight") theirs.insert(name);
  }
  auto ours = qwen35_tensor_names(std::vector<LT>{D, D, D, F});
  ASSERT_TRUE(ours);
  std::set<std::string> language;
  for (const auto& n : *ours) {
    if (!n.starts_with("mtp.")) language.insert(n);
  }
  // Three names outside the layers, three DeltaNet layers of 14 and one full-attention layer of 11
  // make 56. The count guards against a filter that matches nothing on both sides.
  EXPECT_EQ(theirs.size(), 3u + 3 * 14 + 11);
  EXPECT_EQ(language, theirs);
}

TEST(Qwen35TensorNames, LayerNamesInTableOrder) {
  // extend_manifest appends, so the second call has to leave the first layer's names in place. The
  // flag is true for full attention.
  std::vector<std::string> out;
  Qwen35LayerTensorNames::create("p.1", true).extend_manifest(out);
  Qwen35LayerTensorNames::create("q", false).extend_manifest(out);
  // Both kinds start with the same five names, two norms and three MLP matrices; then come six for
  // attention or nine for DeltaNet, giving 11 and 14. The last two DeltaNet names have no
  // `.weight` suffix.
  const std::vector<std::string> want = {
      "p.1.input_layernorm.weight", "p.1.post_attention_layernorm.weight", "p.1.mlp.gate_proj.weight",
      "p.1.mlp.up_proj.weight", "p.1.mlp.down_proj.weight", "p.1.self_attn.q_proj.weight",
      "p.1.self_attn.k_proj.weight", "p.1.self_attn.v_proj.weight", "p.1.self_attn.o_proj.weight",
      "p.1.self_attn.q_norm.weight", "p.1.self_attn.k_norm.weight",
      "q.input_layernorm.weight", "q.post_attention_layernorm.weight", "q.mlp.gate_proj.weight",
      "q.mlp.up_proj.weight", "q.mlp.down_proj.weight", "q.linear_attn.in_proj_qkv.weight",
      "q.linear_attn.in_proj_z.weight", "q.linear_attn.in_proj_b.weight", "q.linear_attn.in_proj_a.weight",
      "q.linear_attn.out_proj.weight", "q.linear_attn.conv1d.weight", "q.linear_attn.norm.weight",
      "q.linear_attn.dt_bias", "q.linear_attn.A_log"};
  EXPECT_EQ(out, want);
  const auto full = Qwen35LayerTensorNames::create("p", true);
  // Names belonging to the other layer kind stay empty and are left out of count() and the
  // manifest.
  EXPECT_TRUE(full.in_proj_qkv.empty() && full.a_log.empty());
  EXPECT_EQ(full.count(), 11u);
  EXPECT_EQ(Qwen35LayerTensorNames::create("p", false).count(), 14u);
  const auto mtp = Qwen35MtpTensorNames::canonical();
  // The MTP layer uses the full-attention names, under its own prefix and with index 0.
  EXPECT_EQ(mtp.layer.q_proj, "mtp.layers.0.self_attn.q_proj.weight");
  EXPECT_EQ((std::array{mtp.pre_fc_norm_embedding, mtp.pre_fc_norm_hidden, mtp.fusion, mtp.final_norm}),
            (std::array<std::string, 4>{"mtp.pre_fc_norm_embedding.weight", "mtp.pre_fc_norm_hidden.weight",
                                        "mtp.fc.weight", "mtp.norm.weight"}));
  // The prefix has no trailing dot; create puts the separator in.
  EXPECT_EQ(Qwen35LayerTensorNames::language_prefix(10), "model.language_model.layers.10");
}

TEST(Qwen35TensorNames, ExactSetReportsMissingBeforeUnsupported) {
  using V = std::vector<std::string>;
  struct Case {
    V source, expected;
    std::string want;
  };
  // A fault is reported by the smallest name in sorted order, not the first listed: with c and b
  // both missing the text names b. That case also holds the unsupported z and y, so missing names
  // are reported before unsupported ones. Repeats in the source come before either.
  const std::vector<Case> cases = {
      {{"b", "a"}, {"a", "b"}, kOk},
      {{"a", "b"}, {"b", "a", "b"}, kOk},  // expected names are not tested for repeats
      {{"a", "b", "a"}, {"a", "b"}, invalid("L source tensor manifest contains duplicate names")},
      {{"a", "z", "y"}, {"a", "c", "b"}, invalid("L source is missing tensor b")},
      {{"a", "y", "x"}, {"a"}, invalid("L source contains unsupported tensor x")},
      {{}, {"a"}, invalid("L source is missing tensor a")},
      // Bytes order: upper case before lower case, a prefix before its extensions.
      {{"ab", "a"}, {"a", "ab", "B"}, invalid("L source is missing tensor B")},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(error_text(validate_exact_tensor_set("L", k.source, k.expected)), k.want) << k.want;
  }
}

// ---- the schedule's interval ----

TEST(QwenFullAttentionInterval, FromTheFirstFullAttentionLayer) {
  const std::string none = invalid("Qwen schedule lacks full attention");
  const auto differs = [](int k) {
    return invalid("Qwen layer schedule differs from canonical full-attention interval " + std::to_string(k));
  };
  struct Case {
    std::vector<LT> layers;
    std::string want;
    std::uint64_t interval = 0;
  };
  // The interval is the index of the first full-attention layer plus one, and the rest of the
  // schedule has to follow it. {D, F, F, F} gives 2, but layer 2 is then full attention too. In
  // {D, D, D, F, D, D, F, D} the interval is 4, so the second one belongs at layer 7 and not 6.
  // {D, F, D} fails because three layers are not a multiple of 2.
  const std::vector<Case> cases = {
      {{D, F, D}, differs(2)},
      {{D, D}, none},
      {{}, none},
      {{F, F}, kOk, 1},
      {{F}, kOk, 1},
      {{D, F, F, F}, differs(2)},
      {{D, D, D, F, D, D, D, F}, kOk, 4},
      {{D, D, D, F, D, D, F, D}, differs(4)},
  };
  for (const Case& k : cases) {
    const auto got = qwen_full_attention_interval(std::span<const LT>(k.layers));
    EXPECT_EQ(error_text(got), k.want);
    // An interval exists only on success; on failure the text compared above is the whole result.
    if (got) {
      EXPECT_EQ(*got, k.interval);
    }
  }
  EXPECT_EQ(*qwen_full_attention_interval(std::span<const LT>(Qwen35ExportConfig::pinned_qwen36_27b().layer_types)), 4u);
}

// ---- the shared validators ----

TEST(QwenValidators, VectorLengthThenFiniteness) {
  std::vector<float> v(12, 0.0f);
  EXPECT_EQ(error_text(validate_vector("w", v, 12)), kOk);
  v.assign(12, -3.5f);
  EXPECT_EQ(error_text(validate_vector("w", v, 12)), kOk);
  // The label given by the caller opens the message, so a failure deep in a model still names its
  // tensor.
  EXPECT_EQ(error_text(validate_vector("w", v, 13)), invalid("w has 12 elements, expected 13"));
  // Two bad values: the lower index is reported, and once it is repaired the next one is. The
  // order matters to anyone matching these texts.
  v[7] = std::numeric_limits<float>::quiet_NaN();
  v[9] = std::numeric_limits<float>::infinity();
  EXPECT_EQ(error_text(validate_vector("w", v, 12)), invalid("w[7] must be finite"));
  v[7] = 1.0f;
  EXPECT_EQ(error_text(validate_vector("w", v, 12)), invalid("w[9] must be finite"));
}

TEST(QwenValidators, MatrixShapeThenEveryPlane) {
  MemoryPackedProvider p;
  p.put_matrix("m", 3, 300);
  const DravV2PackedMatrix m = *p.matrix("m");
  EXPECT_EQ(error_text(validate_matrix_shape("Qwen embedding", m, 3, 300)), kOk);
  // The transposed shape has the same 900 elements and is still refused, so rows and columns are
  // compared one by one.
  EXPECT_EQ(error_text(validate_matrix_shape("Qwen embedding", m, 300, 3)),
            invalid("Qwen embedding shape [3, 300] must be [300, 3]"));
  // Copies the descriptor and not the data; the edit of rows leaves the provider's matrix as it
  // was.
  DravV2PackedMatrix zero = m;
  zero.rows = 0;
  EXPECT_EQ(error_text(validate_matrix("x", zero)), invalid("x matrix dimensions must be nonzero"));
  // As a half float, 0x8001 is a tiny negative number: it is finite, so the sign bit is what gets
  // it refused.
  p.corrupt_scale("m", 0, 0x8001);
  // The matrix is fetched again after the change, and the plane's own error text arrives behind
  // the label.
  EXPECT_EQ(error_text(validate_matrix("Qwen embedding", *p.matrix("m"))),
            invalid("Qwen embedding: quarvel-onnx: invalid DRAV V2 operand: scale 0 must be finite with a clear sign bit"));
}

TEST(QwenValidators, PackedMatrixEquality) {
  MemoryPackedProvider p;
  // Same shape but different last arguments, so that a and b differ in content.
  p.put_matrix("a", 4, 100, 3);
  p.put_matrix("b", 4, 100, 4);
  const DravV2PackedMatrix a = *p.matrix("a");
  EXPECT_TRUE(packed_matrices_equal(a, a));
  EXPECT_FALSE(packed_matrices_equal(a, *p.matrix("b")));
  // Gives a copy of a whose scales lie in keep, with one of them replaced. The descriptor refers
  // to keep, so the buffer has to outlive it; comparing two such copies takes two buffers, s1 and
  // s2.
  const auto with_scales = [&](std::vector<std::uint16_t>& keep, std::size_t i, std::uint16_t bits) {
    keep.assign(a.scales.begin(), a.scales.end());
    keep[i] = bits;
    DravV2PackedMatrix m = a;
    m.scales = keep;
    return m;
  };
  std::vector<std::uint16_t> s1, s2;
  // Scales are compared as numbers rather than bits: the two zeros differ in the sign bit yet are
  // equal, and a NaN differs even from the same bits.
  EXPECT_TRUE(packed_matrices_equal(with_scales(s1, 2, 0x0000), with_scales(s2, 2, 0x8000)));  // +0 == -0
  EXPECT_FALSE(packed_matrices_equal(with_scales(s1, 2, 0x7E00), with_scales(s2, 2, 0x7E00)));  // NaN != NaN
  // A step of one in the bit pattern is the smallest change of a scale, and it is enough to make
  // the matrices differ.
  EXPECT_FALSE(packed_matrices_equal(a, with_scales(s1, 1, static_cast<std::uint16_t>(a.scales[1] + 1))));
  DravV2PackedMatrix other = a;
  other.scale_group_size = 64;
  // The group size is the one changed field here that does not take part in the comparison.
  EXPECT_TRUE(packed_matrices_equal(a, other));
  other = a;
  other.terminal_map_value ^= 1;
  EXPECT_FALSE(packed_matrices_equal(a, other));
  other = a;
  other.codec = DravV2Codec::B3;
  EXPECT_FALSE(packed_matrices_equal(a, other));
  other = a;
  // 2 × 200 and 4 × 100 both hold 400 elements over the same payload, so this fails on the shape
  // alone.
  other.rows = 2;
  other.columns = 200;
  EXPECT_FALSE(packed_matrices_equal(a, other));
  other = a;
  other.payload = a.payload.first(a.payload.size() - 1);
  EXPECT_FALSE(packed_matrices_equal(a, other));
}

// One full-attention layer of the tiny geometry as a one-layer general model.
struct TinyCausalModel {
  // The members depend on each other in this order: model refers to tensors held by p, to the
  // texts of id and to the array of layers. A copy of the struct would still refer to the
  // original's members, so each case builds its own.
  std::shared_ptr<MemoryPackedProvider> p = MemoryPackedProvider::of_schema(tiny_config(8, 4));
  Identity id;
  std::vector<CausalLmDecoderLayer> layers;
  CausalLmModel model{};

  TinyCausalModel() {
    // Layer 3 is the first full-attention layer of the tiny schedule; the mapper used below
    // refuses DeltaNet names.
    const auto names = Qwen35LayerTensorNames::create("model.language_model.layers.3", true);
    // The caller looks up the two norms and three MLP matrices that both layer kinds have; the
    // mapper takes the attention tensors from the provider itself, by the names.
    auto layer = map_qwen35_full_attention(*p, names, *p->vector(names.input_layernorm),
                                           *p->vector(names.post_attention_layernorm), *p->matrix(names.gate_proj),
                                           *p->matrix(names.up_proj), *p->matrix(names.down_proj));
    EXPECT_TRUE(layer) << layer.error().message();
    // The layer has to be in the vector before model.layers is set from it, since adding one later
    // could move the storage that the model refers to.
    layers.push_back(layer->as_causal_lm_layer());
    // The queries are 4 × 16 = 64 wide, so the fused query and gate matrix has 128 rows; keys and
    // values are 2 × 16 = 32 wide.
    model = CausalLmModel{.rope = CausalLmRope{4, 1e7f},
                          .embedding = *p->matrix("model.language_model.embed_tokens.weight"),
                          .lm_head = *p->matrix("lm_head.weight"),
                          .layers = layers,
                          .final_norm = *p->vector("model.language_model.norm.weight"),
                          .identity = id.view(),
                          .tokens = 1,
                          .past_tokens = 0,
                          .n_head = 4,
                          .n_kv_head = 2,
                          .head_dim = 16,
                          .rms_epsilon = 1e-6f};
  }
};

TEST(QwenValidators, CausalLmChecksInOrder) {
  // Replacement tensors of shapes that are wrong in one place and right in another. The
  // descriptors refer to this provider, so it lives as long as the table does.
  MemoryPackedProvider extra;
  extra.put_matrix("q64", 64, 32);
  extra.put_matrix("g80", 80, 32);
  extra.put_matrix("wide", 128, 33);
  extra.put_vector("v64", 64);
  extra.put_vector("v16", 16);
  std::vector<float> bad(32, 0.0f);
  // The length 32 is right for a hidden-size norm, so the case reaches the finiteness check and
  // names index 5.
  bad[5] = std::numeric_limits<float>::infinity();
  struct Case {
    const char* what;
    std::function<void(CausalLmModel&, CausalLmDecoderLayer&)> edit;
    std::string want;
  };
  // The cases follow the order of the checks. Counts may go up to 2^63 - 1, so 2^63 is refused
  // although it fits the unsigned type. With 2^62 heads of width 16 the product is 2^66, which has
  // to be caught as an overflow and not wrap around. Where heads and vocabulary are both zero, the
  // heads are reported. A vector of 64 is too long for a head norm of 16 but right for the
  // attention sub-norm.
  const std::vector<Case> cases = {
      {"as built", [](auto&, auto&) {}, kOk},
      {"no head, no rope", [](auto& m, auto&) { m.lm_head.reset(), m.rope.reset(); }, kOk},
      {"no layers", [](auto& m, auto&) { m.layers = {}; }, invalid("causal LM requires at least one decoder layer")},
      {"tokens 0", [](auto& m, auto&) { m.tokens = 0; }, "ONNX token count must be positive"},
      {"tokens above int64", [](auto& m, auto&) { m.tokens = 1ull << 63; }, "ONNX token count exceeds int64/usize"},
      {"heads 0 before vocabulary", [](auto& m, auto&) { m.n_head = 0, m.embedding.rows = 0; },
       "ONNX attention head count must be positive"},
      {"kv heads 0", [](auto& m, auto&) { m.n_kv_head = 0; }, "ONNX KV head count must be positive"},
      {"head_dim 0", [](auto& m, auto&) { m.head_dim = 0; }, "ONNX head dimension must be positive"},
      {"vocabulary 0", [](auto& m, auto&) { m.embedding.rows = 0; }, "ONNX vocabulary must be positive"},
      {"hidden 0", [](auto& m, auto&) { m.embedding.columns = 0; }, "ONNX hidden size must be positive"},
      {"past tokens 2^63", [](auto& m, auto&) { m.past_tokens = 1ull << 63; }, "ONNX past token count exceeds int64/usize"},
      {"past tokens 2^63 - 1", [](auto& m, auto&) { m.past_tokens = (1ull << 63) - 1; }, kOk},
      {"epsilon 0", [](auto& m, auto&) { m.rms_epsilon = 0.0f; }, invalid("RMSNorm epsilon must be finite and positive")},
      {"grouping", [](auto& m, auto&) { m.n_kv_head = 3; }, invalid("n_head 4 is not divisible by n_kv_head 3")},
      {"query width", [](auto& m, auto&) { m.n_head = 1ull << 62, m.n_kv_head = 1, m.head_dim = 16; },
       "ONNX query width exceeds int64/usize"},
      {"theta NaN", [](auto& m, auto&) { m.rope->theta = std::nanf(""); }, invalid("RoPE theta must be finite and positive")},
      {"rotary odd", [](auto& m, auto&) { m.rope->rotary_dim = 3; },
       invalid("RoPE dimensions must be positive, even, and at most head_dim; got 3 for 16")},
      {"rotary above head_dim", [](auto& m, auto&) { m.rope->rotary_dim = 18; },
       invalid("RoPE dimensions must be positive, even, and at most head_dim; got 18 for 16")},
      {"rotary 0", [](auto& m, auto&) { m.rope->rotary_dim = 0; },
       invalid("RoPE dimensions must be positive, even, and at most head_dim; got 0 for 16")},
      {"head shape", [&](auto& m, auto&) { m.lm_head = *extra.matrix("q64"); },
       invalid("lm_head shape [64, 32] must be [96, 32]")},
      {"final norm", [&](auto& m, auto&) { m.final_norm = *extra.vector("v64"); },
       invalid("final_norm has 64 elements, expected 32")},
      {"attention norm", [&](auto&, auto& l) { l.attention_norm = bad; }, invalid("layer.0.attention_norm[5] must be finite")},
      {"query norm", [&](auto&, auto& l) { l.query_norm = *extra.vector("v64"); },
       invalid("layer.0.query_norm has 64 elements, expected 16")},
      {"no head norms", [&](auto&, auto& l) { l.query_norm.reset(), l.key_norm.reset(); }, kOk},
      {"fused shape", [&](auto&, auto& l) { l.query_projection = FusedQueryGate{*extra.matrix("q64")}; },
       invalid("layer.0.fused_query_gate shape [64, 32] must be [128, 32]")},
      {"separate query", [&](auto&, auto& l) { l.query_projection = SeparateQueryGate{*extra.matrix("q64"), {}}; },
       kOk},
      {"separate gate", [&](auto&, auto& l) {
         // q64 is right for a query matrix on its own, 64 × 32. The separate gate needs that same
         // shape, not the 128 rows of the fused form.
         l.query_projection = SeparateQueryGate{*extra.matrix("q64"), *extra.matrix("wide")};
       },
       invalid("layer.0.attention_gate shape [128, 33] must be [64, 32]")},
      {"key", [&](auto&, auto& l) { l.key = *extra.matrix("q64"); }, invalid("layer.0.key shape [64, 32] must be [32, 32]")},
      {"attention sub-norm", [&](auto&, auto& l) { l.attention_sub_norm = *extra.vector("v16"); },
       invalid("layer.0.attention_sub_norm has 16 elements, expected 64")},
      {"attention sub-norm of Q", [&](auto&, auto& l) { l.attention_sub_norm = *extra.vector("v64"); }, kOk},
      {"gate and up disagree", [&](auto&, auto& l) { l.gate = *extra.matrix("g80"); },
       invalid("layer.0 gate/up intermediate widths disagree")},
      {"ffn sub-norm", [&](auto&, auto& l) { l.ffn_sub_norm = *extra.vector("v16"); },
       invalid("layer.0.ffn_sub_norm has 16 elements, expected 64")},
      {"down", [&](auto&, auto& l) { l.down = *extra.matrix("q64"); },
       invalid("layer.0.down shape [64, 32] must be [32, 64]")},
      {"squared ReLU", [](auto&, auto& l) { l.activation = FeedForwardActivation::SquaredRelu; }, kOk},
      {"identity", [](auto& m, auto&) { m.identity.package_id = {}; }, "ONNX package_id must be non-empty"},
  };
  for (const Case& k : cases) {
    TinyCausalModel t;
    // t.layers[0] is the element that the model refers to, so an edit of the layer is seen by the
    // validator without rebuilding the model.
    k.edit(t.model, t.layers[0]);
    EXPECT_EQ(error_text(validate_causal_lm(t.model)), k.want) << k.what;
  }
}

TEST(QwenValidators, DeltaNetLayerChecksInOrderUnderLayerZero) {
  MemoryPackedProvider extra;
  extra.put_matrix("m80", 80, 32);
  extra.put_matrix("m64x33", 64, 33);
  extra.put_vector("v5", 5);
  const auto p = MemoryPackedProvider::of_schema(tiny_config(8, 4));
  // Layer 5 is a DeltaNet layer, since full attention sits at 3 and 7.
  const auto names = Qwen35LayerTensorNames::create("model.language_model.layers.5", false);
  const auto mat = [&](const std::string& n) { return *p->matrix(n); };
  const auto vec = [&](const std::string& n) { return *p->vector(n); };
  // Filled by position, so the order of the struct's members is relied on. in_proj_b comes before
  // in_proj_a: beta takes the former and decay the latter.
  const QwenDeltaNetDecoderLayer base{
      vec(names.input_layernorm), mat(names.in_proj_qkv), mat(names.in_proj_z), mat(names.in_proj_b),
      mat(names.in_proj_a),       vec(names.conv1d),      vec(names.norm),      vec(names.dt_bias),
      vec(names.a_log),           mat(names.out_proj),    vec(names.post_attention_layernorm),
      mat(names.gate_proj),       mat(names.up_proj),     mat(names.down_proj)};
  const Identity id;
  struct Case {
    const char* what;
    std::function<void(QwenDeltaNetDecoderLayer&, std::uint64_t& tokens, QwenDeltaNetGeometry&, float&)> edit;
    std::string want;
  };
  // The texts say layer.0 although the tensors come from layer 5: the validator is given one layer
  // and does not know its index. With two key and four value heads of width 8, qkv has 16 + 16 +
  // 32 = 64 rows, the convolution 64 × 4 = 256 weights and the output 32 columns.
  const std::vector<Case> cases = {
      {"as built", [](auto&, auto&, auto&, auto&) {}, kOk},
      {"tokens 0", [](auto&, auto& t, auto&, auto&) { t = 0; }, "ONNX Qwen DeltaNet token count must be positive"},
      {"geometry", [](auto&, auto&, auto& g, auto&) { g.num_key_heads = 3; },
       invalid("DeltaNet num_value_heads must be divisible by num_key_heads")},
      {"epsilon", [](auto&, auto&, auto&, auto& e) { e = -1.0f; },
       invalid("Qwen DeltaNet RMSNorm epsilon must be finite and positive")},
      {"qkv", [&](auto& l, auto&, auto&, auto&) { l.qkv = *extra.matrix("m80"); },
       invalid("layer.0.qkv shape [80, 32] must be [64, 32]")},
      {"beta", [&](auto& l, auto&, auto&, auto&) { l.beta = *extra.matrix("m80"); },
       invalid("layer.0.beta shape [80, 32] must be [4, 32]")},
      {"conv", [&](auto& l, auto&, auto&, auto&) { l.conv_weight = *extra.vector("v5"); },
       invalid("layer.0.conv_weight has 5 elements, expected 256")},
      {"a_log", [&](auto& l, auto&, auto&, auto&) { l.a_log = *extra.vector("v5"); },
       invalid("layer.0.a_log has 5 elements, expected 4")},
      {"output", [&](auto& l, auto&, auto&, auto&) { l.output = *extra.matrix("m64x33"); },
       invalid("layer.0.output shape [64, 33] must be [32, 32]")},
      {"gate/up", [&](auto& l, auto&, auto&, auto&) { l.up = *extra.matrix("m80"); },
       invalid("Qwen DeltaNet gate/up intermediate widths disagree")},
      {"down", [&](auto& l, auto&, auto&, auto&) { l.down = *extra.matrix("m64x33"); },
       invalid("layer.0.down shape [64, 33] must be [32, 64]")},
  };
  for (const Case& k : cases) {
    QwenDeltaNetDecoderLayer layer = base;
    std::uint64_t tokens = 1;
    QwenDeltaNetGeometry geometry{4, 2, 4, 8, 8};
    float epsilon = 1e-6f;
    k.edit(layer, tokens, geometry, epsilon);
    const auto got = validate_qwen_deltanet_layer(QwenDeltaNetLayerModel{
        .identity = id.view(), .tokens = tokens, .hidden = 32, .delta_net = geometry, .layer = layer,
        .rms_epsilon = epsilon});
    EXPECT_EQ(error_text(got), k.want) << k.what;
    if (got) {
      // Key width 2 × 8 = 16, value width 4 × 8 = 32, and 64 for the joined projection; the
      // convolution's 256 weights follow from these.
      EXPECT_EQ(*got, (QwenDeltaNetDimensions{16, 32, 64, 256, 256}));
    }
  }
  Identity empty;
  // The text is cleared before view() is taken, so the view carries the empty identity into the
  // validator.
  empty.texts[0].clear();
  EXPECT_EQ(error_text(validate_qwen_deltanet_layer(QwenDeltaNetLayerModel{
                .identity = empty.view(), .tokens = 1, .hidden = 32, .delta_net = {4, 2, 4, 8, 8}, .layer = base,
                .rms_epsilon = 1e-6f})),
            "ONNX source_model_id must be non-empty");
}

TEST(QwenMapping, TheFullAttentionResolverRefusesDeltaNetNames) {
  const auto p = MemoryPackedProvider::of_schema(tiny_config(8, 4));
  const auto names = Qwen35LayerTensorNames::create("model.language_model.layers.0", false);
  // The tensor arguments are empty on purpose: the wrong kind of names has to be refused before
  // any of them is looked at.
  const auto got = map_qwen35_full_attention(*p, names, {}, {}, {}, {}, {});
  EXPECT_EQ(error_text(got), invalid("Qwen full-attention resolver received DeltaNet tensor names"));
}

// ---- the mapping ----

TEST(QwenMapping, MapsEveryTensorOfATinyModelWithoutCopying) {
  // The smaller model has one layer of each kind, DeltaNet at 0 and full attention at 1.
  for (const auto& [layers, interval] : {std::pair{2u, 2u}, std::pair{8u, 4u}}) {
    auto p = MemoryPackedProvider::of_schema(tiny_config(layers, interval));
    const Qwen35ExportConfig config = tiny_export(layers, interval);
    // Held by pointer so that the test can destroy the texts while the mapped model lives on.
    auto id = std::make_unique<Identity>();
    // The tiny configuration is passed as its own pin; with the default pin the mapping would stop
    // at the first check.
    auto mapped = map_qwen36_27b_packed_causal_lm(p, config, id->view(), config);
    ASSERT_TRUE(mapped) << mapped.error().message();
    // Addresses are compared, not contents: equal data pointers prove that the mapping refers to
    // the provider's storage. These lambdas use p, so they must not be called after it is reset
    // below.
    const auto payload = [&](const std::string& name) { return p->matrix(name)->payload.data(); };
    const auto values = [&](const std::string& name) { return p->vector(name)->data(); };
    EXPECT_EQ(mapped->embedding.payload.data(), payload("model.language_model.embed_tokens.weight"));
    EXPECT_EQ(mapped->lm_head.payload.data(), payload("lm_head.weight"));
    EXPECT_EQ(mapped->final_norm.data(), values("model.language_model.norm.weight"));
    ASSERT_EQ(mapped->layers.size(), layers);
    for (std::size_t i = 0; i < layers; ++i) {
      const auto n = Qwen35LayerTensorNames::create(Qwen35LayerTensorNames::language_prefix(i),
                                                    config.layer_types[i] == F);
      // The schedule decides which alternative the variant should hold; std::get throws if the
      // mapper chose the other kind.
      if (config.layer_types[i] == F) {
        const auto& l = std::get<QwenFullAttentionDecoderLayer>(mapped->layers[i]);
        EXPECT_EQ(l.fused_query_gate.payload.data(), payload(n.q_proj));
        EXPECT_EQ(l.attention_output.payload.data(), payload(n.o_proj));
        EXPECT_EQ(l.key_norm.data(), values(n.k_norm));
        EXPECT_EQ(l.down.payload.data(), payload(n.down_proj));
      } else {
        const auto& l = std::get<QwenDeltaNetDecoderLayer>(mapped->layers[i]);
        // decay comes from in_proj_a and beta from in_proj_b. The two are easy to swap, and
        // comparing addresses catches it.
        EXPECT_EQ(l.decay.payload.data(), payload(n.in_proj_a));
        EXPECT_EQ(l.beta.payload.data(), payload(n.in_proj_b));
        EXPECT_EQ(l.a_log.data(), values(n.a_log));
        EXPECT_EQ(l.conv_weight.data(), values(n.conv1d));
        EXPECT_EQ(l.ffn_norm.data(), values(n.post_attention_layernorm));
      }
    }
    EXPECT_EQ(mapped->mtp.fusion.payload.data(), payload("mtp.fc.weight"));
    EXPECT_EQ(mapped->mtp.final_norm.data(), values("mtp.norm.weight"));
    EXPECT_EQ(mapped->mtp.pre_fc_norm_hidden.data(), values("mtp.pre_fc_norm_hidden.weight"));
    EXPECT_EQ(mapped->mtp.layer.query_norm.data(), values("mtp.layers.0.self_attn.q_norm.weight"));
    EXPECT_EQ(mapped->config, config);
    // The model owns its identity texts and keeps the source alive after the caller's
    // references are gone.
    const std::string recipe = id->texts[2];
    // The expected recipe text was copied just before, because the strings are gone after this
    // line.
    id.reset();
    p.reset();
    EXPECT_EQ(mapped->identity().recipe_id, recipe);
    // One owner is left, the mapped model itself, so the mapping leaves no further reference
    // behind.
    EXPECT_EQ(mapped->source.use_count(), 1);
    // Runs over the tensors once more after the test has let go of the provider, which reads
    // storage that the model alone now keeps alive.
    EXPECT_EQ(error_text(validate_qwen35_mapped_geometry(*mapped)), kOk);
  }
}

TEST(QwenMapping, FailuresOfATinyModel) {
  const Qwen35ExportConfig config = tiny_export(8, 4);
  const std::string l5 = "model.language_model.layers.5.";  // DeltaNet
  const std::string l3 = "model.language_model.layers.3.";  // full attention
  struct Case {
    const char* what;
    std::function<void(MemoryPackedProvider&, Identity&, Qwen35ExportConfig&)> edit;
    std::string want;
  };
  // An edited tensor of the wrong kind keeps its name, so it passes the set check and fails at the
  // lookup, even with the right 96 × 32 elements. DeltaNet checks say layer.0 whatever the layer,
  // while full-attention checks and the comparison with the configured intermediate width give the
  // real index.
  const std::vector<Case> cases = {
      {"as built", [](auto&, auto&, auto&) {}, kOk},
      {"another pin", [](auto&, auto&, auto& pin) { pin.intermediate = 128; },
       invalid("configuration does not match pinned Qwen/Qwen3.6-27B geometry")},
      {"head held as a vector", [](auto& p, auto&, auto&) { p.put_vector("lm_head.weight", 96 * 32); },
       invalid("missing packed matrix `lm_head.weight`")},
      {"norm held as a matrix", [](auto& p, auto&, auto&) { p.put_matrix("model.language_model.norm.weight", 1, 32); },
       invalid("missing preserved tensor `model.language_model.norm.weight`")},
      {"missing before unsupported",
       [](auto& p, auto&, auto&) {
         // Two faults at once: a.extra sorts before the missing name, yet the missing one is
         // reported.
         p.erase("mtp.norm.weight");
         p.put_vector("a.extra", 4);
       },
       invalid("Qwen3.5 source is missing tensor mtp.norm.weight")},
      {"unsupported", [](auto& p, auto&, auto&) { p.put_vector("zz.extra", 4); },
       invalid("Qwen3.5 source contains unsupported tensor zz.extra")},
      {"repeated name",
       [](auto& p, auto&, auto&) {
         // Lists the head a second time without adding a tensor. The field is edited directly, so
         // refresh has to follow.
         p.extra_names = {"lm_head.weight"};
         p.refresh();
       },
       invalid("Qwen3.5 source tensor manifest contains duplicate names")},
      {"identity", [](auto&, auto& id, auto&) { id.texts[5].clear(); }, "ONNX converted_coverage_id must be non-empty"},
      {"embedding", [](auto& p, auto&, auto&) { p.put_matrix("model.language_model.embed_tokens.weight", 96, 33); },
       invalid("Qwen embedding shape [96, 33] must be [96, 32]")},
      {"head", [](auto& p, auto&, auto&) { p.put_matrix("lm_head.weight", 95, 32); },
       invalid("Qwen lm_head shape [95, 32] must be [96, 32]")},
      {"final norm NaN", [](auto& p, auto&, auto&) { p.values("model.language_model.norm.weight")[7] = std::nanf(""); },
       invalid("Qwen final_norm[7] must be finite")},
      {"MTP embedding pre-norm", [](auto& p, auto&, auto&) { p.put_vector("mtp.pre_fc_norm_embedding.weight", 33); },
       invalid("Qwen MTP pre_fc_norm_embedding has 33 elements, expected 32")},
      {"MTP fusion", [](auto& p, auto&, auto&) { p.put_matrix("mtp.fc.weight", 32, 32); },
       invalid("Qwen MTP fusion shape [32, 32] must be [32, 64]")},
      {"MTP final norm", [](auto& p, auto&, auto&) { p.put_vector("mtp.norm.weight", 31); },
       invalid("Qwen MTP final_norm has 31 elements, expected 32")},
      {"DeltaNet layer 5 qkv", [&](auto& p, auto&, auto&) { p.put_matrix(l5 + "linear_attn.in_proj_qkv.weight", 63, 32); },
       invalid("layer.0.qkv shape [63, 32] must be [64, 32]")},
      {"DeltaNet layer 5 intermediate",
       [&](auto& p, auto&, auto&) {
         // All three matrices agree on 80, so the layer is consistent in itself and passes its own
         // checks; the comparison with the configured 64 is what refuses it.
         p.put_matrix(l5 + "mlp.gate_proj.weight", 80, 32);
         p.put_matrix(l5 + "mlp.up_proj.weight", 80, 32);
         p.put_matrix(l5 + "mlp.down_proj.weight", 32, 80);
       },
       invalid("Qwen layer 5 intermediate width 80 must be 64")},
      {"DeltaNet layer 5 conv NaN",
       [&](auto& p, auto&, auto&) { p.values(l5 + "linear_attn.conv1d.weight")[200] = -INFINITY; },
       invalid("layer.0.conv_weight[200] must be finite")},
      {"full-attention layer 3 key", [&](auto& p, auto&, auto&) { p.put_matrix(l3 + "self_attn.k_proj.weight", 16, 32); },
       invalid("Qwen layer 3 key shape [16, 32] must be [32, 32]")},
      {"full-attention layer 3 q norm", [&](auto& p, auto&, auto&) { p.put_vector(l3 + "self_attn.q_norm.weight", 15); },
       invalid("Qwen layer 3 query_norm has 15 elements, expected 16")},
      {"full-attention layer 3 gate plane",
       [&](auto& p, auto&, auto&) { p.corrupt_scale(l3 + "mlp.gate_proj.weight", 3, 0xFC00); },
       invalid("Qwen layer 3 gate: quarvel-onnx: invalid DRAV V2 operand: scale 3 must be finite with a clear sign bit")},
      {"MTP layer output",
       [](auto& p, auto&, auto&) { p.put_matrix("mtp.layers.0.self_attn.o_proj.weight", 32, 65); },
       invalid("Qwen MTP layer attention_output shape [32, 65] must be [32, 64]")},
  };
  for (const Case& k : cases) {
    auto p = MemoryPackedProvider::of_schema(tiny_config(8, 4));
    Identity id;
    // A copy for each case. The edits change this pin and not the configuration being mapped, so
    // that case tests the comparison between the two.
    Qwen35ExportConfig pin = config;
    k.edit(*p, id, pin);
    EXPECT_EQ(error_text(map_qwen36_27b_packed_causal_lm(p, config, id.view(), pin)), k.want) << k.what;
  }
}

// A source of every pinned name, each tensor tiny: the pinned mapping runs its pin, set and
// kind checks on it and stops at the first shape.
std::shared_ptr<MemoryPackedProvider> pinned_names_provider() {
  auto p = std::make_shared<MemoryPackedProvider>();
  auto schema = combined_schema(pinned_qwen36_27b());
  EXPECT_TRUE(schema);
  // A different seed for each matrix gives them different contents.
  std::uint32_t seed = 1;
  for (const auto& [name, spec] : *schema) {
    // The schema's role decides how a tensor is stored, so each lookup by kind succeeds although
    // the shapes are wrong.
    if (spec.role == TensorRole::Matrix) {
      // 2 × 256 stands in for shapes as large as 248320 × 5120, which would be far too big to
      // build in a test.
      p->put_matrix(name, 2, 256, seed++);
    } else {
      p->put_vector(name, 4);
    }
  }
  return p;
}

TEST(QwenMapping, ThePinnedMappingOverThePinnedNames) {
  const Qwen35ExportConfig pin = Qwen35ExportConfig::pinned_qwen36_27b();
  const Identity id;
  auto p = pinned_names_provider();
  EXPECT_EQ(p->tensor_names().size(), 866u);
  // Getting as far as the embedding's shape shows that the pin, the set of names and the kinds
  // were accepted. The steps below add faults to the same provider one after another, so their
  // order matters.
  EXPECT_EQ(error_text(map_qwen36_27b_packed_causal_lm(p, pin, id.view())),
            invalid("Qwen embedding shape [2, 256] must be [248320, 5120]"));
  Qwen35ExportConfig off = pin;
  off.rms_epsilon = 1e-5f;
  // The embedding's shape is still wrong here, so the pin is checked before any shape.
  EXPECT_EQ(error_text(map_qwen36_27b_packed_causal_lm(p, off, id.view())),
            invalid("configuration does not match pinned Qwen/Qwen3.6-27B geometry"));
  // Replaces the head under its own name: the set of names still matches, and the wrong kind is
  // reported ahead of the wrong embedding shape.
  p->put_vector("lm_head.weight", 4);
  EXPECT_EQ(error_text(map_qwen36_27b_packed_causal_lm(p, pin, id.view())),
            invalid("missing packed matrix `lm_head.weight`"));
  // The head is still a vector at this point, so the missing name wins over the kind error, and
  // also over the unsupported mtp.zz added next.
  p->erase("mtp.norm.weight");
  p->put_vector("mtp.zz", 4);
  EXPECT_EQ(error_text(map_qwen36_27b_packed_causal_lm(p, pin, id.view())),
            invalid("Qwen3.5 source is missing tensor mtp.norm.weight"));
  // A tiny model never passes the shipped pin, however well formed.
  const auto tiny = MemoryPackedProvider::of_schema(tiny_config(8, 4));
  EXPECT_EQ(error_text(map_qwen36_27b_packed_causal_lm(tiny, tiny_export(8, 4), id.view())),
            invalid("configuration does not match pinned Qwen/Qwen3.6-27B geometry"));
}

}  // namespace
}  // namespace quarvel
