// Sealing a campaign and trusting a seal: every input of the seal is re-read from disk and
// every master re-verified at the moment of sealing, and every later reader re-verifies the
// masters again before it hands out the receipt.
#include "campaign/additive_master/qwen36_additive_campaign_store.hpp"

#include <numeric>

#include "platform/alloc.hpp"
#include "platform/checked.hpp"
#include "platform/parallel.hpp"

namespace quarvel {
namespace {

using E = Qwen36TensorWorkError;

}  // namespace

// Gives each ordinal its own verdict, in the order of the input. A master that fails is recorded
// in its verdict and does not fail this call, which itself returns an error only when the verdicts
// cannot be allocated. Callers must therefore take the verdicts in order and stop at the first
// error, because later ones may be empty.
Result<std::vector<Qwen36AdditiveCampaignStore::SlotVerdict>, Qwen36TensorWorkError>
Qwen36AdditiveCampaignStore::verify_slots(std::span<const std::size_t> ordinals, const FixedCampaignMode& mode) const {
  std::vector<SlotVerdict> verdicts;
  // Sized before the parallel run so that each task has its own element and the vector never grows
  // under them.
  QV_TRY_MAP(try_allocate([&] { verdicts.resize(ordinals.size()); }), E::from_alloc);
  const auto masters = p_.spec.masters();
  parallel_outcomes_until_failure(std::span(verdicts), [&](std::size_t k) -> Result<VerifiedMasterSlot, E> {
    // Position and ordinal differ once slots are missing. For ordinals {0, 2}, k = 1 verifies
    // master 2 under the mode of master 2, not of master 1.
    const std::size_t i = ordinals[k];
    QV_ASSIGN_OR_RETURN(auto master_mode, mode.master_mode(i));
    return reopen_slot_verified(i, masters[i], master_mode);
  });
  return verdicts;
}

Result<bool, Qwen36TensorWorkError> Qwen36AdditiveCampaignStore::completion_path_is_present() const {
  return seal_present();
}

// Holds the mutation guard to the end, clears leftovers, verifies the installed masters, and only
// then builds and writes the seal. The currency check is repeated around the slow verification and
// around the write, since the campaign could have been replaced on disk in the meantime.
Result<Qwen36CompleteWorkspaceReceipt, Qwen36TensorWorkError> Qwen36AdditiveCampaignStore::seal_complete() {
  QV_ASSIGN_OR_RETURN(const MutationGuard guard, begin_mutation());
  QV_TRY(ensure_current());
  QV_TRY(reclaim_unreferenced_objects());

  const auto masters = p_.spec.masters();
  std::vector<Qwen36AdditiveMasterReceipt> receipts;
  QV_TRY_MAP(try_reserve_exact(receipts, masters.size()), E::from_alloc);
  // The slots present, in order, up to the first that cannot be inspected; their masters are
  // verified together, then taken in order as one walk would take them.
  std::vector<std::size_t> present_slots;
  QV_TRY_MAP(try_reserve_exact(present_slots, masters.size()), E::from_alloc);
  std::optional<E> inspect_failure;
  for (std::size_t i = 0; i < masters.size(); ++i) {
    if (auto seen = lstat_identity(slot_path(i, masters[i].name())); !seen) {
      // A gap does not end the scan. The masters after it are still verified and counted, so the
      // final error can tell how many are there.
      if (seen.error().kind == IoErrorKind::NotFound) continue;
      // Kept aside rather than returned, so that a bad master in an earlier slot is reported
      // first. If slot 5 cannot be inspected and master 2 fails verification, the caller sees the
      // error of master 2.
      inspect_failure.emplace(E::work_io("inspect additive master slot", seen.error()));
      break;
    }
    present_slots.push_back(i);
  }
  QV_ASSIGN_OR_RETURN(std::vector<SlotVerdict> verdicts, verify_slots(present_slots, FixedCampaignMode::disabled()));
  std::uint64_t present = 0;
  for (SlotVerdict& verdict : verdicts) {
    QV_ASSIGN_OR_RETURN(VerifiedMasterSlot verified, verdict.take());
    receipts.push_back(std::move(verified.receipt));
    if (!checked_add_into(present, 1)) return unexpected(E::overflow("complete master count"));
  }
  if (inspect_failure) return unexpected(std::move(*inspect_failure));
  QV_TRY(ensure_current());
  // The ordinals collected are distinct and ascending, so an equal count means no slot was skipped
  // and receipts[i] belongs to master i. With 40 masters and slot 7 absent, 39 are verified and
  // the error carries 40 and 39.
  if (present != masters.size()) return unexpected(E::missing_masters(masters.size(), present));

  QV_ASSIGN_OR_RETURN(const CompleteManifest manifest,
                      CompleteManifest::from_masters(p_.base, p_.campaign_id, p_.total_coefficients, std::move(receipts)));
  QV_ASSIGN_OR_RETURN(const std::vector<std::uint8_t> bytes, manifest.canonical_bytes());
  QV_TRY(ensure_current());
  QV_TRY(E::persist_exact(completion_path(), bytes, "complete additive workspace"));
  QV_TRY(ensure_current());
  // Derived from the same bytes that were just persisted, so the receipt describes the file's
  // content without another encoding.
  return manifest.receipt(bytes);
}

// Does the full verification and keeps only the receipt, so it costs a read of every master
// record.
Result<Qwen36CompleteWorkspaceReceipt, Qwen36TensorWorkError> Qwen36AdditiveCampaignStore::require_complete() const {
  QV_ASSIGN_OR_RETURN(VerifiedCompletion verified, require_complete_verified(FixedCampaignMode{}));
  return verified.receipt;
}

Result<VerifiedCompletion, Qwen36TensorWorkError> Qwen36AdditiveCampaignStore::require_complete_verified(
    const FixedCampaignMode& mode) const {
  const auto masters = p_.spec.masters();
  // Checked before the disk is touched: in Expected mode there must be one expected entry per
  // master, as modes are looked up by ordinal.
  if (mode.kind == FixedCampaignMode::Kind::Expected && mode.expected.size() != masters.size()) {
    return unexpected(E::mismatch("scale-only fixed master count"));
  }
  QV_TRY(ensure_current());
  auto seen = lstat_identity(completion_path());
  // Only a path that does not exist counts as unsealed. Any other inspection error ends here, so
  // an unreadable seal is not mistaken for a missing one.
  if (!seen && seen.error().kind != IoErrorKind::NotFound) {
    return unexpected(E::work_io("inspect completion seal", seen.error()));
  }

  if (!seen) {
    // No seal: a report of how many verified masters there are, always as an error.
    QV_TRY(ensure_current());
    std::vector<std::size_t> present_slots;
    QV_TRY_MAP(try_reserve_exact(present_slots, masters.size()), E::from_alloc);
    std::optional<E> inspect_failure;
    for (std::size_t i = 0; i < masters.size(); ++i) {
      if (auto slot = lstat_identity(slot_path(i, masters[i].name())); !slot) {
        if (slot.error().kind == IoErrorKind::NotFound) continue;
        inspect_failure.emplace(E::work_io("inspect additive master slot", slot.error()));
        break;
      }
      present_slots.push_back(i);
    }
    // The masters are verified under the caller's mode here too, so a failed verification is
    // returned in place of the progress count.
    QV_ASSIGN_OR_RETURN(std::vector<SlotVerdict> verdicts, verify_slots(present_slots, mode));
    std::uint64_t present = 0;
    for (SlotVerdict& verdict : verdicts) {
      QV_TRY(verdict.take());
      if (!checked_add_into(present, 1)) return unexpected(E::overflow("additive master progress"));
    }
    // Comes after the verdicts, which all belong to earlier slots, to keep the errors in slot
    // order.
    if (inspect_failure) return unexpected(std::move(*inspect_failure));
    QV_TRY(ensure_current());
    // The expected count comes from the base workspace, not from the definition's master list.
    // When all masters are installed but no seal exists, say 40 of 40, the result is still the
    // missing-masters error, with both numbers equal.
    const std::uint64_t expected = p_.base.summary.additive_tensors;
    if (present > expected) return unexpected(E::mismatch("additive master count"));
    return unexpected(E::missing_masters(expected, present));
  }

  QV_ASSIGN_OR_RETURN(const std::vector<std::uint8_t> bytes,
                      E::read_regular_bounded(completion_path(), kQwen36CompletionLimit, "complete additive workspace"));
  QV_ASSIGN_OR_RETURN(CompleteManifest manifest, CompleteManifest::from_canonical_bytes(bytes));
  const Qwen36WorkspaceReceipt& base = p_.base;
  Qwen36TensorWorkSummary expected_summary = base.summary;
  expected_summary.deferred_mtp_tensors = base.summary.additive_tensors;
  // Binds the seal to this base, campaign and definition before any master is read. The size test
  // is also what makes manifest.receipts[i] valid in the loop below.
  if (!manifest.binds_base(base) || manifest.campaign_id != p_.campaign_id ||
      manifest.additive_coefficients != p_.total_coefficients || manifest.summary != expected_summary ||
      manifest.receipts.size() != masters.size()) {
    return unexpected(E::mismatch("completion seal binding"));
  }

  std::vector<Qwen36AdditiveMasterReceipt> fresh;
  std::vector<Digest32> digests;
  QV_TRY_MAP(try_reserve_exact(fresh, masters.size()), E::from_alloc);
  QV_TRY_MAP(try_reserve_exact(digests, masters.size()), E::from_alloc);
  std::vector<std::size_t> ordinals;
  QV_TRY_MAP(try_allocate([&] { ordinals.resize(masters.size()); }), E::from_alloc);
  // All ordinals are listed, without a look at which slots exist: under a seal a missing slot is a
  // verification failure, not progress to count.
  std::iota(ordinals.begin(), ordinals.end(), std::size_t{0});
  QV_ASSIGN_OR_RETURN(std::vector<SlotVerdict> verdicts, verify_slots(ordinals, mode));
  for (std::size_t i = 0; i < masters.size(); ++i) {
    QV_ASSIGN_OR_RETURN(VerifiedMasterSlot verified, verdicts[i].take());
    if (!(verified.receipt == manifest.receipts[i])) return unexpected(E::mismatch("completion master receipt"));
    // Added only when the validation produced a digest, so the vector may be shorter than the
    // master list, and its index is the ordinal only if every master gave one.
    if (verified.validation.fixed_digest) digests.push_back(*verified.validation.fixed_digest);
    fresh.push_back(std::move(verified.receipt));
  }
  // The set identity is computed from the receipts just read from the slots, in catalog order, so
  // the value stored in the seal is not taken on its word.
  if (derive_master_set_id(fresh) != manifest.master_set_id) {
    return unexpected(E::mismatch("ordered master set identity"));
  }
  QV_TRY(ensure_current());
  // Has to be made before the manifest is moved into the result on the next line.
  Qwen36CompleteWorkspaceReceipt receipt = manifest.receipt(bytes);
  return VerifiedCompletion{std::move(manifest), std::move(receipt), std::move(digests)};
}

// Reads the seal again and derives its receipt anew, which is far cheaper than require_complete
// because no master record is streamed. An absent seal is an error here, as the read has nothing
// to return.
Result<void, Qwen36TensorWorkError> Qwen36AdditiveCampaignStore::verify_completion_receipt(
    const Qwen36CompleteWorkspaceReceipt& receipt) const {
  QV_TRY(ensure_current());
  QV_ASSIGN_OR_RETURN(const std::vector<std::uint8_t> bytes,
                      E::read_regular_bounded(completion_path(), kQwen36CompletionLimit, "complete additive workspace"));
  QV_ASSIGN_OR_RETURN(const CompleteManifest manifest, CompleteManifest::from_canonical_bytes(bytes));
  if (manifest.receipt(bytes) != receipt) return unexpected(E::mismatch("scale-only parent completion"));
  // The second check covers the time of the read, so a match counts only if the campaign was still
  // current afterwards.
  return ensure_current();
}

}  // namespace quarvel
