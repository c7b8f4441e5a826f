// Groups per second of the joint ternary fit at production size (n = 128, P = 3, four
// deterministic restarts), with the relays off and on, under each metric kind. Each run
// also times the same fit with a single deterministic restart on the same group and
// reports the ratio, so the cost of the extra starts reads off directly.
#include <chrono>
#include <cmath>
#include <vector>

#include <benchmark/benchmark.h>

#include "quantize/joint_fit.hpp"

namespace {

using namespace quarvel;

constexpr std::size_t kN = 128;

enum MetricKind { kIdentity, kDiagonal, kKFac, kDense };

struct Fixture {
  std::vector<std::vector<float>> groups;
  std::vector<double> diagonal;
  std::optional<DensePsdMetric> dense;

  Fixture() {
    // A fixed pseudo-random stream (no library generator: its output is not portable).
    std::uint64_t x = 0x9e3779b97f4a7c15ull;
    auto next = [&] {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      return static_cast<double>(x >> 11) * 0x1.0p-53 * 2.0 - 1.0;
    };
    for (int g = 0; g < 16; ++g) {
      std::vector<float> w(kN);
      for (auto& v : w) v = static_cast<float>(next() * 0.05);
      groups.push_back(std::move(w));
    }
    diagonal.resize(kN);
    for (auto& v : diagonal) v = 0.5 + std::fabs(next());
    // A ᵀA / rows over a few more rows than columns: dense and well conditioned.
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

JointTernaryConfig config(std::size_t restarts, bool relays) {
  JointTernaryConfig c;
  c.planes = 3;
  c.max_iterations = 8;
  c.ridge = 1e-6;
  c.em_restarts = restarts;
  c.ridge_condition_limit = 1e6;
  c.softened_relay = relays;
  c.modulated_relay = relays;
  c.scale_precision = ScalePrecision::F16;
  return c;
}

double seconds_of(const std::vector<float>& w, const JointTernaryMetric& m, const JointTernaryConfig& c) {
  const auto t0 = std::chrono::steady_clock::now();
  auto fit = fit_joint_ternary(w, m, c);
  benchmark::DoNotOptimize(fit);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_JointFit(benchmark::State& state) {
  const auto& f = fixture();
  const auto kind = static_cast<MetricKind>(state.range(0));
  const bool relays = state.range(1) != 0;
  const auto metric = f.metric(kind);
  const auto full = config(4, relays), single = config(1, relays);
  double ours = 0.0, baseline = 0.0;
  std::size_t g = 0, groups = 0;
  for (auto _ : state) {
    const auto& w = f.groups[g++ % f.groups.size()];
    ours += seconds_of(w, metric, full);
    state.PauseTiming();
    baseline += seconds_of(w, metric, single);
    state.ResumeTiming();
    ++groups;
  }
  state.counters["groups_per_s"] = static_cast<double>(groups) / ours;
  state.counters["em1_groups_per_s"] = static_cast<double>(groups) / baseline;
  state.counters["time_ratio_vs_em1"] = ours / baseline;
}

BENCHMARK(BM_JointFit)
    ->ArgNames({"metric", "relays"})
    ->ArgsProduct({{kIdentity, kDiagonal, kKFac, kDense}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
