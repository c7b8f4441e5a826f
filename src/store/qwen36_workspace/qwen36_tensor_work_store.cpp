/*
 * Turns the plan's preserved tensors into durable records and proves them again whenever the
 * workspace is reopened. reconcile_preserved walks the plan in order: an entry without a slot file
 * is streamed from the source by reconcile_entry, an entry with one goes straight to reopen_slot,
 * and both ways end in verify_preserved_receipt. The durable order is record, slot receipt,
 * manifest, so an artifact is written only after what it refers to. reopen_workspace then starts
 * from the manifest on disk, not from what the call still holds in memory.
 */
#include "store/qwen36_workspace/qwen36_tensor_work_store.hpp"

#include <algorithm>

#include "store/tensor_work_store/record_copy.hpp"
#include "store/tensor_work_store/record_reader.hpp"
#include "format/contexts.hpp"
#include "platform/alloc.hpp"
#include "platform/fs.hpp"
#include "platform/parallel.hpp"
#include "platform/text.hpp"

namespace quarvel {
namespace {

using E = Qwen36TensorWorkError;

}  // namespace

// The plan is derived first, so a proof that yields no plan fails before any directory is made.
Result<Qwen36TensorWorkStore, Qwen36TensorWorkError> Qwen36TensorWorkStore::open(Qwen36AdmittedSource& source) {
  QV_ASSIGN_OR_RETURN(WorkspacePlan plan, WorkspacePlan::from_proof(source.proof()));
  return open(source.work_dir(), std::move(plan), source);
}

Result<Qwen36TensorWorkStore, Qwen36TensorWorkError> Qwen36TensorWorkStore::open(std::string_view work_dir,
                                                                                  WorkspacePlan plan,
                                                                                  PreservedTensorSource& source) {
  const std::string relative = join_path(join_path(work_dir, kQwen36TensorWorkDirectory), kQwen36WorkspaceRootDirectory);
  // The path is made absolute before anything is created, so the paths kept in the object do not
  // depend on a later change of working directory.
  auto root = TensorWorkStore::absolute_path(relative);
  if (!root) return unexpected(E::store(std::move(root).error()));
  QV_TRY_MAP(TensorWorkStore::ensure_durable_directory(*root, "workspace root"), E::store);
  // The slot directory lies inside the root, so the root has to exist first; the path is also
  // built here because the return below moves *root away.
  std::string slots = join_path(*root, kQwen36PreservedSlotsDirectory);
  QV_TRY_MAP(TensorWorkStore::ensure_durable_directory(slots, "preserved slot directory"), E::store);
  auto store = TensorWorkStore::open(*root);
  if (!store) return unexpected(E::store(std::move(store).error()));
  return Qwen36TensorWorkStore(std::move(*root), std::move(slots), std::move(*store), std::move(plan), source);
}

std::string Qwen36TensorWorkStore::manifest_path() const { return join_path(root_, kQwen36WorkspaceManifestFile); }

// Hashing gives a file name of fixed length whatever the tensor name's length or characters,
// slashes included: a 200-byte name still becomes 64 hex digits plus the 7 characters of the
// extension.
Digest32 Qwen36TensorWorkStore::preserved_slot_key(std::string_view name) {
  return domain_hash(contexts::kQwen36WorkspaceSlotKey,
                     std::span(reinterpret_cast<const std::uint8_t*>(name.data()), name.size()));
}

std::string Qwen36TensorWorkStore::preserved_slot_path(std::string_view name) const {
  const Digest32 key = preserved_slot_key(name);
  return join_path(preserved_slots_dir_, hex_lower(key.data(), key.size()) + std::string(kQwen36PreservedSlotExtension));
}

Result<WorkspaceManifestFile, Qwen36TensorWorkError> Qwen36TensorWorkStore::read_workspace_manifest() const {
  // The raw bytes are kept beside the decoded manifest because reopen_workspace computes the
  // workspace identity from them.
  QV_ASSIGN_OR_RETURN(std::vector<std::uint8_t> bytes,
                      E::read_regular_bounded(manifest_path(), kQwen36WorkspaceManifestLimit, "workspace manifest"));
  QV_ASSIGN_OR_RETURN(WorkspaceManifest manifest,
                      WorkspaceManifest::from_canonical_bytes(bytes, plan_.pinned().active_tensors));
  // Decoding shows only that the file is well formed; this ties it to the plan this object was
  // opened with, and makes indexing receipts and plan entries together valid.
  QV_TRY(manifest.validate(plan_));
  return WorkspaceManifestFile{std::move(bytes), std::move(manifest)};
}

Result<Qwen36WorkspaceReceipt, Qwen36TensorWorkError> Qwen36TensorWorkStore::reopen_workspace() const {
  QV_ASSIGN_OR_RETURN(const WorkspaceManifestFile file, read_workspace_manifest());
  const WorkspaceManifest& m = file.manifest;
  // validate() has matched the receipts one to one with the plan's entries. Each check only
  // reads, so they run on the pool (a campaign looks again at every one of its hundreds of
  // small records before each step), taken in order: the first failure is the loop's.
  std::vector<PoolOutcome<Result<void, E>>> verdicts;
  // The vector has its full size before the checks start, so the span over it stays valid while
  // they run and an allocation failure comes back as an ordinary error.
  QV_TRY_MAP(try_allocate([&] { verdicts.resize(m.preserved_receipts.size()); }), E::from_alloc);
  parallel_outcomes_until_failure(std::span(verdicts), [&](std::size_t i) {
    return verify_preserved_receipt(m.preserved_receipts[i], plan_.preserved()[i]);
  });
  for (auto& verdict : verdicts) QV_TRY(verdict.take());
  // The identity covers the whole file, checksum included, while manifest_bytes is only its
  // length.
  return Qwen36WorkspaceReceipt{
      .summary = m.summary,
      .workspace_id = ContentId::of_bytes(file.bytes),
      .proof_id = m.proof_id,
      .manifest_id = m.manifest_id,
      .model_id = m.model_id,
      .policy_digest = m.policy_digest,
      .manifest_bytes = file.bytes.size(),
  };
}

Result<Qwen36WorkspaceReceipt, Qwen36TensorWorkError> Qwen36TensorWorkStore::reconcile_preserved() const {
  // A writer that died between linking a slot and removing its temporary leaves the
  // temporary; once every slot is present no slot is persisted again to sweep it, so the
  // dead writers' slot temporaries go here (a live writer holds its own).
  (void)TensorWorkStore::sweep_temporary_files(preserved_slots_dir_, E::temporary_prefix("preserved slot"));
  std::vector<TensorRecordReceipt> receipts;
  QV_TRY_MAP(try_reserve_exact(receipts, plan_.preserved().size()), E::from_alloc);
  // Receipts are gathered in plan order, which validate() later requires position by position.
  for (const PreservedPlanEntry& entry : plan_.preserved()) {
    const std::string slot = preserved_slot_path(entry.name());
    auto seen = lstat_identity(slot);
    // Only NotFound means the slot is missing. Another failure, such as a denied permission, ends
    // the call instead of causing the tensor to be written again.
    if (!seen && seen.error().kind != IoErrorKind::NotFound) {
      return unexpected(E::work_io("inspect preserved slot", seen.error()));
    }
    // A slot that exists is never rewritten here: if it does not decode, match or verify, its
    // error ends the call.
    auto receipt = seen ? reopen_slot(slot, entry) : reconcile_entry(entry, slot);
    if (!receipt) return unexpected(std::move(receipt).error());
    receipts.push_back(std::move(*receipt));  // within the reserved capacity
  }

  QV_ASSIGN_OR_RETURN(const WorkspaceManifest manifest, WorkspaceManifest::of_plan(plan_, std::move(receipts)));
  // Checked before persisting, so a manifest that reopening would reject for this plan does not
  // reach the disk.
  QV_TRY(manifest.validate(plan_));
  QV_ASSIGN_OR_RETURN(const std::vector<std::uint8_t> bytes, manifest.canonical_bytes(plan_.pinned().active_tensors));
  QV_TRY(E::persist_exact(manifest_path(), bytes, "workspace manifest"));
  // Every record is verified a second time here, now through the receipts decoded from the
  // manifest file.
  return reopen_workspace();
}

Result<TensorRecordReceipt, Qwen36TensorWorkError> Qwen36TensorWorkStore::reconcile_entry(
    const PreservedPlanEntry& entry, std::string_view slot_path) const {
  // Declared outside the block because the writer and its guard end there, while the receipt is
  // still needed for the slot file.
  TensorRecordReceipt receipt;
  {
    // The writer's temporary goes with it on every failure below.
    auto writer = TensorRecordWriter::begin(store_, entry.spec);
    if (!writer) return unexpected(E::store(std::move(writer).error()));
    TensorPayloadWriter& payload = writer->payload();
    auto visited = source_->try_visit_tensor_bytes(
        entry.name(), kQwen36PreservedChunkBytes,
        [&payload](std::span<const std::uint8_t> chunk) { return payload.write_all(chunk); });
    // What the payload writer saw first: an overrun or a failed write outranks what the
    // source reports about it.
    QV_TRY_MAP(writer->writer_state(), E::store);
    // The error holds either the callback's IoError, a failure to write the store, or the source's
    // own NnError; they are reported as different failures.
    if (!visited) {
      if (const IoError* visitor = std::get_if<IoError>(&visited.error())) {
        return unexpected(E::work_io("write preserved tensor", *visitor));
      }
      return unexpected(E::source_stream(std::get<NnError>(std::move(visited).error())));
    }
    // A visit can succeed and still deliver too little: for an entry of 131072 bytes, a source
    // that reports 65536 after one chunk is stopped here and nothing is committed.
    if (*visited != entry.payload_length()) {
      return unexpected(E::store(TensorWorkError::payload_length_mismatch(entry.payload_length(), *visited)));
    }
    // Only now, with the source's whole tensor proven, is the record finished and published.
    auto staged = writer->finish();
    if (!staged) return unexpected(E::store(std::move(staged).error()));
    auto committed = store_.commit_staged(writer->guard(), std::move(*staged));
    if (!committed) return unexpected(E::store(std::move(committed).error()));
    receipt = std::move(*committed);
  }
  auto bytes = receipt.canonical_bytes();
  if (!bytes) return unexpected(E::store(std::move(bytes).error()));
  // The record is already committed. If the process stops before this line, no slot names it, and
  // the next reconcile_preserved streams the tensor again.
  QV_TRY(E::persist_exact(slot_path, *bytes, "preserved slot"));
  // A record just written is verified end to end like one found.
  return reopen_slot(slot_path, entry);
}

Result<TensorRecordReceipt, Qwen36TensorWorkError> Qwen36TensorWorkStore::reopen_slot(
    std::string_view path, const PreservedPlanEntry& entry) const {
  QV_ASSIGN_OR_RETURN(const std::vector<std::uint8_t> bytes,
                      E::read_regular_bounded(path, kQwen36WorkspaceReceiptLimit, "preserved slot"));
  auto receipt = TensorRecordReceipt::from_canonical_bytes(bytes);
  if (!receipt) return unexpected(E::store(std::move(receipt).error()));
  // A wrong descriptor is refused before the record is opened. copy_preserved_receipt repeats the
  // test because it can be called directly with a receipt from elsewhere.
  if (!receipt->matches_spec(entry.spec)) return unexpected(E::mismatch("preserved slot descriptor"));
  QV_TRY(verify_preserved_receipt(*receipt, entry));
  return std::move(*receipt);
}

Result<void, Qwen36TensorWorkError> Qwen36TensorWorkStore::verify_preserved_receipt(
    const TensorRecordReceipt& receipt, const PreservedPlanEntry& entry) const {
  auto copied = copy_preserved_receipt(receipt, entry, {});
  // Without a sink only the workspace can fail.
  if (!copied) return unexpected(std::get<Qwen36TensorWorkError>(std::move(copied).error()));
  return {};
}

Result<void, Qwen36TensorWorkStore::PreservedCopyFailure> Qwen36TensorWorkStore::copy_preserved_receipt(
    const TensorRecordReceipt& receipt, const PreservedPlanEntry& entry, const PreservedChunkSink& sink) const {
  const auto fail = [](Qwen36TensorWorkError e) { return unexpected(PreservedCopyFailure(std::move(e))); };
  if (!receipt.matches_spec(entry.spec)) return fail(E::mismatch("preserved receipt descriptor"));
  auto reader = store_.open_verified(receipt);
  if (!reader) return fail(E::store(std::move(reader).error()));
  auto hasher = source_->source_tensor_semantic_hasher(entry.name());
  if (!hasher) return fail(E::source_stream(std::move(hasher).error()));
  // The hasher takes each chunk before the sink does, and an error from the sink ends the copy,
  // coming back as the IoError alternative.
  auto copied = copy_verified_record(reader->file, receipt, [&](std::span<const std::uint8_t> chunk) {
    hasher->hasher.update(chunk);
    // Calling an empty std::function would throw. The success returned instead also means this
    // callback yields no IoError during plain verification, which verify_preserved_receipt relies
    // on when it takes the workspace error out of the variant.
    return sink ? sink(chunk) : Result<void, IoError>();
  });
  if (!copied) {
    return std::move(copied).error().map([&](TensorWorkError e) { return fail(E::store(std::move(e))); },
                                         [](IoError e) { return unexpected(PreservedCopyFailure(e)); });
  }
  auto tensor = std::move(*hasher).finalize();
  if (!tensor) return fail(E::malformed("preserved semantic tensor"));
  // The receipt proves only that the record is what was once stored; this compares name, shape and
  // content digest with the plan entry, using the source's own description of the tensor.
  if (tensor->name() != entry.name() || !std::ranges::equal(tensor->shape(), entry.shape()) ||
      tensor->content_digest() != entry.semantic_digest()) {
    return fail(E::mismatch("preserved source semantic digest"));
  }
  return {};
}

}  // namespace quarvel
