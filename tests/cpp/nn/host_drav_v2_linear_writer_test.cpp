// The host linear's resident arenas against packages written by the streaming package
// writer: the staged payload and scales must be exactly the bytes the file holds.
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "format/drav_v2_writer.hpp"
#include "nn/layers/host_drav_v2_linear.hpp"
#include "packed_source_fake.hpp"
#include "support/temp_dir.hpp"

namespace quarvel {
namespace {

// Streams the tensor's tiles through the package writer into a temporary file and returns the
// whole file read back from offset 0, so the offsets left in `planned` index the returned bytes
// directly. `planned` is an output: the caller takes the payload and scale positions from it.
std::vector<std::uint8_t> write_package(DravV2Codec codec, const testing::TestTensor& t, PlannedTensor& planned) {
  auto spec = DravV2StreamTensorSpec::new_with_layout(t.name, t.dims, DravV2Transform::none());
  EXPECT_TRUE(spec);
  spec->scale_group = t.group;
  std::vector<std::uint8_t> counts;
  // The plan needs each tile's plane count before a single plane is written. The count is narrowed
  // to one byte, so a tile may hold at most 255 planes.
  for (const auto& tile : t.tiles) counts.push_back(static_cast<std::uint8_t>(tile.size()));
  auto plan = DravV2PackageStreamPlan::create(codec, {*spec}, counts);
  EXPECT_TRUE(plan) << plan.error().message();
  // The plan was built from one spec, so entry 0 is this tensor.
  planned = plan->tensors()[0];

  const int fd = testing::unlinked_temp_file();
  EXPECT_GE(fd, 0);
  auto writer = DravV2PackageStreamWriter::create(FileWriter(fd), *plan);
  EXPECT_TRUE(writer);
  for (const auto& tile : t.tiles) {
    std::vector<DravV2Plane> planes;
    for (const auto& p : tile) planes.push_back(*DravV2Plane::new_with_scale_group_size(p.trits, p.scales, t.group));
    const auto pushed = writer->push_planes(planes);
    EXPECT_TRUE(pushed) << pushed.error().message();
  }
  auto done = std::move(*writer).finish();
  EXPECT_TRUE(done) << done.error().message();
  std::vector<std::uint8_t> bytes(*done->second.end_offset());
  // pread takes an explicit offset, so the position the writer left in the descriptor does not
  // matter.
  EXPECT_EQ(pread(done->second.fd(), bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  return bytes;
}

TEST(HostDravV2LinearFromWrittenPackages, ResidentArenasAreTheFileBytes) {
  struct Shape {
    std::uint64_t rows, cols;
  };
  // A short last tile, more than 256 tiles, both with ragged rows.
  const Shape shapes[] = {{3, 300}, {129, 515}, {40, 1024}};
  std::uint32_t seed = 100;
  for (const DravV2Codec codec : {DravV2Codec::D2, DravV2Codec::B3, DravV2Codec::S34}) {
    for (const std::uint64_t group : {64u, 128u}) {
      for (const Shape s : shapes) {
        // One tensor feeds both the writer and the fake source, so the two sides compared below
        // start from the same trits and scales. The seed advances per case, giving 18 tensors with
        // seeds 100 to 117.
        const auto tensor = testing::random_tensor("blk.w", s.rows, s.cols, group, codec, 3, seed++);
        PlannedTensor planned;
        const auto file = write_package(codec, tensor, planned);
        testing::FakePackedSource source(codec);
        source.add(tensor);
        auto linear = HostDravV2Linear::from_reader(source, "blk.w");
        ASSERT_TRUE(linear) << linear.error().message();

        // The sizes must match before the comparison, because this form of std::equal takes no end
        // for the file range.
        ASSERT_EQ(linear->payload().size(), planned.payload_length);
        EXPECT_TRUE(std::equal(linear->payload().begin(), linear->payload().end(),
                               file.begin() + static_cast<std::ptrdiff_t>(planned.payload_offset)))
            << codec.debug_name() << " g" << group << " " << s.rows << "x" << s.cols;
        ASSERT_EQ(2 * linear->scales().size(), planned.scale_length);
        for (std::size_t i = 0; i < linear->scales().size(); ++i) {
          // Scales lie in the file as little-endian 16-bit values: scale 3 starts at scale_offset
          // + 6, and bytes 00 3C there give 0x3C00.
          const std::size_t at = planned.scale_offset + 2 * i;
          ASSERT_EQ(linear->scales()[i], static_cast<std::uint16_t>(file[at] | (file[at + 1] << 8))) << i;
        }
        EXPECT_EQ(linear->tiles(), planned.tiles);
      }
    }
  }
}

}  // namespace
}  // namespace quarvel
