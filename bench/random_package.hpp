// A package of one random matrix "w" with the same plane count in every tile, for the
// benchmarks that build a host linear (and the packed matrix over its arenas) from it. Its
// planes cycle through a pool of 61 random full planes (random trits with one zero in every
// group of four, so that every codec holds them, and random positive scales), made once, so
// that even the 248320 × 5120 token table is quick to stage and only the linear's own arenas
// stay resident.
#pragma once

#include <cstdint>
#include <random>
#include <span>
#include <string_view>
#include <vector>

#include "format/drav_v2_index.hpp"
#include "format/drav_v2_tile.hpp"
#include "platform/half.hpp"

namespace quarvel::bench {

class RandomPackage final : public DravV2PackedTensorSource {
 public:
  RandomPackage(DravV2Codec codec, std::uint64_t rows, std::uint64_t cols, std::uint64_t group, int planes)
      : codec_(codec), planes_(planes), groups_(256 / group) {
    IndexedTensor t;
    t.name = "w";
    t.dims = {rows, cols};
    t.coefficients = rows * cols;
    t.scale_group_size = group;
    t.tiles = (t.coefficients + 255) / 256;
    std::mt19937_64 rng(7);
    std::vector<Trit> trits(256);
    for (std::size_t p = 0; p < kPool; ++p) {
      for (std::size_t g = 0; g < 64; ++g) {
        const std::size_t zero = rng() % 4;
        for (std::size_t j = 0; j < 4; ++j) trits[4 * g + j] = j == zero ? 0 : ((rng() & 1) ? 1 : -1);
      }
      pool_.push_back(*pack_drav_v2_plane(codec_, trits));
      for (std::uint64_t u = 0; u < groups_; ++u) {
        scales_.push_back(f32_to_f16_bits(0.01f + static_cast<float>(rng() % 1000) * 1e-4f));
      }
    }
    const std::uint64_t full_bytes = pool_[0].size();
    t.ledger.payload_bytes = t.tiles * planes * full_bytes;
    t.ledger.scale_bytes = 2 * t.tiles * planes * groups_;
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
    std::vector<Trit> none;
    for (std::uint64_t tile = 0; tile < t.tiles; ++tile) {
      for (int k = 0; k < planes_; ++k) {
        const std::uint64_t p = (tile * planes_ + k) % kPool;
        visitor.visit_plane(DravV2PlaneView{tile, static_cast<std::uint64_t>(k), static_cast<std::uint64_t>(planes_), 256,
                                            pool_[p], none, std::span(scales_).subspan(p * groups_, groups_)});
      }
    }
    return {};
  }

 private:
  static constexpr std::size_t kPool = 61;
  DravV2Codec codec_;
  int planes_;
  std::uint64_t groups_;
  std::vector<std::vector<std::uint8_t>> pool_;
  std::vector<std::uint16_t> scales_;
  std::vector<IndexedTensor> index_;
};

}  // namespace quarvel::bench
