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

#include "format/drav_v2_reader.hpp"
#include "format/drav_v2_writer.hpp"
#include "nn/layers/host_drav_v2_linear.hpp"
#include "platform/fs.hpp"
#include "platform/half.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quarvel;

constexpr std::uint64_t kMatrices = 48;
constexpr std::uint64_t kRows = 17408;
constexpr std::uint64_t kCols = 5120;

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

struct BenchPackage {
  fs::path dir;
  fs::path file;
  bool ok = false;

  BenchPackage() {
    dir = fs::temp_directory_path() / ("quarvel-bench-bundle-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    file = dir / "compact.qdrav2";
    std::vector<DravV2StreamTensorSpec> specs;
    for (std::uint64_t i = 0; i < kMatrices; ++i) {
      auto spec = DravV2StreamTensorSpec::new_with_layout("m." + std::to_string(100 + i), {kRows, kCols},
                                                          DravV2Transform::none());
      if (!spec) return;
      specs.push_back(std::move(*spec));
    }
    const std::uint64_t tiles = kMatrices * kRows * kCols / 256;
    std::uint64_t counted = 0;
    auto one = [&]() -> std::optional<std::uint8_t> {
      if (counted == tiles) return std::nullopt;
      ++counted;
      return 1;
    };
    auto plan = DravV2PackageStreamPlan::create(DravV2Codec::S34, std::move(specs), one);
    if (!plan) return;
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return;
    auto writer = DravV2PackageStreamWriter::create(FileWriter(fd), std::move(*plan));
    if (!writer) return;
    std::vector<Trit> trits(256);
    for (std::size_t i = 0; i < 256; ++i) trits[i] = i % 4 == 0 ? 0 : (i % 3 == 0 ? -1 : 1);
    const std::uint16_t scale = f32_to_f16_bits(1.0f / 1024);
    auto plane = DravV2Plane::new_with_scale_group_size(trits, {scale, scale}, 128);
    if (!plane) return;
    for (std::uint64_t t = 0; t < tiles; ++t) {
      if (!writer->push_planes(std::span<const DravV2Plane>(&*plane, 1))) return;
    }
    ok = static_cast<bool>(std::move(*writer).finish());
  }
  ~BenchPackage() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

BenchPackage& package() {
  static BenchPackage p;
  return p;
}

// A plain sequential read of the package in 64 KiB chunks, best of three.
double read_seconds() {
  static double cached = 0;
  if (cached > 0) return cached;
  std::vector<char> buf(65536);
  for (int i = 0; i < 3; ++i) {
    const int fd = ::open(package().file.c_str(), O_RDONLY);
    const auto t0 = std::chrono::steady_clock::now();
    while (::read(fd, buf.data(), buf.size()) > 0) {
    }
    const double s = seconds_since(t0);
    ::close(fd);
    cached = (i == 0 || s < cached) ? s : cached;
  }
  return cached;
}

Result<DravV2PackageReader, DravV2PackageReadError> open_package() {
  auto file = open_read(package().file.string(), Follow::NoLinks);
  if (!file) std::abort();
  return DravV2PackageReader::new_strict(std::move(*file));
}

enum class Pass { StrictOpen, StageMatrices, VerifyUnchanged };

void BM_BundlePackagePass(benchmark::State& state, Pass pass) {
  if (!package().ok) {
    state.SkipWithError("could not write the benchmark package");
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
