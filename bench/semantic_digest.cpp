// The semantic digest of packaged tiles against hashing the same number of bytes in one
// piece per tile: what the per-plane conversion and the small field writes cost.
#include "support/gbench_main.hpp"

#include <chrono>
#include <random>
#include <vector>

#include "format/drav_v2_semantic.hpp"

namespace {

using namespace quarvel;

// At 308 bytes a tile, one pass hashes 4096 × 308 = 1,261,568 bytes.
constexpr std::size_t kTiles = 4096;
// Tile header (24) + plane index and length (16) + 256 trits + scale count (8) + 2 scales (4).
constexpr std::size_t kBytesPerTile = 24 + 16 + 256 + 8 + 4;

// One tile's input, reused for every tile. Two scales cover 256 trits because the hasher is built
// with group size 128. The fixed seed repeats the same values in each run.
struct Data {
  std::vector<Trit> trits;
  std::vector<std::uint16_t> scales = {0x3c00, 0x3800};
  std::vector<std::uint8_t> raw;
  Data() : trits(256), raw(kBytesPerTile) {
    std::mt19937 rng(1);
    // The cast to int comes before the subtraction: a remainder of 0 must become -1, not wrap
    // around as unsigned.
    for (auto& t : trits) t = static_cast<Trit>(static_cast<int>(rng() % 3) - 1);
    for (auto& b : raw) b = static_cast<std::uint8_t>(rng());
  }
};

const Data& data() {
  static const Data d;
  return d;
}

// Best of 20 passes, measured on the first call and kept, since the library may enter a benchmark
// function several times while choosing its iteration count. Zero means not measured yet.
double raw_seconds() {
  static double cached = 0;
  if (cached > 0) return cached;
  const auto& d = data();
  double best = 1e30;
  for (int rep = 0; rep < 20; ++rep) {
    const auto t0 = std::chrono::steady_clock::now();
    Blake3Hasher h = Blake3Hasher::derive_key("bench");
    for (std::size_t i = 0; i < kTiles; ++i) h.update(d.raw);
    auto out = h.finalize();
    benchmark::DoNotOptimize(out);
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return cached = best;
}

void BM_UpdatePlaneFullTiles(benchmark::State& state) {
  const auto& d = data();
  // 4096 × 256 = 1,048,576 values in one dimension, so each tile is full.
  const std::uint64_t dims[] = {kTiles * 256};
  double total = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    // Built anew in each iteration because finalizing consumes the hasher; raw_seconds likewise
    // times its own setup and finalize.
    auto h = DravV2SemanticTensorHasher::new_content_only(dims, kTiles * 256, DravV2Transform::none(), 128, kTiles);
    for (std::size_t i = 0; i < kTiles; ++i) {
      h.write_tile_header(i, 256, 1);
      h.update_plane(0, d.trits, d.scales);
    }
    auto out = std::move(h).finalize_content_digest();
    benchmark::DoNotOptimize(out);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  const double per_run = total / static_cast<double>(state.iterations());
  state.SetItemsProcessed(static_cast<std::int64_t>(kTiles) * state.iterations());
  state.counters["ns_per_tile"] = per_run / kTiles * 1e9;
  // A mean over the iterations divided by a best time. The x_ prefix makes RatioReporter print it
  // as a ratio line.
  state.counters["x_raw_hash_time"] = per_run / raw_seconds();
}

void BM_RawHashSameBytes(benchmark::State& state) {
  const auto& d = data();
  for (auto _ : state) {
    Blake3Hasher h = Blake3Hasher::derive_key("bench");
    for (std::size_t i = 0; i < kTiles; ++i) h.update(d.raw);
    auto out = h.finalize();
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(kTiles) * state.iterations());
}

BENCHMARK(BM_UpdatePlaneFullTiles)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawHashSameBytes)->Unit(benchmark::kMicrosecond);

}  // namespace

QUARVEL_BENCHMARK_MAIN()
