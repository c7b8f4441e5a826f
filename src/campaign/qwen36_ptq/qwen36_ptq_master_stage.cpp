/*
 * Turns evidence records and source weights into a sealed campaign of masters, or finds one that
 * is already there. When no sealed campaign matches, every tensor is checked, spooled and planned
 * first; then the campaign is opened from those plans, each master is fitted and installed in
 * catalog order, and the seal comes last. Installing reads the record and the spooled weights
 * again and compares the new plan with the stored one. One index stands for the same tensor in the
 * catalog, the evidence, the spool and the masters, so these orders must stay aligned.
 */
#include "campaign/qwen36_ptq/qwen36_ptq_master_stage.hpp"

#include <optional>
#include <utility>

#include "campaign/qwen36_ptq/qwen36_weight_spool.hpp"
#include "platform/alloc.hpp"
#include "platform/interrupt.hpp"
#include "quantize/master_fit.hpp"
#include "quantize/master_plan.hpp"

namespace quarvel {
namespace {

using Error = Qwen36PtqDriverError;

// Lifts a store result into the driver's error type, so that the propagation macros can be used
// directly on store calls. A void result has no value to move out and needs its own branch.
template <class T>
Result<T, Error> in_workspace(Result<T, Qwen36TensorWorkError> r) {
  if (!r) return unexpected(Error::workspace(std::move(r).error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

// The error a master write reports to its campaign: the payload step's own failure, or the
// installation's, which is a Workspace failure of the stage.
struct InstallError {
  Error error;
  explicit InstallError(Error e) : error(std::move(e)) {}
  explicit InstallError(Qwen36TensorWorkError e) : error(Error::workspace(std::move(e))) {}
};

// The stage stopped before tensor `ordinal`'s `action` because its caller asked
// (platform/interrupt.hpp): what is installed stays, and a rerun goes on from there.
Error interrupted(std::uint64_t ordinal, std::string_view action) {
  return Error::evidence_io(action, ordinal, interrupted_error());
}

// The store's payload sink, refusing the next tile frame once the call is asked to stop, so a
// long fit ends within moments of the request instead of at its tensor's end; the store then
// discards the record it was writing.
class InterruptibleSink final : public TensorPayloadWriter {
 public:
  explicit InterruptibleSink(TensorPayloadWriter& sink) : sink_(sink) {}
  Result<void, IoError> write_all(std::span<const std::uint8_t> bytes) override {
    // Asked before the bytes are passed on, so a refused frame never reaches the store's sink.
    if (interrupt_requested()) return unexpected(interrupted_error());
    return sink_.write_all(bytes);
  }

 private:
  // Borrowed, so the store's sink has to outlive this wrapper; write_master_payload keeps the
  // wrapper on its stack for the length of one fit.
  TensorPayloadWriter& sink_;
};

// The payload of master `ordinal`, re-derived from durable inputs alone: the record reopened
// and checked again, the spooled weights, the plan made again and required to be the one the
// campaign was opened with, then the fit, whose frames stream into `sink`.
Result<void, InstallError> write_master_payload(const Qwen36PtqEvidenceDirectory& evidence, std::uint64_t ordinal,
                                                const Qwen36AdditiveWorkSlot& entry, const Digest32& source_model_id,
                                                const Qwen36WeightSpool& spool, const TensorMasterFitConfig& config,
                                                const DravV2MasterTensorSpec& planned, TensorPayloadWriter& sink) {
  const auto fail = [](Error e) { return unexpected(InstallError(std::move(e))); };
  auto record = evidence.reopen(ordinal);
  if (!record) return fail(std::move(record).error());
  if (auto r = validate_record(entry, ordinal, source_model_id, *record); !r) return fail(std::move(r).error());
  auto weights = spool.read(ordinal);
  if (!weights) return fail(std::move(weights).error());
  auto input = record->tensor_fit_input(*weights);
  if (!input) return fail(Error::evidence(ordinal, std::move(input).error()));
  const Digest32& cache = record->activation_cache_digest();
  const Digest32& stream = record->token_stream_digest();
  // Planned first, so weights that changed on disk fail before anything is fitted.
  auto again = plan_drav_v2_tensor_master_with_provenance(*input, source_model_id, ordinal, entry.semantic_digest,
                                                          cache, stream, config);
  if (!again) return fail(Error::fit(ordinal, std::move(again).error()));
  // The campaign was opened with the planned specification, so a different one now means that the
  // inputs no longer lead to the same master.
  if (*again != planned) return fail(Error::mismatch(ordinal, "planned master specification"));
  InterruptibleSink stoppable(sink);
  auto fitted = fit_drav_v2_tensor_master_with_spec(*input, source_model_id, ordinal, entry.semantic_digest, cache,
                                                    stream, config, stoppable);
  if (!fitted) {
    // A refusal by the sink comes back as a failed fit, so the stop request is looked at first. A
    // fit that fails for its own reasons while a stop is pending is therefore reported as
    // interrupted too.
    if (interrupt_requested()) return fail(interrupted(ordinal, "install master"));
    return fail(Error::fit(ordinal, std::move(fitted).error()));
  }
  // The fit reports its own specification, checked separately from the plan above. The frames have
  // already gone to the sink by now, so the error must reach install_master instead of being
  // dropped here.
  if (fitted->spec != planned) return fail(Error::mismatch(ordinal, "planned master specification"));
  return {};
}

// Step 5: the first sealed campaign of this evidence and recipe, opened, with its verified
// seal; nothing when none matches (a matching campaign without a seal is closed again).
Result<std::optional<Qwen36ReconciledCampaign>, Error> reuse_sealed_campaign(const Qwen36TensorWorkStore& workspace,
                                                                              const Digest32& source_model_id,
                                                                              const Qwen36PtqEvidenceDirectory& evidence,
                                                                              const TensorMasterFitConfig& config) {
  QV_ASSIGN_OR_RETURN(auto specs, in_workspace(workspace.find_existing_ptq_campaign_specs()));
  for (Qwen36AdditiveCampaignSpec& spec : specs) {
    // Matching needs only the specification and the evidence, so a campaign that does not match is
    // never opened and its lock is never taken.
    QV_ASSIGN_OR_RETURN(const bool matches,
                        existing_ptq_campaign_matches_evidence(workspace, evidence, spec, config, source_model_id));
    if (!matches) continue;
    // An empty specification can match when the catalog is empty too, so emptiness is tested
    // before the first master is read. A match whose first master is on another track ends the
    // search with an error; it is not skipped in favour of a later campaign.
    if (spec.masters().empty() || spec.masters()[0].evidence().track != 0) {
      return unexpected(Error::workspace(Qwen36TensorWorkError::refined_campaign_unverified()));
    }
    // All checks on the specification come before the next statement, which moves it into the
    // store.
    QV_TRY(in_workspace(validate_expected_master_track(spec.masters(), 0)));
    QV_ASSIGN_OR_RETURN(auto store, in_workspace(workspace.open_additive_campaign(std::move(spec))));
    QV_ASSIGN_OR_RETURN(const bool sealed, in_workspace(store.completion_path_is_present()));
    if (!sealed) continue;  // dropping the store releases its lock
    QV_ASSIGN_OR_RETURN(auto receipt, in_workspace(store.require_complete()));
    return std::optional<Qwen36ReconciledCampaign>(Qwen36ReconciledCampaign{std::move(store), std::move(receipt)});
  }
  return std::optional<Qwen36ReconciledCampaign>();
}

}  // namespace

DravV2TensorFitInput Qwen36PtqRestartInput::fit_input() const {
  return artifact.fit_input(name, weights, rows, columns);
}

Result<DravV2MasterTensorSpec, Qwen36PtqDriverError> Qwen36PtqRestartInput::plan(
    const TensorMasterFitConfig& config) const {
  // write_master_payload calls the same planner with the same kinds of arguments, which is what
  // allows the two specifications to be compared for equality. Change the provenance passed here
  // and it must change there as well.
  auto planned = plan_drav_v2_tensor_master_with_provenance(fit_input(), source_model_id, ordinal,
                                                            semantic_source_digest, artifact.activation_cache_digest,
                                                            artifact.token_stream_digest, config);
  if (!planned) return unexpected(Error::fit(ordinal, std::move(planned).error()));
  return std::move(*planned);
}

// Holds a record to its catalog slot and names the first difference found. The length test guards
// the two shape reads after it, so a slot that is not two-dimensional is a geometry mismatch. Rows
// and columns are compared in order: a slot of 1024 by 4096 refuses a record of 4096 by 1024,
// although both hold the same number of weights.
Result<void, Qwen36PtqDriverError> validate_record(const Qwen36AdditiveWorkSlot& entry, std::uint64_t ordinal,
                                                   const Digest32& source_model_id,
                                                   const DravV2KroneckerEvidence& record) {
  if (entry.shape.size() != 2 || entry.shape[0] != record.rows() || entry.shape[1] != record.columns()) {
    return unexpected(Error::mismatch(ordinal, "tensor geometry"));
  }
  if (record.tensor_ordinal() != ordinal) return unexpected(Error::mismatch(ordinal, "global tensor ordinal"));
  if (record.tensor_name() != entry.name) return unexpected(Error::mismatch(ordinal, "tensor name"));
  if (record.source_model_digest() != source_model_id) {
    return unexpected(Error::mismatch(ordinal, "source model identity"));
  }
  return {};
}

// Comparing each record with the first is enough to make all of them agree with one another, so no
// pairwise check is needed.
Result<void, Qwen36PtqDriverError> validate_same_capture(std::uint64_t ordinal, const DravV2KroneckerEvidence& first,
                                                         const DravV2KroneckerEvidence& record) {
  if (record.activation_cache_digest() != first.activation_cache_digest()) {
    return unexpected(Error::mismatch(ordinal, "campaign activation cache"));
  }
  if (record.token_stream_digest() != first.token_stream_digest()) {
    return unexpected(Error::mismatch(ordinal, "campaign token stream"));
  }
  return {};
}

Result<Qwen36PtqRestartInput, Qwen36PtqDriverError> restart_input(const Qwen36AdditiveWorkSlot& entry,
                                                                  std::uint64_t ordinal,
                                                                  const Digest32& source_model_id,
                                                                  std::span<const float> weights,
                                                                  const DravV2KroneckerEvidence& record) {
  // The count is checked before the input is built, because rows and columns are taken from the
  // record and the weights come from elsewhere. The weights are passed on as a span, so the
  // caller's buffer has to stay alive while the input is used.
  if (auto r = record.check_weight_count(weights); !r) {
    return unexpected(Error::evidence(ordinal, std::move(r).error()));
  }
  return Qwen36PtqRestartInput{record.artifact(), record.tensor_name(), weights, record.rows(), record.columns(),
                               source_model_id,   ordinal,              entry.semantic_digest};
}

namespace {

// Record `ordinal` reopened and held to its slot and, after the first record, to the first
// record's capture.
Result<DravV2KroneckerEvidence, Qwen36PtqDriverError> reopen_validated(
    const Qwen36PtqEvidenceDirectory& evidence, const Qwen36AdditiveWorkSlot& entry, std::uint64_t ordinal,
    const Digest32& source_model_id, const std::optional<DravV2KroneckerEvidence>& first) {
  QV_ASSIGN_OR_RETURN(DravV2KroneckerEvidence record, evidence.reopen(ordinal));
  QV_TRY(validate_record(entry, ordinal, source_model_id, record));
  // The caller owns the reference record and has to fill it once record 0 is accepted; as long as
  // it is empty, the capture check is skipped.
  if (first) {
    QV_TRY(validate_same_capture(ordinal, *first, record));
  }
  return record;
}

}  // namespace

// Answers false for a campaign that belongs to other evidence or another recipe, and lets the
// search go on. An evidence record that cannot be reopened, or that disagrees with its slot or
// with the first capture, is an error instead and ends the search, since no campaign could be
// judged by it.
Result<bool, Qwen36PtqDriverError> existing_ptq_campaign_matches_evidence(const Qwen36TensorWorkStore& workspace,
                                                                          const Qwen36PtqEvidenceDirectory& evidence,
                                                                          const Qwen36AdditiveCampaignSpec& spec,
                                                                          const TensorMasterFitConfig& config,
                                                                          const Digest32& source_model_id) {
  const Digest32 recipe = master_recipe_digest(config);
  const auto catalog = workspace.plan().additive_slots();
  const auto masters = spec.masters();
  // A campaign of another length covers another catalog: judging it on a common prefix
  // would hand over a campaign missing tensors (or holding foreign ones).
  if (masters.size() != catalog.size()) return false;
  const bool s34 = config.codec == DravV2Codec::S34;
  std::optional<DravV2KroneckerEvidence> first;
  for (std::uint64_t i = 0; i < catalog.size(); ++i) {
    if (interrupt_requested()) return unexpected(interrupted(i, "match sealed campaign"));
    QV_ASSIGN_OR_RETURN(DravV2KroneckerEvidence record,
                        reopen_validated(evidence, catalog[i], i, source_model_id, first));
    const DravV2MasterEvidence& master = masters[i].evidence();
    // The recipe, the activation cache and the curvature digest tie each master to this
    // configuration and this record. The constraint is compared as two booleans, so an S34 master
    // under another codec fails just as another constraint does under S34.
    const bool same = master.recipe_digest == recipe && master.activation_cache_digest == record.activation_cache_digest() &&
                      master.curvature_evidence_digest == record.artifact().bound_digest &&
                      (masters[i].constraint() == DravV2FitConstraint::S34) == s34 &&
                      masters[i].pmax() == static_cast<std::uint8_t>(config.max_planes);
    if (!same) return false;
    // Moved only after the comparison above has finished reading the record.
    if (!first) first.emplace(std::move(record));
  }
  return true;
}

// Runs the stage in a fixed order: clean up, look for a sealed match, plan everything, install
// everything, seal. An error on the way returns without a seal, and a later call that finds no
// sealed match plans all tensors again before it installs.
Result<Qwen36ReconciledCampaign, Qwen36PtqDriverError> reconcile_qwen36_ptq_campaign(
    const Qwen36TensorWorkStore& workspace, const Digest32& source_model_id, const Qwen36SourceWeightReader& read,
    const Qwen36PtqEvidenceDirectory& evidence, const TensorMasterFitConfig& config) {
  // A run that died left its spool behind; this run takes it, even when it is refused below.
  (void)sweep_qwen36_weight_spools(workspace.root());
  const auto catalog = workspace.plan().additive_slots();
  QV_TRY(evidence.validate_namespace(catalog.size(), true));
  QV_TRY(in_workspace(workspace.reconcile_preserved()));
  QV_ASSIGN_OR_RETURN(auto reused, reuse_sealed_campaign(workspace, source_model_id, evidence, config));
  // A sealed match ends the call before a spool is created or any source weight is read; only the
  // evidence records have been reopened.
  if (reused) return std::move(*reused);

  // Fresh plan: every record checked, every tensor read, spooled and planned before any
  // campaign opens. Only one tensor's weights are in memory at a time.
  QV_ASSIGN_OR_RETURN(const Qwen36WeightSpool spool, Qwen36WeightSpool::create(workspace.root()));
  std::vector<DravV2MasterTensorSpec> planned;
  // The loop adds one plan per slot, so this single reservation covers every push_back, and
  // running out of memory here is returned as an error.
  if (!try_reserve_exact(planned, catalog.size())) return unexpected(Error::allocation());
  std::optional<DravV2KroneckerEvidence> first;
  for (std::uint64_t i = 0; i < catalog.size(); ++i) {
    if (interrupt_requested()) return unexpected(interrupted(i, "plan master"));
    QV_ASSIGN_OR_RETURN(DravV2KroneckerEvidence record,
                        reopen_validated(evidence, catalog[i], i, source_model_id, first));
    auto weights = read(catalog[i].name);
    if (!weights) return unexpected(Error::source(i, std::move(weights).error()));
    // Spooled under the ordinal while the weights are in memory, because the install loop fetches
    // them from the spool by that number and does not call the source reader again.
    QV_TRY(spool.write(i, *weights));
    QV_ASSIGN_OR_RETURN(const Qwen36PtqRestartInput input,
                        restart_input(catalog[i], i, source_model_id, *weights, record));
    QV_ASSIGN_OR_RETURN(DravV2MasterTensorSpec master, input.plan(config));
    planned.push_back(std::move(master));
    // The record is given up only once the plan made from it is finished; from here on it is the
    // reference for the capture check of later tensors.
    if (!first) first.emplace(std::move(record));
  }

  QV_ASSIGN_OR_RETURN(auto spec, in_workspace(Qwen36AdditiveCampaignSpec::create(std::move(planned))));
  QV_ASSIGN_OR_RETURN(auto store, in_workspace(workspace.open_master_campaign(std::move(spec))));
  // The earlier search ran before the planning, so the opened campaign is asked again. If a seal
  // is present now, it is verified and nothing is fitted.
  QV_ASSIGN_OR_RETURN(const bool sealed, in_workspace(store.completion_path_is_present()));
  if (sealed) {
    QV_ASSIGN_OR_RETURN(auto receipt, in_workspace(store.require_complete()));
    return Qwen36ReconciledCampaign{std::move(store), std::move(receipt)};
  }
  for (std::uint64_t i = 0; i < catalog.size(); ++i) {
    if (interrupt_requested()) return unexpected(interrupted(i, "install master"));
    // A copy, so the payload callback does not hold a reference into the store while
    // install_master is working on it.
    const DravV2MasterTensorSpec master = store.spec().masters()[i];
    auto installed = store.install_master(master, [&](TensorPayloadWriter& sink) {
      return write_master_payload(evidence, i, catalog[i], source_model_id, spool, config, master, sink);
    });
    // The outer call takes the error out of the result, and the member access unwraps the driver
    // error that InstallError carries.
    if (!installed) return unexpected(std::move(installed).error().error);
  }
  // Reached only when the loop has gone through every slot without an error. The receipt is taken
  // before the store is moved into the result.
  QV_ASSIGN_OR_RETURN(auto receipt, in_workspace(store.seal_complete()));
  return Qwen36ReconciledCampaign{std::move(store), std::move(receipt)};
}

// The returned reader keeps a reference to the source, which must outlive it. Any failure to read
// a tensor is reported under the VerifyContent kind, with the underlying error kept inside.
Qwen36SourceWeightReader qwen36_admitted_weights(Qwen36AdmittedSource& source) {
  return [&source](std::string_view name) -> Result<std::vector<float>, Qwen36CampaignPreflightError> {
    auto weights = source.preflight().source().tensor_f32(name);
    if (!weights) {
      return unexpected(
          Qwen36CampaignPreflightError::source(Qwen36CampaignPreflightError::Kind::VerifyContent, weights.error()));
    }
    return std::move(*weights);
  };
}

Result<Qwen36CompleteWorkspaceReceipt, Qwen36PtqDriverError> reconcile_qwen36_ptq(
    Qwen36AdmittedSource& source, const Qwen36PtqEvidenceDirectory& evidence, const TensorMasterFitConfig& config) {
  // The callback ignores the open store and copies the receipt out, so the caller is left with a
  // plain value and no hold on the campaign.
  return with_reconciled_qwen36_ptq_campaign(
      source, evidence, config,
      [](Qwen36AdditiveCampaignStore&,
         const Qwen36CompleteWorkspaceReceipt& receipt) -> Result<Qwen36CompleteWorkspaceReceipt, Qwen36PtqDriverError> {
        return receipt;
      });
}

}  // namespace quarvel
