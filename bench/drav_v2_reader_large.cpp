// The strict open and verify_unchanged of a package past a gigabyte, in the page cache: B3,
// twelve layers of the pinned model's matrices (5120 hidden, 17408 feed-forward, linear and
// full attention in its three-to-one pattern) at about 1.4 planes a tile, a few small and
// ragged tensors beside them. The floor such a
// reading can reach is the file read from the cache and hashed on every core, so each is
// timed in alternation (best against best) with `b3sum --num-threads 8` of the same file
// (memory-mapped: its multithreaded form), with a plain 64 KiB read and one-thread b3sum
// beside them. Also printed: the BLAKE3 path in use, how many times each call read the file
// (rchar over the length) and the peak resident set each reached above what it started from.
// Set QUARVEL_BENCH_DIR to measure another file system (default: the temp directory).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "baselines.hpp"
#include "support/bench_support.hpp"
#include "tool_timing.hpp"

#include "format/drav_v2_reader.hpp"
#include "format/drav_v2_writer.hpp"
#include "platform/blake3.hpp"
#include "platform/parallel.hpp"

namespace quarvel {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kDistinctTiles = 61;  // planes are reused, cycling, to keep memory small

struct Matrix {
  const char* role;
  std::vector<std::uint64_t> shape;
};

std::string bench_path() {
  const char* dir = std::getenv("QUARVEL_BENCH_DIR");
  if (dir == nullptr) dir = std::getenv("TMPDIR");
  return std::string(dir != nullptr ? dir : "/tmp") + "/quarvel-bench-reader-large-" + std::to_string(::getpid());
}

// One to three planes a tile, three tiles in four of one plane: about 1.4 a tile, near a
// compact profile's 1.25.
std::vector<std::vector<DravV2Plane>> make_tiles() {
  std::mt19937_64 rng(5);
  std::vector<std::vector<DravV2Plane>> tiles(kDistinctTiles);
  for (std::size_t i = 0; i < tiles.size(); ++i) {
    const std::size_t planes = i % 4 != 3 ? 1 : (i % 8 == 3 ? 2 : 3);
    for (std::size_t p = 0; p < planes; ++p) {
      std::vector<Trit> trits(256);
      for (auto& t : trits) t = static_cast<Trit>(static_cast<int>(rng() % 3) - 1);
      const auto scale = static_cast<std::uint16_t>(0x2000 + rng() % 0x1000);
      tiles[i].push_back(*DravV2Plane::new_with_scale_group_size(std::move(trits), {scale, scale}, 128));
    }
  }
  return tiles;
}

// The package, or the reason it could not be written.
std::string write_package(const std::string& path) {
  // The pinned model's layers: three linear-attention layers to one of full attention, whose
  // two small projections (48 × 5120, some 70 KB each) sit between the large bodies as they do
  // in the real packages.
  const std::vector<Matrix> mlp = {{"mlp.gate_proj", {17408, 5120}}, {"mlp.up_proj", {17408, 5120}},
                                   {"mlp.down_proj", {5120, 17408}}};
  const std::vector<Matrix> full = {{"self_attn.q_proj", {12288, 5120}}, {"self_attn.k_proj", {1024, 5120}},
                                    {"self_attn.v_proj", {1024, 5120}}, {"self_attn.o_proj", {5120, 6144}}};
  const std::vector<Matrix> linear = {{"linear_attn.in_proj_qkv", {10240, 5120}}, {"linear_attn.in_proj_z", {6144, 5120}},
                                      {"linear_attn.in_proj_b", {48, 5120}}, {"linear_attn.in_proj_a", {48, 5120}},
                                      {"linear_attn.out_proj", {5120, 6144}}};
  std::vector<DravV2StreamTensorSpec> specs;
  for (int l = 0; l < 12; ++l) {
    const auto add = [&](const std::vector<Matrix>& ms) {
      for (const Matrix& m : ms) {
        specs.push_back(*DravV2StreamTensorSpec::new_with_layout(
            "model.layers." + std::to_string(l) + "." + m.role + ".weight", m.shape, DravV2Transform::none()));
      }
    };
    add(mlp);
    add(l % 4 == 3 ? full : linear);
  }
  // Small and ragged ones, which take other paths through the reader.
  specs.push_back(*DravV2StreamTensorSpec::new_with_layout("model.norm.ragged", {3, 1001}, DravV2Transform::none()));
  specs.push_back(*DravV2StreamTensorSpec::new_with_layout("model.tiny", {256}, DravV2Transform::none()));
  specs.push_back(*DravV2StreamTensorSpec::new_with_layout("model.side.ragged", {700, 801}, DravV2Transform::none()));
  const auto tiles = make_tiles();
  std::vector<std::uint8_t> counts;
  for (const auto& s : specs) {
    std::uint64_t c = 1;
    for (const std::uint64_t d : s.shape) c *= d;
    for (std::uint64_t t = 0; t < (c + 255) / 256; ++t) {
      counts.push_back(static_cast<std::uint8_t>(tiles[counts.size() % kDistinctTiles].size()));
    }
  }
  auto plan = DravV2PackageStreamPlan::create(DravV2Codec::B3, specs, counts);
  if (!plan) return plan.error().message();
  ::unlink(path.c_str());
  auto file = FileWriter::create_new(path, 0600);
  if (!file) return file.error().message();
  auto writer = DravV2PackageStreamWriter::create(std::move(*file), std::move(*plan));
  if (!writer) return writer.error().message();
  std::size_t t = 0;
  for (const auto& s : specs) {
    std::uint64_t c = 1;
    for (const std::uint64_t d : s.shape) c *= d;
    const std::uint64_t n = (c + 255) / 256;
    for (std::uint64_t i = 0; i < n; ++i, ++t) {
      const auto& full = tiles[t % kDistinctTiles];
      if (i + 1 == n && c % 256 != 0) {
        // A ragged tile: the same trits cut to its length.
        std::vector<DravV2Plane> cut;
        for (const DravV2Plane& p : full) {
          std::vector<Trit> trits(p.trits().begin(), p.trits().begin() + static_cast<std::ptrdiff_t>(c % 256));
          std::vector<std::uint16_t> scales(p.scales().begin(), p.scales().begin() + (c % 256 + 127) / 128);
          cut.push_back(*DravV2Plane::new_with_scale_group_size(std::move(trits), std::move(scales), 128));
        }
        if (auto r = writer->push_planes(cut); !r) return r.error().message();
      } else if (auto r = writer->push_planes(full); !r) {
        return r.error().message();
      }
    }
  }
  if (auto done = std::move(*writer).finish(); !done) return done.error().message();
  return {};
}

Result<DravV2PackageReader, DravV2PackageReadError> open_package(const std::string& path) {
  auto file = open_read(path, Follow::NoLinks);
  if (!file) return unexpected(DravV2PackageReadError::io_error("open", file.error()));
  return DravV2PackageReader::new_strict(std::move(*file));
}

// What one call cost beyond its time: the times it read the file, its peak above the start.
struct Footprint {
  double reads = 0, peak_mib = 0;
};

template <class F>
Footprint footprint(double length, F&& f) {
  const double rss = [] {
    std::FILE* s = std::fopen("/proc/self/statm", "r");
    long pages = 0, resident = 0;
    if (s != nullptr) {
      if (std::fscanf(s, "%ld %ld", &pages, &resident) != 2) resident = 0;
      std::fclose(s);
    }
    return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
  }();
  const bool reset = bench::reset_peak_rss();
  const auto before = bench::process_io_bytes();
  f();
  const auto after = bench::process_io_bytes();
  return {static_cast<double>(after.read - before.read) / length, reset ? bench::peak_rss_mib() - rss : -1.0};
}

}  // namespace
}  // namespace quarvel

