/*
 * Serialises a model configuration into one byte string by appending its fields in a fixed order.
 * Small writers handle each kind of value, and the ones that can fail stop the encoding with an
 * error, so no partial result is returned. The order of the calls is the format: moving, adding or
 * dropping one changes the bytes of each configuration.
 */
#include "nn/qwen35_canonical_config.hpp"

#include <bit>
#include <cmath>
#include <limits>

#include "platform/alloc.hpp"
#include "platform/endian.hpp"
#include "platform/message_table.hpp"
#include "platform/text.hpp"

namespace quarvel {
namespace {

constexpr std::string_view kMessages[] = {
    "allocate Qwen3.5 canonical source configuration",
    "Qwen3.5 config string exceeds u32",
    "Qwen3.5 layer schedule exceeds u32",
    "Qwen3.5 canonical {} must be finite",
};

// The position of an enumerator selects its text in kMessages, so both lists must keep the same
// order.
enum class Msg : std::uint8_t { Allocate, StringTooLong, ScheduleTooLong, NotFinite };
static_assert(message_table_covers<Msg>(kMessages));

constexpr std::uint64_t kU32Limit = std::numeric_limits<std::uint32_t>::max();

void write_u8(std::vector<std::uint8_t>& out, std::uint8_t value) { out.push_back(value); }
void write_bool(std::vector<std::uint8_t>& out, bool value) { out.push_back(value ? 1 : 0); }
template <class Enum>
void write_enum(std::vector<std::uint8_t>& out, Enum value) {
  // The byte is the enumerator's numeric value, so renumbering an enumeration changes the encoding
  // of records that use it.
  out.push_back(static_cast<std::uint8_t>(value));
}

}  // namespace

namespace qwen35_canonical {

void write_u32(std::vector<std::uint8_t>& out, std::uint32_t value) { append_le(out, value); }

Result<void, NnError> write_string(std::vector<std::uint8_t>& out, std::string_view value) {
  // The length is tested before anything is appended, so an oversized text leaves the buffer as it
  // was and the cast below loses nothing.
  if (value.size() > kU32Limit) return unexpected(NnError::hf_config_key(message_text(kMessages, Msg::StringTooLong)));
  write_u32(out, static_cast<std::uint32_t>(value.size()));
  out.insert(out.end(), value.begin(), value.end());
  return {};
}

Result<void, NnError> write_f64(std::vector<std::uint8_t>& out, std::string_view name, double value) {
  // NaN and the infinities are refused before any byte is written; the name only serves the
  // message.
  if (!std::isfinite(value)) return unexpected(NnError::hf_config_key(message_text(kMessages, Msg::NotFinite, name)));
  // -0.0 == 0.0: equal records must encode alike.
  const std::uint64_t bits = value == 0.0 ? 0 : std::bit_cast<std::uint64_t>(value);
  append_le(out, bits);
  return {};
}

}  // namespace qwen35_canonical

Result<std::vector<std::uint8_t>, NnError> canonical_source_config(const Qwen35CheckpointConfig& config) {
  using namespace qwen35_canonical;
  const Qwen35TextConfig& text_config = config.text;
  const std::size_t layers = text_config.layer_types.size();
  std::vector<std::uint8_t> out;
  // One byte per layer plus 512 for the remaining fields; 64 layers reserve 576 bytes. The sum
  // saturates instead of wrapping to a small number. It is a reservation and not a limit, since
  // later appends can still grow the vector.
  const std::size_t capacity = layers <= SIZE_MAX - 512 ? layers + 512 : SIZE_MAX;
  if (auto reserved = try_reserve_exact(out, capacity); !reserved) {
    return unexpected(NnError::allocation(message_text(kMessages, Msg::Allocate), reserved.error()));
  }

  out.insert(out.end(), kQwen35SourceConfigMagic.begin(), kQwen35SourceConfigMagic.end());
  write_u8(out, kQwen35SourceConfigVersion);
  QV_TRY(write_string(out, config.model_type));
  QV_TRY(write_string(out, config.architecture));
  write_bool(out, config.language_model_only);
  write_bool(out, config.tied_embeddings);
  QV_TRY(write_string(out, text_config.model_type));
  // A constant byte with a fixed place in the layout; removing it would shift what follows.
  write_u8(out, 0);
  write_u32(out, text_config.num_hidden_layers);
  write_u32(out, text_config.hidden_size);
  write_u32(out, text_config.intermediate_size);
  write_u32(out, text_config.vocab_size);
  write_u32(out, text_config.max_position_embeddings);
  write_u32(out, text_config.full_attention_interval);
  if (layers > kU32Limit) return unexpected(NnError::hf_config_key(message_text(kMessages, Msg::ScheduleTooLong)));
  // The count goes before the entries, so the end of the schedule can be told from the fields
  // after it.
  write_u32(out, static_cast<std::uint32_t>(layers));
  for (const Qwen35LayerType type : text_config.layer_types) write_enum(out, type);

  const auto& fa = text_config.full_attention;
  write_u32(out, fa.num_heads);
  write_u32(out, fa.num_key_value_heads);
  write_u32(out, fa.head_dim);
  write_bool(out, fa.bias);
  QV_TRY(write_f64(out, "attention dropout", fa.dropout));
  write_enum(out, fa.output_gate);
  write_enum(out, fa.norm_weight_semantics);

  const auto& dn = text_config.delta_net;
  write_u32(out, dn.conv_kernel_dim);
  write_u32(out, dn.num_key_heads);
  write_u32(out, dn.num_value_heads);
  write_u32(out, dn.key_head_dim);
  write_u32(out, dn.value_head_dim);
  write_enum(out, dn.state_arithmetic_dtype);
  write_enum(out, dn.output_gate);
  write_enum(out, dn.gated_norm_weight_semantics);

  const auto& rope = text_config.rope;
  QV_TRY(write_f64(out, "RoPE theta", rope.theta));
  QV_TRY(write_f64(out, "partial rotary factor", rope.partial_rotary_factor));
  write_u32(out, rope.rotary_dim);
  // Two more constant bytes, kept between the rotary width and the interleaving flag.
  write_u8(out, 0);
  write_u8(out, 0);
  write_bool(out, rope.mrope_interleaved);
  // No count is written here, unlike for the layer schedule, because the section array has a fixed
  // length of three.
  for (const std::uint32_t section : rope.mrope_section) write_u32(out, section);

  QV_TRY(write_f64(out, "RMSNorm epsilon", text_config.rms_norm_eps));
  write_enum(out, text_config.source_dtype);
  write_bool(out, text_config.use_cache);
  write_bool(out, text_config.tied_embeddings);
  write_u32(out, text_config.mtp.num_hidden_layers);
  write_bool(out, text_config.mtp.dedicated_embeddings);
  // The encoding ends with a constant byte, which is part of the compared bytes too.
  write_u8(out, 0);
  return out;
}

Result<std::vector<std::uint8_t>, NnError> qwen36_27b_canonical_source_config() {
  // Encodes the pinned record anew on each call, so a change to that record shows up here without
  // a second table to maintain.
  return canonical_source_config(pinned_qwen36_27b());
}

}  // namespace quarvel
