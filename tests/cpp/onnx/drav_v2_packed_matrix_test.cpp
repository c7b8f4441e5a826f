#include "onnx/lib/drav_v2_packed_matrix.hpp"

#include <bit>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/error_text.hpp"

#include "nn/layers/host_drav_v2_linear.hpp"
#include "nn/packed_source_fake.hpp"
#include "onnx/onnx_op/drav_v2_ops.hpp"
#include "platform/half.hpp"

namespace quarvel {
namespace {

using testing::error_text;

using testing::FakePackedSource;
using testing::TestTensor;

// A host linear staged from random planes packed by the package's own encoders, and the
// matrix view over its arenas: the form the export hands the graph builder.
struct Staged {
  std::unique_ptr<HostDravV2Linear> linear;
  std::vector<std::uint8_t> payload, map;
  std::vector<std::uint16_t> scales;
  std::vector<std::uint32_t> ranks;
  DravV2PackedMatrix m;

  // The view over copies a test may mutate.
  void refresh() {
    m.payload = payload;
    m.scales = scales;
    m.allocation_map = map;
    m.rank_prefixes = ranks;
  }
};

Staged stage(TestTensor tensor, DravV2Codec codec) {
  FakePackedSource source(codec);
  source.add(std::move(tensor));
  EXPECT_EQ(source.packing_error(), "");
  auto linear = HostDravV2Linear::from_reader(source, source.indexed_tensors()[0].name);
  EXPECT_TRUE(linear) << (linear ? "" : linear.error().message());
  Staged s;
  s.linear = std::make_unique<HostDravV2Linear>(std::move(*linear));
  const HostDravV2Linear& h = *s.linear;
  s.payload.assign(h.payload().begin(), h.payload().end());
  s.scales.assign(h.scales().begin(), h.scales().end());
  s.map.assign(h.allocation_map().begin(), h.allocation_map().end());
  s.ranks.assign(h.rank_prefixes().begin(), h.rank_prefixes().end());
  s.m = drav_v2_packed_matrix_of(h);
  EXPECT_EQ(s.m.payload.data(), h.payload().data());
  s.refresh();
  return s;
}

Staged random_staged(std::uint64_t rows, std::uint64_t cols, std::uint64_t group, DravV2Codec codec, int planes,
                     std::uint32_t seed) {
  return stage(testing::random_tensor("w", rows, cols, group, codec, planes, seed), codec);
}


// Normal values with signed zeros and subnormals among them.
std::vector<float> activations(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> d;
  std::vector<float> x(n);
  for (auto& v : x) {
    const unsigned r = rng() % 29;
    v = r == 0 ? -0.0f : r == 1 ? 0.0f : r == 2 ? -1e-41f : d(rng);
  }
  return x;
}

bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

TEST(DravV2PackedMatrix, PayloadBytesPerCodec) {
  EXPECT_EQ(DravV2PackedMatrix::payload_bytes(DravV2Codec::D2, 256), 64u);
  EXPECT_EQ(DravV2PackedMatrix::payload_bytes(DravV2Codec::B3, 256), 52u);
  EXPECT_EQ(DravV2PackedMatrix::payload_bytes(DravV2Codec::S34, 256), 40u);
  EXPECT_EQ(DravV2PackedMatrix::payload_bytes(DravV2Codec::D2, 45), 12u);
  EXPECT_EQ(DravV2PackedMatrix::payload_bytes(DravV2Codec::B3, 45), 9u);
  EXPECT_EQ(DravV2PackedMatrix::payload_bytes(DravV2Codec::S34, 45), 8u);  // 12 groups, 60 bits
  EXPECT_EQ(DravV2PackedMatrix::payload_bytes(DravV2Codec::S34, 1), 1u);
  EXPECT_EQ(DravV2PackedMatrix::payload_bytes(DravV2Codec::S34, std::numeric_limits<std::uint64_t>::max()),
            (std::uint64_t{1} << 62) / 8 * 5);
}

// One field at a time, over a valid matrix of 3 × 100 (T = 2: no map byte, both codes in
// the terminal value) and one of 257 tiles (one rank prefix).
TEST(DravV2PackedMatrix, StructureFaults) {
  Staged small = random_staged(3, 100, 64, DravV2Codec::D2, 3, 1);
  ASSERT_EQ(error_text(small.m.validate()), "<ok>");
  EXPECT_TRUE(small.map.empty());
  EXPECT_TRUE(small.ranks.empty());
  struct Case {
    const char* what;
    std::function<void(Staged&)> mutate;
    const char* text;
  };
  const std::string op = "quarvel-onnx: invalid DRAV V2 operand: ";
  const Case cases[] = {
      {"group", [](Staged& s) { s.m.scale_group_size = 32; }, "unsupported scale-group size 32"},
      {"rows", [](Staged& s) { s.m.rows = 0; }, "rows and columns must be positive"},
      {"map", [](Staged& s) { s.map.push_back(0); }, "metadata lengths differ from geometry: map 1/0, ranks 0/0"},
      {"ranks", [](Staged& s) { s.ranks.push_back(0); }, "metadata lengths differ from geometry: map 0/0, ranks 1/0"},
      {"padding", [](Staged& s) { s.m.terminal_map_value |= 1u << 4; }, "terminal allocation-map padding is nonzero"},
      {"code 3", [](Staged& s) { s.m.terminal_map_value |= 3u << 2; }, "tile 1 encodes 4 planes"},
      {"payload", [](Staged& s) { s.payload.pop_back(); }, nullptr},
      {"scales", [](Staged& s) { s.scales.push_back(0x3C00); }, nullptr},
      {"negative zero", [](Staged& s) { s.scales[1] = 0x8000; }, "scale 1 must be finite with a clear sign bit"},
      {"infinity", [](Staged& s) { s.scales.back() = 0x7C00; }, nullptr},
  };
  for (const Case& c : cases) {
    Staged s = random_staged(3, 100, 64, DravV2Codec::D2, 3, 1);
    c.mutate(s);
    s.refresh();
    const std::string got = error_text(s.m.validate_structure());
    SCOPED_TRACE(c.what);
    ASSERT_NE(got, "<ok>");
    EXPECT_EQ(got.rfind(op, 0), 0u) << got;
    if (c.text != nullptr) {
      EXPECT_EQ(got, op + c.text);
    }
    // Full validation begins with the structure.
    EXPECT_EQ(error_text(s.m.validate()), got);
  }
  Staged s = random_staged(3, 100, 64, DravV2Codec::D2, 3, 1);
  s.payload.pop_back();
  s.refresh();
  EXPECT_EQ(error_text(s.m.validate_structure()),
            op + "arena lengths differ from geometry: payload " + std::to_string(s.payload.size()) + "/" +
                std::to_string(s.payload.size() + 1) + ", scales " + std::to_string(s.scales.size()) + "/" +
                std::to_string(s.scales.size()));
  s = random_staged(3, 100, 64, DravV2Codec::D2, 3, 1);
  s.scales.back() = 0x7C00;
  s.refresh();
  EXPECT_EQ(error_text(s.m.validate_structure()),
            op + "scale " + std::to_string(s.scales.size() - 1) + " must be finite with a clear sign bit");
  s.m.rows = std::uint64_t{1} << 40;
  s.m.columns = std::uint64_t{1} << 40;
  EXPECT_EQ(error_text(s.m.validate_structure()), "quarvel-onnx: DRAV V2 coefficient count overflows addressable memory");

  // T = 4: one map byte and nothing left for the terminal value.
  Staged four = random_staged(4, 256, 128, DravV2Codec::B3, 2, 2);
  EXPECT_EQ(four.map.size(), 1u);
  EXPECT_EQ(four.m.terminal_map_value, 0u);
  four.m.terminal_map_value = 1;
  EXPECT_EQ(error_text(four.m.validate_structure()), op + "terminal allocation-map padding is nonzero");

  // T = 257 needs one prefix holding rank(256); T = 256 needs none.
  Staged wide = random_staged(257, 256, 128, DravV2Codec::S34, 3, 3);
  ASSERT_EQ(wide.ranks.size(), 1u);
  ASSERT_EQ(error_text(wide.m.validate()), "<ok>");
  EXPECT_TRUE(random_staged(256, 256, 128, DravV2Codec::D2, 1, 4).ranks.empty());
  const std::uint32_t rank = wide.ranks[0];
  wide.ranks[0] = rank + 1;
  wide.refresh();
  EXPECT_EQ(error_text(wide.m.validate_structure()),
            op + "rank prefix before tile 256 is " + std::to_string(rank + 1) + ", expected " + std::to_string(rank));
  // A plane code of 3 names its tile, before anything later is looked at.
  Staged coded = random_staged(8, 256, 128, DravV2Codec::D2, 2, 5);
  coded.map[1] |= 3u << 2;  // tile 5
  coded.scales[0] = 0x8000;
  coded.refresh();
  EXPECT_EQ(error_text(coded.m.validate_structure()), op + "tile 5 encodes 4 planes");
  EXPECT_EQ(error_text(coded.m.tile_plane_count(5)), op + "tile 5 encodes 4 planes");
  EXPECT_EQ(error_text(coded.m.tile_plane_count(8)), op + "tile index exceeds matrix geometry");
}

TEST(DravV2PackedMatrix, FullValidationDecodesAndTestsZeroScales) {
  const std::string op = "quarvel-onnx: invalid DRAV V2 operand: ";
  // A +0 scale over an all-zero group is valid; over a nonzero trit it is not.
  TestTensor t = testing::random_tensor("w", 2, 200, 64, DravV2Codec::B3, 1, 6);
  for (auto& v : t.tiles[1][0].trits) v = 0;
  t.tiles[1][0].scales[0] = 0;
  Staged ok = stage(t, DravV2Codec::B3);
  EXPECT_EQ(error_text(ok.m.validate()), "<ok>");
  t.tiles[1][0].trits[70] = -1;  // group 1 of tile 1
  t.tiles[1][0].scales[1] = 0;
  Staged bad = stage(t, DravV2Codec::B3);
  EXPECT_EQ(error_text(bad.m.validate_structure()), "<ok>");
  EXPECT_EQ(error_text(bad.m.validate()), op + "tile 1 plane 0 group 1 has zero scale with nonzero trits");
  // A plane that does not decode fails with the codec's own text.
  Staged d2 = random_staged(2, 256, 128, DravV2Codec::D2, 1, 7);
  d2.payload[64 + 3] = 0xFF;  // code 3 in tile 1
  d2.refresh();
  const std::string decoded = error_text(d2.m.validate());
  EXPECT_EQ(decoded.rfind(op + "DRAV V2 codec error: ", 0), 0u) << decoded;
}

TEST(DravV2PackedMatrix, PlaneLocation) {
  const std::string op = "quarvel-onnx: invalid DRAV V2 operand: ";
  Staged s = random_staged(300, 256, 64, DravV2Codec::D2, 3, 8);
  ASSERT_EQ(error_text(s.m.validate()), "<ok>");
  // Ranks walk the tiles, so plane (t, i) of the view is the host linear's own plane.
  for (const std::uint64_t t : {0ull, 1ull, 255ull, 256ull, 299ull}) {
    const std::uint64_t count = *s.m.tile_plane_count(t);
    for (std::uint64_t i = 0; i < count; ++i) {
      const auto mine = s.m.plane(t, i, 256);
      const auto host = s.linear->plane(t, i, 256);
      ASSERT_TRUE(mine && host);
      EXPECT_EQ(mine->payload.data() - s.payload.data(), host->bytes.data() - s.linear->payload().data());
      EXPECT_EQ(mine->scales.data() - s.scales.data(), host->scales.data() - s.linear->scales().data());
      EXPECT_EQ(mine->payload.size(), 64u);
      EXPECT_EQ(mine->scales.size(), 4u);
    }
  }
  s.ranks.clear();
  s.refresh();
  EXPECT_EQ(error_text(s.m.plane(256, 0, 256)), op + "rank prefix is absent");
  s.ranks.push_back(std::numeric_limits<std::uint32_t>::max());
  s.refresh();
  EXPECT_EQ(error_text(s.m.plane(256, 0, 256)), op + "plane payload is absent");
  s = random_staged(2, 256, 64, DravV2Codec::D2, 1, 9);
  s.scales.resize(4);
  s.refresh();
  EXPECT_EQ(error_text(s.m.plane(1, 0, 256)), op + "plane scales are absent");
}

// The product against the host linear's reference walk and the kernel's own reference, bit
// for bit, over every codec, both group sizes, rows that cross tile and group boundaries,
// rows of whole tiles (which take the lane kernel), and short rows that share a tile (a
// tile of 32-column rows has eight segments, of 1-column rows up to 256, of 24-column rows
// segments of unequal lengths).
TEST(DravV2MpGemmKernel, MatchesTheReferenceWalksBitForBit) {
  struct Shape {
    std::uint64_t rows, cols, group;
  };
  const Shape shapes[] = {{3, 100, 64},  {5, 300, 128}, {7, 257, 64}, {17, 512, 128}, {9, 256, 64}, {40, 1024, 64},
                          {96, 32, 128}, {33, 64, 64},  {6, 128, 64}, {300, 1, 64},   {70, 24, 64}, {3, 700, 128}};
  std::uint32_t seed = 10;
  for (const DravV2Codec codec : {DravV2Codec::D2, DravV2Codec::B3, DravV2Codec::S34}) {
    for (const Shape& sh : shapes) {
      for (int planes = 1; planes <= 3; ++planes) {
        const Staged s = random_staged(sh.rows, sh.cols, sh.group, codec, planes, seed++);
        for (const std::uint64_t m : {1u, 2u, 5u}) {
          SCOPED_TRACE(std::string(codec.debug_name()) + " " + std::to_string(sh.rows) + "x" + std::to_string(sh.cols) +
                       " m=" + std::to_string(m));
          const auto x = activations(m * sh.cols, seed);
          const auto fast = drav_v2_mpgemm_kernel(x, m, s.m);
          const auto ref = drav_v2_mpgemm_reference(x, m, s.m);
          ASSERT_TRUE(fast && ref) << error_text(fast) << error_text(ref);
          std::vector<float> host(m * sh.rows);
          ASSERT_TRUE(s.linear->forward_reference(x, m, host));
          EXPECT_TRUE(same_bits(*fast, *ref));
          EXPECT_TRUE(same_bits(*fast, host));
        }
      }
    }
  }
}

TEST(DravV2MpGemmKernel, ValidationBeforeActivationBeforeProduct) {
  const std::string op = "quarvel-onnx: invalid DRAV V2 operand: ";
  Staged s = random_staged(4, 256, 128, DravV2Codec::D2, 2, 30);
  std::vector<float> x(2 * 256, 1.0f);
  x[7] = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(error_text(drav_v2_mpgemm_kernel(x, 2, s.m)), "quarvel-onnx: DRAV V2 activation[7] must be finite");
  EXPECT_EQ(error_text(drav_v2_mpgemm_kernel(std::span(x).first(100), 2, s.m)),
            "quarvel-onnx: activation len 100 != expected 512 (m*k)");
  // M = 0 gives an empty output, after the matrix passed.
  const auto empty = drav_v2_mpgemm_kernel({}, 0, s.m);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  s.scales[2] = 0x8000;
  s.refresh();
  EXPECT_EQ(error_text(drav_v2_mpgemm_kernel(x, 2, s.m)), op + "scale 2 must be finite with a clear sign bit");
  EXPECT_EQ(error_text(drav_v2_mpgemm_kernel({}, 0, s.m)), op + "scale 2 must be finite with a clear sign bit");
  // Finite activations whose sums overflow, in both the lane kernel and the walk.
  for (const std::uint64_t cols : {256u, 100u}) {
    TestTensor t = testing::random_tensor("w", 2, cols, 64, DravV2Codec::D2, 1, 31);
    for (auto& tile : t.tiles) {
      for (auto& plane : tile) {
        for (auto& v : plane.trits) v = 1;
        for (auto& sc : plane.scales) sc = 0x7BFF;
      }
    }
    Staged big = stage(t, DravV2Codec::D2);
    const std::vector<float> huge(cols, 3e38f);
    EXPECT_EQ(error_text(drav_v2_mpgemm_kernel(huge, 1, big.m)), op + "contraction produced a non-finite value");
  }
}

TEST(DravV2EmbeddingKernel, GathersTheHostLinearsRows) {
  for (const DravV2Codec codec : {DravV2Codec::D2, DravV2Codec::B3, DravV2Codec::S34}) {
    const Staged s = random_staged(11, 100, 64, codec, 3, 40);
    const std::vector<std::int64_t> tokens{0, 10, 3, 3, 7, 1};
    const std::vector<std::uint64_t> dims{2, 3};
    const auto got = drav_v2_embedding_kernel(tokens, dims, s.m);
    ASSERT_TRUE(got) << error_text(got);
    std::vector<std::uint32_t> ids(tokens.begin(), tokens.end());
    std::vector<float> host(tokens.size() * 100);
    ASSERT_TRUE(s.linear->gather_rows(ids, host));
    EXPECT_TRUE(same_bits(*got, host));
  }
  // 352 tiles: row 218 runs from tile 255 into tile 256, where the walk's rank meets the
  // stored prefix; row 299 ends in the short last tile.
  for (const DravV2Codec codec : {DravV2Codec::D2, DravV2Codec::B3, DravV2Codec::S34}) {
    const Staged s = random_staged(300, 300, 128, codec, 3, 42);
    ASSERT_EQ(s.ranks.size(), 1u);
    const std::vector<std::int64_t> tokens{218, 0, 299, 219, 218};
    const std::vector<std::uint64_t> dims{5};
    const auto got = drav_v2_embedding_kernel(tokens, dims, s.m);
    ASSERT_TRUE(got) << error_text(got);
    std::vector<std::uint32_t> ids(tokens.begin(), tokens.end());
    std::vector<float> host(tokens.size() * 300);
    ASSERT_TRUE(s.linear->gather_rows(ids, host));
    EXPECT_TRUE(same_bits(*got, host));
  }
  // A single plane: row 0 is scale × trit, exactly.
  TestTensor t = testing::random_tensor("w", 3, 300, 128, DravV2Codec::D2, 1, 41);
  const Staged one = stage(t, DravV2Codec::D2);
  const auto row0 = drav_v2_embedding_kernel(std::vector<std::int64_t>{0}, {}, one.m);
  ASSERT_TRUE(row0);
  ASSERT_EQ(row0->size(), 300u);
  for (std::size_t c = 0; c < 256; ++c) {
    EXPECT_EQ((*row0)[c], f16_bits_to_f32(t.tiles[0][0].scales[c / 128]) * t.tiles[0][0].trits[c]);
  }
  for (std::size_t c = 256; c < 300; ++c) {
    EXPECT_EQ((*row0)[c], f16_bits_to_f32(t.tiles[1][0].scales[0]) * t.tiles[1][0].trits[c - 256]);
  }
  const std::vector<std::uint64_t> two{2};
  EXPECT_EQ(error_text(drav_v2_embedding_kernel(std::vector<std::int64_t>{0, 3}, two, one.m)),
            "quarvel-onnx: token 3 at flat position 1 is outside vocabulary 0..3");
  EXPECT_EQ(error_text(drav_v2_embedding_kernel(std::vector<std::int64_t>{-1}, {}, one.m)),
            "quarvel-onnx: token -1 at flat position 0 is outside vocabulary 0..3");
  EXPECT_EQ(error_text(drav_v2_embedding_kernel(std::vector<std::int64_t>{0}, two, one.m)),
            "quarvel-onnx: token shape contains 2 elements, got 1 token IDs");
}

TEST(QuarvelDravV2Kernels, ShapesAndTheOneTimeValidation) {
  Staged s = random_staged(3, 100, 64, DravV2Codec::D2, 2, 50);
  const DravV2KernelConfig config{100, 3, DravV2Codec::D2, 64, s.m.terminal_map_value};
  const QuarvelDravV2MpGemmKernel mp(config);
  const DravV2Operands operands{s.payload, s.scales, s.map, s.ranks};
  const std::vector<float> x(200, 0.5f);
  const std::int64_t good[] = {2, 100}, wrong_k[] = {2, 99}, rank3[] = {1, 2, 100}, negative[] = {-2, 100};
  EXPECT_EQ(error_text(mp.run(good, x, operands)), "<ok>");
  EXPECT_EQ(error_text(mp.run(wrong_k, x, operands)), "quarvel-onnx: DRAV V2 activation must be [M, 100], got [2, 99]");
  EXPECT_EQ(error_text(mp.run(rank3, x, operands)), "quarvel-onnx: DRAV V2 activation must be [M, 100], got [1, 2, 100]");
  EXPECT_EQ(error_text(mp.run(negative, x, operands)), "quarvel-onnx: DRAV V2 activation M must be nonnegative");
  const std::int64_t empty[] = {0, 100};
  const auto none = mp.run(empty, {}, operands);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // A zero scale over nonzero trits passes the structure but not the full validation; only
  // runs before the first one that passed it in full look at the planes.
  std::vector<std::uint16_t> zeroed = s.scales;
  zeroed[0] = 0;
  const DravV2Operands faulty{s.payload, zeroed, s.map, s.ranks};
  QuarvelDravV2EmbeddingKernel emb(config);
  EXPECT_EQ(error_text(emb.validate_once(faulty)),
            "quarvel-onnx: invalid DRAV V2 operand: tile 0 plane 0 group 0 has zero scale with nonzero trits");
  EXPECT_FALSE(emb.validated());
  EXPECT_EQ(error_text(emb.validate_once(operands)), "<ok>");
  EXPECT_TRUE(emb.validated());
  EXPECT_EQ(error_text(emb.validate_once(faulty)), "<ok>");
  const std::int64_t token_shape[] = {1, 2};
  const auto out = emb.run_impl(token_shape, std::vector<std::int64_t>{2, 0}, faulty);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->first, (std::vector<std::int64_t>{1, 2, 100}));
  // The structure is checked on every run.
  std::vector<std::uint16_t> signed_scales = s.scales;
  signed_scales[3] = 0x8000;
  EXPECT_EQ(error_text(emb.run_impl(token_shape, std::vector<std::int64_t>{2, 0}, {s.payload, signed_scales, s.map, s.ranks})),
            "quarvel-onnx: invalid DRAV V2 operand: scale 3 must be finite with a clear sign bit");
  const std::int64_t bad_dim[] = {1, -2};
  EXPECT_EQ(error_text(emb.run_impl(bad_dim, {}, operands)), "quarvel-onnx: DRAV V2 token dimension 1 must be nonnegative");
  const std::int64_t rank0[] = {0};
  const auto scalar = emb.run_impl(std::span<const std::int64_t>(rank0, 0), std::vector<std::int64_t>{1}, operands);
  ASSERT_TRUE(scalar);
  EXPECT_EQ(scalar->first, (std::vector<std::int64_t>{100}));
}

}  // namespace
}  // namespace quarvel

