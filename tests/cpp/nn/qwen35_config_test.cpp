/*
 * Checks the parsing and validation of a Hugging Face config.json, and the comparison of the
 * result with a pinned configuration and revision. Most cases take the fixture text, change the
 * parsed JSON tree, write it back and run the whole parser, then compare one string: "ok" or the
 * full error message. Because the parser stops at the first broken rule, a case has to leave
 * everything checked earlier intact, and some cases break two rules to fix the order between them.
 * The remaining tests feed raw bytes or call the single field readers directly.
 */
#include "nn/qwen35_config.hpp"

#include <functional>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "support/file_contents.hpp"

namespace quarvel {
namespace {

using json::Value;

// Loaded on first use and kept for the life of the process, so the returned reference stays valid
// and the cases share one read of the fixture.
const std::string& fixture_text() {
  static const std::string text = testing::pinned_config_text();
  return text;
}

// These three return references into the tree, so edits take effect in place. They dereference
// without checking and therefore need the node to be present: a case that erases rope_parameters
// cannot go on to edit it.
json::Object& obj(Value& v) { return *v.as_object(); }
json::Object& text_config(Value& root) { return *obj(root).find("text_config")->as_object(); }
json::Object& rope_parameters(Value& root) { return *text_config(root).find("rope_parameters")->as_object(); }

// Reduces success and failure to one string, so a table row can state either. An error message
// begins with its kind's prefix and so cannot be taken for "ok".
std::string outcome(std::string_view bytes) {
  auto r = Qwen35CheckpointConfig::from_hf_config(bytes);
  if (!r) return r.error().message();
  return "ok";
}

// The fixture with one change, written back to JSON and validated.
std::string with(const std::function<void(Value&)>& change) {
  // Parsing anew for each call keeps one case's edits out of the next. The trip through text must
  // preserve the kind of a number, or 64.0 would come back as the integer 64 and the cases about
  // number types would test nothing.
  Value root = *json::parse(fixture_text());
  change(root);
  return outcome(*json::write(root));
}

// Holds the prefix in one place, so the tables list just the part that differs.
std::string key_error(std::string_view detail) { return "missing or mistyped HF config key: " + std::string(detail); }

// Takes signed 64-bit values so that lists can hold entries outside the u32 range, such as -1 or
// 4294967296.
Value u32_list(std::initializer_list<std::int64_t> values) {
  json::Array out;
  for (auto v : values) out.emplace_back(v);
  return Value(std::move(out));
}

TEST(Qwen35CheckpointConfig, PinnedFixtureParsesToThePinnedRecord) {
  auto parsed = Qwen35CheckpointConfig::from_hf_config(fixture_text());
  ASSERT_TRUE(parsed) << parsed.error().message();
  // One comparison covers the whole record; the checks after it spell out derived values, so a
  // mistake made both in the parser and in the pin would still show.
  EXPECT_EQ(*parsed, pinned_qwen36_27b());
  EXPECT_TRUE(validate_pinned_qwen36_27b(*parsed, kQwen36PinnedRevision));
  const auto& t = parsed->text;
  ASSERT_EQ(t.layer_types.size(), 64u);
  for (std::size_t i = 0; i < 64; ++i) {
    // With an interval of 4, layers 3, 7 and so on to 63 use full attention, making 16 of the 64.
    EXPECT_EQ(t.layer_types[i], i % 4 == 3 ? Qwen35LayerType::FullAttention : Qwen35LayerType::DeltaNet) << i;
  }
  // Derived rather than read: a quarter of the head dimension 256 gives 64. The three sections
  // then split half of it, 11 + 11 + 10 = 32.
  EXPECT_EQ(t.rope.rotary_dim, 64u);
  EXPECT_EQ(t.rope.mrope_section, (std::array<std::uint32_t, 3>{11, 11, 10}));
  EXPECT_EQ(t.rms_norm_eps, 1e-6);
  // The vision section is recorded as present, and nothing more of it is kept in this comparison.
  EXPECT_EQ(parsed->vision_scope, Qwen35VisionScope::PresentDeferred);
}

// The built-in pin against the geometry table that the Python tests hold transformers to.
TEST(Qwen35CheckpointConfig, PinnedRecordMatchesTheGeometryTable) {
  const Value g = *json::parse(testing::test_data_text("qwen36-27b/pinned_geometry.json"));
  const auto& o = *g.as_object();
  // The lookups dereference directly, so the table must contain each key asked for, with the right
  // JSON type.
  const auto u = [&](std::string_view k) { return *o.find(k)->as_u64(); };
  const auto f = [&](std::string_view k) { return *o.find(k)->number_as_f64(); };
  const auto b = [&](std::string_view k) { return *o.find(k)->as_bool(); };
  const Qwen35CheckpointConfig pin = pinned_qwen36_27b();
  const auto& t = pin.text;
  EXPECT_EQ(t.num_hidden_layers, u("num_hidden_layers"));
  EXPECT_EQ(t.hidden_size, u("hidden_size"));
  EXPECT_EQ(t.intermediate_size, u("intermediate_size"));
  EXPECT_EQ(t.vocab_size, u("vocab_size"));
  EXPECT_EQ(t.max_position_embeddings, u("max_position_embeddings"));
  EXPECT_EQ(t.full_attention_interval, u("full_attention_interval"));
  const auto& pattern = *o.find("layer_types")->as_array();
  // The table stores one period of the schedule and how often it repeats. The product must equal
  // the 64 entries of the expanded list, and the loop maps layer i back to entry i modulo the
  // period.
  ASSERT_EQ(t.layer_types.size(), pattern.size() * u("layer_types_repeat"));
  for (std::size_t i = 0; i < t.layer_types.size(); ++i) {
    const bool full = *pattern[i % pattern.size()].as_string() == "full_attention";
    EXPECT_EQ(t.layer_types[i] == Qwen35LayerType::FullAttention, full) << i;
  }
  EXPECT_EQ(t.full_attention.num_heads, u("num_attention_heads"));
  EXPECT_EQ(t.full_attention.num_key_value_heads, u("num_key_value_heads"));
  EXPECT_EQ(t.full_attention.head_dim, u("head_dim"));
  EXPECT_EQ(t.delta_net.conv_kernel_dim, u("linear_conv_kernel_dim"));
  EXPECT_EQ(t.delta_net.num_key_heads, u("linear_num_key_heads"));
  EXPECT_EQ(t.delta_net.num_value_heads, u("linear_num_value_heads"));
  EXPECT_EQ(t.delta_net.key_head_dim, u("linear_key_head_dim"));
  EXPECT_EQ(t.delta_net.value_head_dim, u("linear_value_head_dim"));
  EXPECT_EQ(t.rope.theta, f("rope_theta"));
  EXPECT_EQ(t.rope.partial_rotary_factor, f("partial_rotary_factor"));
  EXPECT_EQ(t.rope.rotary_dim, u("rotary_dim"));
  EXPECT_EQ(t.rope.mrope_interleaved, b("mrope_interleaved"));
  const auto& section = *o.find("mrope_section")->as_array();
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(t.rope.mrope_section[i], *section[i].as_u64());
  EXPECT_EQ(t.rms_norm_eps, f("rms_norm_eps"));
  // The table has one tie flag, while the record keeps one for the root and one for the text
  // section; both must match it.
  EXPECT_EQ(pin.tied_embeddings, b("tie_word_embeddings"));
  EXPECT_EQ(t.tied_embeddings, b("tie_word_embeddings"));
  EXPECT_EQ(t.mtp.num_hidden_layers, u("mtp_num_hidden_layers"));
  EXPECT_EQ(t.mtp.dedicated_embeddings, b("mtp_use_dedicated_embeddings"));
  EXPECT_FALSE(pin.language_model_only);
  EXPECT_EQ(pin.model_type, "qwen3_5");
  EXPECT_EQ(pin.architecture, "Qwen3_5ForConditionalGeneration");
  EXPECT_EQ(t.source_dtype, Qwen35Dtype::Bfloat16);
  EXPECT_EQ(t.delta_net.state_arithmetic_dtype, Qwen35Dtype::Float32);
  EXPECT_EQ(t.full_attention.output_gate, Qwen35OutputGate::Sigmoid);
  EXPECT_EQ(t.delta_net.output_gate, Qwen35OutputGate::Swish);
}

// One row of a table: `change` edits a fresh copy of the fixture tree, and `what` is printed when
// the row fails.
struct Case {
  const char* what;
  std::function<void(Value&)> change;
  std::string expected;  // "ok" or the detail text
};

void run_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    // "ok" is passed through bare, because a successful outcome carries no error prefix.
    const std::string want = c.expected == "ok" ? "ok" : key_error(c.expected);
    EXPECT_EQ(with(c.change), want) << c.what;
  }
}

