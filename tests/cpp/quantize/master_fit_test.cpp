/*
 * Runs whole-tensor fits on synthetic tensors and checks the frames that reach the payload sink. A
 * fit is planned, its weights are cut into tiles of 256 coefficients and groups of 128, and one
 * frame per tile is written in tile order; decoding the sink's bytes must give back what a direct
 * fit of that tile returns. Worker count is a process setting held by a scope object, so it has to
 * be in place before the fit starts. The failure cases look at how much had been written when the
 * error came back, since frames are written a batch at a time.
 */
#include "quantize/master_fit.hpp"

#include <cmath>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "format/drav_v2_master_frames.hpp"
#include "master_fixture.hpp"
#include "platform/blake3.hpp"
#include "platform/parallel.hpp"
#include "platform/text.hpp"
#include "quantize/master_plan.hpp"
#include "quantize/tile_fit.hpp"

namespace quarvel {
namespace {

using testing::cheap_config;
using testing::FitTensor;
using testing::kActivationCache;
using testing::kSemanticSource;
using testing::kSourceModel;
using testing::kTokenStream;

// The ordinal 7 is what the "tensor 7" in the expected messages refers to. The digests passed here
// are the ones t.input() stores, which the plan compares, so a fit through this helper does not
// stop at a provenance mismatch.
Result<DravV2TensorMasterFitResult, DravV2Error> fit_master(const FitTensor& t, const TensorMasterFitConfig& c,
                                                            TensorPayloadWriter& sink) {
  return fit_drav_v2_tensor_master_with_spec(t.input(), kSourceModel, 7, kSemanticSource, kActivationCache,
                                             kTokenStream, c, sink);
}

// Pushes the payload in one call and collects tiles in the order the callback receives them. The
// checks are EXPECT because gtest's ASSERT macros need a function returning void. decoded is
// assigned only when finish() succeeds, so after a failure it keeps the caller's value.
std::vector<DravV2MasterTile> decode_all(const DravV2MasterTensorSpec& spec, std::span<const std::uint8_t> payload,
                                         DravV2MasterDecoded& decoded) {
  std::vector<DravV2MasterTile> tiles;
  auto decoder = *DravV2MasterTensorDecoder::create(spec);
  const auto pushed = decoder.push_bytes(payload, [&](DravV2MasterTile&& tile) -> Result<void, DravV2MasterError> {
    tiles.push_back(std::move(tile));
    return {};
  });
  EXPECT_TRUE(pushed) << pushed.error().message();
  auto done = std::move(decoder).finish();
  EXPECT_TRUE(done) << done.error().message();
  if (done) decoded = *done;
  return tiles;
}

// The decoder takes back every payload the driver writes, with the driver's identity and
// lineage, and every frame holds what the tile fit returns for that tile.
TEST(MasterFitDriver, PayloadDecodesToTheTileFits) {
  struct Case {
    FitTensor tensor;
    DravV2Codec codec;
    std::uint64_t max_planes;
  };
  // The shapes give different tails. 3 × 100 = 300 weights make tiles of 256 and 44, with groups
  // of 128, 128 and 44. 5 × 77 = 385 leaves a second tile of 129, whose last group has a single
  // coefficient. 2 × 128 is exactly one full tile.
  const Case cases[] = {
      {FitTensor(3, 100), DravV2Codec::B3, 3},
      {FitTensor(3, 100, FitTensor::Kind::DenseGroups), DravV2Codec::D2, 2},
      {FitTensor(3, 256, FitTensor::Kind::Kronecker), DravV2Codec::B3, 3},
      {FitTensor(5, 77), DravV2Codec::S34, 3},
      {FitTensor(2, 128, FitTensor::Kind::Kronecker, 3, true), DravV2Codec::S34, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.tensor.weights.size() << " " << c.codec.debug_name() << " " << c.max_planes);
    auto config = cheap_config(c.codec, c.tensor.curvature);
    config.max_planes = c.max_planes;
    const auto in = c.tensor.input();
    const auto planned = *plan_drav_v2_tensor_master_with_provenance(in, kSourceModel, 7, kSemanticSource,
                                                                    kActivationCache, kTokenStream, config);
    // The capacity equals the planned length, so a fit that wrote even one byte too many would
    // fail here instead of passing unnoticed.
    MemoryPayloadWriter sink(planned.payload_length());
    auto r = fit_master(c.tensor, config, sink);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->spec, planned);
    EXPECT_EQ(r->payload_bytes, planned.payload_length());
    EXPECT_EQ(sink.written(), planned.payload_length());
    EXPECT_EQ(r->tiles, planned.tile_count());
    EXPECT_EQ(sink.calls(), planned.tile_count());  // one write per frame

    DravV2MasterDecoded decoded;
    const auto tiles = decode_all(r->spec, sink.bytes(), decoded);
    EXPECT_EQ(decoded.identity, r->identity);
    EXPECT_EQ(decoded.parent_lineage, r->lineage);
    ASSERT_EQ(tiles.size(), planned.tile_count());
    for (std::uint64_t i = 0; i < tiles.size(); ++i) {
      const std::uint64_t start = 256 * i;
      const std::uint64_t end = std::min<std::uint64_t>(start + 256, in.weights.size());
      // The direct fit needs the same ordinal, tile index and weight range as the driver used. For
      // 300 weights, tile 1 covers 256 to 300, because min() cuts the end at the weight count.
      const auto work = *fit_tile_frontier(7, i, start, end, in, config);
      EXPECT_EQ(std::vector<DravV2Plane>(tiles[i].tile.planes().begin(), tiles[i].tile.planes().end()), work.planes);
      EXPECT_EQ(tiles[i].prefix_losses, work.prefix_losses);
      // The frame stores how many leading planes are admissible, which is the number of candidates
      // the tile fit kept, not the number of planes it carries.
      EXPECT_EQ(tiles[i].admissible_prefix, work.candidates.size());
    }
  }
}

TEST(MasterFitDriver, ResultsDoNotDependOnTheNumberOfWorkers) {
  const FitTensor t(24, 128, FitTensor::Kind::Kronecker, 21);  // 12 tiles
  for (const auto codec : {DravV2Codec::B3, DravV2Codec::S34}) {
    const auto config = cheap_config(codec, t.curvature);
    std::vector<std::vector<std::uint8_t>> payloads;
    std::vector<DravV2TensorMasterFitResult> results;
    for (const std::size_t workers : {1, 2, 8}) {
      // The scope has to live through the fit: its destructor ends the setting, and the next
      // iteration then installs its own.
      ScopedParallelWorkers scope(workers);
      MemoryPayloadWriter sink(std::numeric_limits<std::uint64_t>::max());
      auto r = fit_master(t, config, sink);
      ASSERT_TRUE(r) << r.error().message();
      results.push_back(*r);
      // The bytes are copied because the sink, and the storage its view refers to, ends with this
      // iteration.
      payloads.emplace_back(sink.bytes().begin(), sink.bytes().end());
    }
    // Run 0 used one worker and serves as the reference for the runs with 2 and 8.
    for (std::size_t k = 1; k < results.size(); ++k) {
      EXPECT_EQ(payloads[k], payloads[0]) << k;
      EXPECT_EQ(results[k].spec, results[0].spec);
      EXPECT_EQ(results[k].identity, results[0].identity);
      EXPECT_EQ(results[k].lineage, results[0].lineage);
    }
  }
}

// Every payload byte of production-setting fits, at 1, 2 and 8 workers, for each codec's
// plane kind under every curvature geometry (dense and diagonal Kronecker blocks, dense
// groups, a diagonal), with short tails that reach the small-group paths. The inputs come
// from a fixed xorshift stream so the pin holds on every platform. A change here means the
// fit computes something else.
TEST(MasterFitDriver, PinnedPayloadBits) {
  std::uint64_t x = 0x2545f4914f6cdd1dull;
  // The top 53 bits of the state scale to [0, 1) and then to [-1, 1). The state must start
  // nonzero, since xorshift maps zero to zero. Cases draw from this one stream in turn, so adding,
  // removing or reordering a draw changes the inputs after it and with them the pinned digest.
  auto next = [&] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return static_cast<double>(x >> 11) * 0x1.0p-53 * 2.0 - 1.0;
  };
  // Forms AᵀA / n from n + 3 rows of n draws, which is positive semidefinite by construction. Both
  // triangles are set from one sum, so the matrix is exactly symmetric.
  auto gram = [&](std::size_t n, bool diagonal) {
    std::vector<double> a((n + 3) * n), m(n * n, 0.0);
    for (auto& v : a) v = next();
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j <= i; ++j) {
        // Only the sums are skipped. The draws for a were already made, so a diagonal block
        // advances the stream by the same (n + 3) × n values as a dense one.
        if (diagonal && i != j) continue;
        double s = 0.0;
        for (std::size_t r = 0; r < n + 3; ++r) s += a[r * n + i] * a[r * n + j];
        m[i * n + j] = m[j * n + i] = s / static_cast<double>(n);
      }
    return *DensePsdMetric::create(n, m);
  };
  struct Case {
    FitTensor::Kind kind;
    std::uint64_t rows, columns;
    bool diagonal_blocks;
  };
  // The last two shapes have the short tails: 300 weights end in a group of 44, and 900 = 7 × 128
  // + 4 end in a group of 4.
  const Case cases[] = {
      {FitTensor::Kind::Kronecker, 4, 256, false},
      {FitTensor::Kind::Kronecker, 2, 256, true},
      {FitTensor::Kind::DenseGroups, 3, 100, false},
      {FitTensor::Kind::Diagonal, 3, 300, false},
  };
  Blake3Hasher all;
  for (const auto& c : cases) {
    FitTensor t(c.rows, c.columns, c.kind);
    // The constructor filled these arrays through standard library distributions, whose output may
    // differ between library implementations, so they are overwritten here. Arrays the kind does
    // not use are empty and draw nothing.
    for (auto& w : t.weights) w = static_cast<float>(next() * 0.05);
    for (auto& d : t.diagonal) d = static_cast<float>(0.1 + 2.0 * std::fabs(next()));
    for (auto& m : t.metrics) m = gram(m.dimension(), c.diagonal_blocks);
    for (auto& v : t.output_curvature) v = 0.1 + 2.0 * std::fabs(next());
    for (const auto codec : {DravV2Codec::B3, DravV2Codec::S34}) {
      const auto config = TensorMasterFitConfig::master_stage(codec, t.curvature);
      std::optional<Blake3Digest> first;
      for (const std::size_t workers : {1, 2, 8}) {
        ScopedParallelWorkers scope(workers);
        MemoryPayloadWriter sink(std::numeric_limits<std::uint64_t>::max());
        auto r = fit_master(t, config, sink);
        ASSERT_TRUE(r) << r.error().message();
        const Blake3Digest d = blake3_hash(sink.bytes());
        // The one-worker run sets the reference digest. Comparing against it separately tells a
        // dependence on scheduling apart from a change in the fit, which would move only the final
        // pin.
        if (!first) first = d;
        EXPECT_EQ(d, *first) << workers;
        // Payload digest and identity go in for each of 4 cases × 2 codecs × 3 worker counts, 24
        // fits in a fixed order, so the order of the loops is part of the pin too.
        all.update(d.data(), d.size());
        all.update(r->identity.data(), r->identity.size());
      }
    }
  }
  const Blake3Digest d = all.finalize();
  EXPECT_EQ(hex_lower(d.data(), d.size()), "e369ac1ae9868d9910812c6d399ed48b3107752724cd1963c7d970f9c04408c8");
}

