// Builds one curvature evidence record from batches a Python test wrote, so that pytest can
// check the record's bytes, statistics and digests against numpy and its own readers
// (tests/python/test_kronecker_evidence_oracles.py):
//   kronecker_evidence_driver DIR
// params.txt: curvature (1 input-Hessian, 2 guided-Fisher, 3 forward-KL), rows, columns,
// ordinal, name, damping (the f64 bit pattern in hex), encoding (dense, indexed, identity),
// weights and mask (1 when weights.f64 / mask.u8 are given). Arrays: digests.u8 (source model,
// activation cache and token stream, 32 bytes each), splits.u64 (batch sizes, in order),
// activations.f32 (samples × columns), factors.f32 (samples × rows dense, or one per sample
// indexed), indices.u64 (one per sample). Output: record.d2kf, or the failure's text on
// standard error.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "driver_main.hpp"
#include "quantize/kronecker_builder.hpp"

namespace quarvel {
namespace {

std::string run(const testing::DriverDir& io) {
  const auto digests = io.array<std::uint8_t>("digests.u8");
  if (digests.size() != 96) return "digests.u8 must hold 96 bytes";
  Digest32 model, cache, stream;
  std::copy_n(digests.begin(), 32, model.begin());
  std::copy_n(digests.begin() + 32, 32, cache.begin());
  std::copy_n(digests.begin() + 64, 32, stream.begin());
  auto source = CurvatureSourceId::create(model, cache, stream);
  if (!source) return source.error().message();

  const auto curvature = static_cast<DravV2Curvature>(io.u64("curvature"));
  const std::uint64_t rows = io.u64("rows");
  const std::uint64_t columns = io.u64("columns");
  const double damping = std::bit_cast<double>(static_cast<std::uint64_t>(std::stoull(io.text("damping"), nullptr, 16)));
  auto spec = DravV2KroneckerEvidenceSpec::new_bounded(curvature, *source, io.u64("ordinal"), io.text("name"), rows,
                                                       columns, damping, std::uint64_t{1} << 40);
  if (!spec) return spec.error().message();
  const std::string encoding = io.text("encoding");
  auto builder = DravV2KroneckerEvidenceBuilder::new_at_with_output_encoding(std::move(*spec), 0, encoding != "dense");
  if (!builder) return builder.error().message();

  const auto splits = io.array<std::uint64_t>("splits.u64");
  const auto activations = io.array<float>("activations.f32");
  const auto factors = io.array<float>("factors.f32");
  const auto indices = io.array<std::uint64_t>("indices.u64");
  const auto weights = io.array<double>("weights.f64");
  const auto mask = io.array<std::uint8_t>("mask.u8");
  const bool has_weights = io.u64("weights") != 0;
  const bool has_mask = io.u64("mask") != 0;
  const bool has_factors = !factors.empty();
  const std::uint64_t per_sample_factors = encoding == "dense" ? rows : 1;

  std::uint64_t at = 0;
  for (const std::uint64_t n : splits) {
    // The identity encoding takes no activations.
    const std::span<const float> x =
        activations.empty() ? std::span<const float>() : std::span(activations).subspan(at * columns, n * columns);
    TokenWeights w;
    if (has_weights) w = std::span(weights).subspan(at, n);
    TokenMask m;
    if (has_mask) m = std::span(mask).subspan(at, n);
    Result<void, DravV2KroneckerEvidenceBuildError> done;
    if (encoding == "dense") {
      std::optional<std::span<const float>> f;
      if (has_factors) f = std::span(factors).subspan(at * per_sample_factors, n * per_sample_factors);
      done = builder->accumulate_batch(x, f, n, w, m);
    } else if (encoding == "indexed") {
      done = builder->accumulate_indexed_output_batch(x, std::span(indices).subspan(at, n),
                                                      std::span(factors).subspan(at, n), n, w, m);
    } else {
      done = builder->accumulate_indexed_identity_batch(std::span(indices).subspan(at, n), n, w, m);
    }
    if (!done) return done.error().message();
    at += n;
  }
  auto record = builder->finish();
  if (!record) return record.error().message();
  auto bytes = record->canonical_bytes();
  if (!bytes) return bytes.error().message();
  io.write<std::uint8_t>("record.d2kf", *bytes);
  return {};
}

}  // namespace
}  // namespace quarvel

int main(int argc, char** argv) { return quarvel::testing::driver_main(argc, argv, quarvel::run); }