// Replaces the value of an existing key or adds a new one; the row on extra keys depends on the
// latter.
void set_text(Value& r, std::string key, Value v) { text_config(r).set(std::move(key), std::move(v)); }
void set_rope(Value& r, std::string key, Value v) { rope_parameters(r).set(std::move(key), std::move(v)); }
// The factor is declared twice, in text_config and in rope_parameters, and the parser requires
// both to agree. Changing just one would end in the disagreement error before the rule under test
// is reached.
void set_factor(Value& r, double f) {
  set_text(r, "partial_rotary_factor", Value(f));
  set_rope(r, "partial_rotary_factor", Value(f));
}
// Overwrites one entry and keeps the length, so the index must lie within the fixture's 64 layers.
void set_layer(Value& r, std::size_t i, Value v) {
  (*text_config(r).find("layer_types")->as_array())[i] = std::move(v);
}

// The message tells the reason apart. A numeric or boolean key that is missing or of the wrong
// type gives the bare key name, while a value of the right type that is not supported gives a
// sentence. Keys with one allowed text, such as hidden_act, give the same sentence whether they
// are missing, of another type or simply different.
TEST(Qwen35TextConfig, FieldsAxesAndFixedSemantics) {
  // Rows around a limit use the first value outside it: 4097 for the layer count, 16000001 for the
  // hidden size, 2^32 for the u32 range. Zero is refused for layers but accepted for the MTP layer
  // count. Integers are accepted where a float is expected, not the other way round.
  run_cases({
      {"extra keys anywhere are ignored", [](Value& r) { set_text(r, "unheard_of", Value(json::Object{})); }, "ok"},
      {"integer layer count written as float", [](Value& r) { set_text(r, "num_hidden_layers", Value(64.0)); },
       "text_config.num_hidden_layers"},
      {"layer count as text", [](Value& r) { set_text(r, "num_hidden_layers", Value("64")); },
       "text_config.num_hidden_layers"},
      {"negative layer count", [](Value& r) { set_text(r, "num_hidden_layers", Value(-1)); },
       "text_config.num_hidden_layers"},
      {"layer count of 2^32", [](Value& r) { set_text(r, "num_hidden_layers", Value(4294967296ull)); },
       "text_config.num_hidden_layers exceeds u32"},
      {"layer count beyond 64 bits is a float", [](Value& r) { set_text(r, "hidden_size", Value(1.8446744073709552e19)); },
       "text_config.hidden_size"},
      {"zero layers", [](Value& r) { set_text(r, "num_hidden_layers", Value(0)); },
       "text_config.num_hidden_layers is zero or exceeds safety limit"},
      {"4097 layers", [](Value& r) { set_text(r, "num_hidden_layers", Value(4097)); },
       "text_config.num_hidden_layers is zero or exceeds safety limit"},
      {"hidden size above 16,000,000", [](Value& r) { set_text(r, "hidden_size", Value(16000001)); },
       "text_config.hidden_size is zero or exceeds safety limit"},
      {"missing vocab size", [](Value& r) { text_config(r).erase("vocab_size"); }, "text_config.vocab_size"},
      {"interval 4097", [](Value& r) { set_text(r, "full_attention_interval", Value(4097)); },
       "text_config.full_attention_interval is zero or exceeds safety limit"},
      {"integer dropout", [](Value& r) { set_text(r, "attention_dropout", Value(0)); }, "ok"},
      {"negative zero dropout", [](Value& r) { set_text(r, "attention_dropout", Value(-0.0)); }, "ok"},
      {"dropout 0.1", [](Value& r) { set_text(r, "attention_dropout", Value(0.1)); },
       "text_config.attention_dropout must be exactly zero"},
      {"dropout as text", [](Value& r) { set_text(r, "attention_dropout", Value("0")); },
       "text_config.attention_dropout"},
      {"rope_scaling absent", [](Value& r) { text_config(r).erase("rope_scaling"); }, "ok"},
      {"rope_scaling empty object", [](Value& r) { set_text(r, "rope_scaling", Value(json::Object{})); },
       "unsupported text_config.rope_scaling semantics"},
      {"rope_scaling false", [](Value& r) { set_text(r, "rope_scaling", Value(false)); },
       "unsupported text_config.rope_scaling semantics"},
      {"output gate off", [](Value& r) { set_text(r, "attn_output_gate", Value(false)); },
       "unsupported text_config.attn_output_gate semantics"},
      {"output gate missing", [](Value& r) { text_config(r).erase("attn_output_gate"); },
       "text_config.attn_output_gate"},
      {"output gate as text", [](Value& r) { set_text(r, "attn_output_gate", Value("true")); },
       "text_config.attn_output_gate"},
      {"attention bias on", [](Value& r) { set_text(r, "attention_bias", Value(true)); },
       "unsupported text_config.attention_bias semantics"},
      {"no cache", [](Value& r) { set_text(r, "use_cache", Value(false)); },
       "unsupported text_config.use_cache semantics"},
      {"missing activation", [](Value& r) { text_config(r).erase("hidden_act"); }, "text_config.hidden_act must be `silu`"},
      {"other activation", [](Value& r) { set_text(r, "hidden_act", Value("gelu")); },
       "text_config.hidden_act must be `silu`"},
      {"activation of another type", [](Value& r) { set_text(r, "hidden_act", Value(1)); },
       "text_config.hidden_act must be `silu`"},
      {"activation differing in case", [](Value& r) { set_text(r, "hidden_act", Value("SiLU")); },
       "text_config.hidden_act must be `silu`"},
      {"text model type", [](Value& r) { set_text(r, "model_type", Value("qwen3_5")); },
       "text_config.model_type must be `qwen3_5_text`"},
      {"dtype", [](Value& r) { set_text(r, "dtype", Value("float16")); }, "text_config.dtype must be `bfloat16`"},
      {"ssm dtype", [](Value& r) { text_config(r).erase("mamba_ssm_dtype"); },
       "text_config.mamba_ssm_dtype must be `float32`"},
      {"gate type", [](Value& r) { set_text(r, "output_gate_type", Value("sigmoid")); },
       "text_config.output_gate_type must be `swish`"},
      {"eps zero", [](Value& r) { set_text(r, "rms_norm_eps", Value(0.0)); },
       "text_config.rms_norm_eps must be finite and positive"},
      {"eps negative", [](Value& r) { set_text(r, "rms_norm_eps", Value(-1e-6)); },
       "text_config.rms_norm_eps must be finite and positive"},
      {"eps smallest subnormal", [](Value& r) { set_text(r, "rms_norm_eps", Value(std::numeric_limits<double>::denorm_min())); },
       "ok"},
      {"eps integer", [](Value& r) { set_text(r, "rms_norm_eps", Value(1)); }, "ok"},
      {"eps missing", [](Value& r) { text_config(r).erase("rms_norm_eps"); }, "text_config.rms_norm_eps"},
      {"tie flag as number", [](Value& r) { set_text(r, "tie_word_embeddings", Value(0)); },
       "text_config.tie_word_embeddings"},
      {"mtp absent layers", [](Value& r) { set_text(r, "mtp_num_hidden_layers", Value(0)); }, "ok"},
      {"mtp 4097 layers", [](Value& r) { set_text(r, "mtp_num_hidden_layers", Value(4097)); },
       "text_config.mtp_num_hidden_layers exceeds limit"},
      {"mtp embeddings missing", [](Value& r) { text_config(r).erase("mtp_use_dedicated_embeddings"); },
       "text_config.mtp_use_dedicated_embeddings"},
  });
}

