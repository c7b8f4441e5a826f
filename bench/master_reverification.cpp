// One full re-verification of a sealed campaign's masters, as every stage after the seal runs
// it: require_complete_verified over 16 synthetic two-plane masters of 4096 × 4096 (the pinned
// chain's plane count, 1.05 million tiles, about 160 MB of master records), with the fixed
// digests (Computed, as the selection and the admission ask) and without them (Disabled, as
// require_complete does). Each is timed on the process-wide pool, on two workers, and as the
// ordered walk (every master reopened and verified one after another on the calling thread),
// beside `b3sum --num-threads 8` and a plain read of the same record files from the same run;
// the ratios x_b3sum8 and x_read (ours over the baseline) are printed last. The ISA path of
// the hashes is the one BLAKE3 picks at run time (counter `avx2`: 1 when AVX2 is there).
#include <benchmark/benchmark.h>

#include "support/gbench_main.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tool_timing.hpp"

#include "../tests/cpp/conversion/sealed_campaign_fixture.hpp"
#include "platform/cpu_features.hpp"
#include "platform/parallel.hpp"
#include "../tests/cpp/support/temp_dir.hpp"

namespace {

using namespace quarvel;
using quarvel::bench::b3sum_seconds;
using quarvel::bench::seconds_since;
using quarvel::bench::sequential_read_seconds;

std::vector<testing::CampaignTensor> tensors() {
  std::vector<testing::CampaignTensor> out;
  for (int i = 10; i < 26; ++i) out.push_back({fmt::format("model.layers.{}.mlp.down_proj.weight", i), {4096, 4096}});
  return out;
}

struct Data {
  quarvel::testing::TempDir scratch;
  std::optional<testing::SealedCampaign> sealed;
  std::vector<std::string> files;
  double b3sum8 = 0;
  double read = 0;
  std::uint64_t bytes = 0;
  std::string error;

  Data() try {
    testing::SyntheticRecipe recipe;
    recipe.pmax = 2;
    sealed.emplace(scratch.path() + "/work", tensors(), recipe, testing::default_tile_chooser(2));
    for (const auto& slot : sealed->slots()) {
      files.push_back(sealed->campaign().store().record_path(slot.record().content_id));
      read += sequential_read_seconds(files.back());
    }
    for (const auto& f : files) bytes += std::filesystem::file_size(f);
    b3sum8 = b3sum_seconds(files, 8);
  } catch (const std::exception& e) {
    error = e.what();
  }
};

Data& data() {
  static Data d;
  return d;
}

enum class Walk { Pool, TwoWorkers, Ordered };

// One re-verification; an empty text on success.
std::string verify(Data& d, Walk walk, const FixedCampaignMode& mode) {
  const Qwen36AdditiveCampaignStore& c = d.sealed->campaign();
  if (walk == Walk::Ordered) {
    const auto masters = c.spec().masters();
    for (std::size_t i = 0; i < masters.size(); ++i) {
      auto m = mode.master_mode(i);
      if (!m) return m.error().message();
      auto r = c.reopen_slot_verified(i, masters[i], *m);
      if (!r) return r.error().message();
    }
    return {};
  }
  std::optional<ScopedParallelWorkers> two;
  if (walk == Walk::TwoWorkers) two.emplace(2);
  auto r = c.require_complete_verified(mode);
  return r ? std::string() : r.error().message();
}

template <Walk W, bool Fixed>
void BM_Reverify(benchmark::State& state) {
  Data& d = data();
  if (!d.error.empty()) {
    state.SkipWithError(d.error.c_str());
    return;
  }
  const FixedCampaignMode mode = Fixed ? FixedCampaignMode::computed() : FixedCampaignMode::disabled();
  double total = 0;
  std::int64_t runs = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const std::string failed = verify(d, W, mode);
    total += seconds_since(t0);
    if (!failed.empty()) {
      state.SkipWithError(failed.c_str());
      return;
    }
    ++runs;
  }
  const double per_run = total / static_cast<double>(runs);
  state.SetBytesProcessed(static_cast<std::int64_t>(d.bytes) * runs);
  state.counters["master_MB"] = static_cast<double>(d.bytes) / 1e6;
  state.counters["b3sum8_s"] = d.b3sum8;
  state.counters["read_s"] = d.read;
  state.counters["workers"] = static_cast<double>(W == Walk::TwoWorkers ? 2 : parallel_concurrency());
  state.counters["avx2"] = cpu_features().avx2 ? 1 : 0;
  if (d.b3sum8 > 0) state.counters["x_b3sum8"] = per_run / d.b3sum8;
  if (d.read > 0) state.counters["x_read"] = per_run / d.read;
}

#define REVERIFY(walk, fixed, name) \
  BENCHMARK(BM_Reverify<walk, fixed>)->Name(name)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime()
REVERIFY(Walk::Pool, true, "BM_Reverify/pool/computed");
REVERIFY(Walk::Pool, false, "BM_Reverify/pool/disabled");
REVERIFY(Walk::TwoWorkers, true, "BM_Reverify/two_workers/computed");
REVERIFY(Walk::Ordered, true, "BM_Reverify/ordered/computed");

}  // namespace

QUARVEL_BENCHMARK_MAIN()
