// The exactly-once persistence of a source proof: a target name goes from absent to
// present once, by a hard link of a fully written and synced file, and is never rewritten,
// replaced or removed. An existing target is accepted only when it is the very same bytes.
#include <optional>
#include <string>
#include <vector>

#include "store/qwen36_source_admission/qwen36_admission_error.hpp"
#include "store/qwen36_source_admission/qwen36_source_proof.hpp"
#include "store/tensor_work_store/tensor_work_store.hpp"
#include "platform/alloc.hpp"
#include "platform/file_policy.hpp"

namespace quarvel {
namespace {

using E = Qwen36AdmissionError;

std::string_view file_name(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

Result<void, Qwen36AdmissionError> Qwen36AdmissionError::sync_directory(std::string_view path,
                                                                        std::string_view action) {
  if (auto synced = quarvel::sync_directory(path); !synced) return unexpected(admission_io(action, synced.error()));
  return {};
}

Result<void, Qwen36AdmissionError> Qwen36AdmissionError::ensure_directory(std::string_view path) {
  if (auto made = TensorWorkStore::ensure_durable_directory(path, "work directory"); !made) {
    return unexpected(from_directory_service(made.error()));
  }
  return {};
}

Result<void, Qwen36AdmissionError> Qwen36AdmissionError::verify_existing_proof(std::string_view target,
                                                                               const FileIdentity& seen,
                                                                               std::span<const std::uint8_t> expected,
                                                                               const Qwen35Pin& pin) {
  if (!seen.is_regular()) return unexpected(invalid("proof file"));
  if (seen.size > kQwen36SourceProofLimit) return unexpected(existing_proof_differs());
  constexpr std::array<std::string_view, 3> kLooks = {"open existing source proof", "inspect opened source proof",
                                                      "reinspect source proof"};
  auto looked = open_and_look_again(target);
  if (!looked) return unexpected(admission_io(named_step(looked.error().step, kLooks), looked.error().error));
  const auto& [file, opened, again] = *looked;
  if (!again.is_regular() || !opened.same_node(seen) || !opened.same_node(again) || opened.size != seen.size ||
      opened.size != again.size) {
    return unexpected(invalid("proof file"));
  }
  // A buffer that cannot be had says nothing about the file: it is an I/O failure of the
  // read, never a verdict that would invite removing a good proof.
  std::vector<std::uint8_t> bytes;
  if (!try_reserve_exact(bytes, opened.size)) {
    return unexpected(admission_io("read existing source proof", IoErrorKind::OutOfMemory));
  }
  bytes.resize(static_cast<std::size_t>(opened.size));  // within the reserved capacity
  auto got = read_up_to(file, bytes);
  if (!got) return unexpected(admission_io("read existing source proof", got.error()));
  // One byte past the size tells a grown file; nothing beyond the limit plus one is read.
  // Not read_whole_with_probe: this probe runs after a short read too, so a shrunk file whose
  // probe read fails stays an I/O failure rather than a verdict that the proof differs.
  std::uint8_t past = 0;
  auto more = read_up_to(file, std::span(&past, 1));
  if (!more) return unexpected(admission_io("read existing source proof", more.error()));
  if (*got != bytes.size() || *more != 0) return unexpected(existing_proof_differs());

  auto parsed = Qwen36SourceProof::from_canonical_bytes(bytes, pin);
  if (!parsed || !std::ranges::equal(bytes, expected)) return unexpected(existing_proof_differs());
  auto id = parsed->proof_id();
  if (!id) return unexpected(proof(std::move(id).error()));
  if (*id != ContentId::of_bytes(expected)) return unexpected(existing_proof_differs());
  return {};
}

Result<void, Qwen36AdmissionError> Qwen36AdmissionError::persist_exact(std::string_view target,
                                                                       std::span<const std::uint8_t> expected,
                                                                       const Qwen35Pin& pin) {
  const auto parent = parent_of(target, std::nullopt);
  const std::string prefix = std::string(file_name(target)) + ".tmp";
  // The temporaries of admitters that died, whether this call writes the proof or finds it
  // written; a live admitter holds its own.
  if (parent) (void)TensorWorkStore::sweep_temporary_files(*parent, prefix);
  if (auto seen = lstat_identity(target); seen) {
    QV_TRY(verify_existing_proof(target, *seen, expected, pin));
    if (!parent) return unexpected(invalid("proof parent"));
    return sync_directory(*parent, "sync existing source proof directory");
  } else if (seen.error().kind != IoErrorKind::NotFound) {
    return unexpected(admission_io("inspect source proof", seen.error()));
  }
  if (!parent) return unexpected(invalid("proof parent"));
  QV_TRY(ensure_directory(*parent));

  auto temporary = TensorWorkStore::create_temporary_file(*parent, prefix);
  if (!temporary) return unexpected(from_directory_service(temporary.error()));
  // Removes the temporary name on every way out below (its failure ignored).
  const TemporaryRecordGuard guard = std::move(temporary->guard);
  {
    File file = std::move(temporary->file);
    auto written = write_all(file, expected);
    if (written) written = full_sync(file);
    if (written) written = file.close();
    if (!written) return unexpected(admission_io("write temporary source proof", written.error()));
  }
  if (auto linked = hard_link(guard.path(), target); !linked) {
    if (linked.error().kind != IoErrorKind::AlreadyExists) {
      return unexpected(admission_io("publish source proof", linked.error()));
    }
    // Another admitter won the race: its file must be these very bytes.
    auto winner = lstat_identity(target);
    if (!winner) return unexpected(admission_io("inspect concurrent source proof", winner.error()));
    QV_TRY(verify_existing_proof(target, *winner, expected, pin));
  }
  auto synced = sync_directory(*parent, "sync source proof directory");
  auto removed = remove_file(guard.path());
  if (!synced) return synced;
  if (!removed) return unexpected(admission_io("remove temporary source proof", removed.error()));
  return sync_directory(*parent, "resync source proof directory");
}

}  // namespace quarvel
