// The host linear loaded through the strict package reader from a real package file must
// hold exactly what it holds when the same tensor comes from the in-memory test source.
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "format/drav_v2_reader.hpp"
#include "format/drav_v2_writer.hpp"
#include "nn/layers/host_drav_v2_linear.hpp"
#include "packed_source_fake.hpp"
#include "support/temp_dir.hpp"

namespace quarvel {
namespace {

using testing::FakePackedSource;
using testing::TestTensor;

// Writes the tensors as a package into an unlinked temporary file and opens it strictly.
Result<DravV2PackageReader, DravV2PackageReadError> package_of(DravV2Codec codec, const std::vector<TestTensor>& tensors) {
  std::vector<DravV2StreamTensorSpec> specs;
  // One plane count per tile, flat across all tensors in the order of `specs`. The plan takes
  // every count up front, before any plane is written.
  std::vector<std::uint8_t> counts;
  for (const auto& t : tensors) {
    specs.push_back(DravV2StreamTensorSpec{t.transform, t.name, t.dims, static_cast<std::size_t>(t.group)});
    for (const auto& tile : t.tiles) counts.push_back(static_cast<std::uint8_t>(tile.size()));
  }
  auto plan = DravV2PackageStreamPlan::create(codec, std::move(specs), counts);
  EXPECT_TRUE(plan) << plan.error().message();
  const int fd = testing::unlinked_temp_file();
  EXPECT_GE(fd, 0);
  auto writer = DravV2PackageStreamWriter::create(FileWriter(fd), std::move(*plan));
  EXPECT_TRUE(writer) << writer.error().message();
  // Planes go out in the order the plan was given: tensor by tensor, tile by tile, with one push
  // holding all planes of a tile. Another order would no longer match `counts`.
  for (const auto& t : tensors) {
    for (const auto& tile : t.tiles) {
      std::vector<DravV2Plane> planes;
      for (const auto& p : tile) {
        planes.push_back(*DravV2Plane::new_with_scale_group_size(p.trits, p.scales, static_cast<std::size_t>(t.group)));
      }
      EXPECT_TRUE(writer->push_planes(planes));
    }
  }
  // Finishing consumes the writer and hands the file back in the second half of its result;
  // releasing it there lets the reader's File take over.
  auto done = std::move(*writer).finish();
  EXPECT_TRUE(done);
  return DravV2PackageReader::new_strict(File(done->second.release()));
}

TEST(HostDravV2LinearFromPackage, HoldsWhatTheTestSourceHolds) {
  for (const DravV2Codec codec : {DravV2Codec::D2, DravV2Codec::B3, DravV2Codec::S34}) {
    SCOPED_TRACE(std::string(codec.debug_name()));
    // The 7 × 300 tensor has 2100 coefficients: eight full tiles of 256 and a last one of 52, with
    // rows that start inside tiles. The 260 × 256 tensor has one tile per row, and its 260 tiles
    // pass the 256 after which a rank prefix is stored. Tiles hold one to three planes.
    const std::vector<TestTensor> tensors = {
        testing::random_tensor("blk.0.ffn_down", 7, 300, 64, codec, 3, 1),
        testing::random_tensor("blk.0.attn_q", 260, 256, 128, codec, 3, 2),
    };
    auto reader = package_of(codec, tensors);
    ASSERT_TRUE(reader) << reader.error().message();
    DravV2ReaderTensorSource source(*reader);
    for (const auto& t : tensors) {
      // A fresh fake for each tensor, so that entry 0 of its index, read for the ledger below, is
      // the tensor under test.
      FakePackedSource fake(codec);
      fake.add(t);
      auto from_package = HostDravV2Linear::from_reader(source, t.name);
      auto from_fake = HostDravV2Linear::from_reader(fake, t.name);
      ASSERT_TRUE(from_package) << from_package.error().message();
      ASSERT_TRUE(from_fake) << from_fake.error().message();
      EXPECT_TRUE(std::ranges::equal(from_package->payload(), from_fake->payload()));
      EXPECT_TRUE(std::ranges::equal(from_package->scales(), from_fake->scales()));
      EXPECT_TRUE(std::ranges::equal(from_package->allocation_map(), from_fake->allocation_map()));
      EXPECT_TRUE(std::ranges::equal(from_package->rank_prefixes(), from_fake->rank_prefixes()));
      EXPECT_EQ(from_package->terminal_map_value(), from_fake->terminal_map_value());
      EXPECT_EQ(reader->find_tensor(t.name)->ledger, fake.indexed_tensors()[0].ledger);

      const std::uint64_t n = 3;
      std::mt19937 rng(5);
      std::uniform_real_distribution<float> dist(-2.0f, 2.0f);
      // Activations are n rows of dims[1] columns, outputs n rows of dims[0].
      std::vector<float> x(n * t.dims[1]);
      for (float& v : x) v = dist(rng);
      std::vector<float> a(n * t.dims[0]), b(n * t.dims[0]);
      ASSERT_TRUE(from_package->forward(x, n, a));
      ASSERT_TRUE(from_fake->forward(x, n, b));
      // Comparing bytes is stricter than comparing floats: +0.0 and -0.0 would count as different.
      EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(float)), 0);
    }
    // A name the package does not hold must come back as an error result, even though the same
    // source has just served both tensors.
    auto missing = HostDravV2Linear::from_reader(source, "absent");
    EXPECT_FALSE(missing);
  }
}

}  // namespace
}  // namespace quarvel
