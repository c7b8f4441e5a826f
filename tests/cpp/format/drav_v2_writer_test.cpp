/*
 * Takes DRAV V2 packages from tensor specs to finished bytes and pins the sizes, offsets and
 * errors on the way. Specs and per-tile plane counts go into a plan, which fixes the record
 * offsets, the presence map and the byte ledger before anything is written. The writer then takes
 * the planes of one tile per push, in tile order, and finish returns the ledger together with the
 * file. The uniform rate model has to predict the same totals without being given a map, so it is
 * compared with the ledgers of real plans. Random planes come from fixed seeds, so a failure
 * repeats.
 */
#include "format/drav_v2_writer.hpp"

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "format/drav_v2_rate.hpp"
#include "support/sanitizers.hpp"
#include "support/temp_dir.hpp"

namespace quarvel {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Counts = std::vector<std::uint8_t>;

// The layout check sees the name, shape and transform but not the scale group, which is set
// afterwards through the open field. A group size that is refused later therefore gets through
// here and is first met by the plan, the rate model or the writer.
DravV2StreamTensorSpec spec(std::string name, std::vector<std::uint64_t> shape, std::size_t group = 128,
                            DravV2Transform transform = DravV2Transform::none()) {
  auto s = DravV2StreamTensorSpec::new_with_layout(name, std::move(shape), transform);
  EXPECT_TRUE(s) << s.error().message();
  s->scale_group = group;
  return *s;
}

// EXPECT is used because the fatal ASSERT macros need a function that returns void.
DravV2PackageStreamPlan plan_of(DravV2Codec codec, std::vector<DravV2StreamTensorSpec> specs, const Counts& counts) {
  auto p = DravV2PackageStreamPlan::create(codec, std::move(specs), counts);
  EXPECT_TRUE(p) << p.error().message();
  return std::move(*p);
}

// Folds both outcomes into one string, so a plan that is accepted by mistake shows up as a plain
// mismatch against "ok".
std::string plan_error(DravV2Codec codec, std::vector<DravV2StreamTensorSpec> specs, const Counts& counts) {
  auto p = DravV2PackageStreamPlan::create(codec, std::move(specs), counts);
  return p ? std::string("ok") : p.error().message();
}

// Builds a random plane in which each whole group of four trits has exactly one zero and three
// signs, giving 4 * 8 = 32 possible patterns per group. A short last group may end before its zero
// position and then has none.
DravV2Plane plane(std::size_t n, std::size_t group, std::mt19937_64& rng) {
  std::vector<Trit> trits(n);
  for (std::size_t g = 0; g * 4 < n; ++g) {
    const std::size_t zero = rng() % 4;
    for (std::size_t j = 0; j < 4 && 4 * g + j < n; ++j) trits[4 * g + j] = j == zero ? 0 : ((rng() & 1) ? 1 : -1);
  }
  // One scale per started group: 256 trits in groups of 128 need 2, and 44 trits still need (44 +
  // 127) / 128 = 1.
  std::vector<std::uint16_t> scales((n + group - 1) / group);
  for (auto& s : scales) s = static_cast<std::uint16_t>(0x3000 + rng() % 0x1000);
  return *DravV2Plane::new_with_scale_group_size(std::move(trits), std::move(scales), group);
}

FileWriter temp_file() {
  const int fd = testing::unlinked_temp_file();
  EXPECT_GE(fd, 0);
  return FileWriter(fd);
}

// pread reads from offset 0 without moving the file position, so reading back does not depend on
// where the writer stopped.
Bytes read_all(const FileWriter& f) {
  Bytes out(*f.end_offset());
  EXPECT_EQ(pread(f.fd(), out.data(), out.size(), 0), static_cast<ssize_t>(out.size()));
  return out;
}

TEST(StreamTensorSpec, ChecksInOrder) {
  struct Case {
    std::string name;
    std::vector<std::uint64_t> shape;
    const char* text;
  };
  // The dimensions are walked once with a running product, and the first fault met is the one
  // reported. 2^32 * 2^32 overflows before the zero at index 2 is reached, while in the row after
  // it the zero at index 1 comes before the second large factor.
  const Case cases[] = {
      {"", {}, "tensor name is empty"},
      {"w", {}, "tensor shape is empty"},
      {"w", {3, 0, 0}, "tensor dimension 1 is zero"},
      {"w", {1ull << 32, 1ull << 32, 0}, "tensor dimension product overflows u64"},
      {"w", {1ull << 32, 0, 1ull << 32}, "tensor dimension 1 is zero"},
      {"w", {4, 64}, "ok"},
  };
  for (const Case& c : cases) {
    auto s = DravV2StreamTensorSpec::new_with_layout(c.name, c.shape, DravV2Transform::none());
    EXPECT_EQ(s ? std::string("ok") : s.error().message(), c.text);
  }
  auto s = DravV2StreamTensorSpec::new_with_layout("w", {2, 3}, DravV2Transform::signed_rht(1, 2));
  EXPECT_EQ(s->scale_group, 128u);
  EXPECT_EQ(s->transform, DravV2Transform::signed_rht(1, 2));
}

TEST(StreamPlan, TheSmallPackage) {
  const auto plan = plan_of(DravV2Codec::D2, {spec("w", {256})}, {1});
  const PlannedTensor& t = plan.tensors()[0];
  // The parts follow each other without gaps: 24 header bytes, then a record of 64 fixed bytes, 1
  // name byte and 8 dimension bytes, which ends at 97. 256 trits at 2 bits add 64 bytes to reach
  // 161, and two 16-bit scales add 4 to reach 165.
  EXPECT_EQ(t.record_offset, 24u);
  EXPECT_EQ(t.payload_offset, 97u);
  EXPECT_EQ(t.scale_offset, 161u);
  EXPECT_EQ(plan.map_offset(), 165u);
  EXPECT_EQ(plan.version(), 1);
  EXPECT_EQ(plan.count_word(), 1u);
  DravV2PackageLedger want;
  want.metadata_bytes = 73;
  want.layout_bytes = 24;
  // A single full tile does not fill a map byte, which holds four tiles, so its 2 presence bits
  // travel in the header and the map itself is empty.
  want.presence_map_bytes = 0;
  want.allocation_map_bits = 2;
  want.outside_map_presence_bits = 2;
  want.ragged_presence_bits = 0;
  want.tiles = 1;
  want.tile_capacity = 256;
  want.payload_bytes = 64;
  want.scale_bytes = 4;
  // 165 bytes are rounded up to the next multiple of 8, which is 168.
  want.alignment_bytes = 3;
  want.unpadded_bytes = 165;
  want.total_bytes = 168;
  want.padding_trits = 0;
  want.terminal_padding_bits = 0;
  want.header_tail_bits = 2;
  EXPECT_EQ(plan.ledger(), want);
  const auto bytes = plan.ledger().to_bytes();
  // Fifteen 64-bit fields and one closing byte make 15 * 8 + 1 = 121. The total is the thirteenth
  // field and so starts at 8 * 12, and the header tail bits are the last byte.
  EXPECT_EQ(bytes.size(), 121u);
  EXPECT_EQ(bytes[0], 73);
  EXPECT_EQ(bytes[8 * 12], 168);
  EXPECT_EQ(bytes[120], 2);

  FileWriter file = temp_file();
  auto writer = DravV2PackageStreamWriter::create(std::move(file), plan);
  ASSERT_TRUE(writer);
  std::mt19937_64 rng(1);
  const DravV2Plane p = plane(256, 128, rng);
  ASSERT_TRUE(writer->push_planes(std::span(&p, 1)));
  auto done = std::move(*writer).finish();
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(done->first, want);
  const Bytes out = read_all(done->second);
  ASSERT_EQ(out.size(), 168u);
  // After the eight magic bytes come the version in two bytes, two bytes that are 1 and 0 here,
  // and the 32-bit count word. One tensor whose only tile has one plane gives the word 1, because
  // the code for one plane is zero.
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 16), (Bytes{'Q', 'D', 'R', 'V', '2', 'P', 'K', 'G', 1, 0, 1, 0, 1, 0, 0, 0}));
  EXPECT_EQ(out[16], 168);
  EXPECT_EQ(out[24], 1);      // name length
  EXPECT_EQ(out[28], 1);      // rank
  EXPECT_EQ(out[33], 1);      // C = 256
  EXPECT_EQ(out[40], 1);      // tile word
  EXPECT_EQ(out[48], 64);     // payload length
  EXPECT_EQ(out[56], 4);      // scale length
  // These 24 bytes close the fixed part of the record and are zero in this package. The name
  // starts right behind them, at 24 + 64 = 88.
  EXPECT_EQ(Bytes(out.begin() + 64, out.begin() + 88), Bytes(24, 0));
  EXPECT_EQ(out[88], 'w');
  EXPECT_EQ(out[90], 1);      // dimension 256, little-endian
  // Packing the same trits directly shows that the writer stores a plane's packed bytes unchanged
  // at the planned payload offset.
  const Bytes payload = *pack_drav_v2_plane(DravV2Codec::D2, p.trits());
  EXPECT_EQ(Bytes(out.begin() + 97, out.begin() + 161), payload);
  EXPECT_EQ(out[161], p.scales()[0] & 0xff);
  EXPECT_EQ(out[162], p.scales()[0] >> 8);
  EXPECT_EQ(Bytes(out.begin() + 165, out.end()), Bytes(3, 0));
}

