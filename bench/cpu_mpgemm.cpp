// The CPU backend's products beside baselines measured in the same run: the scalar
// reference product, a memcpy of the packed weight bytes (the floor for touching the
// weights once) and, for the backward pass, the plain sequential loop. Counters give our
// time over each baseline's.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
#include <vector>

#include "cpu/cpu_backend.hpp"
#include "format/row_codecs.hpp"
#include "platform/parallel.hpp"

namespace {

using namespace quarvel;

struct Problem {
  GemmShape shape;
  TernaryFormat format;
  std::vector<Trit> trits;
  std::vector<std::uint8_t> packed;
  std::vector<float> x, scales, y;
  std::unique_ptr<DeviceBuffer> buffer;
};

Problem make_problem(std::uint64_t m, std::uint64_t n, std::uint64_t k, TernaryFormat format) {
  Problem p{{m, n, k}, format, {}, {}, {}, {}, {}, {}};
  std::mt19937 rng(42);
  p.trits.resize(n * k);
  for (auto& t : p.trits) t = static_cast<Trit>(static_cast<int>(rng() % 3) - 1);
  std::normal_distribution<float> normal;
  p.x.resize(m * k);
  for (auto& v : p.x) v = normal(rng);
  p.scales.assign(n, 0.5f);
  p.y.resize(m * n);
  const std::uint64_t blocks = ternary_row_blocks(k);
  const std::uint64_t row_bytes = blocks * (format == TernaryFormat::Tq1_0 ? kTq1_0BlockBytes : kTq2_0BlockBytes);
  p.packed.resize(n * row_bytes);
  std::vector<std::uint16_t> block_scales(blocks, 0x3C00);
  for (std::uint64_t j = 0; j < n; ++j) {
    std::span<const Trit> row(p.trits.data() + j * k, k);
    std::span<std::uint8_t> out(p.packed.data() + j * row_bytes, row_bytes);
    (void)(format == TernaryFormat::Tq1_0 ? pack_tq1_0_row(row, block_scales, out)
                                          : pack_tq2_0_row(row, block_scales, out));
  }
  p.buffer = std::move(*CpuBackend().upload_weights(p.packed, p.shape, format));
  return p;
}

template <class F>
double seconds_of(F&& f, int reps) {
  double best = 1e300;
  for (int r = 0; r < reps; ++r) {
    const auto start = std::chrono::steady_clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

void set_ratio(benchmark::State& state, const char* name, double ours_total, double baseline) {
  const double ours = ours_total / static_cast<double>(state.iterations());
  state.counters[name] = ours / baseline;
}

// Args: m, n = k, format (1 = TQ1_0, 2 = TQ2_0), workers.
void BM_Mpgemm(benchmark::State& state) {
  const auto m = static_cast<std::uint64_t>(state.range(0));
  const auto nk = static_cast<std::uint64_t>(state.range(1));
  const auto format = state.range(2) == 1 ? TernaryFormat::Tq1_0 : TernaryFormat::Tq2_0;
  ScopedParallelWorkers workers(static_cast<std::size_t>(state.range(3)));
  Problem p = make_problem(m, nk, nk, format);
  CpuBackend cpu;

  const double reference = seconds_of([&] { (void)reference_mpgemm(p.x, p.trits, p.scales, p.shape, p.y); },
                                      m * nk * nk > (std::uint64_t{1} << 28) ? 1 : 3);
  std::vector<std::uint8_t> copy(p.packed.size());
  const double memcpy_time = seconds_of(
      [&] {
        std::memcpy(copy.data(), p.packed.data(), p.packed.size());
        benchmark::ClobberMemory();
      },
      20);

  double total = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto r = cpu.mpgemm(p.x, *p.buffer, p.scales, p.y, p.shape, format);
    benchmark::DoNotOptimize(r);
    benchmark::ClobberMemory();
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  set_ratio(state, "vs_reference", total, reference);
  set_ratio(state, "vs_memcpy", total, memcpy_time);
  if (m == 1) {
    const double unpack = seconds_of([&] { benchmark::DoNotOptimize(unpack_weights(*p.buffer, p.shape, format)); }, 5);
    state.counters["unpack_share"] = unpack / (total / static_cast<double>(state.iterations()));
  }
}

void mpgemm_args(benchmark::internal::Benchmark* b) {
  for (int m : {1, 16, 128}) {
    for (int nk : {1024, 4096}) {
      for (int format : {1, 2}) {
        for (int workers : {1, 2}) b->Args({m, nk, format, workers});
      }
    }
  }
}
BENCHMARK(BM_Mpgemm)->Apply(mpgemm_args)->ArgNames({"m", "nk", "fmt", "threads"})->Unit(benchmark::kMillisecond);

void sequential_vjp(const Problem& p, std::span<const float> g, std::vector<float>& gi, std::vector<float>& gw) {
  const std::uint64_t m = p.shape.m, n = p.shape.n, k = p.shape.k;
  std::fill(gi.begin(), gi.end(), 0.0f);
  std::fill(gw.begin(), gw.end(), 0.0f);
  for (std::uint64_t i = 0; i < m; ++i) {
    for (std::uint64_t j = 0; j < n; ++j) {
      const float gij = g[i * n + j];
      for (std::uint64_t t = 0; t < k; ++t) {
        gi[i * k + t] = gi[i * k + t] + (static_cast<float>(p.trits[j * k + t]) * p.scales[j]) * gij;
      }
    }
  }
  for (std::uint64_t j = 0; j < n; ++j) {
    for (std::uint64_t i = 0; i < m; ++i) {
      const float gij = g[i * n + j];
      for (std::uint64_t t = 0; t < k; ++t) gw[j * k + t] = gw[j * k + t] + gij * p.x[i * k + t];
    }
  }
}

// Args: format, workers; batch 64, n = k = 2048.
void BM_ProjectedVjp(benchmark::State& state) {
  const auto format = state.range(0) == 1 ? TernaryFormat::Tq1_0 : TernaryFormat::Tq2_0;
  ScopedParallelWorkers workers(static_cast<std::size_t>(state.range(1)));
  Problem p = make_problem(64, 2048, 2048, format);
  std::vector<float> g(64 * 2048, 0.25f), gi(64 * 2048), gw(2048 * 2048), gb(2048);
  CpuBackend cpu;
  const double baseline = seconds_of([&] { sequential_vjp(p, g, gi, gw); }, 2);
  double total = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto r = cpu.mpgemm_projected_vjp(p.x, *p.buffer, p.scales, g, gi, gw, p.shape, std::span<float>(gb), format);
    benchmark::DoNotOptimize(r);
    benchmark::ClobberMemory();
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  set_ratio(state, "vs_sequential", total, baseline);
}
BENCHMARK(BM_ProjectedVjp)->ArgsProduct({{1, 2}, {1, 2}})->ArgNames({"fmt", "threads"})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
