// Whether one profile of a published bundle may be used, decided without loading a weight:
// the manifest, the Hugging Face assets, the configuration, the profile's package and the
// preserved BF16 companion must be exactly the files the manifest names, describe the pinned
// model, and together cover the language and MTP tensor schema exactly once. What it returns
// is what a consumer needs to size and bind its own work; no file stays open.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "format/drav_v2_codec.hpp"
#include "format/drav_v2_index.hpp"
#include "format/drav_v2_reader.hpp"
#include "format/safetensors.hpp"
#include "nn/hf_assets.hpp"
#include "nn/model/bundle_files.hpp"
#include "nn/model/qwen35_tensor_schema.hpp"
#include "nn/nn_error.hpp"
#include "nn/qwen35_config.hpp"
#include "platform/result.hpp"

namespace quarvel {

// The assets every bundle carries, in byte order of their names, each with its largest
// length: the same table as the asset allow-list.
inline constexpr std::span<const HfAssetEntry> BUNDLE_HF_ASSETS = kHfAssetAllowList;

inline constexpr std::string_view kCompactProfile = "compact-v1";
inline constexpr std::string_view kNearLosslessProfile = "near-lossless-v1";

// The three assets a model needs afterwards; the other five are checked and released.
struct VerifiedHfAssets {
  std::vector<std::uint8_t> config_json;
  std::string config_package_id;
  std::vector<std::uint8_t> tokenizer_json;
  std::vector<std::uint8_t> tokenizer_config_json;
  std::uint64_t total_bytes = 0;  // all eight assets
};

// Every entry of `BUNDLE_HF_ASSETS` in order, its manifest claim checked before its file is
// read, then the file's length and identity against the claim.
Result<VerifiedHfAssets, NnError> verify_hf_assets(std::string_view dir, std::span<const HfAssetManifest> entries);

// The language schema with the MTP schema inserted, ordered by name bytes.
Result<TensorSchemaMap, NnError> combined_schema(const Qwen35CheckpointConfig& config);

struct Qwen35BundleCoverage {
  std::uint64_t matrix_tensors = 0;
  std::uint64_t preserved_tensors = 0;
  std::uint64_t preserved_fp32_bytes = 0;  // 4 × the preserved element count
  friend bool operator==(const Qwen35BundleCoverage&, const Qwen35BundleCoverage&) = default;
};

// Every schema matrix exactly once in the package with its exact shape and no transform,
// every preserved tensor exactly once in the companion as BF16 with its exact shape, and
// nothing else in either. `index` is the package's name-sorted tensor index.
Result<Qwen35BundleCoverage, NnError> validate_coverage_readers(std::span<const IndexedTensor> index,
                                                                const SafeTensorsReader& preserved,
                                                                const TensorSchemaMap& schema);

// "d2", "b3" or "s34": how the manifest's `packing` names a codec.
std::string_view packing_text(DravV2Codec codec);
// The codec a packing text names exactly (case-sensitive), or nothing.
std::optional<DravV2Codec> packing_codec(std::string_view text);

// The steps that admitting a profile and loading it share, each with the same messages.
// First the profile name, checked before any file is opened; then quarvel.json, read within
// its limit, its identity taken, parsed and validated against the pin's revision.
struct BundleProfileManifest {
  BundleManifest manifest;
  std::string package_id;  // of quarvel.json
  std::uint64_t bytes = 0;  // its length
  bool compact = false;     // which profile's entry

