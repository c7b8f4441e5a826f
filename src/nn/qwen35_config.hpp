// The one validated view of a Qwen 3.5-family Hugging Face config.json, and the pinned
// Qwen3.6-27B geometry that the conversion admits.
//
// Validation is strict and all-or-nothing: every key the runtime needs must be present
// with its exact JSON type, keys that select behaviour the runtime does not implement
// must carry the one supported value, and every axis is bounded before anything is sized
// by it. Keys not read here are ignored. Every rejection is `NnError::Kind::HfConfigKey`.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "nn/nn_error.hpp"
#include "platform/json.hpp"
#include "platform/result.hpp"
#include "format/qwen35_coverage/qwen35_coverage.hpp"
#include "format/qwen35_coverage/qwen36_pinned_source.hpp"

namespace quarvel {

enum class Qwen35LayerType : std::uint8_t { DeltaNet, FullAttention };
enum class Qwen35OutputGate : std::uint8_t { Sigmoid, Swish };
// How a stored norm weight w scales: by 1 + w, or by w itself.
enum class Qwen35NormWeightSemantics : std::uint8_t { ZeroCenteredOnePlusWeight, UnitCenteredDirectWeight };
enum class Qwen35Dtype : std::uint8_t { Bfloat16, Float32 };
enum class Qwen35RopeType : std::uint8_t { Default };
// The vision tower exists and is neither converted nor run.
enum class Qwen35VisionScope : std::uint8_t { PresentDeferred };

struct Qwen35FullAttentionConfig {
  std::uint32_t num_heads = 0;
  std::uint32_t num_key_value_heads = 0;
  std::uint32_t head_dim = 0;
  bool bias = false;
  double dropout = 0.0;
  Qwen35OutputGate output_gate = Qwen35OutputGate::Sigmoid;
  Qwen35NormWeightSemantics norm_weight_semantics = Qwen35NormWeightSemantics::ZeroCenteredOnePlusWeight;
  friend bool operator==(const Qwen35FullAttentionConfig&, const Qwen35FullAttentionConfig&) = default;
};

struct Qwen35DeltaNetConfig {
  std::uint32_t conv_kernel_dim = 0;
  std::uint32_t num_key_heads = 0;
  std::uint32_t num_value_heads = 0;
  std::uint32_t key_head_dim = 0;
  std::uint32_t value_head_dim = 0;
  Qwen35Dtype state_arithmetic_dtype = Qwen35Dtype::Float32;
  Qwen35OutputGate output_gate = Qwen35OutputGate::Swish;
  Qwen35NormWeightSemantics gated_norm_weight_semantics = Qwen35NormWeightSemantics::UnitCenteredDirectWeight;
  friend bool operator==(const Qwen35DeltaNetConfig&, const Qwen35DeltaNetConfig&) = default;
};

struct Qwen35RopeConfig {
  double theta = 0.0;
  double partial_rotary_factor = 0.0;
  std::uint32_t rotary_dim = 0;
  Qwen35RopeType rope_type = Qwen35RopeType::Default;
  bool mrope_interleaved = false;
  std::array<std::uint32_t, 3> mrope_section{};
  friend bool operator==(const Qwen35RopeConfig&, const Qwen35RopeConfig&) = default;
};

struct Qwen35MtpConfig {
  std::uint32_t num_hidden_layers = 0;
  bool dedicated_embeddings = false;
  friend bool operator==(const Qwen35MtpConfig&, const Qwen35MtpConfig&) = default;
};

struct Qwen35TextConfig {
  std::string model_type;
  std::uint32_t num_hidden_layers = 0;
  std::uint32_t hidden_size = 0;
  std::uint32_t intermediate_size = 0;
  std::uint32_t vocab_size = 0;
  std::uint32_t max_position_embeddings = 0;
  std::uint32_t full_attention_interval = 0;
  std::vector<Qwen35LayerType> layer_types;
  Qwen35FullAttentionConfig full_attention;
  Qwen35DeltaNetConfig delta_net;
  Qwen35RopeConfig rope;
  double rms_norm_eps = 0.0;
  Qwen35Dtype source_dtype = Qwen35Dtype::Bfloat16;
  bool use_cache = true;
  bool tied_embeddings = false;
  Qwen35MtpConfig mtp;
  friend bool operator==(const Qwen35TextConfig&, const Qwen35TextConfig&) = default;
};

struct Qwen35CheckpointConfig {
  std::string model_type;
  std::string architecture;
  bool language_model_only = false;
  bool tied_embeddings = false;
  Qwen35TextConfig text;
  Qwen35VisionScope vision_scope = Qwen35VisionScope::PresentDeferred;

