// The lowest layer of every reader of a published bundle: files are opened and read so that
// a file swapped, replaced by a link, grown or shrunk meanwhile is detected; quarvel.json is
// read into typed records and checked to describe the one kind of bundle this system accepts.
// Every manifest field is a claim that the consumers check against the files.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nn/nn_error.hpp"
#include "platform/fs.hpp"
#include "platform/json.hpp"
#include "platform/result.hpp"

namespace quarvel {

inline constexpr std::uint64_t kBundleManifestLimit = 1048576;
inline constexpr std::uint64_t kPreservedFileLimit = 67108864;
inline constexpr std::string_view kBundleArtifactKind = "qwen3.6-language-mtp-drav-v2-hf-bundle";
inline constexpr std::uint8_t kBundleSchemaVersion = 3;
// What a bundle says of its source until the source's payload is officially registered.
inline constexpr std::string_view kBundleSourceIdentityStatus = "measured-awaiting-official-registration";

struct PreservedManifest {
  std::string file;
  std::string package_id;
  std::uint64_t tensors = 0;
  std::uint64_t payload_bytes = 0;
  std::uint64_t serialized_bytes = 0;
};

struct HfAssetManifest {
  std::string file;
  std::string package_id;
  std::uint64_t bytes = 0;
};

struct ProfileManifest {
  std::string file;
  std::string package_id;
  std::uint64_t serialized_bytes = 0;
  std::uint64_t resident_bytes = 0;
};

struct ProfileManifestSet {
  ProfileManifest compact_v1;         // "compact-v1"
  ProfileManifest near_lossless_v1;   // "near-lossless-v1"
};

struct BundleManifest {
  std::uint8_t schema_version = 0;
  std::string artifact_kind;
  bool complete_model = false;
  std::string packing;
  std::string completion_id;
  std::string campaign_id;
  std::string admission_id;
  std::string selection_id;
  std::string source_model_id;
  std::string source_revision;
  std::string source_identity_status;
  bool official_payload_authenticated = false;  // an untrusted claim, never checked
  PreservedManifest preserved;
  std::vector<HfAssetManifest> hf_assets;
  ProfileManifestSet profiles;
};

// Opens a regular, non-link file read-only after checking that the file opened is the one
// inspected. `label` names the file's role in messages ("bundle file", "DRAV V2 profile").
Result<File, NnError> open_regular(std::string_view path, std::string_view label);

// The whole file, exactly as long as it was when opened: 1 to `limit` bytes.
Result<std::vector<std::uint8_t>, NnError> read_regular(std::string_view path, std::uint64_t limit);

// "qvp1_" and 64 hex digits: the package identity of bytes held in memory.
std::string hash_bytes(std::span<const std::uint8_t> bytes);

// The strict schema-v3 parse of quarvel.json (objects, or arrays of fields in order).
Result<BundleManifest, NnError> parse_bundle_manifest(std::span<const std::uint8_t> bytes);

// The bytes of quarvel.json for `manifest`: every object's members in ascending key-byte
// order at every level, the assets in the order given, two spaces per level, and one final
// line feed. It writes what the parse above reads back, field for field; it checks nothing
// (validate_manifest does), and fails only if the JSON writer does.
Result<std::string, JsonError> write_bundle_manifest(const BundleManifest& manifest);

// Checks that the manifest is the pinned schema-v3 Qwen3.6 language/MTP bundle; reads no file.
Result<void, NnError> validate_manifest(const BundleManifest& manifest);
Result<void, NnError> validate_manifest(const BundleManifest& manifest, std::string_view pinned_revision);
Result<void, NnError> validate_profile_manifest(const ProfileManifest& profile, std::string_view expected_file);

// Bytes after the 8-byte length prefix and the JSON header of a safetensors image.
Result<std::uint64_t, NnError> safetensors_payload_bytes(std::span<const std::uint8_t> image);

}  // namespace quarvel
