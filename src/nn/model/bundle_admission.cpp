/*
 * Decides whether a bundle directory may be admitted under a named profile, and returns its
 * identity and configuration if so. The manifest is read and validated first, and its claims are
 * then held against the bytes of the Hugging Face assets, the matrix package and the preserved
 * safetensors file. The tensors found in the two weight files are finally matched against the
 * schema derived from the checkpoint configuration. Malformed or unexpected content is mostly
 * reported as an invalid artifact, and disagreement with the manifest as a provenance error.
 */
#include "nn/model/bundle_admission.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "format/drav_v2_reader.hpp"
#include "platform/checked.hpp"
#include "platform/fs.hpp"
#include "platform/text.hpp"
#include "platform/utf8.hpp"

namespace quarvel {
namespace {

NnError artifact(std::string text) { return NnError::invalid_artifact(std::move(text)); }

// Binary search, so the index must be sorted by name in ascending byte order. The result points
// into the index and lives no longer than it does; an absent name gives null.
const IndexedTensor* find_indexed(std::span<const IndexedTensor> index, std::string_view name) {
  const auto it = std::lower_bound(index.begin(), index.end(), name,
                                   [](const IndexedTensor& t, std::string_view n) { return std::string_view(t.name) < n; });
  // lower_bound stops at the first name not less than the one sought, which may be a different
  // name, so equality still has to be tested.
  return it != index.end() && it->name == name ? &*it : nullptr;
}

// The product of the extents, or nothing when it does not fit 64 bits.
std::optional<std::uint64_t> element_count(std::span<const std::uint64_t> shape) {
  // Starting from 1 makes an empty shape count as one element, a scalar. A shape of 4096 × 2560
  // gives 10,485,760, and a zero extent gives 0.
  std::uint64_t n = 1;
  for (const std::uint64_t d : shape) {
    auto next = checked_mul(n, d);
    if (!next) return std::nullopt;
    n = *next;
  }
  return n;
}

// Four bytes per element reach 2^64 at exactly this count, so any count below it can be multiplied
// by 4 without wrapping.
constexpr std::uint64_t kPreservedElementLimit = std::uint64_t{1} << 62;

}  // namespace

std::string_view packing_text(DravV2Codec codec) {
  switch (codec) {
    case DravV2Codec::D2: return "d2";
    case DravV2Codec::B3: return "b3";
    case DravV2Codec::S34: return "s34";
  }
  // Reached only when the value is none of the three enumerators.
  return "d2";
}

std::optional<DravV2Codec> packing_codec(std::string_view text) {
  // Searches through packing_text, so both directions share one set of spellings. The match is
  // exact: "d2" is found, "D2" is not.
  for (const DravV2Codec codec : {DravV2Codec::D2, DravV2Codec::B3, DravV2Codec::S34}) {
    if (packing_text(codec) == text) return codec;
  }
  return std::nullopt;
}

Result<VerifiedHfAssets, NnError> verify_hf_assets(std::string_view dir, std::span<const HfAssetManifest> entries) {
  // Equal sizes are what make entries[i] valid throughout the loop below.
  if (entries.size() != BUNDLE_HF_ASSETS.size()) return unexpected(artifact("manifest HF asset catalog is incomplete"));
  VerifiedHfAssets out;
  for (std::size_t i = 0; i < BUNDLE_HF_ASSETS.size(); ++i) {
    const HfAssetEntry& asset = BUNDLE_HF_ASSETS[i];
    // Entries are paired with the catalog by position, so a manifest that lists the right files in
    // another order is refused.
    const HfAssetManifest& entry = entries[i];
    // The claim is judged before the file is touched, so an oversized claim reads nothing.
    if (entry.file != asset.name || entry.package_id.empty() || entry.bytes == 0 || entry.bytes > asset.cap) {
      return unexpected(artifact(format_message("manifest HF asset `{}` is not canonical", asset.name)));
    }
    QV_ASSIGN_OR_RETURN(std::vector<std::uint8_t> bytes, read_regular(join_path(dir, asset.name), asset.cap));
    // Both the length and the hash of the bytes just read must match the claim; only then are the
    // bytes counted or kept.
    if (bytes.size() != entry.bytes || hash_bytes(bytes) != entry.package_id) {
      return unexpected(NnError::provenance(format_message("HF asset `{}` differs from manifest", asset.name)));
    }
    auto total = checked_add(out.total_bytes, entry.bytes);
    if (!total) return unexpected(NnError::resource_exhausted("HF asset byte ledger overflow"));
    out.total_bytes = *total;
    // Three files are kept for later use. Any other catalog entry is still verified and counted in
    // the total, and its bytes are then dropped.
    if (asset.name == "config.json") {
      out.config_json = std::move(bytes);
      out.config_package_id = entry.package_id;
    } else if (asset.name == "tokenizer.json") {
      out.tokenizer_json = std::move(bytes);
    } else if (asset.name == "tokenizer_config.json") {
      out.tokenizer_config_json = std::move(bytes);
    }
  }
  return out;
}

Result<TensorSchemaMap, NnError> combined_schema(const Qwen35CheckpointConfig& config) {
  QV_ASSIGN_OR_RETURN(TensorSchemaMap schema, language_schema(config.text));
  QV_ASSIGN_OR_RETURN(TensorSchemaMap mtp, mtp_schema(config.text));
  for (auto& [name, spec] : mtp) {
    // emplace leaves an existing entry in place without reporting it, so a name claimed by both
    // schemas has to be caught here.
    if (schema.contains(name)) {
      return unexpected(artifact(format_message("duplicate language/MTP schema tensor `{}`", name)));
    }
    schema.emplace(name, std::move(spec));
  }
  return schema;
}

// Coverage is proved in both directions. The first pass walks the schema and requires each tensor
// in its own store and absent from the other; the next two walk the stores and refuse names the
// schema lacks. With a schema of matrix A and preserved B, an index holding A and C passes the
// first loop and fails on C in the second. `index` must be sorted by name for the lookup.
Result<Qwen35BundleCoverage, NnError> validate_coverage_readers(std::span<const IndexedTensor> index,
                                                                const SafeTensorsReader& preserved,
                                                                const TensorSchemaMap& schema) {
  const SafeTensorsTable& stored = preserved.tensors();
  std::uint64_t fp32_bytes = 0;
  for (const auto& [name, spec] : schema) {
    const IndexedTensor* packaged = find_indexed(index, name);
    const auto kept = stored.find(name);
    if (spec.role == TensorRole::Matrix) {
      if (kept != stored.end() || packaged == nullptr) {
        return unexpected(artifact(format_message("matrix `{}` must occur exactly once in the DRAV V2 profile", name)));
      }
      if (packaged->dims != spec.shape || packaged->transform != DravV2Transform::none()) {
        return unexpected(artifact(format_message("matrix `{}` shape or transform differs from Qwen schema", name)));
      }
      continue;
    }
    // Presence in the matrix package is an error even if the preserved copy is right, so no tensor
    // has two sources. The dtype must be BF16 itself; a wider type is not accepted in its place.
    if (packaged != nullptr || kept == stored.end() || kept->second.dtype != "BF16" || kept->second.shape != spec.shape) {
      return unexpected(artifact(format_message("preserved tensor `{}` must occur exactly once as exact BF16", name)));
    }
    const auto elements = element_count(spec.shape);
    if (!elements || *elements >= kPreservedElementLimit) {
      return unexpected(NnError::resource_exhausted(format_message("preserved tensor `{}` fp32 byte count overflows", name)));
    }
    // Counts the size after widening to four-byte floats, not the stored size: 4096 BF16 values
    // take 8,192 bytes in the file and add 16,384 here. The product cannot wrap because of the
    // limit just tested; the running sum can, so it is checked.
    auto total = checked_add(fp32_bytes, 4 * *elements);
    if (!total) return unexpected(NnError::resource_exhausted("preserved Qwen fp32 bytes overflow"));
    fp32_bytes = *total;
  }
  // Preserved tensors found in the index were already refused by the first loop, so what remains
  // to be caught here is a name outside the schema.
  for (const IndexedTensor& t : index) {
    const auto it = schema.find(t.name);
    if (it == schema.end() || it->second.role != TensorRole::Matrix) {
      return unexpected(artifact(format_message("unexpected DRAV V2 matrix `{}`", t.name)));
    }
  }
  // The same reverse check for the preserved file, where matrices have likewise been ruled out by
  // the first loop.
  for (const auto& [name, raw] : stored) {
    const auto it = schema.find(name);
    if (it == schema.end() || it->second.role != TensorRole::Preserve) {
      return unexpected(artifact(format_message("unexpected preserved tensor `{}`", name)));
    }
  }
  return Qwen35BundleCoverage{index.size(), stored.size(), fp32_bytes};
}

Result<BundleProfileManifest, NnError> read_profile_manifest(std::string_view dir, std::string_view profile,
                                                             const Qwen35Pin& pin) {
  // Tested before any file is read, so an unknown profile fails without touching the directory.
  if (profile != kCompactProfile && profile != kNearLosslessProfile) {
    return unexpected(artifact("profile must be `compact-v1` or `near-lossless-v1`"));
  }
  BundleProfileManifest out;
  {
    QV_ASSIGN_OR_RETURN(std::vector<std::uint8_t> bytes,
                        read_regular(join_path(dir, "quarvel.json"), kBundleManifestLimit));
    // The identity is the hash of the raw bytes as read, not of the parsed fields, so even a
    // change in whitespace gives a different id.
    out.package_id = hash_bytes(bytes);
    out.bytes = bytes.size();
    QV_ASSIGN_OR_RETURN(out.manifest, parse_bundle_manifest(bytes));
  }
  QV_TRY(validate_manifest(out.manifest, pin.revision));
  // Only two names get past the first check, so false means the near-lossless profile.
  out.compact = profile == kCompactProfile;
  return out;
}

Result<Qwen35CheckpointConfig, NnError> bundle_checkpoint_config(const VerifiedHfAssets& assets,
                                                                 std::string_view source_revision,
                                                                 const Qwen35Pin& pin) {
  // Checked before the bytes are handed on as characters to the configuration parser.
  if (!is_valid_utf8(assets.config_json)) return unexpected(NnError::hf_config_key("config.json is not UTF-8"));
  QV_ASSIGN_OR_RETURN(
      Qwen35CheckpointConfig config,
      Qwen35CheckpointConfig::from_hf_config(
          {reinterpret_cast<const char*>(assets.config_json.data()), assets.config_json.size()}));
  // A configuration that parses is not enough; it must also agree with the pin and the source
  // revision given in the manifest.
  QV_TRY(validate_pinned_qwen36_27b(config, source_revision, pin));
  return config;
}

Result<ProfilePackage, NnError> open_profile_package(File file, const ProfileManifest& entry,
                                                     std::string_view packing) {
  // The reader takes over the open file. Failures to open or to compute the ledger are rewrapped
  // as invalid artifacts, whereas a readable package that disagrees with the manifest is a
  // provenance error.
  auto reader = DravV2PackageReader::new_strict(std::move(file));
  if (!reader) return unexpected(artifact(format_message("open DRAV V2 profile: {}", reader.error().message())));
  auto ledger = reader->indexed_runtime_ledger();
  if (!ledger) return unexpected(artifact(ledger.error().message()));
  // The id, file length, resident size and codec all come from the opened package and must each
  // equal the manifest's claim; one difference is enough to refuse it.
  if (reader->package_id().to_string() != entry.package_id || reader->file_length() != entry.serialized_bytes ||
      ledger->resident_bytes != entry.resident_bytes || packing_text(reader->codec()) != packing) {
    return unexpected(NnError::provenance("DRAV V2 profile identity, codec, or physical ledger differs from manifest"));
  }
  return ProfilePackage{std::move(*reader), *ledger};
}

Result<SafeTensorsReader, NnError> open_preserved_image(std::vector<std::uint8_t> bytes,
                                                        const PreservedManifest& kept) {
  auto preserved = SafeTensorsReader::from_image(std::move(bytes));
  if (!preserved) {
    return unexpected(artifact(format_message("open preserved safetensors: {}", preserved.error().message())));
  }
  // Compares only the tensor count. Length, hash and payload size are the caller's to check, and
  // `admit` does so before it gives the bytes away.
  if (preserved->tensors().size() != kept.tensors) {
    return unexpected(NnError::provenance("preserved tensor count differs from bundle manifest"));
  }
  return std::move(*preserved);
}

Result<BundleProfileFiles, NnError> read_bundle_profile_files(std::string_view dir, std::string_view profile,
                                                              const Qwen35Pin& pin) {
  // The order follows the dependencies: the manifest supplies the asset claims, the verified
  // assets supply the configuration, and the large weight files are reached only once all of these
  // are accepted.
  QV_ASSIGN_OR_RETURN(BundleProfileManifest read, read_profile_manifest(dir, profile, pin));
  QV_ASSIGN_OR_RETURN(VerifiedHfAssets assets, verify_hf_assets(dir, read.manifest.hf_assets));
  QV_ASSIGN_OR_RETURN(Qwen35CheckpointConfig config,
                      bundle_checkpoint_config(assets, read.manifest.source_revision, pin));
  // Only opened here, not read. The same handle later moves into the package reader, so the path
  // is not resolved a second time.
  QV_ASSIGN_OR_RETURN(File package_file, open_regular(join_path(dir, read.entry().file), "DRAV V2 profile"));
  QV_ASSIGN_OR_RETURN(std::vector<std::uint8_t> preserved_bytes,
                      read_regular(join_path(dir, read.manifest.preserved.file), kPreservedFileLimit));
  // Hashed while the bytes are still in place, as the return below moves them away. Nothing is
  // compared with the manifest at this point; that is left to the caller.
  std::string preserved_package_id = hash_bytes(preserved_bytes);
  return BundleProfileFiles{std::move(read),          std::move(assets),          std::move(config),
                            std::move(package_file),  std::move(preserved_bytes), std::move(preserved_package_id)};
}

// Moves the id strings out of `files`, so the manifest's ids and the asset and preserved ids must
// not be read from it afterwards. `files.config` and the manifest's file names are left intact.
// The sizes and codec come from the measured package facts and the coverage, not from the
// manifest.
Qwen35BundleIdentity admitted_bundle_identity(BundleProfileFiles& files, std::string_view profile,
                                              AdmittedPackageFacts package, const Qwen35BundleCoverage& coverage,
                                              std::uint64_t preserved_serialized_bytes) {
  BundleManifest& manifest = files.read.manifest;
  return Qwen35BundleIdentity{
      .manifest_package_id = std::move(files.read.package_id),
      .profile = std::string(profile),
      .source_revision = std::move(manifest.source_revision),
      .completion_id = std::move(manifest.completion_id),
      .campaign_id = std::move(manifest.campaign_id),
      .admission_id = std::move(manifest.admission_id),
      .selection_id = std::move(manifest.selection_id),
      .source_model_id = std::move(manifest.source_model_id),
      .config_package_id = std::move(files.assets.config_package_id),
      .package_id = std::move(package.package_id),
      .preserved_package_id = std::move(files.preserved_package_id),
      .matrix_tensors = coverage.matrix_tensors,
      .preserved_tensors = coverage.preserved_tensors,
      .serialized_bytes = package.serialized_bytes,
      .preserved_serialized_bytes = preserved_serialized_bytes,
      .drav_resident_bytes = package.drav_resident_bytes,
      .preserved_fp32_bytes = coverage.preserved_fp32_bytes,
      .codec = package.codec,
  };
}

Result<Qwen35DravV2BundleAdmission, NnError> Qwen35DravV2BundleAdmission::admit(std::string_view dir,
                                                                                std::string_view profile) {
  return admit(dir, profile, Qwen35Pin::shipped());
}

Result<Qwen35DravV2BundleAdmission, NnError> Qwen35DravV2BundleAdmission::admit(std::string_view dir,
                                                                                std::string_view profile,
                                                                                const Qwen35Pin& pin) {
  QV_ASSIGN_OR_RETURN(BundleProfileFiles files, read_bundle_profile_files(dir, profile, pin));
  const ProfileManifest& entry = files.read.entry();
  const PreservedManifest& kept = files.read.manifest.preserved;
  std::vector<std::uint8_t>& preserved_bytes = files.preserved_bytes;
  const auto preserved_differs = [] {
    return unexpected(NnError::provenance("preserved tensor identity or physical ledger differs from manifest"));
  };
  // Comes before any parsing, so the safetensors code below sees only bytes whose length and hash
  // match the manifest.
  if (preserved_bytes.size() != kept.serialized_bytes || files.preserved_package_id != kept.package_id) {
    return preserved_differs();
  }
  // A safetensors file is an 8-byte length, a JSON header and then the tensor data, so the payload
  // is smaller than the file: a 1,000-byte header and 5,000 bytes of data make a file of 6,008.
  QV_ASSIGN_OR_RETURN(const std::uint64_t payload_bytes, safetensors_payload_bytes(preserved_bytes));
  if (payload_bytes != kept.payload_bytes) return preserved_differs();

  QV_ASSIGN_OR_RETURN(ProfilePackage package,
                      open_profile_package(std::move(files.package_file), entry, files.read.manifest.packing));
  DravV2PackageReader& reader = package.reader;

  // Saved now because the next statement moves the vector into the reader, after which its size
  // says nothing about the file.
  const std::uint64_t preserved_serialized_bytes = preserved_bytes.size();
  QV_ASSIGN_OR_RETURN(const SafeTensorsReader preserved, open_preserved_image(std::move(preserved_bytes), kept));

  QV_ASSIGN_OR_RETURN(const TensorSchemaMap schema, combined_schema(files.config));
  QV_ASSIGN_OR_RETURN(const Qwen35BundleCoverage coverage,
                      validate_coverage_readers(reader.tensors(), preserved, schema));
  // Runs after the last use of the package's tensor index, so a package that changed while it was
  // being examined is refused before an identity is issued for it.
  if (auto unchanged = reader.verify_unchanged(); !unchanged) {
    return unexpected(NnError::provenance(format_message("DRAV V2 profile changed: {}", unchanged.error().message())));
  }

  // The result carries file names, identity and configuration but no open reader; both readers end
  // with this call.
  Qwen35DravV2BundleAdmission admission;
  admission.package_file = entry.file;
  admission.preserved_file = kept.file;
  admission.identity = admitted_bundle_identity(
      files, profile,
      {reader.package_id().to_string(), reader.codec(), reader.file_length(), package.ledger.resident_bytes}, coverage,
      preserved_serialized_bytes);
  // Moved last, since the schema above was built from it.
  admission.config = std::move(files.config);
  return admission;
}

}  // namespace quarvel
