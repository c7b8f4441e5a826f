// The one error of source admission, and the admission's own durable-file helpers: the
// exactly-once persistence of the source proof and the directory services it maps.
//
// An I/O failure keeps only a short action text and the kind of the system error, printed
// as the kind's description ("entity not found"); the system's own message is dropped.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "store/qwen36_preflight/qwen36_preflight_error.hpp"
#include "store/qwen36_source_admission/qwen36_source_proof_error.hpp"
#include "store/tensor_work_store/tensor_work_error.hpp"
#include "nn/qwen35_config.hpp"
#include "platform/fs.hpp"
#include "platform/result.hpp"

namespace quarvel {

struct [[nodiscard]] Qwen36AdmissionError {
  enum class Kind : std::uint8_t {
    Preflight,  // cause: Qwen36CampaignPreflightError
    Proof,      // cause: Qwen36SourceProofError
    Io,         // text: the action, io_kind
    Invalid,    // text: the label
    LockBusy,
    ExistingProofDiffers,
  };

  Kind kind = Kind::Invalid;
  std::variant<std::monostate, Qwen36CampaignPreflightError, Qwen36SourceProofError> cause{};
  std::string_view text{};  // always a fixed text
  IoErrorKind io_kind = IoErrorKind::Other;

  static Qwen36AdmissionError preflight(Qwen36CampaignPreflightError e) { return {Kind::Preflight, std::move(e)}; }
  static Qwen36AdmissionError proof(Qwen36SourceProofError e) { return {Kind::Proof, std::move(e)}; }
  static Qwen36AdmissionError invalid(std::string_view label) { return {Kind::Invalid, {}, label}; }
  static Qwen36AdmissionError lock_busy() { return {Kind::LockBusy}; }
  static Qwen36AdmissionError existing_proof_differs() { return {Kind::ExistingProofDiffers}; }
  // The I/O case from an action text and the kind of the failure.
  static Qwen36AdmissionError admission_io(std::string_view action, IoErrorKind kind) {
    return {Kind::Io, {}, action, kind};
  }
  static Qwen36AdmissionError admission_io(std::string_view action, const IoError& error) {
    return admission_io(action, error.kind);
  }
  // A directory-service failure: its I/O cause under the service's action; anything else
  // (a path that is no directory, no parent, a ".." component) as the invalid work directory.
  static Qwen36AdmissionError from_directory_service(const TensorWorkError& error);

  // --- the admission's durable-file helpers ---

  // Opens the directory read-only and fully syncs it; a failure is the I/O case with `action`.
  static Result<void, Qwen36AdmissionError> sync_directory(std::string_view path, std::string_view action);
  // Ensures a durable directory (every ancestor a directory, new ones made durable).
  static Result<void, Qwen36AdmissionError> ensure_directory(std::string_view path);
  // Writes `expected` to `target` exactly once: an existing target must hold exactly these
  // bytes (then only its directory is synced again); otherwise a fully synced temporary is
  // hard-linked at the target, which never replaces anything, and a racing winner's file
  // is verified instead. No temporary is left behind on any path.
  // The bytes are a proof valid under `pin`.
  static Result<void, Qwen36AdmissionError> persist_exact(std::string_view target, std::span<const std::uint8_t> expected,
                                                          const Qwen35Pin& pin = Qwen35Pin::shipped());
  // Whether the file at `target` (described by `seen`, taken without following links) is a
  // stable regular file holding exactly `expected`, a proof under `pin` whose identity is theirs.
  static Result<void, Qwen36AdmissionError> verify_existing_proof(std::string_view target, const FileIdentity& seen,
                                                                  std::span<const std::uint8_t> expected,
                                                                  const Qwen35Pin& pin = Qwen35Pin::shipped());

  std::string message() const;
  friend bool operator==(const Qwen36AdmissionError&, const Qwen36AdmissionError&) = default;
};

}  // namespace quarvel
