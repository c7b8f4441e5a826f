/*
 * Connects the publication's stage interface to the package stage, once over an admitted source
 * and once over a workspace opened from a plan. Both variants wrap the caller's two files in
 * sinks, run their reconcile function and pass its result through one shared conversion. That
 * conversion yields either the publication's own result struct or the error as finished text, so
 * callers see the same shape from both.
 */
#include "publish/bundle_publication/qwen36_bundle_stages.hpp"

namespace quarvel {
namespace {

// The initialisers are positional, so the serialized count must stay ahead of the resident one.
Qwen36BundleProfileInput profile_input(const Qwen36PtqPackagesReceipt& r, DravV2Profile profile) {
  return {r.package_id(profile), r.serialized_bytes(profile), r.resident_bytes(profile)};
}

Result<Qwen36BundleStageResult, std::string> stage_result(
    const Result<Qwen36PtqPackagesReceipt, Qwen36PtqPackageError>& r) {
  // Only the printed text survives from here on; the typed package error is dropped.
  if (!r) return unexpected(r.error().to_string());
  return qwen36_bundle_stage_result(*r);
}

}  // namespace

Qwen36BundleStageResult qwen36_bundle_stage_result(const Qwen36PtqPackagesReceipt& r) {
  // Filled by position: the four leading ids share the type ContentId, so swapping two of them
  // would still compile and mislabel the manifest's identities.
  return {r.completion_id(),
          r.campaign_id(),
          r.admission_id(),
          r.selection_id(),
          r.source_model_id(),
          profile_input(r, DravV2Profile::CompactV1),
          profile_input(r, DravV2Profile::NearLosslessV1)};
}

Result<Qwen36BundleStageResult, std::string> Qwen36AdmittedBundleStages::reconcile_packages(
    const File& compact, const File& near_lossless) {
  // The sinks are locals over files the caller owns, and they last only for this call. Compact
  // comes first here and in the reconcile call.
  FileSink c(compact), n(near_lossless);
  return stage_result(reconcile_qwen36_ptq_packages(*source_, *evidence_, config_, packing_, ceilings_, c, n));
}

Result<Qwen36TensorWorkStore, Qwen36TensorWorkError> Qwen36AdmittedBundleStages::open_workspace() {
  return Qwen36TensorWorkStore::open(*source_);
}

Result<Qwen36BundleStageResult, std::string> Qwen36WorkspaceBundleStages::reconcile_packages(
    const File& compact, const File& near_lossless) {
  // This workspace is opened for this call alone and must outlive the reconcile below, which works
  // on it by reference. A later open_workspace call opens another.
  auto workspace = open_workspace();
  if (!workspace) {
    // An open failure is wrapped as a driver error inside a package error, so its text is printed
    // through the same error type as a failure of the reconcile itself.
    return unexpected(Qwen36PtqPackageError::driver(Qwen36PtqDriverError::workspace(std::move(workspace).error()))
                          .to_string());
  }
  FileSink c(compact), n(near_lossless);
  return stage_result(reconcile_qwen36_ptq_packages_in_workspace(*workspace, in_.source_model_id, in_.read,
                                                                 *in_.evidence, in_.config, in_.packing, in_.ceilings,
                                                                 c, n));
}

Result<Qwen36TensorWorkStore, Qwen36TensorWorkError> Qwen36WorkspaceBundleStages::open_workspace() {
  return Qwen36TensorWorkStore::open(in_.work_dir, in_.plan, *in_.source);
}

}  // namespace quarvel
