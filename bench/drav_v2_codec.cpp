// Plane codec throughput on 1 MiB of full 256-trit planes, per codec, beside a memcpy of
// the same payload bytes timed in the same run. `vs_memcpy` is codec time / memcpy time
// for the whole payload (lower is better); the host runtime and the custom operators
// decode every weight through unpack_semantic_plane_into.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
#include <vector>

#include "support/gbench_main.hpp"

#include "format/drav_v2_tile.hpp"

namespace quarvel {
namespace {

constexpr std::size_t kPayloadBytes = std::size_t{1} << 20;
constexpr std::size_t kPlaneTrits = 256;

struct Corpus {
  DravV2Codec codec;
  std::size_t plane_bytes;
  std::size_t planes;
  std::vector<Trit> trits;           // planes × 256
  std::vector<std::uint8_t> payload;  // planes × plane_bytes
};

Corpus make_corpus(DravV2Codec codec) {
  Corpus c{codec, codec.ledger(kPlaneTrits)->payload_bytes, 0, {}, {}};
  c.planes = kPayloadBytes / c.plane_bytes;
  std::mt19937_64 rng(42);
  c.trits.resize(c.planes * kPlaneTrits);
  for (std::size_t g = 0; g < c.trits.size() / 4; ++g) {
    const std::size_t zero = rng() % 4;
    for (std::size_t j = 0; j < 4; ++j) c.trits[4 * g + j] = j == zero ? 0 : ((rng() & 1) ? 1 : -1);
  }
  for (std::size_t p = 0; p < c.planes; ++p) {
    auto bytes = *pack_drav_v2_plane(codec, std::span(c.trits).subspan(p * kPlaneTrits, kPlaneTrits));
    c.payload.insert(c.payload.end(), bytes.begin(), bytes.end());
  }
  return c;
}

// Seconds for one memcpy of `bytes`, the best of many runs.
double memcpy_seconds(std::size_t bytes) {
  std::vector<std::uint8_t> src(bytes, 0x5a), dst(bytes);
  double best = 1e9;
  for (int rep = 0; rep < 200; ++rep) {
    const auto t0 = std::chrono::steady_clock::now();
    std::memcpy(dst.data(), src.data(), bytes);
    benchmark::ClobberMemory();
    const auto t1 = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
  }
  benchmark::DoNotOptimize(dst.data());
  return best;
}

void report(benchmark::State& state, const Corpus& c, double baseline) {
  const double coefficients = static_cast<double>(c.planes * kPlaneTrits);
  state.counters["coeff_per_s"] = benchmark::Counter(coefficients, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["payload_B_per_s"] =
      benchmark::Counter(static_cast<double>(c.payload.size()), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["memcpy_s"] = baseline;
  // Filled in per iteration below as the ratio of the mean iteration time to the baseline.
}

void BM_Unpack(benchmark::State& state) {
  const Corpus c = make_corpus(DravV2Codec(static_cast<DravV2Codec::Value>(state.range(0))));
  const double baseline = memcpy_seconds(c.payload.size());
  std::vector<Trit> out;
  out.reserve(kPlaneTrits);
  double elapsed = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    for (std::size_t p = 0; p < c.planes; ++p) {
      auto r = unpack_semantic_plane_into(c.codec, std::span(c.payload).subspan(p * c.plane_bytes, c.plane_bytes),
                                          kPlaneTrits, out);
      benchmark::DoNotOptimize(r);
      benchmark::DoNotOptimize(out.data());
    }
    elapsed += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  report(state, c, baseline);
  state.counters["vs_memcpy"] = elapsed / static_cast<double>(state.iterations()) / baseline;
  state.SetLabel(std::string(c.codec.debug_name()));
}

void BM_Pack(benchmark::State& state) {
  const Corpus c = make_corpus(DravV2Codec(static_cast<DravV2Codec::Value>(state.range(0))));
  const double baseline = memcpy_seconds(c.payload.size());
  double elapsed = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    for (std::size_t p = 0; p < c.planes; ++p) {
      auto r = pack_drav_v2_plane(c.codec, std::span(c.trits).subspan(p * kPlaneTrits, kPlaneTrits));
      benchmark::DoNotOptimize(r);
    }
    elapsed += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  report(state, c, baseline);
  state.counters["vs_memcpy"] = elapsed / static_cast<double>(state.iterations()) / baseline;
  state.SetLabel(std::string(c.codec.debug_name()));
}

BENCHMARK(BM_Unpack)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Pack)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quarvel

QUARVEL_BENCHMARK_MAIN()
