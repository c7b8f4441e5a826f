/*
 * Checks that an admitted pair of packages still agrees with its receipt, at two levels of cost.
 * verify_current reads the admission receipt through a newly opened selection store and hands it
 * to verify_admission_records, which stages both payloads and measures them again. The two
 * verify_cheap_current methods compare receipts, bindings and the seal instead, and the one on the
 * allocated store also closes the full record check. The first failure ends a check, so within the
 * record check the descriptor comparisons come before the payload copies.
 */
#include "campaign/package_admission/admission_verification.hpp"

#include "campaign/selected_allocation/allocation_map_record.hpp"
#include "campaign/package_admission/package_pair.hpp"
#include "campaign/selected_allocation/selected_allocation_receipt.hpp"

namespace quarvel {
namespace {

using E = Qwen36PackageAdmissionError;
using W = Qwen36TensorWorkError;
using enum DravV2Profile;

// What the strict reader measured must be what the receipt admitted.
Result<void, E> check_measured(DravV2PackageReader& reader, const Qwen36PackageProfileReceipt& admitted) {
  if (reader.package_id() != admitted.package_id || reader.package_ledger() != admitted.package_ledger) {
    return unexpected(E::mismatch("package admission measured ledger"));
  }
  return {};
}

// Kept apart from check_measured because obtaining this ledger can itself fail; profile then tells
// the caller which of the two packages could not be read. A ledger that reads well but differs
// gives the same mismatch as there.
Result<void, E> check_runtime(DravV2PackageReader& reader, const Qwen36PackageProfileReceipt& admitted,
                              DravV2Profile profile) {
  auto runtime = reader.indexed_runtime_ledger();
  if (!runtime) return unexpected(E::read(profile, std::move(runtime).error()));
  if (*runtime != admitted.runtime_ledger) return unexpected(E::mismatch("package admission measured ledger"));
  return {};
}

}  // namespace

// The steps depend on each other: chunks are pushed during the read, finish closes the file at the
// recorded payload length, and bind ties it to the admitted package id. A failed push is returned
// through the visitor, and any error leaves before a StagedPackage is handed out.
Result<StagedPackage, E> stage_record(const TensorWorkStore& selection_store,
                                      const Qwen36PackageProfileReceipt& receipt, DravV2Profile profile) {
  QV_ASSIGN_OR_RETURN(StagedPackage staged,
                      StagedPackage::empty(selection_store.temporary(), package_record_name(profile), profile));
  // The verified read checks the record whole (length, prefix, payload digest, identity and
  // an unchanged file) while each chunk lands in the staged file.
  QV_TRY(selection_store.try_visit_verified(
      receipt.record, [&staged](std::span<const std::uint8_t> chunk) -> Result<void, E> { return staged.push(chunk); }));
  QV_TRY(staged.finish(receipt.record.info.payload_length));
  QV_TRY(staged.bind(receipt.package_id));
  return staged;
}

// Needs the selection the receipt was made for, and a store from which both records can be read.
// The receipt is taken as given; comparing it with the one on disk is left to verify_current.
Result<void, E> verify_admission_records(const Qwen36AllocatedCampaignStore& selection,
                                         const TensorWorkStore& selection_store,
                                         const Qwen36PackageAdmissionReceipt& receipt) {
  const Qwen36SelectedAllocationReceipt& selected = selection.receipt();
  QV_TRY(validate_admission_binding(receipt, selected));
  for (const DravV2Profile profile : {CompactV1, NearLosslessV1}) {
    const Qwen36PackageProfileReceipt& admitted = profile == CompactV1 ? receipt.compact : receipt.near_lossless;
    // The expected descriptor is rebuilt from the selection and the admitted identity and ledgers,
    // then compared with the stored one. Both profiles pass this before either payload is copied,
    // so a wrong descriptor costs no staging.
    QV_ASSIGN_OR_RETURN(const TensorRecordSpec spec,
                        package_record_spec(selected, profile, admitted.package_id, admitted.package_ledger,
                                            admitted.runtime_ledger));
    if (!admitted.record.matches_spec(spec)) return unexpected(E::mismatch("package admission record descriptor"));
  }
  QV_ASSIGN_OR_RETURN(const StagedPackage compact_copy, stage_record(selection_store, receipt.compact, CompactV1));
  QV_ASSIGN_OR_RETURN(const StagedPackage near_copy, stage_record(selection_store, receipt.near_lossless, NearLosslessV1));
  // The readers are declared after the copies they read, so they are destroyed first.
  QV_ASSIGN_OR_RETURN(DravV2PackageReader compact, compact_copy.strict_reader());
  QV_ASSIGN_OR_RETURN(DravV2PackageReader near_lossless, near_copy.strict_reader());
  QV_TRY(check_measured(compact, receipt.compact));
  QV_TRY(check_measured(near_lossless, receipt.near_lossless));
  QV_TRY(check_runtime(compact, receipt.compact, CompactV1));
  QV_TRY(check_runtime(near_lossless, receipt.near_lossless, NearLosslessV1));
  // Each package has matched its own receipt by now; this step checks the two against each other
  // and the selection.
  QV_TRY(validate_package_pair(selection, selection_store, compact, near_lossless));
  // Asked after the last step that uses the readers, so that a copy altered during any of the
  // checks above is still noticed.
  if (auto same = compact.verify_unchanged(); !same) return unexpected(E::read(CompactV1, std::move(same).error()));
  if (auto same = near_lossless.verify_unchanged(); !same) return unexpected(E::read(NearLosslessV1, std::move(same).error()));
  // The selection is looked at again at the end, since its files could have changed while the
  // payloads were being read.
  QV_TRY(selection.verify_cheap_current());
  return {};
}

Result<void, E> Qwen36PackageAdmittedCampaignStore::verify_current() const {
  const Qwen36AdditiveCampaignStore& campaign = selection_.campaign();
  QV_TRY(campaign.verify_selected_allocation_receipt(selection_.receipt(), selection_.completion()));
  // Opens the store anew and does not use the held selection_store_, so the receipt and records
  // come from what the campaign's directories hold now.
  QV_ASSIGN_OR_RETURN(const Qwen36SelectionStore fresh, campaign.open_selection_store());
  QV_ASSIGN_OR_RETURN(const Qwen36PackageAdmissionReceipt on_disk, read_admission(fresh.admission_path()));
  if (on_disk != receipt_) return unexpected(E::mismatch("package admission receipt"));
  QV_TRY(validate_admission_binding(on_disk, selection_.receipt()));
  QV_TRY(verify_admission_records(selection_, fresh.store, on_disk));
  // Validated last, so the directories must still be the pinned ones after the long record check.
  QV_TRY(validate_directories(fresh.pins));
  return {};
}

Result<void, E> Qwen36PackageAdmittedCampaignStore::verify_cheap_current() const {
  // The same three validations run again at the end. The reads between them go by path, and the
  // pair of checks ties those reads to the pinned directories and record files.
  QV_TRY(validate_directories(selection_store_.pins));
  QV_TRY(compact_.validate());
  QV_TRY(near_lossless_.validate());
  QV_ASSIGN_OR_RETURN(const Qwen36PackageAdmissionReceipt admission, read_admission(selection_store_.admission_path()));
  if (admission != receipt_) return unexpected(E::mismatch("package admission cheap receipt check"));
  // Equality with the held selection receipt stands in for the binding checks, which are not
  // repeated here.
  QV_ASSIGN_OR_RETURN(const Qwen36SelectedAllocationReceipt selected,
                      read_selection_receipt(selection_store_.receipt_path()));
  if (selected != selection_.receipt()) return unexpected(E::mismatch("package admission cheap receipt check"));
  QV_TRY(selection_.campaign().verify_completion_receipt(selection_.completion()));
  QV_TRY(validate_directories(selection_store_.pins));
  QV_TRY(compact_.validate());
  QV_TRY(near_lossless_.validate());
  return {};
}

Result<void, Qwen36TensorWorkError> Qwen36AllocatedCampaignStore::verify_cheap_current() const {
  // The qualification is needed: inside its own initializer, plain campaign would already name the
  // local reference and not the method.
  const Qwen36AdditiveCampaignStore& campaign = this->campaign();
  QV_ASSIGN_OR_RETURN(const Qwen36SelectionStore fresh, campaign.open_selection_store());
  QV_ASSIGN_OR_RETURN(const Qwen36SelectedAllocationReceipt on_disk, read_selection_receipt(fresh.receipt_path()));
  if (on_disk != receipt()) return unexpected(W::mismatch("selected allocation receipt"));
  // Binds the receipt to the held completion and campaign identity; the map records are then
  // checked by descriptor only, and the seal comes last.
  QV_TRY(validate_receipt_binding(on_disk, completion(), campaign.campaign_id().bytes()));
  QV_TRY(validate_map_record_descriptors(on_disk));
  return campaign.verify_completion_receipt(completion());
}

}  // namespace quarvel