TEST(StreamPlan, MapBitsTailAndRaggedTileWords) {
  auto two = plan_of(DravV2Codec::D2, {spec("w", {4, 64})}, {2});
  EXPECT_TRUE(two.presence_map().empty());
  // A tile's two bits are 00 for one plane, 01 for two and 11 for three, so 10 is not used for a
  // count. Full tiles left over after the last group of four go to the tail, which sits in the
  // count word from bit 26 above the tensor count.
  EXPECT_EQ(two.tail(), 0b01);
  EXPECT_EQ(two.count_word(), 1u | 1u << 26);
  EXPECT_EQ(two.full_plane_count(0), 2);
  auto three = plan_of(DravV2Codec::D2, {spec("w", {2, 128})}, {3});
  EXPECT_EQ(three.count_word(), 1u + (3u << 26));
  // Five full tiles across two tensors, the second with a ragged tile of 44 coefficients.
  auto five = plan_of(DravV2Codec::B3, {spec("a", {512}), spec("b", {3 * 256 + 44}, 64)}, {2, 1, 3, 1, 2, 2});
  ASSERT_EQ(five.presence_map().size(), 1u);
  // Tile 0 takes the lowest two bits: 01, 00, 11, 00 read upwards give 0b00110001. Tiles are
  // numbered across tensors, so tiles 0 and 1 belong to `a` and tiles 2 and 3 to `b`.
  EXPECT_EQ(five.presence_map()[0], 0b00110001);  // tiles 0-3: 2, 1, 3, 1 planes
  EXPECT_EQ(five.tail(), 0b01);                    // tile 4: 2 planes
  EXPECT_EQ(five.version(), 2);
  const Counts want{2, 1, 3, 1, 2};
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(five.full_plane_count(i), want[i]);
  const PlannedTensor& b = five.tensors()[1];
  EXPECT_EQ(b.first_full_tile, 2u);
  EXPECT_EQ(b.ragged, 1);
  EXPECT_EQ(b.ragged_planes, 2);
  // B3 puts five trits in a byte, so 256 trits take 52 bytes and the 44 trits of the ragged tile
  // take 9. The full tiles of `b` have 3 + 1 + 2 planes and the ragged one has 2.
  EXPECT_EQ(b.payload_length, (3 + 1 + 2) * 52 + 2 * 9u);
  // With groups of 64 a full plane has four 16-bit scales, 8 bytes, and a ragged plane has one, 2
  // bytes.
  EXPECT_EQ(b.scale_length, (3 + 1 + 2) * 8 + 2 * 2u);
  EXPECT_EQ(five.ledger().ragged_presence_bits, 2u);
  // Two bits for the tail tile and two for the ragged tile lie outside the map. With the 8 bits of
  // the map byte they make up the 12 allocation bits of six tiles.
  EXPECT_EQ(five.ledger().outside_map_presence_bits, 4u);
  EXPECT_EQ(five.ledger().header_tail_bits, 2u);
  EXPECT_EQ(five.ledger().allocation_map_bits, 12u);
  // The last byte of a plane is filled up with unused trits: 52 * 5 - 256 = 4 for a full tile and
  // 9 * 5 - 44 = 1 for the ragged one.
  EXPECT_EQ(five.ledger().padding_trits, (2 + 1 + 3 + 1 + 2) * 4 + 2 * 1u);
}

