// gqa_attention at the Qwen3.6-27B full-attention geometry (24 query heads over 4 KV heads,
// head_dim 256): prefill of 512 and 2048 tokens and one decode step at 4096 cached rows,
// each beside torch eager f32 attention on one thread in the same run (the host attention
// does all its work on the caller's thread), alternated, best against best. Before timing,
// the outputs are checked bit for bit against the plain loops.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "support/bench_support.hpp"

#include "nn/ops/attention.hpp"

namespace quarvel {
namespace {

constexpr std::uint64_t kHeads = 24, kKvHeads = 4, kHeadDim = 256;

void run_case(bench::Report& report, bench::PythonAnchor& torch, const char* name, std::uint64_t tokens,
              std::uint64_t rows, bool target) {
  const std::uint64_t past = rows - tokens;
  std::mt19937 rng(3);
  std::normal_distribution<float> dist;
  std::vector<float> q(tokens * kHeads * kHeadDim), k(rows * kKvHeads * kHeadDim), v(k.size()), out(q.size());
  for (auto* buf : {&q, &k, &v}) {
    for (float& x : *buf) x = dist(rng);
  }
  const float scale = 1.0f / std::sqrt(static_cast<float>(kHeadDim));
  const auto ours = [&] {
    return ops::gqa_attention(q, k, v, tokens, rows, scale, kHeads, kKvHeads, kHeadDim, past, out).has_value();
  };
  std::vector<float> plain(q.size());
  if (!ours() || !ops::attention_with_kernels(nullptr, q, k, v, tokens, rows, scale, kHeads, kKvHeads, kHeadDim,
                                              past, plain) ||
      std::memcmp(out.data(), plain.data(), out.size() * sizeof(float)) != 0) {
    report.fail(std::string("attention differs from the plain loops: ") + name);
    return;
  }
  const int reps = tokens >= 2048 ? 1 : 3;
  const std::string request = "attn " + std::to_string(tokens) + " " + std::to_string(rows) + " 1 " + std::to_string(reps);
  const auto pair = bench::alternate([&] { return bench::best_seconds(ours, reps, bench::WarmUp::Yes); },
                                     [&] { return torch.seconds(request); }, tokens >= 2048 ? 2 : 3);
  if (std::isnan(pair.anchor)) {
    report.fail("torch eager attention anchor did not run");
    return;
  }
  std::printf("%-14s %9.2f ms  torch eager %9.2f ms\n", name, pair.ours * 1e3, pair.anchor * 1e3);
  report.ratio(std::string("gqa_attention / torch eager, one thread, ") + name, pair.ours / pair.anchor,
               target ? bench::Report::Want::AtMost : bench::Report::Want::None, 1.0);
}

}  // namespace
}  // namespace quarvel

int main() {
  using namespace quarvel;
  bench::Report report;
  bench::PythonAnchor torch;
  if (!torch.ready()) report.fail("the torch anchor (bench/support/anchor.py) did not start");
  run_case(report, torch, "prefill_512", 512, 512, true);
  run_case(report, torch, "prefill_2048", 2048, 2048, true);
  run_case(report, torch, "decode_4096", 1, 4096, false);
  return report.finish();
}
