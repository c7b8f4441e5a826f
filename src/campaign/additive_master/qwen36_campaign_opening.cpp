// Opening the additive-master campaigns of a workspace, and finding the sealed ones again.
#include <algorithm>

#include "campaign/additive_master/qwen36_additive_campaign_store.hpp"
#include "store/qwen36_workspace/qwen36_tensor_work_store.hpp"
#include "platform/alloc.hpp"
#include "platform/fs.hpp"
#include "platform/text.hpp"

namespace quarvel {
namespace {

using E = Qwen36TensorWorkError;

// The persist_exact artifacts of a campaign written only under its lock, by directory. A
// crash between a temporary's creation and its removal leaves it behind, and nothing else
// ever removes it; the descriptor's temporaries are not among them, since the descriptor is
// persisted before the lock and another opener may be writing one right now.
constexpr std::string_view kCampaignArtifacts[] = {"complete additive workspace"};
constexpr std::string_view kSelectionArtifacts[] = {"selected allocation manifest", "selected package admission"};

// Removes the regular files in `dir` that are persist_exact temporaries of one of `labels`
// (look-alike names and other kinds of file stay), syncing the directory after removals. A
// directory that does not exist holds none.
Result<void, E> sweep_artifact_temporaries(const std::string& dir, std::span<const std::string_view> labels) {
  auto names = list_directory(dir);
  if (!names) {
    if (!names.error().at_entry && names.error().error.kind == IoErrorKind::NotFound) return {};
    return unexpected(E::work_io(names.error().at_entry ? "read stale artifact entry" : "read stale artifact directory",
                                 names.error().error));
  }
  bool removed_any = false;
  for (const std::string& name : *names) {
    if (std::ranges::none_of(labels, [&](std::string_view label) { return E::is_temporary_of(name, label); })) continue;
    const std::string path = join_path(dir, name);
    auto seen = lstat_identity(path);
    if (!seen) return unexpected(E::work_io("inspect stale artifact temporary", seen.error()));
    if (!seen->is_regular()) continue;
    if (auto removed = remove_file(path); !removed) {
      return unexpected(E::work_io("remove stale artifact temporary", removed.error()));
    }
    removed_any = true;
  }
  if (removed_any) QV_TRY(E::sync_directory(dir, "sync swept artifact directory"));
  return {};
}

}  // namespace

Result<Qwen36AdditiveCampaignStore, Qwen36TensorWorkError> Qwen36TensorWorkStore::open_additive_campaign(
    Qwen36AdditiveCampaignSpec spec) const {
  QV_ASSIGN_OR_RETURN(const Qwen36WorkspaceReceipt base, reopen_workspace());
  QV_ASSIGN_OR_RETURN(const std::uint64_t total,
                      validate_spec_against_base(spec.masters(), plan_.additive_slots(), base));
  QV_ASSIGN_OR_RETURN(std::vector<std::uint8_t> descriptor, campaign_descriptor_bytes(base, spec, total));
  const ContentId campaign_id = ContentId::of_bytes(descriptor);

  const std::string campaigns = join_path(root_, kQwen36MasterCampaignsDirectory);
  std::string dir = join_path(campaigns, campaign_id.to_string());
  std::string slots = join_path(dir, kQwen36AdditiveSlotsDirectory);
  QV_TRY_MAP(TensorWorkStore::ensure_durable_directory(campaigns, "additive campaign directory"), E::store);
  QV_TRY_MAP(TensorWorkStore::ensure_durable_directory(dir, "additive campaign root"), E::store);
  QV_TRY_MAP(TensorWorkStore::ensure_durable_directory(slots, "additive campaign slot directory"), E::store);
  auto store = TensorWorkStore::open(dir);
  if (!store) return unexpected(E::store(std::move(store).error()));
  const std::string descriptor_path = join_path(dir, kQwen36CampaignDescriptorFile);
  QV_TRY(E::persist_exact(descriptor_path, descriptor, "additive campaign descriptor"));

  // From the lock on, every way out drops what was acquired, which releases the lock.
  QV_ASSIGN_OR_RETURN(CampaignLock lock, acquire_campaign_lock(descriptor_path));
  QV_ASSIGN_OR_RETURN(std::vector<PinnedDirectory> pins, pin_campaign_directories(dir, slots, *store));
  QV_TRY(validate_directories(pins));
  QV_TRY_MAP(store->scavenge_temporary(), E::store);
  QV_TRY(sweep_artifact_temporaries(dir, kCampaignArtifacts));
  QV_TRY(sweep_artifact_temporaries(join_path(dir, kQwen36SelectionDirectory), kSelectionArtifacts));
  QV_TRY(validate_directories(pins));

  Qwen36AdditiveCampaignStore campaign = Qwen36AdditiveCampaignStore::assemble({
      .campaign_dir = std::move(dir),
      .slots_dir = std::move(slots),
      .store = std::move(*store),
      .lock = std::move(lock),
      .pins = std::move(pins),
      .spec = std::move(spec),
      .base = base,
      .descriptor = std::move(descriptor),
      .campaign_id = campaign_id,
      .total_coefficients = total,
      .workspace = this,
  });
  QV_TRY(campaign.ensure_current());
  {
    QV_ASSIGN_OR_RETURN(const auto guard, campaign.begin_mutation());
    QV_TRY(campaign.reclaim_unreferenced_objects());
  }
  QV_TRY(campaign.ensure_current());
  return campaign;
}

Result<Qwen36AdditiveCampaignStore, Qwen36TensorWorkError> Qwen36TensorWorkStore::open_master_campaign(
    Qwen36AdditiveCampaignSpec spec) const {
  if (spec.masters().front().evidence().track != 0) return unexpected(E::refined_campaign_unverified());
  QV_TRY(validate_expected_master_track(spec.masters(), 0));
  return open_additive_campaign(std::move(spec));
}

Result<std::vector<Qwen36AdditiveCampaignSpec>, Qwen36TensorWorkError>
Qwen36TensorWorkStore::find_existing_ptq_campaign_specs() const {
  QV_ASSIGN_OR_RETURN(const Qwen36WorkspaceReceipt base, reopen_workspace());
  const std::string campaigns = join_path(root_, kQwen36MasterCampaignsDirectory);
  std::vector<Qwen36AdditiveCampaignSpec> found;
  auto names = list_directory(campaigns);
  if (!names) {
    if (!names.error().at_entry && names.error().error.kind == IoErrorKind::NotFound) return found;
    return unexpected(E::work_io(
        names.error().at_entry ? "read additive campaign entry" : "read additive campaign directory",
        names.error().error));
  }
  // A complete seal of this workspace state carries its summary with the sealed master count,
  // which must be every additive tensor, in place of the third total.
  Qwen36TensorWorkSummary sealed_summary = base.summary;
  sealed_summary.deferred_mtp_tensors = base.summary.additive_tensors;

  for (const std::string& name : *names) {
    const std::string dir = join_path(campaigns, name);
    auto entry = lstat_identity(dir);
    if (!entry) return unexpected(E::work_io("inspect additive campaign entry", entry.error()));
    if (!entry->is_directory()) return unexpected(E::invalid("additive campaign entry"));
    const std::string seal_path = join_path(dir, kQwen36CompletionFile);
    auto seal = lstat_identity(seal_path);
    if (!seal) {
      if (seal.error().kind == IoErrorKind::NotFound) continue;  // not sealed
      return unexpected(E::work_io("inspect completion seal", seal.error()));
    }
    if (!seal->is_regular()) return unexpected(E::invalid("complete additive workspace"));
    QV_ASSIGN_OR_RETURN(const std::vector<std::uint8_t> bytes,
                        E::read_regular_bounded(seal_path, kQwen36CompletionLimit, "complete additive workspace"));
    QV_ASSIGN_OR_RETURN(const CompleteManifest manifest, CompleteManifest::from_canonical_bytes(bytes));
    if (!manifest.binds_base(base) || manifest.summary != sealed_summary) continue;
    if (manifest.receipts.size() != plan_.additive_slots().size()) continue;
    auto spec = Qwen36AdditiveCampaignSpec::from_complete_manifest(manifest.receipts);
    if (!spec) {
      if (spec.error().kind == E::Kind::RefinedCampaignUnverified) continue;
      return unexpected(std::move(spec).error());
    }
    QV_ASSIGN_OR_RETURN(const std::uint64_t total,
                        validate_spec_against_base(spec->masters(), plan_.additive_slots(), base));
    if (total != manifest.additive_coefficients) continue;
    QV_ASSIGN_OR_RETURN(const std::vector<std::uint8_t> descriptor, campaign_descriptor_bytes(base, *spec, total));
    const ContentId id = ContentId::of_bytes(descriptor);
    // The identity's text is ASCII: a name with invalid UTF-8 can never equal it.
    if (id != manifest.campaign_id || name != id.to_string()) continue;
    QV_TRY_MAP(try_allocate([&] { found.push_back(std::move(*spec)); }), E::from_alloc);
  }
  std::ranges::stable_sort(found, [](const Qwen36AdditiveCampaignSpec& a, const Qwen36AdditiveCampaignSpec& b) {
    return a.catalog_id().to_string() < b.catalog_id().to_string();
  });
  return found;
}

}  // namespace quarvel
