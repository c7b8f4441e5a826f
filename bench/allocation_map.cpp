// An allocation map at the pinned model's scale (about 2^26 tiles, a 16 MiB map): staged
// count by count, sealed, and read back count by count through a checked cursor. The map's
// bytes are hashed twice on that road (once written, once read), so the fair baseline is two
// single-stream b3sum passes over the staged file, from the same run. The ratio
// (x_b3sum_time: our time over the baseline's) is the last column.
#include <benchmark/benchmark.h>

#include "support/gbench_main.hpp"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tool_timing.hpp"

#include "campaign/selected_allocation/allocation_map.hpp"
#include "../tests/cpp/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quarvel;
using quarvel::bench::best_of_three;
using quarvel::bench::seconds_since;

constexpr std::uint64_t kTiles = std::uint64_t{1} << 26;

struct Data {
  // Removed with everything in it once the members below are gone.
  quarvel::testing::TempDir scratch;
  fs::path dir = scratch.path();
  std::optional<TensorWorkStore> store;
  std::vector<std::uint8_t> counts;
  std::string error;

  Data() {
    auto opened = TensorWorkStore::open((dir / "selection").string());
    if (!opened) {
      error = opened.error().message();
      return;
    }
    store.emplace(std::move(*opened));
    counts.resize(kTiles);
    std::uint32_t x = 0x9e3779b9u;
    for (auto& c : counts) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      c = static_cast<std::uint8_t>(1 + x % 3);
    }
  }
};

Data& data() {
  static Data d;
  return d;
}

void BM_StageAndReadMap(benchmark::State& state) {
  Data& d = data();
  if (!d.store) {
    state.SkipWithError(d.error.c_str());
    return;
  }
  double total = 0;
  double baseline = 0;
  std::int64_t runs = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto map = StagedPackedMap::create(*d.store, "bench.map");
    if (!map) {
      state.SkipWithError(map.error().message().c_str());
      return;
    }
    for (const std::uint8_t c : d.counts) {
      if (auto r = map->push_count(c); !r) {
        state.SkipWithError(r.error().message().c_str());
        return;
      }
    }
    auto sealed = map->seal((kTiles + 3) / 4);
    auto cursor = sealed ? map->cursor(kTiles) : decltype(map->cursor(kTiles))(unexpected(sealed.error()));
    if (!cursor) {
      state.SkipWithError(cursor.error().message().c_str());
      return;
    }
    std::uint64_t sum = 0;
    for (;;) {
      auto c = cursor->next_count();
      if (!c || !*c) break;
      sum += **c;
    }
    if (auto r = cursor->finish(); !r) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
    total += seconds_since(t0);
    benchmark::DoNotOptimize(sum);
    if (runs == 0) baseline = best_of_three(fmt::format("b3sum --num-threads 1 --no-mmap '{}' > /dev/null", map->path()));
    ++runs;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(kTiles) * runs);
  if (baseline > 0) state.counters["x_b3sum_time"] = total / static_cast<double>(runs) / (2 * baseline);
}
BENCHMARK(BM_StageAndReadMap)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

QUARVEL_BENCHMARK_MAIN()