TEST(StreamPlan, ErrorsInOrder) {
  EXPECT_EQ(plan_error(DravV2Codec::D2, {}, {}), "DRAV V2 package contains no tensors");
  EXPECT_EQ(plan_error(DravV2Codec::D2, {spec("a", {256}), spec("b", {256}), spec("a", {0x10})}, {1, 1, 1}),
            "duplicate tensor name `a`");
  // The plan has to check each spec again, because the fields stay open after construction. These
  // cases start from a valid spec and break one field.
  auto empty_shape = spec("e", {1});
  empty_shape.shape.clear();
  // One count is too few for these specs as well, yet the shape is reported, so tensor faults come
  // before tile counts.
  EXPECT_EQ(plan_error(DravV2Codec::D2, {spec("a", {256}), empty_shape}, {1}), "tensor shape is empty");
  auto bad_group = spec("g", {256});
  bad_group.scale_group = 32;
  EXPECT_EQ(plan_error(DravV2Codec::D2, {bad_group}, {1}), "unsupported DRAV V2 scale-group size 32");
  auto nameless = spec("n", {256});
  nameless.name.clear();
  EXPECT_EQ(plan_error(DravV2Codec::D2, {nameless}, {1}), "tensor name is empty");
  auto zero = spec("z", {1});
  zero.shape = {5, 0};
  EXPECT_EQ(plan_error(DravV2Codec::D2, {zero}, {1}), "tensor dimension 1 is zero");
  // 2^56 tiles: their map (2^54 bytes) cannot be allocated, which is checked first.
  if (testing::kHugeAllocationsThrow) {
    EXPECT_EQ(plan_error(DravV2Codec::D2, {spec("huge", {UINT64_MAX})}, {}), "DRAV V2 package allocation failed");
  }
  // 300 coefficients make two tiles, 256 + 44, and the second tensor adds one more, so three
  // counts are expected. Both a short and a long list are refused, each with the number supplied.
  EXPECT_EQ(plan_error(DravV2Codec::D2, {spec("a", {300}), spec("b", {256})}, {1, 1}), "wrong tile count: expected 3, got 2");
  EXPECT_EQ(plan_error(DravV2Codec::D2, {spec("a", {300}), spec("b", {256})}, {1, 1, 1, 1}),
            "wrong tile count: expected 3, got 4");
  EXPECT_EQ(plan_error(DravV2Codec::D2, {spec("a", {300})}, {1, 4}), "tile plane count must be in 1..=3, got 4");
  // Two counts are out of range here, and the first one in tile order is named.
  EXPECT_EQ(plan_error(DravV2Codec::D2, {spec("a", {300})}, {0, 4}), "tile plane count must be in 1..=3, got 0");
}

