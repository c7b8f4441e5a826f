// An open additive-master campaign: its directory inside the workspace's `master-campaigns`
// (named by the campaign identity), a tensor work store root of its own that also holds
//   campaign.qv36p            the descriptor, written once, and the campaign's lock file
//   additive-slots/           one slot receipt per installed master
//   workspace.complete.qv36c  the completion seal, once sealed
//   selected-allocation/      the selection store
//
// One process mutates a campaign at a time, and only while every directory opened for it is
// still the same directory: the campaign lock (an exclusive, non-blocking flock on
// campaign.qv36p, held while the store is open and released only by the process that took
// it), four directory pins (device and inode), and `ensure_current`, the full currency check
// every mutating or verifying operation runs first. Within the process, the mutation guard
// makes a second mutation on the same store fail instead of interleaving. Nothing here
// waits or retries.
#pragma once

#include <concepts>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <type_traits>
#include <string_view>
#include <vector>

#include "store/content_id/content_id.hpp"
#include "campaign/additive_master/canonical_master_validator.hpp"
#include "campaign/additive_master/qwen36_additive_campaign_definition.hpp"
#include "campaign/additive_master/qwen36_additive_master_receipt.hpp"
#include "campaign/additive_master/qwen36_complete_manifest.hpp"
#include "campaign/selected_allocation/campaign_selection.hpp"
#include "store/qwen36_workspace/qwen36_tensor_work_error.hpp"
#include "store/qwen36_workspace/qwen36_tensor_work_store.hpp"
#include "store/qwen36_workspace/qwen36_workspace_manifest.hpp"
#include "store/tensor_work_store/tensor_work_store.hpp"
#include "platform/fs.hpp"
#include "platform/parallel.hpp"
#include "platform/result.hpp"

namespace quarvel {

inline constexpr std::string_view kQwen36MasterCampaignsDirectory = "master-campaigns";
inline constexpr std::string_view kQwen36SelectionDirectory = "selected-allocation";

// A directory as it was when pinned: a later look must show a directory of the same device
// and inode.
class PinnedDirectory {
 public:
  // lstat (a link is not followed): Io "pin additive campaign directory"; not a directory:
  // Invalid "additive campaign directory".
  static Result<PinnedDirectory, Qwen36TensorWorkError> pin(std::string_view path);

  const std::string& path() const { return path_; }
  const FileIdentity& metadata() const { return metadata_; }

 private:
  PinnedDirectory(std::string path, const FileIdentity& metadata) : path_(std::move(path)), metadata_(metadata) {}

  std::string path_;
  FileIdentity metadata_;
};

// The campaign directory, `additive-slots`, and the store's `objects` and `.tmp`, in that order.
Result<std::vector<PinnedDirectory>, Qwen36TensorWorkError> pin_campaign_directories(std::string_view campaign_dir,
                                                                                     std::string_view slots_dir,
                                                                                     const TensorWorkStore& store);
// Each pin in order: Io "reinspect additive campaign directory", or Invalid "replaced
// additive campaign directory" for anything but the same directory; the first failure stops it.
Result<void, Qwen36TensorWorkError> validate_directories(std::span<const PinnedDirectory> pins);

// The exclusive lock on a campaign's campaign.qv36p, held by the process that took it.
class CampaignLock {
 public:
  // The held descriptor and the path must still show one regular file (device and inode):
  // Io "inspect held additive campaign lock" / "reinspect additive campaign lock path", or
  // Invalid "replaced additive campaign lock".
  Result<void, Qwen36TensorWorkError> validate_path() const;

  const std::string& path() const { return path_; }
  std::uint64_t owner() const { return lock_.owner(); }

 private:
  friend Result<CampaignLock, Qwen36TensorWorkError> acquire_campaign_lock(std::string_view path);
  CampaignLock(std::string path, HeldFileLock lock) : path_(std::move(path)), lock_(std::move(lock)) {}

