// The source proof: the durable, self-checking record that a checkpoint was admitted as the
// pinned source. It carries the canonical configuration bytes, the semantic model manifest
// (the content identity of every tensor), the coverage policy, the source payload size and
// the language counts; admission writes its canonical bytes once as `ingest.qv36` and names
// it by their content identity.
//
// Canonical encoding (little-endian; at most 64 MiB with the checksum):
//   0   8  "QDQ36AD\0"                 74   8  payload_bytes
//   8   1  version 1                   82  40  the five language counts, u64 each
//   9   4  repository length 16       122   4  C, then C bytes of canonical configuration (1 B..4 MiB)
//   13 16  "Qwen/Qwen3.6-27B"                4  M, then M bytes of semantic manifest (1 B..16 MiB)
//   29  4  revision length 40                4  P, then P bytes of coverage policy (1 B..16 MiB)
//   33 40  the pinned revision              32  BLAKE3 derive-key checksum of all preceding bytes
//   73  1  identity status 1
// Repository, revision and status are the pinned constants, not stored fields. The reader
// judges the checksum before the magic, and accepts only bytes that re-encode exactly.
//
// Every way of obtaining a proof ends in the same validation, so a proof value always
// satisfies every rule: the pinned configuration, the pinned architecture, a manifest that
// lists exactly the coverage's tensors, and counts that agree with the coverage.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/content_id/content_id.hpp"
#include "store/qwen36_preflight/qwen36_preflight.hpp"
#include "store/qwen36_source_admission/qwen36_source_proof_error.hpp"
#include "format/identity.hpp"
#include "platform/result.hpp"
#include "format/qwen35_coverage/qwen35_coverage.hpp"

namespace quarvel {

inline constexpr std::array<std::uint8_t, 8> kQwen36SourceProofMagic = {'Q', 'D', 'Q', '3', '6', 'A', 'D', 0};
inline constexpr std::uint8_t kQwen36SourceProofVersion = 1;
inline constexpr std::uint64_t kQwen36SourceProofLimit = 67'108'864;  // 64 MiB, checksum included

struct Qwen36LanguageCoverage {
  std::uint64_t tensors = 0;
  std::uint64_t matrices = 0;
  std::uint64_t preserved = 0;
  std::uint64_t deferred_mtp = 0;
  std::uint64_t deferred_vision = 0;
  friend bool operator==(const Qwen36LanguageCoverage&, const Qwen36LanguageCoverage&) = default;
};

// A read position over the proof bytes, never past `end` (the start of the checksum).
class ProofCursor {
 public:
  ProofCursor(std::span<const std::uint8_t> bytes, std::size_t end, std::size_t offset)
      : bytes_(bytes.first(end)), offset_(offset) {}

  Result<std::uint8_t, Qwen36SourceProofError> u8();
  Result<std::uint64_t, Qwen36SourceProofError> u64();
  // A u32 length of 1 to `maximum` (else "{label} exceeds its bound"), then that many bytes,
  // borrowed.
  Result<std::span<const std::uint8_t>, Qwen36SourceProofError> length_prefixed(std::uint64_t maximum,
                                                                                std::string_view label);
  // length_prefixed with the maximum 128, then valid UTF-8 (else malformed `label`).
  Result<std::string_view, Qwen36SourceProofError> string(std::string_view label);
  std::size_t offset() const { return offset_; }

 private:
  Result<std::span<const std::uint8_t>, Qwen36SourceProofError> take(std::uint64_t n);

  std::span<const std::uint8_t> bytes_;
  std::size_t offset_;
};

class Qwen36SourceProof {
 public:
  // The proof of a preflighted checkpoint, under the preflight's pin.
  static Result<Qwen36SourceProof, Qwen36SourceProofError> from_preflight(const Qwen36CampaignPreflight& preflight);
  // The proof of these parts, validated against `pin`: the way to a proof without a
  // content pass.
  static Result<Qwen36SourceProof, Qwen36SourceProofError> create(std::vector<std::uint8_t> canonical_config,
                                                                  SemanticModelManifest manifest,
                                                                  Qwen35CoverageManifest coverage,
                                                                  std::uint64_t payload_bytes,
                                                                  const Qwen36LanguageCoverage& language,
                                                                  Qwen35Pin pin = Qwen35Pin::shipped());
  // The strict reader: a proof that re-encodes to exactly `bytes`, valid under `pin`.
  static Result<Qwen36SourceProof, Qwen36SourceProofError> from_canonical_bytes(std::span<const std::uint8_t> bytes,
                                                                                Qwen35Pin pin = Qwen35Pin::shipped());
  // What the proof is checked against (the shipped pin on the shipped path).
  const Qwen35Pin& pin() const { return pin_; }

  // The first rule the proof breaks, in order: component bounds, the pinned configuration,
  // the architecture, the configuration digest, the manifest against the coverage, the
  // payload bytes, the language counts.
  Result<void, Qwen36SourceProofError> validate() const;
  Result<std::vector<std::uint8_t>, Qwen36SourceProofError> canonical_bytes() const;
  // The content identity of canonical_bytes: the identity of the file ingest.qv36.
  Result<ContentId, Qwen36SourceProofError> proof_id() const;

  std::span<const std::uint8_t> canonical_config() const { return canonical_config_; }
  const SemanticModelManifest& manifest() const { return manifest_; }
  const Qwen35CoverageManifest& coverage() const { return coverage_; }
  std::uint64_t payload_bytes() const { return payload_bytes_; }
  const Qwen36LanguageCoverage& language() const { return language_; }
  Qwen36SourceIdentityStatus identity_status() const { return identity_status_; }

  // Qwen36SourceProof { canonical_config: 123 bytes, manifest: ModelId([..]) with 1199 tensors, .. }
  std::string debug() const;

  friend bool operator==(const Qwen36SourceProof&, const Qwen36SourceProof&) = default;

 private:
  Qwen36SourceProof(std::vector<std::uint8_t> canonical_config, SemanticModelManifest manifest,
                    Qwen35CoverageManifest coverage, std::uint64_t payload_bytes, const Qwen36LanguageCoverage& language,
                    Qwen35Pin pin)
      : canonical_config_(std::move(canonical_config)),
        manifest_(std::move(manifest)),
        coverage_(std::move(coverage)),
        payload_bytes_(payload_bytes),
        language_(language),
        pin_(std::move(pin)) {}

  struct Components;
  // validate, keeping the encoded manifest and policy for canonical_bytes.
  Result<Components, Qwen36SourceProofError> validated_components() const;

  std::vector<std::uint8_t> canonical_config_;
  SemanticModelManifest manifest_;
  Qwen35CoverageManifest coverage_;
  std::uint64_t payload_bytes_ = 0;
  Qwen36LanguageCoverage language_;
  Qwen36SourceIdentityStatus identity_status_ = Qwen36SourceIdentityStatus::MeasuredAwaitingOfficialRegistration;
  Qwen35Pin pin_;
};

}  // namespace quarvel