int main() {
  using namespace quarvel;
  bench::Report report;
  const std::string path = bench_path();
  const auto t0 = Clock::now();
  if (const std::string failure = write_package(path); !failure.empty()) {
    report.fail("write the package: " + failure);
    ::unlink(path.c_str());
    return report.finish();
  }
  const double written = bench::seconds_since(t0);
  auto size = stat_identity(path);
  const double length = size ? static_cast<double>(size->size) : 0.0;
  const std::string isa(blake3_path_name(blake3_active_path()));
  std::printf("package: %.3f GB, B3, written in %.1f s; BLAKE3 path %s; %zu pool workers\n", length / 1e9, written,
              isa.c_str(), parallel_concurrency());

  auto reader = open_package(path);
  if (!reader) {
    report.fail("open: " + reader.error().message());
    ::unlink(path.c_str());
    return report.finish();
  }
  if (auto same = reader->verify_unchanged(); !same) report.fail("verify_unchanged: " + same.error().message());
  const Footprint open_cost = footprint(length, [&] { (void)open_package(path); });
  const Footprint verify_cost = footprint(length, [&] { (void)reader->verify_unchanged(); });

  const auto open = bench::alternate([&] { return bench::best_seconds([&] { (void)open_package(path); }, 1, bench::WarmUp::No); },
                                     [&] { return bench::command_seconds(bench::b3sum_command({path}, 8)); });
  const auto verify = bench::alternate(
      [&] { return bench::best_seconds([&] { (void)reader->verify_unchanged(); }, 1, bench::WarmUp::No); },
      [&] { return bench::command_seconds(bench::b3sum_command({path}, 8)); });
  const double b3_8 = std::min(open.anchor, verify.anchor);
  const double plain = bench::sequential_read_seconds(path);
  const double b3_1 = bench::command_seconds(bench::b3sum_command({path}, 1));
  const auto gbs = [&](double s) { return s > 0 ? length / s / 1e9 : 0.0; };
  std::printf("strict open      %7.1f ms (%5.2f GB/s), read the file %.2f times, peak +%.0f MiB\n", open.ours * 1e3,
              gbs(open.ours), open_cost.reads, open_cost.peak_mib);
  std::printf("verify_unchanged %7.1f ms (%5.2f GB/s), read the file %.2f times, peak +%.0f MiB\n", verify.ours * 1e3,
              gbs(verify.ours), verify_cost.reads, verify_cost.peak_mib);
  std::printf("b3sum --num-threads 8 %7.1f ms (%5.2f GB/s), plain 64 KiB read %7.1f ms (%5.2f GB/s), "
              "b3sum --num-threads 1 --no-mmap %7.1f ms (%5.2f GB/s)\n",
              b3_8 * 1e3, gbs(b3_8), plain * 1e3, gbs(plain), b3_1 * 1e3, gbs(b3_1));
  ::unlink(path.c_str());
  if (b3_8 <= 0) report.fail("b3sum did not run");
  report.ratio("strict open / b3sum --num-threads 8, BLAKE3 " + isa, open.ours / open.anchor);
  report.ratio("verify_unchanged / b3sum --num-threads 8, BLAKE3 " + isa, verify.ours / verify.anchor);
  report.ratio("strict open / plain read, BLAKE3 " + isa, open.ours / plain);
  report.ratio("verify_unchanged / plain read, BLAKE3 " + isa, verify.ours / plain);
  return report.finish();
}
