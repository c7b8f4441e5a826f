// What every exported graph says about itself in `metadata_props`: the key vocabulary under
// "quarvel.", the order the keys are written in, the identity and conversion-ancestry
// records both graphs carry, and the last step of writing a graph, which adds the weight
// file's length and digest and encodes it.
//
// Value forms: integers and floats in the one canonical text of canonical_text.hpp, digests
// as 64 lowercase hex digits, fixed texts verbatim, identity and ancestry texts copied.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "onnx/model/onnx_model_error.hpp"
#include "onnx/model/onnx_proto.hpp"
#include "nn/qwen35_config.hpp"
#include "platform/blake3.hpp"
#include "platform/result.hpp"

namespace quarvel {

namespace onnx_metadata {

inline constexpr std::string_view kSchemaVersion = "quarvel.schema_version";
inline constexpr std::string_view kGraphKind = "quarvel.graph_kind";
inline constexpr std::string_view kSequenceMode = "quarvel.sequence_mode";
inline constexpr std::string_view kSourceModelId = "quarvel.source_model_id";
inline constexpr std::string_view kTokenizerId = "quarvel.tokenizer_id";
inline constexpr std::string_view kRecipeId = "quarvel.recipe_id";
inline constexpr std::string_view kBuildId = "quarvel.build_id";
inline constexpr std::string_view kPackageId = "quarvel.package_id";
inline constexpr std::string_view kConvertedCoverageId = "quarvel.coverage.converted_id";
inline constexpr std::string_view kDeferredCoverageId = "quarvel.coverage.deferred_id";
inline constexpr std::string_view kLayers = "quarvel.layers";
inline constexpr std::string_view kHidden = "quarvel.hidden";
inline constexpr std::string_view kVocab = "quarvel.vocab";
inline constexpr std::string_view kNHead = "quarvel.n_head";
inline constexpr std::string_view kNKvHead = "quarvel.n_kv_head";
inline constexpr std::string_view kHeadDim = "quarvel.head_dim";
inline constexpr std::string_view kRotaryDim = "quarvel.rotary_dim";
inline constexpr std::string_view kRmsEpsilon = "quarvel.rms_epsilon";
inline constexpr std::string_view kFullAttentionInterval = "quarvel.full_attention_interval";
inline constexpr std::string_view kLayerSchedule = "quarvel.layer_schedule";
inline constexpr std::string_view kInputAlignment = "quarvel.input_alignment";
inline constexpr std::string_view kRmsNormWeightSemantics = "quarvel.rms_norm_weight_semantics";
inline constexpr std::string_view kTiedEmbeddingHead = "quarvel.tied_embedding_head";
inline constexpr std::string_view kRopeTheta = "quarvel.rope_theta";
inline constexpr std::string_view kConversionMode = "quarvel.conversion.mode";
inline constexpr std::string_view kConversionCompletionId = "quarvel.conversion.completion_id";
inline constexpr std::string_view kConversionCampaignId = "quarvel.conversion.campaign_id";
inline constexpr std::string_view kConversionAdmissionId = "quarvel.conversion.admission_id";
inline constexpr std::string_view kConversionSelectionId = "quarvel.conversion.selection_id";
inline constexpr std::string_view kExternalDataFile = "quarvel.external_data.file";
inline constexpr std::string_view kExternalDataBytes = "quarvel.external_data.bytes";
inline constexpr std::string_view kExternalDataBlake3 = "quarvel.external_data.blake3";
// Fixed-geometry graphs (schema "2") only, which this system reads but never writes.
inline constexpr std::string_view kTokens = "quarvel.tokens";
inline constexpr std::string_view kPastTokens = "quarvel.past_tokens";

// Fixed values.
inline constexpr std::string_view kDynamicSchemaVersion = "3";
inline constexpr std::string_view kFixedSchemaVersion = "2";
inline constexpr std::string_view kLanguageGraphKind = "qwen-causal-lm";
inline constexpr std::string_view kMtpGraphKind = "qwen35-mtp";
inline constexpr std::string_view kDynamicCacheMode = "dynamic-cache-v1";
inline constexpr std::string_view kCallerShiftedTargetAligned = "caller-shifted-target-aligned";
inline constexpr std::string_view kZeroCenteredOffset = "zero-centered-offset";
inline constexpr std::string_view kFalse = "false";
inline constexpr std::string_view kLinearAttention = "linear_attention";
inline constexpr std::string_view kFullAttention = "full_attention";
inline constexpr std::string_view kExportConversionMode = "ptq";

// The keys of an exported (schema "3") graph in writing order, each with whether the
// language graph and the MTP graph carry it. The language graph's 31 keys and the MTP
// graph's 30 are these rows in this order, filtered by the flag.
struct KeyRow {
  std::string_view key;
  bool language;
  bool mtp;
};
inline constexpr std::array<KeyRow, 32> kKeyRows = {{
    {kSchemaVersion, true, true},
    {kGraphKind, true, true},
    {kSequenceMode, true, true},
    {kSourceModelId, true, true},
    {kTokenizerId, true, true},
    {kRecipeId, true, true},
    {kBuildId, true, true},
    {kPackageId, true, true},
    {kConvertedCoverageId, true, true},
    {kDeferredCoverageId, true, true},
    {kLayers, true, true},
    {kHidden, true, true},
    {kVocab, true, true},
    {kNHead, true, true},
    {kNKvHead, true, true},
    {kHeadDim, true, true},
    {kRotaryDim, true, true},
    {kRmsEpsilon, true, true},
    {kFullAttentionInterval, true, false},
    {kLayerSchedule, true, false},
    {kInputAlignment, false, true},
    {kRmsNormWeightSemantics, true, true},
    {kTiedEmbeddingHead, true, true},
    {kRopeTheta, true, true},
    {kConversionMode, true, true},
    {kConversionCompletionId, true, true},
    {kConversionCampaignId, true, true},
    {kConversionAdmissionId, true, true},
    {kConversionSelectionId, true, true},
    {kExternalDataFile, true, true},
    {kExternalDataBytes, true, true},
    {kExternalDataBlake3, true, true},
}};

template <bool KeyRow::*Carried, std::size_t N>
consteval std::array<std::string_view, N> keys_carried() {
  std::array<std::string_view, N> out{};
  std::size_t n = 0;
  for (const KeyRow& row : kKeyRows) {
    if (row.*Carried) out[n++] = row.key;
  }
  if (n != N) throw "key count";  // fails the constant evaluation
  return out;
}

inline constexpr std::array<std::string_view, 31> kLanguageKeys = keys_carried<&KeyRow::language, 31>();
inline constexpr std::array<std::string_view, 30> kMtpKeys = keys_carried<&KeyRow::mtp, 30>();

// The identity keys in the order of the identity record's fields, with each field's name.
inline constexpr std::array<std::string_view, 7> kIdentityKeys = {
    kSourceModelId, kTokenizerId, kRecipeId, kBuildId, kPackageId, kConvertedCoverageId, kDeferredCoverageId};
inline constexpr std::array<std::string_view, 7> kIdentityFields = {
    "source_model_id", "tokenizer_id", "recipe_id", "quarvel_build_id", "package_id", "converted_coverage_id",
    "deferred_coverage_id"};
// The ancestry keys in the order of the ancestry record's fields, with each field's name.
inline constexpr std::array<std::string_view, 5> kAncestryKeys = {
    kConversionMode, kConversionCompletionId, kConversionCampaignId, kConversionAdmissionId, kConversionSelectionId};
inline constexpr std::array<std::string_view, 5> kAncestryFields = {"mode", "completion_id", "campaign_id",
                                                                    "admission_id", "selection_id"};

}  // namespace onnx_metadata

// A graph's metadata as the verifier reads it: key -> value, keys ordered by their bytes,
// no key twice.
using OnnxMetadataMap = std::map<std::string, std::string, std::less<>>;

// The seven identity texts of an export, borrowed from the export that formed them.
struct OnnxArtifactIdentityV2 {
  std::string_view source_model_id;
  std::string_view tokenizer_id;
  std::string_view recipe_id;
  std::string_view quarvel_build_id;
  std::string_view package_id;
  std::string_view converted_coverage_id;
  std::string_view deferred_coverage_id;
};

// The seven identity texts, owned: what an export forms before its graphs borrow them, and
// what the verifier reads from a graph. Equal when all are byte-equal.
struct OnnxArtifactIdentityTextsV2 {
  std::string source_model_id;
  std::string tokenizer_id;
  std::string recipe_id;
  std::string quarvel_build_id;
  std::string package_id;
  std::string converted_coverage_id;
  std::string deferred_coverage_id;

