// The Qwen3.6 tensor workspace of one admitted source: <work dir>/tensor-work/v1, a tensor
// work store root (`objects`, `.tmp`) that also holds
//   preserved-slots/<64 hex digits>.twrref   one receipt per preserved BF16 tensor, named by
//                                            the slot key of its name
//   workspace.qv36w                          the workspace manifest
//   master-campaigns/                        the campaign directories (made by campaigns)
//
// Opening derives the plan from the proof and makes the directories; it writes no file.
// `reconcile_preserved` copies every preserved tensor byte for byte from the source into
// the store, persists its slot receipt and then the manifest, and returns the reopened
// workspace. Every reopening re-reads each preserved record twice and proves its bytes
// equal to the source's verified content; nothing is repaired automatically, and nothing
// durable is kept in memory between calls. The value holds no lock and no open file.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "store/qwen36_source_admission/preserved_tensor_source.hpp"
#include "store/qwen36_source_admission/qwen36_admitted_source.hpp"
#include "store/qwen36_workspace/qwen36_tensor_work_error.hpp"
#include "store/qwen36_workspace/qwen36_workspace_manifest.hpp"
#include "store/qwen36_workspace/qwen36_workspace_plan.hpp"
#include "store/tensor_work_store/tensor_work_store.hpp"
#include "format/identity.hpp"
#include "platform/result.hpp"

namespace quarvel {

class Qwen36AdditiveCampaignSpec;
class Qwen36AdditiveCampaignStore;

inline constexpr std::string_view kQwen36TensorWorkDirectory = "tensor-work";
inline constexpr std::string_view kQwen36WorkspaceRootDirectory = "v1";
inline constexpr std::string_view kQwen36PreservedSlotsDirectory = "preserved-slots";
inline constexpr std::string_view kQwen36PreservedSlotExtension = ".twrref";
// Preserved tensors stream in chunks of this size, in both directions.
inline constexpr std::size_t kQwen36PreservedChunkBytes = 65536;

// The exact bytes of workspace.qv36w and their decoded, plan-checked manifest.
struct WorkspaceManifestFile {
  std::vector<std::uint8_t> bytes;
  WorkspaceManifest manifest;
};

class Qwen36TensorWorkStore {
 public:
  // The workspace of an admitted source: the plan from its proof against the pinned totals,
  // under its work directory. `source` is borrowed for the life of the result.
  static Result<Qwen36TensorWorkStore, Qwen36TensorWorkError> open(Qwen36AdmittedSource& source);
  // The workspace of an already derived plan (with the totals it was checked against) under
  // `work_dir`, reading preserved tensors from `source` (borrowed for the life of the
  // result). The shipped path is the overload above; this one lets the steps below run on
  // small plans and in-memory sources.
  static Result<Qwen36TensorWorkStore, Qwen36TensorWorkError> open(std::string_view work_dir, WorkspacePlan plan,
                                                                   PreservedTensorSource& source);

  // Absolute: <work dir>/tensor-work/v1.
  const std::string& root() const { return root_; }
  const std::string& preserved_slots_dir() const { return preserved_slots_dir_; }
  const TensorWorkStore& store() const { return store_; }
  const WorkspacePlan& plan() const { return plan_; }
  PreservedTensorSource& source() const { return *source_; }
  std::string manifest_path() const;

  // BLAKE3 derive-key of the name's bytes under the slot key context.
  static Digest32 preserved_slot_key(std::string_view name);
  // preserved-slots/<the slot key in lowercase hex>.twrref
  std::string preserved_slot_path(std::string_view name) const;

