/*
 * Turns a sealed master campaign into two admitted packages and copies their records into the
 * caller's writers. Admission comes first: two identities feed a selection definition, the
 * campaign reopens or allocates the selection for it, and that selection reopens or materialises
 * the packages. The resulting admitted store then drives both exports, and its receipt names the
 * record each one copies. Every step returns at its first failure, so a later step runs only on
 * the success of those before it.
 */
#include "campaign/qwen36_ptq/qwen36_ptq_package_stage.hpp"

#include <string>

#include "campaign/qwen36_ptq/qwen36_ptq_identities.hpp"
#include "campaign/package_admission/package_materialization.hpp"
#include "campaign/selected_allocation/selected_allocation_definition.hpp"
#include "campaign/selected_allocation/selection_store.hpp"
#include "store/tensor_work_store/record_copy.hpp"
#include "store/tensor_work_store/record_reader.hpp"

namespace quarvel::qwen36_package_stage_detail {
namespace {

using E = Qwen36PtqPackageError;

}  // namespace

Result<void, E> export_admitted_package(const Qwen36PackageAdmittedCampaignStore& admitted, DravV2Profile profile,
                                        WriterRef writer, bool verify_after) {
  // Before any byte reaches the writer: the pinned files, both receipts and the seal as
  // admitted, so a record rewritten, truncated or replaced since is never copied.
  if (auto cheap = admitted.verify_cheap_current(); !cheap) return unexpected(E::admission(std::move(cheap).error()));
  auto opened = admitted.selection().campaign().open_selection_store();
  if (!opened) return unexpected(E::admission(std::move(opened).error()));
  const Qwen36SelectionStore selection_store = std::move(*opened);

  // Any profile other than CompactV1 takes the near-lossless record.
  const TensorRecordReceipt& record = profile == DravV2Profile::CompactV1 ? admitted.receipt().compact.record
                                                                          : admitted.receipt().near_lossless.record;
  const std::string path = selection_store.store.record_path(record.content_id);
  {
    auto file = open_record_handle(path, record.record_length);
    if (!file) return unexpected(E::admission_store(std::move(file).error()));
    // Chunks reach the writer while the record is still being proven, so a failure on either side
    // can leave a partial output behind.
    auto copied = copy_verified_record(*file, record, [&writer](std::span<const std::uint8_t> chunk) {
      return writer.write_all(chunk);
    });
    if (!copied) {
      // The copy has two failure sources that must stay apart: a record failure becomes Admission,
      // a writer failure becomes Export and keeps only the profile and the error kind.
      return unexpected(std::move(copied).error().map(
          [](TensorWorkError e) { return E::admission_store(std::move(e)); },
          [profile](IoError e) { return E::export_write(profile, e); }));
    }
  }  // the record file is closed before the campaign is read again
  // A failure here comes after the whole record was written, so complete output alone does not
  // mean success; only the returned result does.
  if (verify_after) {
    if (auto full = admitted.verify_current(); !full) return unexpected(E::admission(std::move(full).error()));
  }
  return {};
}

Result<Qwen36PtqPackagesReceipt, E> run_package_stage(Qwen36AdditiveCampaignStore& campaign,
                                                      const Qwen36CompleteWorkspaceReceipt& completion,
                                                      DravV2Codec packing, const Qwen36PackageCeilings& ceilings,
                                                      WriterRef compact, WriterRef near_lossless) {
  // The admitted store borrows `campaign`, so it stays local and only receipts leave this
  // function.
  QV_ASSIGN_OR_RETURN(const Qwen36PackageAdmittedCampaignStore admitted,
                      admit_qwen36_ptq_packages(campaign, completion, packing, ceilings));
  // If the compact export fails, the near-lossless writer has received nothing.
  QV_TRY(export_admitted_package(admitted, DravV2Profile::CompactV1, compact, false));
  // The full re-verification once, after the last copy: it re-reads both admitted records.
  QV_TRY(export_admitted_package(admitted, DravV2Profile::NearLosslessV1, near_lossless, true));
  return Qwen36PtqPackagesReceipt(admitted.receipt(), completion);
}

}  // namespace quarvel::qwen36_package_stage_detail

namespace quarvel {

Result<Qwen36PackageAdmittedCampaignStore, Qwen36PtqPackageError> admit_qwen36_ptq_packages(
    Qwen36AdditiveCampaignStore& campaign, const Qwen36CompleteWorkspaceReceipt& completion, DravV2Codec packing,
    const Qwen36PackageCeilings& ceilings) {
  using E = Qwen36PtqPackageError;
  const Digest32 allocator_id = physical_allocator_id();
  // The recipe identity covers the packing, both ceiling pairs and the completion's two
  // identities. Raising one ceiling between runs therefore gives an unequal definition, and the
  // selection recorded under the old one is not reused.
  const Digest32 recipe_id = physical_allocation_recipe_id(packing, ceilings.compact(), ceilings.near_lossless(),
                                                           completion.completion_id, completion.master_set_id);
  auto spec = Qwen36SelectedAllocationSpec::for_uniform_full_tiles(packing, allocator_id, recipe_id,
                                                                    campaign.spec().masters(), ceilings.compact(),
                                                                    ceilings.near_lossless());
  if (!spec) return unexpected(E::allocation(std::move(spec).error()));
  // Errors up to and including this call are Allocation; those of the package step after it are
  // Admission.
  auto allocated = campaign.reopen_or_allocate_selected_allocation(*spec);
  if (!allocated) return unexpected(E::allocation(std::move(allocated).error()));
  auto admitted = allocated->reopen_or_materialize_packages();
  if (!admitted) return unexpected(E::admission(std::move(admitted).error()));
  return std::move(*admitted);
}

}  // namespace quarvel
