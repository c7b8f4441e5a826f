// BLAKE3 throughput of every compression path, beside a memcpy of the same bytes and
// Debian's b3sum on one thread over the same file, all measured in this run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/blake3.hpp"

namespace {

using quarvel::Blake3Path;

std::vector<std::uint8_t>& input(std::size_t len) {
  static std::map<std::size_t, std::vector<std::uint8_t>> inputs;
  auto& v = inputs[len];
  if (v.size() != len) {
    v.resize(len);
    std::uint32_t x = 0x9e3779b9u;
    for (auto& b : v) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      b = static_cast<std::uint8_t>(x);
    }
  }
  return v;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Best of a few memcpy runs of the same bytes.
double memcpy_seconds(std::size_t len) {
  static std::map<std::size_t, double> cache;
  if (auto it = cache.find(len); it != cache.end()) return it->second;
  std::vector<std::uint8_t> dst(len);
  const auto& src = input(len);
  double best = 1e30;
  for (int i = 0; i < 5; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    std::memcpy(dst.data(), src.data(), len);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
    best = std::min(best, seconds_since(t0));
  }
  return cache[len] = best;
}

// Best of three single-threaded b3sum runs over the input written to a file; 0 when b3sum
// is not installed. Includes its process start; see b3sum_hash_seconds.
double b3sum_seconds(std::size_t len) {
  static std::map<std::size_t, double> cache;
  if (auto it = cache.find(len); it != cache.end()) return it->second;
  const auto path = std::filesystem::temp_directory_path() / ("quarvel-bench-b3-" + std::to_string(len));
  {
    std::ofstream f(path, std::ios::binary);
    const auto& v = input(len);
    f.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size()));
  }
  const std::string cmd = "b3sum --num-threads 1 --no-names '" + path.string() + "' > /dev/null 2>&1";
  double best = 0;
  for (int i = 0; i < 3; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    if (std::system(cmd.c_str()) != 0) {
      best = 0;
      break;
    }
    const double s = seconds_since(t0);
    best = (i == 0 || s < best) ? s : best;
  }
  std::filesystem::remove(path);
  return cache[len] = best;
}

// b3sum's hashing time alone: the run over the input less a run over an empty file.
double b3sum_hash_seconds(std::size_t len) {
  const double full = b3sum_seconds(len);
  if (full <= 0) return 0;
  return std::max(full - b3sum_seconds(0), 1e-9);
}

void BM_Blake3(benchmark::State& state, Blake3Path path) {
  if (!quarvel::blake3_force_path(path)) {
    state.SkipWithError("path not available on this machine");
    return;
  }
  const std::size_t len = static_cast<std::size_t>(state.range(0));
  const auto& data = input(len);
  double total = 0;
  std::int64_t runs = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto d = quarvel::blake3_hash(data);
    benchmark::DoNotOptimize(d);
    total += seconds_since(t0);
    ++runs;
  }
  quarvel::blake3_reset_path();
  const double per_run = total / static_cast<double>(runs);
  state.SetBytesProcessed(static_cast<std::int64_t>(len) * runs);
  state.counters["GB/s"] = static_cast<double>(len) / per_run / 1e9;
  state.counters["x_memcpy_time"] = per_run / memcpy_seconds(len);
  if (const double b3 = b3sum_hash_seconds(len); b3 > 0) state.counters["x_b3sum_time"] = per_run / b3;
}

void BM_Memcpy(benchmark::State& state) {
  const std::size_t len = static_cast<std::size_t>(state.range(0));
  const auto& src = input(len);
  std::vector<std::uint8_t> dst(len);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), len);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(len) * state.iterations());
}

constexpr std::int64_t kMiB = 1 << 20;

BENCHMARK_CAPTURE(BM_Blake3, portable, Blake3Path::Portable)->Arg(kMiB)->Arg(256 * kMiB)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Blake3, sse41, Blake3Path::Sse41)->Arg(kMiB)->Arg(256 * kMiB)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Blake3, avx2, Blake3Path::Avx2)->Arg(kMiB)->Arg(256 * kMiB)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Blake3, neon, Blake3Path::Neon)->Arg(kMiB)->Arg(256 * kMiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Memcpy)->Arg(kMiB)->Arg(256 * kMiB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
