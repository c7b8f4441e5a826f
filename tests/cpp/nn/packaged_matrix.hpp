// An exact packaged host matrix from a test's own trits and f16 scales: one plane per tile,
// scale groups of 64, so weight q (row-major) is trits[q] × scales[q / 64] exactly. Free of
// GoogleTest, so the native test drivers use it too.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "nn/layers/host_drav_v2_linear.hpp"
#include "packed_source_fake.hpp"

namespace quarvel::testing {

inline Result<std::shared_ptr<const HostDravV2Linear>, NnError> packaged_matrix_from(
    std::uint64_t rows, std::uint64_t cols, std::span<const Trit> trits, std::span<const std::uint16_t> scales) {
  if (trits.size() != rows * cols) return unexpected(NnError::shape_mismatch(rows * cols, trits.size()));
  if (scales.size() != ceil_div(rows * cols, 64)) {
    return unexpected(NnError::shape_mismatch(ceil_div(rows * cols, 64), scales.size()));
  }
  TestTensor t{"w", {rows, cols}, 64, DravV2Transform::none(), {}};
  const std::uint64_t tiles = ceil_div(rows * cols, 256);
  for (std::uint64_t tile = 0; tile < tiles; ++tile) {
    const std::uint64_t len = t.tile_len(tile);
    TestPlane p;
    p.trits.assign(trits.begin() + tile * 256, trits.begin() + tile * 256 + len);
    p.scales.assign(scales.begin() + tile * 4, scales.begin() + tile * 4 + ceil_div(len, 64));
    t.tiles.push_back({std::move(p)});
  }
  FakePackedSource source(DravV2Codec::D2);
  source.add(std::move(t));
  QV_ASSIGN_OR_RETURN(HostDravV2Linear linear, HostDravV2Linear::from_reader(source, "w"));
  return std::make_shared<const HostDravV2Linear>(std::move(linear));
}

}  // namespace quarvel::testing
