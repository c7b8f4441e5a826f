// Small canonical evidence records for the evidence-directory tests: one input group of
// 128 columns and a few rows, their bytes decided by a seed, so that two records of one
// ordinal can be equal or differ at will.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "quantize/kronecker_builder.hpp"
#include "quantize/kronecker_evidence.hpp"

namespace quarvel::testing {

inline Digest32 evidence_digest(std::uint8_t seed) {
  Digest32 d{};
  for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<std::uint8_t>(seed * 13 + i + 1);
  return d;
}

inline CurvatureSourceId evidence_source() {
  return *CurvatureSourceId::create(evidence_digest(1), evidence_digest(2), evidence_digest(3));
}

// A record of `ordinal` with `rows` rows and `groups` groups; `seed` moves its damping and
// its diagonal, so records of different seeds differ in bytes and checksum.
inline DravV2KroneckerEvidence evidence_record(std::uint64_t ordinal, std::uint32_t seed = 0, std::uint64_t rows = 4,
                                               std::uint64_t groups = 1, std::string name = "blk.0.attn_q.weight") {
  std::vector<DensePsdMetric> metrics;
  for (std::uint64_t g = 0; g < groups; ++g) {
    std::vector<double> values(128 * 128, 0.0);
    for (std::size_t i = 0; i < 128; ++i) values[i * 128 + i] = 1.0 + static_cast<double>(i + seed + g);
    metrics.push_back(*DensePsdMetric::create(128, values));
  }
  std::vector<double> output(rows, 0.5 + seed);
  return *DravV2KroneckerEvidence::create(DravV2Curvature::GuidedFisher, evidence_source(), evidence_digest(9), ordinal,
                                          std::move(name), rows, 128 * groups, 0.125 * (seed + 1), std::move(metrics),
                                          std::move(output));
}

inline std::uint64_t evidence_bytes(const DravV2KroneckerEvidence& r) {
  return 184 + r.tensor_name().size() + 131076 * r.groups().size() + 8 * r.rows() + 32;
}

// The record a dense-output builder makes for `spec` from 300 samples decided by `seed`:
// more samples than a group has columns, so that every input Gram has full rank. Empty when
// the builder refuses.
inline std::optional<DravV2KroneckerEvidence> built_record(const DravV2KroneckerEvidenceSpec& spec,
                                                           std::uint32_t seed = 0) {
  auto builder = DravV2KroneckerEvidenceBuilder::new_at_with_output_encoding(spec, 0, false);
  if (!builder) return std::nullopt;
  const std::uint64_t n = 300;
  std::vector<float> x(n * spec.columns()), g(n * spec.rows());
  std::mt19937 rng(seed + 17);
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  for (float& v : x) v = value(rng);
  for (float& v : g) v = value(rng);
  std::optional<std::span<const float>> factors;
  if (spec.curvature() != DravV2Curvature::InputHessian) factors = g;
  if (!builder->accumulate_batch(x, factors, n, std::nullopt, std::nullopt)) return std::nullopt;
  auto record = builder->finish();
  if (!record) return std::nullopt;
  return std::move(*record);
}

}  // namespace quarvel::testing
