// Groups per second of the S34 plane search at production size (n = 128, four restarts,
// ten sweeps) beside the dense three-plane joint fit of the same group with the same
// settings, timed in the same run, under the identity, diagonal, K-FAC and dense metrics. The ratio
// is the price of the quad constraint over a dense tile fit.
#include <chrono>
#include <cmath>
#include <optional>
#include <vector>

#include "support/gbench_main.hpp"

#include "fit_fixture.hpp"
#include "quantize/joint_fit.hpp"
#include "quantize/s34_search.hpp"

namespace {

using namespace quarvel;

using bench::fixture;
using bench::Fixture;
using bench::kN;
using bench::MetricKind;
using enum bench::MetricKind;

// The tile fit's settings: those of the PTQ master stage.
S34SearchSettings s34_settings() {
  S34SearchSettings s;
  s.em_restarts = 4;
  s.coordinate_sweeps = 10;
  s.ridge_condition_limit = 1e6;
  return s;
}

JointTernaryConfig dense_config() {
  JointTernaryConfig c;
  c.planes = 3;
  c.max_iterations = 10;
  c.ridge = 1e-12;
  c.em_restarts = 4;
  c.ridge_condition_limit = 1e6;
  c.scale_precision = ScalePrecision::F16;
  return c;
}

template <class F>
double seconds_of(F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  auto result = f();
  benchmark::DoNotOptimize(result);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_S34Group(benchmark::State& state) {
  const auto& f = fixture();
  const auto metric = f.metric(static_cast<MetricKind>(state.range(0)));
  const auto settings = s34_settings();
  const auto dense = dense_config();
  double ours = 0.0, baseline = 0.0;
  std::size_t g = 0, groups = 0;
  for (auto _ : state) {
    const auto& w = f.groups[g++ % f.groups.size()];
    ours += seconds_of([&] { return fit_s34_group(w, metric, settings); });
    state.PauseTiming();
    baseline += seconds_of([&] { return fit_joint_ternary(w, metric, dense); });
    state.ResumeTiming();
    ++groups;
  }
  state.counters["groups_per_s"] = static_cast<double>(groups) / ours;
  state.counters["dense_groups_per_s"] = static_cast<double>(groups) / baseline;
  state.counters["time_ratio_vs_dense"] = ours / baseline;
}

BENCHMARK(BM_S34Group)->ArgNames({"metric"})->DenseRange(kIdentity, kDense)->Unit(benchmark::kMicrosecond);

}  // namespace

QUARVEL_BENCHMARK_MAIN()
