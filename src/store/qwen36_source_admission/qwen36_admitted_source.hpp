// Admission of the pinned source: a successful preflight turned into a durable fact under a
// work directory. The source proof is built, a per-proof lock is taken so that two
// processes never publish the same proof at once, the proof is written exactly once to a
// path derived from its content, and the lock is released before admission returns.
//
// Work directory layout (identities in their "qdc1_" text form):
//   .qwen36-source-locks/<proof id>.lock                         lock file, created empty, never removed
//   qwen36-source/<manifest content id>/<proof id>/ingest.qv36   the proof's canonical bytes
// Directories are created durably (mode 0777 before the process mask, the parent synced).
//
// Admitting the same checkpoint again into the same work directory finds the identical
// proof, verifies it byte for byte and writes nothing. The admitted source holds no lock and
// no open file but the checkpoint's shards; every tensor byte it hands out is re-verified
// against the identity measured at preflight.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "store/content_id/content_id.hpp"
#include "store/qwen36_preflight/qwen36_preflight.hpp"
#include "store/qwen36_source_admission/preserved_tensor_source.hpp"
#include "store/qwen36_source_admission/qwen36_admission_error.hpp"
#include "store/qwen36_source_admission/qwen36_source_proof.hpp"
#include "platform/fs.hpp"

namespace quarvel {

inline constexpr std::string_view kQwen36SourceLockDirectory = ".qwen36-source-locks";
inline constexpr std::string_view kQwen36SourceProofRoot = "qwen36-source";
inline constexpr std::string_view kQwen36SourceProofFile = "ingest.qv36";

struct Qwen36AdmissionReceipt {
  ContentId proof_id;             // of the proof's canonical bytes
  ContentId manifest_content_id;  // of the semantic manifest's canonical bytes
  std::uint64_t proof_bytes = 0;
  ModelId source_model_id;
  Qwen36SourceIdentityStatus identity_status = Qwen36SourceIdentityStatus::MeasuredAwaitingOfficialRegistration;

  std::string debug() const;
  friend bool operator==(const Qwen36AdmissionReceipt&, const Qwen36AdmissionReceipt&) = default;
};

// An exclusive, non-blocking flock on a proof's lock file, held by the process that took it.
// Dropping it releases the lock only in that process (a forked child's copy never releases
// its parent's lock; a failed release is ignored) and always closes the descriptor.
class AdmissionLock {
 public:
  // Inspects the path without following links (anything but a regular file is refused),
  // opens or creates the file (mode 0666) without following a link, requires the opened file
  // and a second look at the path to be one regular file, and takes the lock; a lock held
  // elsewhere fails at once with LockBusy.
  static Result<AdmissionLock, Qwen36AdmissionError> acquire(std::string_view lock_path);

  std::uint64_t owner() const { return lock_.owner(); }

 private:
  explicit AdmissionLock(HeldFileLock lock) : lock_(std::move(lock)) {}

  HeldFileLock lock_;
};

// What admitting a proof leaves: its receipt and the absolute work directory.
struct Qwen36AdmittedProof {
  Qwen36AdmissionReceipt receipt;
  std::string work_dir;
};

class Qwen36AdmittedSource final : public PreservedTensorSource {
 public:
  // Qwen36CampaignPreflight::open against `pin` (the shipped pin when none is given), then
  // admit.
  static Result<Qwen36AdmittedSource, Qwen36AdmissionError> open(std::string_view model_dir,
                                                                 std::string_view declared_revision,
                                                                 std::string_view work_dir, const Qwen35Pin& pin);
  static Result<Qwen36AdmittedSource, Qwen36AdmissionError> open(std::string_view model_dir,
                                                                 std::string_view declared_revision,
                                                                 std::string_view work_dir);
  // The proof of the preflight, under its pin, admitted into `work_dir`.
  static Result<Qwen36AdmittedSource, Qwen36AdmissionError> admit(Qwen36CampaignPreflight preflight,
                                                                  std::string_view work_dir);
  // Everything admit does once it has the proof: the identities, the work directory and the
  // lock directory, the lock, the proof directories and the exact persistence under the lock,
  // the receipt. The lock is released before this returns, on every path.
  static Result<Qwen36AdmittedProof, Qwen36AdmissionError> admit_proof(const Qwen36SourceProof& proof,
                                                                       std::string_view work_dir);

  // <work dir>/.qwen36-source-locks/<proof id>.lock
  static std::string lock_path(std::string_view work_dir, const ContentId& proof_id);
  // <work dir>/qwen36-source/<manifest content id>/<proof id>/ingest.qv36
  static std::string proof_path(std::string_view work_dir, const ContentId& manifest_content_id,
                                const ContentId& proof_id);

  // The streamed visit of a content-verified checkpoint that try_visit_tensor_bytes runs:
  // each chunk (at most min(chunk_size, 65536) bytes) is hashed, then handed to `visitor`;
  // the whole tensor is then compared with the verified manifest. Returns the bytes handed
  // over (0 for a tensor without bytes, which never calls the visitor).
  static Result<std::uint64_t, Qwen35TensorStreamError> visit_verified_tensor(Qwen35ContentVerifiedHfSource& source,
                                                                             std::string_view name,
                                                                             std::size_t chunk_size,
                                                                             const ByteVisitor& visitor);

  const Qwen36CampaignPreflight& preflight() const { return preflight_; }
  // Reading a source tensor takes its shard's in-use mark, hence the mutable form.
  Qwen36CampaignPreflight& preflight() { return preflight_; }
  const Qwen36SourceProof& proof() const { return proof_; }
  const Qwen36AdmissionReceipt& receipt() const { return receipt_; }
  // Absolute.
  const std::string& work_dir() const { return work_dir_; }

  // Qwen36AdmittedSource { preflight: .., proof: .., receipt: .., work_dir: ".." }
  std::string debug() const override;
  Result<std::uint64_t, Qwen35TensorStreamError> try_visit_tensor_bytes(std::string_view name, std::size_t chunk_size,
                                                                        const ByteVisitor& visitor) override;
  Result<SemanticTensorHasher, NnError> source_tensor_semantic_hasher(std::string_view name) const override;

  Qwen36AdmittedSource(Qwen36AdmittedSource&&) noexcept = default;
  Qwen36AdmittedSource& operator=(Qwen36AdmittedSource&&) noexcept = default;

 private:
  Qwen36AdmittedSource(Qwen36CampaignPreflight preflight, Qwen36SourceProof proof, Qwen36AdmittedProof admitted)
      : preflight_(std::move(preflight)),
        proof_(std::move(proof)),
        receipt_(std::move(admitted.receipt)),
        work_dir_(std::move(admitted.work_dir)) {}

  Qwen36CampaignPreflight preflight_;
  Qwen36SourceProof proof_;
  Qwen36AdmissionReceipt receipt_;
  std::string work_dir_;
};

}  // namespace quarvel
