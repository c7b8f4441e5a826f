// The one error of the source proof record: its bounds, its strict reader and the rules
// every proof satisfies. Errors of the manifest, the coverage policy and the pinned
// configuration are kept as values and shown through their own messages.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "format/artifact_error.hpp"
#include "nn/nn_error.hpp"
#include "format/qwen35_coverage/qwen35_coverage_error.hpp"

namespace quarvel {

struct [[nodiscard]] Qwen36SourceProofError {
  enum class Kind : std::uint8_t {
    TooLarge,
    OutOfBounds,     // label
    LengthOverflow,  // label
    Malformed,       // label
    UnsupportedVersion,         // a: the byte found
    Checksum,
    RepositoryNotPinned,
    RevisionNotPinned,
    UnsupportedIdentityStatus,  // a: the byte found
    InvalidManifest,       // cause: ArtifactError
    InvalidCoverage,       // cause: Qwen35CoverageError
    PinnedConfigEncoding,  // cause: NnError
    ConfigNotPinned,
    ArchitectureNotPinned,
    ConfigDigest,
    ManifestTensorCount,  // a: expected, b: got
    ManifestTensor,       // a: index, label
    CountMismatch,        // label, a: expected, b: got
    NotCanonical,
  };

  Kind kind = Kind::NotCanonical;
  std::variant<std::monostate, ArtifactError, Qwen35CoverageError, NnError> cause{};
  std::string_view label{};  // always a fixed text
  std::uint64_t a = 0;
  std::uint64_t b = 0;

  static Qwen36SourceProofError of(Kind kind, std::string_view label = {}, std::uint64_t a = 0, std::uint64_t b = 0) {
    return {kind, {}, label, a, b};
  }
  static Qwen36SourceProofError too_large() { return of(Kind::TooLarge); }
  static Qwen36SourceProofError out_of_bounds(std::string_view label) { return of(Kind::OutOfBounds, label); }
  static Qwen36SourceProofError length_overflow(std::string_view label) { return of(Kind::LengthOverflow, label); }
  static Qwen36SourceProofError malformed(std::string_view label) { return of(Kind::Malformed, label); }
  static Qwen36SourceProofError not_canonical() { return of(Kind::NotCanonical); }
  static Qwen36SourceProofError invalid_manifest(ArtifactError e) { return {Kind::InvalidManifest, std::move(e)}; }
  static Qwen36SourceProofError invalid_coverage(Qwen35CoverageError e) { return {Kind::InvalidCoverage, std::move(e)}; }
  static Qwen36SourceProofError pinned_config_encoding(NnError e) { return {Kind::PinnedConfigEncoding, std::move(e)}; }
  static Qwen36SourceProofError count_mismatch(std::string_view label, std::uint64_t expected, std::uint64_t got) {
    return of(Kind::CountMismatch, label, expected, got);
  }

  std::string message() const;
  friend bool operator==(const Qwen36SourceProofError&, const Qwen36SourceProofError&) = default;
};

}  // namespace quarvel
