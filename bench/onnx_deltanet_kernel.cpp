// The QuarvelQwenDeltaNet step at the pinned geometry (kernel 4, 16 key heads, 48 value
// heads, 128 × 128 states) for T = 1 and 64 tokens, beside, in the same run:
//   vs_torch   step / transformers' torch fallbacks (convolution update, recurrent gated
//              delta rule with q/k L2 norms, gated RMS norm) in f32 on one thread
// ns_per_token is the step's time per token. Lower ratios are better.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "support/gbench_main.hpp"

#include "baselines.hpp"

#include "onnx/lib/qwen_deltanet_step.hpp"

namespace quarvel {
namespace {

// The Python script in torch_seconds spells these sizes out as literals, so a change here must be
// made there too. Its 10240 channels are 16 × 128 for queries, the same for keys and 48 × 128 for
// values: 2048 + 2048 + 6144.
const QwenDeltaNetGeometry kPinned{4, 16, 48, 128, 128};

struct Inputs {
  std::vector<float> raw, z, beta, decay, conv_w, norm_w, dt_bias, a_log, conv_state, state;
  // The initializer goes by position and all ten buffers are float vectors, so their order has to
  // match the fields of QwenDeltaNetStepInputs. The closing 1e-6f equals the eps given to the
  // torch norm.
  QwenDeltaNetStepInputs view(std::uint64_t T) const {
    return {T, raw, z, beta, decay, conv_w, norm_w, dt_bias, a_log, conv_state, state, 1e-6f};
  }
};

Inputs random_inputs(std::uint64_t T) {
  const auto d = *kPinned.dimensions();
  // One generator with a fixed seed feeds every buffer in turn, so a given T gets the same inputs
  // on each run, and reordering the fills changes the values.
  std::mt19937 rng(5);
  std::normal_distribution<float> n;
  Inputs in;
  auto fill = [&](std::vector<float>& v, std::uint64_t count, float scale) {
    v.resize(count);
    for (auto& x : v) x = scale * n(rng);
  };
  fill(in.raw, T * d.conv_width, 1.0f);
  fill(in.z, T * d.value_width, 1.0f);
  // One value per token and value head.
  fill(in.beta, T * 48, 1.0f);
  fill(in.decay, T * 48, 1.0f);
  fill(in.conv_w, d.conv_state_len, 0.5f);
  fill(in.norm_w, 128, 1.0f);
  fill(in.dt_bias, 48, 0.5f);
  fill(in.a_log, 48, 0.5f);
  fill(in.conv_state, d.conv_state_len, 1.0f);
  fill(in.state, d.recurrent_state_len, 0.1f);
  return in;
}

double torch_seconds(std::uint64_t T) {
  const std::string t = std::to_string(T);
  // The script calls step() once untimed, then prints the best of three. Each call clones cs, so
  // an update that writes its state in place cannot leak into the next call; the clone is part of
  // the measured time.
  const std::string script =
      "import time, torch\n"
      "from transformers.models.qwen3_5 import modeling_qwen3_5 as q\n"
      "torch.set_num_threads(1)\n"
      "conv_update = getattr(q, \"torch_causal_conv1d_update\", None) or q.causal_conv1d_update\n"
      "T = " + t + "\n"
      "raw = torch.randn(1, 10240, T); cs = torch.randn(1, 10240, 4); w = torch.randn(10240, 4) * 0.5\n"
      "beta = torch.rand(1, T, 48); g = -torch.rand(1, T, 48); st = torch.randn(1, 48, 128, 128) * 0.1\n"
      "norm = q.Qwen3_5RMSNormGated(128, eps=1e-6); z = torch.randn(T * 48, 128)\n"
      "def step():\n"
      "    with torch.no_grad():\n"
      "        m = conv_update(raw, cs.clone(), w, None, \"silu\")[0].T\n"
      "        qq = m[:, :2048].reshape(1, T, 16, 128); kk = m[:, 2048:4096].reshape(1, T, 16, 128)\n"
      "        vv = m[:, 4096:].reshape(1, T, 48, 128)\n"
      "        core, s = q.torch_recurrent_gated_delta_rule(qq, kk, vv, g=g, beta=beta, initial_state=st,"
      " output_final_state=True, use_qk_l2norm_in_kernel=True)\n"
      "        return norm(core.reshape(T * 48, 128), z)\n"
      "step()\n"
      "b = 1e30\n"
      "for _ in range(3):\n"
      "    s0 = time.perf_counter(); step(); b = min(b, time.perf_counter() - s0)\n"
      "print(b)\n";
  return bench::python_seconds(script);
}

void BM_deltanet_step(benchmark::State& state, std::uint64_t T) {
  const Inputs in = random_inputs(T);
  const auto dims = *kPinned.dimensions();
  double best = 1e30;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto out = qwen_deltanet_step(kPinned, dims, in.view(T));
    // The clock stops before the result is checked or released, so neither counts. Keeping the
    // minimum lets a slow first iteration drop out without a separate warm-up.
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    if (!out) state.SkipWithError("step failed");
    benchmark::DoNotOptimize(out);
  }
  // For example, a best of 6.4 ms at T = 64 gives 100000 ns per token.
  state.counters["ns_per_token"] = best * 1e9 / static_cast<double>(T);
  // Torch runs once, after the timed loop; without a positive time the ratio is left out.
  if (const double torch = torch_seconds(T); torch > 0) state.counters["vs_torch"] = best / torch;
}

BENCHMARK_CAPTURE(BM_deltanet_step, tokens_1, 1)->Unit(benchmark::kMillisecond)->Iterations(5);
// With fixed iteration counts, the best is taken over two steps here and over five for one token.
BENCHMARK_CAPTURE(BM_deltanet_step, tokens_64, 64)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
}  // namespace quarvel

QUARVEL_BENCHMARK_MAIN()
