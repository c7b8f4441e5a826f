// Curvature evidence costs, each beside a baseline measured in the same run:
//   build:  a guided-Fisher builder of 5120 rows × 5120 columns (40 input groups) fed 8 batches
//           of 2048 samples. samples_per_s, and the split of the time into rank-one updates
//           (the full run less one whose mask selects nothing), hashing (the per-sample
//           selection and content digests, made the same way outside the builder), merges and
//           staging (the rest), and what a transaction that copied every node would cost per
//           batch. Ratios: vs_numpy_gram is our time over numpy float64 `Xg.T @ Xg` per group
//           (BLAS) with the output factor's weighted squares. The tree order of the sums is
//           the contract, so BLAS blocking is not open to us.
//   parse:  the strict parse of a 136-group record (about 17.8 MB) beside `b3sum` of the same
//           bytes and an in-process BLAKE3 of them.
//   append: `KroneckerEvidenceBuilder.append_batch` of a guided-Fisher builder of 4096 rows ×
//           4096 columns fed 2048-sample batches from Python, beside the native
//           `accumulate_batch` on batches of the same shape: vs_native is the price of argument
//           conversion, the decoded copies and the boundary (1.0 is free).
//   group:  `KroneckerSharedForwardGroup.append_group` of three members of 1024 rows reading one
//           4096-column stream, beside three standalone builders fed the same activations and
//           factors from Python: vs_standalone below 1 is what one shared decode saves.
//           The Python halves run in the build's interpreter on the extension of this build.
// Ratios are our time / the baseline's time (lower is better).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "support/gbench_main.hpp"

#include "format/contexts.hpp"
#include "baselines.hpp"
#include "quantize/kronecker_builder.hpp"
#include "../tests/cpp/support/sample_data.hpp"

