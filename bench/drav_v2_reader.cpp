// Strict reader cost on a package of 16 tensors of 4096 × 4096 at one to three planes per
// tile (about 140 MB with D2), and on a D2 package of one 16384 × 4096 tensor (a token table's
// shape, about 35 MB: checked in stretches like any other, so it spreads over the pool too), beside, in the same run and on the same (cached) file, a plain
// read in 64 KiB pieces hashed with our BLAKE3 (alternated with the open, best against best;
// target: the open takes at most twice as long), a plain read, `b3sum --num-threads 1` and
// `b3sum --num-threads 8` (memory-mapped: its only multithreaded form), and the same read hashed on the pool in 1 MiB pieces:
//   open:    new_strict (two passes, every plane decoded)
//   visit:   visit_packed_tensor over every tensor
//   verify:  verify_unchanged
// Set QUARVEL_BENCH_DIR to measure another file system (default: the temp directory).
#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "support/bench_support.hpp"
#include "tool_timing.hpp"

#include "format/drav_v2_reader.hpp"
#include "format/drav_v2_writer.hpp"
#include "platform/blake3.hpp"

namespace quarvel {
namespace {

struct Shape {
  std::size_t tensors;
  std::uint64_t rows, cols;
  const char* label;
};
constexpr Shape kMany{16, 4096, 4096, ""};
constexpr Shape kOne{1, 16384, 4096, " one tensor"};
constexpr std::size_t kDistinctTiles = 64;  // planes are reused, cycling, to keep memory small

using Clock = std::chrono::steady_clock;
volatile std::uint8_t benchmark_sink = 0;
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

// One package per codec and shape, written once per process.
const std::string& package_path(DravV2Codec codec, const Shape& shape) {
  static std::string paths[6];
  std::string& path = paths[codec + (shape.tensors == 1 ? 3 : 0)];
  if (!path.empty()) return path;
  path = bench_path(std::string("quarvel-bench-reader-") + std::string(codec.debug_name()) +
                    (shape.tensors == 1 ? "-one" : ""));
  const auto tiles = make_tiles();
  std::vector<DravV2StreamTensorSpec> specs;
  for (std::size_t i = 0; i < shape.tensors; ++i) {
    specs.push_back(*DravV2StreamTensorSpec::new_with_layout("layers." + std::to_string(i) + ".weight",
                                                             {shape.rows, shape.cols}, DravV2Transform::none()));
  }
  std::vector<std::uint8_t> counts(shape.tensors * shape.rows * shape.cols / 256);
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

Result<DravV2PackageReader, DravV2PackageReadError> open_package(const std::string& path) {
  auto file = open_read(path, Follow::NoLinks);
  if (!file) return unexpected(DravV2PackageReadError::io_error("open", file.error()));
  return DravV2PackageReader::new_strict(std::move(*file));
}

// A plain read of the file in 64 KiB pieces with each piece hashed by our BLAKE3: the least
// any reader that looks at every byte once must do.
double read_and_hash_seconds(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  std::vector<std::uint8_t> chunk(kDravV2ReadChunk);
  const auto t0 = Clock::now();
  Blake3Hasher h;
  for (ssize_t got; (got = ::read(fd, chunk.data(), chunk.size())) > 0;) h.update(chunk.data(), static_cast<std::size_t>(got));
  benchmark_sink = h.finalize()[0];
  const double s = since(t0);
  ::close(fd);
  return s;
}

// The same read in 1 MiB pieces (sixteen 64 KiB reads each), each piece hashed on the pool.
double read_and_pool_hash_seconds(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  std::vector<std::uint8_t> piece(16 * kDravV2ReadChunk);
  const auto t0 = Clock::now();
  Blake3Hasher h;
  for (;;) {
    std::size_t have = 0;
    for (ssize_t got; have < piece.size() && (got = ::read(fd, piece.data() + have, kDravV2ReadChunk)) > 0;) {
      have += static_cast<std::size_t>(got);
    }
    if (have == 0) break;
    h.update_parallel(std::span<const std::uint8_t>(piece.data(), have));
  }
  benchmark_sink = h.finalize()[0];
  const double s = since(t0);
  ::close(fd);
  return s;
}

struct Counter final : DravV2PlaneVisitor {
  std::uint64_t trits = 0;
  void visit_plane(const DravV2PlaneView& p) override { trits += p.trits.size(); }
};

void run_codec(bench::Report& report, DravV2Codec codec, const Shape& shape) {
  const std::string& path = package_path(codec, shape);
  const std::string name = std::string(codec.debug_name()) + shape.label;
  auto size = stat_identity(path);
  const double mb = size ? static_cast<double>(size->size) / 1e6 : 0.0;
  auto first = open_package(path);
  if (!first) {
    report.fail("open " + name + ": " + first.error().message());
    return;
  }
  const auto open = bench::alternate(
      [&] { return bench::best_seconds([&] { (void)open_package(path); }, 2, bench::WarmUp::Yes); },
      [&] { return bench::best_seconds([&] { (void)read_and_hash_seconds(path); }, 2, bench::WarmUp::Yes); });
  const double plain = bench::sequential_read_seconds(path);
  const double b3 = bench::b3sum_seconds({path}, 1);
  const double b3_8 = bench::b3sum_seconds({path}, 8);
  const double pooled = bench::best_seconds([&] { (void)read_and_pool_hash_seconds(path); }, 3, bench::WarmUp::Yes);
  Counter counter;
  const double visit = bench::best_seconds(
      [&] {
        for (const auto& t : first->tensors()) (void)first->visit_packed_tensor(t.name, counter);
      },
      2, bench::WarmUp::Yes);
  const double verify = bench::best_seconds([&] { (void)first->verify_unchanged(); }, 2, bench::WarmUp::Yes);
  std::printf("%-4s %6.1f MB: open %8.1f ms, read + BLAKE3 %7.1f ms, plain read %6.1f ms, b3sum %7.1f ms, b3sum 8 threads %6.1f ms, "
              "read + pool BLAKE3 %6.1f ms, visit %8.1f ms, verify %7.1f ms\n",
              name.c_str(), mb, open.ours * 1e3, open.anchor * 1e3, plain * 1e3, b3 * 1e3, b3_8 * 1e3, pooled * 1e3, visit * 1e3, verify * 1e3);
  if (shape.tensors == 1) {
    report.ratio("strict open / (read + BLAKE3 of the file), " + name, open.ours / open.anchor);
  } else {
    report.ratio("strict open / (read + BLAKE3 of the file), " + name, open.ours / open.anchor,
                 bench::Report::Want::AtMost, 2.0);
  }
  report.ratio("visit every tensor / (read + BLAKE3), " + name, visit / open.anchor);
  report.ratio("verify_unchanged / (read + BLAKE3), " + name, verify / open.anchor);
}

}  // namespace
}  // namespace quarvel

int main() {
  quarvel::bench::Report report;
  for (const auto v : {quarvel::DravV2Codec::D2, quarvel::DravV2Codec::B3, quarvel::DravV2Codec::S34}) {
    quarvel::run_codec(report, quarvel::DravV2Codec(v), quarvel::kMany);
  }
  quarvel::run_codec(report, quarvel::DravV2Codec(quarvel::DravV2Codec::D2), quarvel::kOne);
  return report.finish();
}
