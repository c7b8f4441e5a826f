// The cost of building curvature evidence from Python, each beside a baseline from the same run:
//   append: `KroneckerEvidenceBuilder.append_batch` of a guided-Fisher builder of 4096 rows ×
//           4096 columns fed 2048-sample batches from Python, beside the native
//           `accumulate_batch` on batches of the same shape. The ratio vs_native is the price of
//           argument conversion, the decoded copies and the boundary (lower is better; 1.0 is
//           free).
//   group:  `KroneckerSharedForwardGroup.append_group` of three members of 1024 rows reading one
//           4096-column stream, beside three standalone builders fed the same activations and
//           factors from Python. vs_standalone below 1 is what one shared decode of the stream
//           saves.
// The Python halves run in the build's interpreter, importing the extension of this build.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "baselines.hpp"
#include "quantize/kronecker_builder.hpp"

namespace quarvel {
namespace {

constexpr std::uint64_t kRows = 4096;
constexpr std::uint64_t kColumns = 4096;
constexpr std::uint64_t kBatch = 2048;
constexpr int kBatches = 2;
constexpr std::uint64_t kMemberRows = 1024;

using Clock = std::chrono::steady_clock;

std::vector<float> normals(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<float> dist(0.0f, 1.0f);
  std::vector<float> v(n);
  for (float& x : v) x = dist(rng);
  return v;
}

Digest32 digest_of(std::uint8_t seed) {
  Digest32 d{};
  for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<std::uint8_t>(seed + i + 1);
  return d;
}

// The staged Python package of this build: <build>/python beside <build>/bench_*.
std::string environment() {
  const auto stage = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "python";
  return std::string(bench::kOneBlasThread) + " PYTHONPATH=" + stage.string();
}

// A script timing `body` (after `setup`) over fresh evidence directories; prints seconds.
std::string script(const std::string& setup, const std::string& body) {
  return "import tempfile, time, numpy as np\n"
         "from quarvel import _quarvel as q\n"
         "D=[\"ab\"*32, \"cd\"*32, \"ef\"*32]\n"
         "rng=np.random.default_rng(1)\n"
         "x=rng.standard_normal((" + std::to_string(kBatch) + "," + std::to_string(kColumns) +
         ")).astype(\"<f4\").tobytes()\n"
         "root=tempfile.mkdtemp()\n" + setup +
         "t=time.perf_counter()\n"
         "for _ in range(" + std::to_string(kBatches) + "):\n" + body +
         "print(time.perf_counter()-t)\n";
}

double native_seconds() {
  const auto x = normals(kBatch * kColumns, 1);
  const auto g = normals(kBatch * kRows, 2);
  auto source = *CurvatureSourceId::create(digest_of(1), digest_of(2), digest_of(3));
  auto spec = DravV2KroneckerEvidenceSpec::new_bounded(DravV2Curvature::GuidedFisher, source, 0, "bench.weight", kRows,
                                                       kColumns, 0.0, std::uint64_t{1} << 32);
  auto builder = *DravV2KroneckerEvidenceBuilder::new_at_with_output_encoding(std::move(*spec), 0, false);
  const auto t0 = Clock::now();
  for (int k = 0; k < kBatches; ++k) {
    if (!builder.accumulate_batch(x, g, kBatch, std::nullopt, std::nullopt)) return 0;
  }
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

void BM_PythonAppendBatch(benchmark::State& state) {
  const std::string rows = std::to_string(kRows), columns = std::to_string(kColumns);
  const std::string python = script(
      "g=rng.standard_normal((" + std::to_string(kBatch) + "," + rows + ")).astype(\"<f4\").tobytes()\n"
      "b=q.KroneckerEvidenceBuilder(root, 0, \"bench.weight\", " + rows + ", " + columns +
          ", \"guided-fisher\", *D, 0.0, max_evidence_bytes=1<<32)\n",
      "  b.append_batch(x, " + std::to_string(kBatch) + ", output_factors_f32le=g)\n");
  double native = 0, from_python = 0;
  for (auto _ : state) {
    native = native_seconds();
    from_python = bench::python_seconds(python, environment());
  }
  if (native == 0 || from_python == 0) {
    state.SkipWithError("a run failed");
    return;
  }
  state.counters["native_s"] = native;
  state.counters["python_s"] = from_python;
  state.counters["vs_native"] = from_python / native;
}

void BM_PythonAppendGroup(benchmark::State& state) {
  const std::string n = std::to_string(kBatch), rows = std::to_string(kMemberRows);
  const std::string columns = std::to_string(kColumns);
  const std::string factors = "g=[rng.standard_normal((" + n + "," + rows + ")).astype(\"<f4\").tobytes() for _ in range(3)]\n";
  const std::string grouped = script(
      factors + "grp=q.KroneckerSharedForwardGroup(root, [(m, \"m%d\" % m, " + rows + ", " + columns +
          ", 0) for m in range(3)], \"guided-fisher\", *D, 0.0, max_evidence_bytes=1<<32)\n",
      "  grp.append_group([x], " + n + ", output_factors_f32le=g)\n");
  const std::string standalone = script(
      factors + "bs=[q.KroneckerEvidenceBuilder(root, m, \"m%d\" % m, " + rows + ", " + columns +
          ", \"guided-fisher\", *D, 0.0, max_evidence_bytes=1<<32) for m in range(3)]\n",
      "  [b.append_batch(x, " + n + ", output_factors_f32le=g[m]) for m, b in enumerate(bs)]\n");
  double group = 0, alone = 0;
  for (auto _ : state) {
    group = bench::python_seconds(grouped, environment());
    alone = bench::python_seconds(standalone, environment());
  }
  if (group == 0 || alone == 0) {
    state.SkipWithError("a run failed");
    return;
  }
  state.counters["group_s"] = group;
  state.counters["standalone_s"] = alone;
  state.counters["vs_standalone"] = group / alone;
}

BENCHMARK(BM_PythonAppendBatch)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_PythonAppendGroup)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace quarvel

BENCHMARK_MAIN();
