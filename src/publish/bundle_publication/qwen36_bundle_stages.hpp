// The master and package stages behind the publication's interface: over the admitted
// pinned source (what Python runs), or over an opened small workspace with its source model
// identity and weight reader (what the tests run). Either writes both packages through
// FileSinks over the publication's create-new files.
#pragma once

#include <optional>
#include <string>

#include "publish/bundle_publication/qwen36_bundle_publication.hpp"
#include "campaign/qwen36_ptq/qwen36_ptq_package_stage.hpp"

namespace quarvel {

// What the publication reads of the package stage's receipt.
Qwen36BundleStageResult qwen36_bundle_stage_result(const Qwen36PtqPackagesReceipt& receipt);

// The stages of the admitted source (borrowed, as the evidence is).
class Qwen36AdmittedBundleStages final : public Qwen36BundleStages {
 public:
  Qwen36AdmittedBundleStages(Qwen36AdmittedSource& source, const Qwen36PtqEvidenceDirectory& evidence,
                             const TensorMasterFitConfig& config, DravV2Codec packing,
                             const Qwen36PackageCeilings& ceilings)
      : source_(&source), evidence_(&evidence), config_(config), packing_(packing), ceilings_(ceilings) {}

  Result<Qwen36BundleStageResult, std::string> reconcile_packages(const File& compact,
                                                                  const File& near_lossless) override;
  Result<Qwen36TensorWorkStore, Qwen36TensorWorkError> open_workspace() override;

 private:
  Qwen36AdmittedSource* source_;
  const Qwen36PtqEvidenceDirectory* evidence_;
  TensorMasterFitConfig config_;
  DravV2Codec packing_;
  Qwen36PackageCeilings ceilings_;
};

// The stages of a workspace opened from a plan under `work_dir`, reading preserved tensors
// from `source` and additive weights through `read` (all borrowed).
class Qwen36WorkspaceBundleStages final : public Qwen36BundleStages {
 public:
  struct Inputs {
    std::string work_dir;
    WorkspacePlan plan;
    PreservedTensorSource* source = nullptr;
    Digest32 source_model_id{};
    Qwen36SourceWeightReader read;
    const Qwen36PtqEvidenceDirectory* evidence = nullptr;
    TensorMasterFitConfig config;
    DravV2Codec packing = DravV2Codec::B3;
    Qwen36PackageCeilings ceilings;
  };
  explicit Qwen36WorkspaceBundleStages(Inputs inputs) : in_(std::move(inputs)) {}

  Result<Qwen36BundleStageResult, std::string> reconcile_packages(const File& compact,
                                                                  const File& near_lossless) override;
  Result<Qwen36TensorWorkStore, Qwen36TensorWorkError> open_workspace() override;

 private:
  Inputs in_;
};

}  // namespace quarvel
