// The PTQ package stage: from a sealed master campaign to two admitted DRAV V2 packages,
// "compact-v1" nested in "near-lossless-v1" under four byte ceilings, each copied byte for
// byte out of the campaign's selection store into a writer of the caller's.
//
// Selection, materialisation and admission belong to the campaign; this stage fixes the
// identities they answer to, runs them in order (each reuses what is durable) and exports.
// An export trusts nothing it holds: the cheap currency check runs first, and the copy
// re-proves the record (prefix, payload digest, content identity, length) in the same pass
// that writes it; the full re-verification of the campaign runs once, after the second copy.
// The writers are written from offset 0 and never seeked, synced or closed: they are the
// caller's files, and the caller discards them when the stage fails.
#pragma once

#include <concepts>
#include <cstdint>
#include <span>
#include <utility>

#include "store/content_id/content_id.hpp"
#include "evidence/qwen36_ptq_evidence/qwen36_ptq_evidence_directory.hpp"
#include "campaign/qwen36_ptq/qwen36_ptq_master_stage.hpp"
#include "campaign/qwen36_ptq/qwen36_ptq_package_error.hpp"
#include "store/qwen36_source_admission/qwen36_admitted_source.hpp"
#include "campaign/additive_master/qwen36_additive_campaign_store.hpp"
#include "campaign/additive_master/qwen36_complete_manifest.hpp"
#include "store/qwen36_workspace/qwen36_tensor_work_store.hpp"
#include "campaign/package_admission/admission_verification.hpp"
#include "campaign/package_admission/package_admission_receipt.hpp"
#include "format/drav_v2_codec.hpp"
#include "format/identity.hpp"
#include "format/physical_bytes.hpp"
#include "platform/fs.hpp"
#include "platform/io_error.hpp"
#include "platform/result.hpp"
#include "quantize/drav_profile.hpp"
#include "quantize/tensor_fit.hpp"

namespace quarvel {

// The four package byte ceilings, always in this order. The caller guarantees that all are
// positive and that each compact ceiling is at most its near-lossless one; the selection's
// definition refuses them otherwise.
struct Qwen36PackageCeilings {
  std::uint64_t compact_max_bytes = 0;
  std::uint64_t compact_max_resident_bytes = 0;
  std::uint64_t near_lossless_max_bytes = 0;
  std::uint64_t near_lossless_max_resident_bytes = 0;

  PhysicalBytes compact() const { return {compact_max_bytes, compact_max_resident_bytes}; }
  PhysicalBytes near_lossless() const { return {near_lossless_max_bytes, near_lossless_max_resident_bytes}; }
  friend bool operator==(const Qwen36PackageCeilings&, const Qwen36PackageCeilings&) = default;
};

// What the stage yields: the campaign's package admission receipt and the completion
// receipt of the sealed campaign it was admitted under.
class Qwen36PtqPackagesReceipt {
 public:
  Qwen36PtqPackagesReceipt(Qwen36PackageAdmissionReceipt admission, Qwen36CompleteWorkspaceReceipt completion)
      : admission_(std::move(admission)), completion_(std::move(completion)) {}

  const Qwen36PackageAdmissionReceipt& admission() const { return admission_; }
  const Qwen36CompleteWorkspaceReceipt& completion() const { return completion_; }

  const ContentId& completion_id() const { return completion_.completion_id; }
  const ContentId& campaign_id() const { return completion_.campaign_id; }
  // The selected allocation record the admission is bound to.
  ContentId selection_id() const { return ContentId(admission_.selection_id); }
  const ContentId& admission_id() const { return admission_.admission_id; }
  const Digest32& source_model_id() const { return completion_.source_model_id; }

  const Qwen36PackageProfileReceipt& profile(DravV2Profile profile) const {
    return profile == DravV2Profile::CompactV1 ? admission_.compact : admission_.near_lossless;
  }
  const PackageId& package_id(DravV2Profile p) const { return profile(p).package_id; }
  // The package file's length.
  std::uint64_t serialized_bytes(DravV2Profile p) const { return profile(p).package_ledger.total_bytes; }
  // What the loaded package holds: the sum of its tensors' runtime ledgers.
  std::uint64_t resident_bytes(DravV2Profile p) const { return profile(p).runtime_ledger.resident_bytes; }

  friend bool operator==(const Qwen36PtqPackagesReceipt&, const Qwen36PtqPackagesReceipt&) = default;

 private:
  Qwen36PackageAdmissionReceipt admission_;
  Qwen36CompleteWorkspaceReceipt completion_;
};

// An output of the stage: anything that writes a whole chunk or fails with the system's error.
template <class W>
concept Qwen36PackageWriter = requires(W& writer, std::span<const std::uint8_t> bytes) {
  { writer.write_all(bytes) } -> std::same_as<Result<void, IoError>>;
};

// The writer over an open file (borrowed): each chunk at the file's position, interrupted and
// short writes retried, a write of nothing WriteZero.
class FileSink {
 public:
  explicit FileSink(const File& file) : file_(&file) {}
  Result<void, IoError> write_all(std::span<const std::uint8_t> bytes) { return quarvel::write_all(*file_, bytes); }