  // The bytes of a config.json (at most 1 MiB) to the validated record.
  static Result<Qwen35CheckpointConfig, NnError> from_hf_config(std::string_view bytes);
  friend bool operator==(const Qwen35CheckpointConfig&, const Qwen35CheckpointConfig&) = default;
};

// The `text_config` object of a config.json to the validated text record.
Result<Qwen35TextConfig, NnError> parse_text_config(const json::Object& text_config);

// A fresh copy of the public geometry of Qwen/Qwen3.6-27B.
Qwen35CheckpointConfig pinned_qwen36_27b();

// Succeeds only for the pinned revision (checked first, byte for byte) and a
// configuration equal to `pinned_qwen36_27b()`; the failure never names the field.
Result<void, NnError> validate_pinned_qwen36_27b(const Qwen35CheckpointConfig& config, std::string_view revision);

// The revision, configuration and coverage contract a check admits. Production code only
// ever uses `shipped()`; tests hand in a small geometry so that the admission, bundle and
// export checks run on small fixtures through the same code.
struct Qwen35Pin {
  std::string revision;
  Qwen35CheckpointConfig config;
  Qwen35CoverageContract coverage;
  static Qwen35Pin shipped();
  friend bool operator==(const Qwen35Pin&, const Qwen35Pin&) = default;
};

// As above against `pin` (the messages still name the pinned repository).
Result<void, NnError> validate_pinned_qwen36_27b(const Qwen35CheckpointConfig& config, std::string_view revision,
                                                 const Qwen35Pin& pin);

// The field readers of the validator. A missing key or a value of the wrong JSON type
// fails with the detail "{section}.{key}".
namespace qwen35_config {

// A non-negative JSON integer below 2^32; section "text_config".
Result<std::uint32_t, NnError> require_u32(const json::Object& object, std::string_view key);
// Any JSON number; integers become the nearest double.
Result<double, NnError> require_f64(const json::Object& object, std::string_view key, std::string_view section);
Result<bool, NnError> require_bool(const json::Object& object, std::string_view key, std::string_view section);
// A JSON object, borrowed from `object`; section "root".
Result<const json::Object*, NnError> require_object(const json::Object& object, std::string_view key);
// A string equal to `expected`; anything else (absent included) fails "{section}.{key} must be `{expected}`".
Result<void, NnError> require_exact_str(const json::Object& object, std::string_view key, std::string_view section,
                                        std::string_view expected);
// A bool equal to `expected`; section "text_config"; the other bool fails as unsupported semantics.
Result<void, NnError> require_exact_bool(const json::Object& object, std::string_view key, bool expected);
// "rope_scaling" absent or null.
Result<void, NnError> reject_non_null(const json::Object& object);
// 1 to `limit` inclusive.
Result<void, NnError> validate_axis(std::uint32_t value, std::uint32_t limit, std::string_view name);
// a × b, at most 16,000,000.
Result<std::uint32_t, NnError> checked_width(std::uint32_t a, std::uint32_t b, std::string_view name);
// "mrope_section" of the `rope_parameters` object: exactly three values below 2^32.
Result<std::array<std::uint32_t, 3>, NnError> parse_three_u32(const json::Object& rope_parameters);

inline constexpr std::uint32_t kLayerLimit = 4096;
inline constexpr std::uint32_t kAxisLimit = 16'000'000;
inline constexpr std::size_t kConfigByteLimit = 1'048'576;

}  // namespace qwen35_config
}  // namespace quarvel
