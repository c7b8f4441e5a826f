/*
 * Loads one profile of a bundle into a host model and supplies the tensor source its weight
 * loaders read from. The load checks the preserved image and the package against the manifest,
 * moves both readers into a DravV2QwenSource and checks schema coverage. Language weights and then
 * MTP weights are read through that source by name and exact shape; after that the package is
 * verified again, the source freed and the runner built. Each read borrows a UseCell, so one
 * borrow must end before a conflicting one starts. The first step that fails ends the load with
 * its NnError.
 */
#include "nn/model/qwen35_bundle_model.hpp"

#include <utility>

#include "platform/checked.hpp"
#include "platform/fs.hpp"
#include "platform/text.hpp"

namespace quarvel {
namespace {

NnError artifact(std::string text) { return NnError::invalid_artifact(std::move(text)); }

// Saturates: a product that does not fit reads as the largest value in a shape error.
std::uint64_t elements_or_max(std::span<const std::uint64_t> shape) {
  // Starting at 1 makes an empty shape count as one element, while {2, 6} gives 12.
  std::uint64_t n = 1;
  for (const std::uint64_t d : shape) n = product_or_max(n, d);
  return n;
}

}  // namespace

// Holds the package exclusively until it returns, so a read begun inside another one fails with
// the `reentrant` text. Rows and columns are compared separately once the matrix is built: a 4x8
// matrix requested as 8x4 is refused although both have 32 elements. The result is shared and
// const, and the projection or token table built from it becomes its holder.
Result<std::shared_ptr<const HostDravV2Linear>, NnError> DravV2QwenSource::matrix_exact(std::string_view name,
                                                                                        std::uint64_t rows,
                                                                                        std::uint64_t cols,
                                                                                        std::string_view reentrant) {
  auto use = package_.exclusive();
  if (!use) return unexpected(NnError::backend(std::string(reentrant)));
  DravV2ReaderTensorSource reader(**use);
  QV_ASSIGN_OR_RETURN(HostDravV2Linear linear, HostDravV2Linear::from_reader(reader, name));
  if (linear.rows() != rows || linear.cols() != cols) {
    return unexpected(artifact(format_message("DRAV V2 matrix `{}` has geometry {}x{}, expected {}x{}", name,
                                              linear.rows(), linear.cols(), rows, cols)));
  }
  return std::make_shared<const HostDravV2Linear>(std::move(linear));
}

Result<Projection, NnError> DravV2QwenSource::projection_exact(std::string_view name, std::uint64_t rows,
                                                               std::uint64_t cols) {
  QV_ASSIGN_OR_RETURN(auto matrix, matrix_exact(name, rows, cols, "reentrant DRAV V2 matrix read"));
  return Projection(std::move(matrix));
}

Result<TokenEmbedding, NnError> DravV2QwenSource::token_embedding_exact(std::string_view name, std::uint64_t vocab,
                                                                        std::uint64_t hidden) {
  // The table is stored with one row per vocabulary entry, so `vocab` goes in as rows and `hidden`
  // as columns; swapping them fails the geometry check unless the two are equal.
  QV_ASSIGN_OR_RETURN(auto matrix, matrix_exact(name, vocab, hidden, "reentrant DRAV V2 token-table read"));
  // A table needs rows and columns; the packaged table reports the empty one itself.
  return TokenEmbedding::packaged(std::move(matrix));
}

Result<std::vector<float>, NnError> DravV2QwenSource::tensor_f32_exact(std::string_view name,
                                                                       std::span<const std::uint64_t> shape) {
  auto use = preserved_.exclusive();
  if (!use) return unexpected(NnError::backend("reentrant preserved tensor read"));
  SafeTensorsReader& reader = **use;
  const auto it = reader.tensors().find(name);
  if (it == reader.tensors().end()) return unexpected(NnError::missing_tensor(std::string(name)));
  const RawTensor& stored = it->second;
  // The shapes must agree exactly; the error reports element counts, which may be equal.
  if (!std::equal(shape.begin(), shape.end(), stored.shape.begin(), stored.shape.end())) {
    // A request for {2, 6} against a stored {3, 4} ends here with 12 reported on both sides.
    return unexpected(NnError::shape_mismatch(elements_or_max(shape), elements_or_max(stored.shape)));
  }
  // Checked before the read, so a tensor stored as F32 is refused even when its shape matches.
  if (stored.dtype != "BF16") {
    return unexpected(artifact(format_message("preserved tensor `{}` is not exact BF16", name)));
  }
  auto values = reader.tensor_f32(name);
  if (!values) return unexpected(artifact(format_message("read `{}`: {}", name, values.error().message())));
  return std::move(*values);
}

Result<Qwen35BundleCoverage, NnError> validate_coverage(DravV2QwenSource& source, const TensorSchemaMap& schema) {
  auto package = source.package().shared();
  auto preserved = source.preserved().shared();
  if (!package) return unexpected(NnError::backend("reentrant DRAV V2 matrix read"));
  if (!preserved) return unexpected(NnError::backend("reentrant preserved tensor read"));
  // Both borrows last until this call has finished, so no tensor read can start on either reader
  // during the comparison.
  return validate_coverage_readers((*package)->tensors(), **preserved, schema);
}

Result<Qwen35DravV2LanguageMtpModel, NnError> Qwen35DravV2LanguageMtpModel::load_bundle_profile(
    std::string_view dir, std::string_view profile, std::unique_ptr<TernaryBackend> backend) {
  return load_bundle_profile(dir, profile, std::move(backend), Qwen35Pin::shipped());
}

Result<Qwen35DravV2LanguageMtpModel, NnError> Qwen35DravV2LanguageMtpModel::load_bundle_profile(
    std::string_view dir, std::string_view profile, std::unique_ptr<TernaryBackend> backend, const Qwen35Pin& pin) {
  QV_ASSIGN_OR_RETURN(BundleProfileFiles files, read_bundle_profile_files(dir, profile, pin));
  // `manifest`, `assets` and `config` refer into `files` and are not copies, so moving from them
  // empties `files` in place. The identity is therefore built from `files` before their fields are
  // moved into the model.
  BundleManifest& manifest = files.read.manifest;
  const ProfileManifest& entry = files.read.entry();
  const std::uint64_t manifest_bytes = files.read.bytes;
  VerifiedHfAssets& assets = files.assets;
  Qwen35CheckpointConfig& config = files.config;
  assets.config_json = {};

  const PreservedManifest& kept = manifest.preserved;
  std::vector<std::uint8_t>& preserved_bytes = files.preserved_bytes;
  // Size and identity are compared while the bytes are still held here; open_preserved_image takes
  // them over further down.
  if (preserved_bytes.size() != kept.serialized_bytes) {
    return unexpected(NnError::provenance("preserved serialized-byte ledger differs from bundle manifest"));
  }
  if (files.preserved_package_id != kept.package_id) {
    return unexpected(NnError::provenance("preserved tensor identity differs from bundle manifest"));
  }

  QV_ASSIGN_OR_RETURN(ProfilePackage package,
                      open_profile_package(std::move(files.package_file), entry, manifest.packing));
  // Both numbers are taken now because package.reader is moved into the source below.
  const std::uint64_t drav_resident_bytes = package.ledger.resident_bytes;
  const std::uint64_t serialized_bytes = package.reader.file_length();

  QV_ASSIGN_OR_RETURN(const std::uint64_t payload_bytes, safetensors_payload_bytes(preserved_bytes));
  if (payload_bytes != kept.payload_bytes) {
    return unexpected(NnError::provenance("preserved payload ledger differs from bundle manifest"));
  }
  // Must come before the move on the next line, after which the vector no longer tells the file's
  // size.
  const std::uint64_t preserved_serialized_bytes = preserved_bytes.size();
  QV_ASSIGN_OR_RETURN(SafeTensorsReader preserved, open_preserved_image(std::move(preserved_bytes), kept));

  // The source owns both readers; it is released (the package file closed, the preserved
  // image freed) before the runner is built.
  auto source = std::make_unique<DravV2QwenSource>(std::move(package.reader), std::move(preserved));
  Qwen35BundleCoverage coverage;
  {
    // The schema serves only this check, and the block frees it before any weights are read.
    QV_ASSIGN_OR_RETURN(const TensorSchemaMap schema, combined_schema(config));
    QV_ASSIGN_OR_RETURN(coverage, validate_coverage(*source, schema));
  }
  std::string package_id;
  DravV2Codec codec = DravV2Codec::D2;
  {
    // This shared borrow has to end with the block: the matrix reads that follow ask for the
    // package exclusively and would fail while it is held.
    auto use = source->package().shared();
    if (!use) return unexpected(NnError::backend("reentrant DRAV V2 matrix read"));
    package_id = (*use)->package_id().to_string();
    codec = (*use)->codec();
  }

  QV_ASSIGN_OR_RETURN(Qwen35TextWeights language, load_language_weights(*source, config.text));
  QV_ASSIGN_OR_RETURN(Qwen35MtpWeights mtp_weights, load_mtp_weights(*source, config.text));
  {
    // Every host linear was built from the bytes validated at open, or this fails.
    auto use = source->package().exclusive();
    // Placed after both weight loads so that it covers the reads of each. The block also ends the
    // borrow before source.reset(), because the borrow's destructor writes to the cell and the
    // cell must still exist then.
    if (!use) return unexpected(NnError::backend("reentrant DRAV V2 matrix read"));
    if (auto unchanged = (*use)->verify_unchanged(); !unchanged) {
      return unexpected(NnError::provenance(format_message("DRAV V2 profile changed: {}", unchanged.error().message())));
    }
  }
  source.reset();

  QV_ASSIGN_OR_RETURN(Qwen35TextRunner runner,
                      Qwen35TextRunner::create(config.text, std::move(language), std::move(backend)));
  // The MTP head is created against the runner, so the runner is moved into the model only
  // afterwards.
  QV_ASSIGN_OR_RETURN(UnverifiedQwen35Mtp mtp, UnverifiedQwen35Mtp::create(runner, std::move(mtp_weights)));

  // Adds the preserved tensors at their f32 size to the package ledger's resident bytes; the file
  // sizes are summed separately below.
  const auto resident_bytes = checked_add(coverage.preserved_fp32_bytes, drav_resident_bytes);
  if (!resident_bytes) return unexpected(NnError::resource_exhausted("tracked Qwen weight bytes overflow"));
  std::optional<std::uint64_t> loaded = assets.total_bytes;
  // An overflow empties `loaded` and the remaining parts are then skipped, so the single test
  // after the loop covers every addition. Assets of 100 bytes, a manifest of 10, a package of 500
  // and a preserved file of 50 give 660.
  for (const std::uint64_t part : {manifest_bytes, serialized_bytes, preserved_serialized_bytes}) {
    if (loaded) loaded = checked_add(*loaded, part);
  }
  if (!loaded) return unexpected(NnError::resource_exhausted("loaded bundle byte ledger overflow"));

  // The sizes are passed as plain numbers because the package file and the preserved bytes have
  // already been moved out of `files`.
  Qwen35BundleIdentity identity =
      admitted_bundle_identity(files, profile, {std::move(package_id), codec, serialized_bytes, drav_resident_bytes},
                               coverage, preserved_serialized_bytes);
  return Qwen35DravV2LanguageMtpModel{
      .runner = std::move(runner),
      .config = std::move(config),
      .identity = std::move(identity),
      .source_identity_status = std::move(manifest.source_identity_status),
      .manifest_bytes = manifest_bytes,
      .hf_asset_bytes = assets.total_bytes,
      .loaded_bundle_bytes = *loaded,
      .resident_bytes = *resident_bytes,
      .declared_official_payload_authenticated = manifest.official_payload_authenticated,
      .device_resident_drav = false,
      .tokenizer_json = std::move(assets.tokenizer_json),
      .tokenizer_config_json = std::move(assets.tokenizer_config_json),
      .mtp = std::move(mtp),
  };
}

}  // namespace quarvel
