// The training-operator kernels at about 1e6 elements, each beside the plain loops of its
// definition run in the same process on the same data. Both produce identical bits; the
// ratio shows what the loop restructuring buys. Reported per benchmark: our time, and the
// counters `baseline_ms` and `ratio` (ours / baseline).
#include <chrono>
#include <cmath>
#include <random>
#include <vector>

#include "support/gbench_main.hpp"

#include "../tests/cpp/support/conv1d_reference.hpp"
#include "train/conv1d.hpp"
#include "train/ste.hpp"

namespace {

using quarvel::testing::literal_conv1d_forward;
using quarvel::train::Conv1dConfig;
using Clock = std::chrono::steady_clock;

std::vector<float> random_values(std::size_t n, unsigned seed, bool ternary = false) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-1.5f, 1.5f);
  std::vector<float> v(n);
  for (float& f : v) f = ternary ? std::round(dist(rng)) : dist(rng);
  return v;
}

// The definition's loop, term for term.
std::vector<float> literal_ste_forward(const std::vector<float>& wf, const std::vector<float>& s, std::size_t rows,
                                       std::size_t cols) {
  std::vector<float> out(wf.size(), 0.0f);
  for (std::size_t r = 0; r < rows; ++r) {
    if (s[r] == 0.0f) continue;
    for (std::size_t c = 0; c < cols; ++c) {
      float t = std::round(wf[r * cols + c] / s[r]);
      if (t < -1.0f) t = -1.0f;
      if (t > 1.0f) t = 1.0f;
      out[r * cols + c] = t;
    }
  }
  return out;
}

template <class Ours, class Baseline>
void compare(benchmark::State& state, Ours&& ours, Baseline&& baseline) {
  double ours_s = 0.0, base_s = 0.0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(ours());
    const auto t1 = Clock::now();
    benchmark::DoNotOptimize(baseline());
    const auto t2 = Clock::now();
    const double mine = std::chrono::duration<double>(t1 - t0).count();
    ours_s += mine;
    base_s += std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(mine);
  }
  state.counters["baseline_ms"] = benchmark::Counter(1e3 * base_s / static_cast<double>(state.iterations()));
  state.counters["ratio"] = benchmark::Counter(ours_s / base_s);
}

const Conv1dConfig kConv{4, 64, 64, 4096, 3, 1, 1, 1, 1, 1};  // x and y: 1,048,576 values

void BM_SteQuantizeForward(benchmark::State& state) {
  const std::size_t rows = 1024, cols = 1024;
  const auto wf = random_values(rows * cols, 1);
  const auto s = quarvel::train::ste::absmean_scale(wf, rows, cols);
  compare(state, [&] { return quarvel::train::ste::quantize_forward(wf, s, rows, cols); },
          [&] { return literal_ste_forward(wf, s, rows, cols); });
}

void BM_Conv1dForward(benchmark::State& state) {
  const auto x = random_values(kConv.batch * kConv.c_in * kConv.l_in, 2);
  const auto w = random_values(kConv.c_out * kConv.patch_width(), 3, true);
  const auto s = random_values(kConv.c_out, 4);
  compare(state, [&] { return quarvel::train::conv1d::forward(x, w, s, kConv); },
          [&] { return literal_conv1d_forward(x, w, s, kConv); });
}

void BM_Conv1dVjp(benchmark::State& state) {
  const auto x = random_values(kConv.batch * kConv.c_in * kConv.l_in, 2);
  const auto w = random_values(kConv.c_out * kConv.patch_width(), 3, true);
  const auto s = random_values(kConv.c_out, 4);
  const auto gy = random_values(kConv.batch * kConv.c_out * kConv.l_out(), 5);
  // The baseline here is the forward's literal loops: a backward costs about two forwards.
  compare(state, [&] { return quarvel::train::conv1d::vjp(x, w, s, kConv, gy); },
          [&] { return literal_conv1d_forward(x, w, s, kConv); });
}

BENCHMARK(BM_SteQuantizeForward)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Conv1dForward)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Conv1dVjp)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

QUARVEL_BENCHMARK_MAIN()