TEST(Qwen35TextConfig, LayerSchedule) {
  // Layer i must be full attention exactly when i + 1 is a multiple of the interval 4. Index 3
  // qualifies, since 3 + 1 = 4, and index 60 does not, since 61 leaves a remainder of 1. An entry
  // of unknown name or type is reported by its index alone, without the mention of a
  // contradiction.
  run_cases({
      {"linear attention where the interval puts full attention", [](Value& r) { set_layer(r, 3, Value("linear_attention")); },
       "text_config.layer_types[3] contradicts full_attention_interval"},
      {"full attention off schedule", [](Value& r) { set_layer(r, 60, Value("full_attention")); },
       "text_config.layer_types[60] contradicts full_attention_interval"},
      {"unknown layer kind", [](Value& r) { set_layer(r, 2, Value("mamba")); }, "text_config.layer_types[2]"},
      {"layer kind of another type", [](Value& r) { set_layer(r, 0, Value(0)); }, "text_config.layer_types[0]"},
      {"one entry short", [](Value& r) { text_config(r).find("layer_types")->as_array()->pop_back(); },
       "text_config.layer_types length must equal num_hidden_layers"},
      {"missing schedule", [](Value& r) { text_config(r).erase("layer_types"); }, "text_config.layer_types"},
      {"schedule as an object", [](Value& r) { set_text(r, "layer_types", Value(json::Object{})); },
       "text_config.layer_types"},
      {"interval 1 makes every layer full attention",
       [](Value& r) {
         // An interval of 1 makes the fixture wrong from layer 0 on. Correcting layer 0 moves the
         // error to index 1, which shows that the schedule is walked from the front and that the
         // first mismatch is reported.
         set_text(r, "full_attention_interval", Value(1));
         set_layer(r, 0, Value("full_attention"));
       },
       "text_config.layer_types[1] contradicts full_attention_interval"},
  });
}

