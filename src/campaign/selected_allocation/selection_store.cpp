/*
 * Opens, verifies and sweeps the selection directory inside a campaign directory. An opening
 * ensures the directory exists, clears its temporary area and pins three directories. The two
 * readers then decode the receipt, check it against the sealed completion, and only after that
 * follow its record receipts into the store. They validate the pins once more after the record
 * work, before reporting success. The sweep is handed a root and a store instead, takes the
 * receipts on disk as its list of live records and removes the rest.
 */
#include "campaign/selected_allocation/selection_store.hpp"

#include "campaign/selected_allocation/allocation_identity.hpp"
#include "campaign/selected_allocation/allocation_map_record.hpp"
#include "campaign/package_admission/package_admission_receipt.hpp"
#include "platform/alloc.hpp"
#include "platform/fs.hpp"

namespace quarvel {
namespace {

using E = Qwen36TensorWorkError;

}  // namespace

std::string Qwen36SelectionStore::receipt_path() const { return join_path(root, kQwen36SelectionReceiptFile); }
std::string Qwen36SelectionStore::admission_path() const { return join_path(root, kQwen36AdmissionReceiptFile); }

// The campaign must be current before the directory is touched and again once the pins are held,
// so a campaign that stops being current during the opening yields an error and no store.
Result<Qwen36SelectionStore, Qwen36TensorWorkError> Qwen36AdditiveCampaignStore::open_selection_store() const {
  QV_TRY(ensure_current());
  const std::string root = join_path(campaign_dir(), kQwen36SelectionDirectory);
  QV_TRY_MAP(TensorWorkStore::ensure_durable_directory(root, "selected allocation directory"), E::store);
  auto opened = TensorWorkStore::open(root);
  if (!opened) return unexpected(E::store(std::move(opened).error()));
  TensorWorkStore store = std::move(*opened);
  // Staged files of a running binding or materialisation live here too; they are used only
  // through their open descriptors, so emptying the directory under them is harmless.
  QV_TRY_MAP(store.scavenge_temporary(), E::store);
  // The order root, objects, temporary is the one the pins member documents. Room for three is
  // reserved first, so that an allocation failure comes back as an error value and does not arise
  // in push_back.
  std::vector<PinnedDirectory> pins;
  QV_TRY_MAP(try_reserve_exact(pins, 3), E::from_alloc);
  for (const std::string& dir : {root, store.objects(), store.temporary()}) {
    QV_ASSIGN_OR_RETURN(PinnedDirectory pin, PinnedDirectory::pin(dir));
    pins.push_back(std::move(pin));
  }
  // The pins were taken one after another, so they are validated as a group once all three exist.
  QV_TRY(validate_directories(pins));
  QV_TRY(ensure_current());
  return Qwen36SelectionStore{root, std::move(store), std::move(pins)};
}

// Trust is built up in order: the completion verifies, the receipt binds to it, the map
// descriptors pass, and then the map records are checked against the masters and the sealed
// manifest. A later step relies on what the earlier ones established.
Result<Qwen36AllocatedCampaignStore, Qwen36TensorWorkError> Qwen36AdditiveCampaignStore::reopen_selected_allocation() {
  QV_ASSIGN_OR_RETURN(VerifiedCompletion sealed, require_complete_verified(FixedCampaignMode::computed()));
  QV_ASSIGN_OR_RETURN(const Qwen36SelectionStore selection, open_selection_store());
  QV_ASSIGN_OR_RETURN(Qwen36SelectedAllocationReceipt receipt, read_selection_receipt(selection.receipt_path()));
  QV_TRY(validate_receipt_binding(receipt, sealed.receipt, campaign_id().bytes()));
  QV_TRY(validate_map_record_descriptors(receipt));
  QV_TRY(verify_map_records(*this, selection.store, spec().masters(), sealed.manifest.receipts, receipt,
                            sealed.receipt));
  // The completion was verified at the start. It is verified again after the record work, so the
  // value returned does not rest on a seal that changed meanwhile.
  QV_TRY(verify_completion_receipt(sealed.receipt));
  QV_TRY(validate_directories(selection.pins));
  return Qwen36AllocatedCampaignStore(std::move(receipt), *this, std::move(sealed.receipt));
}

// Takes the same walk as reopen_selected_allocation, but against values the caller already holds:
// the completion and the receipt on disk must both equal them, and success carries no value.
Result<void, Qwen36TensorWorkError> Qwen36AdditiveCampaignStore::verify_selected_allocation_receipt(
    const Qwen36SelectedAllocationReceipt& expected, const Qwen36CompleteWorkspaceReceipt& completion) const {
  QV_ASSIGN_OR_RETURN(const VerifiedCompletion sealed, require_complete_verified(FixedCampaignMode::computed()));
  if (sealed.receipt != completion) return unexpected(E::mismatch("selected allocation parent completion"));
  QV_ASSIGN_OR_RETURN(const Qwen36SelectionStore selection, open_selection_store());
  QV_ASSIGN_OR_RETURN(const Qwen36SelectedAllocationReceipt receipt, read_selection_receipt(selection.receipt_path()));
  // The defaulted comparison covers all fields, the selection id and both profile receipts
  // included.
  if (receipt != expected) return unexpected(E::mismatch("selected allocation receipt"));
  QV_TRY(validate_receipt_binding(receipt, completion, campaign_id().bytes()));
  QV_TRY(validate_map_record_descriptors(receipt));
  QV_TRY(verify_map_records(*this, selection.store, spec().masters(), sealed.manifest.receipts, receipt, completion));
  QV_TRY(validate_directories(selection.pins));
  return verify_completion_receipt(completion);
}

Result<void, Qwen36TensorWorkError> reclaim_selection_orphans(std::string_view root, const TensorWorkStore& store,
                                                              const std::optional<SelectionParentBinding>& parent) {
  const std::string receipt_path = join_path(root, kQwen36SelectionReceiptFile);
  const std::string admission_path = join_path(root, kQwen36AdmissionReceiptFile);
  std::vector<ContentId> live;
  // At most four records can be live, two allocation maps and two packages, so the pushes in
  // verify_live never reallocate.
  QV_TRY_MAP(try_reserve_exact(live, 4), E::from_alloc);
  // A record joins the live list after it opens verified. One that fails ends the sweep with an
  // error; leaving it off the list would have it removed as an orphan.
  const auto verify_live = [&](const TensorRecordReceipt& record) -> Result<void, E> {
    QV_TRY_MAP(store.open_verified(record), E::store);
    live.push_back(record.content_id);
    return {};
  };

  // Only NotFound counts as absence. Another inspection failure must stop the sweep, because
  // taking an unreadable receipt for a missing one would leave its records unlisted and open to
  // removal.
  if (auto seen = lstat_identity(receipt_path); !seen) {
    if (seen.error().kind != IoErrorKind::NotFound) {
      return unexpected(E::work_io("inspect selected allocation manifest", seen.error()));
    }
    // An admission without its selection names records no selection keeps alive; removing
    // them would leave it naming nothing. Report it and keep everything.
    if (auto admission = lstat_identity(admission_path); admission) {
      return unexpected(E::corrupt("selected allocation manifest"));
    } else if (admission.error().kind != IoErrorKind::NotFound) {
      return unexpected(E::work_io("inspect selected package admission", admission.error()));
    }
  } else {
    QV_ASSIGN_OR_RETURN(const Qwen36SelectedAllocationReceipt receipt, read_selection_receipt(receipt_path));
    // Without a parent the receipt is still decoded strictly, but there is no seal to compare it
    // with, so its binding and descriptors are not examined.
    if (parent) {
      QV_TRY(validate_receipt_binding(receipt, parent->completion, parent->campaign_id.bytes()));
      QV_TRY(validate_map_record_descriptors(receipt));
    }
    QV_TRY(verify_live(receipt.compact.record));
    QV_TRY(verify_live(receipt.near_lossless.record));
    if (auto admission = lstat_identity(admission_path); !admission) {
      if (admission.error().kind != IoErrorKind::NotFound) {
        return unexpected(E::work_io("inspect selected package admission", admission.error()));
      }
    } else if (!admission->is_regular()) {
      return unexpected(E::invalid("selected package admission"));
    } else {
      QV_ASSIGN_OR_RETURN(const Qwen36PackageAdmissionReceipt packages, read_admission(admission_path));
      QV_TRY(verify_live(packages.compact.record));
      QV_TRY(verify_live(packages.near_lossless.record));
    }
  }
  // With neither receipt on disk the live list is empty and all records count as unreferenced.
  // Preparing is a separate step, so its failure returns before the commit is called.
  auto orphans = store.prepare_unreferenced_scavenge(live);
  if (!orphans) return unexpected(E::store(std::move(orphans).error()));
  QV_TRY_MAP(TensorWorkStore::commit_unreferenced_scavenge(std::move(*orphans)), E::store);
  return {};
}

}  // namespace quarvel
