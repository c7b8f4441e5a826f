/*
 * Writes the provenance and weight-file entries into a graph's `metadata_props`, and reads the
 * ancestry back out of a decoded graph. On the export path the ancestry and identity checks refuse
 * unacceptable texts, the entry builders turn texts into key/value pairs, and
 * `bind_external_metadata_parts` adds the weight file's facts and encodes the finished model. The
 * reading path takes a key/value map and applies the same mode and non-empty rules. Keys, field
 * names and record members are paired by array index, so their orders must stay in step.
 */
#include "onnx/model/graph_metadata.hpp"

#include <algorithm>

#include "onnx/model/canonical_text.hpp"
#include "onnx/model/external_weights.hpp"
#include "platform/text.hpp"

namespace quarvel {
namespace {

constexpr std::string_view kModes[] = {"ptq", "refined", "qat-hard"};

bool accepted_mode(std::string_view mode) { return std::ranges::find(kModes, mode) != std::end(kModes); }

OnnxModelError unaccepted_mode() {
  return OnnxModelError::invalid_model("Qwen ONNX conversion_mode must be `qat-hard`, `ptq`, or `refined`");
}

}  // namespace

StringStringEntryProto metadata(std::string_view key, std::string_view value) {
  return StringStringEntryProto{std::string(key), std::string(value)};
}

std::vector<StringStringEntryProto> qwen35_onnx_ancestry_metadata(const Qwen35OnnxAncestryV1& a) {
  // Same order as `kAncestryKeys`. The loop below runs over the keys and indexes this array, so a
  // key added there needs its value added here too.
  const std::string_view values[] = {a.mode, a.completion_id, a.campaign_id, a.admission_id, a.selection_id};
  std::vector<StringStringEntryProto> out;
  out.reserve(onnx_metadata::kAncestryKeys.size());
  for (std::size_t i = 0; i < onnx_metadata::kAncestryKeys.size(); ++i) {
    out.push_back(metadata(onnx_metadata::kAncestryKeys[i], values[i]));
  }
  return out;
}

Result<void, OnnxModelError> validate_qwen35_onnx_ancestry(const Qwen35OnnxAncestryV1& a) {
  if (!accepted_mode(a.mode)) return unexpected(unaccepted_mode());
  const std::string_view ids[] = {a.completion_id, a.campaign_id, a.admission_id, a.selection_id};
  for (std::size_t i = 0; i < 4; ++i) {
    // `ids` leaves out the mode, which is entry 0 of `kAncestryFields`, hence the shift by one: an
    // empty campaign id is `ids[1]` and is named by `kAncestryFields[2]`.
    if (ids[i].empty()) return unexpected(OnnxModelError::empty(std::string(onnx_metadata::kAncestryFields[i + 1])));
  }
  return {};
}

Result<void, OnnxModelError> validate_identity_v2(const OnnxArtifactIdentityV2& id) {
  // Listed in the order of `kIdentityFields`; a swap here would blame the wrong field in the
  // error.
  const std::string_view texts[] = {id.source_model_id,  id.tokenizer_id,          id.recipe_id,
                                    id.quarvel_build_id, id.package_id,            id.converted_coverage_id,
                                    id.deferred_coverage_id};
  for (std::size_t i = 0; i < 7; ++i) {
    if (texts[i].empty()) return unexpected(OnnxModelError::empty(std::string(onnx_metadata::kIdentityFields[i])));
  }
  return {};
}

Result<std::vector<std::uint8_t>, OnnxModelError> bind_external_metadata_parts(ModelProto model,
                                                                             std::uint64_t weights_length,
                                                                             const Blake3Digest& weights_blake3) {
  ModelProto m = std::move(model);
  m.metadata_props.push_back(metadata(onnx_metadata::kExternalDataFile, kExternalWeightsFile));
  m.metadata_props.push_back(metadata(onnx_metadata::kExternalDataBytes, canonical_u64_text(weights_length)));
  m.metadata_props.push_back(
      metadata(onnx_metadata::kExternalDataBlake3, hex_lower(weights_blake3.data(), weights_blake3.size())));
  // Measured after the three entries are in, because they count toward the cap too.
  if (!onnx_model_size_fits(encoded_len(m))) return unexpected(onnx_model_too_large());
  auto bytes = encode(m);
  if (!bytes) return unexpected(OnnxModelError::allocation("graph encoding allocation", bytes.error()));
  return std::move(*bytes);
}

Result<std::optional<VerifiedQwen35OnnxAncestryV1>, OnnxModelError> verified_qwen35_onnx_ancestry(
    const OnnxMetadataMap& metadata) {
  // Borrowed from the map's values and copied only in the final return, when all five have passed.
  // Slot i belongs to `kAncestryKeys[i]`; slot 0 is the mode.
  const std::string* values[5] = {};
  std::size_t present = 0;
  for (std::size_t i = 0; i < 5; ++i) {
    const auto it = metadata.find(onnx_metadata::kAncestryKeys[i]);
    if (it != metadata.end()) {
      values[i] = &it->second;
      ++present;
    }
  }
  // A key with an empty value counts as present here, so it leads to an error below and not to "no
  // ancestry".
  if (present == 0) return std::nullopt;
  if (present != 5) return unexpected(OnnxModelError::invalid_model("Qwen conversion ancestry metadata is incomplete"));
  if (!accepted_mode(*values[0])) return unexpected(unaccepted_mode());
  for (std::size_t i = 1; i < 5; ++i) {
    if (values[i]->empty()) return unexpected(OnnxModelError::empty(std::string(onnx_metadata::kAncestryKeys[i])));
  }
  return VerifiedQwen35OnnxAncestryV1{*values[0], *values[1], *values[2], *values[3], *values[4]};
}

std::string qwen35_layer_schedule_text(std::span<const Qwen35LayerType> layer_types) {
  std::string out;
  for (std::size_t i = 0; i < layer_types.size(); ++i) {
    if (i > 0) out += ',';
    // Every type other than `FullAttention` is written as linear. Linear, linear, full gives
    // "linear_attention,linear_attention,full_attention"; no layers give an empty text.
    out += layer_types[i] == Qwen35LayerType::FullAttention ? onnx_metadata::kFullAttention
                                                            : onnx_metadata::kLinearAttention;
  }
  return out;
}

}  // namespace quarvel
