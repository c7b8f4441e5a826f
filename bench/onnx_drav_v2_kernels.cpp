// The DRAV V2 operator kernels at the Qwen3.6-27B shapes. The product (5120 × 5120 and
// 17408 × 5120, D2/B3/S34, 1 and 3 planes, scale groups of 128, M = 1 and 4) is timed as its
// two parts, the full validation every run does and the product after it; the embedding
// gathers 8 and 64 tokens from the 248320 × 5120 D2 token table. Beside them, in the same
// run:
//   validate_ns_per_coef, product_ns_per_coef  time per weight coefficient (and activation row)
//   vs_numpy     product / numpy float32 `W @ x` over the dequantised matrix, one BLAS thread
//   vs_payload   validation / reading the payload bytes at the machine's one-thread read bandwidth
//   vs_numpy_gather  embedding / numpy gathering the same rows from a dequantised slice
// Lower ratios are better.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <benchmark/benchmark.h>

#include "baselines.hpp"
#include "support/gbench_main.hpp"

#include "format/drav_v2_tile.hpp"
#include "onnx/lib/drav_v2_packed_matrix.hpp"
#include "platform/half.hpp"

namespace quarvel {
namespace {

struct Arenas {
  std::vector<std::uint8_t> payload, map;
  std::vector<std::uint16_t> scales;
  std::vector<std::uint32_t> ranks;
  DravV2PackedMatrix m;
};

// A matrix whose every tile has `planes` planes of random trits (S34: one zero per group of
// four) and random positive scales.
Arenas random_matrix(DravV2Codec codec, std::uint64_t rows, std::uint64_t cols, int planes, std::uint64_t group) {
  Arenas a;
  std::mt19937_64 rng(7);
  const std::uint64_t tiles = rows * cols / 256;
  std::vector<Trit> trits(256);
  const std::uint64_t full = DravV2PackedMatrix::payload_bytes(codec, 256);
  a.payload.reserve(tiles * planes * full);
  for (std::uint64_t p = 0; p < tiles * static_cast<std::uint64_t>(planes); ++p) {
    for (std::size_t g = 0; g < 64; ++g) {
      const std::uint64_t r = rng();
      const std::size_t zero = r % 4;
      for (std::size_t j = 0; j < 4; ++j) {
        trits[4 * g + j] = codec == DravV2Codec::S34 ? (j == zero ? 0 : ((r >> (8 + j)) & 1 ? 1 : -1))
                                                     : static_cast<Trit>(static_cast<int>((r >> (8 + 2 * j)) % 3) - 1);
      }
    }
    (void)pack_drav_v2_plane_append(codec, trits, a.payload);
  }
  a.scales.resize(tiles * planes * (256 / group));
  for (auto& s : a.scales) s = f32_to_f16_bits(0.01f + static_cast<float>(rng() % 1000) * 1e-4f);
  const std::uint8_t code = static_cast<std::uint8_t>(planes - 1);
  a.map.assign(tiles / 4, static_cast<std::uint8_t>(code | code << 2 | code << 4 | code << 6));
  for (std::uint64_t k = 1; k <= (tiles - 1) / 256; ++k) a.ranks.push_back(static_cast<std::uint32_t>(256 * k * planes));
  a.m = DravV2PackedMatrix{a.payload, a.scales, a.map, a.ranks, rows, cols, codec, group, 0};
  return a;
}

using bench::best_seconds;
using bench::python_seconds;

// numpy `W @ x` at the shape, cached per shape and M (the dense values do not change its time).
double numpy_matmul_seconds(std::uint64_t rows, std::uint64_t cols, std::uint64_t m) {
  static std::map<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>, double> cache;
  const auto key = std::tuple{rows, cols, m};
  if (const auto it = cache.find(key); it != cache.end()) return it->second;
  const std::string r = std::to_string(rows), c = std::to_string(cols), n = std::to_string(m);
  return cache[key] = python_seconds(
             "import time, numpy as np\n"
             "w = np.random.default_rng(0).standard_normal((" + r + ", " + c + "), dtype=np.float32)\n"
             "x = np.random.default_rng(1).standard_normal((" + c + ", " + n + "), dtype=np.float32)\n"
             "b = 1e30\n"
             "for _ in range(3):\n"
             "    s = time.perf_counter(); y = w @ x; b = min(b, time.perf_counter() - s)\n"
             "print(b)\n");
}

void BM_drav_v2_mpgemm(benchmark::State& state, DravV2Codec codec, std::uint64_t rows, std::uint64_t cols,
                       int planes, std::uint64_t m) {
  static std::tuple<int, std::uint64_t, std::uint64_t, int> key{-1, 0, 0, 0};
  static Arenas arenas;
  static double payload_read = 0;
  if (key != std::tuple{static_cast<int>(codec), rows, cols, planes}) {
    arenas = random_matrix(codec, rows, cols, planes, 128);
    payload_read = static_cast<double>(arenas.payload.size()) / bench::read_bandwidth(arenas.payload.size(), 1);
    key = {static_cast<int>(codec), rows, cols, planes};
  }
  std::vector<float> x(m * cols);
  std::mt19937 rng(1);
  std::normal_distribution<float> d;
  for (auto& v : x) v = d(rng);
  double total = 1e30;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto out = drav_v2_mpgemm_kernel(x, m, arenas.m);
    total = std::min(total, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    if (!out) state.SkipWithError(out.error().message().c_str());
    benchmark::DoNotOptimize(out);
  }
  const double validate = best_seconds([&] { benchmark::DoNotOptimize(arenas.m.validate()); }, 2, bench::WarmUp::No);
  const double product = std::max(total - validate, 1e-9);
  const double coefficients = static_cast<double>(rows * cols);
  state.counters["validate_ns_per_coef"] = validate * 1e9 / coefficients;
  state.counters["product_ns_per_coef"] = product * 1e9 / (coefficients * static_cast<double>(m));
  state.counters["vs_payload"] = validate / payload_read;
  if (const double numpy = numpy_matmul_seconds(rows, cols, m); numpy > 0) state.counters["vs_numpy"] = product / numpy;
}

void BM_drav_v2_embedding(benchmark::State& state, std::uint64_t tokens) {
  constexpr std::uint64_t kVocab = 248320, kHidden = 5120;
  static Arenas table = random_matrix(DravV2Codec::D2, kVocab, kHidden, 1, 128);
  std::vector<std::int64_t> ids(tokens);
  std::mt19937 rng(2);
  for (auto& v : ids) v = static_cast<std::int64_t>(rng() % kVocab);
  const std::vector<std::uint64_t> dims{tokens};
  double best = 1e30;
  for (auto _ : state) {
    // Each run checks the structure; the full validation is the kernel's first run only.
    const auto t0 = std::chrono::steady_clock::now();
    auto r = table.m.validate_structure();
    auto out = drav_v2_embedding_kernel(ids, dims, table.m);
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    if (!r || !out) state.SkipWithError("embedding failed");
    benchmark::DoNotOptimize(out);
  }
  state.counters["ns_per_value"] = best * 1e9 / static_cast<double>(tokens * kHidden);
  const double gather = python_seconds(
      "import time, numpy as np\n"
      "w = np.random.default_rng(0).standard_normal((16384, " + std::to_string(kHidden) + "), dtype=np.float32)\n"
      "i = np.random.default_rng(1).integers(0, 16384, size=" + std::to_string(tokens) + ")\n"
      "b = 1e30\n"
      "for _ in range(5):\n"
      "    s = time.perf_counter(); y = w[i]; b = min(b, time.perf_counter() - s)\n"
      "print(b)\n");
  if (gather > 0) state.counters["vs_numpy_gather"] = best / gather;
}

void register_all() {
  for (const auto& [rows, cols] : {std::pair<std::uint64_t, std::uint64_t>{5120, 5120}, {17408, 5120}}) {
    for (const DravV2Codec codec : {DravV2Codec::D2, DravV2Codec::B3, DravV2Codec::S34}) {
      for (const int planes : {1, 3}) {
        for (const std::uint64_t m : {1u, 4u}) {
          const std::string name = "drav_v2_mpgemm/" + std::string(codec.debug_name()) + "/" + std::to_string(rows) +
                                   "x" + std::to_string(cols) + "/planes:" + std::to_string(planes) +
                                   "/m:" + std::to_string(m);
          benchmark::RegisterBenchmark(name.c_str(), BM_drav_v2_mpgemm, codec, rows, cols, planes, m)
              ->Unit(benchmark::kMillisecond)
              ->Iterations(2);
        }
      }
    }
  }
  for (const std::uint64_t tokens : {8u, 64u}) {
    benchmark::RegisterBenchmark(("drav_v2_embedding/tokens:" + std::to_string(tokens)).c_str(), BM_drav_v2_embedding,
                                 tokens)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(3);
  }
}

}  // namespace
}  // namespace quarvel

int main(int argc, char** argv) { return quarvel::bench::run_google_benchmarks(argc, argv, quarvel::register_all); }