  OnnxArtifactIdentityV2 view() const {
    return {source_model_id,  tokenizer_id,          recipe_id,           quarvel_build_id,
            package_id,       converted_coverage_id, deferred_coverage_id};
  }
  friend bool operator==(const OnnxArtifactIdentityTextsV2&, const OnnxArtifactIdentityTextsV2&) = default;
};
// The texts as the verifier read them from a verified graph.
using VerifiedOnnxArtifactIdentityV2 = OnnxArtifactIdentityTextsV2;

// The conversion ancestry an export writes, borrowed.
struct Qwen35OnnxAncestryV1 {
  std::string_view mode;
  std::string_view completion_id;
  std::string_view campaign_id;
  std::string_view admission_id;
  std::string_view selection_id;
};

// The conversion ancestry read from a verified graph; equal when all are byte-equal.
struct VerifiedQwen35OnnxAncestryV1 {
  std::string mode;
  std::string completion_id;
  std::string campaign_id;
  std::string admission_id;
  std::string selection_id;
  friend bool operator==(const VerifiedQwen35OnnxAncestryV1&, const VerifiedQwen35OnnxAncestryV1&) = default;
};

// One metadata entry.
StringStringEntryProto metadata(std::string_view key, std::string_view value);

// The five "quarvel.conversion." entries, in writing order; the texts are copied untested
// (the export validates the ancestry first).
std::vector<StringStringEntryProto> qwen35_onnx_ancestry_metadata(const Qwen35OnnxAncestryV1& ancestry);

// The mode is "ptq", "refined" or "qat-hard" exactly; the four ids are non-empty (the
// first empty one is named by its field name).
Result<void, OnnxModelError> validate_qwen35_onnx_ancestry(const Qwen35OnnxAncestryV1& ancestry);

// The seven identity texts are non-empty; the first empty one is named by its field name.
Result<void, OnnxModelError> validate_identity_v2(const OnnxArtifactIdentityV2& identity);

// Appends "quarvel.external_data.file", ".bytes" and ".blake3" after every entry already
// there (nothing is checked for keys that exist) and encodes the model, which is consumed
// whatever the outcome. More than 67108864 encoded bytes is refused before anything is
// allocated.
Result<std::vector<std::uint8_t>, OnnxModelError> bind_external_metadata_parts(ModelProto model,
                                                                             std::uint64_t weights_length,
                                                                             const Blake3Digest& weights_blake3);

// The ancestry of a decoded graph: absent when none of the five keys is there, the five
// values when all are and they pass the ancestry rules (an empty one named by its full key),
// an error when only some are.
Result<std::optional<VerifiedQwen35OnnxAncestryV1>, OnnxModelError> verified_qwen35_onnx_ancestry(
    const OnnxMetadataMap& metadata);

// "quarvel.layer_schedule": "full_attention" or "linear_attention" per decoder layer, in
// order, joined by "," without spaces.
std::string qwen35_layer_schedule_text(std::span<const Qwen35LayerType> layer_types);

}  // namespace quarvel
