// One decode step and a 64-token prefill of a synthetic host Qwen 3.5 text runner (4 layers,
// three DeltaNet and one full attention, at the Qwen3.6-27B widths with a vocabulary of
// 8192, every matrix a one-plane D2 package matrix), beside the same matrix products alone
// through HostDravV2Linear::forward in the same run:
//   vs_products  runner time / the summed time of its products at the same row counts
//   runner_ms, products_ms  the two best times
// The ratio above 1 is what the runner spends outside the products (norms, the mixers'
// recurrences and attention, the residual adds and the cache commit).
// Beside them, in the same run, transformers' Qwen3.5 text model in eager f32 at the same
// widths (bench/support/anchor.py), at its better of 1 and 8 threads (the runner does all its
// work on the caller's thread):
//   vs_transformers  runner time / transformers' time for the same step
//   vs_transformers_1t  the same against transformers on one thread, as many as the runner uses
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "support/bench_support.hpp"
#include "support/gbench_main.hpp"

#include "cpu/cpu_backend.hpp"
#include "format/drav_v2_tile.hpp"
#include "nn/model/bundle_admission.hpp"
#include "nn/model/qwen35_text_runner.hpp"
#include "platform/half.hpp"

namespace quarvel {
namespace {

constexpr std::uint64_t kGroup = 128;

// Every matrix of the schema as a package whose planes are drawn from a small pool of
// random full planes, generated while each tensor is visited: nothing but the host
// linears' own arenas stays resident.
class SyntheticPackage final : public DravV2PackedTensorSource {
 public:
  explicit SyntheticPackage(const TensorSchemaMap& schema) {
    std::mt19937_64 rng(5);
    std::vector<Trit> trits(256);
    for (int p = 0; p < 61; ++p) {
      for (auto& t : trits) t = static_cast<Trit>(static_cast<int>(rng() % 3) - 1);
      pool_.push_back(*pack_drav_v2_plane(DravV2Codec::D2, trits));
    }
    for (auto& s : scales_) s = f32_to_f16_bits(0.002f + static_cast<float>(rng() % 100) * 1e-4f);
    for (const auto& [name, spec] : schema) {
      if (spec.role != TensorRole::Matrix) continue;
      IndexedTensor t;
      t.name = name;
      t.dims = spec.shape;
      t.coefficients = spec.shape[0] * spec.shape[1];
      t.scale_group_size = kGroup;
      t.tiles = t.coefficients / 256;
      t.ledger.payload_bytes = t.tiles * 64;
      t.ledger.scale_bytes = t.tiles * 2 * (256 / kGroup);
      t.ledger.allocation_map_bytes = 2 * t.tiles / 8;
      t.ledger.rank_prefix_bytes = 4 * ((t.tiles - 1) / 256);
      t.ledger.tiles = t.tiles;
      t.ledger.planes = t.tiles;
      index_.push_back(std::move(t));
    }
  }
  DravV2Codec codec() const override { return DravV2Codec::D2; }
  std::span<const IndexedTensor> indexed_tensors() const override { return index_; }
  Result<void, std::string> visit_packed_tensor(std::string_view name, DravV2PlaneVisitor& visitor) override {
    const auto it = std::find_if(index_.begin(), index_.end(), [&](const IndexedTensor& t) { return t.name == name; });
    for (std::uint64_t tile = 0; tile < it->tiles; ++tile) {
      visitor.visit_plane(DravV2PlaneView{tile, 0, 1, 256, pool_[tile % pool_.size()], {},
                                          std::span(scales_).subspan(2 * (tile % 7), 256 / kGroup)});
    }
    return {};
  }

