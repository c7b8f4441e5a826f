// A package source for tests and test drivers: holds tensors as the test's own trits and f16 scales, packs
// every plane with the package codecs, and delivers the planes in canonical order, with
// hooks to disturb the visit the way a faulty reader could.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "format/drav_v2_index.hpp"
#include "format/drav_v2_tile.hpp"
#include "platform/half.hpp"

namespace quarvel::testing {

struct TestPlane {
  std::vector<Trit> trits;
  std::vector<std::uint16_t> scales;
};

struct TestTensor {
  std::string name;
  std::vector<std::uint64_t> dims;
  std::uint64_t group = 128;
  DravV2Transform transform;
  std::vector<std::vector<TestPlane>> tiles;  // tiles in order, planes in order

  std::uint64_t coefficients() const {
    std::uint64_t c = 1;
    for (auto d : dims) c *= d;
    return c;
  }
  std::uint64_t tile_len(std::uint64_t t) const { return std::min<std::uint64_t>(256, coefficients() - 256 * t); }
};

inline std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return (a + b - 1) / b; }

// Random planes valid for `codec`: S34 groups of four hold exactly one zero (a short tail at
// most one); scales are positive halves in [0.125, 4).
inline TestPlane random_plane(DravV2Codec codec, std::uint64_t len, std::uint64_t group, std::mt19937& rng) {
  TestPlane p;
  std::uniform_int_distribution<int> trit(-1, 1), sign(0, 1), pos(0, 3);
  if (codec == DravV2Codec::S34) {
    for (std::uint64_t g0 = 0; g0 < len; g0 += 4) {
      const int zero = pos(rng);
      for (int j = 0; j < 4 && g0 + j < len; ++j) {
        p.trits.push_back(j == zero ? 0 : (sign(rng) ? 1 : -1));
      }
    }
  } else {
    for (std::uint64_t i = 0; i < len; ++i) p.trits.push_back(static_cast<Trit>(trit(rng)));
  }
  std::uniform_real_distribution<float> scale(0.125f, 4.0f);
  for (std::uint64_t s = 0; s < ceil_div(len, group); ++s) p.scales.push_back(f32_to_f16_bits(scale(rng)));
  return p;
}

inline TestTensor random_tensor(std::string name, std::uint64_t rows, std::uint64_t cols, std::uint64_t group,
                                DravV2Codec codec, int max_planes, std::uint32_t seed) {
  std::mt19937 rng(seed);
  TestTensor t{std::move(name), {rows, cols}, group, DravV2Transform::none(), {}};
  const std::uint64_t tiles = ceil_div(rows * cols, 256);
  std::uniform_int_distribution<int> count(1, max_planes);
  for (std::uint64_t i = 0; i < tiles; ++i) {
    std::vector<TestPlane> planes;
    const int p = count(rng);
    for (int k = 0; k < p; ++k) planes.push_back(random_plane(codec, t.tile_len(i), group, rng));
    t.tiles.push_back(std::move(planes));
  }
  return t;
}

class FakePackedSource final : public DravV2PackedTensorSource {
 public:
  explicit FakePackedSource(DravV2Codec codec) : codec_(codec) {}

  void add(TestTensor tensor) {
    Stored s;
    IndexedTensor& ix = s.index;
    ix.name = tensor.name;
    ix.transform = tensor.transform;
    ix.dims = tensor.dims;
    ix.coefficients = tensor.coefficients();
    ix.scale_group_size = tensor.group;
    ix.tiles = tensor.tiles.size();
    for (const auto& tile : tensor.tiles) {
      std::vector<std::vector<std::uint8_t>> packed;
      for (const auto& plane : tile) {
        auto bytes = pack_drav_v2_plane(codec_, plane.trits);
        if (!bytes) {
          packing_error_ = bytes.error().message();
          bytes.emplace();
        }
        ix.ledger.payload_bytes += bytes->size();
        ix.ledger.scale_bytes += 2 * plane.scales.size();
        packed.push_back(std::move(*bytes));
      }
      ix.ledger.planes += tile.size();
      s.packed.push_back(std::move(packed));
    }
    const std::uint64_t tiles = ix.tiles;
    ix.ledger.tiles = tiles;
    ix.ledger.allocation_map_bytes = 2 * tiles / 8;
    ix.ledger.rank_prefix_bytes = tiles == 0 ? 0 : 4 * ((tiles - 1) / 256);
    ix.ledger.allocation_map_bits = 2 * tiles;
    ix.ledger.terminal_map_bits = (2 * tiles) % 8;
    ix.ledger.resident_bytes = ix.ledger.rank_prefix_bytes + ix.ledger.payload_bytes +
                               ix.ledger.allocation_map_bytes + ix.ledger.scale_bytes;
    s.tensor = std::move(tensor);
    stored_.push_back(std::move(s));
    std::sort(stored_.begin(), stored_.end(), [](const Stored& a, const Stored& b) { return a.index.name < b.index.name; });
    index_.clear();
    for (const auto& st : stored_) index_.push_back(st.index);
  }

  // The index entry of `name`, for tests that make the index lie; null when absent.
  IndexedTensor* index_of(std::string_view name) {
    for (auto& ix : index_) {
      if (ix.name == name) return &ix;
    }
    return nullptr;
  }

  // Every packed plane of a tensor, concatenated: what the resident payload must equal.
  std::vector<std::uint8_t> packed_payload(std::string_view name) const {
    std::vector<std::uint8_t> out;
    for (const auto& st : stored_) {
      if (st.index.name != name) continue;
      for (const auto& tile : st.packed) {
        for (const auto& p : tile) out.insert(out.end(), p.begin(), p.end());
      }
    }
    return out;
  }

  // Empty unless a test plane did not pack (an S34 group without exactly one zero).
  const std::string& packing_error() const { return packing_error_; }

  DravV2Codec codec() const override { return codec_; }
  std::span<const IndexedTensor> indexed_tensors() const override { return index_; }

  Result<void, std::string> visit_packed_tensor(std::string_view name, DravV2PlaneVisitor& visitor) override {
    const Stored* st = nullptr;
    for (const auto& s : stored_) {
      if (s.index.name == name) st = &s;
    }
    if (st == nullptr) return unexpected(std::string("DRAV V2 tensor `") + std::string(name) + "` not found");
    std::vector<DravV2PlaneView> views;
    for (std::size_t t = 0; t < st->tensor.tiles.size(); ++t) {
      const auto& tile = st->tensor.tiles[t];
      for (std::size_t k = 0; k < tile.size(); ++k) {
        views.push_back(DravV2PlaneView{t, k, tile.size(), st->tensor.tile_len(t), st->packed[t][k], tile[k].trits,
                                        tile[k].scales});
      }
    }
    if (disturb) disturb(views);
    for (const auto& v : views) visitor.visit_plane(v);
    if (visit_error) return unexpected(*visit_error);
    return {};
  }

  std::function<void(std::vector<DravV2PlaneView>&)> disturb;
  std::optional<std::string> visit_error;

 private:
  struct Stored {
    TestTensor tensor;
    IndexedTensor index;
    std::vector<std::vector<std::vector<std::uint8_t>>> packed;
  };
  DravV2Codec codec_;
  std::string packing_error_;
  std::vector<Stored> stored_;
  std::vector<IndexedTensor> index_;
};

}  // namespace quarvel::testing
