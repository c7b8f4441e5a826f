// The tensor-master fit driver with the PTQ master stage's settings, for every codec (D2,
// B3, S34) under diagonal and Kronecker (dense 128 × 128 blocks) curvature, at one and at
// eight workers. Each case fits the first rows of one 4096-column tensor and reports tiles
// per CPU-second (the process's CPU time, every worker's included, so the figure does not
// move with the worker count on an idle machine and is fair on a busy one), what that
// makes of a 27B model's master stage (1.05e8 tiles) on eight cores, and, printed last,
// the ratio of those hours to the stage's budget: 8 h for D2/B3 and 16 h for S34 under
// Kronecker curvature, and the diagonal stages' earlier cost (2 h and 5 h) for diagonal.
//
// The label carries the first bytes of the master identity (which covers every payload
// byte), so runs of two builds can be checked for identical output at full size.
//
// Each case runs QUARVEL_BENCH_REPEATS times (default 3) and keeps the least CPU time;
// QUARVEL_BENCH_ROWS_SCALE multiplies every case's row count (default 1).
#include <time.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "support/gbench_main.hpp"

#include "fit_fixture.hpp"
#include "format/tensor_payload.hpp"
#include "platform/parallel.hpp"
#include "quantize/master_fit.hpp"

namespace {

using namespace quarvel;

constexpr std::uint64_t kColumns = 4096;
constexpr double kModelTiles = 1.05e8;  // a 27B model at 256 weights a tile
constexpr double kCores = 8.0;

struct Fixture {
  std::vector<float> weights;
  std::vector<float> diagonal;
  std::vector<DensePsdMetric> blocks;
  std::vector<double> output_curvature;
  std::uint64_t rows = 0;

  explicit Fixture(std::uint64_t r) : rows(r) {
    bench::Stream stream{0x9e3779b97f4a7c15ull};
    auto next = [&] { return stream.next(); };
    weights.resize(rows * kColumns);
    for (auto& w : weights) w = static_cast<float>(next() * 0.05);
    diagonal.resize(weights.size());
    for (auto& d : diagonal) d = static_cast<float>(0.5 + std::fabs(next()));
    for (std::uint64_t b = 0; b < kColumns / 128; ++b) {
      std::vector<double> a(131 * 128), m(128 * 128);
      for (auto& v : a) v = next();
      for (std::size_t i = 0; i < 128; ++i)
        for (std::size_t j = 0; j <= i; ++j) {
          double s = 0.0;
          for (std::size_t k = 0; k < 131; ++k) s += a[k * 128 + i] * a[k * 128 + j];
          m[i * 128 + j] = m[j * 128 + i] = s / 128.0;
        }
      blocks.push_back(*DensePsdMetric::create(128, m));
    }
    output_curvature.resize(rows);
    for (auto& v : output_curvature) v = 0.5 + std::fabs(next());
  }

  DravV2TensorFitInput input(bool kronecker, std::uint64_t r) const {
    DravV2TensorFitInput in;
    const std::uint64_t n = r * kColumns;
    in.geometry = kronecker ? DravV2CurvatureGeometry::kronecker(blocks, std::span(output_curvature).first(r), 1e-3)
                            : DravV2CurvatureGeometry::diagonal(std::span(diagonal).first(n));
    in.curvature = kronecker ? DravV2Curvature::ForwardKlKronecker : DravV2Curvature::DiagonalFisher;
    in.name = "bench";
    in.weights = std::span(weights).first(n);
    in.rows = r;
    in.columns = kColumns;
    return in;
  }
};

double env_number(const char* name, double fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr) return fallback;
  const double x = std::atof(v);
  return x > 0 ? x : fallback;
}

// Rows fitted per case, before scaling: a few seconds of CPU time each on the tree this
// benchmark was written for.
std::uint64_t base_rows(bool s34, bool kronecker) {
  if (kronecker) return s34 ? 16 : 32;
  return s34 ? 128 : 256;
}

const Fixture& fixture() {
  static const Fixture f(static_cast<std::uint64_t>(256 * env_number("QUARVEL_BENCH_ROWS_SCALE", 1.0)));
  return f;
}

double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

std::string hex_prefix(const Digest32& d) {
  char buf[17];
  for (int i = 0; i < 8; ++i) std::snprintf(buf + 2 * i, 3, "%02x", d[static_cast<std::size_t>(i)]);
  return buf;
}

// range(0): codec (0 D2, 1 B3, 2 S34); range(1): 0 diagonal, 1 Kronecker; range(2): workers.
void BM_MasterFit(benchmark::State& state) {
  const DravV2Codec codec = state.range(0) == 0   ? DravV2Codec::D2
                            : state.range(0) == 1 ? DravV2Codec::B3
                                                  : DravV2Codec::S34;
  const bool s34 = codec == DravV2Codec::S34;
  const bool kronecker = state.range(1) == 1;
  const auto workers = static_cast<std::size_t>(state.range(2));
  const auto rows = std::min<std::uint64_t>(
      fixture().rows,
      static_cast<std::uint64_t>(static_cast<double>(base_rows(s34, kronecker)) *
                                 env_number("QUARVEL_BENCH_ROWS_SCALE", 1.0)));
  const auto in = fixture().input(kronecker, rows);
  const auto config = TensorMasterFitConfig::master_stage(codec, in.curvature);
  Digest32 semantic{};
  semantic[0] = 1;
  const double tiles = static_cast<double>(rows * kColumns / 256);
  const int repeats = static_cast<int>(env_number("QUARVEL_BENCH_REPEATS", 3));

  double best_cpu = std::numeric_limits<double>::infinity();
  double best_wall = std::numeric_limits<double>::infinity();
  Digest32 identity{};
  for (auto _ : state) {
    for (int k = 0; k < repeats; ++k) {
      ScopedParallelWorkers scope(workers);
      MemoryPayloadWriter sink(std::numeric_limits<std::uint64_t>::max());
      const double c0 = process_cpu_seconds();
      const auto t0 = std::chrono::steady_clock::now();
      auto r = fit_drav_v2_tensor_master_with_spec(in, {}, 0, semantic, {}, {}, config, sink);
      const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      const double cpu = process_cpu_seconds() - c0;
      if (!r) {
        state.SkipWithError(r.error().message().c_str());
        return;
      }
      identity = r->identity;
      best_cpu = std::min(best_cpu, cpu);
      best_wall = std::min(best_wall, wall);
    }
  }
  const double per_cpu_s = tiles / best_cpu;
  const double hours = kModelTiles / (per_cpu_s * kCores) / 3600.0;
  const double budget = kronecker ? (s34 ? 16.0 : 8.0) : (s34 ? 5.0 : 2.0);
  state.SetLabel(hex_prefix(identity));
  state.counters["tiles"] = tiles;
  state.counters["tiles_per_cpu_s"] = per_cpu_s;
  state.counters["tiles_per_wall_s"] = tiles / best_wall;
  state.counters["hours_27b_8_cores"] = hours;
  state.counters["x_budget"] = hours / budget;
}

BENCHMARK(BM_MasterFit)
    ->ArgNames({"codec", "kronecker", "workers"})
    ->ArgsProduct({{0, 1, 2}, {0, 1}, {1, 8}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

QUARVEL_BENCHMARK_MAIN()
