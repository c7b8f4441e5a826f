// Strict reader cost on a package of 16 tensors of 4096 × 4096 at one to three planes per
// tile (about 150 MB with D2), beside, in the same run and on the same (cached) file, a
// plain sequential read in 64 KiB chunks and `b3sum --num-threads 1`:
//   open:    new_strict (two passes, every plane decoded)   vs_read, vs_b3sum
//   visit:   visit_packed_tensor over every tensor           decode_MB_per_s, vs_read
//   verify:  verify_unchanged                               vs_read, vs_b3sum
// Ratios are our time / the baseline's time (lower is better). Set QUARVEL_BENCH_DIR to
// measure another file system (default: the temp directory).
#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "format/drav_v2_reader.hpp"
#include "format/drav_v2_writer.hpp"

namespace quarvel {
namespace {

constexpr std::size_t kTensors = 16;
constexpr std::uint64_t kRows = 4096;
constexpr std::uint64_t kCols = 4096;
constexpr std::size_t kDistinctTiles = 64;  // planes are reused, cycling, to keep memory small

using Clock = std::chrono::steady_clock;
double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

std::string bench_path(const std::string& leaf) {
  const char* dir = std::getenv("QUARVEL_BENCH_DIR");
  if (dir == nullptr) dir = std::getenv("TMPDIR");
  return std::string(dir != nullptr ? dir : "/tmp") + "/" + leaf + "-" + std::to_string(::getpid());
}

std::vector<std::vector<DravV2Plane>> make_tiles() {
  std::mt19937_64 rng(3);
  std::vector<std::vector<DravV2Plane>> tiles(kDistinctTiles);
  for (std::size_t i = 0; i < tiles.size(); ++i) {
    for (std::size_t p = 0; p < 1 + i % 3; ++p) {
      std::vector<Trit> trits(256);
      for (std::size_t g = 0; g < 64; ++g) {
        const std::size_t zero = rng() % 4;
        for (std::size_t j = 0; j < 4; ++j) trits[4 * g + j] = j == zero ? 0 : ((rng() & 1) ? 1 : -1);
      }
      tiles[i].push_back(*DravV2Plane::new_with_scale_group_size(std::move(trits), {0x3c00, 0x3800}, 128));
    }
  }
  return tiles;
}

// One package per codec, written once per process.
const std::string& package_path(DravV2Codec codec) {
  static std::string paths[3];
  std::string& path = paths[codec];
  if (!path.empty()) return path;
  path = bench_path(std::string("quarvel-bench-reader-") + std::string(codec.debug_name()));
  const auto tiles = make_tiles();
  std::vector<DravV2StreamTensorSpec> specs;
  for (std::size_t i = 0; i < kTensors; ++i) {
    specs.push_back(*DravV2StreamTensorSpec::new_with_layout("layers." + std::to_string(i) + ".weight", {kRows, kCols},
                                                             DravV2Transform::none()));
  }
  std::vector<std::uint8_t> counts(kTensors * kRows * kCols / 256);
  for (std::size_t t = 0; t < counts.size(); ++t) counts[t] = static_cast<std::uint8_t>(tiles[t % kDistinctTiles].size());
  auto plan = DravV2PackageStreamPlan::create(codec, specs, counts);
  ::unlink(path.c_str());
  auto writer = DravV2PackageStreamWriter::create(std::move(*FileWriter::create_new(path, 0600)), std::move(*plan));
  for (std::size_t t = 0; t < counts.size(); ++t) (void)writer->push_planes(tiles[t % kDistinctTiles]);
  (void)std::move(*writer).finish();
  std::atexit([] {
    for (const auto& p : paths) {
      if (!p.empty()) ::unlink(p.c_str());
    }
  });
  return path;
}

double plain_read_seconds(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  std::vector<std::uint8_t> chunk(kDravV2ReadChunk);
  const auto t0 = Clock::now();
  while (::read(fd, chunk.data(), chunk.size()) > 0) {
  }
  const double s = since(t0);
  ::close(fd);
  return s;
}

double b3sum_seconds(const std::string& path) {
  const auto t0 = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::execlp("b3sum", "b3sum", "--num-threads", "1", "--no-mmap", path.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  const double s = since(t0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? s : 0.0;
}

Result<DravV2PackageReader, DravV2PackageReadError> open_package(const std::string& path) {
  auto file = open_read(path, Follow::NoLinks);
  if (!file) return unexpected(DravV2PackageReadError::io_error("open", file.error()));
  return DravV2PackageReader::new_strict(std::move(*file));
}

void report(benchmark::State& state, DravV2Codec codec, const std::string& path, double ours) {
  const double n = static_cast<double>(state.iterations());
  double plain = 0, b3 = 0;
  for (std::int64_t i = 0; i < state.iterations(); ++i) {
    plain += plain_read_seconds(path);
    b3 += b3sum_seconds(path);
  }
  auto size = stat_identity(path);
  const double bytes = size ? static_cast<double>(size->size) : 0.0;
  state.counters["package_MB"] = bytes / 1e6;
  state.counters["MB_per_s"] = bytes * n / ours / 1e6;
  state.counters["vs_read"] = ours / plain;
  if (b3 > 0) state.counters["vs_b3sum"] = ours / b3;
  state.SetLabel(std::string(codec.debug_name()));
}

void BM_OpenStrict(benchmark::State& state) {
  const DravV2Codec codec(static_cast<DravV2Codec::Value>(state.range(0)));
  const std::string& path = package_path(codec);
  double ours = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto reader = open_package(path);
    ours += since(t0);
    if (!reader) state.SkipWithError(reader.error().message().c_str());
  }
  report(state, codec, path, ours);
}

struct Counter final : DravV2PlaneVisitor {
  std::uint64_t trits = 0;
  void visit_plane(const DravV2PlaneView& p) override { trits += p.trits.size(); }
};

void BM_VisitEveryTensor(benchmark::State& state) {
  const DravV2Codec codec(static_cast<DravV2Codec::Value>(state.range(0)));
  const std::string& path = package_path(codec);
  auto reader = open_package(path);
  if (!reader) return state.SkipWithError(reader.error().message().c_str());
  double ours = 0;
  Counter counter;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (const auto& t : reader->tensors()) {
      if (!reader->visit_packed_tensor(t.name, counter)) state.SkipWithError("visit failed");
    }
    ours += since(t0);
  }
  benchmark::DoNotOptimize(counter.trits);
  state.counters["payload_MB"] = static_cast<double>(reader->package_ledger().payload_bytes) / 1e6;
  state.counters["decode_Mtrit_per_s"] = static_cast<double>(counter.trits) / ours / 1e6;
  report(state, codec, path, ours);
}

void BM_VerifyUnchanged(benchmark::State& state) {
  const DravV2Codec codec(static_cast<DravV2Codec::Value>(state.range(0)));
  const std::string& path = package_path(codec);
  auto reader = open_package(path);
  if (!reader) return state.SkipWithError(reader.error().message().c_str());
  double ours = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (!reader->verify_unchanged()) state.SkipWithError("verify failed");
    ours += since(t0);
  }
  report(state, codec, path, ours);
}

BENCHMARK(BM_OpenStrict)->DenseRange(0, 2)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VisitEveryTensor)->DenseRange(0, 2)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VerifyUnchanged)->DenseRange(0, 2)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quarvel

BENCHMARK_MAIN();