  std::string path_;
  HeldFileLock lock_;  // dropping it unlocks only in the owning process, and closes
};

// Locks campaign.qv36p (created with mode 0666 if missing) without waiting. Anything but a
// regular file at the path, or a path swapped between the looks, is Invalid "additive
// campaign lock"; a lock held by any open file, in this process or another, is CampaignLocked.
Result<CampaignLock, Qwen36TensorWorkError> acquire_campaign_lock(std::string_view path);

// A slot reopened with its record verified through the canonical master validator.
struct VerifiedMasterSlot {
  Qwen36AdditiveMasterReceipt receipt;
  CanonicalMasterValidation validation;
};

// A sealed campaign re-read and every master re-verified: the seal, its receipt, and the
// fixed master digests the verification computed (in Computed and Expected), catalog order.
struct VerifiedCompletion {
  CompleteManifest manifest;
  Qwen36CompleteWorkspaceReceipt receipt;
  std::vector<Digest32> fixed_digests;
};

// What a master writer returns: Result<void, DE> for the driver's error type DE, which must
// carry a Qwen36TensorWorkError.
template <class Writer>
using master_writer_error_t = typename std::invoke_result_t<Writer&, TensorPayloadWriter&>::error_type;

class Qwen36AdditiveCampaignStore {
 public:
  // What opening a campaign has made sure of before it hands the store out.
  struct Parts {
    std::string campaign_dir;
    std::string slots_dir;
    TensorWorkStore store;
    CampaignLock lock;
    std::vector<PinnedDirectory> pins;
    Qwen36AdditiveCampaignSpec spec;
    Qwen36WorkspaceReceipt base;
    std::vector<std::uint8_t> descriptor;
    ContentId campaign_id;
    std::uint64_t total_coefficients = 0;
    const Qwen36TensorWorkStore* workspace = nullptr;  // borrowed for the store's life
  };
  static Qwen36AdditiveCampaignStore assemble(Parts parts) { return Qwen36AdditiveCampaignStore(std::move(parts)); }

  const std::string& campaign_dir() const { return p_.campaign_dir; }
  const std::string& slots_dir() const { return p_.slots_dir; }
  const TensorWorkStore& store() const { return p_.store; }
  const CampaignLock& lock() const { return p_.lock; }
  std::span<const PinnedDirectory> pins() const { return p_.pins; }
  const Qwen36AdditiveCampaignSpec& spec() const { return p_.spec; }
  const Qwen36WorkspaceReceipt& base() const { return p_.base; }
  std::span<const std::uint8_t> descriptor() const { return p_.descriptor; }
  const ContentId& campaign_id() const { return p_.campaign_id; }
  std::uint64_t total_coefficients() const { return p_.total_coefficients; }
  const Qwen36TensorWorkStore& workspace() const { return *p_.workspace; }
  std::string descriptor_path() const;

  // Pins, lock path, the base workspace reopened and verified (its whole receipt must equal
  // the one the campaign was opened against, else Mismatch "additive campaign base
  // workspace"), campaign.qv36p re-read and compared (Corrupt "additive campaign
  // descriptor"), then lock path and pins again.
  Result<void, Qwen36TensorWorkError> ensure_current() const;

  // Held for the length of one mutating operation; a second one on the same store while it
  // is held is CampaignLocked. Clears the flag when it goes, on every way out.
  class MutationGuard {
   public:
    MutationGuard(MutationGuard&& o) noexcept : flag_(std::exchange(o.flag_, nullptr)) {}
    MutationGuard& operator=(MutationGuard&&) = delete;
    MutationGuard(const MutationGuard&) = delete;
    ~MutationGuard() {
      if (flag_ != nullptr) *flag_ = false;
    }

   private:
    friend class Qwen36AdditiveCampaignStore;
    explicit MutationGuard(bool* flag) : flag_(flag) {}
    bool* flag_;
  };
  Result<MutationGuard, Qwen36TensorWorkError> begin_mutation();
  bool mutating() const { return mutating_; }

  // Removes the campaign store's records no slot receipt names and the stale temporaries of
  // slot files, after every check has passed (an unexpected name in additive-slots is
  // Corrupt "additive slot namespace", anything but a regular file there Invalid "additive
  // slot entry"). A sealed campaign is left untouched.
  Result<void, Qwen36TensorWorkError> reclaim_unreferenced_objects() const;

  // Installs master `master` (the definition's master at its ordinal): an existing slot
  // is re-verified in full and reused (the writer is not called); otherwise `writer` writes
  // the payload into a new record, which is validated, published and given its slot
  // receipt. A failure of the writer comes back as it is; every other failure is a
  // Qwen36TensorWorkError carried in the writer's error type.
  template <class Writer>
    requires std::constructible_from<master_writer_error_t<Writer>, Qwen36TensorWorkError>
  Result<Qwen36AdditiveMasterReceipt, master_writer_error_t<Writer>> install_master(
      const DravV2MasterTensorSpec& master, Writer&& writer);

