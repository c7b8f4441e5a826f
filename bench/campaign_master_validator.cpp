// The campaign's canonical master validator over a 3-plane master of 2^20 full tiles (217 MiB
// of tile frames) fed in 64 KiB chunks, as the work store re-reads a payload: without the
// fixed digest (Disabled) and with it (Computed). The validator hashes every byte for the
// master identity and decodes every frame (B3 trits, scales, losses), so the fair baseline,
// timed in the same run, is numpy decoding the same frames' B3 digits and scales plus one
// single-threaded b3sum pass over the payload. The ratio (x_baseline_time: our time over
// the baseline's) is the last column.
#include <benchmark/benchmark.h>

#include "support/gbench_main.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "baselines.hpp"
#include "tool_timing.hpp"

#include "../tests/cpp/conversion/synthetic_master.hpp"
#include "campaign/additive_master/canonical_master_validator.hpp"
#include "../tests/cpp/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quarvel;
using quarvel::bench::best_of_three;
using quarvel::bench::python_seconds;
using quarvel::bench::seconds_since;

constexpr std::uint64_t kTiles = std::uint64_t{1} << 20;
constexpr std::uint64_t kPattern = 64;  // distinct tiles, repeated to fill the master
constexpr std::size_t kChunk = 65536;

struct Data {
  // Removed with everything in it once the members below are gone.
  quarvel::testing::TempDir scratch;
  fs::path dir = scratch.path();
  DravV2MasterTensorSpec master;
  std::vector<std::uint8_t> payload;
  double baseline = 0;

  Data() : master(make(kTiles)) {
    // The frames of a small master of the same recipe, whose full tiles have the same size.
    const DravV2MasterTensorSpec small = make(kPattern);
    const std::vector<std::uint8_t> pattern = testing::synthetic_payload(small);
    payload.reserve(master.payload_length());
    while (payload.size() < master.payload_length()) payload.insert(payload.end(), pattern.begin(), pattern.end());
    payload.resize(master.payload_length());

    fs::create_directories(dir);
    const std::string file = (dir / "payload").string();
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(payload.data()), static_cast<std::streamsize>(payload.size()));
    const std::uint64_t frame = *master.tile_frame_bytes(0);
    const double b3sum = best_of_three("b3sum --num-threads 1 --no-mmap " + file + " > /dev/null");
    const double numpy = python_seconds(fmt::format(
        "import time,numpy as np\n"
        "f=np.fromfile(\"{}\",dtype=np.uint8).reshape({},{})\n"
        "best=1e9\n"
        "for _ in range(3):\n"
        "  t=time.perf_counter()\n"
        "  for k in range(3):\n"
        "    o=1+48+k*56\n"
        "    b=f[:,o:o+52].astype(np.int16)\n"
        "    d=np.empty((b.shape[0],52,5),np.int8)\n"
        "    for i in range(5):\n"
        "      d[:,:,i]=b%3-1;b//=3\n"
        "    s=f[:,o+52:o+56].copy().view(np.float16).astype(np.float32)\n"
        "  best=min(best,time.perf_counter()-t)\n"
        "print(best)\n",
        file, kTiles, frame));
    if (b3sum > 0 && numpy > 0) baseline = b3sum + numpy;
  }

  static DravV2MasterTensorSpec make(std::uint64_t tiles) {
    testing::SyntheticRecipe r;
    r.pmax = 3;
    return testing::synthetic_master("model.layers.0.mlp.down_proj.weight", {tiles, 256}, 0,
                                     testing::named_digest("semantic"), r);
  }
};

Data& data() {
  static Data d;
  return d;
}

template <bool Fixed>
void BM_Validator(benchmark::State& state) {
  Data& d = data();
  double total = 0;
  std::int64_t runs = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto v = CanonicalMasterValidator::create(d.master, Fixed ? FixedMasterMode::computed() : FixedMasterMode::disabled());
    if (!v) {
      state.SkipWithError(v.error().message().c_str());
      return;
    }
    for (std::size_t at = 0; at < d.payload.size(); at += kChunk) {
      if (auto r = v->try_push(std::span(d.payload).subspan(at, std::min(kChunk, d.payload.size() - at))); !r) {
        state.SkipWithError(r.error().message().c_str());
        return;
      }
    }
    auto done = std::move(*v).finish();
    total += seconds_since(t0);
    if (!done) {
      state.SkipWithError(done.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(done->master_identity);
    ++runs;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(d.payload.size()) * runs);
  if (d.baseline > 0) state.counters["x_baseline_time"] = total / static_cast<double>(runs) / d.baseline;
}
BENCHMARK(BM_Validator<false>)->Name("BM_ValidatorDisabled")->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Validator<true>)->Name("BM_ValidatorComputed")->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

QUARVEL_BENCHMARK_MAIN()