TEST(Qwen35TextConfig, AttentionGeometry) {
  // Head counts must divide evenly: 24 heads over 5 KV heads and 40 value heads over 16 key heads
  // both leave a remainder. For the recurrent state, the neighbouring values 2604 and 2605 fix the
  // exact step at which the limit takes hold.
  run_cases({
      {"5 KV heads for 24 heads", [](Value& r) { set_text(r, "num_key_value_heads", Value(5)); },
       "full-attention heads must form integral GQA groups and head_dim must be even"},
      {"odd head dim", [](Value& r) { set_text(r, "head_dim", Value(255)); },
       "full-attention heads must form integral GQA groups and head_dim must be even"},
      {"zero KV heads", [](Value& r) { set_text(r, "num_key_value_heads", Value(0)); },
       "text_config.num_key_value_heads is zero or exceeds safety limit"},
      {"query width above the limit",
       [](Value& r) {
         // The head count alone passes its bound and still divides by the KV heads; only the
         // product, 16,000,000 x 2 = 32,000,000, is too large. This row therefore reaches the
         // width check and nothing before it.
         set_text(r, "num_attention_heads", Value(16000000));
         set_text(r, "head_dim", Value(2));
       },
       "full-attention query width exceeds safety limit"},
      {"40 value heads over 16 key heads", [](Value& r) { set_text(r, "linear_num_value_heads", Value(40)); },
       "DeltaNet value heads must be an integral expansion of key heads"},
      {"recurrent state just inside", [](Value& r) { set_text(r, "linear_value_head_dim", Value(2604)); }, "ok"},
      {"recurrent state just outside", [](Value& r) { set_text(r, "linear_value_head_dim", Value(2605)); },
       "DeltaNet recurrent-state geometry exceeds per-batch safety limit"},
      {"key width above the limit",
       [](Value& r) {
         // 16 x 1,000,001 = 16,000,016, which is 16 above the width limit, although each factor is
         // acceptable by itself.
         set_text(r, "linear_num_key_heads", Value(16));
         set_text(r, "linear_key_head_dim", Value(1000001));
       },
       "DeltaNet key width exceeds safety limit"},
      {"kernel 4097", [](Value& r) { set_text(r, "linear_conv_kernel_dim", Value(4097)); },
       "text_config.linear_conv_kernel_dim is zero or exceeds safety limit"},
      {"missing DeltaNet key dim", [](Value& r) { text_config(r).erase("linear_key_head_dim"); },
       "text_config.linear_key_head_dim"},
  });
}

