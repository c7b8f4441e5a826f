/*
 * Turns a layer schedule into the list of tensor names an exported model must hold, and checks a
 * source's names against such a list. Tables pairing a suffix with a member pointer drive both the
 * filling of a layer's names and their listing, so the two agree on which names a layer kind has.
 * The model-level names, the decoder layers' names and the MTP head's are joined into one list.
 * The check compares two lists as sorted sets, so the order in which names were listed doesn't
 * affect its verdict.
 */
#include "onnx/model/qwen35_tensor_names.hpp"

#include <algorithm>
#include <array>

#include "platform/alloc.hpp"
#include "platform/checked.hpp"
#include "platform/message_table.hpp"
#include "platform/text.hpp"

namespace quarvel {
namespace {

constexpr std::string_view kMessages[] = {
    "{} source tensor manifest contains duplicate names",
    "{} source is missing tensor {}",
    "{} source contains unsupported tensor {}",
};

// The enumerators pair with the rows of kMessages by position, so a new message goes at the same
// place in both.
enum class Msg : std::uint8_t { Duplicates, Missing, Unsupported };
static_assert(message_table_covers<Msg>(kMessages));

// The arguments fill the row's placeholders in order: the label first, then the tensor name where
// the row has a second one.
template <class... Args>
OnnxModelError invalid(Msg m, const Args&... args) {
  return OnnxModelError::invalid_model(message_text(kMessages, m, args...));
}

using Field = std::string Qwen35LayerTensorNames::*;
// Pairs the text after the layer prefix with the member that stores the full name. Through the
// same row, create writes the member and extend_manifest reads it.
struct Suffix {
  std::string_view suffix;
  Field field;
};

// The table order: the common names first, then the kind's.
constexpr std::array<Suffix, 5> kCommon = {{
    {"input_layernorm.weight", &Qwen35LayerTensorNames::input_layernorm},
    {"post_attention_layernorm.weight", &Qwen35LayerTensorNames::post_attention_layernorm},
    {"mlp.gate_proj.weight", &Qwen35LayerTensorNames::gate_proj},
    {"mlp.up_proj.weight", &Qwen35LayerTensorNames::up_proj},
    {"mlp.down_proj.weight", &Qwen35LayerTensorNames::down_proj},
}};
constexpr std::array<Suffix, 6> kFullAttention = {{
    {"self_attn.q_proj.weight", &Qwen35LayerTensorNames::q_proj},
    {"self_attn.k_proj.weight", &Qwen35LayerTensorNames::k_proj},
    {"self_attn.v_proj.weight", &Qwen35LayerTensorNames::v_proj},
    {"self_attn.o_proj.weight", &Qwen35LayerTensorNames::o_proj},
    {"self_attn.q_norm.weight", &Qwen35LayerTensorNames::q_norm},
    {"self_attn.k_norm.weight", &Qwen35LayerTensorNames::k_norm},
}};
// The last two rows have no ".weight" ending, which is why the tables spell out whole suffixes.
constexpr std::array<Suffix, 9> kDeltaNet = {{
    {"linear_attn.in_proj_qkv.weight", &Qwen35LayerTensorNames::in_proj_qkv},
    {"linear_attn.in_proj_z.weight", &Qwen35LayerTensorNames::in_proj_z},
    {"linear_attn.in_proj_b.weight", &Qwen35LayerTensorNames::in_proj_b},
    {"linear_attn.in_proj_a.weight", &Qwen35LayerTensorNames::in_proj_a},
    {"linear_attn.out_proj.weight", &Qwen35LayerTensorNames::out_proj},
    {"linear_attn.conv1d.weight", &Qwen35LayerTensorNames::conv1d},
    {"linear_attn.norm.weight", &Qwen35LayerTensorNames::norm},
    {"linear_attn.dt_bias", &Qwen35LayerTensorNames::dt_bias},
    {"linear_attn.A_log", &Qwen35LayerTensorNames::a_log},
}};

std::span<const Suffix> kind_suffixes(bool full_attention) {
  if (full_attention) return kFullAttention;
  return kDeltaNet;
}

// Sorted references to `names`, or the allocation failure under `label`.
Result<std::vector<std::string_view>, OnnxModelError> sorted_views(std::span<const std::string> names,
                                                                   std::string_view label) {
  // The views point into the caller's strings, which must outlive the result. Reserving first
  // turns an allocation failure into an error value and leaves assign nothing to allocate.
  std::vector<std::string_view> out;
  if (!try_reserve_exact(out, names.size())) return unexpected(OnnxModelError::integer_range(std::string(label)));
  out.assign(names.begin(), names.end());
  std::ranges::sort(out);
  return out;
}

}  // namespace

Qwen35LayerTensorNames Qwen35LayerTensorNames::create(std::string_view prefix, bool full_attention) {
  Qwen35LayerTensorNames names;
  names.full_attention = full_attention;
  const auto fill = [&](std::span<const Suffix> table) {
    // Assigns to whichever member the row points to: prefix "mtp.layers.0" with the q_proj row
    // stores "mtp.layers.0.self_attn.q_proj.weight" in q_proj.
    for (const Suffix& s : table) names.*s.field = fmt::format("{}.{}", prefix, s.suffix);
  };
  fill(kCommon);
  fill(kind_suffixes(full_attention));
  return names;
}

// The constant already ends in a dot, and the result must not, because create adds the dot before
// the suffix.
std::string Qwen35LayerTensorNames::language_prefix(std::uint64_t layer) {
  return fmt::format("{}{}", qwen35_names::kLanguageLayerPrefix, layer);
}

std::size_t Qwen35LayerTensorNames::count() const { return kCommon.size() + kind_suffixes(full_attention).size(); }

void Qwen35LayerTensorNames::extend_manifest(std::vector<std::string>& names) const {
  for (const Suffix& s : kCommon) names.push_back(this->*s.field);
  for (const Suffix& s : kind_suffixes(full_attention)) names.push_back(this->*s.field);
}

Qwen35MtpTensorNames Qwen35MtpTensorNames::canonical() {
  // Initialisation is positional and the four head names are all strings, so a swapped pair would
  // still compile.
  return Qwen35MtpTensorNames{Qwen35LayerTensorNames::create(qwen35_names::kMtpLayerPrefix, true),
                              std::string(qwen35_names::kMtpPreFcNormEmbedding),
                              std::string(qwen35_names::kMtpPreFcNormHidden), std::string(qwen35_names::kMtpFusion),
                              std::string(qwen35_names::kMtpFinalNorm)};
}

Result<std::vector<std::string>, OnnxModelError> qwen35_tensor_names(std::span<const Qwen35LayerType> layer_types) {
  // Three model-level names, three MTP head names, the MTP layer's eleven and its norm.
  std::uint64_t count = 18;
  // The 11 and 14 repeat what count() returns and must change with the suffix tables. Three
  // DeltaNet layers and one full-attention layer give 18 + 3 × 14 + 11 = 71; an empty schedule
  // gives 18.
  for (const Qwen35LayerType t : layer_types) {
    if (!checked_add_into(count, t == Qwen35LayerType::FullAttention ? 11 : 14)) {
      return unexpected(OnnxModelError::integer_range("Qwen tensor-name count"));
    }
  }
  std::vector<std::string> names;
  // With the exact total reserved, the appends below never regrow the vector.
  if (!try_reserve_exact(names, count)) return unexpected(OnnxModelError::integer_range("Qwen tensor-name allocation"));
  names.emplace_back(qwen35_names::kEmbedding);
  names.emplace_back(qwen35_names::kFinalNorm);
  names.emplace_back(qwen35_names::kLmHead);
  for (std::size_t i = 0; i < layer_types.size(); ++i) {
    Qwen35LayerTensorNames::create(Qwen35LayerTensorNames::language_prefix(i),
                                   layer_types[i] == Qwen35LayerType::FullAttention)
        .extend_manifest(names);
  }
  const Qwen35MtpTensorNames mtp = Qwen35MtpTensorNames::canonical();
  names.push_back(mtp.pre_fc_norm_embedding);
  names.push_back(mtp.pre_fc_norm_hidden);
  names.push_back(mtp.fusion);
  mtp.layer.extend_manifest(names);
  names.push_back(mtp.final_norm);
  return names;
}

Result<void, OnnxModelError> validate_exact_tensor_set(std::string_view label, std::span<const std::string> source,
                                                       std::span<const std::string> expected) {
  QV_ASSIGN_OR_RETURN(const std::vector<std::string_view> have,
                      sorted_views(source, "adapter source manifest allocation"));
  // Sorting has put equal names side by side, so comparing neighbours finds every repeat.
  if (std::ranges::adjacent_find(have) != have.end()) return unexpected(invalid(Msg::Duplicates, label));
  QV_ASSIGN_OR_RETURN(const std::vector<std::string_view> want,
                      sorted_views(expected, "adapter expected manifest allocation"));
  // This pass alone would accept extra names, and the next alone would accept missing ones. Their
  // order decides how a renamed tensor is reported: "lm_head.weights" in place of "lm_head.weight"
  // fails as a missing name, not as an unsupported one.
  for (const std::string_view name : want) {
    if (!std::ranges::binary_search(have, name)) return unexpected(invalid(Msg::Missing, label, name));
  }
  for (const std::string_view name : have) {
    if (!std::ranges::binary_search(want, name)) return unexpected(invalid(Msg::Unsupported, label, name));
  }
  return {};
}

}  // namespace quarvel