 private:
  const File* file_;
};

// Steps one to four of the stage: the allocator identity and the recipe identity of the
// completion, the packing and the ceilings; the selection definition over the campaign's
// masters and the selection itself (reused when one was recorded under an equal definition;
// Allocation on failure); materialisation and admission of both packages (reused when
// admitted before; Admission on failure). The result borrows `campaign`.
Result<Qwen36PackageAdmittedCampaignStore, Qwen36PtqPackageError> admit_qwen36_ptq_packages(
    Qwen36AdditiveCampaignStore& campaign, const Qwen36CompleteWorkspaceReceipt& completion, DravV2Codec packing,
    const Qwen36PackageCeilings& ceilings);

namespace qwen36_package_stage_detail {

// A borrowed writer of any type, so the stage itself is compiled once.
class WriterRef {
 public:
  template <Qwen36PackageWriter W>
  explicit WriterRef(W& writer)
      : writer_(&writer), call_([](void* w, std::span<const std::uint8_t> bytes) {
          return static_cast<W*>(w)->write_all(bytes);
        }) {}
  Result<void, IoError> write_all(std::span<const std::uint8_t> bytes) const { return call_(writer_, bytes); }

 private:
  void* writer_;
  Result<void, IoError> (*call_)(void*, std::span<const std::uint8_t>);
};

Result<void, Qwen36PtqPackageError> export_admitted_package(const Qwen36PackageAdmittedCampaignStore& admitted,
                                                            DravV2Profile profile, WriterRef writer,
                                                            bool verify_after);
Result<Qwen36PtqPackagesReceipt, Qwen36PtqPackageError> run_package_stage(
    Qwen36AdditiveCampaignStore& campaign, const Qwen36CompleteWorkspaceReceipt& completion, DravV2Codec packing,
    const Qwen36PackageCeilings& ceilings, WriterRef compact, WriterRef near_lossless);

}  // namespace qwen36_package_stage_detail

// Copies the admitted package of `profile` into `writer`: the cheap currency check, a fresh
// selection store, the record opened at the path its receipt names and copied while it is
// proven whole, and, when `verify_after`, the full re-verification of the campaign. A failing
// writer is Export (profile, "write", the kind); every other failure is Admission.
template <Qwen36PackageWriter W>
Result<void, Qwen36PtqPackageError> export_admitted_package(const Qwen36PackageAdmittedCampaignStore& admitted,
                                                            DravV2Profile profile, W& writer, bool verify_after) {
  return qwen36_package_stage_detail::export_admitted_package(admitted, profile,
                                                              qwen36_package_stage_detail::WriterRef(writer),
                                                              verify_after);
}

// The package stage over a sealed campaign (open and locked) and its completion receipt:
// the allocator and recipe identities, the selection definition and the selection (both
// Allocation on failure), materialisation and admission (Admission), the compact export,
// then the near-lossless one with the full re-verification after it.
template <Qwen36PackageWriter CompactWriter, Qwen36PackageWriter NearWriter>
Result<Qwen36PtqPackagesReceipt, Qwen36PtqPackageError> qwen36_ptq_package_stage(
    Qwen36AdditiveCampaignStore& campaign, const Qwen36CompleteWorkspaceReceipt& completion, DravV2Codec packing,
    const Qwen36PackageCeilings& ceilings, CompactWriter& compact, NearWriter& near_lossless) {
  using qwen36_package_stage_detail::WriterRef;
  return qwen36_package_stage_detail::run_package_stage(campaign, completion, packing, ceilings, WriterRef(compact),
                                                        WriterRef(near_lossless));
}

// The package stage as the continuation of the master stage: what it captures (borrowed).
template <Qwen36PackageWriter CompactWriter, Qwen36PackageWriter NearWriter>
auto qwen36_ptq_package_continuation(DravV2Codec packing, const Qwen36PackageCeilings& ceilings,
                                     CompactWriter& compact, NearWriter& near_lossless) {
  return [packing, &ceilings, &compact, &near_lossless](Qwen36AdditiveCampaignStore& campaign,
                                                        const Qwen36CompleteWorkspaceReceipt& completion) {
    return qwen36_ptq_package_stage(campaign, completion, packing, ceilings, compact, near_lossless);
  };
}

// The master stage of the admitted source (a sealed campaign reused when one matches), then
// the package stage while the campaign stays locked. Master-stage failures are Driver.
template <Qwen36PackageWriter CompactWriter, Qwen36PackageWriter NearWriter>
Result<Qwen36PtqPackagesReceipt, Qwen36PtqPackageError> reconcile_qwen36_ptq_packages(
    Qwen36AdmittedSource& source, const Qwen36PtqEvidenceDirectory& evidence, const TensorMasterFitConfig& config,
    DravV2Codec packing, const Qwen36PackageCeilings& ceilings, CompactWriter& compact, NearWriter& near_lossless) {
  return with_reconciled_qwen36_ptq_campaign(source, evidence, config,
                                             qwen36_ptq_package_continuation(packing, ceilings, compact, near_lossless));
}

// The same over an opened workspace with its source model identity and source reader (the
// workspace is borrowed and must outlive the call).
template <Qwen36PackageWriter CompactWriter, Qwen36PackageWriter NearWriter>
Result<Qwen36PtqPackagesReceipt, Qwen36PtqPackageError> reconcile_qwen36_ptq_packages_in_workspace(
    const Qwen36TensorWorkStore& workspace, const Digest32& source_model_id, const Qwen36SourceWeightReader& read,
    const Qwen36PtqEvidenceDirectory& evidence, const TensorMasterFitConfig& config, DravV2Codec packing,
    const Qwen36PackageCeilings& ceilings, CompactWriter& compact, NearWriter& near_lossless) {
  return with_reconciled_qwen36_ptq_workspace(workspace, source_model_id, read, evidence, config,
                                              qwen36_ptq_package_continuation(packing, ceilings, compact, near_lossless));
}

}  // namespace quarvel
