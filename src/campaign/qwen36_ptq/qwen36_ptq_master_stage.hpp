// The PTQ master stage: from the admitted source and its complete curvature evidence to one
// sealed additive-master campaign, one canonical master per additive catalog tensor.
//
// Restartable anywhere: a sealed campaign made from the same evidence and fit recipe is
// handed over without reading a source tensor; otherwise every tensor is checked, read,
// spooled and planned before any campaign opens, the campaign of exactly that plan is opened
// (or resumed), what is missing is installed, and the set is sealed. Each master write
// trusts nothing in memory: it reopens its record, reads its spooled weights back, plans
// again, fits and requires the planned definition.
//
// A call asked to stop (platform/interrupt.hpp) ends before its next tensor, or its next tile
// frame while a master is fitted, with the Io failure "... {action} failed: Interrupted";
// every master installed by then stays for the rerun.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

#include "evidence/qwen36_ptq_evidence/qwen36_ptq_driver_error.hpp"
#include "evidence/qwen36_ptq_evidence/qwen36_ptq_evidence_directory.hpp"
#include "store/qwen36_source_admission/qwen36_admitted_source.hpp"
#include "campaign/additive_master/qwen36_additive_campaign_definition.hpp"
#include "campaign/additive_master/qwen36_additive_campaign_store.hpp"
#include "store/qwen36_workspace/qwen36_tensor_work_store.hpp"
#include "store/qwen36_workspace/qwen36_workspace_plan.hpp"
#include "format/drav_v2_master.hpp"
#include "quantize/kronecker_evidence.hpp"
#include "quantize/tensor_fit.hpp"

namespace quarvel {

// The plan input of one tensor: its record's curvature artifact (the factors borrowed from
// the record, which must outlive this), its weights (borrowed) and its provenance.
struct Qwen36PtqRestartInput {
  DravV2CurvatureArtifact artifact;
  std::string_view name;
  std::span<const float> weights;  // rows × columns, row-major
  std::uint64_t rows = 0;
  std::uint64_t columns = 0;
  Digest32 source_model_id{};
  std::uint64_t ordinal = 0;
  Digest32 semantic_source_digest{};

