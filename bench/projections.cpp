// The host projections at the shapes of a 2B-class legacy model: the ternary and 2-bit
// projections at 2560 × 6912 with 1 and 32 activation rows, and the dense tied head over a
// 128256 × 2560 table, each on 1 and 2 pool threads. Our time only; bench/projections.py runs
// this binary beside numpy's f32 BLAS product of the same shape in the same run and prints
// the ratios.
#include "support/gbench_main.hpp"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

#include "cpu/cpu_backend.hpp"
#include "nn/layers/ternary_linear.hpp"
#include "nn/layers/token_embedding.hpp"
#include "platform/half.hpp"
#include "platform/parallel.hpp"
#include "../tests/cpp/support/sample_data.hpp"

namespace {

using namespace quarvel;

// 6912 columns split into exactly 108 groups of 64, which q2() relies on when it sizes its blocks
// with kCols / 64.
constexpr std::uint64_t kRows = 2560, kCols = 6912;
constexpr std::uint64_t kVocab = 128256, kHidden = 2560;

using quarvel::testing::random_values;

const CpuBackend& backend() {
  static const CpuBackend cpu;
  return cpu;
}

// Built on the first call and shared by later runs, so the 17,694,720 trits are drawn once per
// process, and the fixed seed repeats the same matrix in another run.
const TernaryLinear& ternary() {
  static const TernaryLinear linear = [] {
    std::mt19937 rng(1);
    std::vector<Trit> trits(kRows * kCols);
    // The remainder 0, 1 or 2 becomes -1, 0 or 1. The cast to int comes before the subtraction,
    // because an unsigned 0 minus 1 would wrap around.
    for (auto& t : trits) t = static_cast<Trit>(static_cast<int>(rng() % 3) - 1);
    auto l = TernaryLinear::create(backend(), trits, kRows, kCols, 0.02f);
    if (!l) std::abort();
    return std::move(*l);
  }();
  return linear;
}

const Q2Linear& q2() {
  static const Q2Linear linear = [] {
    std::mt19937 rng(2);
    // A block of 18 bytes covers 64 columns of one row: 2 bytes of scale, then 16 bytes holding
    // four 2-bit codes each. That makes 2560 × 108 blocks, or 4,976,640 bytes.
    auto bytes = std::make_shared<std::vector<std::uint8_t>>(kRows * (kCols / 64) * 18);
    for (std::size_t b = 0; b < bytes->size() / 18; ++b) {
      // The half-precision scale is stored low byte first, ahead of the codes.
      const std::uint16_t scale = f32_to_f16_bits(0.02f);
      (*bytes)[18 * b] = static_cast<std::uint8_t>(scale & 0xff);
      (*bytes)[18 * b + 1] = static_cast<std::uint8_t>(scale >> 8);
      for (int t = 0; t < 16; ++t) {
        std::uint8_t byte = 0;
        // The first code drawn lands in the lowest two bits: codes 1, 2, 0, 1 give 1 + 8 + 0 + 64
        // = 73. The code 3 is never produced.
        for (int s = 0; s < 4; ++s) byte |= static_cast<std::uint8_t>((rng() % 3) << (2 * s));
        (*bytes)[18 * b + 2 + t] = byte;
      }
    }
    return Q2Linear{std::nullopt, std::move(bytes), kRows, kCols};
  }();
  return linear;
}

// 328,335,360 values, by far the largest fixture here. Because it is built on first use, a run
// filtered to the other benchmarks never pays for it.
const TokenEmbedding& table() {
  static const TokenEmbedding t = [] {
    auto e = TokenEmbedding::dense(random_values(kVocab * kHidden, 3), kVocab, kHidden);
    if (!e) std::abort();
    return std::move(*e);
  }();
  return t;
}

// Arguments: activation rows, pool threads.
void BM_TernaryForward(benchmark::State& state) {
  const auto n = static_cast<std::uint64_t>(state.range(0));
  const ScopedParallelWorkers pool(static_cast<std::size_t>(state.range(1)));
  // Fetched before the loop, so building the matrix on first use stays out of the timing.
  const auto& l = ternary();
  const auto x = random_values(n * kCols, 4);
  std::vector<float> y(n * kRows);
  for (auto _ : state) {
    if (!l.forward(backend(), x, n, y)) state.SkipWithError("forward failed");
    benchmark::DoNotOptimize(y.data());
  }
}

void BM_Q2Forward(benchmark::State& state) {
  const auto n = static_cast<std::uint64_t>(state.range(0));
  const ScopedParallelWorkers pool(static_cast<std::size_t>(state.range(1)));
  const auto& l = q2();
  const auto x = random_values(n * kCols, 5);
  std::vector<float> y(n * kRows);
  for (auto _ : state) {
    if (!l.forward(x, n, y)) state.SkipWithError("forward failed");
    benchmark::DoNotOptimize(y.data());
  }
}

void BM_UnembedExact(benchmark::State& state) {
  const ScopedParallelWorkers pool(static_cast<std::size_t>(state.range(1)));
  const auto& t = table();
  // A single hidden row goes in and one logit per vocabulary entry comes out, so range(0) is not
  // read here.
  const auto h = random_values(kHidden, 6);
  std::vector<float> logits(kVocab);
  for (auto _ : state) {
    if (!t.unembed_exact(h, logits)) state.SkipWithError("unembed failed");
    benchmark::DoNotOptimize(logits.data());
  }
}

// Wall time is reported because the calling thread's CPU time would miss work done on the other
// pool threads.
BENCHMARK(BM_TernaryForward)->ArgsProduct({{1, 32}, {1, 2}})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Q2Forward)->ArgsProduct({{1, 32}, {1, 2}})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_UnembedExact)->ArgsProduct({{1}, {1, 2}})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

QUARVEL_BENCHMARK_MAIN()
