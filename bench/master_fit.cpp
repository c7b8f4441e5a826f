// Tiles per second of the tensor-master fit driver on a 4096 × 4096 tensor (65,536 tiles)
// with the PTQ master stage's settings, beside a plain sequential loop of the tile fit over
// the same tiles, timed in the same run. At one worker the ratio is the driver's own cost
// (plan, digests, frames, the batch barrier every 4096 tiles); at two it is the parallel
// efficiency. Diagonal and Kronecker (dense 128 × 128 blocks) curvature.
//
// The Kronecker case fits fewer rows by default (each of its groups solves under a dense
// metric); QUARVEL_BENCH_FULL=1 fits all 4096.
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

#include "support/gbench_main.hpp"

#include "format/tensor_payload.hpp"
#include "platform/parallel.hpp"
#include "quantize/master_fit.hpp"
#include "quantize/tile_fit.hpp"

namespace {

using namespace quarvel;

constexpr std::uint64_t kColumns = 4096;

struct Fixture {
  std::vector<float> weights;
  std::vector<float> diagonal;
  std::vector<DensePsdMetric> blocks;
  std::vector<double> output_curvature;

  Fixture() {
    // A fixed pseudo-random stream (no library generator: its output is not portable).
    std::uint64_t x = 0x9e3779b97f4a7c15ull;
    auto next = [&] {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      return static_cast<double>(x >> 11) * 0x1.0p-53 * 2.0 - 1.0;
    };
    weights.resize(kColumns * kColumns);
    for (auto& w : weights) w = static_cast<float>(next() * 0.05);
    diagonal.resize(weights.size());
    for (auto& d : diagonal) d = static_cast<float>(0.5 + std::fabs(next()));
    for (std::uint64_t b = 0; b < kColumns / 128; ++b) {
      std::vector<double> a(131 * 128), m(128 * 128);
      for (auto& v : a) v = next();
      for (std::size_t i = 0; i < 128; ++i)
        for (std::size_t j = 0; j <= i; ++j) {
          double s = 0.0;
          for (std::size_t r = 0; r < 131; ++r) s += a[r * 128 + i] * a[r * 128 + j];
          m[i * 128 + j] = m[j * 128 + i] = s / 128.0;
        }
      blocks.push_back(*DensePsdMetric::create(128, m));
    }
    output_curvature.resize(kColumns);
    for (auto& v : output_curvature) v = 0.5 + std::fabs(next());
  }

  DravV2TensorFitInput input(bool kronecker, std::uint64_t rows) const {
    DravV2TensorFitInput in;
    const std::uint64_t n = rows * kColumns;
    in.geometry = kronecker ? DravV2CurvatureGeometry::kronecker(blocks, std::span(output_curvature).first(rows), 1e-3)
                            : DravV2CurvatureGeometry::diagonal(std::span(diagonal).first(n));
    in.curvature = kronecker ? DravV2Curvature::ForwardKlKronecker : DravV2Curvature::DiagonalFisher;
    in.name = "bench";
    in.weights = std::span(weights).first(n);
    in.rows = rows;
    in.columns = kColumns;
    return in;
  }
};

const Fixture& fixture() {
  static const Fixture f;
  return f;
}

template <class F>
double seconds_of(F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// range(0): 0 diagonal, 1 Kronecker; range(1): workers.
void BM_MasterFit(benchmark::State& state) {
  const bool kronecker = state.range(0) == 1;
  const auto workers = static_cast<std::size_t>(state.range(1));
  const bool full = std::getenv("QUARVEL_BENCH_FULL") != nullptr;
  const std::uint64_t rows = kronecker && !full ? 256 : kColumns;
  const auto in = fixture().input(kronecker, rows);
  const auto config = TensorMasterFitConfig::master_stage(DravV2Codec::B3, in.curvature);
  Digest32 semantic{};
  semantic[0] = 1;
  const std::uint64_t count = rows * kColumns, tiles = count / 256;

  double ours = 0.0, sequential = 0.0;
  for (auto _ : state) {
    {
      ScopedParallelWorkers scope(workers);
      MemoryPayloadWriter sink(std::numeric_limits<std::uint64_t>::max());
      ours += seconds_of([&] {
        auto r = fit_drav_v2_tensor_master_with_spec(in, {}, 0, semantic, {}, {}, config, sink);
        if (!r) state.SkipWithError(r.error().message().c_str());
        benchmark::DoNotOptimize(r);
      });
    }
    state.PauseTiming();
    sequential += seconds_of([&] {
      for (std::uint64_t t = 0; t < tiles; ++t) {
        auto w = fit_tile_frontier(0, t, 256 * t, 256 * t + 256, in, config);
        benchmark::DoNotOptimize(w);
      }
    });
    state.ResumeTiming();
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["tiles"] = static_cast<double>(tiles);
  state.counters["tiles_per_s"] = runs * static_cast<double>(tiles) / ours;
  state.counters["sequential_tiles_per_s"] = runs * static_cast<double>(tiles) / sequential;
  state.counters["speedup_vs_sequential"] = sequential / ours;
  state.counters["efficiency"] = sequential / ours / static_cast<double>(workers);
}

BENCHMARK(BM_MasterFit)
    ->ArgNames({"kronecker", "workers"})
    ->Args({0, 1})
    ->Args({0, 2})
    ->Args({1, 1})
    ->Args({1, 2})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

QUARVEL_BENCHMARK_MAIN()
