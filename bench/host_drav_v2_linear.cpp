// HostDravV2Linear::forward at the Qwen3.6-27B MLP shapes (17408 × 5120 and 5120 × 17408),
// per codec, scale-group size, plane count and activation count, beside baselines timed in
// the same run on the same matrix:
//   vs_memcpy     forward time / one memcpy of the packed payload
//   vs_dense      forward time / a plain sequential f32 loop over the decoded dense matrix
//   vs_reference  forward time / the segment-by-segment reference walk (n = 1 only)
// ns_per_coef is forward time per coefficient and activation row; payload_GBps the packed
// payload bytes streamed per second. Lower ratios are better.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <benchmark/benchmark.h>

#include "baselines.hpp"

#include "format/drav_v2_tile.hpp"
#include "nn/layers/host_drav_v2_linear.hpp"
#include "platform/half.hpp"

namespace quarvel {
namespace {

// A package of one random tensor with the same plane count in every tile.
class RandomSource final : public DravV2PackedTensorSource {
 public:
  RandomSource(DravV2Codec codec, std::uint64_t rows, std::uint64_t cols, std::uint64_t group, int planes)
      : codec_(codec), planes_(planes) {
    IndexedTensor t;
    t.name = "w";
    t.dims = {rows, cols};
    t.coefficients = rows * cols;
    t.scale_group_size = group;
    t.tiles = (t.coefficients + 255) / 256;
    std::mt19937_64 rng(7);
    std::vector<Trit> trits(256);
    const std::uint64_t full_bytes = codec_.ledger(256)->payload_bytes;
    payload_.reserve(t.tiles * planes * full_bytes);
    for (std::uint64_t p = 0; p < t.tiles * planes; ++p) {
      for (std::size_t g = 0; g < 64; ++g) {
        const std::size_t zero = rng() % 4;
        for (std::size_t j = 0; j < 4; ++j) trits[4 * g + j] = j == zero ? 0 : ((rng() & 1) ? 1 : -1);
      }
      const auto bytes = *pack_drav_v2_plane(codec_, trits);
      payload_.insert(payload_.end(), bytes.begin(), bytes.end());
    }
    scales_.resize(t.tiles * planes * (256 / group));
    for (auto& s : scales_) s = f32_to_f16_bits(0.01f + static_cast<float>(rng() % 1000) * 1e-4f);
    t.ledger.payload_bytes = payload_.size();
    t.ledger.scale_bytes = 2 * scales_.size();
    t.ledger.allocation_map_bytes = 2 * t.tiles / 8;
    t.ledger.rank_prefix_bytes = 4 * ((t.tiles - 1) / 256);
    t.ledger.tiles = t.tiles;
    t.ledger.planes = t.tiles * planes;
    index_.push_back(std::move(t));
  }

  DravV2Codec codec() const override { return codec_; }
  std::span<const IndexedTensor> indexed_tensors() const override { return index_; }
  Result<void, std::string> visit_packed_tensor(std::string_view, DravV2PlaneVisitor& visitor) override {
    const IndexedTensor& t = index_[0];
    const std::uint64_t full = payload_.size() / (t.tiles * planes_), groups = 256 / t.scale_group_size;
    std::vector<Trit> none;
    for (std::uint64_t tile = 0; tile < t.tiles; ++tile) {
      for (int k = 0; k < planes_; ++k) {
        const std::uint64_t p = tile * planes_ + k;
        visitor.visit_plane(DravV2PlaneView{tile, static_cast<std::uint64_t>(k), static_cast<std::uint64_t>(planes_), 256,
                                            std::span(payload_).subspan(p * full, full), none,
                                            std::span(scales_).subspan(p * groups, groups)});
      }
    }
    return {};
  }

 private:
  DravV2Codec codec_;
  int planes_;
  std::vector<std::uint8_t> payload_;
  std::vector<std::uint16_t> scales_;
  std::vector<IndexedTensor> index_;
};

struct Prepared {
  std::unique_ptr<HostDravV2Linear> linear;
  std::vector<float> dense;  // rows × cols, decoded once for the dense baseline
};

// One matrix at a time stays resident; the benchmarks are registered grouped by matrix.
Prepared& prepare(DravV2Codec codec, std::uint64_t rows, std::uint64_t cols, std::uint64_t group, int planes) {
  static std::tuple<int, std::uint64_t, std::uint64_t, std::uint64_t, int> key{-1, 0, 0, 0, 0};
  static Prepared prepared;
  const auto wanted = std::tuple{static_cast<int>(codec), rows, cols, group, planes};
  if (key != wanted) {
    prepared = {};
    RandomSource source(codec, rows, cols, group, planes);
    prepared.linear = std::make_unique<HostDravV2Linear>(*HostDravV2Linear::from_reader(source, "w"));
    std::vector<std::uint32_t> all(rows);
    for (std::uint32_t r = 0; r < rows; ++r) all[r] = r;
    prepared.dense.resize(rows * cols);
    (void)prepared.linear->gather_rows(all, prepared.dense);
    key = wanted;
  }
  return prepared;
}

using bench::best_seconds;

void BM_forward(benchmark::State& state, DravV2Codec codec, std::uint64_t rows, std::uint64_t cols,
                std::uint64_t group, int planes, std::uint64_t n) {
  Prepared& p = prepare(codec, rows, cols, group, planes);
  std::vector<float> x(n * cols), y(n * rows);
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  for (float& v : x) v = dist(rng);
  double ours = 1e30;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    if (!p.linear->forward(x, n, y)) state.SkipWithError("forward failed");
    ours = std::min(ours, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    benchmark::DoNotOptimize(y.data());
  }
  const auto payload = p.linear->payload();
  std::vector<std::uint8_t> copy(payload.size());
  const double memcpy_s = best_seconds([&] { std::memcpy(copy.data(), payload.data(), payload.size()); }, 5);
  const double dense_s = best_seconds([&] { bench::dense_product(p.dense, x, n, rows, cols, y); }, 1);
  const double coefficients = static_cast<double>(rows * cols);
  state.counters["ns_per_coef"] = ours * 1e9 / (coefficients * static_cast<double>(n));
  state.counters["payload_GBps"] = static_cast<double>(payload.size()) / ours / 1e9;
  state.counters["vs_memcpy"] = ours / memcpy_s;
  state.counters["vs_dense"] = ours / dense_s;
  if (n == 1) {
    const double reference_s = best_seconds([&] { (void)p.linear->forward_reference(x, n, y); }, 1);
    state.counters["vs_reference"] = ours / reference_s;
  }
}

void register_all() {
  const std::pair<std::uint64_t, std::uint64_t> shapes[] = {{17408, 5120}, {5120, 17408}};
  const DravV2Codec codecs[] = {DravV2Codec::D2, DravV2Codec::B3, DravV2Codec::S34};
  for (const auto& [rows, cols] : shapes) {
    for (const DravV2Codec codec : codecs) {
      for (const std::uint64_t group : {64u, 128u}) {
        for (int planes = 1; planes <= 3; ++planes) {
          for (const std::uint64_t n : {1u, 8u}) {
            const std::string name = "HostDravV2Linear/" + std::to_string(rows) + "x" + std::to_string(cols) + "/" +
                                     std::string(codec.debug_name()) + "/g" + std::to_string(group) + "/p" +
                                     std::to_string(planes) + "/n" + std::to_string(n);
            benchmark::RegisterBenchmark(name.c_str(), BM_forward, codec, rows, cols, group, planes, n)
                ->Unit(benchmark::kMillisecond)
                ->Iterations(3);
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace quarvel

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  quarvel::register_all();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
