// The ONNX export's package source over a ~1 GiB synthetic profile package (70 matrices of
// the pinned feed-forward shape, S34, one plane per tile) with a small BF16 companion: the
// strict read, the host-linear staging of every matrix, the unchanged check, the whole
// `from_files`, and one `validate_matrix` pass over every staged matrix (every plane
// decoded), each beside `dd` and single-threaded `b3sum` of the same (cached) file in this
// run, as ratios of our time to theirs.
#include <benchmark/benchmark.h>

#include "support/gbench_main.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "format/drav_v2_reader.hpp"
#include "format/identity.hpp"
#include "nn/layers/host_drav_v2_linear.hpp"
#include "onnx/model/causal_lm_validation.hpp"
#include "onnx/qwen_package/qwen35_drav_v2_package_source.hpp"
#include "platform/fs.hpp"
#include "synthetic_package.hpp"
#include "tool_timing.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quarvel;

constexpr std::uint64_t kMatrices = 70;
// Elements in the companion's single tensor. Two bytes each as BF16 make 10240 bytes on disk, and
// four bytes each as FP32 make the 20480 counted in the admission.
constexpr std::uint64_t kNormWidth = 5120;

// Everything the passes share, built once: the package, its companion file, the admission and ids
// that from_files takes, and the two baseline times. The constructor stops early when a step
// fails, leaving the later members empty and the baselines at 0, so callers check package.ok()
// first and report() tests each baseline before dividing by it.
struct Fixture {
  bench::SyntheticPackage package{"quarvel-bench-source", kMatrices};
  fs::path companion;
  Qwen35PackageSourceAdmission admission;
  std::string package_id, preserved_id;
  double dd = 0, b3sum = 0;

  Fixture() {
    if (!package.ok()) return;
    // One BF16 tensor of zeros: the header padded with spaces to a multiple of 8.
    std::string header = "{\"norm\":{\"dtype\":\"BF16\",\"shape\":[" + std::to_string(kNormWidth) +
                         "],\"data_offsets\":[0," + std::to_string(2 * kNormWidth) + "]}}";
    while (header.size() % 8 != 0) header.push_back(' ');
    // A safetensors file starts with the header length as eight little-endian bytes. Here the JSON
    // is 65 characters, padded to 72, so the first byte is 72 and the other seven are 0. With the
    // 10240 zero bytes of the tensor the image comes to 10320 bytes.
    std::vector<std::uint8_t> image(8);
    for (int i = 0; i < 8; ++i) image[i] = static_cast<std::uint8_t>(header.size() >> (8 * i));
    image.insert(image.end(), header.begin(), header.end());
    image.resize(image.size() + 2 * kNormWidth, 0);
    companion = package.dir / "preserved.safetensors";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before anything opens it for reading.
    std::ofstream(companion, std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));

    auto reader = DravV2PackageReader::new_strict(*open_read(package.file.string(), Follow::NoLinks));
    if (!reader) return;
    // The shapes come from the package's own index, so the admission follows what was generated,
    // in the reader's order.
    for (const IndexedTensor& t : reader->tensors()) admission.matrices.push_back({t.name, t.dims[0], t.dims[1]});
    admission.preserved.push_back({"norm", {kNormWidth}});
    // Each limit is set equal to the exact size beside it, so the admission carries no slack: a
    // change to the package or the companion must flow through these lines.
    admission.package_bytes = admission.max_package_bytes = reader->file_length();
    admission.preserved_bytes = admission.max_preserved_bytes = image.size();
    admission.drav_resident_bytes = admission.max_drav_resident_bytes = reader->indexed_runtime_ledger()->resident_bytes;
    admission.preserved_fp32_bytes = admission.max_preserved_fp32_bytes = 4 * kNormWidth;
    package_id = reader->package_id().to_string();
    // Computed from the in-memory image, which holds the same bytes as the companion file.
    preserved_id = PackageId::from_package_bytes(image).to_string();

    const std::string path = package.file.string();
    // Timed after the strict read above has gone through the file, so neither tool is charged for
    // a cold first read.
    dd = bench::best_of_three("dd if=" + path + " of=/dev/null bs=1M status=none");
    b3sum = bench::best_of_three("b3sum --num-threads 1 --no-mmap " + path + " > /dev/null");
  }

  Result<DravV2PackageReader, DravV2PackageReadError> open_reader() const {
    return DravV2PackageReader::new_strict(*open_read(package.file.string(), Follow::NoLinks));
  }
  Result<Qwen35DravV2PackageSource, OnnxModelError> open_source() const {
    return Qwen35DravV2PackageSource::from_files(*open_read(package.file.string(), Follow::NoLinks),
                                                 *open_read(companion.string(), Follow::NoLinks), package_id,
                                                 preserved_id, admission);
  }
};

