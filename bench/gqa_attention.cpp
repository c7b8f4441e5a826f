// gqa_attention at the Qwen3.6-27B full-attention geometry (24 query heads over 4 KV heads,
// head_dim 256): prefill of 512 and 2048 tokens and one decode step at 4096 cached rows.
// Each runs beside a plain baseline timed in the same run: the same definition written as
// one sequential dot product per score, without blocking (vs_naive, lower is better).
// torch eager f32 at the same shapes: bench/torch_attention_baseline.py.
#include <chrono>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "support/gbench_main.hpp"

#include "nn/ops/attention.hpp"

namespace quarvel {
namespace {

constexpr std::uint64_t kHeads = 24, kKvHeads = 4, kHeadDim = 256;

void naive_attention(const std::vector<float>& q, const std::vector<float>& k, const std::vector<float>& v,
                     std::uint64_t tokens, std::uint64_t rows, float scale, std::uint64_t past, std::vector<float>& out) {
  std::vector<float> s(rows);
  const std::uint64_t group = kHeads / kKvHeads, qw = kHeads * kHeadDim, kw = kKvHeads * kHeadDim;
  for (std::uint64_t i = 0; i < tokens; ++i) {
    for (std::uint64_t j = 0; j < kHeads; ++j) {
      const float* qi = q.data() + i * qw + j * kHeadDim;
      for (std::uint64_t r = 0; r < rows; ++r) {
        if (r > past + i) {
          s[r] = -std::numeric_limits<float>::infinity();
          continue;
        }
        const float* kr = k.data() + r * kw + (j / group) * kHeadDim;
        float dot = 0.0f;
        for (std::uint64_t d = 0; d < kHeadDim; ++d) dot = dot + qi[d] * kr[d];
        s[r] = scale * dot;
      }
      ops::softmax_valid_row(s);
      float* o = out.data() + i * qw + j * kHeadDim;
      for (std::uint64_t d = 0; d < kHeadDim; ++d) o[d] = 0.0f;
      for (std::uint64_t r = 0; r < rows; ++r) {
        if (s[r] == 0.0f) continue;
        const float* vr = v.data() + r * kw + (j / group) * kHeadDim;
        for (std::uint64_t d = 0; d < kHeadDim; ++d) o[d] = o[d] + vr[d] * s[r];
      }
    }
  }
}

void BM_attention(benchmark::State& state, std::uint64_t tokens, std::uint64_t rows) {
  const std::uint64_t past = rows - tokens;
  std::mt19937 rng(3);
  std::normal_distribution<float> dist;
  std::vector<float> q(tokens * kHeads * kHeadDim), k(rows * kKvHeads * kHeadDim), v(k.size()), out(q.size());
  for (auto* buf : {&q, &k, &v}) {
    for (float& x : *buf) x = dist(rng);
  }
  const float scale = 1.0f / 16.0f;
  double ours = 1e30;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    if (!ops::gqa_attention(q, k, v, tokens, rows, scale, kHeads, kKvHeads, kHeadDim, past, out)) {
      state.SkipWithError("attention failed");
    }
    ours = std::min(ours, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    benchmark::DoNotOptimize(out.data());
  }
  const auto t0 = std::chrono::steady_clock::now();
  naive_attention(q, k, v, tokens, rows, scale, past, out);
  const double naive = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  state.counters["vs_naive"] = ours / naive;
}

BENCHMARK_CAPTURE(BM_attention, prefill_512, 512, 512)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK_CAPTURE(BM_attention, prefill_2048, 2048, 2048)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_attention, decode_4096, 1, 4096)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
}  // namespace quarvel

QUARVEL_BENCHMARK_MAIN()
