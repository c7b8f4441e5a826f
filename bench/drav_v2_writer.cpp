// Streaming writer throughput on a package of 16 tensors of 4096 × 4096 at three planes
// per tile (about 214 MB with D2), beside a plain sequential write of the same number of
// bytes to the same directory in the same run. `vs_sequential` is writer time / plain
// write time (lower is better; 1 would mean the writer costs nothing beyond the bytes).
// Set QUARVEL_BENCH_DIR to measure another file system (default: the temp directory).
#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "support/gbench_main.hpp"

#include "format/drav_v2_writer.hpp"

namespace quarvel {
namespace {

constexpr std::size_t kTensors = 16;
constexpr std::uint64_t kRows = 4096;
constexpr std::uint64_t kCols = 4096;
constexpr std::uint8_t kPlanes = 3;
constexpr std::size_t kDistinctTiles = 64;  // planes are reused, cycling, to keep memory small

std::string bench_path(const char* leaf) {
  const char* dir = std::getenv("QUARVEL_BENCH_DIR");
  if (dir == nullptr) dir = std::getenv("TMPDIR");
  return std::string(dir != nullptr ? dir : "/tmp") + "/" + leaf + "-" + std::to_string(::getpid());
}

std::vector<std::vector<DravV2Plane>> make_tiles() {
  std::mt19937_64 rng(3);
  std::vector<std::vector<DravV2Plane>> tiles(kDistinctTiles);
  for (auto& tile : tiles) {
    for (std::uint8_t p = 0; p < kPlanes; ++p) {
      std::vector<Trit> trits(256);
      for (std::size_t g = 0; g < 64; ++g) {
        const std::size_t zero = rng() % 4;
        for (std::size_t j = 0; j < 4; ++j) trits[4 * g + j] = j == zero ? 0 : ((rng() & 1) ? 1 : -1);
      }
      tile.push_back(*DravV2Plane::new_with_scale_group_size(std::move(trits), {0x3c00, 0x3800}, 128));
    }
  }
  return tiles;
}

// Seconds for a plain sequential write of `bytes` in 1 MiB chunks, unlinked afterwards.
double sequential_write_seconds(std::uint64_t bytes) {
  const std::string path = bench_path("quarvel-bench-plain");
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::uint8_t> chunk(std::size_t{1} << 20, 0x5a);
  const auto t0 = std::chrono::steady_clock::now();
  for (std::uint64_t left = bytes; left > 0;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
    if (::write(fd, chunk.data(), n) != static_cast<ssize_t>(n)) break;
    left -= n;
  }
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ::close(fd);
  ::unlink(path.c_str());
  return s;
}

void BM_StreamWriter(benchmark::State& state) {
  const DravV2Codec codec(static_cast<DravV2Codec::Value>(state.range(0)));
  const auto tiles = make_tiles();
  std::vector<DravV2StreamTensorSpec> specs;
  for (std::size_t i = 0; i < kTensors; ++i) {
    specs.push_back(*DravV2StreamTensorSpec::new_with_layout("layers." + std::to_string(i) + ".weight", {kRows, kCols},
                                                             DravV2Transform::none()));
  }
  const std::uint64_t tiles_per_tensor = kRows * kCols / 256;
  const std::vector<std::uint8_t> counts(kTensors * tiles_per_tensor, kPlanes);
  const std::string path = bench_path("quarvel-bench-package");
  double writer_seconds = 0, plain_seconds = 0;
  std::uint64_t total = 0;
  for (auto _ : state) {
    auto plan = DravV2PackageStreamPlan::create(codec, specs, counts);
    total = plan->ledger().total_bytes;
    ::unlink(path.c_str());
    auto file = FileWriter::create_new(path, 0600);
    const auto t0 = std::chrono::steady_clock::now();
    auto writer = DravV2PackageStreamWriter::create(std::move(*file), std::move(*plan));
    for (std::uint64_t t = 0; t < counts.size(); ++t) {
      if (!writer->push_planes(tiles[t % kDistinctTiles])) state.SkipWithError("push failed");
    }
    auto done = std::move(*writer).finish();
    writer_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!done) state.SkipWithError("finish failed");
    ::unlink(path.c_str());
    plain_seconds += sequential_write_seconds(total);
  }
  state.counters["package_MB"] = static_cast<double>(total) / 1e6;
  state.counters["writer_MB_per_s"] = static_cast<double>(total) * static_cast<double>(state.iterations()) / writer_seconds / 1e6;
  state.counters["plain_MB_per_s"] = static_cast<double>(total) * static_cast<double>(state.iterations()) / plain_seconds / 1e6;
  state.counters["vs_sequential"] = writer_seconds / plain_seconds;
  state.SetLabel(std::string(codec.debug_name()));
}

BENCHMARK(BM_StreamWriter)->DenseRange(0, 2)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quarvel

QUARVEL_BENCHMARK_MAIN()