  // workspace.qv36w read (at most 32 MiB), decoded strictly and validated against the plan.
  // Until reconcile_preserved has written it this fails with Io "inspect artifact".
  Result<WorkspaceManifestFile, Qwen36TensorWorkError> read_workspace_manifest() const;
  // Makes every preserved record and slot receipt durable (reusing what exists), persists
  // the manifest and returns reopen_workspace. A second call writes nothing; a missing slot
  // file is written again alone. The first failing tensor ends the call; what was made stays.
  Result<Qwen36WorkspaceReceipt, Qwen36TensorWorkError> reconcile_preserved() const;
  // The manifest read and validated, and every preserved record verified against the source.
  Result<Qwen36WorkspaceReceipt, Qwen36TensorWorkError> reopen_workspace() const;
  // The receipt in the slot file at `path`, read (at most 20 MiB), checked against the
  // entry's spec and verified.
  Result<TensorRecordReceipt, Qwen36TensorWorkError> reopen_slot(std::string_view path,
                                                                 const PreservedPlanEntry& entry) const;
  // Reads the receipt's record twice: verified whole, then verified again from the same
  // descriptor while its payload feeds the source's semantic hasher, whose result must be
  // the entry's tensor and semantic digest.
  Result<void, Qwen36TensorWorkError> verify_preserved_receipt(const TensorRecordReceipt& receipt,
                                                               const PreservedPlanEntry& entry) const;
  // Receives the verified payload chunks of a preserved record, in order.
  using PreservedChunkSink = std::function<Result<void, IoError>(std::span<const std::uint8_t>)>;
  // What stopped a copy: the workspace's own failure, or the sink's (kept apart: a full disk
  // is not a damaged record).
  using PreservedCopyFailure = std::variant<Qwen36TensorWorkError, IoError>;
  // verify_preserved_receipt whose second read also hands every payload chunk to `sink`, so
  // the bytes copied out are the very bytes proven against the receipt and the source. The
  // sink has seen every chunk before a footer, identity or semantic failure.
  Result<void, PreservedCopyFailure> copy_preserved_receipt(const TensorRecordReceipt& receipt,
                                                            const PreservedPlanEntry& entry,
                                                            const PreservedChunkSink& sink) const;

  // The three campaign calls below are defined with the campaigns, one floor up
  // (campaign/additive_master/qwen36_campaign_opening.cpp): whoever calls them links
  // quarvel_campaign.
  //
  // The campaign of `spec` over this workspace, opened and locked: the directory named by the
  // campaign identity inside master-campaigns made on first use, the descriptor persisted
  // exactly (before the lock, so an identical one from another opener is accepted), then
  // under the lock the stale temporaries swept and unreferenced records reclaimed between
  // currency checks.
  Result<Qwen36AdditiveCampaignStore, Qwen36TensorWorkError> open_additive_campaign(
      Qwen36AdditiveCampaignSpec spec) const;
  // open_additive_campaign of a freshly planned definition, whose first master must be
  // additive (else RefinedCampaignUnverified before any file is touched) and whose masters
  // must keep the campaign invariants.
  Result<Qwen36AdditiveCampaignStore, Qwen36TensorWorkError> open_master_campaign(Qwen36AdditiveCampaignSpec spec) const;
  // The definitions of the sealed campaigns of this very workspace state, rebuilt from
  // their seals, sorted by the text of their catalog identity. Opens no campaign, takes no lock.
  Result<std::vector<Qwen36AdditiveCampaignSpec>, Qwen36TensorWorkError> find_existing_ptq_campaign_specs() const;

 private:
  Qwen36TensorWorkStore(std::string root, std::string preserved_slots_dir, TensorWorkStore store, WorkspacePlan plan,
                        PreservedTensorSource& source)
      : root_(std::move(root)),
        preserved_slots_dir_(std::move(preserved_slots_dir)),
        store_(std::move(store)),
        plan_(std::move(plan)),
        source_(&source) {}

  // Streams one preserved tensor whose slot file is missing into a new record, publishes it,
  // persists its slot receipt at `slot_path` and returns reopen_slot of it.
  Result<TensorRecordReceipt, Qwen36TensorWorkError> reconcile_entry(const PreservedPlanEntry& entry,
                                                                     std::string_view slot_path) const;

  std::string root_;
  std::string preserved_slots_dir_;
  TensorWorkStore store_;
  WorkspacePlan plan_;
  PreservedTensorSource* source_;
};

}  // namespace quarvel
