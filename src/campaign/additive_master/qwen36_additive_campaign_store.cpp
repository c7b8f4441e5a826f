/*
 * Keeps a campaign's files consistent while its master slots are reopened, installed and cleaned
 * up. Identities of the directories and the lock file are recorded at the start, and
 * ensure_current compares them with the disk again, along with the base workspace and the stored
 * descriptor; reclamation and installation run it before and after their changes. A slot is read
 * in two depths: the receipt alone, or the receipt plus a full pass over the payload. Once the
 * completion seal exists, reclamation does nothing and install_reuse hands back only slots that
 * are already there.
 */
#include "campaign/additive_master/qwen36_additive_campaign_store.hpp"

#include <algorithm>

#include "store/tensor_work_store/record_reader.hpp"
#include "platform/alloc.hpp"
#include "platform/text.hpp"
#include "platform/utf8.hpp"

namespace quarvel {
namespace {

using E = Qwen36TensorWorkError;

// When used as the creation mode of open, the process umask narrows it; a umask of 022 leaves
// 0644.
constexpr mode_t kLockFileMode = 0666;

// One regular file by device and inode; its length and times may change (an in-place edit
// of the descriptor is the descriptor comparison's to report).
bool same_lock_file(const FileIdentity& a, const FileIdentity& b) {
  return a.is_regular() && b.is_regular() && a.same_node(b);
}

}  // namespace

// --- pins -----------------------------------------------------------------------------------

Result<PinnedDirectory, Qwen36TensorWorkError> PinnedDirectory::pin(std::string_view path) {
  // lstat does not follow links, so a symbolic link to a directory is refused by the check below.
  auto seen = lstat_identity(path);
  if (!seen) return unexpected(E::work_io("pin additive campaign directory", seen.error()));
  if (!seen->is_directory()) return unexpected(E::invalid("additive campaign directory"));
  auto copy = try_allocate([&] { return std::string(path); });
  if (!copy) return unexpected(E::allocation());
  // The pin holds the path and the identity seen now, not an open handle. A replacement is
  // therefore noticed only when validate_directories looks again.
  return PinnedDirectory(std::move(*copy), *seen);
}

Result<std::vector<PinnedDirectory>, Qwen36TensorWorkError> pin_campaign_directories(std::string_view campaign_dir,
                                                                                     std::string_view slots_dir,
                                                                                     const TensorWorkStore& store) {
  std::vector<PinnedDirectory> pins;
  // One place for each of the four paths below; a fifth path needs a larger reservation.
  QV_TRY_MAP(try_reserve_exact(pins, 4), E::from_alloc);
  for (const std::string_view path : {campaign_dir, slots_dir, std::string_view(store.objects()),
                                      std::string_view(store.temporary())}) {
    QV_ASSIGN_OR_RETURN(PinnedDirectory pin, PinnedDirectory::pin(path));
    pins.push_back(std::move(pin));  // within the reserved capacity
  }
  return pins;
}

Result<void, Qwen36TensorWorkError> validate_directories(std::span<const PinnedDirectory> pins) {
  for (const PinnedDirectory& pin : pins) {
    auto seen = lstat_identity(pin.path());
    if (!seen) return unexpected(E::work_io("reinspect additive campaign directory", seen.error()));
    // Times are left out of the comparison because creating or removing an entry changes them on
    // the same directory. A directory that was deleted and made again under the same name normally
    // shows up through its inode.
    if (!seen->is_directory() || seen->type != pin.metadata().type || seen->device != pin.metadata().device ||
        seen->inode != pin.metadata().inode) {
      return unexpected(E::invalid("replaced additive campaign directory"));
    }
  }
  return {};
}

// --- the lock -------------------------------------------------------------------------------

Result<CampaignLock, Qwen36TensorWorkError> acquire_campaign_lock(std::string_view path) {
  using Step = LockFileFailure::Step;
  auto held = HeldFileLock::acquire(path, kLockFileMode);
  if (!held) {
    const LockFileFailure& f = held.error();
    switch (f.step) {
      case Step::Inspect: return unexpected(E::work_io("inspect additive campaign lock", f.error));
      case Step::NotRegular:
      case Step::Replaced: return unexpected(E::invalid("additive campaign lock"));
      case Step::Open: return unexpected(E::work_io("open additive campaign lock", f.error));
      case Step::InspectOpened: return unexpected(E::work_io("inspect opened additive campaign lock", f.error));
      case Step::Reinspect: return unexpected(E::work_io("reinspect additive campaign lock", f.error));
      case Step::Lock:
        // Another holder is an expected condition, so it gets its own error and callers can tell
        // it from a failing lock call.
        if (f.error.kind == IoErrorKind::WouldBlock) return unexpected(E::campaign_locked());
        return unexpected(E::work_io("lock additive campaign", f.error));
    }
  }
  auto copy = try_allocate([&] { return std::string(path); });
  if (!copy) return unexpected(E::allocation());
  return CampaignLock(std::move(*copy), std::move(*held));
}

Result<void, Qwen36TensorWorkError> CampaignLock::validate_path() const {
  // The lock belongs to the open file, not to its name. If the path were deleted and created anew,
  // another process could lock the new file while this one still held the old, so the held file
  // and the path must be the same node.
  auto held = fstat_identity(lock_.file());
  if (!held) return unexpected(E::work_io("inspect held additive campaign lock", held.error()));
  auto seen = lstat_identity(path_);
  if (!seen) return unexpected(E::work_io("reinspect additive campaign lock path", seen.error()));
  if (!same_lock_file(*held, *seen)) return unexpected(E::invalid("replaced additive campaign lock"));
  return {};
}

// --- the store ------------------------------------------------------------------------------

std::string Qwen36AdditiveCampaignStore::descriptor_path() const {
  return join_path(p_.campaign_dir, kQwen36CampaignDescriptorFile);
}

Result<void, Qwen36TensorWorkError> Qwen36AdditiveCampaignStore::ensure_current() const {
  // The directories and the lock are checked on both sides of the reads below, so a replacement
  // that happens during the reads and is still in place afterwards is noticed too.
  QV_TRY(validate_directories(p_.pins));
  QV_TRY(p_.lock.validate_path());
  QV_ASSIGN_OR_RETURN(const Qwen36WorkspaceReceipt base, p_.workspace->reopen_workspace());
  // The whole receipt is compared, so a difference in a total counts as much as one in an
  // identity.
  if (base != p_.base) return unexpected(E::mismatch("additive campaign base workspace"));
  QV_ASSIGN_OR_RETURN(const std::vector<std::uint8_t> descriptor,
                      E::read_regular_bounded(descriptor_path(), kQwen36CampaignRecordLimit,
                                              "additive campaign descriptor"));
  // Compared byte for byte with the descriptor held in memory; nothing is decoded from the file.
  if (descriptor != p_.descriptor) return unexpected(E::corrupt("additive campaign descriptor"));
  QV_TRY(p_.lock.validate_path());
  return validate_directories(p_.pins);
}

Result<Qwen36AdditiveCampaignStore::MutationGuard, Qwen36TensorWorkError> Qwen36AdditiveCampaignStore::begin_mutation() {
  // A second call while the flag is set fails at once instead of waiting.
  if (mutating_) return unexpected(E::campaign_locked());
  mutating_ = true;
  // The guard points at this store's flag, so the store must stay at its address while the guard
  // lives.
  return MutationGuard(&mutating_);
}

std::string Qwen36AdditiveCampaignStore::slot_path(std::uint64_t ordinal, std::string_view name) const {
  return join_path(p_.slots_dir, qwen36_master_slot_file_name(ordinal, name));
}

Result<Qwen36AdditiveMasterReceipt, Qwen36TensorWorkError> Qwen36AdditiveCampaignStore::reopen_slot_receipt(
    std::uint64_t ordinal, const DravV2MasterTensorSpec& master) const {
  const std::string path = slot_path(ordinal, master.name());
  // Looked up before reading so that an absent slot becomes a missing master, which differs from
  // an I/O failure.
  if (auto seen = lstat_identity(path); !seen) {
    if (seen.error().kind == IoErrorKind::NotFound) return unexpected(E::missing_master(master.name()));
    return unexpected(E::work_io("inspect additive master slot", seen.error()));
  }
  QV_ASSIGN_OR_RETURN(const std::vector<std::uint8_t> bytes,
                      E::read_regular_bounded(path, kQwen36MasterReceiptLimit, "additive master slot"));
  QV_ASSIGN_OR_RETURN(Qwen36AdditiveMasterReceipt receipt, Qwen36AdditiveMasterReceipt::from_canonical_bytes(bytes));
  // A receipt can be well formed and still belong elsewhere: the file of slot 3 copied over slot 4
  // decodes, but carries ordinal 3 and is refused here.
  if (receipt.campaign_id() != p_.campaign_id || receipt.ordinal() != ordinal ||
      receipt.record().info.name != master.name()) {
    return unexpected(E::mismatch("additive master slot binding"));
  }
  // Compares the record's description with the planned master. The payload itself is not read on
  // this path; reopen_slot_verified does that.
  QV_TRY(validate_record_descriptor(receipt.record(), master));
  return receipt;
}

Result<VerifiedMasterSlot, Qwen36TensorWorkError> Qwen36AdditiveCampaignStore::reopen_slot_verified(
    std::uint64_t ordinal, const DravV2MasterTensorSpec& master, FixedMasterMode mode) const {
  QV_ASSIGN_OR_RETURN(Qwen36AdditiveMasterReceipt receipt, reopen_slot_receipt(ordinal, master));
  QV_TRY(validate_record_descriptor(receipt.record(), master));
  QV_ASSIGN_OR_RETURN(CanonicalMasterValidator validator, CanonicalMasterValidator::create(master, mode));
  // The payload goes through the validator chunk by chunk, so this method does not gather it in
  // one buffer.
  QV_TRY(p_.store.try_visit_verified(receipt.record(), [&validator](std::span<const std::uint8_t> chunk) {
    return validator.try_push(chunk);
  }));
  // Consumes the validator, so it must follow the last chunk.
  QV_ASSIGN_OR_RETURN(CanonicalMasterValidation validation, std::move(validator).finish());
  // The expected byte and tile counts come from the planned master, not from the receipt under
  // test.
  if (validation.payload_bytes != master.payload_length() || validation.tiles != master.tile_count()) {
    return unexpected(E::mismatch("additive master payload geometry"));
  }
  // Ties the receipt to the stored bytes: the identity derived from the payload must equal the one
  // the receipt claims.
  if (validation.master_identity != receipt.master_identity()) {
    return unexpected(E::mismatch("additive tensor master identity"));
  }
  return VerifiedMasterSlot{std::move(receipt), std::move(validation)};
}

}  // namespace quarvel