TEST(StreamPlan, CountsFromAnyCallable) {
  std::uint64_t calls = 0;
  // The counter is captured by reference, so the test still sees the calls if the callable is
  // copied.
  auto three_then_end = [&calls]() -> std::optional<std::uint8_t> {
    return calls++ < 3 ? std::optional<std::uint8_t>(3) : std::nullopt;
  };
  auto plan = DravV2PackageStreamPlan::create(DravV2Codec::S34, {spec("x", {3, 256})}, three_then_end);
  ASSERT_TRUE(plan);
  EXPECT_EQ(calls, 4u);  // three counts and the end
  // S34 packs the 256 trits of a plane into 40 bytes, and there are 3 tiles with 3 planes each.
  EXPECT_EQ(plan->ledger().payload_bytes, 9 * 40u);
}

// GoogleTest builds a new fixture for each test, so the generator starts again from seed 5 and one
// test's planes do not depend on another's.
class WriterErrors : public ::testing::Test {
 protected:
  std::mt19937_64 rng{5};
  std::vector<DravV2Plane> planes(std::size_t count, std::size_t n, std::size_t group = 128) {
    std::vector<DravV2Plane> out;
    for (std::size_t i = 0; i < count; ++i) out.push_back(plane(n, group, rng));
    return out;
  }
};

