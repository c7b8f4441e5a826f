/*
 * Turns a checkpoint that passed preflight into a proof record stored under a work directory, and
 * then serves the checkpoint's tensor bytes. The open overloads run the preflight and pass it to
 * admit, which builds the proof and leaves everything that touches the disk to admit_proof. There
 * the proof's own bytes give the identities, the identities give the lock and file names, and the
 * write happens while the lock is held. Tensor reads go through the preflight kept inside the
 * admitted source, so that object must live as long as tensors are read.
 */
#include "store/qwen36_source_admission/qwen36_admitted_source.hpp"

#include <fmt/format.h>

#include "store/tensor_work_store/tensor_work_store.hpp"
#include "platform/text.hpp"

namespace quarvel {
namespace {

using E = Qwen36AdmissionError;

constexpr mode_t kLockFileMode = 0666;

}  // namespace

std::string Qwen36AdmissionReceipt::debug() const {
  return fmt::format(
      "Qwen36AdmissionReceipt {{ proof_id: {}, manifest_content_id: {}, proof_bytes: {}, source_model_id: {}, "
      "identity_status: {} }}",
      proof_id, manifest_content_id, proof_bytes, source_model_id.debug(), qwen36_identity_status_name(identity_status));
}

// --- AdmissionLock -----------------------------------------------------------------------

Result<AdmissionLock, Qwen36AdmissionError> AdmissionLock::acquire(std::string_view lock_path) {
  using Step = LockFileFailure::Step;
  // Every case of the switch below has to return, because the code after it takes the lock out of
  // the result. A new step added to LockFileFailure needs its own returning case here.
  auto held = HeldFileLock::acquire(lock_path, kLockFileMode);
  if (!held) {
    const LockFileFailure& f = held.error();
    switch (f.step) {
      case Step::NotRegular:
      case Step::Replaced: return unexpected(E::invalid("proof lock"));
      case Step::Open: return unexpected(E::admission_io("open source proof lock", f.error));
      case Step::Inspect:
      case Step::InspectOpened:
      case Step::Reinspect: return unexpected(E::admission_io("inspect source proof lock", f.error));
      case Step::Lock:
        // Only a lock step that would block means another holder. The same error kind from opening
        // or inspecting the file stays an I/O failure, so callers can treat LockBusy as a reason
        // to retry later.
        if (f.error.kind == IoErrorKind::WouldBlock) return unexpected(E::lock_busy());
        return unexpected(E::admission_io("lock source proof", f.error));
    }
  }
  return AdmissionLock(std::move(*held));
}

// --- admission -------------------------------------------------------------------------------

std::string Qwen36AdmittedSource::lock_path(std::string_view work_dir, const ContentId& proof_id) {
  // The name depends on the proof id alone, so admitters of different proofs in one work directory
  // take different locks and do not wait on or refuse each other.
  return join_path(join_path(work_dir, kQwen36SourceLockDirectory), proof_id.to_string() + ".lock");
}

std::string Qwen36AdmittedSource::proof_path(std::string_view work_dir, const ContentId& manifest_content_id,
                                             const ContentId& proof_id) {
  // admit_proof builds this same path level by level, since it must create each directory on the
  // way. A change to the layout has to be made in both places.
  const std::string root = join_path(work_dir, kQwen36SourceProofRoot);
  return join_path(join_path(join_path(root, manifest_content_id.to_string()), proof_id.to_string()),
                   kQwen36SourceProofFile);
}

Result<Qwen36AdmittedSource, Qwen36AdmissionError> Qwen36AdmittedSource::open(std::string_view model_dir,
                                                                              std::string_view declared_revision,
                                                                              std::string_view work_dir) {
  return open(model_dir, declared_revision, work_dir, Qwen35Pin::shipped());
}

Result<Qwen36AdmittedSource, Qwen36AdmissionError> Qwen36AdmittedSource::open(std::string_view model_dir,
                                                                              std::string_view declared_revision,
                                                                              std::string_view work_dir,
                                                                              const Qwen35Pin& pin) {
  auto preflight = Qwen36CampaignPreflight::open(model_dir, declared_revision, pin);
  if (!preflight) return unexpected(E::preflight(std::move(preflight).error()));
  return admit(std::move(*preflight), work_dir);
}

Result<Qwen36AdmittedSource, Qwen36AdmissionError> Qwen36AdmittedSource::admit(Qwen36CampaignPreflight preflight,
                                                                               std::string_view work_dir) {
  // The proof is built while the preflight is still whole; the preflight is moved into the result
  // only after admission has succeeded. On an error it is dropped here along with its source.
  auto proof = Qwen36SourceProof::from_preflight(preflight);
  if (!proof) return unexpected(E::proof(std::move(proof).error()));
  QV_ASSIGN_OR_RETURN(Qwen36AdmittedProof admitted, admit_proof(*proof, work_dir));
  return Qwen36AdmittedSource(std::move(preflight), std::move(*proof), std::move(admitted));
}

Result<Qwen36AdmittedProof, Qwen36AdmissionError> Qwen36AdmittedSource::admit_proof(const Qwen36SourceProof& proof,
                                                                                    std::string_view work_dir) {
  // Encoding validates the proof first, so an inconsistent one fails before any directory or lock
  // file is created. These same bytes are hashed for the id and later written, which keeps the
  // file's name and its content in agreement.
  auto bytes = proof.canonical_bytes();
  if (!bytes) return unexpected(E::proof(std::move(bytes).error()));
  const ContentId proof_id = ContentId::of_bytes(*bytes);
  const ContentId manifest_id = ContentId::of_bytes(proof.manifest().canonical_bytes());

  // Resolved once, so that the lock, the proof and the returned work directory all hang off one
  // root.
  auto absolute = TensorWorkStore::absolute_path(work_dir);
  if (!absolute) return unexpected(E::from_directory_service(absolute.error()));
  const std::string& root = *absolute;
  QV_TRY(E::ensure_directory(root));
  // The lock directory must exist before the lock is taken, because taking it creates the lock
  // file inside.
  QV_TRY(E::ensure_directory(join_path(root, kQwen36SourceLockDirectory)));

  // The lock needs a named variable: it then lives until the function ends and covers the
  // directory creation, the write and every early return below. An unnamed temporary would release
  // it at once.
  QV_ASSIGN_OR_RETURN(const AdmissionLock lock, AdmissionLock::acquire(lock_path(root, proof_id)));
  const std::string proofs = join_path(root, kQwen36SourceProofRoot);
  const std::string manifest_dir = join_path(proofs, manifest_id.to_string());
  const std::string proof_dir = join_path(manifest_dir, proof_id.to_string());
  // Outermost first, so each directory finds its parent already durable.
  for (const std::string& dir : {proofs, manifest_dir, proof_dir}) QV_TRY(E::ensure_directory(dir));
  // The proof's own pin goes along because a file already at the target is decoded under it before
  // being accepted.
  QV_TRY(E::persist_exact(join_path(proof_dir, kQwen36SourceProofFile), *bytes, proof.pin()));
  return Qwen36AdmittedProof{
      Qwen36AdmissionReceipt{proof_id, manifest_id, bytes->size(), proof.manifest().model_id(),
                             proof.identity_status()},
      root,
  };  // the lock goes here, before the caller sees the receipt
}

// --- the preserved tensor source ------------------------------------------------------

Result<std::uint64_t, Qwen35TensorStreamError> Qwen36AdmittedSource::visit_verified_tensor(
    Qwen35ContentVerifiedHfSource& source, std::string_view name, std::size_t chunk_size, const ByteVisitor& visitor) {
  // Counts a chunk only after the visitor has accepted it: chunks of 65536, 65536 and 18928 bytes
  // give 150000. The comparison with the manifest comes after the last chunk, so a visitor may
  // have received bytes of a tensor that then fails. What it built from them counts only once this
  // returns a value.
  std::uint64_t handed = 0;
  auto visited = source.try_visit_tensor_bytes<IoError>(name, chunk_size,
                                                        [&](std::span<const std::uint8_t> chunk) -> Result<void, IoError> {
                                                          QV_TRY(visitor(chunk));
                                                          handed += chunk.size();
                                                          return {};
                                                        });
  if (!visited) return unexpected(std::move(visited).error());
  return handed;
}

Result<std::uint64_t, Qwen35TensorStreamError> Qwen36AdmittedSource::try_visit_tensor_bytes(std::string_view name,
                                                                                            std::size_t chunk_size,
                                                                                            const ByteVisitor& visitor) {
  return visit_verified_tensor(preflight_.source(), name, chunk_size, visitor);
}

Result<SemanticTensorHasher, NnError> Qwen36AdmittedSource::source_tensor_semantic_hasher(std::string_view name) const {
  return preflight_.source().source_tensor_semantic_hasher(name);
}

std::string Qwen36AdmittedSource::debug() const {
  return fmt::format("Qwen36AdmittedSource {{ preflight: {}, proof: {}, receipt: {}, work_dir: {} }}",
                     preflight_.debug(), proof_.debug(), receipt_.debug(), debug_quote(work_dir_));
}

}  // namespace quarvel