// The rotary dimension is the factor times head_dim, and the product must be whole: 0.3 x 256 =
// 76.8 is refused. A factor of 1/256 yields 1 and is refused with the same message, not with the
// one for odd dimensions. The factor itself must lie above 0 and may be exactly 1.
TEST(Qwen35TextConfig, RotaryEmbedding) {
  // The sections must add up to half the rotary dimension, here 32. The row with 2147483648 twice
  // and 32 sums to 2^32 + 32, which would wrap to exactly 32 in 32-bit arithmetic and pass, so the
  // overflow has to be detected. A lone 2147483648 still fits a u32 and fails as an ordinary wrong
  // sum.
  run_cases({
      {"factor 0.3 of 256", [](Value& r) { set_factor(r, 0.3); },
       "partial_rotary_factor must produce an integral rotary dimension"},
      {"rotary 15 is odd",
       [](Value& r) {
         // 0.75 x 20 = 15 is whole but odd, so this row gets past the integral check and reaches
         // the evenness check. The head dimension of 20 is even and so passes the attention rules
         // first.
         set_text(r, "head_dim", Value(20));
         set_factor(r, 0.75);
       },
       "partial rotary dimension must be even"},
      {"rotary 1", [](Value& r) { set_factor(r, 1.0 / 256.0); },
       "partial_rotary_factor must produce an integral rotary dimension"},
      {"factor 1",
       [](Value& r) {
         set_factor(r, 1.0);
         // A factor of 1 makes the rotary dimension 256, so the sections have to be replaced to
         // sum to 128: 43 + 43 + 42.
         set_rope(r, "mrope_section", u32_list({43, 43, 42}));
       },
       "ok"},
      {"factor 0", [](Value& r) { set_factor(r, 0.0); }, "text_config.partial_rotary_factor must be finite and in (0, 1]"},
      {"factor above 1", [](Value& r) { set_factor(r, 1.5); },
       "text_config.partial_rotary_factor must be finite and in (0, 1]"},
      {"factor missing", [](Value& r) { text_config(r).erase("partial_rotary_factor"); },
       "text_config.partial_rotary_factor"},
      {"factors disagree", [](Value& r) { set_rope(r, "partial_rotary_factor", Value(0.5)); },
       "text_config partial_rotary_factor declarations disagree"},
      {"inner factor missing", [](Value& r) { rope_parameters(r).erase("partial_rotary_factor"); },
       "text_config.rope_parameters.partial_rotary_factor"},
      {"rope parameters missing", [](Value& r) { text_config(r).erase("rope_parameters"); },
       "text_config.rope_parameters"},
      {"rope parameters null", [](Value& r) { set_text(r, "rope_parameters", Value()); }, "text_config.rope_parameters"},
      {"rope type", [](Value& r) { set_rope(r, "rope_type", Value("yarn")); },
       "text_config.rope_parameters.rope_type must be `default`"},
      {"theta zero", [](Value& r) { set_rope(r, "rope_theta", Value(0)); },
       "text_config.rope_parameters.rope_theta must be finite and positive"},
      {"theta missing", [](Value& r) { rope_parameters(r).erase("rope_theta"); },
       "text_config.rope_parameters.rope_theta"},
      {"interleave flag missing", [](Value& r) { rope_parameters(r).erase("mrope_interleaved"); },
       "text_config.rope_parameters.mrope_interleaved"},
      {"sections sum to 33", [](Value& r) { set_rope(r, "mrope_section", u32_list({11, 11, 11})); },
       "mrope_section must partition half of the partial rotary dimension"},
      {"two sections", [](Value& r) { set_rope(r, "mrope_section", u32_list({11, 11})); },
       "text_config.rope_parameters.mrope_section must contain 3 values"},
      {"negative section", [](Value& r) { set_rope(r, "mrope_section", u32_list({11, -1, 10})); },
       "text_config.rope_parameters.mrope_section[1]"},
      {"section of 2^32", [](Value& r) { set_rope(r, "mrope_section", u32_list({11, 11, 4294967296})); },
       "text_config.rope_parameters.mrope_section[2]"},
      {"section as float",
       [](Value& r) { set_rope(r, "mrope_section", Value(json::Array{Value(11.0), Value(11), Value(10)})); },
       "text_config.rope_parameters.mrope_section[0]"},
      {"sections missing", [](Value& r) { rope_parameters(r).erase("mrope_section"); },
       "text_config.rope_parameters.mrope_section"},
      {"sections as object", [](Value& r) { set_rope(r, "mrope_section", Value(json::Object{})); },
       "text_config.rope_parameters.mrope_section"},
      {"section sum wraps 32 bits",
       [](Value& r) { set_rope(r, "mrope_section", u32_list({2147483648, 2147483648, 32})); }, "mrope_section sum overflow"},
      {"section sum negative as i32",
       [](Value& r) { set_rope(r, "mrope_section", u32_list({2147483648, 0, 0})); },
       "mrope_section must partition half of the partial rotary dimension"},
  });
}

TEST(Qwen35TextConfig, ChecksRunInTheirOrder) {
  // Each row up to the one on MTP breaks two rules, and the expected text names the one checked
  // first. Together they fix the order: fixed semantics, u32 keys, dropout, axis bounds, epsilon,
  // schedule, attention, DeltaNet, rope, MTP. Moving a check changes which error a doubly wrong
  // file reports.
  run_cases({
      {"fixed semantics before the u32 keys",
       [](Value& r) {
         set_text(r, "hidden_size", Value("x"));
         set_text(r, "use_cache", Value(false));
       },
       "unsupported text_config.use_cache semantics"},
      {"all six u32 keys before eps",
       [](Value& r) {
         // 4.0 equals the right interval but is a float, so it fails on type. Epsilon is given a
         // wrong type too, which makes this a contest between two reads rather than two range
         // checks.
         set_text(r, "full_attention_interval", Value(4.0));
         set_text(r, "rms_norm_eps", Value("x"));
       },
       "text_config.full_attention_interval"},
      {"dropout before the axis bounds",
       [](Value& r) {
         set_text(r, "hidden_size", Value(0));
         set_text(r, "attention_dropout", Value(0.5));
       },
       "text_config.attention_dropout must be exactly zero"},
      {"axis bounds before the eps value",
       [](Value& r) {
         set_text(r, "vocab_size", Value(0));
         // An integer 0 reads correctly as a number, so the only thing wrong with epsilon is its
         // value. That separates reading the key, which comes earlier, from judging it after the
         // axis bounds.
         set_text(r, "rms_norm_eps", Value(0));
       },
       "text_config.vocab_size is zero or exceeds safety limit"},
      {"eps before the schedule",
       [](Value& r) {
         set_text(r, "rms_norm_eps", Value(0));
         text_config(r).erase("layer_types");
       },
       "text_config.rms_norm_eps must be finite and positive"},
      {"schedule before attention",
       [](Value& r) {
         // An unknown name rather than a misplaced known one, so the row fails at reading entry 5,
         // still ahead of the odd head dimension.
         set_layer(r, 5, Value("x"));
         set_text(r, "head_dim", Value(255));
       },
       "text_config.layer_types[5]"},
      {"attention before DeltaNet",
       [](Value& r) {
         set_text(r, "head_dim", Value(255));
         set_text(r, "linear_num_value_heads", Value(40));
       },
       "full-attention heads must form integral GQA groups and head_dim must be even"},
      {"DeltaNet before rope",
       [](Value& r) {
         set_text(r, "linear_num_value_heads", Value(40));
         // 0.3 x 256 is not whole, so rope would fail as well if DeltaNet had let the file
         // through.
         set_factor(r, 0.3);
       },
       "DeltaNet value heads must be an integral expansion of key heads"},
      {"rope before MTP",
       [](Value& r) {
         set_factor(r, 0.3);
         set_text(r, "mtp_num_hidden_layers", Value(4097));
       },
       "partial_rotary_factor must produce an integral rotary dimension"},
      {"the f64 product decides: 0.3 x 20 is exactly 6",
       [](Value& r) {
         // The double nearest 0.3 lies slightly below it, but its product with 20 rounds to
         // exactly 6. The rule is applied to that product with no tolerance added, and half of 6
         // then needs sections summing to 3.
         set_text(r, "head_dim", Value(20));
         set_factor(r, 0.3);
         set_rope(r, "mrope_section", u32_list({1, 1, 1}));
       },
       "ok"},
      {"a half is not integral: 0.75 x 6 = 4.5",
       [](Value& r) {
         // Rounding 4.5 down to 4 would give an even dimension and let the file pass on, so the
         // product must be refused before any conversion to an integer. Four heads of dimension 6
         // keep the attention rules satisfied.
         set_text(r, "num_attention_heads", Value(4));
         set_text(r, "head_dim", Value(6));
         set_factor(r, 0.75);
       },
       "partial_rotary_factor must produce an integral rotary dimension"},
  });
}

