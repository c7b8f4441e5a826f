// A tensor to fit with its curvature: weights, the geometry's data and a fit input that
// borrows them, plus a configuration of the master stage with cheap search settings.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "quantize/joint_config.hpp"
#include "quantize/tensor_fit.hpp"
#include "support/sample_data.hpp"

namespace quarvel::testing {

inline Digest32 digest_of(std::uint8_t b) { return filled_digest(b); }

// Provenance the fixtures agree on.
inline const Digest32 kSourceModel = digest_of(0x11);
// Unlike the other three, this digest has no field in the fit input and reaches the plan only as
// an argument. The four byte values differ, so arguments passed in the wrong order fail a
// comparison.
inline const Digest32 kSemanticSource = digest_of(0x22);
inline const Digest32 kActivationCache = digest_of(0x33);
inline const Digest32 kTokenStream = digest_of(0x44);

// Only the search effort drops below the production stage, and both counts stay nonzero as the
// plan requires. The curvature must be the one the tensor carries, or the plan refuses the pair.
inline TensorMasterFitConfig cheap_config(DravV2Codec codec = DravV2Codec::B3,
                                          DravV2Curvature curvature = DravV2Curvature::DiagonalFisher) {
  auto c = TensorMasterFitConfig::master_stage(codec, curvature);
  c.em_restarts = 2;
  c.coordinate_sweeps = 3;
  return c;
}

// The dense form is AᵀA / n from n + 3 rows of normal draws; having more rows than columns makes a
// singular result practically impossible. The diagonal form draws entries from 0.25 to 2, so it is
// positive definite too.
inline DensePsdMetric random_psd(std::size_t n, std::mt19937& rng, bool diagonal = false) {
  std::normal_distribution<double> normal;
  std::vector<double> m(n * n, 0.0);
  if (diagonal) {
    std::uniform_real_distribution<double> u(0.25, 2.0);
    for (std::size_t i = 0; i < n; ++i) m[i * n + i] = u(rng);
  } else {
    const std::size_t k = n + 3;
    std::vector<double> a(k * n);
    for (auto& v : a) v = normal(rng);
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j <= i; ++j) {
        double s = 0.0;
        for (std::size_t r = 0; r < k; ++r) s += a[r * n + i] * a[r * n + j];
        m[i * n + j] = m[j * n + i] = s / static_cast<double>(n);
      }
  }
  return *DensePsdMetric::create(n, m);
}

// Tests edit the public members to build bad inputs. Resizing a vector can move its storage, so
// call input() again after such an edit.
struct FitTensor {
  enum class Kind { Diagonal, DenseGroups, Kronecker };

  std::string name = "blk.0.ffn_up.weight";
  std::uint64_t rows = 0, columns = 0;
  std::vector<float> weights;
  std::vector<float> diagonal;
  std::vector<DensePsdMetric> metrics;
  std::vector<double> output_curvature;
  double damping = 1e-3;
  Kind kind = Kind::Diagonal;
  DravV2Curvature curvature = DravV2Curvature::DiagonalFisher;

  // Weights are drawn before the curvature, so tensors with the same seed and weight count have
  // the same weights whatever their kind.
  FitTensor(std::uint64_t r, std::uint64_t c, Kind k = Kind::Diagonal, std::uint32_t seed = 7,
            bool diagonal_blocks = false)
      : rows(r), columns(c), kind(k) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> normal(0.0f, 0.05f);
    std::uniform_real_distribution<float> u(0.1f, 3.0f);
    const std::uint64_t n = r * c;
    weights.resize(n);
    for (auto& w : weights) w = normal(rng);
    switch (k) {
      case Kind::Diagonal:
        diagonal.resize(n);
        for (auto& d : diagonal) d = u(rng);
        break;
      case Kind::DenseGroups:
        // Groups run over the flat weights and ignore rows: 300 weights give metrics of dimension
        // 128, 128 and 44.
        for (std::uint64_t g0 = 0; g0 < n; g0 += 128)
          metrics.push_back(random_psd(std::min<std::uint64_t>(128, n - g0), rng));
        curvature = DravV2Curvature::InputHessian;
        break;
      case Kind::Kronecker:
        // One block per 128 columns, shared by the rows: 256 columns give two. The division drops
        // a remainder, so 64 columns give none, a shape that validation refuses.
        for (std::uint64_t b = 0; b < c / 128; ++b) metrics.push_back(random_psd(128, rng, diagonal_blocks));
        for (std::uint64_t i = 0; i < r; ++i) output_curvature.push_back(u(rng));
        curvature = DravV2Curvature::ForwardKlKronecker;
        break;
    }
  }

  // The choice follows kind, not curvature, so changing only the curvature label leaves the
  // geometry as it was.
  DravV2CurvatureGeometry geometry() const {
    switch (kind) {
      case Kind::Diagonal: return DravV2CurvatureGeometry::diagonal(diagonal);
      case Kind::DenseGroups: return DravV2CurvatureGeometry::dense_groups(metrics);
      default: return DravV2CurvatureGeometry::kronecker(metrics, output_curvature, damping);
    }
  }

  // Nothing is checked here: shape, weights and geometry are passed on as they stand, even when a
  // test has made them disagree.
  DravV2TensorFitInput input() const {
    DravV2TensorFitInput in;
    in.geometry = geometry();
    in.source_model_digest = kSourceModel;
    in.activation_cache_digest = kActivationCache;
    in.token_stream_digest = kTokenStream;
    in.upstream_evidence_digest = digest_of(0x55);
    in.curvature_digest = digest_of(0x66);
    in.curvature = curvature;
    in.name = name;
    in.weights = weights;
    in.rows = rows;
    in.columns = columns;
    return in;
  }
};

}  // namespace quarvel::testing