namespace quarvel {
namespace {

constexpr std::uint64_t kRows = 5120;
constexpr std::uint64_t kColumns = 5120;
constexpr std::uint64_t kBatch = 2048;
constexpr int kBatches = 8;
constexpr std::uint64_t kGroup = 128;

using quarvel::testing::normals;

using Clock = std::chrono::steady_clock;
double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

Digest32 digest_of(std::uint8_t seed) { return testing::ramp_digest(static_cast<std::uint8_t>(seed + 1)); }

CurvatureSourceId source() { return *CurvatureSourceId::create(digest_of(1), digest_of(2), digest_of(3)); }

struct Batch {
  std::vector<float> x = normals(kBatch * kColumns, 1);
  std::vector<float> g = normals(kBatch * kRows, 2);
  std::vector<double> w = std::vector<double>(kBatch, 1.0);
};

const Batch& batch() {
  static const Batch b;
  return b;
}

// Seconds for the whole stream; the builder is left in `out` for the copy measurement.
double build_seconds(const TokenMask& mask, std::optional<DravV2KroneckerEvidenceBuilder>& out) {
  const Batch& b = batch();
  auto spec = DravV2KroneckerEvidenceSpec::new_bounded(DravV2Curvature::GuidedFisher, source(), 0, "bench.weight", kRows,
                                                       kColumns, 1e-6, std::uint64_t{1} << 32);
  out.emplace(*DravV2KroneckerEvidenceBuilder::new_at_with_output_encoding(std::move(*spec), 0, false));
  const auto t0 = Clock::now();
  for (int k = 0; k < kBatches; ++k) {
    if (!out->accumulate_batch(b.x, b.g, kBatch, b.w, mask)) return 0;
  }
  return since(t0);
}

// The digests a builder makes per sample, made here the same way.
double hashing_seconds() {
  const Batch& b = batch();
  const Digest32 id = source().digest();
  const std::uint8_t kOne = 1;
  std::vector<std::uint8_t> row(4 * kRows);
  Digest32 sink{};
  const auto t0 = Clock::now();
  for (int k = 0; k < kBatches; ++k) {
    for (std::uint64_t s = 0; s < kBatch; ++s) {
      const std::uint8_t ordinal[8] = {static_cast<std::uint8_t>(s)};
      const Digest32 sel = Blake3Hasher::derive_key(contexts::kCurvatureSelectionSample)
                               .update(&kOne, 1)
                               .update(id)
                               .update(ordinal, 8)
                               .update(&b.w[s], 8)
                               .update(ordinal, 1)
                               .finalize();
      for (std::uint64_t g = 0; g < kColumns / kGroup; ++g) {
        Blake3Hasher h = Blake3Hasher::derive_key(contexts::kCurvatureInputSample);
        h.update(ordinal, 8).update(sel).update(b.x.data() + s * kColumns + g * kGroup, 4 * kGroup);
        sink[g % 32] ^= h.finalize()[0];
      }
      std::memcpy(row.data(), b.g.data() + s * kRows, row.size());
      sink[0] ^= Blake3Hasher::derive_key(contexts::kCurvatureDenseOutputSample).update(sel).update(row).finalize()[0];
    }
  }
  benchmark::DoNotOptimize(sink);
  return since(t0);
}

// numpy float64 Gram blocks through BLAS, over batches of the same shape.
double numpy_seconds() {
  const std::string script =
      "import time, numpy as np\n"
      "rng=np.random.default_rng(1)\n"
      "x=rng.standard_normal((" + std::to_string(kBatch) + "," + std::to_string(kColumns) + ")).astype(np.float32)\n"
      "g=rng.standard_normal((" + std::to_string(kBatch) + "," + std::to_string(kRows) + ")).astype(np.float32)\n"
      "w=np.ones(" + std::to_string(kBatch) + ")\n"
      "t=time.perf_counter()\n"
      "for _ in range(" + std::to_string(kBatches) + "):\n"
      "  X=x.astype(np.float64); G=g.astype(np.float64)\n"
      "  for k in range(" + std::to_string(kColumns / kGroup) + "):\n"
      "    Xg=X[:,128*k:128*k+128]; m=(w[:,None]*Xg).T@Xg\n"
      "  o=(w[:,None]*G*G).sum(0)\n"
      "print(time.perf_counter()-t)\n";
  // One BLAS thread: the builder runs on one thread too.
  return bench::python_seconds(script);
}

void BM_GuidedFisherBuild(benchmark::State& state) {
  const std::vector<std::uint8_t> none(kBatch, 0);
  std::optional<DravV2KroneckerEvidenceBuilder> built;
  double total = 0, masked = 0;
  for (auto _ : state) {
    total = build_seconds(std::nullopt, built);
    if (total == 0) state.SkipWithError("accumulate failed");
  }
  std::optional<DravV2KroneckerEvidenceBuilder> unused;
  masked = build_seconds(none, unused);
  unused.reset();
  const double hashing = hashing_seconds();
  const auto t0 = Clock::now();
  auto inputs = built->try_clone_input_accumulators();
  auto output = built->try_clone_output_accumulator();
  const double copy = since(t0);
  benchmark::DoNotOptimize(inputs);
  benchmark::DoNotOptimize(output);
  const double samples = static_cast<double>(kBatch) * kBatches;
  const double numpy = numpy_seconds();
  state.counters["samples_per_s"] = samples / total;
  state.counters["rank1_share"] = (total - masked) / total;
  state.counters["hash_share"] = hashing / total;
  state.counters["merge_stage_share"] = (masked - hashing) / total;
  state.counters["node_copy_ms_per_batch"] = copy * 1e3;
  if (numpy > 0) state.counters["vs_numpy_gram"] = total / numpy;
}

// --- Strict parse ----------------------------------------------------------------------------

constexpr std::uint64_t kParseGroups = 136;

const std::vector<std::uint8_t>& record_bytes() {
  static const std::vector<std::uint8_t> bytes = [] {
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> off(-1.0, 1.0);
    std::vector<DensePsdMetric> groups;
    for (std::uint64_t k = 0; k < kParseGroups; ++k) {
      std::vector<double> m(kGroup * kGroup);
      for (std::size_t i = 0; i < kGroup; ++i) {
        m[i * kGroup + i] = 200.0;
        for (std::size_t j = i + 1; j < kGroup; ++j) m[i * kGroup + j] = m[j * kGroup + i] = off(rng);
      }
      groups.push_back(*DensePsdMetric::create(kGroup, m));
    }
    auto record = DravV2KroneckerEvidence::create(DravV2Curvature::GuidedFisher, source(), digest_of(9), 0,
                                                  "model.layers.0.mlp.down_proj.weight", 5120, kParseGroups * kGroup,
                                                  0.0, std::move(groups), std::vector<double>(5120, 1.0));
    return *record->canonical_bytes();
  }();
  return bytes;
}

double b3sum_seconds(const std::string& path, const std::string& context) {
  const auto t0 = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::execlp("b3sum", "b3sum", "--no-names", "--derive-key", context.c_str(), path.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  const double s = since(t0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? s : 0.0;
}

void BM_StrictParse(benchmark::State& state) {
  const auto& bytes = record_bytes();
  double ours = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto r = DravV2KroneckerEvidence::from_canonical_bytes(bytes);
    ours += since(t0);
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
  const double n = static_cast<double>(state.iterations());
  const std::string path = "/tmp/quarvel-bench-d2kf-" + std::to_string(::getpid());
  {
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    if (fd >= 0) {
      (void)!::write(fd, bytes.data(), bytes.size() - 32);
      ::close(fd);
    }
  }
  double b3 = 0, hash = 0;
  for (std::int64_t i = 0; i < state.iterations(); ++i) {
    b3 += b3sum_seconds(path, std::string(contexts::kKroneckerEvidenceChecksum));
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(drav_v2_evidence::checksum(std::span(bytes).first(bytes.size() - 32)));
    hash += since(t0);
  }
  ::unlink(path.c_str());
  state.counters["record_MB"] = static_cast<double>(bytes.size()) / 1e6;
  state.counters["MB_per_s"] = static_cast<double>(bytes.size()) * n / ours / 1e6;
  if (b3 > 0) state.counters["vs_b3sum"] = ours / b3;
  state.counters["vs_blake3"] = ours / hash;
}

// --- From Python ----------------------------------------------------------------------------

constexpr std::uint64_t kPyRows = 4096;
constexpr std::uint64_t kPyColumns = 4096;
constexpr std::uint64_t kPyBatch = 2048;
constexpr int kPyBatches = 2;
constexpr std::uint64_t kMemberRows = 1024;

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
         "x=rng.standard_normal((" + std::to_string(kPyBatch) + "," + std::to_string(kPyColumns) +
         ")).astype(\"<f4\").tobytes()\n"
         "root=tempfile.mkdtemp()\n" + setup +
         "t=time.perf_counter()\n"
         "for _ in range(" + std::to_string(kPyBatches) + "):\n" + body +
         "print(time.perf_counter()-t)\n";
}

double native_seconds() {
  const auto x = normals(kPyBatch * kPyColumns, 1);
  const auto g = normals(kPyBatch * kPyRows, 2);
  auto spec = DravV2KroneckerEvidenceSpec::new_bounded(DravV2Curvature::GuidedFisher, source(), 0, "bench.weight", kPyRows,
                                                       kPyColumns, 0.0, std::uint64_t{1} << 32);
  auto builder = *DravV2KroneckerEvidenceBuilder::new_at_with_output_encoding(std::move(*spec), 0, false);
  const auto t0 = Clock::now();
  for (int k = 0; k < kPyBatches; ++k) {
    if (!builder.accumulate_batch(x, g, kPyBatch, std::nullopt, std::nullopt)) return 0;
  }
  return since(t0);
}

void BM_PythonAppendBatch(benchmark::State& state) {
  const std::string rows = std::to_string(kPyRows), columns = std::to_string(kPyColumns);
  const std::string python = script(
      "g=rng.standard_normal((" + std::to_string(kPyBatch) + "," + rows + ")).astype(\"<f4\").tobytes()\n"
      "b=q.KroneckerEvidenceBuilder(root, 0, \"bench.weight\", " + rows + ", " + columns +
          ", \"guided-fisher\", *D, 0.0, max_evidence_bytes=1<<32)\n",
      "  b.append_batch(x, " + std::to_string(kPyBatch) + ", output_factors_f32le=g)\n");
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
  const std::string n = std::to_string(kPyBatch), rows = std::to_string(kMemberRows);
  const std::string columns = std::to_string(kPyColumns);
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

BENCHMARK(BM_GuidedFisherBuild)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_StrictParse)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_PythonAppendBatch)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_PythonAppendGroup)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace quarvel

QUARVEL_BENCHMARK_MAIN()