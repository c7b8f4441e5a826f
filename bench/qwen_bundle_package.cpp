// The three passes a bundle-profile load makes over its package: the strict open (two
// passes), the staging of every matrix as a host linear (one pass of the tensors' bytes)
// and the unchanged check after the weights (one pass), each beside a plain sequential read
// of the same file in this run, as a ratio. The package holds 48 matrices of the pinned
// feed-forward shape (17408 × 5120), S34, one plane per tile, about 0.9 GB; a bundle of the
// pinned model is about five times larger and scales linearly.
#include "support/gbench_main.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tool_timing.hpp"
#include "format/drav_v2_reader.hpp"
#include "nn/layers/host_drav_v2_linear.hpp"
#include "platform/fs.hpp"
#include "synthetic_package.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quarvel;

constexpr std::uint64_t kMatrices = 48;

using quarvel::bench::seconds_since;

bench::SyntheticPackage& package() {
  static bench::SyntheticPackage p("quarvel-bench-bundle", kMatrices);
  return p;
}

// A plain sequential read of the package in 64 KiB chunks, best of three.
double read_seconds() {
  static const double seconds = quarvel::bench::sequential_read_seconds(package().file.string());
  return seconds;
}

Result<DravV2PackageReader, DravV2PackageReadError> open_package() {
  auto file = open_read(package().file.string(), Follow::NoLinks);
  if (!file) std::abort();
  return DravV2PackageReader::new_strict(std::move(*file));
}

enum class Pass { StrictOpen, StageMatrices, VerifyUnchanged };

void BM_BundlePackagePass(benchmark::State& state, Pass pass) {
  if (!package().ok()) {
    state.SkipWithError(package().failure.c_str());
    return;
  }
  const double read = read_seconds();  // also warms the page cache
  double total = 0;
  std::int64_t runs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::optional<DravV2PackageReader> reader;
    if (pass != Pass::StrictOpen) {
      auto opened = open_package();
      if (!opened) {
        state.SkipWithError(opened.error().message().c_str());
        return;
      }
      reader.emplace(std::move(*opened));
    }
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    switch (pass) {
      case Pass::StrictOpen: {
        auto opened = open_package();
        if (!opened) {
          state.SkipWithError(opened.error().message().c_str());
          return;
        }
        benchmark::DoNotOptimize(opened->package_id());
        break;
      }
      case Pass::StageMatrices: {
        DravV2ReaderTensorSource source(*reader);
        for (const IndexedTensor& t : reader->tensors()) {
          auto linear = HostDravV2Linear::from_reader(source, t.name);
          if (!linear) {
            state.SkipWithError(linear.error().message().c_str());
            return;
          }
          benchmark::DoNotOptimize(linear->payload().data());
        }
        break;
      }
      case Pass::VerifyUnchanged:
        if (!reader->verify_unchanged()) {
          state.SkipWithError("package changed");
          return;
        }
        break;
    }
    total += seconds_since(t0);
    ++runs;
  }
  const double per_run = total / static_cast<double>(runs);
  const auto bytes = static_cast<double>(fs::file_size(package().file));
  state.counters["GB/s"] = bytes / per_run / 1e9;
  state.counters["x_read_time"] = per_run / read;
}
BENCHMARK_CAPTURE(BM_BundlePackagePass, strict_open, Pass::StrictOpen)
    ->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_BundlePackagePass, stage_matrices, Pass::StageMatrices)
    ->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_BundlePackagePass, verify_unchanged, Pass::VerifyUnchanged)
    ->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

QUARVEL_BENCHMARK_MAIN()
