// The uniform-rate planner at campaign scale: intake of one curve per tile, then sort and
// selection, beside std::sort of as many doubles in the same run. Counters report each
// phase as a ratio to that baseline, the bytes of the curve table and the peak RSS.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>
#include <vector>

#include "support/gbench_main.hpp"

#include "baselines.hpp"
#include "tool_timing.hpp"
#include "quantize/uniform_rate_planner.hpp"

namespace {

using quarvel::DravV2Profile;
using quarvel::PackedPlaneCounts;
using quarvel::PackedUniformProfilePlanner;

// Curves like a fitted prefix family: mostly convex, about one tile in five with a larger
// second step (a bundle), a few flat steps.
std::vector<std::array<double, 3>> make_curves(std::size_t n) {
  std::mt19937_64 rng(42);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<std::array<double, 3>> curves(n);
  for (auto& c : curves) {
    const double e1 = 1.0 + u(rng) * 100.0;
    const double r = u(rng);
    if (r < 0.2) {
      const double e2 = e1 * (0.9 + 0.1 * u(rng));
      c = {e1, e2, e2 * 0.2 * u(rng)};
    } else if (r < 0.25) {
      c = {e1, e1, e1 * u(rng)};
    } else {
      const double e2 = e1 * (0.2 + 0.5 * u(rng));
      c = {e1, e2, e2 * (0.4 + 0.5 * u(rng))};
    }
  }
  return curves;
}

using quarvel::bench::seconds_since;

void BM_UniformPlanner(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const auto curves = make_curves(n);
  auto floor = PackedPlaneCounts::all_one(n);
  const std::size_t budget = n / 2;  // about a quarter of the possible upgrades
  double intake = 0, finish = 0, baseline = 0, table = 0;
  for (auto _ : state) {
    std::vector<double> keys(n);
    for (std::size_t i = 0; i < n; ++i) keys[i] = curves[i][0] - curves[i][1];
    auto t0 = std::chrono::steady_clock::now();
    std::sort(keys.begin(), keys.end());
    baseline += seconds_since(t0);
    benchmark::DoNotOptimize(keys.data());

    t0 = std::chrono::steady_clock::now();
    auto planner = PackedUniformProfilePlanner::create(*floor, n, budget, DravV2Profile::CompactV1);
    for (const auto& c : curves) {
      if (!planner->push(c)) state.SkipWithError("push failed");
    }
    intake += seconds_since(t0);
    table = static_cast<double>(planner->held_bytes());

    t0 = std::chrono::steady_clock::now();
    auto selection = std::move(*planner).finish();
    finish += seconds_since(t0);
    if (!selection) state.SkipWithError("finish failed");
    benchmark::DoNotOptimize(selection->distortion);
  }
  state.counters["intake/std_sort"] = intake / baseline;
  state.counters["sort+finish/std_sort"] = finish / baseline;
  state.counters["std_sort_s"] = baseline / static_cast<double>(state.iterations());
  state.counters["table_MB"] = table / (1024.0 * 1024.0);
  state.counters["max_rss_MB"] = quarvel::bench::peak_rss_mib();
}

BENCHMARK(BM_UniformPlanner)->Arg(1'000'000)->Arg(10'000'000)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

QUARVEL_BENCHMARK_MAIN()