TEST(Qwen35CheckpointConfig, RootChecks) {
  run_cases({
      {"root model type", [](Value& r) { obj(r).set("model_type", Value("qwen3_5_moe")); },
       "root.model_type must be `qwen3_5`"},
      {"root model type missing", [](Value& r) { obj(r).erase("model_type"); }, "root.model_type must be `qwen3_5`"},
      {"architecture twice",
       [](Value& r) {
         // The right name twice is still refused: the list must hold exactly one entry, not merely
         // no foreign one.
         obj(r).set("architectures",
                    Value(json::Array{Value("Qwen3_5ForConditionalGeneration"), Value("Qwen3_5ForConditionalGeneration")}));
       },
       "root.architectures must contain only Qwen3_5ForConditionalGeneration"},
      {"no architecture", [](Value& r) { obj(r).set("architectures", Value(json::Array{})); },
       "root.architectures must contain only Qwen3_5ForConditionalGeneration"},
      {"another architecture",
       [](Value& r) { obj(r).set("architectures", Value(json::Array{Value("Qwen3_5ForCausalLM")})); },
       "root.architectures must contain only Qwen3_5ForConditionalGeneration"},
      {"architecture not a string", [](Value& r) { obj(r).set("architectures", Value(json::Array{Value(1)})); },
       "root.architectures must contain only Qwen3_5ForConditionalGeneration"},
      {"architectures as a string", [](Value& r) { obj(r).set("architectures", Value("Qwen3_5ForConditionalGeneration")); },
       "root.architectures"},
      {"architectures missing", [](Value& r) { obj(r).erase("architectures"); }, "root.architectures"},
      {"language-only flag missing", [](Value& r) { obj(r).erase("language_model_only"); }, "root.language_model_only"},
      {"language-only flag as text", [](Value& r) { obj(r).set("language_model_only", Value("false")); },
       "root.language_model_only"},
      {"language-only model", [](Value& r) { obj(r).set("language_model_only", Value(true)); },
       "root.language_model_only=true contradicts the required multimodal wrapper"},
      {"root tie flag missing", [](Value& r) { obj(r).erase("tie_word_embeddings"); }, "root.tie_word_embeddings"},
      {"empty vision config", [](Value& r) { obj(r).set("vision_config", Value(json::Object{})); },
       "root.vision_config must not be empty"},
      {"any non-empty vision config",
       [](Value& r) {
         // A single member with a null value is enough, since the parser requires the vision
         // section to be a non-empty object and does not look into it.
         json::Object v;
         v.set("anything", Value());
         obj(r).set("vision_config", Value(std::move(v)));
       },
       "ok"},
      {"vision config as array", [](Value& r) { obj(r).set("vision_config", Value(json::Array{Value(1)})); },
       "root.vision_config"},
      {"text config missing", [](Value& r) { obj(r).erase("text_config"); }, "root.text_config"},
      {"text config null", [](Value& r) { obj(r).set("text_config", Value()); }, "root.text_config"},
      {"tie flags disagree", [](Value& r) { obj(r).set("tie_word_embeddings", Value(true)); },
       "root.tie_word_embeddings and text_config.tie_word_embeddings disagree"},
      {"tied on both sides",
       [](Value& r) {
         // Tied embeddings are acceptable to the parser as long as both flags agree. It is the
         // later comparison with the pin that refuses them.
         obj(r).set("tie_word_embeddings", Value(true));
         set_text(r, "tie_word_embeddings", Value(true));
       },
       "ok"},
      {"tie comparison after the whole text validation",
       [](Value& r) {
         // The root flag now disagrees with the text flag, yet the MTP error is reported, because
         // the flags are compared only once the text section has passed as a whole.
         obj(r).set("tie_word_embeddings", Value(true));
         set_text(r, "mtp_num_hidden_layers", Value(4097));
       },
       "text_config.mtp_num_hidden_layers exceeds limit"},
  });
}