// 4097 tiles: two batches, frames still in tile order; a failing tile in the second batch
// leaves exactly the first batch's frames in the sink.
TEST(MasterFitDriver, SecondBatchInTileOrderAndFailedBatchesWriteNothing) {
  FitTensor t(4097, 256);
  auto config = cheap_config();
  // These are the lowest settings the plan accepts: it refuses zero restarts or sweeps, and
  // max_planes must be 2 or 3.
  config.em_restarts = 1;
  config.coordinate_sweeps = 1;
  config.max_planes = 2;
  const auto in = t.input();
  {
    MemoryPayloadWriter sink(std::numeric_limits<std::uint64_t>::max());
    auto r = fit_master(t, config, sink);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->tiles, 4097u);
    DravV2MasterDecoded decoded;
    const auto tiles = decode_all(r->spec, sink.bytes(), decoded);
    EXPECT_EQ(decoded.identity, r->identity);
    ASSERT_EQ(tiles.size(), 4097u);
    // Tiles 0 and 4095 are the ends of the first batch, and 4096 is the only tile of the second.
    for (const std::uint64_t i : {0u, 4095u, 4096u}) {
      const auto work = *fit_tile_frontier(7, i, 256 * i, 256 * i + 256, in, config);
      const auto planes = tiles[i].tile.planes();
      EXPECT_EQ(std::vector<DravV2Plane>(planes.begin(), planes.end()), work.planes) << i;
    }
  }
  // The value is finite, so the plan's weight check lets it through and the failure comes from the
  // tile fit. The range covers offsets 3 to 130 of tile 4096, which touches both of its groups;
  // the message names the first, 2 × 4096 = 8192. It says P=3 although max_planes is 2, so that
  // number does not follow the plane limit.
  for (std::size_t i = 4096 * 256 + 3; i < 4096 * 256 + 131; ++i) t.weights[i] = 1e30f;
  MemoryPayloadWriter sink(std::numeric_limits<std::uint64_t>::max());
  auto r = fit_master(t, config, sink);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("tensor 7 tile 4096 group 8192 P=3 fit failed: ", 0), 0u) << r.error().message();
  EXPECT_EQ(sink.calls(), 4096u);
  // A full two-plane frame takes 145 bytes, against 217 with three planes, so the first batch
  // comes to 593,920 bytes.
  EXPECT_EQ(sink.written(), 4096u * 145u);
}

