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

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "drav/lib/content_id.hpp"
#include "drav/qwen36_tensor_work/additive_master/canonical_master_validator.hpp"
#include "drav/qwen36_tensor_work/additive_master/qwen36_additive_campaign_spec.hpp"
#include "drav/qwen36_tensor_work/additive_master/qwen36_additive_master_receipt.hpp"
#include "drav/qwen36_tensor_work/qwen36_tensor_work_error.hpp"
#include "drav/qwen36_tensor_work/qwen36_tensor_work_store.hpp"
#include "drav/qwen36_tensor_work/qwen36_workspace_manifest.hpp"
#include "drav/tensor_work_store/tensor_work_store.hpp"
#include "platform/fs.hpp"
#include "platform/result.hpp"

namespace quarvel {

inline constexpr std::string_view kQwen36MasterCampaignsDirectory = "master-campaigns";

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

  Parts p_;
  bool mutating_ = false;
};

}  // namespace quarvel
