// The failures of the Kronecker evidence classes as values, before any of them becomes a
// Python exception: one of five kinds, which name what the caller can do about it (a
// contract violation is final, a resource failure bounded and local, a publication failure
// may be retried, a conflict means an immutable record already holds other bytes, a state
// error means a terminal object was used), and one message. The classes turn a value into
// the exception of its kind only when it reaches the interpreter; everything here is free
// of Python, so the C++ tests run the mapping tables directly.
//
// The mapping functions sort the native errors of the evidence record, the builder and the
// PTQ driver by kind; `retryable_install_failure` decides whether a builder or group keeps
// its state after a failed publication, which is not the same set as the one reported as a
// publication failure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "evidence/qwen36_ptq_evidence/qwen36_ptq_driver_error.hpp"
#include "store/qwen36_source_admission/qwen36_admission_error.hpp"
#include "quantize/curvature_error.hpp"
#include "quantize/kronecker_builder_error.hpp"

namespace quarvel {

enum class KroneckerErrorKind : std::uint8_t { Contract, Resource, Publication, Conflict, State };

struct [[nodiscard]] KroneckerRaisedError {
  // The classes' and the decoders' own texts; their kind is fixed with the text.
  enum class Text : std::uint8_t {
    ElementCountOverflows,  // label
    ByteCountOverflows,     // label
    ByteLength,             // label, expected, got
    Allocate,               // label
    Mask,
    Digest,     // argument name
    Curvature,
    MaxBatchBytes,
    TensorIndex,
    IdentityEncoding,
    IdentityCurvature,
    BuilderFinished,
    IndexedFactorBytes,
    BatchBudget,
    MembersEmpty,
    MembersRepeat,
    GroupFinished,
    StreamBuffers,  // expected, got
    MemberBuffers,  // expected, got
    MustNotBeEmpty,     // argument name
    PinnedRevision,     // the pinned revision
    MaxEvidenceBytes,
    CaptureDamping,
    MaxTasks,
    ScalePrecision,
    RowStart,
    RowCount,
    WeightGeometry,
    WeightValues,  // expected, got
    ScaleOutputAllocation,
    TritOutputAllocation,
    ReconstructionAllocation,
  };

  KroneckerErrorKind kind = KroneckerErrorKind::Contract;
  std::string message;

  static KroneckerRaisedError of(Text text, std::string_view label = {}, std::uint64_t a = 0, std::uint64_t b = 0);
  friend bool operator==(const KroneckerRaisedError&, const KroneckerRaisedError&) = default;
};

namespace kronecker {

// A contract violation with a text of the caller's, or with a native error's display text.
KroneckerRaisedError contract_error(std::string message);
KroneckerRaisedError contract_error(const CurvatureError& error);
KroneckerRaisedError contract_error(const Qwen36PtqDriverError& error);
KroneckerRaisedError resource_error(std::string message);
KroneckerRaisedError resource_error(const Qwen36PtqDriverError& error);

// A builder's failure: I/O of the record is a publication failure, allocation a resource
// failure, everything else (an accumulator's allocation included, which the builder
// reports as a curvature failure) a contract violation. The message is the builder's text.
KroneckerRaisedError build_error(const DravV2KroneckerEvidenceBuildError& error);
// A failure of creating a builder through the evidence directory; a builder failure keeps
// only its own text, without the driver's frame.
KroneckerRaisedError driver_build_error(const Qwen36PtqDriverError& error);
// A failure of opening, creating or walking the evidence directory.
KroneckerRaisedError directory_error(const Qwen36PtqDriverError& error);
// A failure of installing a record. A changed directory (Contract) may be retried on a
// fresh object; of the mismatches only the conflicting record is a conflict and only the
// six-digit ordinal a contract violation.
KroneckerRaisedError publication_error(const Qwen36PtqDriverError& error);
// Whether a builder or group whose install failed with `error` keeps its accumulated state
// and stays active, so that finish can simply be called again.
bool retryable_install_failure(const Qwen36PtqDriverError& error);
// A failure of re-admitting the pinned source for a capture session: bad preflight, proof or
// input is final, I/O and a busy proof lock may be retried, a different existing proof is a
// conflict. The message is the admission's text.
KroneckerRaisedError admission_error(const Qwen36AdmissionError& error);

}  // namespace kronecker
}  // namespace quarvel
