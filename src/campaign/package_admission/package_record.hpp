// The package records of a selection store: each admitted package file, byte for byte, as a
// content-addressed tensor work record whose schema metadata binds it to the selection, the
// admission receipt built from the two records, its binding check, and the file-status pins
// that let a later currency check prove the admitted record files were never touched.
//
// Record descriptor (schema metadata, 348 bytes, little-endian, no checksum of its own):
//    0 magic "QDQ36PR\0"   8 u16 version 1   10 u8 profile (1 CompactV1, 2 NearLosslessV1)
//   11 u8 the package codec's header tag   12 selection id   44 completion id   76 spec id
//  108 package id   140 package ledger (128 bytes)   268 runtime ledger (80 bytes)
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "campaign/package_admission/package_admission_error.hpp"
#include "campaign/package_admission/package_admission_receipt.hpp"
#include "campaign/package_admission/staged_package.hpp"
#include "campaign/selected_allocation/selected_allocation_receipt.hpp"
#include "store/tensor_work_store/tensor_work_store.hpp"
#include "format/drav_v2_reader.hpp"
#include "platform/fs.hpp"

namespace quarvel {

inline constexpr std::size_t kQwen36PackageDescriptorBytes = 348;

// "drav-v2-compact.package" or "drav-v2-near-lossless.package": the record's name and the
// prefix of the profile's staged copies.
std::string_view package_record_name(DravV2Profile profile);

// The descriptor above.
std::array<std::uint8_t, kQwen36PackageDescriptorBytes> package_record_descriptor(
    const Qwen36SelectedAllocationReceipt& selection, DravV2Profile profile, const PackageId& package_id,
    const DravV2PackageLedger& package_ledger, const Qwen36PackageRuntimeLedger& runtime_ledger);

// The record declaration of one profile's package: kind id, provenance (source model,
// package id), name, shape [serialized bytes], the descriptor and the payload length; a
// declaration the store refuses is Store.
Result<TensorRecordSpec, Qwen36PackageAdmissionError> package_record_spec(
    const Qwen36SelectedAllocationReceipt& selection, DravV2Profile profile, const PackageId& package_id,
    const DravV2PackageLedger& package_ledger, const Qwen36PackageRuntimeLedger& runtime_ledger);

// Publishes the staged package `reader` was opened strictly on as that profile's record of
// `store`, copying it once in 64 KiB chunks while its package id, payload digest and content
// identity are computed; a staged file whose length or bytes moved since the reopen is
// refused, and nothing but a completed record is left behind.
Result<Qwen36PackageProfileReceipt, Qwen36PackageAdmissionError> publish_staged_profile(
    const TensorWorkStore& store, const Qwen36SelectedAllocationReceipt& selection, DravV2Profile profile,
    StagedPackage& staged, const DravV2PackageReader& reader);

// The eight bound digests, both ceilings and both present-plane totals agree with the
// selection, else Mismatch "package admission selection binding".
Result<void, Qwen36PackageAdmissionError> validate_admission_binding(const Qwen36PackageAdmissionReceipt& receipt,
                                                                     const Qwen36SelectedAllocationReceipt& selection);

// The file status of an admitted record when it was pinned: a later look that shows another
// device, inode, size, modification or status-change time is a changed record.
class PinnedPackageRecord {
 public:
  // lstat of `path` (Io "pin admitted package record"); a regular file of `record_length`
  // bytes, else Invalid "admitted package record".
  static Result<PinnedPackageRecord, Qwen36PackageAdmissionError> pin(std::string_view path,
                                                                      std::uint64_t record_length);
  // lstat again (Io "reinspect admitted package record"); anything moved is Invalid
  // "changed admitted package record".
  Result<void, Qwen36PackageAdmissionError> validate() const;

  const std::string& path() const { return path_; }
  const FileIdentity& status() const { return status_; }
  std::uint64_t record_length() const { return record_length_; }
  friend bool operator==(const PinnedPackageRecord&, const PinnedPackageRecord&) = default;

 private:
  PinnedPackageRecord(std::string path, const FileIdentity& status, std::uint64_t record_length)
      : path_(std::move(path)), status_(status), record_length_(record_length) {}

  std::string path_;
  FileIdentity status_;
  std::uint64_t record_length_ = 0;
};

// Pins the CompactV1 record, then the NearLosslessV1 record the receipt names.
Result<std::pair<PinnedPackageRecord, PinnedPackageRecord>, Qwen36PackageAdmissionError> pin_package_records(
    const TensorWorkStore& store, const Qwen36PackageAdmissionReceipt& receipt);

}  // namespace quarvel