 private:
  std::vector<std::vector<std::uint8_t>> pool_;
  std::array<std::uint16_t, 16> scales_{};
  std::vector<IndexedTensor> index_;
};

class SyntheticWeights final : public Qwen35HfTensorSource {
 public:
  SyntheticWeights(const TensorSchemaMap& schema) : package_(schema) {}
  Result<std::vector<float>, NnError> tensor_f32_exact(std::string_view name,
                                                       std::span<const std::uint64_t> shape) override {
    std::uint64_t n = 1;
    for (auto d : shape) n *= d;
    std::mt19937 rng(static_cast<std::uint32_t>(n));
    std::uniform_real_distribution<float> value(-0.2f, 0.2f);
    std::vector<float> v(n);
    for (auto& x : v) x = value(rng);
    if (name.ends_with("linear_attn.norm.weight")) std::fill(v.begin(), v.end(), 1.0f);
    return v;
  }
  Result<Projection, NnError> projection_exact(std::string_view name, std::uint64_t, std::uint64_t) override {
    QV_ASSIGN_OR_RETURN(HostDravV2Linear linear, HostDravV2Linear::from_reader(package_, name));
    return Projection(std::make_shared<const HostDravV2Linear>(std::move(linear)));
  }
  Result<TokenEmbedding, NnError> token_embedding_exact(std::string_view name, std::uint64_t,
                                                        std::uint64_t) override {
    QV_ASSIGN_OR_RETURN(HostDravV2Linear linear, HostDravV2Linear::from_reader(package_, name));
    return TokenEmbedding::packaged(std::make_shared<const HostDravV2Linear>(std::move(linear)));
  }

