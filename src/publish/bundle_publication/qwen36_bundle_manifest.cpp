/*
 * Fills the manifest record of a bundle from typed inputs and serialises it. Identities become
 * text here, file names and status fields come from constants, and nothing is read from disk, so
 * the result is only as true as the input.
 */
#include "publish/bundle_publication/qwen36_bundle_manifest.hpp"

#include "platform/text.hpp"

namespace quarvel {
namespace {

ProfileManifest profile_of(const Qwen36BundleProfileInput& p, std::string_view file) {
  return ProfileManifest{std::string(file), p.package_id.to_string(), p.serialized_bytes, p.resident_bytes};
}

}  // namespace

BundleManifest qwen36_bundle_manifest(const Qwen36BundleManifestInput& in) {
  BundleManifest m;
  m.schema_version = kBundleSchemaVersion;
  m.artifact_kind = std::string(kBundleArtifactKind);
  // Fixed for this kind of bundle, whatever the input says, as is the authentication flag further
  // down.
  m.complete_model = false;
  m.packing = std::string(in.packing);
  m.completion_id = in.completion_id.to_string();
  m.campaign_id = in.campaign_id.to_string();
  m.admission_id = in.admission_id.to_string();
  m.selection_id = in.selection_id.to_string();
  // This identity is a plain digest rather than an identity type, so it is printed as lowercase
  // hex, two digits per byte.
  m.source_model_id = hex_lower(in.source_model_id.data(), in.source_model_id.size());
  m.source_revision = std::string(in.source_revision);
  m.source_identity_status = std::string(kBundleSourceIdentityStatus);
  m.official_payload_authenticated = false;
  m.preserved = PreservedManifest{std::string(kBundlePreservedFile), in.preserved.package_id.to_string(),
                                  in.preserved.tensors, in.preserved.payload_bytes, in.preserved.serialized_bytes};
  m.hf_assets.reserve(in.hf_assets.size());
  // The order of the input span becomes the order of the manifest's list.
  for (const auto& asset : in.hf_assets) {
    m.hf_assets.push_back(HfAssetManifest{asset.name, asset.package_id.to_string(), asset.bytes});
  }
  m.profiles.compact_v1 = profile_of(in.compact_v1, kBundleCompactFile);
  m.profiles.near_lossless_v1 = profile_of(in.near_lossless_v1, kBundleNearLosslessFile);
  return m;
}

Result<std::string, JsonError> write_qwen36_bundle_manifest(const Qwen36BundleManifestInput& input) {
  return write_bundle_manifest(qwen36_bundle_manifest(input));
}

}  // namespace quarvel