TEST_F(WriterErrors, RefusesANonEmptyFile) {
  FileWriter file = temp_file();
  ASSERT_TRUE(file.write_all(Bytes(10, 1)));
  auto w = DravV2PackageStreamWriter::create(std::move(file), plan_of(DravV2Codec::D2, {spec("w", {256})}, {1}));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().index(), 48u);
  EXPECT_EQ(w.error().message(), "streamed DRAV V2 output already contains 10 bytes");
}

// A refused push must leave the writer where it was. Each fault here is followed by the right push
// for the same tile, and the file still ends at exactly the planned total.
TEST_F(WriterErrors, SequenceFaults) {
  auto w = DravV2PackageStreamWriter::create(temp_file(), plan_of(DravV2Codec::D2, {spec("w", {300})}, {2, 2}));
  ASSERT_TRUE(w);
  EXPECT_EQ(w->plan().ledger().total_bytes % 8, 0u);
  auto three = planes(3, 256);
  auto e = w->push_planes(three);
  EXPECT_EQ(e.error().index(), 51u);
  EXPECT_EQ(e.error().message(), "streamed DRAV V2 tile 0 has 3 planes, selected map requires 2");
  auto wrong_group = planes(2, 256, 64);
  EXPECT_EQ(w->push_planes(wrong_group).error().message(),
            "streamed DRAV V2 package: unsupported DRAV V2 scale-group size 64");
  ASSERT_TRUE(w->push_planes(planes(2, 256)));
  // The ragged tile takes planes of its own 44 coefficients.
  auto full_length = planes(2, 256);
  EXPECT_EQ(w->push_planes(full_length).error().message(), "streamed DRAV V2 package: tile 1 has length 256, expected 44");
  // The first plane has the right length and the second does not, so checking only the front of
  // the span would miss this.
  auto mixed = planes(1, 44);
  mixed.push_back(plane(256, 128, rng));
  EXPECT_EQ(w->push_planes(mixed).error().index(), 18u);
  ASSERT_TRUE(w->push_planes(planes(2, 44)));
  EXPECT_EQ(w->push_planes(planes(2, 44)).error().message(), "streamed DRAV V2 source has extra tiles");
  auto done = std::move(*w).finish();
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(*done->second.end_offset(), done->first.total_bytes);
}

TEST_F(WriterErrors, FinishBeforeEveryTileArrived) {
  auto w = DravV2PackageStreamWriter::create(temp_file(), plan_of(DravV2Codec::B3, {spec("w", {3, 256})}, {1, 1, 1}));
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->push_planes(planes(1, 256)));
  auto done = std::move(*w).finish();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().index(), 50u);
  EXPECT_EQ(done.error().message(), "streamed DRAV V2 source supplied 1 tiles, expected 3");
}

