/*
 * Checks that master tiles written frame by frame come back unchanged through the decoder, and
 * that a refused or failed write leaves the writer unusable. A spec from make_spec fixes shape,
 * fit constraint and plane count; tiles then go through write_tile into a MemoryPayloadWriter in
 * tile order, and finish turns the stream into an identity, a lineage and totals. The error tests
 * compare messages, so their wording is held fixed here. The last three tests exercise the
 * in-memory sink by itself: its declared length, one injected failure and its running count.
 */
#include "format/drav_v2_master_writer.hpp"

#include <bit>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "format/tensor_payload.hpp"
#include "platform/half.hpp"
#include "support/master_tiles.hpp"
#include "support/sample_data.hpp"

namespace quarvel {
namespace {

Digest32 digest(std::uint8_t b) { return testing::filled_digest(b); }

// Each digest gets its own fill byte, 1 to 7, so no two digest fields hold the same value. The
// result of create is dereferenced at once, so callers must pass a shape and plane count it
// accepts.
DravV2MasterTensorSpec make_spec(std::vector<std::uint64_t> shape, DravV2FitConstraint constraint, std::uint8_t pmax) {
  DravV2MasterEvidence e;
  e.recipe_digest = digest(1);
  e.reference_solver_id = digest(2);
  e.activation_cache_digest = digest(3);
  e.curvature_evidence_digest = digest(4);
  return *DravV2MasterTensorSpec::create("w", std::move(shape), digest(5), digest(6), digest(7), 0, e, constraint,
                                         pmax);
}

using testing::make_tile;

// Both losses fall by 1 with each further plane: for pmax 3 the pairs are (10, 20), (9, 19) and
// (8, 18). Falling values pass the writer's monotone check at any admissible prefix, so a test
// that wants a refusal has to change an entry.
std::vector<DravV2PrefixLoss> losses(std::size_t pmax) {
  std::vector<DravV2PrefixLoss> l;
  for (std::size_t p = 0; p < pmax; ++p) l.push_back({10.0 - static_cast<double>(p), 20.0 - static_cast<double>(p)});
  return l;
}

struct Written {
  std::vector<DravV2Tile> tiles;
  std::vector<std::uint8_t> payload;
  DravV2MasterWritten result;
};

Written write_all(const DravV2MasterTensorSpec& spec, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Written w;
  MemoryPayloadWriter sink(spec.payload_length());
  auto writer = *DravV2MasterFrameWriter::create(spec);
  for (std::uint64_t t = 0; t < spec.tile_count(); ++t) {
    w.tiles.push_back(make_tile(spec.tile_length(t), spec.pmax(), rng));
    // Admissible prefixes cycle through 1 to pmax: with pmax 3, tiles 0 to 3 get 1, 2, 3 and 1.
    // The decoder test computes the same expression again, so the two must change together.
    const auto admissible = static_cast<std::uint8_t>(1 + t % spec.pmax());
    const auto r = writer.write_tile(w.tiles.back(), losses(spec.pmax()), admissible, sink);
    EXPECT_TRUE(r) << r.error().message();
  }
  auto done = std::move(writer).finish();
  EXPECT_TRUE(done) << done.error().message();
  w.result = *done;
  w.payload.assign(sink.bytes().begin(), sink.bytes().end());
  return w;
}

// Whatever the writer emits, the streaming decoder takes back: the same tiles, losses and
// prefixes, and the same identity and lineage.
TEST(DravV2MasterFrameWriter, DecoderReadsBackTilesIdentityAndLineage) {
  for (const auto constraint : {DravV2FitConstraint::Dense, DravV2FitConstraint::S34}) {
    for (const std::uint8_t pmax : {2, 3}) {
      const auto spec = make_spec({3, 300}, constraint, pmax);
      const Written w = write_all(spec, pmax);
      EXPECT_EQ(w.payload.size(), spec.payload_length());
      EXPECT_EQ(w.result.payload_bytes, spec.payload_length());
      EXPECT_EQ(w.result.tiles, spec.tile_count());
      auto decoder = *DravV2MasterTensorDecoder::create(spec);
      // Counted inside the callback, where it selects the expected tile. The comparison with
      // tile_count after the push would show tiles that the decoder left out.
      std::uint64_t t = 0;
      ASSERT_TRUE(decoder.push_bytes(w.payload, [&](DravV2MasterTile&& tile) -> Result<void, DravV2MasterError> {
        EXPECT_EQ(tile.tile, w.tiles[t]);
        EXPECT_EQ(tile.prefix_losses, losses(pmax));
        EXPECT_EQ(tile.admissible_prefix, 1 + t % pmax);
        ++t;
        return {};
      }));
      const auto decoded = *std::move(decoder).finish();
      EXPECT_EQ(decoded.identity, w.result.identity);
      EXPECT_EQ(decoded.parent_lineage, w.result.lineage);
      EXPECT_EQ(t, spec.tile_count());
    }
  }
}

TEST(DravV2MasterFrameWriter, WriterChecksPoisonTheWriter) {
  const auto spec = make_spec({300}, DravV2FitConstraint::S34, 3);
  std::mt19937 rng(1);
  // Length 256 is what tile 0 of a 300-coefficient tensor needs; tile 1 takes the other 44. The
  // last case sends a 44-long tile first and is refused for its length.
  const auto tile = make_tile(256, 3, rng);
  struct Case {
    const char* what;
    DravV2Tile tile;
    std::vector<DravV2PrefixLoss> losses;
    std::uint8_t admissible;
    std::string message;
  };
  std::vector<DravV2Plane> two(tile.planes().begin(), tile.planes().begin() + 2);
  std::vector<DravV2Plane> two_zero = two;
  {
    // Two zeros in the first quad: fine as B3, not as S34.
    std::vector<Trit> t(tile.planes()[0].trits().begin(), tile.planes()[0].trits().end());
    t[0] = t[1] = 0;
    std::vector<std::uint16_t> s(tile.planes()[0].scales().begin(), tile.planes()[0].scales().end());
    two_zero = {*DravV2Plane::new_with_scale_group_size(std::move(t), std::move(s), 128), tile.planes()[1],
                tile.planes()[2]};
  }
  auto rising = losses(3);
  rising[1].curvature_loss = 11.0;
  auto negative_zero = losses(3);
  // Negative zero compares equal to zero, so a check of the form x < 0 would let it through. It
  // stands at the third prefix while its case declares prefix 1: losses past the admissible prefix
  // must still be valid values, though their order is not compared.
  negative_zero[2].plain_loss = -0.0;
  const Case cases[] = {
      {"two planes", *DravV2Tile::create(two), losses(3), 1, "wrong tensor-master plane count: expected 3, got 2"},
      {"two losses", tile, losses(2), 1, "wrong tensor-master plane count: expected 3, got 2"},
      {"prefix 0", tile, losses(3), 0, "invalid admissible tensor-master prefix 0"},
      {"prefix 4", tile, losses(3), 4, "invalid admissible tensor-master prefix 4"},
      {"rising", tile, rising, 2, "non-monotone tensor-master curvature loss"},
      {"-0.0", tile, negative_zero, 1, "invalid tensor-master prefix loss"},
      {"not S34", *DravV2Tile::create(two_zero), losses(3), 1, "tensor-master plane failed: "},
      {"short", make_tile(44, 3, rng), losses(3), 1, "tensor-master tile 0 length 44, expected 256"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryPayloadWriter sink(spec.payload_length());
    auto writer = *DravV2MasterFrameWriter::create(spec);
    auto r = writer.write_tile(c.tile, c.losses, c.admissible, sink);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message().rfind(c.message, 0), 0u) << r.error().message();
    EXPECT_EQ(sink.written(), 0u);
    EXPECT_EQ(writer.write_tile(tile, losses(3), 1, sink).error().message(), "tensor-master stream is poisoned");
    EXPECT_EQ(std::move(writer).finish().error().message(), "tensor-master stream is poisoned");
  }
  // Rising beyond the admissible prefix is not compared.
  MemoryPayloadWriter sink(spec.payload_length());
  auto writer = *DravV2MasterFrameWriter::create(spec);
  EXPECT_TRUE(writer.write_tile(tile, rising, 1, sink));
}

TEST(DravV2MasterFrameWriter, SinkFailureIsALabelledIoErrorAndPoisons) {
  const auto spec = make_spec({300}, DravV2FitConstraint::Dense, 2);
  std::mt19937 rng(2);
  MemoryPayloadWriter sink(spec.payload_length());
  // Calls count from 0 and each tile is one call, so tile 0 lands and tile 1 fails. Errno 28 is
  // ENOSPC on Linux.
  sink.fail_on_call(1, IoError::from_errno(28));
  auto writer = *DravV2MasterFrameWriter::create(spec);
  ASSERT_TRUE(writer.write_tile(make_tile(256, 2, rng), losses(2), 2, sink));
  auto r = writer.write_tile(make_tile(44, 2, rng), losses(2), 2, sink);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "tensor-master write tensor-master tile failed: no storage space");
  // The totals cover tile 0 alone, 145 of the declared 200 bytes. The failed tile adds nothing to
  // the writer's counts or to the sink.
  EXPECT_EQ(writer.tiles(), 1u);
  EXPECT_EQ(writer.payload_bytes(), 145u);
  EXPECT_EQ(sink.written(), 145u);
  EXPECT_EQ(std::move(writer).finish().error().message(), "tensor-master stream is poisoned");
}

TEST(DravV2MasterFrameWriter, TooManyAndTooFewTiles) {
  const auto spec = make_spec({300}, DravV2FitConstraint::Dense, 2);
  std::mt19937 rng(3);
  {
    MemoryPayloadWriter sink(spec.payload_length());
    auto writer = *DravV2MasterFrameWriter::create(spec);
    ASSERT_TRUE(writer.write_tile(make_tile(256, 2, rng), losses(2), 1, sink));
    EXPECT_EQ(std::move(writer).finish().error().message(), "tensor-master payload length 145, expected 200");
  }
  // Room for 1000 bytes where the tensor needs 200, so the third tile has to be refused by the
  // writer's own tile count and not by a full sink.
  MemoryPayloadWriter sink(1000);
  auto writer = *DravV2MasterFrameWriter::create(spec);
  ASSERT_TRUE(writer.write_tile(make_tile(256, 2, rng), losses(2), 1, sink));
  ASSERT_TRUE(writer.write_tile(make_tile(44, 2, rng), losses(2), 1, sink));
  EXPECT_EQ(writer.write_tile(make_tile(44, 2, rng), losses(2), 1, sink).error().message(),
            "too many tensor-master tiles");
}

// --- The in-memory payload sink -----------------------------------------------------------

TEST(MemoryPayloadWriter, HoldsWritesToTheDeclaredLength) {
  MemoryPayloadWriter sink(5);
  const std::uint8_t bytes[] = {1, 2, 3, 4, 5, 6};
  ASSERT_TRUE(sink.write_all(std::span(bytes).first(3)));
  ASSERT_TRUE(sink.write_all({}));
  auto over = sink.write_all(std::span(bytes).first(3));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "tensor work payload exceeds declared length");
  EXPECT_EQ(over.error().kind, IoErrorKind::InvalidData);
  // Nothing of the refused write landed, and every later call fails.
  EXPECT_EQ(sink.written(), 3u);
  auto later = sink.write_all(std::span(bytes).first(1));
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().message(), "tensor work payload already exceeded its declaration");
  EXPECT_EQ(std::vector<std::uint8_t>(sink.bytes().begin(), sink.bytes().end()), (std::vector<std::uint8_t>{1, 2, 3}));
}

