// The QuarvelTernaryMpGemm arithmetic (ternary_mpgemm_kernel: every check of the operator,
// then the product, decoding the whole weight on every run) at 4096 × 4096 and 17408 × 5120
// in both GGUF row formats, for 1 and 4 activation rows, beside the CPU backend's product on
// one worker over the same packed rows (its upload is made once, outside the timing), timed
// in alternation in the same run, best against best, after both are compared bit for bit
// (target at one activation row: at most 2). Beside them, the QuarvelTernaryEmbedding
// arithmetic gathering 64 rows, over numpy gathering as many rows of a dequantised float32
// matrix. The products run once per kernel path this machine has (portable, AVX2, AVX-512 or
// NEON), forced on both sides (ScopedKernelChoice of cpu::Family for the backend; for the
// operator, whose packed-row sums are the format layer's, of row_panels::Family on the
// portable path), the path named in each line. Lower ratios are better.
#include <cstdio>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "baselines.hpp"
#include "support/bench_support.hpp"

#include "cpu/cpu_backend.hpp"
#include "cpu/kernels.hpp"
#include "format/row_panels.hpp"
#include "format/row_codecs.hpp"
#include "onnx/lib/ternary_kernels.hpp"
#include "platform/parallel.hpp"

namespace quarvel {
namespace {

using bench::Report;

struct Weight {
  std::uint64_t rows, cols;
  TernaryFormat format;
  std::vector<std::uint8_t> packed;
  std::vector<float> scales;
};

Weight packed_weight(std::uint64_t rows, std::uint64_t cols, TernaryFormat format) {
  Weight w{rows, cols, format, {}, std::vector<float>(rows)};
  std::mt19937 rng(3);
  const std::uint64_t blocks = ternary_row_blocks(cols);
  const std::uint64_t row_bytes = blocks * (format == TernaryFormat::Tq2_0 ? kTq2_0BlockBytes : kTq1_0BlockBytes);
  w.packed.resize(rows * row_bytes);
  std::vector<Trit> row(cols);
  const std::vector<std::uint16_t> block_scales(blocks, kUnitBlockScaleBits);
  for (std::uint64_t r = 0; r < rows; ++r) {
    for (auto& t : row) t = static_cast<Trit>(static_cast<int>(rng() % 3) - 1);
    const std::span<std::uint8_t> dst(w.packed.data() + r * row_bytes, row_bytes);
    (void)(format == TernaryFormat::Tq2_0 ? pack_tq2_0_row(row, block_scales, dst)
                                          : pack_tq1_0_row(row, block_scales, dst));
    w.scales[r] = 0.01f + static_cast<float>(rng() % 100) * 1e-3f;
  }
  return w;
}

std::string name_of(const Weight& w, std::uint64_t m) {
  return std::to_string(w.rows) + "x" + std::to_string(w.cols) + " " +
         (w.format == TernaryFormat::Tq2_0 ? "TQ2_0" : "TQ1_0") + " m" + std::to_string(m);
}

// The product through the kernel path in force; `path` names it in the report.
void product_on(Report& report, const Weight& w, std::uint64_t m, const std::string& path) {
  std::vector<float> x(m * w.cols), y(m * w.rows);
  std::mt19937 rng(1);
  std::normal_distribution<float> d;
  for (auto& v : x) v = d(rng);
  const GemmShape shape{m, w.rows, w.cols};
  CpuBackend cpu;
  auto buffer = cpu.upload_weights(w.packed, shape, w.format);
  if (!buffer) return report.fail("the CPU backend refused the weight: " + buffer.error().message());
  ScopedParallelWorkers one(1);
  const auto ours = ternary_mpgemm_kernel(x, w.packed, w.scales, m, w.cols, w.format);
  if (!ours || !cpu.mpgemm(x, **buffer, w.scales, y, shape, w.format) ||
      std::memcmp(ours->data(), y.data(), y.size() * sizeof(float)) != 0) {
    return report.fail("the kernel differs from the CPU backend: " + name_of(w, m) + path);
  }
  const auto kernel_run = [&] { (void)ternary_mpgemm_kernel(x, w.packed, w.scales, m, w.cols, w.format); };
  const auto cpu_run = [&] { (void)cpu.mpgemm(x, **buffer, w.scales, y, shape, w.format); };
  // The portable path is slow enough that two runs give its figure.
  const int reps = path == " portable" ? 2 : 7;
  const auto pair = bench::alternate([&] { return bench::best_seconds(kernel_run, reps, bench::WarmUp::Yes); },
                                     [&] { return bench::best_seconds(cpu_run, reps, bench::WarmUp::Yes); });
  const double coefficients = static_cast<double>(w.rows * w.cols * m);
  std::printf("%-34s kernel %8.3f ms (%.4f ns/coef)  CPU backend, one worker %8.3f ms (%.4f ns/coef)\n",
              (name_of(w, m) + path).c_str(), pair.ours * 1e3, pair.ours * 1e9 / coefficients, pair.anchor * 1e3,
              pair.anchor * 1e9 / coefficients);
  report.ratio("QuarvelTernaryMpGemm / CPU backend on one worker, " + name_of(w, m) + path, pair.ours / pair.anchor,
               m == 1 ? Report::Want::AtMost : Report::Want::None, 2.0);
}

void product(Report& report, const Weight& w, std::uint64_t m) {
  for (const cpu::Kernels* kernels : cpu::available_kernels()) {
    const ScopedKernelChoice<cpu::Family> use(*kernels);
    // The operator's sums have no AVX-512 form: beside a vector backend path they keep the
    // widest they have, beside the portable one the portable sums.
    std::optional<ScopedKernelChoice<row_panels::Family>> sums;
    if (kernels->feature.empty()) sums.emplace(row_panels::Family::portable());
    product_on(report, w, m, " " + std::string(kernels->feature.empty() ? "portable" : kernels->feature));
  }
}

void embedding(Report& report, const Weight& w, std::uint64_t tokens) {
  std::vector<std::int64_t> ids(tokens);
  std::mt19937 rng(2);
  for (auto& v : ids) v = static_cast<std::int64_t>(rng() % w.rows);
  const std::vector<std::uint64_t> dims{tokens};
  const auto ours = ternary_embedding_kernel(ids, dims, w.packed, w.scales, w.cols, w.format);
  const auto ordered = ternary_embedding_in_order(ids, dims, w.packed, w.scales, w.cols, w.format);
  if (!ours || !ordered || std::memcmp(ours->data(), ordered->data(), ours->size() * sizeof(float)) != 0) {
    return report.fail("the embedding differs from its row-order walk");
  }
  const double seconds = bench::best_seconds(
      [&] { (void)ternary_embedding_kernel(ids, dims, w.packed, w.scales, w.cols, w.format); }, 7, bench::WarmUp::Yes);
  const std::string r = std::to_string(w.rows), c = std::to_string(w.cols), n = std::to_string(tokens);
  const double gather = bench::python_seconds(
      "import time, numpy as np\n"
      "w = np.random.default_rng(0).standard_normal((" + r + ", " + c + "), dtype=np.float32)\n"
      "i = np.random.default_rng(1).integers(0, " + r + ", size=" + n + ")\n"
      "b = 1e30\n"
      "for _ in range(7):\n"
      "    s = time.perf_counter(); y = w[i]; b = min(b, time.perf_counter() - s)\n"
      "print(b)\n");
  const std::string name = r + "x" + c + (w.format == TernaryFormat::Tq2_0 ? " TQ2_0 " : " TQ1_0 ") + n + " tokens";
  std::printf("%-24s embedding %8.3f ms  numpy gather %8.3f ms\n", name.c_str(), seconds * 1e3, gather * 1e3);
  if (gather > 0) report.ratio("QuarvelTernaryEmbedding / numpy gather, " + name, seconds / gather);
}

}  // namespace
}  // namespace quarvel

int main() {
  using namespace quarvel;
  bench::Report report;
  for (const auto& [rows, cols] : {std::pair<std::uint64_t, std::uint64_t>{4096, 4096}, {17408, 5120}}) {
    for (const TernaryFormat format : {TernaryFormat::Tq2_0, TernaryFormat::Tq1_0}) {
      const Weight w = packed_weight(rows, cols, format);
      for (const std::uint64_t m : {1u, 4u}) product(report, w, m);
      if (rows == 4096) embedding(report, w, 64);
    }
  }
  return report.finish();
}