TEST_F(WriterErrors, AGrownFileFailsTheLengthProof) {
  FileWriter file = temp_file();
  // The file object is moved into the writer, so a duplicate descriptor is kept. It refers to the
  // same open file, and a change of length made through it is visible to the writer.
  const int spy = dup(file.fd());
  ASSERT_GE(spy, 0);
  auto w = DravV2PackageStreamWriter::create(std::move(file), plan_of(DravV2Codec::D2, {spec("w", {256})}, {1}));
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->push_planes(planes(1, 256)));
  // The package is 168 bytes long, so 200 leaves 32 bytes that no push wrote. The tiles are
  // complete, which leaves the length as the only thing finish can object to.
  ASSERT_EQ(ftruncate(spy, 200), 0);  // grown behind the writer's back
  auto done = std::move(*w).finish();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().index(), 39u);
  EXPECT_EQ(done.error().message(),
            "streamed DRAV V2 package: declared streamed package total bytes is 200, canonical value is 168");
  ::close(spy);
}

TEST_F(WriterErrors, WriteFailuresAreIoKinds) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ::close(fds[0]);
  // A pipe has no length to check and no positions to write at.
  auto w = DravV2PackageStreamWriter::create(FileWriter(fds[1]), plan_of(DravV2Codec::D2, {spec("w", {256})}, {1}));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().index(), 47u);
  EXPECT_EQ(w.error().message(), "streamed DRAV V2 package I/O failed: NotSeekable");
}

TEST(StreamErrors, IndicesAndMessages) {
  EXPECT_EQ(stream_io(IoError::of_kind(IoErrorKind::WriteZero, "failed to write whole buffer")).message(),
            "streamed DRAV V2 package I/O failed: WriteZero");
  EXPECT_EQ(stream_io(IoError::from_errno(ENOSPC)).message(), "streamed DRAV V2 package I/O failed: StorageFull");
  EXPECT_EQ(stream_io(IoError::from_errno(ENOSPC)).index(), 47u);
  // A package error keeps its own index, 39, when it is wrapped and gains only the message prefix.
  // The streaming errors shown in this file have the indices 47 to 51.
  const auto pkg = DravV2PackageStreamError::from_package(
      DravV2PackageError::noncanonical_declared(kDravV2DeclaredStreamedTotalBytes, 200, 168));
  EXPECT_EQ(pkg.index(), 39u);
  EXPECT_EQ(pkg.message(), "streamed DRAV V2 package: declared streamed package total bytes is 200, canonical value is 168");
  EXPECT_EQ(DravV2PackageStreamError::extra_tiles().index(), 49u);
  EXPECT_EQ(DravV2PackageStreamError::tile_count(3, 1).index(), 50u);
  EXPECT_EQ(DravV2PackageStreamError::plane_count(7, 2, 3).index(), 51u);
  EXPECT_EQ(DravV2PackageStreamError::plane_count(7, 2, 3).message(),
            "streamed DRAV V2 tile 7 has 3 planes, selected map requires 2");
}

TEST(UniformRateModel, SizesOfAWholeTilePackage) {
  const std::vector<DravV2StreamTensorSpec> specs{spec("w", {256, 256})};
  auto m = DravV2UniformRateModel::create(DravV2Codec::D2, specs);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->total_tiles(), 256u);
  EXPECT_EQ(m->bytes_per_plane(), 68u);
  // Header 24, fixed record 64, name 1, two dimensions 16, map 256 / 4 = 64 and one 68-byte plane
  // per tile give 17577 bytes, which round up to 17584. The resident size leaves out the header,
  // record and padding: 17408 + 64 = 17472.
  const std::uint64_t serialized = 24 + 64 + 1 + 16 + 64 + 256 * 68;
  EXPECT_EQ(m->physical_bytes(256), (PhysicalBytes{(serialized + 7) / 8 * 8, 256 * 68 + 64}));
  // A tile holds one to three planes, so 256 tiles accept totals from 256 to 768.
  EXPECT_FALSE(m->physical_bytes(255));
  EXPECT_FALSE(m->physical_bytes(769));
  EXPECT_TRUE(m->physical_bytes(768));
}

