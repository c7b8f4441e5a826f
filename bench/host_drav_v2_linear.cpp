// HostDravV2Linear::forward at the Qwen3.6-27B MLP shapes (17408 × 5120 and 5120 × 17408),
// per codec, scale-group size, plane count and activation count, beside torch.mm in float32
// on a dense matrix of the same shape, one thread (the host linear runs on the calling
// thread), timed in alternation in the same run. The ratio is our time over torch's; the
// target is at most 0.25 for one D2 plane of group 128 and one activation row. The target
// cases are first checked bit for bit against the reference walk. Eight and 64 activation
// rows are shown beside them (64: a prefill's rows through the many-row kernel).
#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "support/bench_support.hpp"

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

void run_case(bench::Report& report, bench::PythonAnchor& torch, DravV2Codec codec, std::uint64_t rows,
              std::uint64_t cols, std::uint64_t group, int planes, std::uint64_t n, bool target) {
  RandomSource source(codec, rows, cols, group, planes);
  auto built = HostDravV2Linear::from_reader(source, "w");
  if (!built) {
    report.fail("building the linear failed");
    return;
  }
  const HostDravV2Linear& linear = *built;
  std::vector<float> x(n * cols), y(n * rows);
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  for (float& v : x) v = dist(rng);
  const std::string name = std::to_string(rows) + "x" + std::to_string(cols) + " " +
                           std::string(codec.debug_name()) + " g" + std::to_string(group) + " p" +
                           std::to_string(planes) + " n" + std::to_string(n);
  if (target) {
    std::vector<float> want(n * rows);
    if (!linear.forward(x, n, y) || !linear.forward_reference(x, n, want) ||
        std::memcmp(y.data(), want.data(), y.size() * sizeof(float)) != 0) {
      report.fail("forward differs from the reference walk: " + name);
      return;
    }
  }
  const std::string request =
      "mm " + std::to_string(n) + " " + std::to_string(rows) + " " + std::to_string(cols) + " 1 5";
  const auto pair = bench::alternate(
      [&] { return bench::best_seconds([&] { (void)linear.forward(x, n, y); }, 5, bench::WarmUp::Yes); },
      [&] { return torch.seconds(request); });
  if (std::isnan(pair.anchor)) {
    report.fail("torch.mm anchor did not run");
    return;
  }
  std::printf("%-36s %9.3f ms  torch.mm %9.3f ms  %6.2f GB/s of payload\n", name.c_str(), pair.ours * 1e3,
              pair.anchor * 1e3, static_cast<double>(linear.payload().size()) / pair.ours / 1e9);
  report.ratio("HostDravV2Linear / torch.mm, one thread, " + name, pair.ours / pair.anchor,
               target ? bench::Report::Want::AtMost : bench::Report::Want::None, 0.25);
}

}  // namespace
}  // namespace quarvel

// An optional argument "all" adds every codec, group size and plane count to the targets.
int main(int argc, char** argv) {
  using namespace quarvel;
  const bool all = argc > 1 && std::string(argv[1]) == "all";
  bench::Report report;
  bench::PythonAnchor torch;
  if (!torch.ready()) report.fail("the torch anchor (bench/support/anchor.py) did not start");
  const std::pair<std::uint64_t, std::uint64_t> shapes[] = {{17408, 5120}, {5120, 17408}};
  for (const auto& [rows, cols] : shapes) {
    run_case(report, torch, DravV2Codec::D2, rows, cols, 128, 1, 1, true);
    run_case(report, torch, DravV2Codec::D2, rows, cols, 128, 1, 8, false);
    run_case(report, torch, DravV2Codec::D2, rows, cols, 128, 3, 1, false);
    // A prefill's 64 rows, the many-row kernel.
    run_case(report, torch, DravV2Codec::D2, rows, cols, 128, 1, 64, false);
  }
  if (all) {
    for (const auto& [rows, cols] : shapes) {
      for (const DravV2Codec codec : {DravV2Codec::D2, DravV2Codec::B3, DravV2Codec::S34}) {
        for (const std::uint64_t group : {64u, 128u}) {
          for (int planes = 1; planes <= 3; ++planes) {
            for (const std::uint64_t n : {1u, 8u}) run_case(report, torch, codec, rows, cols, group, planes, n, false);
          }
        }
      }
    }
  }
  return report.finish();
}