TEST(MasterFitDriver, FirstBatchFailureWritesNothing) {
  FitTensor t(8, 256);
  // The first weight of tiles 1 and 6 falls in groups 2 and 12, two groups to a tile. The 8 tiles
  // make up a single batch, so even tile 0, which fits, must not reach the sink.
  for (std::size_t tile : {1, 6}) t.weights[256 * tile] = 1e30f;
  for (const std::size_t workers : {1, 8}) {
    ScopedParallelWorkers scope(workers);
    MemoryPayloadWriter sink(std::numeric_limits<std::uint64_t>::max());
    auto r = fit_master(t, cheap_config(), sink);
    ASSERT_FALSE(r);
    const auto m = r.error().message();
    // Which failing tile is reported depends on timing; one of them is.
    EXPECT_TRUE(m.rfind("tensor 7 tile 1 group 2 P=3 fit failed: ", 0) == 0 ||
                m.rfind("tensor 7 tile 6 group 12 P=3 fit failed: ", 0) == 0)
        << m;
    // A single worker takes the tiles in order and meets tile 1 before tile 6, so here the
    // reported tile is fixed.
    if (workers == 1) {
      EXPECT_EQ(m.rfind("tensor 7 tile 1 ", 0), 0u);
    }
    EXPECT_EQ(sink.calls(), 0u);
  }
}

