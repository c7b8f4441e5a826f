// The ONNX bundle file layer beside the system tools on the same files in the same run:
// - `copy_sync_streaming` of 1 GiB (what staging does with weights.bin) against `cp`
//   followed by `sync` of the copy;
// - `read_regular_bounded` of 256 MiB (a graph file under its ceiling) against `dd` into
//   /dev/null.
// Both need the files on disk; without enough free space the benchmark says so and skips.
#include <benchmark/benchmark.h>

#include "support/gbench_main.hpp"
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tool_timing.hpp"
#include "onnx/bundle/onnx_bundle_files.hpp"

namespace {

using quarvel::OnnxBundleFiles;

constexpr std::uint64_t kCopyBytes = std::uint64_t{1} << 30;
constexpr std::uint64_t kReadBytes = std::uint64_t{256} << 20;

using quarvel::bench::seconds_since;

std::string temp_path(const std::string& stem) {
  return (std::filesystem::temp_directory_path() / (stem + std::to_string(::getpid()))).string();
}

bool enough_disk(std::uint64_t bytes) {
  struct statvfs s;
  if (::statvfs(std::filesystem::temp_directory_path().c_str(), &s) != 0) return false;
  return static_cast<std::uint64_t>(s.f_bavail) * s.f_frsize > bytes;
}

// A file of `bytes` non-zero bytes, written once.
void make_source(const std::string& path, std::uint64_t bytes) {
  std::vector<char> chunk(1 << 20);
  for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 131 + 17);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  for (std::uint64_t done = 0; done < bytes; done += chunk.size()) out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
}

// Best of three runs of a shell command; 0 when it fails.
double command_seconds(const std::string& cmd, const std::string& cleanup = {}) {
  double best = 1e30;
  for (int i = 0; i < 3; ++i) {
    if (!cleanup.empty()) std::filesystem::remove(cleanup);
    const auto t0 = std::chrono::steady_clock::now();
    if (std::system(cmd.c_str()) != 0) return 0;
    best = std::min(best, seconds_since(t0));
  }
  return best;
}

void BM_CopySyncStreaming(benchmark::State& state) {
  if (!enough_disk(3 * kCopyBytes)) {
    state.SkipWithError("not enough free disk in the temporary directory for 3 x 1 GiB");
    return;
  }
  const std::string src = temp_path("quarvel-bench-copy-src-");
  const std::string dst = temp_path("quarvel-bench-copy-dst-");
  make_source(src, kCopyBytes);
  double total = 0;
  std::int64_t runs = 0;
  for (auto _ : state) {
    std::filesystem::remove(dst);
    const auto t0 = std::chrono::steady_clock::now();
    auto r = OnnxBundleFiles::copy_sync_streaming(src, dst, kCopyBytes, "external weights");
    total += seconds_since(t0);
    ++runs;
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
  if (runs > 0) {
    const double per_run = total / static_cast<double>(runs);
    state.SetBytesProcessed(static_cast<std::int64_t>(kCopyBytes) * runs);
    if (const double cp = command_seconds("cp '" + src + "' '" + dst + "' && sync '" + dst + "'", dst); cp > 0) {
      state.counters["x_cp_sync"] = per_run / cp;
    }
  }
  std::filesystem::remove(src);
  std::filesystem::remove(dst);
}

void BM_ReadRegularBounded(benchmark::State& state) {
  if (!enough_disk(2 * kReadBytes)) {
    state.SkipWithError("not enough free disk in the temporary directory for 2 x 256 MiB");
    return;
  }
  const std::string src = temp_path("quarvel-bench-read-");
  make_source(src, kReadBytes);
  double total = 0;
  std::int64_t runs = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = OnnxBundleFiles::read_regular_bounded(src, kReadBytes, "language graph");
    benchmark::DoNotOptimize(r);
    total += seconds_since(t0);
    ++runs;
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
  if (runs > 0) {
    const double per_run = total / static_cast<double>(runs);
    state.SetBytesProcessed(static_cast<std::int64_t>(kReadBytes) * runs);
    if (const double dd = command_seconds("dd if='" + src + "' of=/dev/null bs=1M status=none"); dd > 0) {
      state.counters["x_dd"] = per_run / dd;
    }
  }
  std::filesystem::remove(src);
}

BENCHMARK(BM_CopySyncStreaming)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ReadRegularBounded)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

QUARVEL_BENCHMARK_MAIN()