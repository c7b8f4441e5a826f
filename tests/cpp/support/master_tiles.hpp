// Random tiles for tests of tensor masters: every plane holds exactly one zero in each quad
// of trits, so a tile suits either fit constraint (dense or S34), with f16 group scales.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "format/drav_v2_tile.hpp"
#include "platform/half.hpp"

namespace quarvel::testing {

inline DravV2Tile make_tile(std::size_t n, std::size_t pmax, std::mt19937& rng) {
  std::vector<DravV2Plane> planes;
  for (std::size_t p = 0; p < pmax; ++p) {
    std::vector<Trit> t(n);
    for (std::size_t i = 0; i < n; ++i) t[i] = (rng() & 1) ? 1 : -1;
    for (std::size_t q = 0; q < n; q += 4) t[q + rng() % std::min<std::size_t>(4, n - q)] = 0;
    std::vector<std::uint16_t> s;
    for (std::size_t g = 0; g < n; g += 128) s.push_back(f32_to_f16_bits(0.01f * static_cast<float>(1 + rng() % 50)));
    planes.push_back(*DravV2Plane::new_with_scale_group_size(std::move(t), std::move(s), 128));
  }
  return *DravV2Tile::create(std::move(planes));
}

}  // namespace quarvel::testing
