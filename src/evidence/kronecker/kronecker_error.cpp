/*
 * Turns failures into a KroneckerRaisedError, a kind paired with a message. Fixed texts go through
 * KroneckerRaisedError::of, which reads message and kind from two parallel tables with one enum
 * value. Native errors go through the functions of namespace kronecker. For driver errors,
 * shared_kind chooses the kind, asking evidence_kind, build_kind or workspace_kind when another
 * error is wrapped, and driver_text chooses the words. publication_error then overrides part of
 * that choice, while retryable_install_failure decides separately whether an install may be
 * repeated. No state is kept between calls.
 */
#include "evidence/kronecker/kronecker_error.hpp"

#include "platform/message_table.hpp"
#include "platform/text.hpp"

namespace quarvel {
namespace {

using Kind = KroneckerErrorKind;
using Text = KroneckerRaisedError::Text;
using DriverKind = Qwen36PtqDriverError::Kind;
using BuildKind = DravV2KroneckerEvidenceBuildError::Kind;
using EvidenceKind = DravV2KroneckerEvidenceError::Kind;

// {0} the label, {1} and {2} the numbers. The mask text's braces are literal.
constexpr std::string_view kMessages[] = {
    "{0} element count overflows",
    "{0} byte count overflows",
    "{0} requires {1} bytes, got {2}",
    "allocate {0} failed",
    "token_mask_u8 must contain exactly samples bytes in {{0,1}}",
    "{0} must be exactly 64 hexadecimal characters",
    "curvature must be input-hessian, guided-fisher, or forward-kl-kronecker",
    "max_batch_bytes must be positive",
    "tensor_index must fit the six-digit Qwen evidence namespace",
    "Kronecker builder output-factor encoding does not match indexed identity operation",
    "indexed identity operation requires input-hessian curvature",
    "evidence builder is already finished",
    "indexed output factor byte count overflows",
    "batch exceeds max_batch_bytes",
    "members must not be empty",
    "members must not repeat one global tensor ordinal",
    "evidence group is already finished",
    "activations_f32le requires {1} stream buffers, got {2}",
    "output_factors_f32le requires {1} member buffers, got {2}",
    "{0} must not be empty",
    "declared_revision must equal the pinned Qwen3.6 revision {0}",
    "max_evidence_bytes must be positive",
    "damping must be finite and greater than or equal to zero",
    "max_tasks must be positive",
    "scale_precision must be 'f32' or 'f16'",
    "row_start exceeds D2KF output rows",
    "row_count must select at least one row within D2KF output rows",
    "weight geometry overflows platform usize",
    "weights requires {1} f32 values, got {2}",
    "scale output allocation failed",
    "trit output allocation failed",
    "reconstruction allocation failed",
};
static_assert(message_table_covers<Text>(kMessages));

// Indexed by the same Text value as kMessages, so a new text needs its row at the same position in
// both tables. Index 3 (Allocate) is Resource, 11 and 16 (BuilderFinished, GroupFinished) are
// State; the three output allocations at 29 to 31 are Contract.
constexpr Kind kKinds[] = {
    Kind::Contract, Kind::Contract, Kind::Contract, Kind::Resource, Kind::Contract, Kind::Contract, Kind::Contract,
    Kind::Contract, Kind::Contract, Kind::Contract, Kind::Contract, Kind::State,    Kind::Contract, Kind::Contract,
    Kind::Contract, Kind::Contract, Kind::State,    Kind::Contract, Kind::Contract, Kind::Contract, Kind::Contract,
    Kind::Contract, Kind::Contract, Kind::Contract, Kind::Contract, Kind::Contract, Kind::Contract, Kind::Contract,
    Kind::Contract, Kind::Contract, Kind::Contract, Kind::Contract,
};
// Compares lengths only: rows swapped in one table still compile and give a text the wrong kind.
static_assert(std::size(kKinds) == std::size(kMessages));

KroneckerRaisedError raised(Kind kind, std::string message) { return {kind, std::move(message)}; }

// The kind of a record failure: its I/O may be retried, its allocation is a resource
// failure, a malformed record, a wrong weight count or an exceeded limit are final.
Kind evidence_kind(const DravV2KroneckerEvidenceError& error) {
  // Without a default label the compiler can warn about an enumerator that has no case; the return
  // after the switch serves values outside the enumeration.
  switch (error.kind) {
    case EvidenceKind::Io: return Kind::Publication;
    case EvidenceKind::Allocation: return Kind::Resource;
    case EvidenceKind::Malformed:
    case EvidenceKind::WeightCount:
    case EvidenceKind::InputLimit: return Kind::Contract;
  }
  return Kind::Contract;
}

// Looks through the builder's error to the record error it may wrap, so an I/O failure of the
// record stays Publication instead of ending as Contract. Builder kinds other than Allocation and
// Evidence are final.
Kind build_kind(const DravV2KroneckerEvidenceBuildError& error) {
  if (error.kind == BuildKind::Allocation) return Kind::Resource;
  if (error.kind == BuildKind::Evidence) {
    if (const auto* e = std::get_if<DravV2KroneckerEvidenceError>(&error.wrapped)) return evidence_kind(*e);
  }
  return Kind::Contract;
}

// What a workspace failure wraps: an I/O failure (of the store's services or the
// workspace's own) may be retried, an allocation failure (either's) is a resource failure,
// the rest is final.
Kind workspace_kind(const Qwen36PtqDriverError& error) {
  using W = Qwen36TensorWorkError::Kind;
  // Null when the driver error carries another cause or none; with nothing to inspect, the failure
  // counts as final.
  const auto* work = error.workspace_error();
  if (work == nullptr) return Kind::Contract;
  if (work->kind == W::Io) return Kind::Publication;
  if (work->kind == W::Allocation) return Kind::Resource;
  // A store failure hides its real reason one level deeper, in the cause. Store kinds other than
  // Io and AllocationFailed fall through to Contract.
  if (work->kind == W::Store) {
    if (const auto* store = std::get_if<TensorWorkError>(&work->cause)) {
      if (store->kind == TensorWorkError::Kind::Io) return Kind::Publication;
      if (store->kind == TensorWorkError::Kind::AllocationFailed) return Kind::Resource;
    }
  }
  return Kind::Contract;
}

// The rows both directory_error and publication_error agree on; EvidenceBuild is decided
// by the builder's own kind.
Kind shared_kind(const Qwen36PtqDriverError& error) {
  switch (error.kind) {
    case DriverKind::Contract: return Kind::Contract;
    case DriverKind::Io: return Kind::Publication;
    case DriverKind::Evidence: {
      const auto* e = error.evidence_error();
      // The kind and the cause are separate fields, so a kind without its wrapped error is
      // possible and is treated as final.
      return e ? evidence_kind(*e) : Kind::Contract;
    }
    case DriverKind::EvidenceBuild: {
      const auto* e = error.build_error();
      return e ? build_kind(*e) : Kind::Contract;
    }
    case DriverKind::EvidenceMismatch: return Kind::Conflict;
    // The wrapped preflight or fit error is not examined: both kinds map to Publication whatever
    // caused them.
    case DriverKind::Source:
    case DriverKind::Fit: return Kind::Publication;
    case DriverKind::Workspace: return workspace_kind(error);
    case DriverKind::Allocation: return Kind::Resource;
  }
  return Kind::Contract;
}

// The display text, but a builder failure shows only its own.
std::string driver_text(const Qwen36PtqDriverError& error) {
  // For a builder failure on tensor 5 this drops the frame "Qwen3.6 PTQ tensor 5 evidence build
  // failed: " and keeps what follows it. If no builder error is attached, the full driver sentence
  // is used.
  if (error.kind == DriverKind::EvidenceBuild) {
    if (const auto* e = error.build_error()) return e->message();
  }
  return error.message();
}

}  // namespace

// The label fills {0}, a fills {1} and b fills {2}; arguments a text has no place for do not show.
// ByteLength with "weights", 8 and 6 gives "weights requires 8 bytes, got 6", of kind Contract.
KroneckerRaisedError KroneckerRaisedError::of(Text text, std::string_view label, std::uint64_t a, std::uint64_t b) {
  return raised(message_row(kKinds, text), message_text(kMessages, text, label, a, b));
}

namespace kronecker {

KroneckerRaisedError contract_error(std::string message) { return raised(Kind::Contract, std::move(message)); }
KroneckerRaisedError contract_error(const CurvatureError& error) { return raised(Kind::Contract, error.message()); }
KroneckerRaisedError contract_error(const Qwen36PtqDriverError& error) {
  return raised(Kind::Contract, error.message());
}
KroneckerRaisedError resource_error(std::string message) { return raised(Kind::Resource, std::move(message)); }
KroneckerRaisedError resource_error(const Qwen36PtqDriverError& error) {
  return raised(Kind::Resource, error.message());
}

KroneckerRaisedError build_error(const DravV2KroneckerEvidenceBuildError& error) {
  return raised(build_kind(error), error.message());
}

// Narrower than directory_error: apart from builder failures and Allocation, each driver kind
// becomes Contract here, Io included, although shared_kind would call that Publication.
KroneckerRaisedError driver_build_error(const Qwen36PtqDriverError& error) {
  if (error.kind == DriverKind::EvidenceBuild) {
    if (const auto* e = error.build_error()) return build_error(*e);
  }
  if (error.kind == DriverKind::Allocation) return resource_error(error);
  return contract_error(error);
}

KroneckerRaisedError directory_error(const Qwen36PtqDriverError& error) {
  return raised(shared_kind(error), driver_text(error));
}

KroneckerRaisedError publication_error(const Qwen36PtqDriverError& error) {
  // Starts from the shared choice and changes only the Contract and EvidenceMismatch rows; the
  // other kinds keep what shared_kind gave them.
  Kind kind = shared_kind(error);
  if (error.kind == DriverKind::Contract) {
    kind = Kind::Publication;  // the directory changed under the installer
  } else if (error.kind == DriverKind::EvidenceMismatch) {
    // The label's characters decide the kind, so these literals must stay identical to the labels
    // given to Qwen36PtqDriverError::mismatch. A reworded label would silently fall into the last
    // branch and be reported as Publication.
    if (error.label == "immutable record identity") {
      kind = Kind::Conflict;
    } else if (error.label == "global tensor ordinal") {
      kind = Kind::Contract;
    } else {
      kind = Kind::Publication;
    }
  }
  return raised(kind, driver_text(error));
}

// Not derived from publication_error: a Contract error is reported there as Publication, yet
// returns false here.
bool retryable_install_failure(const Qwen36PtqDriverError& error) {
  switch (error.kind) {
    case DriverKind::Io:
    case DriverKind::Source:
    case DriverKind::Fit:
    case DriverKind::Allocation: return true;
    // These kinds wrap another error, so its kind decides: a record's I/O failure gives
    // Publication and thus true, a malformed record gives Contract and thus false.
    case DriverKind::Evidence:
    case DriverKind::EvidenceBuild:
    case DriverKind::Workspace: {
      const Kind kind = shared_kind(error);
      return kind == Kind::Publication || kind == Kind::Resource;
    }
    case DriverKind::Contract:
    case DriverKind::EvidenceMismatch: return false;
  }
  return false;
}

KroneckerRaisedError admission_error(const Qwen36AdmissionError& error) {
  using A = Qwen36AdmissionError::Kind;
  // The initial value also covers a kind outside the enumeration, for which no case runs.
  Kind kind = Kind::Contract;
  switch (error.kind) {
    case A::Preflight:
    case A::Proof:
    case A::Invalid: kind = Kind::Contract; break;
    case A::Io:
    case A::LockBusy: kind = Kind::Publication; break;
    case A::ExistingProofDiffers: kind = Kind::Conflict; break;
  }
  return raised(kind, error.message());
}

}  // namespace kronecker
}  // namespace quarvel