  const ProfileManifest& entry() const {
    return compact ? manifest.profiles.compact_v1 : manifest.profiles.near_lossless_v1;
  }
};
Result<BundleProfileManifest, NnError> read_profile_manifest(std::string_view dir, std::string_view profile,
                                                             const Qwen35Pin& pin);

// The configuration in the verified assets' config.json: UTF-8, valid, and the pinned
// model at the manifest's source revision.
Result<Qwen35CheckpointConfig, NnError> bundle_checkpoint_config(const VerifiedHfAssets& assets,
                                                                 std::string_view source_revision,
                                                                 const Qwen35Pin& pin);

// The profile's package opened strictly over `file`, with its indexed runtime ledger.
struct ProfilePackage {
  DravV2PackageReader reader;
  DravV2IndexedRuntimeLedger ledger;
};
// Also holds the package to its manifest entry: package identity, file length, resident
// bytes and the codec the manifest's `packing` names.
Result<ProfilePackage, NnError> open_profile_package(File file, const ProfileManifest& entry,
                                                     std::string_view packing);

// The preserved companion's image as a safetensors reader with the manifest's tensor count.
Result<SafeTensorsReader, NnError> open_preserved_image(std::vector<std::uint8_t> bytes,
                                                        const PreservedManifest& kept);

// What admitting a profile and loading it read first, in this order and with the same
// messages: quarvel.json (`read_profile_manifest`), the verified assets and the configuration
// in them, the profile's package opened, and the preserved companion's bytes within their
// limit with their identity. How the companion must match the manifest is each one's check.
struct BundleProfileFiles {
  BundleProfileManifest read;
  VerifiedHfAssets assets;
  Qwen35CheckpointConfig config;
  File package_file;
  std::vector<std::uint8_t> preserved_bytes;
  std::string preserved_package_id;
};
Result<BundleProfileFiles, NnError> read_bundle_profile_files(std::string_view dir, std::string_view profile,
                                                              const Qwen35Pin& pin);

struct Qwen35BundleIdentity;
// What the admitted package says of itself.
struct AdmittedPackageFacts {
  std::string package_id;  // printed form
  DravV2Codec codec = DravV2Codec::D2;
  std::uint64_t serialized_bytes = 0;
  std::uint64_t drav_resident_bytes = 0;
};
// The identity of an admitted profile: the manifest's declared fields and the identities of
// quarvel.json, config.json and the companion, moved out of `files`, with the package's
// facts, the coverage and the companion's length.
Qwen35BundleIdentity admitted_bundle_identity(BundleProfileFiles& files, std::string_view profile,
                                              AdmittedPackageFacts package, const Qwen35BundleCoverage& coverage,
                                              std::uint64_t preserved_serialized_bytes);

// One bundle profile as a reader of the bundle finds it: the manifest's identity, the
// profile's package and companion identities, their coverage counts and byte ledgers. The
// admission, the loaded host model and its Python receipt share it.
struct Qwen35BundleIdentity {
  std::string manifest_package_id;
  std::string profile;
  std::string source_revision;
  // Copied from the manifest as declared; not verified here.
  std::string completion_id;
  std::string campaign_id;
  std::string admission_id;
  std::string selection_id;
  std::string source_model_id;
  std::string config_package_id;
  std::string package_id;
  std::string preserved_package_id;
  std::uint64_t matrix_tensors = 0;
  std::uint64_t preserved_tensors = 0;
  std::uint64_t serialized_bytes = 0;
  std::uint64_t preserved_serialized_bytes = 0;
  std::uint64_t drav_resident_bytes = 0;
  std::uint64_t preserved_fp32_bytes = 0;
  DravV2Codec codec = DravV2Codec::D2;
  friend bool operator==(const Qwen35BundleIdentity&, const Qwen35BundleIdentity&) = default;
};

struct Qwen35DravV2BundleAdmission {
  Qwen35CheckpointConfig config;
  Qwen35BundleIdentity identity;
  std::string package_file;
  std::string preserved_file;

  // `profile` is "compact-v1" or "near-lossless-v1"; the bundle must be of the shipped pin.
  static Result<Qwen35DravV2BundleAdmission, NnError> admit(std::string_view dir, std::string_view profile);
  // The same checks against another pin; used with small geometries by the tests.
  static Result<Qwen35DravV2BundleAdmission, NnError> admit(std::string_view dir, std::string_view profile,
                                                            const Qwen35Pin& pin);
};

}  // namespace quarvel
