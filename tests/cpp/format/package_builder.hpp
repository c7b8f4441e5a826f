// Packages for reader tests: random tensors written by the streaming writer, the bytes they
// became, and small edits of those bytes that keep every other rule intact.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "format/drav_v2_tile.hpp"
#include "format/drav_v2_writer.hpp"
#include "support/le_bytes.hpp"
#include "support/temp_dir.hpp"

namespace quarvel::testing {

using Bytes = std::vector<std::uint8_t>;

// One tensor to be written, held as data: tiles[t] lists the planes of the t-th run of up to 256
// coefficients. The planes of a tile are built with that tile's length and this group size, so
// shape, group and tiles must change together.
struct TestTensor {
  std::string name;
  std::vector<std::uint64_t> shape;
  std::size_t group = 128;
  DravV2Transform transform;
  std::vector<std::vector<DravV2Plane>> tiles;

  // An empty shape gives 1, the empty product, while a zero dimension gives 0 and so no tiles in
  // random_tensor.
  std::uint64_t coefficients() const {
    std::uint64_t c = 1;
    for (auto d : shape) c *= d;
    return c;
  }
  // Only the last tile can be short: 300 coefficients give 256 for t = 0 and 44 for t = 1. The
  // index must be below the tile count, because the unsigned subtraction wraps beyond the end.
  std::size_t tile_len(std::size_t t) const {
    return static_cast<std::size_t>(std::min<std::uint64_t>(256, coefficients() - 256 * t));
  }
};

// Trits every codec can hold (each whole group of four has exactly one zero) and scales
// drawn from the finite positive halves.
inline DravV2Plane random_plane(std::size_t n, std::size_t group, std::mt19937_64& rng) {
  std::vector<Trit> trits(n);
  for (std::size_t g = 0; g * 4 < n; ++g) {
    // In a short last group the drawn slot may lie past n, so that group can end up without a
    // zero.
    const std::size_t zero = rng() % 4;
    for (std::size_t j = 0; j < 4 && 4 * g + j < n; ++j) trits[4 * g + j] = j == zero ? 0 : ((rng() & 1) ? 1 : -1);
  }
  // Rounds up, so a partial group still gets its scale: 256 trits in groups of 128 need 2, and 44
  // need 1.
  std::vector<std::uint16_t> scales((n + group - 1) / group);
  // The bits run from 1, the smallest subnormal half, to 0x7BFF, the largest finite one, which
  // leaves out zero, infinity, NaN and the sign bit.
  for (auto& s : scales) s = static_cast<std::uint16_t>(1 + rng() % 0x7BFF);
  auto p = DravV2Plane::new_with_scale_group_size(std::move(trits), std::move(scales), group);
  EXPECT_TRUE(p) << p.error().message();
  return std::move(*p);
}

// `planes` 0 draws 1 to 3 planes per tile.
inline TestTensor random_tensor(std::string name, std::vector<std::uint64_t> shape, std::size_t group,
                                std::mt19937_64& rng, int planes = 0) {
  TestTensor t{std::move(name), std::move(shape), group, DravV2Transform::none(), {}};
  if (rng() % 2) t.transform = DravV2Transform::signed_rht(rng(), rng());
  const std::uint64_t tiles = (t.coefficients() + 255) / 256;
  for (std::uint64_t i = 0; i < tiles; ++i) {
    const int p = planes != 0 ? planes : static_cast<int>(1 + rng() % 3);
    std::vector<DravV2Plane> tile;
    for (int k = 0; k < p; ++k) tile.push_back(random_plane(t.tile_len(i), group, rng));
    t.tiles.push_back(std::move(tile));
  }
  return t;
}

struct WrittenPackage {
  Bytes bytes;
  DravV2PackageLedger ledger;
  std::vector<PlannedTensor> planned;
};

inline WrittenPackage write_package(DravV2Codec codec, const std::vector<TestTensor>& tensors) {
  std::vector<DravV2StreamTensorSpec> specs;
  // One plane count per tile, flattened over all tensors. The order must match the push_planes
  // loop below, since the plan is fixed before any plane is pushed.
  Bytes counts;
  for (const auto& t : tensors) {
    specs.push_back(DravV2StreamTensorSpec{t.transform, t.name, t.shape, t.group});
    for (const auto& tile : t.tiles) counts.push_back(static_cast<std::uint8_t>(tile.size()));
  }
  auto plan = DravV2PackageStreamPlan::create(codec, std::move(specs), counts);
  EXPECT_TRUE(plan) << plan.error().message();
  WrittenPackage out;
  // Copied here because the plan is moved into the writer a few lines down.
  out.planned.assign(plan->tensors().begin(), plan->tensors().end());
  const int fd = unlinked_temp_file();
  EXPECT_GE(fd, 0);
  auto writer = DravV2PackageStreamWriter::create(FileWriter(fd), std::move(*plan));
  EXPECT_TRUE(writer) << writer.error().message();
  for (const auto& t : tensors) {
    for (const auto& tile : t.tiles) {
      auto pushed = writer->push_planes(tile);
      EXPECT_TRUE(pushed) << pushed.error().message();
    }
  }
  auto done = std::move(*writer).finish();
  EXPECT_TRUE(done) << done.error().message();
  out.ledger = done->first;
  out.bytes.resize(*done->second.end_offset());
  // Reads from offset 0 whatever the descriptor's current position, which writing has moved.
  EXPECT_EQ(pread(done->second.fd(), out.bytes.data(), out.bytes.size(), 0), static_cast<ssize_t>(out.bytes.size()));
  return out;
}

// Re-pads a package whose body changed length and writes the new total into its header.
inline void repad(Bytes& b, std::size_t unpadded) {
  b.resize(unpadded);
  // The outer remainder keeps an aligned length as it is: 21 gains 3 zero bytes, 24 gains none.
  b.resize(unpadded + (8 - unpadded % 8) % 8, 0);
  // Comes last so that the total includes the padding.
  put_le(b, 16, b.size(), 8);
}

}  // namespace quarvel::testing