TEST(Qwen35CheckpointConfig, BytesAndSyntax) {
  const std::string& base = fixture_text();
  // The cap is on the raw bytes and is checked before any parsing.
  const std::string at_limit = base + std::string(qwen35_config::kConfigByteLimit - base.size(), ' ');
  // Trailing spaces are valid JSON, so padding reaches the exact limit without changing the
  // content; one more space crosses it.
  EXPECT_EQ(outcome(at_limit), "ok");
  EXPECT_EQ(outcome(at_limit + " "), key_error("config.json exceeds 1 MiB safety limit"));
  // This run of brackets is also broken JSON nested far too deep. Getting the size message shows
  // that the length is judged before the parser starts.
  EXPECT_EQ(outcome(std::string(qwen35_config::kConfigByteLimit + 1, '[')), key_error("config.json exceeds 1 MiB safety limit"));

  // Valid JSON of another type is told apart from a syntax error and gets its own message.
  EXPECT_EQ(outcome("[]"), key_error("config.json root must be an object"));
  EXPECT_EQ(outcome("\"qwen3_5\""), key_error("config.json root must be an object"));
  // Columns count from 1: the second object opens at column 4, after two braces and a space.
  EXPECT_EQ(outcome("{} {}"), key_error("invalid config.json: trailing characters at line 1 column 4"));
  // The expected line is the number of newlines plus one. Column 1 holds because the fixture ends
  // in a newline, so the added letter stands alone on a new line.
  EXPECT_EQ(outcome(base + "x"),
            key_error("invalid config.json: trailing characters at line " +
                      std::to_string(std::count(base.begin(), base.end(), '\n') + 1) + " column 1"));
  EXPECT_EQ(outcome(""), key_error("invalid config.json: end of input while parsing a value at line 1 column 1"));
  // The column is that of the closing brace, 26, not that of the comma before it.
  EXPECT_EQ(outcome("{\"model_type\": \"qwen3_5\",}"), key_error("invalid config.json: trailing comma at line 1 column 26"));

  // A repeated key keeps its last value.
  EXPECT_EQ(outcome("{\"model_type\": \"other\"," + base.substr(1)), "ok");
  // Inserting before the last closing brace puts the second model_type after the fixture's own, so
  // the wrong value wins here, while in the check above the wrong one came first and lost.
  const std::size_t close = base.rfind('}');
  EXPECT_EQ(outcome(base.substr(0, close) + ", \"model_type\": \"other\"}"), key_error("root.model_type must be `qwen3_5`"));

  // Nesting: the root is level 1, the vision config level 2; 127 levels in all pass.
  const auto nest = [&](std::size_t levels) {
    // The nested copy of vision_config is placed ahead of the fixture's own, which replaces it as
    // the later duplicate. Only the parser's depth count can therefore make a difference.
    std::string deep = std::string(levels, '[') + std::string(levels, ']');
    return "{\"vision_config\": {\"deep\": " + deep + "}," + base.substr(1);
  };
  // Two objects plus 125 arrays make 127 levels. One array more is refused at its opening bracket:
  // the first bracket stands at column 28, so the 126th stands at 28 + 125 = 153.
  EXPECT_EQ(outcome(nest(125)), "ok");
  EXPECT_EQ(outcome(nest(126)), key_error("invalid config.json: recursion limit exceeded at line 1 column 153"));
}

TEST(Qwen35CheckpointConfig, PinCheck) {
  const Qwen35CheckpointConfig pinned = pinned_qwen36_27b();
  EXPECT_TRUE(validate_pinned_qwen36_27b(pinned, kQwen36PinnedRevision));
  // The pin must be a full revision of 40 lower-case hexadecimal digits, which the altered forms
  // below build on.
  EXPECT_EQ(kQwen36PinnedRevision.size(), 40u);
  EXPECT_EQ(kQwen36PinnedRevision.find_first_not_of("0123456789abcdef"), std::string_view::npos);

  const std::string revision_error = key_error("revision must be pinned Qwen3.6-27B revision " + std::string(kQwen36PinnedRevision));
  std::string one_digit(kQwen36PinnedRevision);
  // Swaps one digit for another valid one, so the result still looks like a revision and differs
  // in content alone.
  one_digit[17] = one_digit[17] == '0' ? '1' : '0';
  std::string upper(kQwen36PinnedRevision);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_NE(upper, kQwen36PinnedRevision);  // the pin holds letters, so its upper case differs
  // Covers a single wrong digit, another case, and strings too long or too short. The last entry
  // ends in a zero byte, which a comparison of C strings would overlook.
  const std::string revisions[] = {
      one_digit, upper, std::string(kQwen36PinnedRevision) + "0", std::string(kQwen36PinnedRevision.substr(0, 39)), "",
      std::string(kQwen36PinnedRevision) + std::string(1, '\0'),
  };
  for (const auto& rev : revisions) {
    auto r = validate_pinned_qwen36_27b(pinned, rev);
    ASSERT_FALSE(r) << rev;
    EXPECT_EQ(r.error().message(), revision_error) << rev;
  }

  const std::string geometry_error = key_error("configuration does not match pinned Qwen/Qwen3.6-27B geometry");
  // Labels a parse failure separately, so it cannot pass for a mismatch with the pin. The changes
  // used with it must be acceptable to the parser and differ only from the pinned geometry.
  const auto mismatch = [&](const std::function<void(Value&)>& change) {
    Value root = *json::parse(fixture_text());
    change(root);
    auto parsed = Qwen35CheckpointConfig::from_hf_config(*json::write(root));
    if (!parsed) return "from_hf_config failed: " + parsed.error().message();
    auto r = validate_pinned_qwen36_27b(*parsed, kQwen36PinnedRevision);
    return r ? std::string("ok") : r.error().message();
  };
  EXPECT_EQ(mismatch([](Value& r) { set_text(r, "max_position_embeddings", Value(131072)); }), geometry_error);
  EXPECT_EQ(mismatch([](Value& r) { set_text(r, "mtp_num_hidden_layers", Value(2)); }), geometry_error);
  EXPECT_EQ(mismatch([](Value& r) { set_rope(r, "mrope_interleaved", Value(false)); }), geometry_error);
  EXPECT_EQ(mismatch([](Value& r) { set_text(r, "rms_norm_eps", Value(1e-5)); }), geometry_error);
  EXPECT_EQ(mismatch([](Value& r) { set_rope(r, "rope_theta", Value(1000000)); }), geometry_error);
  // Both flags are changed because the parser refuses a disagreement, and then the pin check would
  // not be reached.
  EXPECT_EQ(mismatch([](Value& r) {
              obj(r).set("tie_word_embeddings", Value(true));
              set_text(r, "tie_word_embeddings", Value(true));
            }),
            geometry_error);
  // Numeric equality: the fixture's integer theta and eps written another way still match.
  EXPECT_EQ(mismatch([](Value& r) { set_rope(r, "rope_theta", Value(1e7)); }), "ok");
  EXPECT_EQ(mismatch([](Value& r) { set_text(r, "rms_norm_eps", Value(0.000001)); }), "ok");

  // The revision is checked before the configuration.
  Qwen35CheckpointConfig other = pinned;
  // Makes the record wrong as well, so the next two checks show which error comes out when the
  // revision is also wrong and when it is right.
  other.text.hidden_size = 4096;
  EXPECT_EQ(validate_pinned_qwen36_27b(other, "").error().message(), revision_error);
  EXPECT_EQ(validate_pinned_qwen36_27b(other, kQwen36PinnedRevision).error().message(), geometry_error);
  EXPECT_EQ(validate_pinned_qwen36_27b(other, kQwen36PinnedRevision).error().kind, NnError::Kind::HfConfigKey);
}