// Built on the first call. BM_PackageSource makes that call before its loop, so generating the
// package and timing the baselines stay out of the measured seconds.
Fixture& fixture() {
  static Fixture f;
  return f;
}

// Turns the summed seconds into a mean per iteration and compares that with one run of each tool.
// For example, 1.0 s over 2 iterations is 0.5 s per run, and against a dd time of 0.25 s gives
// vs_dd = 2. The rate counts package bytes only, in units of 1e9, even for from_files, which also
// takes the companion.
void report(benchmark::State& state, double seconds) {
  const Fixture& f = fixture();
  const double per_run = seconds / static_cast<double>(state.iterations());
  state.counters["GB/s"] = static_cast<double>(f.admission.package_bytes) / per_run / 1e9;
  if (f.dd > 0) state.counters["vs_dd"] = per_run / f.dd;
  if (f.b3sum > 0) state.counters["vs_b3sum"] = per_run / f.b3sum;
}

enum class Pass { StrictRead, StageHostLinears, VerifyUnchanged, FromFiles, ValidateMatrices };

// Runs one pass per iteration and sums its wall time by hand. Any failure marks the benchmark as
// skipped and returns at once, so report() never sees a partial sum.
void BM_PackageSource(benchmark::State& state, Pass pass) {
  Fixture& f = fixture();
  if (!f.package.ok()) return state.SkipWithError(f.package.failure.c_str());
  // Opened ahead of the loop for the passes that need an open package, so the cost of opening is
  // not counted in them. StrictRead and FromFiles leave both empty because opening is what they
  // measure.
  std::optional<DravV2PackageReader> reader;
  std::optional<Qwen35DravV2PackageSource> source;
  if (pass == Pass::StageHostLinears || pass == Pass::VerifyUnchanged) {
    auto opened = f.open_reader();
    if (!opened) return state.SkipWithError(opened.error().message().c_str());
    reader.emplace(std::move(*opened));
  }
  if (pass == Pass::ValidateMatrices) {
    auto opened = f.open_source();
    if (!opened) return state.SkipWithError(opened.error().message().c_str());
    source.emplace(std::move(*opened));
  }
  double seconds = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    switch (pass) {
      case Pass::StrictRead: {
        auto opened = f.open_reader();
        if (!opened) return state.SkipWithError(opened.error().message().c_str());
        benchmark::DoNotOptimize(opened->package_id());
        break;
      }
      case Pass::StageHostLinears: {
        DravV2ReaderTensorSource tensors(*reader);
        for (const auto& spec : f.admission.matrices) {
          auto linear = HostDravV2Linear::from_reader(tensors, spec.name);
          if (!linear) return state.SkipWithError(linear.error().message().c_str());
          // Each linear is destroyed before the next is staged, so this loop holds one at a time
          // and its release is part of the measured time.
          benchmark::DoNotOptimize(linear->payload().data());
        }
        break;
      }
      case Pass::VerifyUnchanged:
        if (!reader->verify_unchanged()) return state.SkipWithError("package changed");
        break;
      case Pass::FromFiles: {
        auto opened = f.open_source();
        if (!opened) return state.SkipWithError(opened.error().message().c_str());
        benchmark::DoNotOptimize(opened->tensor_names().data());
        break;
      }
      case Pass::ValidateMatrices:
        for (const auto& spec : f.admission.matrices) {
          if (auto valid = validate_matrix(spec.name, *source->matrix(spec.name)); !valid) {
            return state.SkipWithError(valid.error().message().c_str());
          }
        }
        break;
    }
    // Objects opened inside a case have left scope by here, so their teardown is included.
    seconds += bench::seconds_since(t0);
  }
  report(state, seconds);
}

BENCHMARK_CAPTURE(BM_PackageSource, strict_read, Pass::StrictRead)
    ->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_PackageSource, stage_host_linears, Pass::StageHostLinears)
    ->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_PackageSource, verify_unchanged, Pass::VerifyUnchanged)
    ->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_PackageSource, from_files, Pass::FromFiles)
    ->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_PackageSource, validate_matrices, Pass::ValidateMatrices)
    ->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

QUARVEL_BENCHMARK_MAIN()
