// The error of the evidence builder. It wraps the accumulators' and the record's errors whole,
// so callers can sort a failure by the inner kind (the Python mapping tells an I/O failure of
// the record from an allocation failure and from a contract fault).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "platform/alloc.hpp"
#include "quantize/curvature_error.hpp"
#include "quantize/kronecker_evidence_error.hpp"

namespace quarvel {

struct [[nodiscard]] DravV2KroneckerEvidenceBuildError {
  enum class Kind : std::uint8_t {
    Curvature,  // wraps a CurvatureError
    Malformed,  // label
    InputHessianWithOutput,
    FisherWithoutOutput,
    EncodingMismatch,
    LengthMismatch,  // label, expected, got
    RecordTooLarge,  // required, limit
    NodeLimit,       // retained, limit
    SelectionMismatch,
    Evidence,  // wraps a DravV2KroneckerEvidenceError
    Allocation,
  };

  Kind kind;
  std::string_view label;  // static text
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  std::variant<std::monostate, CurvatureError, DravV2KroneckerEvidenceError> wrapped;

  std::string message() const;
  friend bool operator==(const DravV2KroneckerEvidenceBuildError&, const DravV2KroneckerEvidenceBuildError&) = default;

  static DravV2KroneckerEvidenceBuildError of(Kind kind, std::uint64_t a = 0, std::uint64_t b = 0) {
    return {kind, {}, a, b, std::monostate{}};
  }
  static DravV2KroneckerEvidenceBuildError curvature(CurvatureError error) {
    return {Kind::Curvature, {}, 0, 0, error};
  }
  static DravV2KroneckerEvidenceBuildError evidence(DravV2KroneckerEvidenceError error) {
    return {Kind::Evidence, {}, 0, 0, error};
  }
  static DravV2KroneckerEvidenceBuildError malformed(std::string_view label) {
    return {Kind::Malformed, label, 0, 0, std::monostate{}};
  }
  static DravV2KroneckerEvidenceBuildError length_mismatch(std::string_view label, std::uint64_t expected,
                                                           std::uint64_t got) {
    return {Kind::LengthMismatch, label, expected, got, std::monostate{}};
  }
  static DravV2KroneckerEvidenceBuildError allocation() { return of(Kind::Allocation); }
  static DravV2KroneckerEvidenceBuildError allocation(AllocFailure) { return allocation(); }
};

}  // namespace quarvel