TEST(Qwen35CheckpointConfig, RecordsCopyDeeply) {
  // The schedule is the part of the record held in a container. Changing it in the copy must leave
  // the original alone, and equality must look at the entries.
  Qwen35CheckpointConfig a = pinned_qwen36_27b();
  Qwen35CheckpointConfig b = a;
  b.text.layer_types[0] = Qwen35LayerType::FullAttention;
  EXPECT_EQ(a.text.layer_types[0], Qwen35LayerType::DeltaNet);
  EXPECT_FALSE(a == b);
}

// Calls the helpers without a whole configuration around them. The differences lie in the section
// named in the error: require_u32 and require_exact_bool say text_config, require_object says
// root, and the f64 and plain boolean readers use the name passed in.
TEST(Qwen35FieldReaders, DirectUse) {
  const Value v = *json::parse(R"({"u": 7, "f": 7.0, "neg": -7, "s": "x", "b": true, "o": {}, "n": null})");
  const auto& o = *v.as_object();
  EXPECT_EQ(*qwen35_config::require_u32(o, "u"), 7u);
  // A float is refused even when its value is whole; 7.0 is not accepted as 7.
  EXPECT_EQ(qwen35_config::require_u32(o, "f").error().message(), key_error("text_config.f"));
  EXPECT_EQ(qwen35_config::require_u32(o, "neg").error().message(), key_error("text_config.neg"));
  // The reverse is allowed: an integer, negative ones included, is read as a double.
  EXPECT_EQ(*qwen35_config::require_f64(o, "u", "sec"), 7.0);
  EXPECT_EQ(*qwen35_config::require_f64(o, "neg", "sec"), -7.0);
  EXPECT_EQ(qwen35_config::require_f64(o, "s", "sec").error().message(), key_error("sec.s"));
  EXPECT_EQ(qwen35_config::require_bool(o, "n", "sec").error().message(), key_error("sec.n"));
  EXPECT_TRUE(qwen35_config::require_object(o, "o"));
  EXPECT_EQ(qwen35_config::require_object(o, "n").error().message(), key_error("root.n"));
  // A present flag with the wrong value is called unsupported, while a missing one, two lines
  // further down, gives just its key.
  EXPECT_EQ(qwen35_config::require_exact_bool(o, "b", false).error().message(),
            key_error("unsupported text_config.b semantics"));
  EXPECT_EQ(qwen35_config::require_exact_bool(o, "missing", true).error().message(), key_error("text_config.missing"));
  // The limit itself is allowed, so the accepted range is 1 to 4096 in this call.
  EXPECT_TRUE(qwen35_config::validate_axis(4096, 4096, "a"));
  EXPECT_EQ(qwen35_config::validate_axis(4097, 4096, "a").error().message(), key_error("a is zero or exceeds safety limit"));
  // 4000 x 4000 is exactly the limit of 16,000,000 and passes; 4000 x 4001 = 16,004,000 does not.
  EXPECT_EQ(*qwen35_config::checked_width(4000, 4000, "w"), 16000000u);
  EXPECT_EQ(qwen35_config::checked_width(4000, 4001, "w").error().message(), key_error("w exceeds safety limit"));
  // In 32 bits this product would wrap to 1 and pass as a tiny width. The refusal shows that the
  // check sees the full size of the product.
  EXPECT_EQ(qwen35_config::checked_width(0xFFFFFFFFu, 0xFFFFFFFFu, "w").error().message(),
            key_error("w exceeds safety limit"));
}

}  // namespace
}  // namespace quarvel
