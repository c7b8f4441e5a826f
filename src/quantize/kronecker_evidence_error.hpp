// The error of the curvature evidence record: its parser, encoder, file reads and writes and
// fit-input view. Five kinds with fixed texts; callers above sort them by kind (an I/O
// failure may be retried, an allocation failure is a resource failure, the rest are final).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/alloc.hpp"
#include "platform/io_error.hpp"

namespace quarvel {

struct [[nodiscard]] DravV2KroneckerEvidenceError {
  enum class Kind : std::uint8_t {
    Malformed,    // label
    WeightCount,  // expected, received
    InputLimit,   // limit
    Allocation,
    Io,  // action, io_kind
  };

  Kind kind;
  std::string_view label;  // static text: the malformed label or the I/O action
  std::uint64_t expected = 0;  // the weight count expected, or the input limit
  std::uint64_t received = 0;
  IoErrorKind io_kind = IoErrorKind::Other;

  std::string message() const;
  friend bool operator==(const DravV2KroneckerEvidenceError&, const DravV2KroneckerEvidenceError&) = default;

  static DravV2KroneckerEvidenceError malformed(std::string_view label) { return {Kind::Malformed, label}; }
  static DravV2KroneckerEvidenceError weight_count(std::uint64_t expected, std::uint64_t received) {
    return {Kind::WeightCount, {}, expected, received};
  }
  static DravV2KroneckerEvidenceError input_limit(std::uint64_t limit) { return {Kind::InputLimit, {}, limit}; }
  static DravV2KroneckerEvidenceError allocation() { return {Kind::Allocation}; }
  static DravV2KroneckerEvidenceError allocation(AllocFailure) { return allocation(); }
  // Keeps only the kind of a failed system call; the text prints its name ("NotFound").
  static DravV2KroneckerEvidenceError evidence_io(std::string_view action, const IoError& error) {
    return {Kind::Io, action, 0, 0, error.kind};
  }
};

}  // namespace quarvel
