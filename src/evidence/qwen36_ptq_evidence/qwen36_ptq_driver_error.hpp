// The one error of the PTQ evidence directory, the evidence capture session and the
// master-stage driver. Each kind prints one fixed sentence; the wrapped errors of the
// evidence record, the evidence builder, the preflight, the tensor fit and the workspace
// keep their own complete text in the sentence's last {}, so a failure deep below reaches
// Python as one chain. The Kronecker classes sort failures by kind and by the kind of what
// a kind wraps, which is why the causes stay values rather than texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "store/qwen36_preflight/qwen36_preflight_error.hpp"
#include "store/qwen36_workspace/qwen36_tensor_work_error.hpp"
#include "platform/io_error.hpp"
#include "quantize/kronecker_builder_error.hpp"
#include "quantize/kronecker_evidence_error.hpp"
#include "quantize/tensor_fit_error.hpp"

namespace quarvel {

struct [[nodiscard]] Qwen36PtqDriverError {
  enum class Kind : std::uint8_t {
    Contract,          // label: "invalid PTQ evidence {}"
    Io,                // action, ordinal or none, io_kind (printed by its name)
    Evidence,          // ordinal, DravV2KroneckerEvidenceError
    EvidenceBuild,     // ordinal, DravV2KroneckerEvidenceBuildError
    EvidenceMismatch,  // ordinal, label
    Source,            // ordinal, Qwen36CampaignPreflightError
    Fit,               // ordinal, DravV2Error
    Workspace,         // Qwen36TensorWorkError (also a campaign's failure)
    Allocation,
  };

  using Cause = std::variant<std::monostate, DravV2KroneckerEvidenceError, DravV2KroneckerEvidenceBuildError,
                             Qwen36CampaignPreflightError, DravV2Error, Qwen36TensorWorkError>;

  Kind kind = Kind::Allocation;
  std::string_view label{};  // a fixed text: the contract or mismatch label, or the I/O action
  std::optional<std::uint64_t> ordinal{};
  IoErrorKind io_kind = IoErrorKind::Other;
  Cause cause{};

  static Qwen36PtqDriverError contract(std::string_view label) { return {Kind::Contract, label}; }
  // The Io kind of a failed system call: only the call's kind is kept, never its number or
  // its message.
  static Qwen36PtqDriverError evidence_io(std::string_view action, std::optional<std::uint64_t> ordinal,
                                          const IoError& error) {
    return {Kind::Io, action, ordinal, error.kind};
  }
  static Qwen36PtqDriverError evidence(std::uint64_t ordinal, DravV2KroneckerEvidenceError error) {
    return {Kind::Evidence, {}, ordinal, IoErrorKind::Other, error};
  }
  static Qwen36PtqDriverError evidence_build(std::uint64_t ordinal, DravV2KroneckerEvidenceBuildError error) {
    return {Kind::EvidenceBuild, {}, ordinal, IoErrorKind::Other, std::move(error)};
  }
  static Qwen36PtqDriverError mismatch(std::uint64_t ordinal, std::string_view label) {
    return {Kind::EvidenceMismatch, label, ordinal};
  }
  static Qwen36PtqDriverError source(std::uint64_t ordinal, Qwen36CampaignPreflightError error) {
    return {Kind::Source, {}, ordinal, IoErrorKind::Other, std::move(error)};
  }
  static Qwen36PtqDriverError fit(std::uint64_t ordinal, DravV2Error error) {
    return {Kind::Fit, {}, ordinal, IoErrorKind::Other, std::move(error)};
  }
  static Qwen36PtqDriverError workspace(Qwen36TensorWorkError error) {
    return {Kind::Workspace, {}, std::nullopt, IoErrorKind::Other, std::move(error)};
  }
  // A failure of the work store's durable-file services, as the workspace reports it.
  static Qwen36PtqDriverError workspace_store(TensorWorkError error) {
    return workspace(Qwen36TensorWorkError::store(std::move(error)));
  }
  static Qwen36PtqDriverError allocation() { return {Kind::Allocation}; }

  // The wrapped errors, or null when the kind wraps another (or none).
  const DravV2KroneckerEvidenceError* evidence_error() const { return std::get_if<DravV2KroneckerEvidenceError>(&cause); }
  const DravV2KroneckerEvidenceBuildError* build_error() const {
    return std::get_if<DravV2KroneckerEvidenceBuildError>(&cause);
  }
  const Qwen36TensorWorkError* workspace_error() const { return std::get_if<Qwen36TensorWorkError>(&cause); }

  std::string message() const;
  // The display text as an owned string: what the Python functions raise.
  std::string to_string() const { return message(); }
};

}  // namespace quarvel