TEST(UniformRateModel, MatchesWrittenPackages) {
  std::mt19937_64 rng(9);
  for (DravV2Codec codec : {DravV2Codec::D2, DravV2Codec::B3, DravV2Codec::S34}) {
    // The tensors have 4, 4, 12 and 300 tiles. Only `d` goes past 256 tiles, so it alone adds a
    // further u32 to the resident size: 299 / 256 = 1, against 0 for the others.
    const std::vector<DravV2StreamTensorSpec> specs{spec("a.weight", {4, 256}), spec("b", {2, 512}), spec("c", {1024, 3}),
                                                    spec("d", {300, 256})};
    auto m = DravV2UniformRateModel::create(codec, specs);
    ASSERT_TRUE(m);
    const std::uint64_t tiles = m->total_tiles();
    for (std::uint8_t p : {1, 2, 3}) {
      auto plan = DravV2PackageStreamPlan::create(codec, specs, Counts(tiles, p));
      ASSERT_TRUE(plan);
      EXPECT_EQ(m->physical_bytes(p * tiles)->serialized, plan->ledger().total_bytes) << codec.debug_name() << int(p);
      // Resident: planes plus, per tensor, its whole map bytes and one u32 per further 256 tiles.
      std::uint64_t resident = 0;
      for (const PlannedTensor& t : plan->tensors()) {
        resident += t.payload_length + t.scale_length + t.tiles / 4 + 4 * ((t.tiles - 1) / 256);
      }
      EXPECT_EQ(m->physical_bytes(p * tiles)->resident, resident) << codec.debug_name() << int(p);
    }
  }
}

TEST(UniformRateModel, Refusals) {
  auto msg = [](DravV2Codec c, std::vector<DravV2StreamTensorSpec> specs) {
    auto m = DravV2UniformRateModel::create(c, specs);
    return m ? std::string("ok") : m.error().message();
  };
  EXPECT_EQ(msg(DravV2Codec::D2, {}), "DRAV V2 uniform rate model: DRAV V2 package contains no tensors");
  EXPECT_EQ(msg(DravV2Codec::D2, {spec("w", {300})}),
            "DRAV V2 tensor `w` has 300 coefficients, not full 256-coefficient allocation tiles");
  EXPECT_EQ(msg(DravV2Codec::D2, {spec("w", {256}), spec("v", {256}, 64)}),
            "DRAV V2 uniform rate model: unsupported DRAV V2 scale-group size 64");
  // The second tensor is both a duplicate and not made of full tiles, and the duplicate name is
  // reported first.
  EXPECT_EQ(msg(DravV2Codec::D2, {spec("w", {256}), spec("w", {300})}), "DRAV V2 uniform rate model: duplicate tensor name `w`");
  // 2^32 / 192 tiles of D2 planes reach the 32-bit ceiling; one fewer stays below it.
  const std::uint64_t d2_tiles = ((std::uint64_t{1} << 32) + 191) / 192;
  EXPECT_EQ(msg(DravV2Codec::D2, {spec("w", {d2_tiles, 256})}), "DRAV V2 uniform rate model: DRAV V2 package length arithmetic overflow");
  EXPECT_EQ(msg(DravV2Codec::D2, {spec("w", {d2_tiles - 1, 256})}), "ok");
  // Three S34 planes take 120 bytes per tile, so this many tiles need 4,294,967,280 bytes, 16
  // below 2^32. One more tile crosses it.
  EXPECT_EQ(msg(DravV2Codec::S34, {spec("w", {35'791'394, 256})}), "ok");
  EXPECT_EQ(msg(DravV2Codec::S34, {spec("w", {35'791'395, 256})}), "DRAV V2 uniform rate model: DRAV V2 package length arithmetic overflow");
}

}  // namespace
}  // namespace quarvel