  // Re-verifies every installed master and writes workspace.complete.qv36c once (an identical
  // seal is accepted); a missing slot is MissingMasters.
  Result<Qwen36CompleteWorkspaceReceipt, Qwen36TensorWorkError> seal_complete();
  // The receipt of a present seal whose every master verifies.
  Result<Qwen36CompleteWorkspaceReceipt, Qwen36TensorWorkError> require_complete() const;
  // The seal read strictly, bound to this campaign, every master re-verified under `mode` and
  // compared with its sealed receipt. Without a seal: the verified masters are counted and
  // reported as MissingMasters (or Mismatch "additive master count" above the base's).
  Result<VerifiedCompletion, Qwen36TensorWorkError> require_complete_verified(const FixedCampaignMode& mode) const;
  // Whether the seal on disk still yields exactly `receipt` (masters are not re-verified).
  Result<void, Qwen36TensorWorkError> verify_completion_receipt(const Qwen36CompleteWorkspaceReceipt& receipt) const;
  // A regular file at the seal path: true; nothing: false; anything else Invalid.
  Result<bool, Qwen36TensorWorkError> completion_path_is_present() const;
  std::string completion_path() const;

  // --- the selection of the sealed campaign: declared here, defined with the selection
  // (campaign/selected_allocation/campaign_selection.hpp names the files) ---

  // The selection store, created durably on first use, its .tmp emptied, pinned, between
  // currency checks.
  Result<Qwen36SelectionStore, Qwen36TensorWorkError> open_selection_store() const;
  // The bound selection re-derived: the seal and every master verified, the receipt read
  // strictly and bound to the fresh completion receipt, both maps verified against the masters.
  Result<Qwen36AllocatedCampaignStore, Qwen36TensorWorkError> reopen_selected_allocation();
  // The fresh completion receipt must be `completion` (Mismatch "selected allocation parent
  // completion", before the receipt file is read) and the receipt on disk `expected`
  // (Mismatch "selected allocation receipt"); then everything reopening checks.
  Result<void, Qwen36TensorWorkError> verify_selected_allocation_receipt(
      const Qwen36SelectedAllocationReceipt& expected, const Qwen36CompleteWorkspaceReceipt& completion) const;
  // Walks every sealed master once, checks each tile's pair from `pairs`, appends it to both
  // maps, seals them and returns the identities and totals.
  Result<Qwen36NestedAllocationStaging, Qwen36TensorWorkError> stage_nested_allocation(
      const Qwen36CompleteWorkspaceReceipt& completion, std::span<const Qwen36AdditiveMasterReceipt> slots,
      const Qwen36SelectedAllocationSpec& spec, NestedPairSource& pairs, StagedPackedMap& compact,
      StagedPackedMap& near_lossless) const;
  // Makes the pairs the campaign's selection: both map records, then the receipt, written
  // last, under the mutation guard and between checks of the seal.
  Result<Qwen36AllocatedCampaignStore, Qwen36TensorWorkError> bind_selected_allocation(
      const Qwen36SelectedAllocationSpec& spec, NestedPairSource& pairs);
  // The campaign's selection under `spec`: reopened when a receipt exists (another
  // definition is Mismatch "selected allocation policy", for good), else allocated.
  Result<Qwen36AllocatedCampaignStore, Qwen36PhysicalAllocationError> reopen_or_allocate_selected_allocation(
      const Qwen36SelectedAllocationSpec& spec);
  // Plans both profiles from the sealed masters' Hessian curves and binds the result.
  Result<Qwen36AllocatedCampaignStore, Qwen36PhysicalAllocationError> allocate_selected_allocation(
      const Qwen36SelectedAllocationSpec& spec);
  // One checked curve per tile of every sealed master (in catalog order) into `spool`.
  Result<void, Qwen36PhysicalAllocationError> spool_verified_hessian_curves(
      std::span<const Qwen36AdditiveMasterReceipt> slots, HessianCurveSpool& spool) const;

