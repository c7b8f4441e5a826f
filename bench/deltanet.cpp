// The Gated DeltaNet recurrence at the pinned model's state geometry (16 key heads, 48 value
// heads, 128 × 128 states per head) for one token and a 256-token prefill, the whole staged
// step of one token, and the committed → staged copy that every step makes. Our time only;
// bench/deltanet.py prints it beside the f32 torch recurrent rule of the same sizes.
#include "support/gbench_main.hpp"

#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

#include "cpu/cpu_backend.hpp"
#include "nn/layers/qwen35_deltanet.hpp"
#include "../tests/cpp/support/sample_data.hpp"

namespace {

using namespace quarvel;

// The hidden width does not enter the recurrence; a small one keeps the projections cheap.
constexpr std::uint32_t kHidden = 64;

using quarvel::testing::random_values;

const CpuBackend& backend() {
  static const CpuBackend cpu;
  return cpu;
}

Projection ternary(std::uint64_t rows, std::uint64_t cols, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<Trit> trits(rows * cols);
  for (auto& t : trits) t = static_cast<Trit>(static_cast<int>(rng() % 3) - 1);
  auto l = TernaryLinear::create(backend(), trits, rows, cols, 0.02f);
  if (!l) std::abort();
  return Projection(std::move(*l));
}

const Qwen35DeltaNet& mixer() {
  static const Qwen35DeltaNet m = [] {
    Qwen35TextConfig c;
    c.hidden_size = kHidden;
    c.max_position_embeddings = 262144;
    c.delta_net = {4, 16, 48, 128, 128, Qwen35Dtype::Float32, Qwen35OutputGate::Swish,
                   Qwen35NormWeightSemantics::UnitCenteredDirectWeight};
    c.rms_norm_eps = 1e-6;
    c.use_cache = true;
    const std::uint64_t conv_dim = 10240, value_dim = 6144;
    auto r = Qwen35DeltaNet::create(
        c, Qwen35DeltaNetWeights{random_values(conv_dim * 4, 1, -0.5f, 0.5f), random_values(128, 2, 0.5f, 1.5f),
                                 random_values(48, 3), random_values(48, 4, -2.0f, 1.0f), ternary(conv_dim, kHidden, 5),
                                 ternary(value_dim, kHidden, 6), ternary(48, kHidden, 7), ternary(48, kHidden, 8),
                                 ternary(kHidden, value_dim, 9)});
    if (!r) std::abort();
    return std::move(*r);
  }();
  return m;
}

void BM_DeltaNetRecurrence(benchmark::State& state) {
  const auto& m = mixer();
  const auto& g = m.geometry();
  const auto n = static_cast<std::uint64_t>(state.range(0));
  const auto conv = random_values(n * g.conv_dim, 10);
  const auto z = random_values(n * g.value_dim, 11), b = random_values(n * 48, 12), a = random_values(n * 48, 13);
  std::vector<float> S(g.recurrent_state_len, 0.0f), rec(n * g.value_dim), gated(n * g.value_dim);
  for (auto _ : state) {
    m.recurrent_forward(conv, z, b, a, n, S, rec, gated);
    benchmark::DoNotOptimize(gated.data());
  }
}

void BM_DeltaNetStep(benchmark::State& state) {
  const auto& m = mixer();
  auto cache = *m.new_cache();
  const auto x = random_values(kHidden, 14);
  std::vector<float> y(kHidden);
  for (auto _ : state) {
    if (!m.forward_staged(cache, backend(), x, 1, y)) state.SkipWithError("step failed");
    cache.discard_staged();
    benchmark::DoNotOptimize(y.data());
  }
}

void BM_DeltaNetStagedCopy(benchmark::State& state) {
  const auto& g = mixer().geometry();
  std::vector<float> conv(g.conv_state_len, 1.0f), conv_staged(g.conv_state_len);
  std::vector<float> rec(g.recurrent_state_len, 1.0f), rec_staged(g.recurrent_state_len);
  for (auto _ : state) {
    std::copy(conv.begin(), conv.end(), conv_staged.begin());
    std::copy(rec.begin(), rec.end(), rec_staged.begin());
    benchmark::DoNotOptimize(rec_staged.data());
  }
}

BENCHMARK(BM_DeltaNetRecurrence)->Arg(1)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DeltaNetStep)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DeltaNetStagedCopy)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

QUARVEL_BENCHMARK_MAIN()
