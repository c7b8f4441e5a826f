// The selection store of a sealed campaign: a second content-addressed store in the campaign
// directory (`selected-allocation`) holding the selected allocation receipt, the package
// admission receipt and the records both name. Opening it pins its three directories;
// reopening a bound selection re-derives everything from the seal and the masters before it
// trusts the receipt; reclamation removes the records no receipt on disk names.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/content_id/content_id.hpp"
#include "campaign/additive_master/qwen36_additive_campaign_store.hpp"
#include "campaign/additive_master/qwen36_complete_manifest.hpp"
#include "store/qwen36_workspace/qwen36_tensor_work_error.hpp"
#include "campaign/selected_allocation/selected_allocation_receipt.hpp"
#include "store/tensor_work_store/tensor_work_store.hpp"
#include "platform/result.hpp"

namespace quarvel {

class Qwen36PackageAdmittedCampaignStore;
struct Qwen36PackageAdmissionError;
class StagedPackage;

// The opened selection store: its root, its work store and the pins of the root, `objects`
// and `.tmp`, in that order.
struct Qwen36SelectionStore {
  std::string root;
  TensorWorkStore store;
  std::vector<PinnedDirectory> pins;

  std::string receipt_path() const;    // selected-allocation.qv36a
  std::string admission_path() const;  // package-admission.qv36p
};

// A bound selection: its receipt, the open campaign it belongs to (borrowed: the campaign
// store must outlive this value) and the completion receipt it was bound or reopened under.
// It holds no part of the selection store; every later operation opens that again.
class Qwen36AllocatedCampaignStore {
 public:
  Qwen36AllocatedCampaignStore(Qwen36SelectedAllocationReceipt receipt, Qwen36AdditiveCampaignStore& campaign,
                               Qwen36CompleteWorkspaceReceipt completion)
      : receipt_(std::move(receipt)), campaign_(&campaign), completion_(std::move(completion)) {}

  const Qwen36SelectedAllocationReceipt& receipt() const { return receipt_; }
  Qwen36AdditiveCampaignStore& campaign() const { return *campaign_; }
  const Qwen36CompleteWorkspaceReceipt& completion() const { return completion_; }

  // The cheap currency check of a bound selection (package_admission/admission_verification.cpp):
  // a fresh selection store, the receipt on disk equal to the held one (Mismatch "selected
  // allocation receipt") and bound, its map descriptors, and the seal. No payload is read.
  Result<void, Qwen36TensorWorkError> verify_cheap_current() const;

  // --- the two profile packages (package_admission/package_materialization.cpp) ---

  // What the package stage calls once per run: the admitted pair reopened when an admission
  // receipt is on disk (no master is read then, and a receipt that no longer verifies is a
  // failure, never a rebuild), else both packages written from the sealed masters and admitted.
  Result<Qwen36PackageAdmittedCampaignStore, Qwen36PackageAdmissionError> reopen_or_materialize_packages() const;
  // Both packages in one pass over the sealed masters into staged files of the selection
  // store's `.tmp`, under the campaign's mutation guard, then admitted. The staged files go
  // with the call, whatever its outcome.
  Result<Qwen36PackageAdmittedCampaignStore, Qwen36PackageAdmissionError> materialize_and_admit_packages() const;
  // The admitted pair re-derived from the durable records alone.
  Result<Qwen36PackageAdmittedCampaignStore, Qwen36PackageAdmissionError> reopen_package_admission() const;
  // Strict reopen and pair validation of both staged packages, their publication as package
  // records (CompactV1 first), and the admission receipt written last, exactly once.
  Result<Qwen36PackageAdmittedCampaignStore, Qwen36PackageAdmissionError> admit_staged_packages(
      Qwen36SelectionStore selection_store, StagedPackage compact, StagedPackage near_lossless) const;

 private:
  Qwen36SelectedAllocationReceipt receipt_;
  Qwen36AdditiveCampaignStore* campaign_;
  Qwen36CompleteWorkspaceReceipt completion_;
};

// The seal a reclamation checks the selection receipt against, with the open campaign's id.
struct SelectionParentBinding {
  Qwen36CompleteWorkspaceReceipt completion;
  ContentId campaign_id;
};

// Removes every record of the selection store that neither receipt on disk names, after the
// receipts were read strictly (and bound to `parent` when given) and every live record was
// verified whole (a failure there is Store); nothing is removed before every check passed. A
// package admission receipt without a selection receipt is Corrupt "selected allocation
// manifest": the admission would name records this sweep must not keep.
Result<void, Qwen36TensorWorkError> reclaim_selection_orphans(std::string_view root, const TensorWorkStore& store,
                                                              const std::optional<SelectionParentBinding>& parent);

}  // namespace quarvel