  // The master fit's input over the artifact and the weights.
  DravV2TensorFitInput fit_input() const;
  // plan_drav_v2_tensor_master_with_provenance of this input under `config`; Fit on failure.
  Result<DravV2MasterTensorSpec, Qwen36PtqDriverError> plan(const TensorMasterFitConfig& config) const;
};

// The record belongs to catalog entry `ordinal`: a 2-D entry of the record's geometry, the
// ordinal, the name (byte for byte) and the source model, in that order; else
// EvidenceMismatch "tensor geometry", "global tensor ordinal", "tensor name" or "source
// model identity".
Result<void, Qwen36PtqDriverError> validate_record(const Qwen36AdditiveWorkSlot& entry, std::uint64_t ordinal,
                                                   const Digest32& source_model_id,
                                                   const DravV2KroneckerEvidence& record);

// Record `ordinal` and record 0 share one capture: activation cache first, token stream
// second ("campaign activation cache", "campaign token stream").
Result<void, Qwen36PtqDriverError> validate_same_capture(std::uint64_t ordinal, const DravV2KroneckerEvidence& first,
                                                         const DravV2KroneckerEvidence& record);

// The restart input of `record` over `weights`, which must be rows × columns values;
// Evidence for ordinal `ordinal` otherwise.
Result<Qwen36PtqRestartInput, Qwen36PtqDriverError> restart_input(const Qwen36AdditiveWorkSlot& entry,
                                                                  std::uint64_t ordinal,
                                                                  const Digest32& source_model_id,
                                                                  std::span<const float> weights,
                                                                  const DravV2KroneckerEvidence& record);

// Whether the sealed campaign of `spec` was made from this evidence under `config`: one
// master per catalog tensor, each with the config's recipe, the record's activation cache and
// bound curvature, S34 exactly when the codec is S34 and the config's plane count. Every
// record is checked as the stage checks it; an inconsistent record is an error, not a
// mismatch.
Result<bool, Qwen36PtqDriverError> existing_ptq_campaign_matches_evidence(const Qwen36TensorWorkStore& workspace,
                                                                          const Qwen36PtqEvidenceDirectory& evidence,
                                                                          const Qwen36AdditiveCampaignSpec& spec,
                                                                          const TensorMasterFitConfig& config,
                                                                          const Digest32& source_model_id);

// How the stage reads one catalog tensor: its weights widened to f32, the bytes verified
// against the admitted content; a failure is the preflight's error ("verify Qwen3.6 source
// content: ...").
using Qwen36SourceWeightReader =
    std::function<Result<std::vector<float>, Qwen36CampaignPreflightError>(std::string_view name)>;

// A sealed campaign, still open and locked, and its completion receipt.
struct Qwen36ReconciledCampaign {
  Qwen36AdditiveCampaignStore store;
  Qwen36CompleteWorkspaceReceipt receipt;
};

// The stage over an opened workspace (borrowed; it must outlive the result), whose plan is
// the catalog, with the source model identity and the reader of the source tensors: the
// complete evidence namespace, the preserved tensors, reuse of a matching sealed campaign,
// else the fresh plan through the spool, the campaign of that plan, its installs and seal.
// The spools that dead runs left in the workspace are swept first; this run's spool is gone
// when this returns, whatever the outcome.
Result<Qwen36ReconciledCampaign, Qwen36PtqDriverError> reconcile_qwen36_ptq_campaign(
    const Qwen36TensorWorkStore& workspace, const Digest32& source_model_id, const Qwen36SourceWeightReader& read,
    const Qwen36PtqEvidenceDirectory& evidence, const TensorMasterFitConfig& config);

// The reader of the admitted source's verified checkpoint (borrowed for the reader's life).
Qwen36SourceWeightReader qwen36_admitted_weights(Qwen36AdmittedSource& source);

// What a continuation returns: Result<T, E>, with E constructible from the driver's error.
template <class F>
using qwen36_ptq_continuation_result_t =
    std::invoke_result_t<F&, Qwen36AdditiveCampaignStore&, const Qwen36CompleteWorkspaceReceipt&>;

// The stage over an opened workspace, then `continuation(store, receipt)` while the campaign
// is open and locked; its result is returned as it is. The stage's own failures come back
// as E(Qwen36PtqDriverError).
template <class F>
qwen36_ptq_continuation_result_t<F> with_reconciled_qwen36_ptq_workspace(
    const Qwen36TensorWorkStore& workspace, const Digest32& source_model_id, const Qwen36SourceWeightReader& read,
    const Qwen36PtqEvidenceDirectory& evidence, const TensorMasterFitConfig& config, F&& continuation) {
  using R = qwen36_ptq_continuation_result_t<F>;
  using E = typename R::error_type;
  auto reconciled = reconcile_qwen36_ptq_campaign(workspace, source_model_id, read, evidence, config);
  if (!reconciled) return R(unexpected(E(std::move(reconciled).error())));
  return continuation(reconciled->store, static_cast<const Qwen36CompleteWorkspaceReceipt&>(reconciled->receipt));
}

// The master stage of an admitted source: its tensor workspace opened (Workspace on
// failure), its source model identity taken, then as above.
template <class F>
qwen36_ptq_continuation_result_t<F> with_reconciled_qwen36_ptq_campaign(Qwen36AdmittedSource& source,
                                                                       const Qwen36PtqEvidenceDirectory& evidence,
                                                                       const TensorMasterFitConfig& config,
                                                                       F&& continuation) {
  using R = qwen36_ptq_continuation_result_t<F>;
  using E = typename R::error_type;
  auto workspace = Qwen36TensorWorkStore::open(source);
  if (!workspace) return R(unexpected(E(Qwen36PtqDriverError::workspace(std::move(workspace).error()))));
  const Digest32 model_id = source.preflight().receipt().source_model_id.bytes;
  return with_reconciled_qwen36_ptq_workspace(*workspace, model_id, qwen36_admitted_weights(source), evidence, config,
                                              std::forward<F>(continuation));
}

// The stage whose continuation returns the completion receipt.
Result<Qwen36CompleteWorkspaceReceipt, Qwen36PtqDriverError> reconcile_qwen36_ptq(
    Qwen36AdmittedSource& source, const Qwen36PtqEvidenceDirectory& evidence, const TensorMasterFitConfig& config);

}  // namespace quarvel
