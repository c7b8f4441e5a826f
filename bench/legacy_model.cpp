// The projection floor of one decode step of a 2560-wide, 4-layer legacy model: every
// TernaryLinear::forward a token passes through (q, k, v, o, gate, up, down per layer), one
// activation row each, summed in one benchmark; beside it, when QUARVEL_BENCH_GGUF names a
// model file of that shape, one decode step of the runner over it. bench/legacy_model.py
// writes such a file with gguf-py, runs both beside Model.generate and prints the ratios.
#include "support/gbench_main.hpp"

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

#include "cpu/cpu_backend.hpp"
#include "nn/layers/ternary_linear.hpp"
#include "nn/model/legacy_runner.hpp"

namespace {

using namespace quarvel;

constexpr std::uint64_t kEmbd = 2560, kKvWidth = 640, kFf = 6912, kLayers = 4;

const CpuBackend& backend() {
  static const CpuBackend cpu;
  return cpu;
}

struct Shape {
  std::uint64_t rows, cols;
};
constexpr Shape kLayerShapes[] = {{kEmbd, kEmbd}, {kKvWidth, kEmbd}, {kKvWidth, kEmbd}, {kEmbd, kEmbd},
                                  {kFf, kEmbd},   {kFf, kEmbd},      {kEmbd, kFf}};

const std::vector<TernaryLinear>& layer_projections() {
  static const std::vector<TernaryLinear> all = [] {
    std::mt19937 rng(3);
    std::vector<TernaryLinear> out;
    for (const auto& s : kLayerShapes) {
      std::vector<Trit> trits(s.rows * s.cols);
      for (auto& t : trits) t = static_cast<Trit>(static_cast<int>(rng() % 3) - 1);
      auto l = TernaryLinear::create(backend(), trits, s.rows, s.cols, 0.02f);
      if (!l) std::abort();
      out.push_back(std::move(*l));
    }
    return out;
  }();
  return all;
}

void BM_ProjectionFloor(benchmark::State& state) {
  const auto& projections = layer_projections();
  std::vector<float> input(kFf, 0.25f), output(kFf);
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<float>(i % 17) - 8.0f;
  for (auto _ : state) {
    for (std::uint64_t layer = 0; layer < kLayers; ++layer) {
      for (const auto& p : projections) {
        auto ok = p.forward(backend(), std::span<const float>(input).first(p.cols()), 1,
                            std::span<float>(output).first(p.rows()));
        if (!ok) std::abort();
      }
    }
    benchmark::DoNotOptimize(output.data());
  }
}
BENCHMARK(BM_ProjectionFloor)->Unit(benchmark::kMillisecond)->UseRealTime();

// One token decoded after an 8-token prompt; the cache is cut back after every step.
void BM_DecodeStep(benchmark::State& state) {
  const char* path = std::getenv("QUARVEL_BENCH_GGUF");
  if (path == nullptr) {
    state.SkipWithError(
        "needs a model file: set QUARVEL_BENCH_GGUF to a 2560-wide legacy GGUF model, or run bench/legacy_model.py, "
        "which writes one with gguf-py and runs this benchmark over it");
    return;
  }
  std::ifstream in(path, std::ios::binary);
  const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto runner = ModelRunner::load_cpu(bytes);
  if (!runner) {
    state.SkipWithError(runner.error().message().c_str());
    return;
  }
  const std::uint32_t prompt[] = {1, 2, 3, 4, 5, 6, 7, 8};
  const std::uint64_t positions[] = {0, 1, 2, 3, 4, 5, 6, 7};
  const std::uint32_t token[] = {9};
  const std::uint64_t at[] = {8};
  for (auto _ : state) {
    state.PauseTiming();
    if (!runner->generate({}, 0, 0) || !runner->forward_inner(prompt, positions)) std::abort();
    state.ResumeTiming();
    auto logits = runner->forward_inner(token, at);
    if (!logits) std::abort();
    benchmark::DoNotOptimize(logits->data());
  }
}
BENCHMARK(BM_DecodeStep)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

QUARVEL_BENCHMARK_MAIN()
