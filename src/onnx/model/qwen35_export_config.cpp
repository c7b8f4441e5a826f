/*
 * Turns a checkpoint configuration into the flat set of sizes the export reads, and decides
 * whether that set may be exported. Conversion and judgement are separate: from_checkpoint copies
 * values without applying the export rules, and validate_qwen35_config applies them later,
 * stopping at the first that fails. The pinned check runs those general rules first and then
 * compares with a fixed geometry, leaning on what the rules have already settled.
 */
#include "onnx/model/qwen35_export_config.hpp"

#include <array>
#include <bit>
#include <cmath>

#include "platform/message_table.hpp"

namespace quarvel {
namespace {

constexpr std::string_view kMessages[] = {
    "Qwen3.5 config dimensions and schedule must be nonzero",
    "Qwen3.5 attention grouping and partial RoPE geometry are invalid",
    "Qwen3.5 RoPE theta and RMS epsilon must be positive and finite",
    "Qwen3.5 adapter requires untied language head and one shared-embedding MTP layer",
    "Qwen3.5 adapter requires a heterogeneous DeltaNet/full-attention schedule",
    "Qwen3.5 layer schedule differs from its declared full-attention interval",
    "configuration does not match pinned Qwen/Qwen3.6-27B geometry",
};

// Enumerators stand in the order of the rows in kMessages; a new message goes at the same position
// in both.
enum class Msg : std::uint8_t {
  ZeroDimension,
  AttentionGeometry,
  Floats,
  HeadAndMtp,
  Heterogeneous,
  Schedule,
  NotPinned,
};
static_assert(message_table_covers<Msg>(kMessages));

OnnxModelError invalid(Msg m) { return OnnxModelError::invalid_model(std::string(message_row(kMessages, m))); }

// Zero of either sign, negatives, infinities and NaN fail; positive subnormals pass.
bool positive_finite(float v) { return std::isfinite(v) && v > 0.0f; }

constexpr std::uint32_t kPinnedRopeThetaBits = 0x4B189680;   // 10000000.0f
constexpr std::uint32_t kPinnedRmsEpsilonBits = 0x358637BD;  // the f32 nearest 1e-6

}  // namespace

Result<Qwen35ExportConfig, QwenDeltaNetGeometryError> Qwen35ExportConfig::from_checkpoint(
    const Qwen35CheckpointConfig& config) {
  const Qwen35TextConfig& text = config.text;
  const Qwen35DeltaNetConfig& dn = text.delta_net;
  // Built first because it is the one step that can fail; the rest is plain copying.
  QV_ASSIGN_OR_RETURN(const QwenDeltaNetGeometry delta_net,
                      QwenDeltaNetGeometry::create(dn.conv_kernel_dim, dn.num_key_heads, dn.num_value_heads,
                                                   dn.key_head_dim, dn.value_head_dim));
  Qwen35ExportConfig out;
  out.layer_types = text.layer_types;
  out.hidden = text.hidden_size;
  out.intermediate = text.intermediate_size;
  out.vocab = text.vocab_size;
  out.n_head = text.full_attention.num_heads;
  out.n_kv_head = text.full_attention.num_key_value_heads;
  out.head_dim = text.full_attention.head_dim;
  out.rotary_dim = text.rope.rotary_dim;
  out.delta_net = delta_net;
  out.full_attention_interval = text.full_attention_interval;
  out.mtp_layers = text.mtp.num_hidden_layers;
  // Narrowing can change whether a value is admitted: a theta of 1e-50 is positive as a double but
  // becomes 0.0f here, and positive_finite then refuses it.
  out.rope_theta = static_cast<float>(text.rope.theta);
  out.rms_epsilon = static_cast<float>(text.rms_norm_eps);
  out.tied_embedding_head = config.tied_embeddings;
  out.mtp_dedicated_embeddings = text.mtp.dedicated_embeddings;
  return out;
}

Qwen35ExportConfig Qwen35ExportConfig::pinned_qwen36_27b() {
  Qwen35ExportConfig c;
  // The index is zero-based, so i = 0, 1, 2 give DeltaNet and i = 3 gives full attention, since 4
  // % 4 is 0. Over 64 layers that makes 48 DeltaNet and 16 full-attention layers, the last one (i
  // = 63) being full attention.
  for (std::uint64_t i = 0; i < 64; ++i) {
    c.layer_types.push_back((i + 1) % 4 == 0 ? Qwen35LayerType::FullAttention : Qwen35LayerType::DeltaNet);
  }
  c.hidden = 5120;
  c.intermediate = 17408;
  c.vocab = 248320;
  c.n_head = 24;
  c.n_kv_head = 4;
  c.head_dim = 256;
  c.rotary_dim = 64;
  // Filled in directly, without the check in create(). A configuration that matches it has already
  // passed dimensions() in validate_qwen35_config.
  c.delta_net = QwenDeltaNetGeometry{4, 16, 48, 128, 128};
  c.full_attention_interval = 4;
  c.mtp_layers = 1;
  c.rope_theta = std::bit_cast<float>(kPinnedRopeThetaBits);
  c.rms_epsilon = std::bit_cast<float>(kPinnedRmsEpsilonBits);
  return c;
}

Result<void, OnnxModelError> validate_qwen35_config(const Qwen35ExportConfig& c) {
  const std::uint64_t layers = c.layer_types.size();
  // The zero test has to come first: n_kv_head and full_attention_interval are divisors in the
  // remainders further down. An empty layer list is caught here too, through the layer count.
  const std::array<std::uint64_t, 9> sizes = {c.hidden,   c.intermediate, c.vocab,
                                              c.n_head,   c.n_kv_head,    c.head_dim,
                                              c.rotary_dim, c.full_attention_interval, layers};
  for (const std::uint64_t s : sizes) {
    if (s == 0) return unexpected(invalid(Msg::ZeroDimension));
  }
  // For the pinned sizes, 24 % 4 is 0, so six query heads share each KV head, and the rotary width
  // 64 fits in the head width 256. Rotary width may equal head width; both must be even.
  if (c.rotary_dim > c.head_dim || c.n_head % c.n_kv_head != 0 || c.rotary_dim % 2 != 0 || c.head_dim % 2 != 0) {
    return unexpected(invalid(Msg::AttentionGeometry));
  }
  if (!positive_finite(c.rope_theta) || !positive_finite(c.rms_epsilon)) return unexpected(invalid(Msg::Floats));
  if (c.tied_embedding_head || c.mtp_layers != 1 || c.mtp_dedicated_embeddings) {
    return unexpected(invalid(Msg::HeadAndMtp));
  }
  bool delta_net = false, full_attention = false;
  // The conditional picks one of the two flags as an lvalue and sets it, so each flag ends up true
  // if its kind occurs at least once.
  for (const Qwen35LayerType t : c.layer_types) (t == Qwen35LayerType::FullAttention ? full_attention : delta_net) = true;
  if (!delta_net || !full_attention) return unexpected(invalid(Msg::Heterogeneous));
  // Only success matters here; the dimensions are computed again by whoever needs them. The
  // message text is carried over because the geometry has its own error type.
  if (auto dims = c.delta_net.dimensions(); !dims) {
    return unexpected(OnnxModelError::invalid_model(dims.error().message()));
  }
  // The layer count must be a whole number of intervals, which the loop alone would not notice.
  // Six layers with interval 4 and full attention at i = 3 satisfy the loop, but 6 % 4 is 2, so
  // the schedule is refused.
  bool canonical = layers % c.full_attention_interval == 0;
  for (std::uint64_t i = 0; i < layers; ++i) {
    const bool full = c.layer_types[i] == Qwen35LayerType::FullAttention;
    if (full != ((i + 1) % c.full_attention_interval == 0)) canonical = false;
  }
  if (!canonical) return unexpected(invalid(Msg::Schedule));
  return {};
}

Result<void, OnnxModelError> validate_pinned_qwen36_27b_config(const Qwen35ExportConfig& config) {
  return validate_pinned_qwen36_27b_config(config, Qwen35ExportConfig::pinned_qwen36_27b());
}

Result<void, OnnxModelError> validate_pinned_qwen36_27b_config(const Qwen35ExportConfig& c,
                                                               const Qwen35ExportConfig& pinned) {
  // Success also means an untied head, one MTP layer and shared embeddings, which is why the
  // comparison below leaves those three fields out. It also rules out NaN and zero before the
  // floats are compared by bits.
  QV_TRY(validate_qwen35_config(c));
  // With the general rules this also fixes the schedule: the interval decides every layer.
  const bool same = c.layer_types.size() == pinned.layer_types.size() && c.hidden == pinned.hidden &&
                    c.intermediate == pinned.intermediate && c.vocab == pinned.vocab && c.n_head == pinned.n_head &&
                    c.n_kv_head == pinned.n_kv_head && c.head_dim == pinned.head_dim &&
                    c.full_attention_interval == pinned.full_attention_interval &&
                    c.rotary_dim == pinned.rotary_dim &&
                    std::bit_cast<std::uint32_t>(c.rope_theta) == std::bit_cast<std::uint32_t>(pinned.rope_theta) &&
                    std::bit_cast<std::uint32_t>(c.rms_epsilon) == std::bit_cast<std::uint32_t>(pinned.rms_epsilon) &&
                    c.delta_net == pinned.delta_net;
  if (!same) return unexpected(invalid(Msg::NotPinned));
  return {};
}

}  // namespace quarvel
