// Weight groups and metrics at production size (n = 128) shared by the fit benchmarks, so
// the joint fit and the S34 search are timed on the very same inputs.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include "quantize/joint_config.hpp"

namespace quarvel::bench {

constexpr std::size_t kN = 128;

// A fixed pseudo-random stream of doubles in [-1, 1) (no library generator: its output is
// not portable).
struct Stream {
  std::uint64_t x;
  double next() {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return static_cast<double>(x >> 11) * 0x1.0p-53 * 2.0 - 1.0;
  }
};

enum MetricKind { kIdentity, kDiagonal, kKFac, kDense };

struct Fixture {
  std::vector<std::vector<float>> groups;
  std::vector<double> diagonal;
  std::optional<DensePsdMetric> dense;

  Fixture() {
    Stream stream{0x9e3779b97f4a7c15ull};
    auto next = [&] { return stream.next(); };
    for (int g = 0; g < 16; ++g) {
      std::vector<float> w(kN);
      for (auto& v : w) v = static_cast<float>(next() * 0.05);
      groups.push_back(std::move(w));
    }
    diagonal.resize(kN);
    for (auto& v : diagonal) v = 0.5 + std::fabs(next());
    // AᵀA / rows over a few more rows than columns: dense and well conditioned.
    const std::size_t rows = kN + 16;
    std::vector<double> a(rows * kN);
    for (auto& v : a) v = next();
    std::vector<double> m(kN * kN);
    for (std::size_t i = 0; i < kN; ++i)
      for (std::size_t j = 0; j <= i; ++j) {
        double s = 0.0;
        for (std::size_t r = 0; r < rows; ++r) s += a[r * kN + i] * a[r * kN + j];
        m[i * kN + j] = m[j * kN + i] = s / static_cast<double>(rows);
      }
    dense = *DensePsdMetric::create(kN, m);
  }

  JointTernaryMetric metric(MetricKind kind) const {
    switch (kind) {
      case kIdentity: return JointTernaryMetric::identity();
      case kDiagonal: return JointTernaryMetric::diagonal_f64(diagonal);
      case kKFac: return JointTernaryMetric::kfac(1.5, 0.01, diagonal);
      case kDense: return JointTernaryMetric::dense(*dense);
    }
    return JointTernaryMetric::identity();
  }
};

const Fixture& fixture() {
  static const Fixture f;
  return f;
}

}  // namespace quarvel::bench
