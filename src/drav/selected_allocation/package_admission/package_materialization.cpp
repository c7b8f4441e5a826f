/*
 * Answers each entry point declared here with the same failure: an Invalid tensor work error
 * labelled "package materialization", wrapped in the package admission error. No argument or
 * member is read and nothing on disk is touched, so a caller gets neither specs, plan nor store
 * and always takes its error branch.
 */
#include "drav/selected_allocation/package_admission/package_materialization.hpp"

namespace quarvel {

using E = Qwen36PackageAdmissionError;
using W = Qwen36TensorWorkError;

Result<std::vector<DravV2StreamTensorSpec>, E> package_tensor_specs(std::span<const DravV2MasterTensorSpec>) {
  return unexpected(E(W::invalid("package materialization")));
}

Result<DravV2PackageStreamPlan, E> streamed_profile_plan(DravV2Codec, std::vector<DravV2StreamTensorSpec>,
                                                         const StagedPackedMap&, std::uint64_t, DravV2Profile) {
  return unexpected(E(W::invalid("package materialization")));
}

Result<Qwen36PackageAdmittedCampaignStore, E> Qwen36AllocatedCampaignStore::reopen_or_materialize_packages() const {
  return unexpected(E(W::invalid("package materialization")));
}
Result<Qwen36PackageAdmittedCampaignStore, E> Qwen36AllocatedCampaignStore::materialize_and_admit_packages() const {
  return unexpected(E(W::invalid("package materialization")));
}
Result<Qwen36PackageAdmittedCampaignStore, E> Qwen36AllocatedCampaignStore::reopen_package_admission() const {
  return unexpected(E(W::invalid("package materialization")));
}
// The selection store and both staged packages are taken by value, so whatever a caller moved in
// is gone after the call although the result is an error.
Result<Qwen36PackageAdmittedCampaignStore, E> Qwen36AllocatedCampaignStore::admit_staged_packages(
    Qwen36SelectionStore, StagedPackage, StagedPackage) const {
  return unexpected(E(W::invalid("package materialization")));
}

}  // namespace quarvel
