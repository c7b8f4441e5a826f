// Source proofs without a content pass: the coverage of the pinned contract, a semantic
// manifest that lists exactly its tensors under the pinned configuration (with made-up
// content digests), and the proof of those parts, for the admission tests and drivers.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "store/qwen36_source_admission/qwen36_source_proof.hpp"
#include "format/contexts.hpp"
#include "nn/model/qwen35_hf_source.hpp"
#include "nn/qwen35_canonical_config.hpp"

namespace quarvel::testing {

inline Qwen35CoverageManifest pinned_coverage() {
  const auto entries = qwen36_contract_entries();
  std::vector<Qwen35TensorMetadataRef> refs;
  for (const auto& e : entries) refs.push_back({e.name, "BF16", e.shape});
  return *Qwen35CoverageManifest::from_metadata(kQwen36PinnedRevision, refs);
}

inline std::vector<std::uint8_t> pinned_config_bytes() { return *qwen36_27b_canonical_source_config(); }

// The manifest of `coverage`'s tensors; `seed` varies the content digests, `renames` the
// names at given indices, `architecture` and `config` what they are bound to.
inline SemanticModelManifest semantic_manifest_of(const Qwen35CoverageManifest& coverage, std::uint8_t seed = 0,
                                                  const std::vector<std::pair<std::size_t, std::string>>& renames = {},
                                                  std::string architecture = std::string(kQwen35SourceArchitecture),
                                                  const std::vector<std::uint8_t>& config = pinned_config_bytes()) {
  std::vector<SemanticTensor> tensors;
  for (std::size_t i = 0; i < coverage.entries().size(); ++i) {
    std::string name = coverage.entries()[i].name;
    for (const auto& [at, to] : renames) {
      if (at == i) name = to;
    }
    Digest32 digest{};
    digest[0] = static_cast<std::uint8_t>(i);
    digest[1] = static_cast<std::uint8_t>(i >> 8);
    digest[2] = seed;
    tensors.push_back(*SemanticTensor::from_digest(std::move(name), coverage.entries()[i].shape, digest));
  }
  return *SemanticModelManifest::from_parts(std::move(architecture), domain_hash(contexts::kModelConfig, config),
                                            std::move(tensors));
}

inline constexpr Qwen36LanguageCoverage kPinnedLanguage{851, 498, 353, 15, 333};

inline std::uint64_t pinned_payload_bytes() { return 2 * kQwen36FrozenSummary.total.coefficients; }

inline Qwen36SourceProof pinned_proof(std::uint8_t seed = 0) {
  const auto coverage = pinned_coverage();
  return *Qwen36SourceProof::create(pinned_config_bytes(), semantic_manifest_of(coverage, seed), coverage,
                                    pinned_payload_bytes(), kPinnedLanguage);
}

// One proof (and its bytes) per test process, for tests that only read them.
inline const Qwen36SourceProof& shared_pinned_proof() {
  static const Qwen36SourceProof p = pinned_proof();
  return p;
}

inline const std::vector<std::uint8_t>& shared_pinned_proof_bytes() {
  static const std::vector<std::uint8_t> b = *shared_pinned_proof().canonical_bytes();
  return b;
}

}  // namespace quarvel::testing
