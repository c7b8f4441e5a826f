/*
 * Computes from a text configuration which tensors a checkpoint must hold, mapping each name to
 * its shape and role. The language and MTP builders share the same attention widths and the same
 * duplicate-refusing insert, and can be called separately. They check only for width overflow and
 * repeated names, not for zero axes or a sensible layer pattern. The joined schema adds those
 * checks and runs them before either builder, then flattens the merged map into a list in name
 * order.
 */
#include "nn/model/qwen35_tensor_schema.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "platform/checked.hpp"
#include "platform/message_table.hpp"
#include "platform/text.hpp"

namespace quarvel {
namespace {

// The rows stand in the order of the Msg enumerators, so a new message needs its row and its
// enumerator at the same position. Rows with `{}` take the tensor name.
constexpr std::string_view kMessages[] = {
    "Qwen3.5 language schema contains duplicate tensor `{}`",
    "DeltaNet QKV width overflow",
    "gated full-attention query width overflow",
    "MTP gated query width overflow",
    "public Qwen schema requires validated untied, bias-free language geometry and one shared-embedding MTP layer",
    "public Qwen schema requires canonical head grouping and heterogeneous layer cadence",
    "duplicate language/MTP schema tensor `{}`",
};

enum class Msg : std::uint8_t {
  DuplicateTensor,
  QkvWidthOverflow,
  QueryWidthOverflow,
  MtpQueryWidthOverflow,
  PublicGeometry,
  PublicCadence,
  DuplicateJoined,
};
static_assert(message_table_covers<Msg>(kMessages));

using Shape = std::vector<std::uint64_t>;
constexpr TensorRole kMatrix = TensorRole::Matrix;
constexpr TensorRole kPreserve = TensorRole::Preserve;

// Widths in elements, shared by the language and MTP builders. With 16 heads, 4 key/value heads
// and a head_dim of 256, q is 4096, q2 is 8192, kv is 1024 and d is 256.
struct Widths {
  std::uint64_t h, f, v;
  std::uint64_t q;     // query width A x D
  std::uint64_t q2;    // query and gate, 2Q
  std::uint64_t kv;    // G x D
  std::uint64_t d;     // head_dim
};

// The caller passes q2 in because doubling is the one step here that can overflow, and each
// builder reports that with its own message. The returned values are positional and follow the
// field order of Widths.
Widths attention_widths(const Qwen35TextConfig& c, std::uint64_t q2) {
  const auto& fa = c.full_attention;
  const std::uint64_t q = std::uint64_t{fa.num_heads} * fa.head_dim;
  return {c.hidden_size, c.intermediate_size, c.vocab_size, q, q2,
          std::uint64_t{fa.num_key_value_heads} * fa.head_dim, fa.head_dim};
}

// 2Q: the query projection holds the query and its output gate.
std::optional<std::uint64_t> doubled_query_width(const Qwen35TextConfig& c) {
  // The product of two 32-bit values always fits in 64 bits, so only the doubling needs a check.
  return checked_mul(std::uint64_t{c.full_attention.num_heads} * c.full_attention.head_dim, 2);
}

}  // namespace

std::string Qwen35HfLanguageReceipt::debug() const {
  return fmt::format(
      "Qwen35HfLanguageReceipt {{ language_tensors: {}, language_matrices: {}, language_preserved_tensors: {}, "
      "deferred_mtp_tensors: {}, deferred_vision_tensors: {} }}",
      language_tensors, language_matrices, language_preserved_tensors, deferred_mtp_tensors, deferred_vision_tensors);
}

Result<void, NnError> insert_spec(TensorSchemaMap& schema, std::string name, std::vector<std::uint64_t> shape,
                                  TensorRole role) {
  // The lookup comes before the insert because emplace would silently keep the old entry, and
  // because the message still needs the name that is moved into the map below.
  if (schema.contains(name)) return unexpected(NnError::hf_config_key(message_text(kMessages, Msg::DuplicateTensor, name)));
  schema.emplace(std::move(name), TensorSpec{std::move(shape), role});
  return {};
}

Result<TensorSchemaMap, NnError> language_schema(const Qwen35TextConfig& config) {
  TensorSchemaMap schema;
  const std::uint64_t h = config.hidden_size, f = config.intermediate_size, v = config.vocab_size;
  QV_TRY(insert_spec(schema, "model.language_model.embed_tokens.weight", {v, h}, kMatrix));
  QV_TRY(insert_spec(schema, "model.language_model.norm.weight", {h}, kPreserve));
  QV_TRY(insert_spec(schema, "lm_head.weight", {v, h}, kMatrix));

  const auto& dn = config.delta_net;
  const std::uint64_t key_width = std::uint64_t{dn.num_key_heads} * dn.key_head_dim;
  const std::uint64_t value_width = std::uint64_t{dn.num_value_heads} * dn.value_head_dim;
  // The joint projection holds query and key, each of key width, plus the value. With 16 key heads
  // and 32 value heads of 128 each, that is 2 x 2048 + 4096 = 8192. Both the doubling and the sum
  // are checked.
  const auto qkv = checked_mul(key_width, 2).and_then([&](std::uint64_t k2) { return checked_add(k2, value_width); });
  if (!qkv) return unexpected(NnError::hf_config_key(message_text(kMessages, Msg::QkvWidthOverflow)));
  // Checked whatever the layer types are, so an overflowing query width fails even a configuration
  // without a full-attention layer.
  const auto q2 = doubled_query_width(config);
  if (!q2) return unexpected(NnError::hf_config_key(message_text(kMessages, Msg::QueryWidthOverflow)));
  // Without layers the schema is just the embedding, the final norm and the output head.
  if (config.layer_types.empty()) return schema;

  const Widths w = attention_widths(config, *q2);
  const std::uint64_t c = *qkv, nv = dn.num_value_heads, k = dn.conv_kernel_dim, dv = dn.value_head_dim;
  for (std::size_t i = 0; i < config.layer_types.size(); ++i) {
    const std::string prefix = fmt::format("model.language_model.layers.{}.", i);
    const auto add = [&](std::string_view suffix, Shape shape, TensorRole role) {
      return insert_spec(schema, prefix + std::string(suffix), std::move(shape), role);
    };
    QV_TRY(add("input_layernorm.weight", {h}, kPreserve));
    QV_TRY(add("post_attention_layernorm.weight", {h}, kPreserve));
    // Matrix shapes are output width first, then input width, so down_proj mirrors the two
    // projections above it.
    QV_TRY(add("mlp.gate_proj.weight", {f, h}, kMatrix));
    QV_TRY(add("mlp.up_proj.weight", {f, h}, kMatrix));
    QV_TRY(add("mlp.down_proj.weight", {h, f}, kMatrix));
    if (config.layer_types[i] == Qwen35LayerType::FullAttention) {
      // Only q_proj has the doubled width, for query and gate together; o_proj takes the plain
      // query width q as its input.
      QV_TRY(add("self_attn.q_proj.weight", {w.q2, h}, kMatrix));
      QV_TRY(add("self_attn.k_proj.weight", {w.kv, h}, kMatrix));
      QV_TRY(add("self_attn.v_proj.weight", {w.kv, h}, kMatrix));
      QV_TRY(add("self_attn.o_proj.weight", {h, w.q}, kMatrix));
      // These norms cover one head's width, not the whole query, so their length is head_dim.
      QV_TRY(add("self_attn.q_norm.weight", {w.d}, kPreserve));
      QV_TRY(add("self_attn.k_norm.weight", {w.d}, kPreserve));
    } else {
      // Every layer type other than FullAttention takes this branch.
      QV_TRY(add("linear_attn.in_proj_qkv.weight", {c, h}, kMatrix));
      QV_TRY(add("linear_attn.in_proj_z.weight", {value_width, h}, kMatrix));
      QV_TRY(add("linear_attn.in_proj_b.weight", {nv, h}, kMatrix));
      QV_TRY(add("linear_attn.in_proj_a.weight", {nv, h}, kMatrix));
      QV_TRY(add("linear_attn.out_proj.weight", {h, value_width}, kMatrix));
      // The convolution spans the full joint width c and is the one tensor here with three axes.
      // It is preserved, while each Matrix entry in the schema has exactly two axes.
      QV_TRY(add("linear_attn.conv1d.weight", {c, 1, k}, kPreserve));
      QV_TRY(add("linear_attn.norm.weight", {dv}, kPreserve));
      QV_TRY(add("linear_attn.dt_bias", {nv}, kPreserve));
      QV_TRY(add("linear_attn.A_log", {nv}, kPreserve));
    }
  }
  return schema;
}

Result<TensorSchemaMap, NnError> mtp_schema(const Qwen35TextConfig& config) {
  const auto q2 = doubled_query_width(config);
  if (!q2) return unexpected(NnError::hf_config_key(message_text(kMessages, Msg::MtpQueryWidthOverflow)));
  const Widths w = attention_widths(config, *q2);
  // H x 2H cannot overflow: H is a u32.
  const std::uint64_t h2 = 2 * w.h;
  TensorSchemaMap schema;
  QV_TRY(insert_spec(schema, "mtp.pre_fc_norm_embedding.weight", {w.h}, kPreserve));
  QV_TRY(insert_spec(schema, "mtp.pre_fc_norm_hidden.weight", {w.h}, kPreserve));
  QV_TRY(insert_spec(schema, "mtp.fc.weight", {w.h, h2}, kMatrix));
  QV_TRY(insert_spec(schema, "mtp.layers.0.input_layernorm.weight", {w.h}, kPreserve));
  // The MTP layer has the same attention and MLP shapes as a full-attention language layer, so a
  // change to those shapes above must be repeated here.
  QV_TRY(insert_spec(schema, "mtp.layers.0.self_attn.q_proj.weight", {w.q2, w.h}, kMatrix));
  QV_TRY(insert_spec(schema, "mtp.layers.0.self_attn.k_proj.weight", {w.kv, w.h}, kMatrix));
  QV_TRY(insert_spec(schema, "mtp.layers.0.self_attn.v_proj.weight", {w.kv, w.h}, kMatrix));
  QV_TRY(insert_spec(schema, "mtp.layers.0.self_attn.o_proj.weight", {w.h, w.q}, kMatrix));
  QV_TRY(insert_spec(schema, "mtp.layers.0.self_attn.q_norm.weight", {w.d}, kPreserve));
  QV_TRY(insert_spec(schema, "mtp.layers.0.self_attn.k_norm.weight", {w.d}, kPreserve));
  QV_TRY(insert_spec(schema, "mtp.layers.0.post_attention_layernorm.weight", {w.h}, kPreserve));
  QV_TRY(insert_spec(schema, "mtp.layers.0.mlp.gate_proj.weight", {w.f, w.h}, kMatrix));
  QV_TRY(insert_spec(schema, "mtp.layers.0.mlp.up_proj.weight", {w.f, w.h}, kMatrix));
  QV_TRY(insert_spec(schema, "mtp.layers.0.mlp.down_proj.weight", {w.h, w.f}, kMatrix));
  QV_TRY(insert_spec(schema, "mtp.norm.weight", {w.h}, kPreserve));
  return schema;
}

Result<std::vector<Qwen35TensorSchemaEntry>, NnError> qwen35_language_mtp_tensor_schema(
    const Qwen35TextConfig& config) {
  const auto& fa = config.full_attention;
  const auto& dn = config.delta_net;
  const std::array<std::uint32_t, 13> axes = {
      config.num_hidden_layers, config.hidden_size,   config.intermediate_size, config.vocab_size,
      config.full_attention_interval, fa.num_heads,   fa.num_key_value_heads,   fa.head_dim,
      dn.conv_kernel_dim,       dn.num_key_heads,     dn.num_value_heads,       dn.key_head_dim,
      dn.value_head_dim,
  };
  // The layer list must match the layer count because the cadence test below divides the count,
  // while its loop and language_schema walk the list.
  const bool public_geometry = config.model_type == "qwen3_5_text" &&
                               std::ranges::none_of(axes, [](std::uint32_t a) { return a == 0; }) &&
                               config.layer_types.size() == config.num_hidden_layers && !config.tied_embeddings &&
                               config.mtp.num_hidden_layers == 1 && !config.mtp.dedicated_embeddings && !fa.bias;
  if (!public_geometry) return unexpected(NnError::hf_config_key(message_text(kMessages, Msg::PublicGeometry)));

  // The divisors are nonzero: the geometry check above rules zero axes out.
  const std::uint32_t interval = config.full_attention_interval;
  // Heads must divide evenly into their groups, and the layers must form whole intervals: 24
  // layers with an interval of 4 pass, 22 do not.
  bool cadence = fa.num_heads % fa.num_key_value_heads == 0 && dn.num_value_heads % dn.num_key_heads == 0 &&
                 config.num_hidden_layers % interval == 0;
  // These flags matter for an interval of 1: each layer is then full attention and the cadence
  // holds, but no DeltaNet layer exists, so the configuration is refused.
  bool any_delta_net = false, any_full_attention = false;
  for (std::size_t i = 0; i < config.layer_types.size(); ++i) {
    const bool full = config.layer_types[i] == Qwen35LayerType::FullAttention;
    (full ? any_full_attention : any_delta_net) = true;
    // The index starts at zero, so with an interval of 4 the full-attention layers must be exactly
    // 3, 7, 11 and so on.
    if (full != ((i + 1) % interval == 0)) cadence = false;
  }
  if (!cadence || !any_delta_net || !any_full_attention) {
    return unexpected(NnError::hf_config_key(message_text(kMessages, Msg::PublicCadence)));
  }

  QV_ASSIGN_OR_RETURN(TensorSchemaMap joined, language_schema(config));
  QV_ASSIGN_OR_RETURN(TensorSchemaMap mtp, mtp_schema(config));
  for (auto& [name, spec] : mtp) {
    // MTP names begin with "mtp." and language names with "model." or "lm_head.", so a clash can
    // arise only if one of the builders changes.
    if (joined.contains(name)) return unexpected(NnError::invalid_artifact(message_text(kMessages, Msg::DuplicateJoined, name)));
    joined.emplace(name, std::move(spec));
  }
  std::vector<Qwen35TensorSchemaEntry> entries;
  entries.reserve(joined.size());
  // The map iterates in name order, so the list needs no sort. Map keys are const and must be
  // copied, while the shapes can be moved because the map is dropped on return.
  for (auto& node : joined) {
    entries.push_back({node.first, std::move(node.second.shape), node.second.role});
  }
  return entries;
}

}  // namespace quarvel
