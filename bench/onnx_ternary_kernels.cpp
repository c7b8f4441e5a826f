// ternary_mpgemm_kernel, the reference product of the QuarvelTernaryMpGemm operator, at
// 4096 × 4096 in both GGUF row formats for 1 and 4 activation rows. Every run decodes the
// whole weight and then sums sequentially, as the operator's contract asks. Beside it, in
// the same run, numpy float32 `W @ x` over the dequantised matrix on one BLAS thread:
//   ns_per_coef  kernel time per weight coefficient and activation row
//   vs_numpy     kernel time / numpy time (lower is better)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "support/gbench_main.hpp"

#include "baselines.hpp"

#include "format/row_codecs.hpp"
#include "onnx/lib/ternary_kernels.hpp"

namespace quarvel {
namespace {

constexpr std::uint64_t kRows = 4096, kCols = 4096;

std::vector<std::uint8_t> packed_matrix(TernaryFormat format) {
  std::mt19937 rng(3);
  const std::uint64_t blocks = ternary_row_blocks(kCols);
  const std::uint64_t row_bytes = blocks * (format == TernaryFormat::Tq2_0 ? kTq2_0BlockBytes : kTq1_0BlockBytes);
  std::vector<std::uint8_t> out(kRows * row_bytes);
  std::vector<Trit> row(kCols);
  const std::vector<std::uint16_t> scales(blocks, kUnitBlockScaleBits);
  for (std::uint64_t r = 0; r < kRows; ++r) {
    for (auto& t : row) t = static_cast<Trit>(static_cast<int>(rng() % 3) - 1);
    const std::span<std::uint8_t> dst(out.data() + r * row_bytes, row_bytes);
    (void)(format == TernaryFormat::Tq2_0 ? pack_tq2_0_row(row, scales, dst) : pack_tq1_0_row(row, scales, dst));
  }
  return out;
}

// Best of five numpy `W @ x` at the benchmark's shape on one thread; 0 when numpy cannot run.
double numpy_seconds(std::uint64_t m) {
  const std::string script =
      "import time, numpy as np\n"
      "r = np.random.default_rng(0)\n"
      "w = r.integers(-1, 2, size=(" + std::to_string(kRows) + ", " + std::to_string(kCols) + ")).astype(np.float32)"
      " * r.random((" + std::to_string(kRows) + ", 1), dtype=np.float32)\n"
      "x = r.standard_normal((" + std::to_string(kCols) + ", " + std::to_string(m) + "), dtype=np.float32)\n"
      "b = 1e30\n"
      "for _ in range(5):\n"
      "    s = time.perf_counter(); y = w @ x; b = min(b, time.perf_counter() - s)\n"
      "print(b)\n";
  return bench::python_seconds(script);
}

void BM_ternary_mpgemm(benchmark::State& state, TernaryFormat format, std::uint64_t m) {
  const auto packed = packed_matrix(format);
  std::vector<float> scales(kRows, 0.5f), act(m * kCols);
  std::mt19937 rng(1);
  std::normal_distribution<float> d;
  for (auto& v : act) v = d(rng);
  double best = 1e30;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto out = ternary_mpgemm_kernel(act, packed, scales, m, kCols, format);
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    if (!out) state.SkipWithError(out.error().message().c_str());
    benchmark::DoNotOptimize(out);
  }
  const double coefficients = static_cast<double>(kRows * kCols * m);
  state.counters["ns_per_coef"] = best * 1e9 / coefficients;
  if (const double numpy = numpy_seconds(m); numpy > 0) state.counters["vs_numpy"] = best / numpy;
}

BENCHMARK_CAPTURE(BM_ternary_mpgemm, tq2_0_m1, TernaryFormat::Tq2_0, 1)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(BM_ternary_mpgemm, tq2_0_m4, TernaryFormat::Tq2_0, 4)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(BM_ternary_mpgemm, tq1_0_m1, TernaryFormat::Tq1_0, 1)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(BM_ternary_mpgemm, tq1_0_m4, TernaryFormat::Tq1_0, 4)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace quarvel

QUARVEL_BENCHMARK_MAIN()