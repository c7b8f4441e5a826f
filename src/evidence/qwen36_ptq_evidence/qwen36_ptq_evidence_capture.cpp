/*
 * Walks a catalog of tensors in ordinal order and hands out a capture task for each tensor whose
 * evidence record is not yet in the directory. Opening a session validates the records already
 * present and builds the task list. Then next_request moves a cursor to the next gap and marks it
 * pending, the caller installs the record, and accept_current confirms it and moves on.
 * next_requests also looks ahead without moving further. Once no gap is left, finish reads the
 * records again and hashes them into a receipt, which later calls return unchanged.
 */
#include "evidence/qwen36_ptq_evidence/qwen36_ptq_evidence_capture.hpp"

#include <bit>

#include "store/qwen36_workspace/qwen36_tensor_work_store.hpp"
#include "format/contexts.hpp"
#include "platform/alloc.hpp"
#include "platform/blake3.hpp"
#include "platform/checked.hpp"
#include "platform/endian.hpp"
#include "platform/float_order.hpp"

namespace quarvel {
namespace {

using Error = Qwen36PtqDriverError;
using Task = Qwen36PtqEvidenceCaptureTask;

// The task of catalog entry `ordinal`, with the session's provenance; the entry is 2-D.
Task task_of(const Qwen36AdditiveWorkSlot& entry, std::uint64_t ordinal, const CurvatureSourceId& source, double damping,
             DravV2Curvature curvature) {
  // Filled by position, so the order must follow the struct's fields. Reading shape[1] is valid
  // only after the caller has checked that the shape has two dimensions.
  return Task{entry.name,
              ordinal,
              entry.shape[0],
              entry.shape[1],
              source.source_model_digest(),
              source.activation_cache_digest(),
              source.token_stream_digest(),
              damping,
              entry.scope,
              curvature,
              entry.role};
}

// Adds one, or leaves the counter untouched and returns an error if it would overflow; the error
// used for that is allocation().
Result<void, Error> step(std::uint64_t& counter) {
  const auto next = checked_add(counter, std::uint64_t{1});
  if (!next) return unexpected(Error::allocation());
  counter = *next;
  return {};
}

// The enum's value is the index into these tables, so the names must stand in enumerator order and
// a scope must lie between 0 and 2.
constexpr std::string_view kScopeNames[] = {"language", "mtp-drafter", "deferred-vision"};
constexpr std::string_view kRoleNames[] = {
    "token-embedding",           "output-head",                "normalization",
    "mlp-projection",            "full-attention-projection",  "delta-net-projection",
    "delta-net-state",           "delta-net-convolution",      "mtp-fusion-projection",
    "vision-attention-projection", "vision-mlp-projection",    "vision-patch-embedding",
    "vision-positional-embedding", "vision-merger-projection", "bias",
};
// Ties the 15 names to Bias being the last role, with value 14. It checks the count, not the
// order.
static_assert(std::size(kRoleNames) == static_cast<std::size_t>(Qwen35TensorRole::Bias) + 1);

}  // namespace

std::string_view Qwen36PtqEvidenceCaptureTask::scope_name() const {
  return kScopeNames[static_cast<std::size_t>(scope)];
}

std::string_view Qwen36PtqEvidenceCaptureTask::role_name() const { return kRoleNames[static_cast<std::size_t>(role)]; }

Result<DravV2KroneckerEvidenceSpec, DravV2KroneckerEvidenceBuildError> Qwen36PtqEvidenceCaptureTask::spec(
    std::uint64_t record_limit) const {
  // The source id is rebuilt from the task's own three digests, so a task can produce its spec
  // without the session. A rejected digest set is returned as a curvature failure of the builder.
  auto source = CurvatureSourceId::create(source_model_digest, activation_cache_digest, token_stream_digest);
  if (!source) return unexpected(DravV2KroneckerEvidenceBuildError::curvature(source.error()));
  return DravV2KroneckerEvidenceSpec::new_bounded(curvature, *source, tensor_index, tensor_name, rows, columns, damping,
                                                  record_limit);
}

Result<void, Qwen36PtqDriverError> validate_capture_task(const Qwen36PtqEvidenceCaptureTask& task,
                                                         const Digest32& source_model_id,
                                                         const DravV2KroneckerEvidence& record) {
  // Checks run in a fixed order and the first difference names the error, so a record wrong in
  // both shape and name reports "tensor geometry".
  const std::uint64_t i = task.tensor_index;
  if (record.rows() != task.rows || record.columns() != task.columns) return unexpected(Error::mismatch(i, "tensor geometry"));
  // publication_error compares against this exact label text when it picks a kind, so the wording
  // is more than display.
  if (record.tensor_ordinal() != i) return unexpected(Error::mismatch(i, "global tensor ordinal"));
  if (record.tensor_name() != task.tensor_name) return unexpected(Error::mismatch(i, "tensor name"));
  if (record.source_model_digest() != source_model_id) return unexpected(Error::mismatch(i, "source model identity"));
  // The model digest is checked twice: above against the caller's source_model_id, here against
  // the task, whose copy could differ from it.
  if (record.source_model_digest() != task.source_model_digest ||
      record.activation_cache_digest() != task.activation_cache_digest ||
      record.token_stream_digest() != task.token_stream_digest) {
    return unexpected(Error::mismatch(i, "capture source identity"));
  }
  if (record.curvature() != task.curvature) return unexpected(Error::mismatch(i, "curvature estimator"));
  // Bits are compared, not values: 0.0 and -0.0 are equal as doubles but would mismatch here. The
  // session's damping therefore passes through positive_zero before any task is made.
  if (std::bit_cast<std::uint64_t>(record.damping()) != std::bit_cast<std::uint64_t>(task.damping)) {
    return unexpected(Error::mismatch(i, "curvature damping"));
  }
  return {};
}

Result<Qwen36PtqEvidenceCaptureSession, Qwen36PtqDriverError> Qwen36PtqEvidenceCaptureSession::open(
    Qwen36AdmittedSource& source, Qwen36PtqEvidenceDirectory directory, DravV2Curvature curvature,
    const Digest32& activation_cache_digest, const Digest32& token_stream_digest, double damping) {
  // Needed only for its plan, but it has to outlive the open_slots call, which reads the catalog
  // slots through a span.
  auto workspace = Qwen36TensorWorkStore::open(source);
  if (!workspace) return unexpected(Error::workspace(std::move(workspace).error()));
  const Digest32 model_id = source.preflight().receipt().source_model_id.bytes;
  return open_slots(workspace->plan().additive_slots(), model_id, std::move(directory), curvature,
                    activation_cache_digest, token_stream_digest, damping);
}

Result<Qwen36PtqEvidenceCaptureSession, Qwen36PtqDriverError> Qwen36PtqEvidenceCaptureSession::open_slots(
    std::span<const Qwen36AdditiveWorkSlot> catalog, const Digest32& source_model_id, Qwen36PtqEvidenceDirectory directory,
    DravV2Curvature curvature, const Digest32& activation_cache_digest, const Digest32& token_stream_digest,
    double damping) {
  auto made = CurvatureSourceId::create(source_model_id, activation_cache_digest, token_stream_digest);
  // No tensor is involved yet, so ordinal 0 is a filler, and the message will speak of tensor 0.
  if (!made) return unexpected(Error::evidence_build(0, DravV2KroneckerEvidenceBuildError::curvature(made.error())));
  const CurvatureSourceId source = *made;
  damping = positive_zero(damping);
  const std::uint64_t count = catalog.size();
  // Passes false because records may still be absent at this point; finish passes true once the
  // cursor has gone past them all.
  QV_TRY(directory.validate_namespace(count, false));

  // Every record already present must fit its tensor and this session.
  for (std::uint64_t i = 0; i < count; ++i) {
    const Qwen36AdditiveWorkSlot& entry = catalog[i];
    auto present = lstat_identity(join_path(directory.root(), Qwen36PtqEvidenceDirectory::record_name(i)));
    if (!present) {
      // Only NotFound means a record still to be captured. Any other failure to inspect ends the
      // opening, so an unreadable entry is not taken for a gap.
      if (present.error().kind == IoErrorKind::NotFound) continue;
      return unexpected(Error::evidence_io("inspect evidence record", i, present.error()));
    }
    QV_ASSIGN_OR_RETURN(const DravV2KroneckerEvidence record, directory.reopen(i));
    // Must come before task_of, which reads shape[0] and shape[1].
    if (entry.shape.size() != 2) return unexpected(Error::mismatch(i, "tensor geometry"));
    QV_TRY(validate_capture_task(task_of(entry, i, source, damping, curvature), source_model_id, record));
  }

  std::vector<Task> tasks;
  if (!try_reserve_exact(tasks, count)) return unexpected(Error::allocation());
  // The second pass covers the whole catalog, including entries without a record, which the first
  // pass skipped before reaching its shape check.
  for (std::uint64_t i = 0; i < count; ++i) {
    const Qwen36AdditiveWorkSlot& entry = catalog[i];
    if (entry.shape.size() != 2) return unexpected(Error::mismatch(i, "tensor geometry"));
    tasks.push_back(task_of(entry, i, source, damping, curvature));
    // Only the proof that the record can be built under the limit is kept.
    if (auto spec = tasks.back().spec(directory.record_limit()); !spec) {
      return unexpected(Error::evidence_build(i, std::move(spec).error()));
    }
  }
  return Qwen36PtqEvidenceCaptureSession(std::move(directory), std::move(tasks), source, damping, curvature);
}

// False means only that no record exists. A record that is present but cannot be reopened or does
// not match the task is an error, so it is never handed out for capture again.
Result<bool, Qwen36PtqDriverError> Qwen36PtqEvidenceCaptureSession::validate_present_record(
    const Qwen36PtqEvidenceCaptureTask& task) const {
  const std::uint64_t i = task.tensor_index;
  auto present = lstat_identity(join_path(directory_.root(), Qwen36PtqEvidenceDirectory::record_name(i)));
  if (!present) {
    if (present.error().kind == IoErrorKind::NotFound) return false;
    return unexpected(Error::evidence_io("inspect evidence record", i, present.error()));
  }
  QV_ASSIGN_OR_RETURN(const DravV2KroneckerEvidence record, directory_.reopen(i));
  QV_TRY(validate_capture_task(task, source_.source_model_digest(), record));
  return true;
}

Result<std::optional<Qwen36PtqEvidenceCaptureTask>, Qwen36PtqDriverError> Qwen36PtqEvidenceCaptureSession::next_request() {
  if (finished_) return std::nullopt;
  // While a task is pending, repeated calls return the same one without looking at the disk, even
  // if its record has since been installed; accept_current is what moves on.
  if (pending_) {
    if (cursor_ >= records_) return unexpected(Error::allocation());
    return tasks_[cursor_];
  }
  // Each step is kept at once: progress made before a failure survives it.
  while (cursor_ < records_) {
    QV_ASSIGN_OR_RETURN(const bool present, validate_present_record(tasks_[cursor_]));
    if (!present) {
      pending_ = true;
      return tasks_[cursor_];
    }
    // Counted before the cursor moves, so a failed count leaves the cursor on this record. With
    // three tasks and only record 0 present, reused_ becomes 1, cursor_ stops at 1 and task 1 is
    // returned as pending.
    QV_TRY(step(reused_));
    ++cursor_;
  }
  return std::nullopt;
}

Result<std::vector<Qwen36PtqEvidenceCaptureTask>, Qwen36PtqDriverError> Qwen36PtqEvidenceCaptureSession::next_requests(
    std::uint64_t max) {
  std::vector<Task> out;
  if (max == 0 || finished_) return out;
  QV_ASSIGN_OR_RETURN(std::optional<Task> first, next_request());
  if (!first) return out;
  // A returned task implies cursor_ < records_, so the subtraction cannot wrap. It also bounds the
  // reservation: with 10 records, cursor 8 and max 5, room for 2 is reserved.
  if (!try_reserve_exact(out, std::min(max, records_ - cursor_))) return unexpected(Error::allocation());
  out.push_back(std::move(*first));
  // Look ahead without moving the cursor, the pending flag or the reuse count.
  for (std::uint64_t i = cursor_ + 1; i < records_ && out.size() < max; ++i) {
    QV_ASSIGN_OR_RETURN(const bool present, validate_present_record(tasks_[i]));
    if (!present) out.push_back(tasks_[i]);
  }
  return out;
}

// False has two meanings: nothing is pending, or the pending record is not installed yet. In the
// second case the task stays pending and the call can be repeated.
Result<bool, Qwen36PtqDriverError> Qwen36PtqEvidenceCaptureSession::accept_current() {
  if (!pending_) return false;
  if (cursor_ >= records_) return unexpected(Error::allocation());
  QV_ASSIGN_OR_RETURN(const bool present, validate_present_record(tasks_[cursor_]));
  if (!present) return false;
  QV_TRY(step(produced_));
  ++cursor_;
  pending_ = false;
  return true;
}

Result<std::optional<Qwen36PtqEvidenceCaptureReceipt>, Qwen36PtqDriverError> Qwen36PtqEvidenceCaptureSession::finish() {
  if (finished_) return finished_;
  // This can move the cursor and set the pending flag. A task still pending counts as missing even
  // if its record is installed, so accept_current has to come before finish.
  QV_ASSIGN_OR_RETURN(const std::optional<Task> missing, next_request());
  if (missing) return std::nullopt;
  QV_TRY(directory_.validate_namespace(records_, true));

  const auto kind = static_cast<std::uint8_t>(curvature_);
  // Eight bytes of damping bits followed by eight bytes of record count, both little-endian.
  // Layout and update order determine the digest, so changing either changes the receipt for the
  // same records.
  std::uint8_t fields[16];
  store_le(fields, std::bit_cast<std::uint64_t>(damping_));
  store_le(fields + 8, records_);
  Blake3Hasher hasher = Blake3Hasher::derive_key(contexts::kQwen36PtqEvidenceSet);
  hasher.update(source_.digest()).update(&kind, 1).update(fields, sizeof fields);
  // Every record freshly, strictly: what was valid when the cursor passed it may not be now.
  for (const Task& task : tasks_) {
    QV_ASSIGN_OR_RETURN(const DravV2KroneckerEvidence record, directory_.reopen(task.tensor_index));
    QV_TRY(validate_capture_task(task, source_.source_model_digest(), record));
    std::uint8_t index[8];
    store_le(index, task.tensor_index);
    hasher.update(index, sizeof index).update(record.checksum());
  }
  // Assigned last: if a reopen or check above fails, the session remains unfinished and finish can
  // be called again.
  finished_ = Qwen36PtqEvidenceCaptureReceipt{hasher.finalize(),
                                              source_.source_model_digest(),
                                              source_.activation_cache_digest(),
                                              source_.token_stream_digest(),
                                              damping_,
                                              records_,
                                              produced_,
                                              reused_,
                                              curvature_};
  return finished_;
}

}  // namespace quarvel
