/*
 * Loads the files of a published bundle into memory and converts its JSON manifest to and from a
 * `BundleManifest`. Bytes come in through `read_regular`, which opens with `open_regular`;
 * `parse_bundle_manifest` then settles the JSON shape and types, and `validate_manifest` settles
 * the values, so a manifest that has merely parsed may still be refused. The JSON readers and
 * writers share the field tables below and otherwise no state passes between calls. Unusable
 * content or failed I/O becomes an invalid-artifact error, a file that changes under the reader a
 * provenance error, and a failed buffer allocation a resource error.
 */
#include "nn/model/bundle_files.hpp"

#include <array>

#include "format/identity.hpp"
#include "nn/qwen35_config.hpp"
#include "platform/alloc.hpp"
#include "platform/checked.hpp"
#include "platform/endian.hpp"
#include "platform/file_policy.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"

namespace quarvel {
namespace {

Result<std::string, JsonError> read_text(json::Reader& r) { return r.read_string("a string"); }

// In the field tables a name's position is its meaning: the matching reader switches on it and the
// writer indexes by it. "tensors" stands at 2, so `case 2` of `read_preserved` stores the count.
// Moving a name without moving its case would send a value to the wrong member.
constexpr std::array<std::string_view, 5> kPreservedFields = {"file", "package_id", "tensors", "payload_bytes",
                                                              "serialized_bytes"};
constexpr std::array<std::string_view, 3> kAssetFields = {"file", "package_id", "bytes"};
constexpr std::array<std::string_view, 4> kProfileFields = {"file", "package_id", "serialized_bytes",
                                                            "resident_bytes"};
// `read_profile_set` tests for index 0 and sends any other index to `near_lossless_v1`, so a third
// profile name would need its own branch there.
constexpr std::array<std::string_view, 2> kProfileSetFields = {"compact-v1", "near-lossless-v1"};
// Fifteen names, indexes 0 to 14. `read_manifest` has cases 0 to 13 and leaves 14, "profiles", to
// `default`; `manifest_value` lists its values in this same order.
constexpr std::array<std::string_view, 15> kRootFields = {
    "schema_version", "artifact_kind",  "complete_model",         "packing",
    "completion_id",  "campaign_id",    "admission_id",           "selection_id",
    "source_model_id", "source_revision", "source_identity_status", "official_payload_authenticated",
    "preserved",      "hf_assets",      "profiles"};

// Fills the struct field by field as the record reader reports an index into the table, so the
// members need not be read in declaration order. Values are taken as they stand; zero counts and
// empty strings are left for `validate_manifest`.
Result<PreservedManifest, JsonError> read_preserved(json::Reader& r) {
  PreservedManifest m;
  const json::Record record{"struct PreservedManifest", kPreservedFields};
  QV_TRY(json::read_record(r, record, [&](std::size_t i) -> Result<void, JsonError> {
    switch (i) {
      case 0: { QV_ASSIGN_OR_RETURN(m.file, read_text(r)); break; }
      case 1: { QV_ASSIGN_OR_RETURN(m.package_id, read_text(r)); break; }
      case 2: { QV_ASSIGN_OR_RETURN(m.tensors, r.read_u64()); break; }
      case 3: { QV_ASSIGN_OR_RETURN(m.payload_bytes, r.read_u64()); break; }
      // `default` stands for index 4, the last name. A name added to the table without a case of
      // its own would land here and overwrite `serialized_bytes`.
      default: { QV_ASSIGN_OR_RETURN(m.serialized_bytes, r.read_u64()); break; }
    }
    return {};
  }));
  return m;
}

Result<HfAssetManifest, JsonError> read_asset(json::Reader& r) {
  HfAssetManifest m;
  const json::Record record{"struct HfAssetManifest", kAssetFields};
  QV_TRY(json::read_record(r, record, [&](std::size_t i) -> Result<void, JsonError> {
    switch (i) {
      case 0: { QV_ASSIGN_OR_RETURN(m.file, read_text(r)); break; }
      case 1: { QV_ASSIGN_OR_RETURN(m.package_id, read_text(r)); break; }
      default: { QV_ASSIGN_OR_RETURN(m.bytes, r.read_u64()); break; }
    }
    return {};
  }));
  return m;
}

Result<ProfileManifest, JsonError> read_profile(json::Reader& r) {
  ProfileManifest m;
  const json::Record record{"struct ProfileManifest", kProfileFields};
  QV_TRY(json::read_record(r, record, [&](std::size_t i) -> Result<void, JsonError> {
    switch (i) {
      case 0: { QV_ASSIGN_OR_RETURN(m.file, read_text(r)); break; }
      case 1: { QV_ASSIGN_OR_RETURN(m.package_id, read_text(r)); break; }
      case 2: { QV_ASSIGN_OR_RETURN(m.serialized_bytes, r.read_u64()); break; }
      default: { QV_ASSIGN_OR_RETURN(m.resident_bytes, r.read_u64()); break; }
    }
    return {};
  }));
  return m;
}

Result<ProfileManifestSet, JsonError> read_profile_set(json::Reader& r) {
  ProfileManifestSet m;
  const json::Record record{"struct ProfileManifestSet", kProfileSetFields};
  QV_TRY(json::read_record(r, record, [&](std::size_t i) -> Result<void, JsonError> {
    // The nested record is read in full before its destination is chosen, so a failure inside it
    // returns before either profile is assigned.
    QV_ASSIGN_OR_RETURN(auto profile, read_profile(r));
    (i == 0 ? m.compact_v1 : m.near_lossless_v1) = std::move(profile);
    return {};
  }));
  return m;
}

// Keeps the entries in the order of the text. An empty array gives an empty list and repeated
// entries are kept, because count, names and order are not judged while parsing.
Result<std::vector<HfAssetManifest>, JsonError> read_assets(json::Reader& r) {
  std::vector<HfAssetManifest> out;
  QV_TRY(r.begin_array("a sequence"));
  while (true) {
    QV_ASSIGN_OR_RETURN(const bool more, r.next_element());
    if (!more) break;
    QV_ASSIGN_OR_RETURN(auto asset, read_asset(r));
    out.push_back(std::move(asset));
  }
  return out;
}

Result<BundleManifest, JsonError> read_manifest(std::string_view text) {
  json::Reader r(text);
  BundleManifest m;
  const json::Record record{"struct BundleManifest", kRootFields};
  QV_TRY(json::read_record(r, record, [&](std::size_t i) -> Result<void, JsonError> {
    switch (i) {
      // Any version number that fits the type gets through here; the demand that it be 3 is made
      // by `validate_manifest`.
      case 0: { QV_ASSIGN_OR_RETURN(m.schema_version, r.read_u8()); break; }
      case 1: { QV_ASSIGN_OR_RETURN(m.artifact_kind, read_text(r)); break; }
      case 2: { QV_ASSIGN_OR_RETURN(m.complete_model, r.read_bool()); break; }
      case 3: { QV_ASSIGN_OR_RETURN(m.packing, read_text(r)); break; }
      case 4: { QV_ASSIGN_OR_RETURN(m.completion_id, read_text(r)); break; }
      case 5: { QV_ASSIGN_OR_RETURN(m.campaign_id, read_text(r)); break; }
      case 6: { QV_ASSIGN_OR_RETURN(m.admission_id, read_text(r)); break; }
      case 7: { QV_ASSIGN_OR_RETURN(m.selection_id, read_text(r)); break; }
      case 8: { QV_ASSIGN_OR_RETURN(m.source_model_id, read_text(r)); break; }
      case 9: { QV_ASSIGN_OR_RETURN(m.source_revision, read_text(r)); break; }
      case 10: { QV_ASSIGN_OR_RETURN(m.source_identity_status, read_text(r)); break; }
      case 11: { QV_ASSIGN_OR_RETURN(m.official_payload_authenticated, r.read_bool()); break; }
      case 12: { QV_ASSIGN_OR_RETURN(m.preserved, read_preserved(r)); break; }
      case 13: { QV_ASSIGN_OR_RETURN(m.hf_assets, read_assets(r)); break; }
      default: { QV_ASSIGN_OR_RETURN(m.profiles, read_profile_set(r)); break; }
    }
    return {};
  }));
  QV_TRY(r.finish());
  return m;
}

// Shorthand for the error kind that covers bad content and failed system calls alike. The
// provenance and resource errors are built where they arise, so a caller can tell them apart.
NnError artifact(std::string text) { return NnError::invalid_artifact(std::move(text)); }

// The writer names members through the reader's own field lists, so the two cannot drift
// apart; the JSON writer puts them in key order whatever order they are set in here.
json::Value preserved_value(const PreservedManifest& m) {
  json::Object o;
  o.set(std::string(kPreservedFields[0]), m.file);
  o.set(std::string(kPreservedFields[1]), m.package_id);
  o.set(std::string(kPreservedFields[2]), m.tensors);
  o.set(std::string(kPreservedFields[3]), m.payload_bytes);
  o.set(std::string(kPreservedFields[4]), m.serialized_bytes);
  return o;
}

json::Value asset_value(const HfAssetManifest& m) {
  json::Object o;
  o.set(std::string(kAssetFields[0]), m.file);
  o.set(std::string(kAssetFields[1]), m.package_id);
  o.set(std::string(kAssetFields[2]), m.bytes);
  return o;
}

json::Value profile_value(const ProfileManifest& m) {
  json::Object o;
  o.set(std::string(kProfileFields[0]), m.file);
  o.set(std::string(kProfileFields[1]), m.package_id);
  o.set(std::string(kProfileFields[2]), m.serialized_bytes);
  o.set(std::string(kProfileFields[3]), m.resident_bytes);
  return o;
}

json::Value manifest_value(const BundleManifest& m) {
  json::Array assets;
  assets.reserve(m.hf_assets.size());
  for (const auto& asset : m.hf_assets) assets.push_back(asset_value(asset));
  json::Object profiles;
  profiles.set(std::string(kProfileSetFields[0]), profile_value(m.profiles.compact_v1));
  profiles.set(std::string(kProfileSetFields[1]), profile_value(m.profiles.near_lossless_v1));
  // Positional: the value at index i is written under `kRootFields[i]`, so this order has to
  // follow that table exactly.
  const json::Value values[] = {
      json::Value(m.schema_version),  json::Value(m.artifact_kind),   json::Value(m.complete_model),
      json::Value(m.packing),         json::Value(m.completion_id),   json::Value(m.campaign_id),
      json::Value(m.admission_id),    json::Value(m.selection_id),    json::Value(m.source_model_id),
      json::Value(m.source_revision), json::Value(m.source_identity_status),
      json::Value(m.official_payload_authenticated), preserved_value(m.preserved),
      json::Value(std::move(assets)), json::Value(std::move(profiles)),
  };
  // Catches a missing or extra value, not a misplaced one: swapping `campaign_id` and
  // `admission_id` above would still compile and write each under the other's name.
  static_assert(std::size(values) == kRootFields.size());
  json::Object root;
  for (std::size_t i = 0; i < kRootFields.size(); ++i) root.set(std::string(kRootFields[i]), values[i]);
  return root;
}

}  // namespace

// Opens a path only if it names an ordinary file, and makes sure the handle belongs to the file
// that was inspected. It inspects the path, opens it without following links, inspects the open
// handle, then compares the two identities. `label` goes into the messages; on success the caller
// owns the open file.
Result<File, NnError> open_regular(std::string_view path, std::string_view label) {
  // The NUL check comes first of all, so no system call ever sees a truncated path.
  if (path.find('\0') != std::string_view::npos) {
    return unexpected(artifact(format_message("open {} {}: {}", label, path, IoError::nul_in_path().message())));
  }
  // The inspection has to precede the open, since it gives the identity that the handle is later
  // compared with. `lstat` describes a symbolic link itself and not its target, so a link fails
  // the regular-file test below.
  auto before = lstat_identity(path);
  if (!before) return unexpected(artifact(format_message("inspect {} {}: {}", label, path, before.error().message())));
  if (!before->is_regular()) return unexpected(artifact(format_message("{} must be an ordinary non-symlink file", label)));
  // The path may turn into a link after the inspection above, so the open refuses links as well.
  auto file = open_read(path, Follow::NoLinks);
  if (!file) return unexpected(artifact(format_message("open {} {}: {}", label, path, file.error().message())));
  auto opened = fstat_identity(*file);
  if (!opened) return unexpected(artifact(format_message("inspect opened {}: {}", label, opened.error().message())));
  // Catches a path replaced between inspection and open by another ordinary file, which neither
  // the type test nor the link refusal would notice.
  if (!same_regular_file(*before, *opened)) {
    return unexpected(NnError::provenance(format_message("{} changed while it was opened", label)));
  }
  return std::move(*file);
}

// Reads a whole file into memory, with `limit` as the largest accepted length, itself included:
// with a limit of 100, lengths 1 to 100 pass while 0 and 101 are refused.
Result<std::vector<std::uint8_t>, NnError> read_regular(std::string_view path, std::uint64_t limit) {
  QV_ASSIGN_OR_RETURN(File file, open_regular(path, "bundle file"));
  // The length is taken from the open handle and not from the path, so it belongs to the file that
  // is about to be read.
  auto id = fstat_identity(file);
  if (!id) return unexpected(artifact(format_message("inspect {}: {}", path, id.error().message())));
  const std::uint64_t size = id->size;
  // Must come before the allocation: it keeps the size of the buffer within the caller's limit,
  // whatever length the file has.
  if (size == 0 || size > limit) {
    return unexpected(artifact(format_message("bundle file {} has invalid length {} (limit {})", path, size, limit)));
  }
  std::vector<std::uint8_t> bytes;
  if (!try_resize(bytes, size)) {
    return unexpected(NnError::resource_exhausted(format_message("allocate {} bundle bytes", path)));
  }
  // The probe byte past the size seen at open catches a file that grew without reading more.
  auto got = read_whole_with_probe(file, bytes);
  if (!got) return unexpected(artifact(format_message("read {}: {}", path, got.error().message())));
  // A file that shrank shows up here too: if 100 bytes were seen at open and 60 could be read, the
  // counts differ and the partly filled buffer is dropped.
  if (*got != size) return unexpected(NnError::provenance(format_message("bundle file {} changed while it was read", path)));
  return bytes;
}

// The identity covers the bytes exactly as given. For a manifest on disk, hash the bytes that were
// read and not the output of `write_bundle_manifest`, whose key order and spacing may differ.
std::string hash_bytes(std::span<const std::uint8_t> bytes) { return PackageId::from_package_bytes(bytes).to_string(); }

// Views the bytes as text without copying them; the returned manifest owns its strings, so the
// input may be released afterwards.
Result<BundleManifest, NnError> parse_bundle_manifest(std::span<const std::uint8_t> bytes) {
  auto manifest = read_manifest({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
  if (!manifest) return unexpected(artifact("parse strict schema-v3 manifest: " + manifest.error().message()));
  return std::move(*manifest);
}

// Writes whatever it is given without validating it. Sorted keys make the text independent of the
// order in which members were set.
Result<std::string, JsonError> write_bundle_manifest(const BundleManifest& manifest) {
  QV_ASSIGN_OR_RETURN(std::string text, json::write(manifest_value(manifest), json::WriteOptions{json::KeyOrder::Sorted, true}));
  // The newline is part of the published bytes and so of their identity; a JSON parser takes it as
  // trailing whitespace.
  text.push_back('\n');
  return text;
}

// The file name must equal the fixed one, so a manifest cannot point a profile at another path.
// The identity and the two sizes need only be present here; `open_profile_package` holds the
// package to them.
Result<void, NnError> validate_profile_manifest(const ProfileManifest& profile, std::string_view expected_file) {
  if (profile.file != expected_file || profile.package_id.empty() || profile.serialized_bytes == 0 ||
      profile.resident_bytes == 0) {
    return unexpected(artifact(format_message("manifest profile `{}` is not canonical", expected_file)));
  }
  return {};
}

Result<void, NnError> validate_manifest(const BundleManifest& m) { return validate_manifest(m, kQwen36PinnedRevision); }

// Checks run from the bundle's kind, through its declared texts and the companion, to the two
// profiles, and the first failure is returned. The entries of `hf_assets` are not looked at here;
// `verify_hf_assets` takes them up.
Result<void, NnError> validate_manifest(const BundleManifest& m, std::string_view pinned_revision) {
  // Compared exactly, so "D2" is refused. These are the same three texts that `packing_text`
  // gives.
  const bool packing_ok = m.packing == "d2" || m.packing == "b3" || m.packing == "s34";
  // `complete_model` must be false, as the bundle holds just the language and MTP tensors. The
  // length test also binds the pin: a 7-character `pinned_revision` is refused even when the
  // manifest repeats it exactly.
  if (m.schema_version != 3 || m.artifact_kind != kBundleArtifactKind || m.complete_model ||
      m.source_revision.size() != 40 || m.source_revision != pinned_revision || !packing_ok) {
    return unexpected(artifact("manifest is not the pinned schema-v3 Qwen3.6 language/MTP bundle"));
  }
  // Holds pointers into `m` to avoid copying the strings, and pairs each with its key so that the
  // message can name the empty field.
  const std::pair<std::string_view, const std::string*> texts[] = {
      {"completion_id", &m.completion_id},     {"campaign_id", &m.campaign_id},
      {"admission_id", &m.admission_id},       {"selection_id", &m.selection_id},
      {"source_model_id", &m.source_model_id}, {"source_identity_status", &m.source_identity_status},
  };
  for (const auto& [key, value] : texts) {
    if (value->empty()) return unexpected(artifact(format_message("manifest `{}` must be non-empty", key)));
  }
  const auto& p = m.preserved;
  // The upper bound applies to the declared length, so an oversized companion is refused before
  // its file is opened. A length equal to `kPreservedFileLimit` passes.
  if (p.file != "preserved.safetensors" || p.package_id.empty() || p.tensors == 0 || p.payload_bytes == 0 ||
      p.serialized_bytes == 0 || p.serialized_bytes > kPreservedFileLimit) {
    return unexpected(artifact("manifest preserved-tensor descriptor is not canonical"));
  }
  QV_TRY(validate_profile_manifest(m.profiles.compact_v1, "compact.qdrav2"));
  QV_TRY(validate_profile_manifest(m.profiles.near_lossless_v1, "near-lossless.qdrav2"));
  return {};
}

// A safetensors image starts with an 8-byte little-endian header length n, then n header bytes,
// then the tensor data. The payload is what remains: an image of 1000 bytes with n = 200 has its
// header end at 208 and a payload of 792. The header text itself is not parsed here.
Result<std::uint64_t, NnError> safetensors_payload_bytes(std::span<const std::uint8_t> image) {
  // Has to precede the load, which reads eight bytes from the start of the image.
  if (image.size() < 8) return unexpected(artifact("preserved safetensors is truncated"));
  const std::uint64_t n = load_le<std::uint64_t>(image.data());
  // n comes from the file and may be any 64-bit value. With n = 2^64 - 1 a plain sum would wrap to
  // 7, pass the comparison below and yield a false payload length.
  const auto end = checked_add(n, 8u);
  if (!end) return unexpected(artifact("safetensors header length overflows"));
  // Keeps the subtraction below from going under zero. A header that ends exactly at the end of
  // the image is allowed and gives a payload of 0.
  if (*end > image.size()) return unexpected(artifact("safetensors header exceeds file"));
  return image.size() - *end;
}

}  // namespace quarvel