  // additive-slots/<ordinal>-<slot key>.qv36mref
  std::string slot_path(std::uint64_t ordinal, std::string_view name) const;
  // The slot receipt of `master` at `ordinal`, read (at most 512 KiB) and bound to this
  // campaign, ordinal and name (else Mismatch "additive master slot binding"), its record
  // descriptor checked. A missing slot file is MissingMaster with the name.
  Result<Qwen36AdditiveMasterReceipt, Qwen36TensorWorkError> reopen_slot_receipt(
      std::uint64_t ordinal, const DravV2MasterTensorSpec& master) const;
  // reopen_slot_receipt, then the stored record streamed through the verified read into the
  // canonical master validator: geometry (Mismatch "additive master payload geometry") and
  // master identity (Mismatch "additive tensor master identity") must be the receipt's.
  Result<VerifiedMasterSlot, Qwen36TensorWorkError> reopen_slot_verified(std::uint64_t ordinal,
                                                                         const DravV2MasterTensorSpec& master,
                                                                         FixedMasterMode mode) const;

 private:
  explicit Qwen36AdditiveCampaignStore(Parts parts) : p_(std::move(parts)) {}

  // What reopen_slot_verified returned, or threw, for one master.
  // The outcome of one master's verification; take() gives it as the call itself would have.
  using SlotVerdict = PoolOutcome<Result<VerifiedMasterSlot, Qwen36TensorWorkError>>;
  // reopen_slot_verified of each of `ordinals` (ascending) under its mode in `mode`, the
  // masters verified apart from one another on the process-wide pool: verdict k is what the
  // call for ordinals[k] made. The verification only reads, so walking the verdicts in order
  // reports exactly what the calls made one after another would; verdicts after a failing
  // one may be left empty, since that walk stops at the failure.
  Result<std::vector<SlotVerdict>, Qwen36TensorWorkError> verify_slots(std::span<const std::size_t> ordinals,
                                                                        const FixedCampaignMode& mode) const;

  // The parts of an installation that do not depend on the writer: the checks up to the slot,
  // and the reused receipt when the slot exists (nothing when the master must be written).
  Result<std::optional<Qwen36AdditiveMasterReceipt>, Qwen36TensorWorkError> install_reuse(
      const DravV2MasterTensorSpec& master) const;
  // The slot receipt of a freshly published record, persisted between currency checks.
  Result<Qwen36AdditiveMasterReceipt, Qwen36TensorWorkError> install_published(
      const DravV2MasterTensorSpec& master, ValidatedRecord<CanonicalMasterValidation> record) const;
  // What the step reports to the store when the writer failed; the writer's own error is kept
  // aside and returned instead.
  static Qwen36TensorWorkError writer_failed() { return Qwen36TensorWorkError::invalid("additive master writer"); }
  // Fails with Io / Invalid for a seal path that is anything but absent or a regular file.
  Result<bool, Qwen36TensorWorkError> seal_present() const;

  Parts p_;
  bool mutating_ = false;
};

template <class Writer>
  requires std::constructible_from<master_writer_error_t<Writer>, Qwen36TensorWorkError>
Result<Qwen36AdditiveMasterReceipt, master_writer_error_t<Writer>> Qwen36AdditiveCampaignStore::install_master(
    const DravV2MasterTensorSpec& master, Writer&& writer) {
  using DE = master_writer_error_t<Writer>;
  using Out = Result<Qwen36AdditiveMasterReceipt, DE>;
  const auto fail = [](Qwen36TensorWorkError e) { return Out(unexpected(DE(std::move(e)))); };

  auto guard = begin_mutation();
  if (!guard) return fail(std::move(guard).error());
  auto reused = install_reuse(master);
  if (!reused) return fail(std::move(reused).error());
  if (*reused) return std::move(**reused);

  auto spec = master_record_spec(master);
  if (!spec) return fail(std::move(spec).error());
  auto validator = CanonicalMasterValidator::create(master, FixedMasterMode::disabled());
  if (!validator) return fail(std::move(validator).error());
  std::optional<DE> writer_error;
  auto record = p_.store.put_validated_checked(
      *spec, std::move(*validator), [&](TensorPayloadWriter& sink) -> Result<void, Qwen36TensorWorkError> {
        auto written = std::invoke(writer, sink);
        if (written) return {};
        writer_error.emplace(std::move(written).error());
        return unexpected(writer_failed());
      });
  if (!record) {
    // The store's own failures (a writer overrun, a failed write) outrank the writer's report.
    if (writer_error && record.error() == writer_failed()) return Out(unexpected(std::move(*writer_error)));
    return fail(std::move(record).error());
  }
  auto receipt = install_published(master, std::move(*record));
  if (!receipt) return fail(std::move(receipt).error());
  return std::move(*receipt);
}

}  // namespace quarvel
