// The nested selection of a sealed campaign at the pinned model's order of tiles (2^22 by
// default; QUARVEL_BENCH_SELECTION_TILES overrides it): the spool of Hessian curves (every
// sealed master read and verified once), the compact plan and the near-lossless plan, each
// timed on its own, and the peak resident set. The fair baseline, from the same run, is
// numpy reading the same curves, forming the same two per-tile reductions and argsorting
// them once per profile: what any exact selection over these curves must at least do. The
// ratio (x_numpy_time: our spool and both plans over the baseline) is the last column.
#include <benchmark/benchmark.h>

#include "support/gbench_main.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "../tests/cpp/conversion/sealed_campaign_fixture.hpp"
#include "baselines.hpp"
#include "campaign/selected_allocation/hessian_curve_spool.hpp"
#include "campaign/selected_allocation/nested_allocation_selection.hpp"
#include "campaign/selected_allocation/selected_allocation_definition.hpp"
#include "tool_timing.hpp"
#include "../tests/cpp/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quarvel;
using quarvel::bench::peak_rss_mib;
using quarvel::bench::python_seconds;
using quarvel::bench::seconds_since;

std::uint64_t tiles_wanted() {
  const char* env = std::getenv("QUARVEL_BENCH_SELECTION_TILES");
  return env != nullptr ? std::strtoull(env, nullptr, 10) : std::uint64_t{1} << 22;
}

struct Data {
  // Removed with everything in it once the members below are gone.
  quarvel::testing::TempDir scratch;
  fs::path dir = scratch.path();
  std::uint64_t tiles = tiles_wanted();
  std::optional<testing::SealedCampaign> sealed;
  std::string error;

  Data() {
    // Four masters of rows of 256 coefficients; curves convex, varied per tile.
    const std::uint64_t per = std::max<std::uint64_t>(1, tiles / 4);
    std::vector<testing::CampaignTensor> tensors;
    for (const char* name : {"model.layers.0.mlp.down_proj.weight", "model.layers.0.mlp.gate_proj.weight",
                             "model.layers.0.mlp.up_proj.weight", "model.layers.1.mlp.down_proj.weight"}) {
      tensors.push_back({name, {per, 256}});
    }
    tiles = 4 * per;
    testing::SyntheticRecipe recipe;
    recipe.pmax = 3;
    try {
      sealed.emplace((dir / "work").string(), tensors, recipe, [](std::uint64_t master, std::uint64_t t) {
        std::uint64_t x = (master + 1) * 0x9e3779b97f4a7c15ull ^ (t * 0xbf58476d1ce4e5b9ull);
        x ^= x >> 31;
        const double first = 1.0 + static_cast<double>(x % 1000);
        const double second = first * (0.2 + static_cast<double>((x >> 10) % 50) / 100.0);
        testing::TileChoice c;
        c.admitted = static_cast<std::uint8_t>(1 + (x >> 20) % 3);
        c.losses = {{first, first}, {second, second}, {second * 0.5, second * 0.5}};
        return c;
      });
    } catch (const std::exception& e) {
      error = e.what();
    }
  }
};

Data& data() {
  static Data d;
  return d;
}

void BM_NestedSelection(benchmark::State& state) {
  Data& d = data();
  if (!d.error.empty()) {
    state.SkipWithError(d.error.c_str());
    return;
  }
  auto& campaign = d.sealed->campaign();
  const auto model = uniform_rate_model(DravV2Codec::B3, d.sealed->masters());
  if (!model) {
    state.SkipWithError(model.error().message().c_str());
    return;
  }
  const std::uint64_t b = model->total_tiles();
  double spool_s = 0, compact_s = 0, near_s = 0, baseline = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto spool = HessianCurveSpool::create(campaign.store().temporary());
    if (!spool || !campaign.spool_verified_hessian_curves(d.sealed->slots(), *spool) || !spool->finish(b)) {
      state.SkipWithError("spool");
      return;
    }
    spool_s = seconds_since(t0);

    t0 = std::chrono::steady_clock::now();
    const auto floor = *PackedPlaneCounts::all_one(b);
    auto compact = PackedUniformProfilePlanner::create(floor, b, b / 2, DravV2Profile::CompactV1);
    if (!compact || !spool->replay(*compact)) {
      state.SkipWithError("compact plan");
      return;
    }
    auto compact_choice = std::move(*compact).finish();
    compact_s = seconds_since(t0);

    t0 = std::chrono::steady_clock::now();
    auto near = PackedUniformProfilePlanner::create(compact_choice->planes, b, b / 2, DravV2Profile::NearLosslessV1);
    if (!near || !spool->replay(*near)) {
      state.SkipWithError("near-lossless plan");
      return;
    }
    auto near_choice = std::move(*near).finish();
    near_s = seconds_since(t0);
    benchmark::DoNotOptimize(near_choice);

    if (baseline == 0) {
      baseline = python_seconds(fmt::format(
          "import time,numpy as np\n"
          "best=1e9\n"
          "for _ in range(3):\n"
          "  t=time.perf_counter()\n"
          "  c=np.fromfile(\"{}\",dtype=\"<f8\").reshape(-1,3)\n"
          "  r=np.concatenate([c[:,0]-c[:,1],c[:,1]-c[:,2]])\n"
          "  for _p in range(2): o=np.argsort(-r,kind=\"stable\")\n"
          "  best=min(best,time.perf_counter()-t)\n"
          "print(best)\n",
          spool->path()));
    }
  }
  state.counters["tiles"] = static_cast<double>(b);
  state.counters["spool_s"] = spool_s;
  state.counters["compact_s"] = compact_s;
  state.counters["near_s"] = near_s;
  state.counters["peak_rss_mib"] = peak_rss_mib();
  if (baseline > 0) state.counters["x_numpy_time"] = (spool_s + compact_s + near_s) / baseline;
}
BENCHMARK(BM_NestedSelection)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

QUARVEL_BENCHMARK_MAIN()