 private:
  SyntheticPackage package_;
};

struct Model {
  std::unique_ptr<Qwen35TextRunner> runner;
  // Every product of one layer stack pass with the row count it runs at: 0 for n, 1 for one row.
  std::vector<std::pair<const HostDravV2Linear*, bool>> products;
};

const HostDravV2Linear* linear_of(const Projection& p) {
  return std::get<std::shared_ptr<const HostDravV2Linear>>(p.kind()).get();
}

Model& model() {
  static Model m = [] {
    Qwen35CheckpointConfig config = pinned_qwen36_27b();
    Qwen35TextConfig& text = config.text;
    text.num_hidden_layers = 4;
    text.layer_types.resize(4);
    text.vocab_size = 8192;
    auto schema = combined_schema(config);
    SyntheticWeights source(*schema);
    auto weights = load_language_weights(source, text);
    if (!weights) std::abort();
    auto runner = Qwen35TextRunner::create(text, std::move(*weights), std::make_unique<CpuBackend>());
    if (!runner) std::abort();
    Model out;
    out.runner = std::make_unique<Qwen35TextRunner>(std::move(*runner));
    for (const Qwen35TextLayer& layer : out.runner->layers()) {
      if (const auto* dn = std::get_if<Qwen35DeltaNet>(&layer.mixer)) {
        const auto& w = dn->weights();
        for (const Projection* p : {&w.in_proj_qkv, &w.in_proj_z, &w.in_proj_b, &w.in_proj_a, &w.out_proj}) {
          out.products.emplace_back(linear_of(*p), false);
        }
      } else {
        const auto& w = std::get<Qwen35FullAttention>(layer.mixer).weights();
        for (const Projection* p : {&w.q_proj, &w.k_proj, &w.v_proj, &w.o_proj}) {
          out.products.emplace_back(linear_of(*p), false);
        }
      }
      for (const Projection* p : {&layer.mlp.gate_proj(), &layer.mlp.up_proj(), &layer.mlp.down_proj()}) {
        out.products.emplace_back(linear_of(*p), false);
      }
    }
    out.products.emplace_back(linear_of(out.runner->lm_head()), true);
    return out;
  }();
  return m;
}

// The summed time of every product of one forward, each alone on random activations: the
// layer products at n rows, the language head at one.
double products_pass(std::uint64_t n) {
  static std::map<std::uint64_t, std::vector<std::pair<std::vector<float>, std::vector<float>>>> buffers;
  Model& m = model();
  auto& io = buffers[n];
  if (io.empty()) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    for (const auto& [linear, last_row_only] : m.products) {
      const std::uint64_t rows = last_row_only ? 1 : n;
      std::vector<float> x(rows * linear->cols()), y(rows * linear->rows());
      for (auto& v : x) v = value(rng);
      io.emplace_back(std::move(x), std::move(y));
    }
  }
  double total = 0;
  for (std::size_t i = 0; i < m.products.size(); ++i) {
    const auto& [linear, last_row_only] = m.products[i];
    auto& [x, y] = io[i];
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(linear->forward(x, last_row_only ? 1 : n, y));
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  return total;
}

std::vector<std::uint32_t> tokens(std::uint64_t n) {
  std::vector<std::uint32_t> t(n);
  for (std::uint64_t i = 0; i < n; ++i) t[i] = static_cast<std::uint32_t>((i * 2654435761u) % 8192);
  return t;
}

// The runner and the products alone alternate, one of each per iteration, and each keeps
// its best time, so a machine whose load changes meanwhile affects both alike.
void report(benchmark::State& state, double ours, double products) {
  state.counters["runner_ms"] = ours * 1e3;
  state.counters["products_ms"] = products * 1e3;
  state.counters["vs_products"] = ours / products;
}

// transformers' best times for `tokens` new tokens after `past` cached ones, on one thread
// and at its better of 1 and 8; NaN when it cannot run (the reason goes to stderr).
struct TransformersTimes {
  double one_thread = std::nan("");
  double best = std::nan("");
};

TransformersTimes transformers_seconds(std::uint64_t tokens, std::uint64_t past, int reps) {
  static bench::PythonAnchor anchor;
  TransformersTimes times;
  for (const int threads : {1, 8}) {
    const double t = anchor.seconds("qwen35 " + std::to_string(tokens) + " " + std::to_string(past) + " " +
                                    std::to_string(threads) + " " + std::to_string(reps));
    if (threads == 1) times.one_thread = t;
    if (!std::isnan(t) && !(t >= times.best)) times.best = t;
  }
  return times;
}

void beside_transformers(benchmark::State& state, double ours, std::uint64_t tokens, std::uint64_t past, int reps) {
  const TransformersTimes theirs = transformers_seconds(tokens, past, reps);
  if (!std::isnan(theirs.one_thread)) {
    state.counters["transformers_1t_ms"] = theirs.one_thread * 1e3;
    state.counters["vs_transformers_1t"] = ours / theirs.one_thread;
  }
  if (std::isnan(theirs.best)) return;
  state.counters["transformers_ms"] = theirs.best * 1e3;
  state.counters["vs_transformers"] = ours / theirs.best;
}

void BM_decode_step(benchmark::State& state) {
  const Qwen35TextRunner& runner = *model().runner;
  auto cache = runner.new_cache(4096);
  if (!runner.forward(tokens(8), *cache)) state.SkipWithError("prefill failed");
  const std::uint32_t one[] = {17};
  double ours = 1e30, products = 1e30;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    if (!runner.forward(one, *cache)) state.SkipWithError("decode failed");
    ours = std::min(ours, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    products = std::min(products, products_pass(1));
  }
  report(state, ours, products);
  beside_transformers(state, ours, 1, 8, 3);
}

void BM_prefill_64(benchmark::State& state) {
  const Qwen35TextRunner& runner = *model().runner;
  const auto prompt = tokens(64);
  double ours = 1e30, products = 1e30;
  for (auto _ : state) {
    auto cache = runner.new_cache(64);
    const auto t0 = std::chrono::steady_clock::now();
    if (!runner.forward(prompt, *cache)) state.SkipWithError("prefill failed");
    ours = std::min(ours, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    products = std::min(products, products_pass(64));
  }
  report(state, ours, products);
  beside_transformers(state, ours, 64, 0, 2);
}

BENCHMARK(BM_decode_step)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_prefill_64)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
}  // namespace quarvel

QUARVEL_BENCHMARK_MAIN()