TEST(MasterFitDriver, SinkFailuresAreMasterIoErrors) {
  const FitTensor t(3, 100);
  {
    MemoryPayloadWriter sink(1000);
    // Calls count from zero: call 0 stores the 217-byte frame of the full tile, and call 1, for
    // the 44-weight tile, returns the error. Errno 28 is ENOSPC on Linux.
    sink.fail_on_call(1, IoError::from_errno(28));
    auto r = fit_master(t, cheap_config(), sink);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().row(), 37u);
    EXPECT_EQ(r.error().message(),
              "DRAV V2 tensor master failed: tensor-master write tensor-master tile failed: no storage space");
    EXPECT_EQ(sink.written(), 217u);  // the first frame stays; the caller discards the record
  }
  {
    MemoryPayloadWriter sink(298);  // one byte short of the payload
    auto r = fit_master(t, cheap_config(), sink);
    // After the first frame 298 - 217 = 81 bytes are free, and the second frame needs 82.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "DRAV V2 tensor master failed: tensor-master write tensor-master tile failed: invalid data");
  }
}

TEST(MasterFitDriver, PlanErrorsComeBackUnchangedBeforeAnyWrite) {
  const FitTensor t(3, 100);
  auto config = cheap_config();
  config.group_size = 64;
  MemoryPayloadWriter sink(1000);
  auto r = fit_master(t, config, sink);
  ASSERT_FALSE(r);
  // Comparing the error value, not just its text, shows that the driver passes the plan's error on
  // without wrapping it.
  EXPECT_EQ(r.error(), DravV2Error::group_size(64));
  EXPECT_EQ(sink.calls(), 0u);
}