// --- reclamation ----------------------------------------------------------------------------

namespace quarvel {

Result<bool, Qwen36TensorWorkError> Qwen36AdditiveCampaignStore::seal_present() const {
  // Only presence and file type are judged; the seal's content is not read. A link or directory
  // under that name is an error, not an absent seal.
  auto seen = lstat_identity(completion_path());
  if (!seen) {
    if (seen.error().kind == IoErrorKind::NotFound) return false;
    return unexpected(E::work_io("inspect completion seal", seen.error()));
  }
  if (!seen->is_regular()) return unexpected(E::invalid("complete additive workspace"));
  return true;
}

std::string Qwen36AdditiveCampaignStore::completion_path() const {
  return join_path(p_.campaign_dir, kQwen36CompletionFile);
}

Result<void, Qwen36TensorWorkError> Qwen36AdditiveCampaignStore::reclaim_unreferenced_objects() const {
  QV_ASSIGN_OR_RETURN(const bool sealed, seal_present());
  if (sealed) return {};
  QV_TRY(ensure_current());

  const auto masters = p_.spec.masters();
  // Content identities named by existing slots, which the store must keep, and the paths of those
  // slots, which the directory scan below must leave alone.
  std::vector<ContentId> live;
  std::vector<std::string> live_slots;
  QV_TRY_MAP(try_reserve_exact(live, masters.size()), E::from_alloc);
  QV_TRY_MAP(try_reserve_exact(live_slots, masters.size()), E::from_alloc);
  for (std::size_t i = 0; i < masters.size(); ++i) {
    std::string path = slot_path(i, masters[i].name());
    if (auto seen = lstat_identity(path); !seen) {
      // A master without a slot adds nothing to either list. With masters 0 to 2 and slot 1
      // absent, the lists hold entries for 0 and 2.
      if (seen.error().kind == IoErrorKind::NotFound) continue;
      return unexpected(E::work_io("inspect additive master slot", seen.error()));
    }
    // A receipt that fails to decode or bind ends the call before a file is removed. Skipping it
    // would leave its object out of the live list and open to removal.
    QV_ASSIGN_OR_RETURN(const Qwen36AdditiveMasterReceipt receipt, reopen_slot_receipt(i, masters[i]));
    live.push_back(receipt.record().content_id);
    live_slots.push_back(std::move(path));
  }

  auto names = list_directory(p_.slots_dir);
  if (!names) {
    return unexpected(E::work_io(names.error().at_entry ? "read additive slot entry" : "read additive slot directory",
                                 names.error().error));
  }
  std::vector<std::string> stale;
  for (const std::string& name : *names) {
    std::string path = join_path(p_.slots_dir, name);
    auto seen = lstat_identity(path);
    if (!seen) return unexpected(E::work_io("inspect additive slot entry", seen.error()));
    if (!seen->is_regular()) return unexpected(E::invalid("additive slot entry"));
    // Both paths are joined from slots_dir and a file name, so they can be compared as strings.
    if (std::ranges::find(live_slots, path) != live_slots.end()) continue;
    if (!is_valid_utf8(name)) return unexpected(E::invalid("additive slot name"));
    // The slot directory may hold only live slots and this slot kind's temporaries. Another name
    // stops the reclamation instead of being deleted.
    if (!E::is_temporary_of(name, "additive master slot")) return unexpected(E::corrupt("additive slot namespace"));
    // Collected first and removed later, so a bad entry further on in the listing leaves the
    // directory as it was.
    QV_TRY_MAP(try_allocate([&] { stale.push_back(std::move(path)); }), E::from_alloc);
  }

  // Prepared ahead of the removals below, so a failure here leaves the stale slot files in place.
  auto orphans = p_.store.prepare_unreferenced_scavenge(live);
  if (!orphans) return unexpected(E::store(std::move(orphans).error()));
  for (const std::string& path : stale) {
    if (auto removed = remove_file(path); !removed) {
      return unexpected(E::work_io("remove stale additive slot temporary", removed.error()));
    }
    // A removal is sure to survive a crash only after the directory is synced; this is done after
    // each file.
    QV_TRY(E::sync_directory(p_.slots_dir, "sync scavenged additive slot directory"));
  }
  // The prepared set is moved in and used up, so it cannot be committed twice.
  QV_TRY_MAP(TensorWorkStore::commit_unreferenced_scavenge(std::move(*orphans)), E::store);
  return ensure_current();
}

// --- installation ---------------------------------------------------------------------------

Result<std::optional<Qwen36AdditiveMasterReceipt>, Qwen36TensorWorkError> Qwen36AdditiveCampaignStore::install_reuse(
    const DravV2MasterTensorSpec& master) const {
  QV_TRY(ensure_current());
  const std::uint64_t i = master.tensor_ordinal();
  const auto masters = p_.spec.masters();
  // The bound is tested before the cast and the index. The master must equal the planned one in
  // full, not just share its ordinal.
  if (i >= masters.size() || !(masters[static_cast<std::size_t>(i)] == master)) {
    return unexpected(E::mismatch("additive master specification"));
  }
  const std::string path = slot_path(i, master.name());
  auto seen = lstat_identity(path);
  if (!seen && seen.error().kind != IoErrorKind::NotFound) {
    return unexpected(E::work_io("inspect additive master slot", seen.error()));
  }
  if (seen) {
    // An existing slot is reused only after its payload has been read through and its identity
    // recomputed, which costs a full read of the record.
    QV_ASSIGN_OR_RETURN(VerifiedMasterSlot verified, reopen_slot_verified(i, master, FixedMasterMode::disabled()));
    QV_ASSIGN_OR_RETURN(const bool sealed, seal_present());
    // In a sealed campaign a single good slot is not enough; the campaign as a whole must pass as
    // well.
    if (sealed) QV_TRY(require_complete());
    QV_TRY(ensure_current());
    return std::optional<Qwen36AdditiveMasterReceipt>(std::move(verified.receipt));
  }
  QV_ASSIGN_OR_RETURN(const bool sealed, seal_present());
  // The slot was found absent above, and a sealed campaign has to have all of them, so the gap is
  // corruption and not work still to do.
  if (sealed) return unexpected(E::corrupt("sealed additive campaign"));
  // Empty means that the slot is free and the master has yet to be produced.
  return std::optional<Qwen36AdditiveMasterReceipt>();
}

Result<Qwen36AdditiveMasterReceipt, Qwen36TensorWorkError> Qwen36AdditiveCampaignStore::install_published(
    const DravV2MasterTensorSpec& master, ValidatedRecord<CanonicalMasterValidation> record) const {
  const std::uint64_t i = master.tensor_ordinal();
  // The identity comes from the validator's output for this record, the same value that
  // reopen_slot_verified later recomputes and compares.
  QV_ASSIGN_OR_RETURN(Qwen36AdditiveMasterReceipt receipt,
                      Qwen36AdditiveMasterReceipt::create(p_.campaign_id, i, record.output.master_identity,
                                                          std::move(record.receipt)));
  // Encoded before the disk is checked or written, so a receipt that cannot be encoded leaves no
  // slot file.
  QV_ASSIGN_OR_RETURN(const std::vector<std::uint8_t> bytes, receipt.canonical_bytes());
  QV_TRY(ensure_current());
  // The slot file is what makes the record count as live. If the process stops before this line,
  // the stored object has no slot naming it, and reclaim_unreferenced_objects leaves it out of its
  // live list.
  QV_TRY(E::persist_exact(slot_path(i, master.name()), bytes, "additive master slot"));
  // A failure here is returned although the slot file is already written; a later install_reuse
  // finds that slot and verifies it.
  QV_TRY(ensure_current());
  return receipt;
}

}  // namespace quarvel