namespace quarvel {
namespace {

// Faults of every kind the checks look for, each placed at an early or a late tile (or
// activation index) where its kind has a place. The kernel takes wide passes and lets the
// product vouch for the codes; whatever two faults one operand carries, it must report
// what the plain ordered path reports.
struct Operand {
  Staged s;
  std::vector<float> x;
  std::uint64_t m = 2;
};

// The first byte and the first scale of plane 0 of tile t, as offsets into the arenas.
std::pair<std::size_t, std::size_t> plane_offsets(const Staged& s, std::uint64_t t) {
  const auto p = s.linear->plane(t, 0, 256);
  return {static_cast<std::size_t>(p->bytes.data() - s.linear->payload().data()),
          static_cast<std::size_t>(p->scales.data() - s.linear->scales().data())};
}

struct FaultKind {
  const char* name;
  std::function<void(Operand&, bool late)> apply;
};

std::vector<FaultKind> fault_kinds() {
  const auto tile = [](const Operand& o, bool late) -> std::uint64_t {
    return late ? o.s.m.rows * o.s.m.columns / 256 - 30 : 3;
  };
  return {
      {"group size", [](Operand& o, bool) { o.s.m.scale_group_size = 32; }},
      {"map length", [](Operand& o, bool) { o.s.map.push_back(0); }},
      {"terminal padding", [](Operand& o, bool) { o.s.m.terminal_map_value |= 1u << 30; }},
      {"rank prefix", [](Operand& o, bool) { o.s.ranks.at(0) ^= 1; }},
      {"tile code", [=](Operand& o, bool late) {
         const std::uint64_t t = tile(o, late);
         o.s.map[t / 4] |= static_cast<std::uint8_t>(3u << (2 * (t % 4)));
       }},
      {"arena length", [](Operand& o, bool) { o.s.payload.push_back(0x55); }},
      {"scale sign", [=](Operand& o, bool late) { o.s.scales[plane_offsets(o.s, tile(o, late)).second] = 0x8000; }},
      {"plane code", [=](Operand& o, bool late) { o.s.payload[plane_offsets(o.s, tile(o, late)).first + 1] = 0xFF; }},
      {"zero scale", [=](Operand& o, bool late) { o.s.scales[plane_offsets(o.s, tile(o, late)).second + 1] = 0; }},
      {"activation length", [](Operand& o, bool) { o.x.pop_back(); }},
      {"activation value", [](Operand& o, bool late) {
         o.x[late ? o.x.size() - 9 : 5] = late ? std::numeric_limits<float>::infinity() : std::nanf("");
       }},
      {"contraction", [](Operand& o, bool late) {
         // Sums that overflow: every activation of the row near the largest float.
         for (std::size_t i = late ? o.x.size() / 2 : 0; i < o.x.size(); ++i) o.x[i] = 3e38f;
       }},
  };
}

// Rows of whole tiles (the lane kernel's road) and rows of 32 columns, eight to a tile (the
// tile walk's), each with more than 256 tiles so that a rank prefix is there to damage.
struct FaultShape {
  std::uint64_t rows, cols;
};
constexpr FaultShape kFaultShapes[] = {{300, 256}, {2080, 32}};

Operand fault_operand(DravV2Codec codec, std::uint32_t seed, FaultShape shape) {
  Operand o{random_staged(shape.rows, shape.cols, 64, codec, 3, seed), {}, 2};
  o.x = activations(o.m * shape.cols, seed);
  return o;
}

std::string shape_name(FaultShape shape) {
  return std::to_string(shape.rows) + "x" + std::to_string(shape.cols) + " ";
}

void expect_kernel_as_ordered(Operand& o, const std::string& what) {
  o.s.refresh();
  SCOPED_TRACE(what);
  const auto ordered = drav_v2_mpgemm_in_order(o.x, o.m, o.s.m);
  const auto fast = drav_v2_mpgemm_kernel(o.x, o.m, o.s.m);
  ASSERT_EQ(error_text(fast), error_text(ordered));
  if (ordered) {
    EXPECT_TRUE(same_bits(*fast, *ordered));
  }
  EXPECT_EQ(error_text(o.s.m.validate()), error_text(o.s.m.validate_in_order()));
}

TEST(DravV2MpGemmKernel, EveryFaultAloneIsReportedAsTheOrderedPathReportsIt) {
  for (const FaultShape shape : kFaultShapes) {
    for (const DravV2Codec codec : {DravV2Codec::D2, DravV2Codec::B3}) {
      for (const FaultKind& kind : fault_kinds()) {
        for (const bool late : {false, true}) {
          Operand o = fault_operand(codec, 60, shape);
          kind.apply(o, late);
          o.s.refresh();
          EXPECT_NE(error_text(drav_v2_mpgemm_in_order(o.x, o.m, o.s.m)), "<ok>") << kind.name;
          expect_kernel_as_ordered(o, shape_name(shape) + std::string(codec.debug_name()) + " " + kind.name +
                                          (late ? " late" : " early"));
        }
      }
    }
  }
}

TEST(DravV2MpGemmKernel, TwoFaultsOfAnyKindsAreReportedAsTheOrderedPathReportsThem) {
  const auto kinds = fault_kinds();
  for (const FaultShape shape : kFaultShapes) {
    for (const DravV2Codec codec : {DravV2Codec::D2, DravV2Codec::B3}) {
      for (const FaultKind& first : kinds) {
        for (const FaultKind& second : kinds) {
          if (&first == &second) continue;
          // The first kind early and the second late, then the other way round.
          for (const bool first_late : {false, true}) {
            Operand o = fault_operand(codec, 61, shape);
            first.apply(o, first_late);
            second.apply(o, !first_late);
            expect_kernel_as_ordered(o, shape_name(shape) + std::string(codec.debug_name()) + " " + first.name +
                                            (first_late ? " late, " : " early, ") + second.name +
                                            (first_late ? " early" : " late"));
          }
        }
      }
    }
  }
}

// Random damage with a fixed seed: a few bytes of any of the four arrays flipped, over every
// codec and both row kinds; the wide checks and the kernel report what the ordered path does.
TEST(DravV2MpGemmKernel, RandomDamageIsReportedAsTheOrderedPathReportsIt) {
  std::mt19937 rng(64);
  int faulty = 0;
  for (int iter = 0; iter < 240; ++iter) {
    const DravV2Codec codec = iter % 3 == 0 ? DravV2Codec::D2 : iter % 3 == 1 ? DravV2Codec::B3 : DravV2Codec::S34;
    const std::uint64_t cols = iter % 2 ? 256 : 200;
    Operand o{random_staged(260, cols, iter % 4 < 2 ? 64 : 128, codec, 3, 70 + iter), {}, std::uint64_t{1} + iter % 3};
    o.x = activations(o.m * cols, 80 + iter);
    for (int flips = 1 + static_cast<int>(rng() % 3); flips > 0; --flips) {
      const unsigned what = rng() % 8;
      if (what < 4) {
        o.s.payload[rng() % o.s.payload.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
      } else if (what < 6) {
        o.s.scales[rng() % o.s.scales.size()] = what == 4 ? 0 : static_cast<std::uint16_t>(rng());
      } else if (what == 6 && !o.s.map.empty()) {
        o.s.map[rng() % o.s.map.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
      } else if (!o.s.ranks.empty()) {
        o.s.ranks[0] += rng() % 2 ? 1 : 0;
      }
    }
    o.s.refresh();
    faulty += !o.s.m.validate_in_order();
    expect_kernel_as_ordered(o, "iteration " + std::to_string(iter));
  }
  EXPECT_GT(faulty, 100);
}

// A short last tile (300 columns: rows cross tiles) takes the ordered road for its planes;
// its faults and the full tiles' faults keep their order.
TEST(DravV2MpGemmKernel, FaultsAroundAShortLastTileKeepTheirOrder) {
  for (const DravV2Codec codec : {DravV2Codec::D2, DravV2Codec::B3, DravV2Codec::S34}) {
    Staged base = random_staged(3, 300, 64, codec, 3, 62);  // 900 coefficients: tiles 0 to 2 full, tile 3 short
    const std::uint64_t last = 3;
    const std::size_t last_scale = static_cast<std::size_t>(base.linear->plane(last, 0, 900 - 768)->scales.data() -
                                                            base.linear->scales().data());
    Operand o{std::move(base), activations(2 * 300, 63), 2};
    expect_kernel_as_ordered(o, std::string(codec.debug_name()) + " clean");
    o.s.scales[last_scale] = 0;  // a zero scale over the short tile's nonzero trits
    expect_kernel_as_ordered(o, std::string(codec.debug_name()) + " short tile zero scale");
    o.s.scales[plane_offsets(o.s, 1).second] = 0;  // and an earlier one in a full tile
    expect_kernel_as_ordered(o, std::string(codec.debug_name()) + " two zero scales");
  }
}

}  // namespace
}  // namespace quarvel