TEST(MasterFitDriver, TileResultsMustBeOnePrefixFamily) {
  const FitTensor t(1, 256);
  const auto good = *fit_tile_frontier(7, 0, 0, 256, t.input(), cheap_config());
  // The work was fitted as tile 0 yet passes when checked as tile 3: the index only labels the
  // message. This baseline also shows that the refusals below come from the edits.
  ASSERT_TRUE(check_tile_prefix_family(7, 3, good, 3));
  using Edit = void (*)(TileFitWork&);
  // Each edit breaks one rule: a plane and a loss entry for all three prefixes, at least one
  // candidate, no more candidates than planes, candidate k holding prefix k + 1, and its planes
  // being the leading ones in order. The swap counts as a break only because the first two planes
  // of this fit differ.
  const Edit breaks[] = {
      [](TileFitWork& w) { w.planes.pop_back(); },
      [](TileFitWork& w) { w.prefix_losses.pop_back(); },
      [](TileFitWork& w) { w.candidates.clear(); },
      [](TileFitWork& w) { w.candidates.push_back(w.candidates.back()); },
      [](TileFitWork& w) { w.candidates[1].prefix = 3; },
      [](TileFitWork& w) { w.candidates[1].planes.pop_back(); },
      [](TileFitWork& w) { std::swap(w.candidates[1].planes[0], w.candidates[1].planes[1]); },
  };
  for (std::size_t i = 0; i < std::size(breaks); ++i) {
    auto w = good;
    breaks[i](w);
    auto r = check_tile_prefix_family(7, 3, w, 3);
    ASSERT_FALSE(r) << i;
    EXPECT_EQ(r.error().message(), "DRAV V2 tensor 7 tile 3 is not one Pmax prefix family") << i;
  }
  // A shorter family is still one.
  auto two = good;
  two.candidates.pop_back();
  EXPECT_TRUE(check_tile_prefix_family(7, 3, two, 3));
  auto many = good;
  // 256 is one more than an eight-bit count can hold. Copies of one candidate are no prefix family
  // either, so the expected message also shows that the count is checked first.
  many.candidates.resize(256, good.candidates[0]);
  EXPECT_EQ(check_tile_prefix_family(7, 3, many, 3).error().message(), "DRAV V2 accounting overflow");
}

// Near the smallest half-precision scale an S34 family can end early; the frame then admits
// that prefix and still carries every plane and loss pair.
TEST(MasterFitDriver, ShortS34FamilyIsWrittenWithItsAdmissiblePrefix) {
  for (const auto& [seed, admissible] : {std::pair{35u, 2u}, std::pair{0u, 1u}}) {
    FitTensor t(1, 256, FitTensor::Kind::Diagonal, seed);
    // Weights with deviation 0.05 shrink to about 5e-8, just under the smallest positive
    // half-precision value, 2^-24 ≈ 6e-8.
    for (auto& w : t.weights) w *= 1e-6f;
    const auto config = cheap_config(DravV2Codec::S34);
    const auto work = *fit_tile_frontier(7, 0, 0, 256, t.input(), config);
    // The seeds were found to give families of 2 and 1. If the fit changes and they give full
    // ones, the checks below would no longer cover a short family, so the test stops here.
    ASSERT_EQ(work.candidates.size(), admissible) << "the premise of this test changed";
    // 217 bytes is the size of a full three-plane frame; a shorter family does not make the frame
    // smaller.
    MemoryPayloadWriter sink(217);
    auto r = fit_master(t, config, sink);
    ASSERT_TRUE(r) << r.error().message();
    DravV2MasterDecoded decoded;
    const auto tiles = decode_all(r->spec, sink.bytes(), decoded);
    ASSERT_EQ(tiles.size(), 1u);
    EXPECT_EQ(tiles[0].admissible_prefix, admissible);
    EXPECT_EQ(tiles[0].tile.planes().size(), 3u);
    EXPECT_EQ(tiles[0].prefix_losses, work.prefix_losses);
  }
}

}  // namespace
}  // namespace quarvel
