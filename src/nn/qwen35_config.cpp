/*
 * Turns the JSON text of a model configuration into a checked record, and compares such a record
 * with one fixed in code. The entry point bounds the size, parses, checks the root object and
 * hands the text section to a parser that calls one function per subsection. The first failure
 * ends the work, so the order of the checks decides which error a document with several faults
 * reports. Later steps lean on earlier ones: the layer schedule divides by an interval and the
 * rotary width uses a head width that were validated before. Keys that no step asks for are
 * ignored.
 */
#include "nn/qwen35_config.hpp"

#include <cmath>

#include "platform/alloc.hpp"
#include "platform/checked.hpp"
#include "platform/message_table.hpp"
#include "platform/text.hpp"

namespace quarvel {
namespace {

// Every detail text of the validator, filled into "missing or mistyped HF config key: {}".
enum class Detail : std::uint8_t {
  // Each enumerator's position selects its text in kDetails, so a new one goes at the same place
  // in both lists.
  Mistyped,
  ExceedsU32,
  MustBe,
  Unsupported,
  AxisLimit,
  WidthLimit,
  ThreeValues,
  ElementMistyped,
  DropoutNonZero,
  EpsNotPositive,
  LayerTypesLength,
  LayerTypesAlloc,
  LayerTypeEntry,
  LayerTypeContradicts,
  LayerIndexOverflow,
  GqaGroups,
  DeltaNetExpansion,
  RecurrentOverflow,
  RecurrentLimit,
  FactorRange,
  FactorsDisagree,
  ThetaNotPositive,
  RotaryNotIntegral,
  RotaryOdd,
  MropeOverflow,
  MropePartition,
  MtpLimit,
  ConfigTooLarge,
  InvalidJson,
  RootNotObject,
  ArchitecturesOnly,
  LanguageModelOnly,
  VisionEmpty,
  TieDisagree,
  RevisionNotPinned,
  GeometryMismatch,
};

// The placeholders are filled in order from the arguments given to config_error. Mistyped, for
// instance, expects a section and a key, so adding or dropping a placeholder means changing the
// calls that use that text.
constexpr std::string_view kDetails[] = {
    "{}.{}",
    "{}.{} exceeds u32",
    "{}.{} must be `{}`",
    "unsupported {}.{} semantics",
    "{} is zero or exceeds safety limit",
    "{} exceeds safety limit",
    "{}.{} must contain 3 values",
    "{}.{}[{}]",
    "text_config.attention_dropout must be exactly zero",
    "text_config.rms_norm_eps must be finite and positive",
    "text_config.layer_types length must equal num_hidden_layers",
    "could not allocate text_config.layer_types",
    "text_config.layer_types[{}]",
    "text_config.layer_types[{}] contradicts full_attention_interval",
    "layer schedule index overflow",
    "full-attention heads must form integral GQA groups and head_dim must be even",
    "DeltaNet value heads must be an integral expansion of key heads",
    "DeltaNet recurrent-state geometry overflow",
    "DeltaNet recurrent-state geometry exceeds per-batch safety limit",
    "text_config.partial_rotary_factor must be finite and in (0, 1]",
    "text_config partial_rotary_factor declarations disagree",
    "text_config.rope_parameters.rope_theta must be finite and positive",
    "partial_rotary_factor must produce an integral rotary dimension",
    "partial rotary dimension must be even",
    "mrope_section sum overflow",
    "mrope_section must partition half of the partial rotary dimension",
    "text_config.mtp_num_hidden_layers exceeds limit",
    "config.json exceeds 1 MiB safety limit",
    "invalid config.json: {}",
    "config.json root must be an object",
    "root.architectures must contain only {}",
    "root.language_model_only=true contradicts the required multimodal wrapper",
    "root.vision_config must not be empty",
    "root.tie_word_embeddings and text_config.tie_word_embeddings disagree",
    "revision must be pinned Qwen3.6-27B revision {}",
    "configuration does not match pinned {} geometry",
};
static_assert(message_table_covers<Detail>(kDetails));

template <class... Args>
NnError config_error(Detail detail, const Args&... args) {
  // All failures in these checks become the same kind of error and differ only in their detail
  // text.
  return NnError::hf_config_key(message_text(kDetails, detail, args...));
}

constexpr std::string_view kText = "text_config";
constexpr std::string_view kRoot = "root";
// The dotted path is used as a section name, so a message reads like
// "text_config.rope_parameters.rope_type must be `default`".
constexpr std::string_view kRopeSection = "text_config.rope_parameters";
constexpr std::string_view kArchitecture = "Qwen3_5ForConditionalGeneration";

using qwen35_config::checked_width;
using qwen35_config::kAxisLimit;
using qwen35_config::kLayerLimit;
using qwen35_config::require_bool;
using qwen35_config::require_exact_bool;
using qwen35_config::require_exact_str;
using qwen35_config::require_f64;
using qwen35_config::require_u32;
using qwen35_config::validate_axis;

// Reads the declared schedule and demands that it equal the one the interval implies, so the list
// adds no freedom of its own. The interval must not be zero, as it is a divisor below;
// parse_text_config validates it before calling.
Result<std::vector<Qwen35LayerType>, NnError> parse_layer_types(const json::Object& text, std::uint32_t layers,
                                                               std::uint32_t interval) {
  const json::Value* value = text.find("layer_types");
  const json::Array* entries = value ? value->as_array() : nullptr;
  if (entries == nullptr) return unexpected(config_error(Detail::Mistyped, kText, "layer_types"));
  // With the lengths equal, indexing by i up to layers stays inside the array.
  if (entries->size() != layers) return unexpected(config_error(Detail::LayerTypesLength));
  std::vector<Qwen35LayerType> out;
  if (!try_reserve_exact(out, layers)) return unexpected(config_error(Detail::LayerTypesAlloc));
  for (std::uint32_t i = 0; i < layers; ++i) {
    const std::string* name = (*entries)[i].as_string();
    Qwen35LayerType type;
    // A null name covers entries that are not strings; they fall through to the same error as an
    // unknown name.
    if (name != nullptr && *name == "linear_attention") {
      type = Qwen35LayerType::DeltaNet;
    } else if (name != nullptr && *name == "full_attention") {
      type = Qwen35LayerType::FullAttention;
    } else {
      return unexpected(config_error(Detail::LayerTypeEntry, i));
    }
    // The rule counts layers from one: with interval 4, indices 3, 7 and 11 have ordinals 4, 8 and
    // 12 and must be full attention.
    const auto ordinal = checked_add<std::uint32_t>(i, 1u);
    if (!ordinal) return unexpected(config_error(Detail::LayerIndexOverflow));
    const auto scheduled = *ordinal % interval == 0 ? Qwen35LayerType::FullAttention : Qwen35LayerType::DeltaNet;
    // A known name in the wrong place is an error of its own, reported with the zero-based index.
    if (type != scheduled) return unexpected(config_error(Detail::LayerTypeContradicts, i));
    out.push_back(type);
  }
  return out;
}

// Reads the three sizes, bounds each one, then checks how they fit together. The bounds come first
// because kv_heads is used as a divisor.
Result<Qwen35FullAttentionConfig, NnError> parse_full_attention(const json::Object& text) {
  QV_ASSIGN_OR_RETURN(const std::uint32_t heads, require_u32(text, "num_attention_heads"));
  QV_ASSIGN_OR_RETURN(const std::uint32_t kv_heads, require_u32(text, "num_key_value_heads"));
  QV_ASSIGN_OR_RETURN(const std::uint32_t head_dim, require_u32(text, "head_dim"));
  QV_TRY(validate_axis(heads, kAxisLimit, "text_config.num_attention_heads"));
  QV_TRY(validate_axis(kv_heads, kAxisLimit, "text_config.num_key_value_heads"));
  QV_TRY(validate_axis(head_dim, kAxisLimit, "text_config.head_dim"));
  // Each key/value head must serve a whole number of query heads: 24 over 4 gives groups of 6,
  // while 24 over 5 leaves 4 and is refused. The even width lets a head be split into the pairs
  // that rotation works on.
  if (heads % kv_heads != 0 || head_dim % 2 != 0) return unexpected(config_error(Detail::GqaGroups));
  // Only the bound matters here and the returned product is dropped. For 24 heads of 256 it is
  // 6144.
  QV_TRY(checked_width(heads, head_dim, "full-attention query width"));
  QV_TRY(checked_width(kv_heads, head_dim, "full-attention key/value width"));
  // Bias, dropout, gate and norm semantics stay as the struct's declaration sets them. A document
  // that states another bias or dropout is refused by parse_text_config.
  Qwen35FullAttentionConfig out;
  out.num_heads = heads;
  out.num_key_value_heads = kv_heads;
  out.head_dim = head_dim;
  return out;
}

Result<Qwen35DeltaNetConfig, NnError> parse_delta_net(const json::Object& text) {
  QV_ASSIGN_OR_RETURN(const std::uint32_t kernel, require_u32(text, "linear_conv_kernel_dim"));
  QV_ASSIGN_OR_RETURN(const std::uint32_t key_heads, require_u32(text, "linear_num_key_heads"));
  QV_ASSIGN_OR_RETURN(const std::uint32_t value_heads, require_u32(text, "linear_num_value_heads"));
  QV_ASSIGN_OR_RETURN(const std::uint32_t key_dim, require_u32(text, "linear_key_head_dim"));
  QV_ASSIGN_OR_RETURN(const std::uint32_t value_dim, require_u32(text, "linear_value_head_dim"));
  // Rejecting zero here also protects the remainder by key_heads below.
  QV_TRY(validate_axis(kernel, kLayerLimit, "text_config.linear_conv_kernel_dim"));
  QV_TRY(validate_axis(key_heads, kAxisLimit, "text_config.linear_num_key_heads"));
  QV_TRY(validate_axis(value_heads, kAxisLimit, "text_config.linear_num_value_heads"));
  QV_TRY(validate_axis(key_dim, kAxisLimit, "text_config.linear_key_head_dim"));
  QV_TRY(validate_axis(value_dim, kAxisLimit, "text_config.linear_value_head_dim"));
  // Value heads may outnumber key heads only by a whole factor: 48 over 16 gives three value heads
  // per key head.
  if (value_heads % key_heads != 0) return unexpected(config_error(Detail::DeltaNetExpansion));
  QV_TRY(checked_width(key_heads, key_dim, "DeltaNet key width"));
  QV_TRY(checked_width(value_heads, value_dim, "DeltaNet value width"));
  // The state holds one key_dim × value_dim matrix per value head, multiplied out in 64 bits with
  // overflow checks. For 48 heads of 128 × 128 that is 786432 elements.
  std::uint64_t state = value_heads;
  if (!checked_mul_into(state, key_dim) || !checked_mul_into(state, value_dim)) {
    return unexpected(config_error(Detail::RecurrentOverflow));
  }
  // Each factor can be within its own limit while the product is far beyond it, so the product
  // gets a separate bound.
  if (state > kAxisLimit) return unexpected(config_error(Detail::RecurrentLimit));
  Qwen35DeltaNetConfig out;
  out.conv_kernel_dim = kernel;
  out.num_key_heads = key_heads;
  out.num_value_heads = value_heads;
  out.key_head_dim = key_dim;
  out.value_head_dim = value_dim;
  return out;
}

// Derives the rotary width from the factor and the head width and checks that the sections agree
// with it. The caller passes the head_dim that parse_full_attention has already accepted as even
// and non-zero.
Result<Qwen35RopeConfig, NnError> parse_rope(const json::Object& text, std::uint32_t head_dim) {
  QV_ASSIGN_OR_RETURN(const double factor, require_f64(text, "partial_rotary_factor", kText));
  // The range excludes 0 and includes 1, which rotates the whole head.
  if (!std::isfinite(factor) || !(factor > 0.0) || !(factor <= 1.0)) {
    return unexpected(config_error(Detail::FactorRange));
  }
  const json::Value* params_value = text.find("rope_parameters");
  const json::Object* params = params_value ? params_value->as_object() : nullptr;
  if (params == nullptr) return unexpected(config_error(Detail::Mistyped, kText, "rope_parameters"));
  QV_TRY(require_exact_str(*params, "rope_type", kRopeSection, "default"));
  QV_ASSIGN_OR_RETURN(const double inner_factor, require_f64(*params, "partial_rotary_factor", kRopeSection));
  // The factor is declared both beside and inside rope_parameters. The comparison is exact, as
  // both should be the same literal.
  if (inner_factor != factor) return unexpected(config_error(Detail::FactorsDisagree));
  QV_ASSIGN_OR_RETURN(const double theta, require_f64(*params, "rope_theta", kRopeSection));
  if (!std::isfinite(theta) || !(theta > 0.0)) return unexpected(config_error(Detail::ThetaNotPositive));
  const double exact = factor * static_cast<double>(head_dim);
  const double rounded = std::round(exact);  // half away from zero
  // No tolerance is applied: 0.25 × 256 is exactly 64 and passes, while 0.3 × 256 is about 76.8
  // and fails. The upper bound has to come before the cast, because converting a double outside
  // the u32 range is undefined.
  if (rounded != exact || rounded < 2.0 || rounded > 4294967295.0) {
    return unexpected(config_error(Detail::RotaryNotIntegral));
  }
  const auto rotary = static_cast<std::uint32_t>(rounded);
  // An integral width can still be odd: 0.25 × 20 gives 5, which cannot be split into two halves.
  if (rotary % 2 != 0) return unexpected(config_error(Detail::RotaryOdd));
  QV_ASSIGN_OR_RETURN(const bool interleaved, require_bool(*params, "mrope_interleaved", kRopeSection));
  QV_ASSIGN_OR_RETURN(const auto section, qwen35_config::parse_three_u32(*params));
  std::uint32_t sum = 0;
  for (const std::uint32_t part : section) {
    // A wrapped sum could happen to match half the width, so overflow is an error in its own
    // right.
    if (!checked_add_into(sum, part)) return unexpected(config_error(Detail::MropeOverflow));
  }
  const auto signed_sum = static_cast<std::int32_t>(sum);
  // The sections must add up to half the rotary width: 11 + 11 + 10 = 32 and 2 × 32 = 64. Sums of
  // 2^31 and more turn negative in the signed conversion and are refused, and the doubling is done
  // in 64 bits so it cannot overflow.
  if (signed_sum < 0 || 2 * static_cast<std::int64_t>(signed_sum) != std::int64_t{rotary}) {
    return unexpected(config_error(Detail::MropePartition));
  }
  Qwen35RopeConfig out;
  out.theta = theta;
  out.partial_rotary_factor = factor;
  out.rotary_dim = rotary;
  out.rope_type = Qwen35RopeType::Default;
  out.mrope_interleaved = interleaved;
  out.mrope_section = section;
  return out;
}

// The one checkpoint layout accepted around a text configuration: the multimodal
// architecture, not language-only, its vision tower present but deferred, embeddings tied
// as the text declares.
Qwen35CheckpointConfig checkpoint_around(Qwen35TextConfig text) {
  Qwen35CheckpointConfig out;
  out.model_type = "qwen3_5";
  out.architecture = std::string(kArchitecture);
  out.language_model_only = false;
  // This must be read before the next line moves the text configuration away.
  out.tied_embeddings = text.tied_embeddings;
  out.text = std::move(text);
  out.vision_scope = Qwen35VisionScope::PresentDeferred;
  return out;
}

}  // namespace

namespace qwen35_config {

// A missing key and a value of another type give the same error, while a number too large for u32
// gets its own. Messages name text_config, so this helper suits keys of that section only.
Result<std::uint32_t, NnError> require_u32(const json::Object& object, std::string_view key) {
  const json::Value* value = object.find(key);
  const std::uint64_t* u = value ? value->as_u64() : nullptr;
  if (u == nullptr) return unexpected(config_error(Detail::Mistyped, kText, key));
  if (*u > 0xFFFFFFFFu) return unexpected(config_error(Detail::ExceedsU32, kText, key));
  return static_cast<std::uint32_t>(*u);
}

// Only presence and type are checked here; finiteness and range are left to the caller, since they
// differ by key.
Result<double, NnError> require_f64(const json::Object& object, std::string_view key, std::string_view section) {
  const json::Value* value = object.find(key);
  const auto number = value ? value->number_as_f64() : std::nullopt;
  if (!number) return unexpected(config_error(Detail::Mistyped, section, key));
  return *number;
}

Result<bool, NnError> require_bool(const json::Object& object, std::string_view key, std::string_view section) {
  const json::Value* value = object.find(key);
  const bool* b = value ? value->as_bool() : nullptr;
  // The test is on the pointer and not on the value, so a stored false is returned as a result and
  // not taken for a missing key.
  if (b == nullptr) return unexpected(config_error(Detail::Mistyped, section, key));
  return *b;
}

// The returned pointer refers into the parsed document, which must outlive its use. Errors name
// the root section, so it is meant for keys at the top level.
Result<const json::Object*, NnError> require_object(const json::Object& object, std::string_view key) {
  const json::Value* value = object.find(key);
  const json::Object* o = value ? value->as_object() : nullptr;
  if (o == nullptr) return unexpected(config_error(Detail::Mistyped, kRoot, key));
  return o;
}

Result<void, NnError> require_exact_str(const json::Object& object, std::string_view key, std::string_view section,
                                        std::string_view expected) {
  const json::Value* value = object.find(key);
  const std::string* s = value ? value->as_string() : nullptr;
  // Missing, not a string and different text all end in one message, which states the expected
  // text.
  if (s == nullptr || *s != expected) return unexpected(config_error(Detail::MustBe, section, key, expected));
  return {};
}

// A value that is not a boolean is reported as mistyped, and a boolean with the wrong value as
// unsupported.
Result<void, NnError> require_exact_bool(const json::Object& object, std::string_view key, bool expected) {
  QV_ASSIGN_OR_RETURN(const bool value, require_bool(object, key, kText));
  if (value != expected) return unexpected(config_error(Detail::Unsupported, kText, key));
  return {};
}

Result<void, NnError> reject_non_null(const json::Object& object) {
  const json::Value* value = object.find("rope_scaling");
  // Both an absent key and an explicit null are accepted; anything else asks for scaling and is
  // refused.
  if (value != nullptr && !value->is_null()) {
    return unexpected(config_error(Detail::Unsupported, kText, "rope_scaling"));
  }
  return {};
}

Result<void, NnError> validate_axis(std::uint32_t value, std::uint32_t limit, std::string_view name) {
  // The limit itself is allowed. Refusing zero is what lets callers use validated values as
  // divisors.
  if (value == 0 || value > limit) return unexpected(config_error(Detail::AxisLimit, name));
  return {};
}

Result<std::uint32_t, NnError> checked_width(std::uint32_t a, std::uint32_t b, std::string_view name) {
  // Two 32-bit factors cannot overflow a 64-bit product, so the comparison sees the true width.
  // Multiplying in 32 bits could wrap to a small number and pass.
  const std::uint64_t width = std::uint64_t{a} * std::uint64_t{b};
  if (width > kAxisLimit) return unexpected(config_error(Detail::WidthLimit, name));
  return static_cast<std::uint32_t>(width);
}

Result<std::array<std::uint32_t, 3>, NnError> parse_three_u32(const json::Object& rope_parameters) {
  constexpr std::string_view key = "mrope_section";
  const json::Value* value = rope_parameters.find(key);
  const json::Array* items = value ? value->as_array() : nullptr;
  if (items == nullptr) return unexpected(config_error(Detail::Mistyped, kRopeSection, key));
  // Exactly three elements are required, which keeps the indexing below in range.
  if (items->size() != 3) return unexpected(config_error(Detail::ThreeValues, kRopeSection, key));
  std::array<std::uint32_t, 3> out{};
  for (std::size_t i = 0; i < 3; ++i) {
    const std::uint64_t* u = (*items)[i].as_u64();
    // Unlike in require_u32, an element beyond u32 gets the same error as one of the wrong type;
    // the index tells which element it was.
    if (u == nullptr || *u > 0xFFFFFFFFu) {
      return unexpected(config_error(Detail::ElementMistyped, kRopeSection, key, i));
    }
    out[i] = static_cast<std::uint32_t>(*u);
  }
  return out;
}

}  // namespace qwen35_config

Result<Qwen35TextConfig, NnError> parse_text_config(const json::Object& text) {
  // Fixed semantics: the one behaviour the runtime implements.
  QV_TRY(require_exact_str(text, "model_type", kText, "qwen3_5_text"));
  // Each of these keys has one accepted value. A document asking for another behaviour fails here
  // instead of being run with the wrong semantics.
  QV_TRY(require_exact_str(text, "hidden_act", kText, "silu"));
  QV_TRY(require_exact_str(text, "dtype", kText, "bfloat16"));
  QV_TRY(require_exact_str(text, "mamba_ssm_dtype", kText, "float32"));
  QV_TRY(require_exact_str(text, "output_gate_type", kText, "swish"));
  QV_TRY(require_exact_bool(text, "attn_output_gate", true));
  QV_TRY(require_exact_bool(text, "attention_bias", false));
  QV_TRY(require_exact_bool(text, "use_cache", true));
  QV_TRY(qwen35_config::reject_non_null(text));

  Qwen35TextConfig out;
  // These sizes are all read before any is range-checked, so a missing one is reported ahead of an
  // out-of-range one.
  QV_ASSIGN_OR_RETURN(out.num_hidden_layers, require_u32(text, "num_hidden_layers"));
  QV_ASSIGN_OR_RETURN(out.hidden_size, require_u32(text, "hidden_size"));
  QV_ASSIGN_OR_RETURN(out.intermediate_size, require_u32(text, "intermediate_size"));
  QV_ASSIGN_OR_RETURN(out.vocab_size, require_u32(text, "vocab_size"));
  QV_ASSIGN_OR_RETURN(out.max_position_embeddings, require_u32(text, "max_position_embeddings"));
  QV_ASSIGN_OR_RETURN(out.full_attention_interval, require_u32(text, "full_attention_interval"));

  QV_ASSIGN_OR_RETURN(out.rms_norm_eps, require_f64(text, "rms_norm_eps", kText));
  QV_ASSIGN_OR_RETURN(out.tied_embeddings, require_bool(text, "tie_word_embeddings", kText));
  QV_ASSIGN_OR_RETURN(const double dropout, require_f64(text, "attention_dropout", kText));
  // Negative zero compares equal to zero and passes; NaN compares unequal and fails.
  if (dropout != 0.0) return unexpected(config_error(Detail::DropoutNonZero));

  QV_TRY(validate_axis(out.num_hidden_layers, kLayerLimit, "text_config.num_hidden_layers"));
  QV_TRY(validate_axis(out.hidden_size, kAxisLimit, "text_config.hidden_size"));
  QV_TRY(validate_axis(out.intermediate_size, kAxisLimit, "text_config.intermediate_size"));
  QV_TRY(validate_axis(out.vocab_size, kAxisLimit, "text_config.vocab_size"));
  QV_TRY(validate_axis(out.max_position_embeddings, kAxisLimit, "text_config.max_position_embeddings"));
  // This check has to stay ahead of parse_layer_types, which takes a remainder by the interval.
  QV_TRY(validate_axis(out.full_attention_interval, kLayerLimit, "text_config.full_attention_interval"));

  // The epsilon is added under a square root in the normalisation, so a positive value keeps the
  // divisor away from zero for an all-zero row.
  if (!std::isfinite(out.rms_norm_eps) || !(out.rms_norm_eps > 0.0)) {
    return unexpected(config_error(Detail::EpsNotPositive));
  }

  // The layer count and interval are already validated at this point, and parse_rope comes last
  // because it needs the head width found by parse_full_attention.
  QV_ASSIGN_OR_RETURN(out.layer_types, parse_layer_types(text, out.num_hidden_layers, out.full_attention_interval));
  QV_ASSIGN_OR_RETURN(out.full_attention, parse_full_attention(text));
  QV_ASSIGN_OR_RETURN(out.delta_net, parse_delta_net(text));
  QV_ASSIGN_OR_RETURN(out.rope, parse_rope(text, out.full_attention.head_dim));

  QV_ASSIGN_OR_RETURN(out.mtp.num_hidden_layers, require_u32(text, "mtp_num_hidden_layers"));
  // Zero is allowed here, unlike for the axes above, which is why validate_axis is not used.
  if (out.mtp.num_hidden_layers > kLayerLimit) return unexpected(config_error(Detail::MtpLimit));
  QV_ASSIGN_OR_RETURN(out.mtp.dedicated_embeddings, require_bool(text, "mtp_use_dedicated_embeddings", kText));

  // These fields are set from constants because the exact checks at the top accept no other value.
  out.model_type = "qwen3_5_text";
  out.source_dtype = Qwen35Dtype::Bfloat16;
  out.use_cache = true;
  return out;
}

// Checks the outer document from the outside in: size, syntax, root keys, then the text section.
// The root and section pointers refer into the local parse result, so nothing taken from them may
// be kept by reference after the return.
Result<Qwen35CheckpointConfig, NnError> Qwen35CheckpointConfig::from_hf_config(std::string_view bytes) {
  // The size is tested before parsing, so an oversized input costs no parse work.
  if (bytes.size() > qwen35_config::kConfigByteLimit) return unexpected(config_error(Detail::ConfigTooLarge));
  auto parsed = json::parse(bytes);
  if (!parsed) return unexpected(config_error(Detail::InvalidJson, parsed.error().message()));
  const json::Object* root = parsed->as_object();
  if (root == nullptr) return unexpected(config_error(Detail::RootNotObject));

  QV_TRY(require_exact_str(*root, "model_type", kRoot, "qwen3_5"));

  const json::Value* architectures_value = root->find("architectures");
  const json::Array* architectures = architectures_value ? architectures_value->as_array() : nullptr;
  if (architectures == nullptr) return unexpected(config_error(Detail::Mistyped, kRoot, "architectures"));
  // The order of the conditions matters: the length guards the index, and the string test guards
  // the dereference after it.
  if (architectures->size() != 1 || !(*architectures)[0].is_string() ||
      *(*architectures)[0].as_string() != kArchitecture) {
    return unexpected(config_error(Detail::ArchitecturesOnly, kArchitecture));
  }

  QV_ASSIGN_OR_RETURN(const bool language_model_only, require_bool(*root, "language_model_only", kRoot));
  // The flag must be present and false, since the record built at the end describes the multimodal
  // layout.
  if (language_model_only) return unexpected(config_error(Detail::LanguageModelOnly));
  QV_ASSIGN_OR_RETURN(const bool tied, require_bool(*root, "tie_word_embeddings", kRoot));

  QV_ASSIGN_OR_RETURN(const json::Object* vision, qwen35_config::require_object(*root, "vision_config"));
  // Only presence and non-emptiness are required of the vision section; its contents are not read.
  if (vision->empty()) return unexpected(config_error(Detail::VisionEmpty));

  QV_ASSIGN_OR_RETURN(const json::Object* text_object, qwen35_config::require_object(*root, "text_config"));
  QV_ASSIGN_OR_RETURN(Qwen35TextConfig text, parse_text_config(*text_object));
  // The flag appears at the root and in the text section. Requiring agreement lets
  // checkpoint_around copy the text's value to the outer record.
  if (tied != text.tied_embeddings) return unexpected(config_error(Detail::TieDisagree));
  return checkpoint_around(std::move(text));
}

// Writes out the reference record by hand, without running the parser's checks on it. It feeds
// both the shipped pin and the canonical encoding, so an edit here changes what is accepted and
// the bytes derived from it.
Qwen35CheckpointConfig pinned_qwen36_27b() {
  Qwen35TextConfig text;
  text.model_type = "qwen3_5_text";
  text.num_hidden_layers = 64;
  text.hidden_size = 5120;
  text.intermediate_size = 17408;
  text.vocab_size = 248320;
  text.max_position_embeddings = 262144;
  text.full_attention_interval = 4;
  for (std::uint32_t i = 0; i < text.num_hidden_layers; ++i) {
    // The same one-based rule as in parse_layer_types. Over 64 layers it gives 16 full-attention
    // layers and 48 of the other kind.
    text.layer_types.push_back((i + 1) % 4 == 0 ? Qwen35LayerType::FullAttention : Qwen35LayerType::DeltaNet);
  }
  // These braces fill members by position, so reordering or inserting members in the structs
  // changes the meaning of the values, possibly without a compile error.
  text.full_attention = {24, 4, 256, false, 0.0, Qwen35OutputGate::Sigmoid,
                         Qwen35NormWeightSemantics::ZeroCenteredOnePlusWeight};
  text.delta_net = {4, 16, 48, 128, 128, Qwen35Dtype::Float32, Qwen35OutputGate::Swish,
                    Qwen35NormWeightSemantics::UnitCenteredDirectWeight};
  // The numbers must stay consistent with each other: 0.25 × 256 = 64 rotary values, and 11 + 11 +
  // 10 = 32 is half of that.
  text.rope = {10'000'000.0, 0.25, 64, Qwen35RopeType::Default, true, {11, 11, 10}};
  text.rms_norm_eps = 1e-6;
  text.source_dtype = Qwen35Dtype::Bfloat16;
  text.use_cache = true;
  text.tied_embeddings = false;
  text.mtp = {1, false};
  return checkpoint_around(std::move(text));
}

// Compares with the shipped pin, which is built anew on each call; the overload below takes any
// other pin.
Result<void, NnError> validate_pinned_qwen36_27b(const Qwen35CheckpointConfig& config, std::string_view revision) {
  return validate_pinned_qwen36_27b(config, revision, Qwen35Pin::shipped());
}

Qwen35Pin Qwen35Pin::shipped() {
  // Bundles the revision text, the reference record and the coverage contract, so a caller can
  // replace all three together.
  return Qwen35Pin{std::string(kQwen36PinnedRevision), pinned_qwen36_27b(), Qwen35CoverageContract::pinned()};
}

Result<void, NnError> validate_pinned_qwen36_27b(const Qwen35CheckpointConfig& config, std::string_view revision,
                                                 const Qwen35Pin& pin) {
  // The revision must match in full; a shortened one is refused. It is tested first, so a wrong
  // revision is reported even when the geometry differs too.
  if (revision.size() != pin.revision.size() || revision != pin.revision) {
    return unexpected(config_error(Detail::RevisionNotPinned, pin.revision));
  }
  const Qwen35CheckpointConfig& pinned = pin.config;
  // Comparing the text sections as a whole covers the layer schedule and the subsections as far as
  // their equality operators do. The vision scope is not compared; checkpoint_around gives it one
  // constant value.
  const bool same = config.language_model_only == pinned.language_model_only &&
                    config.tied_embeddings == pinned.tied_embeddings && config.model_type == pinned.model_type &&
                    config.architecture == pinned.architecture && config.text == pinned.text;
  // One message covers any difference and does not tell which field caused it.
  if (!same) return unexpected(config_error(Detail::GeometryMismatch, kQwen36PinnedRepository));
  return {};
}

}  // namespace quarvel
