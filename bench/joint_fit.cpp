// Groups per second of the joint ternary fit at production size (n = 128, P = 3, four
// deterministic restarts), with the relays off and on, under each metric kind. Each run
// also times the same fit with a single deterministic restart on the same group and
// reports the ratio, so the cost of the extra starts reads off directly.
#include <chrono>
#include <cmath>
#include <vector>

#include "support/gbench_main.hpp"

#include "fit_fixture.hpp"
#include "quantize/joint_fit.hpp"

namespace {

using namespace quarvel;

using bench::fixture;
using bench::Fixture;
using bench::kN;
using bench::MetricKind;
using enum bench::MetricKind;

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

QUARVEL_BENCHMARK_MAIN()
