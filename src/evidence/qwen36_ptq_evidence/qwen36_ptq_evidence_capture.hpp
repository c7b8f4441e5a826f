// The evidence capture session: which tensors of the pinned additive catalog still lack a
// valid curvature record in the PTQ evidence directory. It walks the catalog in order, hands
// out the first missing tensor, accepts its record only once the record strictly reopens and
// matches the tensor and the session, reuses records that are already present and valid, and
// seals the complete set under one digest over every record's checksum in catalog order.
//
// The session never runs a model and never writes a record: builders install them. It holds
// no lock, so other processes may install records meanwhile; records found ahead of the cursor
// count as reused, and every read of one is the directory's strict reopen. Nothing of the
// session is durable: resuming means opening a new one.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "evidence/qwen36_ptq_evidence/qwen36_ptq_driver_error.hpp"
#include "evidence/qwen36_ptq_evidence/qwen36_ptq_evidence_directory.hpp"
#include "store/qwen36_source_admission/qwen36_admitted_source.hpp"
#include "store/qwen36_workspace/qwen36_workspace_plan.hpp"
#include "quantize/kronecker_builder.hpp"
#include "format/qwen35_coverage/qwen35_coverage.hpp"

namespace quarvel {

// One catalog tensor to capture.
struct Qwen36PtqEvidenceCaptureTask {
  std::string tensor_name;
  std::uint64_t tensor_index = 0;  // the global ordinal, also the record's name
  std::uint64_t rows = 0;
  std::uint64_t columns = 0;
  Digest32 source_model_digest{};
  Digest32 activation_cache_digest{};
  Digest32 token_stream_digest{};
  double damping = 0.0;  // never -0.0
  Qwen35TensorScope scope = Qwen35TensorScope::Language;
  DravV2Curvature curvature = DravV2Curvature::InputHessian;
  Qwen35TensorRole role = Qwen35TensorRole::TokenEmbedding;

  // "language", "mtp-drafter", "deferred-vision"; the role's name ("token-embedding" ...).
  std::string_view scope_name() const;
  std::string_view role_name() const;
  // The declaration of this task's record, proven to fit `record_limit`.
  Result<DravV2KroneckerEvidenceSpec, DravV2KroneckerEvidenceBuildError> spec(std::uint64_t record_limit) const;
  friend bool operator==(const Qwen36PtqEvidenceCaptureTask&, const Qwen36PtqEvidenceCaptureTask&) = default;
};

// A record fits its task and the session: geometry, ordinal, name, source model, capture
// source, estimator and damping (bit for bit), in that order; else EvidenceMismatch.
Result<void, Qwen36PtqDriverError> validate_capture_task(const Qwen36PtqEvidenceCaptureTask& task,
                                                         const Digest32& source_model_id,
                                                         const DravV2KroneckerEvidence& record);

// The sealed evidence set.
struct Qwen36PtqEvidenceCaptureReceipt {
  Digest32 evidence_set_digest{};
  Digest32 source_model_digest{};
  Digest32 activation_cache_digest{};
  Digest32 token_stream_digest{};
  double damping = 0.0;
  std::uint64_t records = 0;
  std::uint64_t produced = 0;
  std::uint64_t reused = 0;
  DravV2Curvature curvature = DravV2Curvature::InputHessian;
  friend bool operator==(const Qwen36PtqEvidenceCaptureReceipt&, const Qwen36PtqEvidenceCaptureReceipt&) = default;
};

class Qwen36PtqEvidenceCaptureSession {
 public:
  using Error = Qwen36PtqDriverError;

  // The session over the additive catalog of an admitted source's tensor workspace (opened,
  // and made where missing, on the way; its failures are Workspace).
  static Result<Qwen36PtqEvidenceCaptureSession, Error> open(Qwen36AdmittedSource& source,
                                                             Qwen36PtqEvidenceDirectory directory,
                                                             DravV2Curvature curvature,
                                                             const Digest32& activation_cache_digest,
                                                             const Digest32& token_stream_digest, double damping);
  // The session over `catalog` (the additive entries, in catalog order; position is the
  // ordinal): every present record is checked against its entry and the session, and every
  // task's record is proven to fit the directory's limit.
  static Result<Qwen36PtqEvidenceCaptureSession, Error> open_slots(std::span<const Qwen36AdditiveWorkSlot> catalog,
                                                                   const Digest32& source_model_id,
                                                                   Qwen36PtqEvidenceDirectory directory,
                                                                   DravV2Curvature curvature,
                                                                   const Digest32& activation_cache_digest,
                                                                   const Digest32& token_stream_digest, double damping);

  // The first task without a valid record (the same one again while it is pending), or none.
  Result<std::optional<Qwen36PtqEvidenceCaptureTask>, Error> next_request();
  // The pending task and up to max - 1 missing tasks after it, without moving the cursor.
  Result<std::vector<Qwen36PtqEvidenceCaptureTask>, Error> next_requests(std::uint64_t max);
  // Whether the pending task's record is now present and valid; when it is, the cursor moves.
  Result<bool, Error> accept_current();
  // False when the task's record is absent; true when it is present and valid.
  Result<bool, Error> validate_present_record(const Qwen36PtqEvidenceCaptureTask& task) const;
  // The sealed set, or none while a task is missing or pending. The first success is kept.
  Result<std::optional<Qwen36PtqEvidenceCaptureReceipt>, Error> finish();

  std::uint64_t records() const { return records_; }
  std::uint64_t produced() const { return produced_; }
  std::uint64_t reused() const { return reused_; }
  std::span<const Qwen36PtqEvidenceCaptureTask> tasks() const { return tasks_; }
  const Qwen36PtqEvidenceDirectory& directory() const { return directory_; }

 private:
  Qwen36PtqEvidenceCaptureSession(Qwen36PtqEvidenceDirectory directory, std::vector<Qwen36PtqEvidenceCaptureTask> tasks,
                                  const CurvatureSourceId& source, double damping, DravV2Curvature curvature)
      : directory_(std::move(directory)),
        tasks_(std::move(tasks)),
        source_(source),
        damping_(damping),
        records_(tasks_.size()),
        curvature_(curvature) {}

  Qwen36PtqEvidenceDirectory directory_;
  std::vector<Qwen36PtqEvidenceCaptureTask> tasks_;
  std::optional<Qwen36PtqEvidenceCaptureReceipt> finished_;
  CurvatureSourceId source_;  // its source model digest is the session's source model id
  double damping_ = 0.0;
  std::uint64_t records_ = 0;
  std::uint64_t cursor_ = 0;
  std::uint64_t produced_ = 0;
  std::uint64_t reused_ = 0;
  bool pending_ = false;
  DravV2Curvature curvature_ = DravV2Curvature::InputHessian;
};

}  // namespace quarvel
