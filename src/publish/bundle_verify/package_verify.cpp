/*
 * Checks one package file against the values expected of it, from the cheapest test to the
 * dearest: file type and length, strict reopening, identity, optional tensor count, then byte
 * counts. The first mismatch ends the check, so the order also decides which error a file with
 * several faults reports. On success the caller gets the measured values.
 */
#include <utility>

#include "publish/bundle_verify/package_verify.hpp"
#include "format/drav_v2_reader.hpp"
#include "nn/model/bundle_admission.hpp"
#include "platform/fs.hpp"

namespace quarvel {

Result<VerifiedPackageFile, BundleVerifyError> verify_drav_v2_package_file(
    std::string_view path, std::string_view expected_package_id, std::uint64_t expected_serialized_bytes,
    std::uint64_t expected_resident_bytes, std::optional<std::uint64_t> expected_tensors) {
  using E = BundleVerifyError;
  using K = E::Kind;
  // The inspection does not follow links, so a symbolic link is seen as itself and fails the
  // regular-file test even when its target is a good package.
  const auto inspected = lstat_identity(path);
  if (!inspected) return unexpected(E::io_failure(K::InspectPackage, inspected.error()));
  if (!inspected->is_regular()) return unexpected(E::of(K::PackageNotRegular));
  // The length is the manifest's cheapest claim: a wrong file is refused before it is read.
  if (inspected->size != expected_serialized_bytes) {
    return unexpected(E::with_values(K::PackageLength, {inspected->size, expected_serialized_bytes}));
  }
  // The path may have changed since the inspection, so links are refused again at the open.
  auto file = open_read(path, Follow::NoLinks);
  if (!file) return unexpected(E::io_failure(K::OpenPackage, file.error()));
  // The reader takes over the file handle; everything measured below comes from this opened file.
  auto reader = DravV2PackageReader::new_strict(std::move(*file));
  if (!reader) return unexpected(E::with_text(K::PackageReader, reader.error().message()));
  std::string identity = reader->package_id().to_string();
  // Compared as printed text, so the expected id must be in the exact form to_string produces.
  if (identity != expected_package_id) {
    return unexpected(E::with_text(K::PackageIdentity, std::move(identity), std::string(expected_package_id)));
  }
  const auto ledger = reader->indexed_runtime_ledger();
  if (!ledger) return unexpected(E::with_text(K::PackageReader, ledger.error().message()));
  // The runtime ledger has no tensor field of its own: the count is the reader's index.
  const std::uint64_t tensors = reader->tensor_count();
  // With no expected count the test is skipped, and the count is not part of the result either.
  if (expected_tensors && tensors != *expected_tensors) {
    return unexpected(E::with_values(K::PackageTensorCount, {tensors, *expected_tensors}));
  }
  const std::uint64_t serialized = reader->file_length();
  const std::uint64_t resident = ledger->resident_bytes;
  // The length is tested again because the earlier one came from the path, while this one comes
  // from the reader. Either mismatch reports all four numbers.
  if (serialized != expected_serialized_bytes || resident != expected_resident_bytes) {
    return unexpected(E::with_values(
        K::PackageLedger, {serialized, resident, expected_serialized_bytes, expected_resident_bytes}));
  }
  return VerifiedPackageFile{std::move(identity), std::string(packing_text(reader->codec())), serialized, resident};
}

}  // namespace quarvel