TEST(MemoryPayloadWriter, InjectedFailureHitsOneCall) {
  MemoryPayloadWriter sink(100);
  sink.fail_on_call(1, IoError::from_errno(5));
  const std::uint8_t bytes[] = {7, 8};
  EXPECT_TRUE(sink.write_all(bytes));
  auto failed = sink.write_all(bytes);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "Input/output error (os error 5)");
  EXPECT_TRUE(sink.write_all(bytes));
  // Two successful calls of 2 bytes each. The failed call still counts as a call, and unlike an
  // overlong write it does not block the next one.
  EXPECT_EQ(sink.written(), 4u);
  EXPECT_EQ(sink.calls(), 3u);
}

TEST(MemoryPayloadWriter, RunningCountOverflow) {
  // With the limit at 2^64 - 1, the sum 1 + (2^64 - 1) wraps to 0, which a plain comparison with
  // the limit would accept. The overflow has its own error and leaves the exceeded mark unset.
  MemoryPayloadWriter sink(std::numeric_limits<std::uint64_t>::max());
  const std::uint8_t one = 1;
  ASSERT_TRUE(sink.write_all(std::span(&one, 1)));
  // A span claiming 2^64 - 1 bytes is refused before anything is read from it.
  auto r = sink.write_all(std::span(&one, std::numeric_limits<std::size_t>::max()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "payload length overflow");
  EXPECT_EQ(r.error().kind, IoErrorKind::InvalidInput);
  EXPECT_FALSE(sink.exceeded());
}

}  // namespace
}  // namespace quarvel
