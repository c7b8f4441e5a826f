// The manifest of a published PTQ bundle, from the typed values the package stage, the
// preserved companion and the asset staging produce. Identities stay typed up to here and
// are printed only when the manifest record is filled, so a caller cannot hand over a
// profile's identity where a campaign's belongs.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "store/content_id/content_id.hpp"
#include "format/identity.hpp"
#include "nn/hf_assets.hpp"
#include "nn/model/bundle_files.hpp"
#include "platform/json.hpp"
#include "platform/result.hpp"

namespace quarvel {

inline constexpr std::string_view kBundleManifestFile = "quarvel.json";
inline constexpr std::string_view kBundlePreservedFile = "preserved.safetensors";
inline constexpr std::string_view kBundleCompactFile = "compact.qdrav2";
inline constexpr std::string_view kBundleNearLosslessFile = "near-lossless.qdrav2";

// One admitted package as the campaign admitted it.
struct Qwen36BundleProfileInput {
  PackageId package_id;
  std::uint64_t serialized_bytes = 0;
  std::uint64_t resident_bytes = 0;  // the sum of its tensors' runtime ledgers
};

// The preserved BF16 companion as staged.
struct Qwen36BundlePreservedInput {
  PackageId package_id;  // of every byte of the file
  std::uint64_t tensors = 0;
  std::uint64_t payload_bytes = 0;
  std::uint64_t serialized_bytes = 0;  // 8 + header length + payload bytes
};

// Everything the manifest states that is not a constant of the bundle kind.
struct Qwen36BundleManifestInput {
  // from the package stage's result
  ContentId completion_id;
  ContentId campaign_id;
  ContentId admission_id;
  ContentId selection_id;
  Digest32 source_model_id{};  // as the completion receipt records it
  Qwen36BundleProfileInput compact_v1;
  Qwen36BundleProfileInput near_lossless_v1;
  // from the staging of the other files
  Qwen36BundlePreservedInput preserved;
  std::span<const StagedHfAsset> hf_assets;  // in kHfAssetAllowList order, as staged
  // from the caller
  std::string_view packing;          // the accepted text: "d2", "b3" or "s34"
  std::string_view source_revision;  // the pin's revision, the one admission enforces
};

// The manifest record: the input's values printed, the constants of this bundle kind set.
BundleManifest qwen36_bundle_manifest(const Qwen36BundleManifestInput& input);

// The bytes of quarvel.json for `input` (write_bundle_manifest of the record above).
Result<std::string, JsonError> write_qwen36_bundle_manifest(const Qwen36BundleManifestInput& input);

}  // namespace quarvel
