// The CPU backend's products at the Qwen3.6-27B MLP shapes (17408 × 5120 and 5120 × 17408),
// each beside its anchor timed in alternation in the same run:
//  - one activation row, through every kernel set the machine runs (portable, AVX2,
//    AVX-512 or NEON), each forced in turn: the packed weight bytes streamed per second over
//    the machine's read bandwidth for the same bytes with the same thread count (target with
//    8 workers: at least 0.5 for TQ2_0 on AVX-512 and 0.4 on the narrower vector paths, 0.25
//    for TQ1_0 on every vector path);
//  - 128 activation rows: our time over torch.mm in float32 on the dense ±1 matrix into a
//    preallocated output, with the same thread count (target: at most 1.5);
//  - the backward pass over the plain sequential loop.
// Every product is checked against the reference (one row, or rows of the batch against
// the one-row product) before it is timed.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "support/bench_support.hpp"
#include "cpu/cpu_backend.hpp"
#include "cpu/kernels.hpp"
#include "format/row_codecs.hpp"
#include "platform/parallel.hpp"

namespace {

using namespace quarvel;
using bench::Report;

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

const char* name_of(TernaryFormat f) { return f == TernaryFormat::Tq1_0 ? "tq1_0" : "tq2_0"; }

std::string case_name(const char* what, const Problem& p, unsigned workers) {
  return std::string(what) + " m=" + std::to_string(p.shape.m) + " " + std::to_string(p.shape.n) + "x" +
         std::to_string(p.shape.k) + " " + name_of(p.format) + " workers=" + std::to_string(workers);
}

bool same_bits(std::span<const float> a, std::span<const float> b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

double time_product(CpuBackend& cpu, Problem& p, unsigned workers, int reps) {
  ScopedParallelWorkers pool(workers);
  return bench::best_seconds([&] { (void)cpu.mpgemm(p.x, *p.buffer, p.scales, p.y, p.shape, p.format); }, reps,
                             bench::WarmUp::Yes);
}

// The name a kernel set goes by in the report.
std::string path_name(const cpu::Kernels& kernels) {
  return kernels.feature.empty() ? std::string("portable") : std::string(kernels.feature);
}

// One activation row through every kernel set this machine runs, each forced in turn.
void one_row(Report& report, std::uint64_t n, std::uint64_t k, TernaryFormat format) {
  CpuBackend cpu;
  Problem p = make_problem(1, n, k, format);
  std::vector<float> want(n);
  (void)reference_mpgemm(p.x, p.trits, p.scales, p.shape, want);
  for (const cpu::Kernels* kernels : cpu::available_kernels()) {
    const ScopedKernelChoice<cpu::Family> use(*kernels);
    std::string path(" ");
    path += path_name(*kernels);
    for (const unsigned workers : {1u, 8u}) {
      ScopedParallelWorkers pool(workers);
      if (!cpu.mpgemm(p.x, *p.buffer, p.scales, p.y, p.shape, format) || !same_bits(p.y, want)) {
        report.fail(case_name("one row differs from the reference:", p, workers) + path);
        return;
      }
    }
    // The portable path is slow enough that two runs give its figure.
    const int reps = kernels->feature.empty() ? 2 : 20;
    for (const unsigned workers : {1u, 8u}) {
      const auto pair = bench::alternate([&] { return time_product(cpu, p, workers, reps); },
                                         [&] { return 1.0 / bench::read_bandwidth(p.packed.size(), workers); });
      const double ours_bps = static_cast<double>(p.packed.size()) / pair.ours;
      const double bandwidth = 1.0 / pair.anchor;
      std::printf("%-60s %8.3f ms  %6.2f G trits/s  %7.2f GB/s of packed weights, read bandwidth %7.2f GB/s\n",
                  (case_name("mpgemm", p, workers) + path).c_str(), pair.ours * 1e3,
                  static_cast<double>(n * k) / pair.ours / 1e9, ours_bps / 1e9, bandwidth / 1e9);
      // With 8 workers: TQ2_0 at 0.5 on AVX-512 and 0.4 on the narrower vector paths, TQ1_0 at
      // 0.25 on every vector path; the portable path has no target.
      const bool tq2 = format == TernaryFormat::Tq2_0, wide = kernels->feature == "avx512";
      const bool target = workers == 8 && !kernels->feature.empty();
      report.ratio(case_name("mpgemm packed GB/s / read GB/s,", p, workers) + path, ours_bps / bandwidth,
                   target ? Report::Want::AtLeast : Report::Want::None, tq2 ? (wide ? 0.5 : 0.4) : 0.25);
      report.ratio(case_name("mpgemm G trits/s,", p, workers) + path, static_cast<double>(n * k) / pair.ours / 1e9);
    }
  }
}

void batch(Report& report, bench::PythonAnchor& torch, std::uint64_t n, std::uint64_t k, TernaryFormat format) {
  constexpr std::uint64_t m = 128;
  CpuBackend cpu;
  Problem p = make_problem(m, n, k, format);
  // Rows of the batch against the one-row product, which the reference checks above.
  for (const unsigned workers : {1u, 8u}) {
    ScopedParallelWorkers pool(workers);
    if (!cpu.mpgemm(p.x, *p.buffer, p.scales, p.y, p.shape, format)) {
      report.fail(case_name("batch failed:", p, workers));
      return;
    }
    for (const std::uint64_t i : {std::uint64_t{0}, m / 2 + 1, m - 1}) {
      std::vector<float> row(n);
      std::vector<Trit> none;
      (void)cpu.mpgemm(std::span(p.x).subspan(i * k, k), *p.buffer, p.scales, row, {1, n, k}, format);
      if (!same_bits(row, std::span(p.y).subspan(i * n, n))) {
        report.fail(case_name("batch row differs from the one-row product:", p, workers));
        return;
      }
    }
  }
  for (const unsigned workers : {1u, 8u}) {
    const std::string request = "mm " + std::to_string(m) + " " + std::to_string(n) + " " + std::to_string(k) + " " +
                                std::to_string(workers) + " 3";
    const auto pair = bench::alternate([&] { return time_product(cpu, p, workers, 3); },
                                       [&] { return torch.seconds(request); });
    if (std::isnan(pair.anchor)) {
      report.fail("torch.mm anchor did not run");
      return;
    }
    std::printf("%-52s %8.3f ms  torch.mm %8.3f ms\n", case_name("mpgemm", p, workers).c_str(), pair.ours * 1e3,
                pair.anchor * 1e3);
    report.ratio(case_name("mpgemm / torch.mm,", p, workers), pair.ours / pair.anchor, Report::Want::AtMost, 1.5);
  }
}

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

// Batch 64, n = k = 2048: the backward pass over the sequential loop, one worker.
void backward(Report& report, TernaryFormat format) {
  Problem p = make_problem(64, 2048, 2048, format);
  std::vector<float> g(64 * 2048, 0.25f), gi(64 * 2048), gw(2048 * 2048), gb(2048), si(gi.size()), sw(gw.size());
  CpuBackend cpu;
  ScopedParallelWorkers pool(1);
  const auto pair = bench::alternate(
      [&] {
        return bench::best_seconds(
            [&] {
              (void)cpu.mpgemm_projected_vjp(p.x, *p.buffer, p.scales, g, gi, gw, p.shape, std::span<float>(gb), format);
            },
            2, bench::WarmUp::Yes);
      },
      [&] { return bench::best_seconds([&] { sequential_vjp(p, g, si, sw); }, 1, bench::WarmUp::Yes); }, 2);
  if (!same_bits(gi, si) || !same_bits(gw, sw)) report.fail("backward pass differs from the sequential loop");
  std::printf("%-52s %8.3f ms  sequential %8.3f ms\n", (std::string("vjp 64x2048x2048 ") + name_of(format)).c_str(),
              pair.ours * 1e3, pair.anchor * 1e3);
  report.ratio(std::string("vjp / sequential loop, 64x2048x2048 ") + name_of(format) + " workers=1",
               pair.ours / pair.anchor);
}

}  // namespace

// An optional argument picks the sections to run: "row", "batch" or "vjp".
int main(int argc, char** argv) {
  const std::string only = argc > 1 ? argv[1] : "";
  const auto runs = [&](const char* section) { return only.empty() || only == section; };
  Report report;
  bench::PythonAnchor torch;
  if (!torch.ready()) report.fail("the torch anchor (bench/support/anchor.py) did not start");
  const std::pair<std::uint64_t, std::uint64_t> shapes[] = {{17408, 5120}, {5120, 17408}};
  for (const auto& [n, k] : shapes) {
    if (!runs("row")) break;
    for (const auto format : {TernaryFormat::Tq2_0, TernaryFormat::Tq1_0}) one_row(report, n, k, format);
  }
  for (const auto& [n, k] : shapes) {
    if (!runs("batch")) break;
    for (const auto format : {TernaryFormat::Tq2_0, TernaryFormat::Tq1_0}) batch(report, torch, n, k, format);
  }
  for (const auto format : {TernaryFormat::Tq2_0, TernaryFormat::Tq1_0}) {
    if (runs("vjp")) backward(report, format);
  }
  return report.finish();
}
