// Re-deriving an admitted package pair from what is durable. The full check copies both
// admitted records out of the selection store while verifying them, reopens the copies
// strictly and validates them as a pair against the selection and the sealed masters; the
// cheap checks compare file identities and re-read the small receipts, never touching a
// package or map payload, and run before every export of a profile.
#pragma once

#include <utility>

#include "campaign/package_admission/package_admission_error.hpp"
#include "campaign/package_admission/package_admission_receipt.hpp"
#include "campaign/package_admission/package_record.hpp"
#include "campaign/package_admission/staged_package.hpp"
#include "campaign/selected_allocation/selection_store.hpp"
#include "store/tensor_work_store/tensor_work_store.hpp"
#include "platform/result.hpp"

namespace quarvel {

// The admitted record's payload copied into a fresh staged package in the store's `.tmp`
// (named by the profile's record name) through the store's verified read, finished at the
// payload length and bound to the receipt's package id.
Result<StagedPackage, Qwen36PackageAdmissionError> stage_record(const TensorWorkStore& selection_store,
                                                                const Qwen36PackageProfileReceipt& receipt,
                                                                DravV2Profile profile);

// The full check of both admitted records: binding, record descriptors, staged copies,
// strict reopen, measured ledgers, pair validation, the copies unchanged, and the
// selection's own cheap check. The staged copies go with the call, whatever its outcome.
Result<void, Qwen36PackageAdmissionError> verify_admission_records(const Qwen36AllocatedCampaignStore& selection,
                                                                   const TensorWorkStore& selection_store,
                                                                   const Qwen36PackageAdmissionReceipt& receipt);

// A selection whose packages were admitted: the admission receipt, the selection store it was
// opened on with its directory pins, the pins of both record files and the bound selection
// (which borrows the open campaign store: that must outlive this value).
class Qwen36PackageAdmittedCampaignStore {
 public:
  Qwen36PackageAdmittedCampaignStore(Qwen36PackageAdmissionReceipt receipt, Qwen36SelectionStore selection_store,
                                     PinnedPackageRecord compact, PinnedPackageRecord near_lossless,
                                     Qwen36AllocatedCampaignStore selection)
      : receipt_(std::move(receipt)),
        selection_store_(std::move(selection_store)),
        compact_(std::move(compact)),
        near_lossless_(std::move(near_lossless)),
        selection_(std::move(selection)) {}

  const Qwen36PackageAdmissionReceipt& receipt() const { return receipt_; }
  const Qwen36SelectionStore& selection_store() const { return selection_store_; }
  const PinnedPackageRecord& compact_pin() const { return compact_; }
  const PinnedPackageRecord& near_lossless_pin() const { return near_lossless_; }
  const Qwen36AllocatedCampaignStore& selection() const { return selection_; }

  // The selection re-verified, a fresh selection store, the receipt on disk equal to the
  // held one (Mismatch "package admission receipt") and bound, the full check of the records
  // through the fresh store, and the fresh pins validated.
  Result<void, Qwen36PackageAdmissionError> verify_current() const;
  // Directory pins, record pins, both receipts on disk equal to the held ones (Mismatch
  // "package admission cheap receipt check"), the seal, the directory and record pins again.
  Result<void, Qwen36PackageAdmissionError> verify_cheap_current() const;

 private:
  Qwen36PackageAdmissionReceipt receipt_;
  Qwen36SelectionStore selection_store_;
  PinnedPackageRecord compact_;
  PinnedPackageRecord near_lossless_;
  Qwen36AllocatedCampaignStore selection_;
};

}  // namespace quarvel
