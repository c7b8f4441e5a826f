#include "nn/layers/host_drav_v2_linear.hpp"
#include "nn/layers/host_drav_v2_kernel.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "packed_source_fake.hpp"
#include "platform/half.hpp"
#include "support/error_text.hpp"
#include "support/sanitizers.hpp"

namespace quarvel {
namespace {

using testing::error_text;
using testing::FakePackedSource;
using testing::random_tensor;
using testing::TestPlane;
using testing::TestTensor;

std::uint32_t bits(float x) { return std::bit_cast<std::uint32_t>(x); }

std::vector<float> random_activations(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-3.0f, 3.0f);
  std::vector<float> v(n);
  for (float& x : v) x = dist(rng);
  return v;
}

const Trit& trit_at(const TestTensor& t, std::uint64_t plane, std::uint64_t q) {
  return t.tiles[q / 256][plane].trits[q % 256];
}

// The product written against the test's own trits and scales, in the defined order:
// segments (one scale group of one tile) ascending, planes in order, columns ascending.
std::vector<float> ordered_product(const TestTensor& t, const std::vector<float>& x, std::uint64_t n) {
  const std::uint64_t rows = t.dims[0], cols = t.dims[1], g = t.group;
  std::vector<float> y(n * rows);
  for (std::uint64_t i = 0; i < n; ++i) {
    for (std::uint64_t r = 0; r < rows; ++r) {
      float acc = 0.0f;
      std::uint64_t q = r * cols;
      const std::uint64_t end = q + cols;
      while (q < end) {
        const std::uint64_t tile = q / 256, u = (q % 256) / g;
        const std::uint64_t seg_end = std::min(end, std::min(tile * 256 + t.tile_len(tile), tile * 256 + (u + 1) * g));
        for (std::uint64_t k = 0; k < t.tiles[tile].size(); ++k) {
          float partial = 0.0f;
          for (std::uint64_t c = q; c < seg_end; ++c) {
            const Trit tr = trit_at(t, k, c);
            const float a = x[i * cols + (c - r * cols)];
            if (tr == 1) partial = partial + a;
            if (tr == -1) partial = partial - a;
          }
          const float scaled = f16_bits_to_f32(t.tiles[tile][k].scales[u]) * partial;
          acc = acc + scaled;
        }
        q = seg_end;
      }
      y[i * rows + r] = acc;
    }
  }
  return y;
}

// The dense matrix rebuilt from the trits and scales, multiplied in f64, with the sum of
// magnitudes that bounds the f32 rounding error.
void dense_f64_product(const TestTensor& t, const std::vector<float>& x, std::uint64_t n, std::vector<double>& y,
                       std::vector<double>& magnitude) {
  const std::uint64_t rows = t.dims[0], cols = t.dims[1];
  y.assign(n * rows, 0.0);
  magnitude.assign(n * rows, 0.0);
  for (std::uint64_t i = 0; i < n; ++i) {
    for (std::uint64_t r = 0; r < rows; ++r) {
      for (std::uint64_t c = 0; c < cols; ++c) {
        const std::uint64_t q = r * cols + c;
        const auto& tile = t.tiles[q / 256];
        for (const TestPlane& p : tile) {
          const double w = static_cast<double>(f16_bits_to_f32(p.scales[(q % 256) / t.group])) * p.trits[q % 256];
          y[i * rows + r] += w * x[i * cols + c];
          magnitude[i * rows + r] += std::abs(w * x[i * cols + c]);
        }
      }
    }
  }
}

struct Shape {
  std::uint64_t rows, cols;
};

class HostDravV2LinearProduct : public ::testing::TestWithParam<std::tuple<DravV2Codec::Value, std::uint64_t>> {};

TEST_P(HostDravV2LinearProduct, AgreesWithTheOrderedWalkAndTheDenseProduct) {
  const DravV2Codec codec = std::get<0>(GetParam());
  const std::uint64_t group = std::get<1>(GetParam());
  // Ragged rows and a short last tile; rows that are whole tiles (the fast path), also with
  // a partial block of lanes; more than 256 tiles with rank prefixes.
  const Shape shapes[] = {{3, 300}, {7, 129}, {5, 512}, {17, 768}, {300, 256}, {129, 515}, {2, 1}};
  std::uint32_t seed = 1;
  for (const Shape s : shapes) {
    for (int max_planes = 1; max_planes <= 3; ++max_planes) {
      FakePackedSource source(codec);
      const TestTensor tensor = random_tensor("w", s.rows, s.cols, group, codec, max_planes, seed++);
      source.add(tensor);
      ASSERT_EQ(source.packing_error(), "");
      auto linear = HostDravV2Linear::from_reader(source, "w");
      ASSERT_TRUE(linear) << linear.error().message();
      EXPECT_EQ(std::vector<std::uint8_t>(linear->payload().begin(), linear->payload().end()),
                source.packed_payload("w"));
      for (const std::uint64_t n : {1u, 3u}) {
        const auto x = random_activations(n * s.cols, seed++);
        std::vector<float> y(n * s.rows, -7.0f), reference(n * s.rows, -7.0f);
        ASSERT_TRUE(linear->forward(x, n, y));
        ASSERT_TRUE(linear->forward_reference(x, n, reference));
        const auto want = ordered_product(tensor, x, n);
        std::vector<double> dense, magnitude;
        dense_f64_product(tensor, x, n, dense, magnitude);
        const double gamma = static_cast<double>(s.cols + 16) * std::ldexp(1.0, -24) * 1.01;
        for (std::size_t j = 0; j < y.size(); ++j) {
          ASSERT_EQ(bits(y[j]), bits(want[j])) << s.rows << "x" << s.cols << " planes<=" << max_planes << " at " << j;
          ASSERT_EQ(bits(reference[j]), bits(want[j]));
          ASSERT_LE(std::abs(static_cast<double>(y[j]) - dense[j]), gamma * magnitude[j] + 1e-30);
        }
      }
      // Gathered rows are the coefficients themselves: ((0 + s1·t1) + s2·t2) + s3·t3.
      std::vector<std::uint32_t> tokens = {static_cast<std::uint32_t>(s.rows - 1), 0};
      std::vector<float> rows(2 * s.cols);
      ASSERT_TRUE(linear->gather_rows(tokens, rows));
      for (std::size_t i = 0; i < tokens.size(); ++i) {
        for (std::uint64_t c = 0; c < s.cols; ++c) {
          const std::uint64_t q = tokens[i] * s.cols + c;
          float v = 0.0f;
          for (const TestPlane& p : tensor.tiles[q / 256]) {
            v = v + f16_bits_to_f32(p.scales[(q % 256) / group]) * static_cast<float>(p.trits[q % 256]);
          }
          ASSERT_EQ(bits(rows[i * s.cols + c]), bits(v));
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(AllCodecsAndGroups, HostDravV2LinearProduct,
                         ::testing::Combine(::testing::Values(DravV2Codec::D2, DravV2Codec::B3, DravV2Codec::S34),
                                            ::testing::Values(64u, 128u)));

TEST(HostDravV2Linear, VectorAndPortableKernelsAgreeBitForBit) {
  for (const DravV2Codec codec : {DravV2Codec::D2, DravV2Codec::B3, DravV2Codec::S34}) {
    FakePackedSource source(codec);
    const TestTensor tensor = random_tensor("w", 37, 1024, 64, codec, 3, 99);
    source.add(tensor);
    auto linear = HostDravV2Linear::from_reader(source, "w");
    ASSERT_TRUE(linear);
    for (const std::uint64_t n : {1u, 8u}) {
      const auto x = random_activations(n * 1024, 5);
      std::vector<float> simd(n * 37), portable(n * 37);
      ASSERT_TRUE(linear->forward_whole_tile_rows(x, n, simd, true));
      ASSERT_TRUE(linear->forward_whole_tile_rows(x, n, portable, false));
      for (std::size_t j = 0; j < simd.size(); ++j) ASSERT_EQ(bits(simd[j]), bits(portable[j]));
    }
  }
}

// Every kernel copy against the ordered walk over `tensor`, for each count of activation rows.
void expect_every_kernel_matches_the_walk(DravV2Codec codec, const TestTensor& tensor,
                                          std::initializer_list<std::uint64_t> ns, std::uint32_t seed,
                                          const std::string& label) {
  FakePackedSource source(codec);
  source.add(tensor);
  auto linear = HostDravV2Linear::from_reader(source, "w");
  ASSERT_TRUE(linear) << label;
  const std::uint64_t rows = tensor.dims[0], cols = tensor.dims[1];
  for (const std::uint64_t n : ns) {
    const auto x = random_activations(n * cols, seed);
    const auto want = ordered_product(tensor, x, n);
    for (const host_kernel::NamedWholeTileFn* k : host_kernel::available_whole_tile_rows()) {
      std::vector<float> y(n * rows, -7.0f);
      ASSERT_TRUE(linear->forward_whole_tile_rows_with(x, n, y, k->fn)) << k->name << " " << label;
      for (std::size_t j = 0; j < y.size(); ++j) {
        ASSERT_EQ(bits(y[j]), bits(want[j])) << k->name << " " << label << " n" << n << " at " << j;
      }
    }
  }
}

// Every kernel copy this machine runs, against the ordered walk: each codec and group size,
// one to three planes, partial blocks of lanes, one and several activation rows (whole and
// partial blocks of the rows that share each decoded code).
TEST(HostDravV2Linear, EveryKernelCopyAgreesWithTheOrderedWalk) {
  struct Case {
    std::uint64_t rows, cols;
  };
  const Case cases[] = {{37, 1024}, {64, 256}, {130, 512}, {5, 768}};
  std::uint32_t seed = 40;
  for (const DravV2Codec codec : {DravV2Codec::D2, DravV2Codec::B3, DravV2Codec::S34}) {
    for (const std::uint64_t group : {64u, 128u}) {
      for (const Case c : cases) {
        for (int max_planes = 1; max_planes <= 3; ++max_planes) {
          const TestTensor tensor = random_tensor("w", c.rows, c.cols, group, codec, max_planes, ++seed);
          const std::string label = std::string(codec.debug_name()) + " g" + std::to_string(group) + " " +
                                    std::to_string(c.rows) + "x" + std::to_string(c.cols) + " p" +
                                    std::to_string(max_planes);
          expect_every_kernel_matches_the_walk(codec, tensor, {1, 3, 6}, seed, label);
        }
      }
    }
  }
}

// Enough activation rows that the kernels build the activations' lookup vectors tile by tile
// instead of all at once.
TEST(HostDravV2Linear, EveryKernelCopyAgreesWithTheOrderedWalkOnManyRows) {
  FakePackedSource source(DravV2Codec::D2);
  const TestTensor tensor = random_tensor("w", 20, 2048, 128, DravV2Codec::D2, 2, 77);
  source.add(tensor);
  auto linear = HostDravV2Linear::from_reader(source, "w");
  ASSERT_TRUE(linear);
  const std::uint64_t n = 70;
  const auto x = random_activations(n * 2048, 78);
  const auto want = ordered_product(tensor, x, n);
  for (const host_kernel::NamedWholeTileFn* k : host_kernel::available_whole_tile_rows()) {
    std::vector<float> y(n * 20, -7.0f);
    ASSERT_TRUE(linear->forward_whole_tile_rows_with(x, n, y, k->fn)) << k->name;
    for (std::size_t j = 0; j < y.size(); ++j) ASSERT_EQ(bits(y[j]), bits(want[j])) << k->name << " at " << j;
  }
}

// The kernels set up a block of rows whose tiles all hold the same number of planes by a
// fixed stride between the rows, and any other block lane by lane: blocks of one, two and
// three planes everywhere, blocks where only one tile differs (first, last, or in the last
// row), a short last block, and blocks of each kind one after another.
TEST(HostDravV2Linear, EveryKernelCopyAgreesWithTheOrderedWalkOnEqualAndMixedBlocks) {
  struct Case {
    const char* what;
    std::uint64_t rows, cols;
    std::function<int(std::uint64_t tile, std::uint64_t tiles)> planes;
  };
  const Case cases[] = {
      {"one plane", 130, 512, [](std::uint64_t, std::uint64_t) { return 1; }},
      {"two planes", 130, 512, [](std::uint64_t, std::uint64_t) { return 2; }},
      {"three planes", 70, 768, [](std::uint64_t, std::uint64_t) { return 3; }},
      {"first tile differs", 64, 1024, [](std::uint64_t t, std::uint64_t) { return t == 0 ? 2 : 1; }},
      {"last tile differs", 64, 1024, [](std::uint64_t t, std::uint64_t n) { return t + 1 == n ? 3 : 2; }},
      {"last row differs", 128, 256, [](std::uint64_t t, std::uint64_t) { return t == 63 ? 2 : 1; }},
      {"equal then mixed blocks", 200, 512,
       [](std::uint64_t t, std::uint64_t) { return t < 2 * 64 ? 2 : t < 4 * 64 ? static_cast<int>(t % 3) + 1 : 3; }},
  };
  std::uint32_t seed = 500;
  for (const std::uint64_t group : {64u, 128u}) {
    for (const Case& c : cases) {
      std::mt19937 rng(++seed);
      TestTensor t{"w", {c.rows, c.cols}, group, DravV2Transform::none(), {}};
      const std::uint64_t tiles = c.rows * c.cols / 256;
      for (std::uint64_t i = 0; i < tiles; ++i) {
        std::vector<TestPlane> planes;
        for (int k = 0; k < c.planes(i, tiles); ++k) planes.push_back(testing::random_plane(DravV2Codec::D2, 256, group, rng));
        t.tiles.push_back(std::move(planes));
      }
      expect_every_kernel_matches_the_walk(DravV2Codec::D2, t, {1, 2, 5}, seed,
                                           std::string(c.what) + " g" + std::to_string(group));
    }
  }
}

// A sum that overflows makes every copy give up, so the reference walk names the row.
TEST(HostDravV2Linear, EveryKernelCopyDeclinesAnOverflowingRow) {
  FakePackedSource source(DravV2Codec::D2);
  TestTensor t{"w", {20, 256}, 128, DravV2Transform::none(), {}};
  for (int r = 0; r < 20; ++r) {
    TestPlane p;
    p.trits.assign(256, r == 17 ? 1 : 0);
    p.scales = {f32_to_f16_bits(r == 17 ? 2.0f : 0.0f), f32_to_f16_bits(r == 17 ? 2.0f : 0.0f)};
    t.tiles.push_back({p});
  }
  source.add(t);
  auto linear = HostDravV2Linear::from_reader(source, "w");
  ASSERT_TRUE(linear);
  std::vector<float> x(256, 3.0e38f), y(20);
  for (const host_kernel::NamedWholeTileFn* k : host_kernel::available_whole_tile_rows()) {
    EXPECT_FALSE(linear->forward_whole_tile_rows_with(x, 1, y, k->fn)) << k->name;
  }
  EXPECT_EQ(error_text(linear->forward(x, 1, y)), "backend error: host DRAV V2 output row 17 became non-finite at column 1");
}

// Counts of activation rows on both sides of the many-row kernels' threshold, odd counts
// that leave a short last block of rows, and a prefill's 64.
std::vector<std::uint64_t> many_row_counts() {
  return {host_kernel::kManyRowsFrom - 1, host_kernel::kManyRowsFrom, host_kernel::kManyRowsFrom + 1, 13, 64};
}

// Every kernel copy against the test's ordered walk (the bits) and the layer's reference walk
// (the verdict): where the reference fails, every copy must decline; elsewhere each gives
// the ordered walk's bits.
void expect_every_kernel_matches_or_declines(const HostDravV2Linear& linear, const TestTensor& tensor,
                                             const std::vector<float>& x, std::uint64_t n, const std::string& label) {
  const std::uint64_t rows = tensor.dims[0];
  std::vector<float> reference(n * rows);
  const bool defined = static_cast<bool>(linear.forward_reference(x, n, reference));
  const auto want = ordered_product(tensor, x, n);
  for (const host_kernel::NamedWholeTileFn* k : host_kernel::available_whole_tile_rows()) {
    std::vector<float> y(n * rows, -7.0f);
    const bool ran = linear.forward_whole_tile_rows_with(x, n, y, k->fn);
    ASSERT_EQ(ran, defined) << k->name << " " << label << " n" << n;
    if (!ran) continue;
    for (std::size_t j = 0; j < y.size(); ++j) {
      ASSERT_EQ(bits(y[j]), bits(want[j])) << k->name << " " << label << " n" << n << " at " << j;
    }
  }
}

// The hook that forces a copy holds it for its lifetime, nests, and gives back the copy the
// processor picks; a forced product gives the forced copy's bits, the reference's.
TEST(HostDravV2Linear, ScopedKernelChoiceForcesOneCopyAndRestoresTheChoice) {
  const host_kernel::WholeTileFn chosen = host_kernel::active_whole_tile_rows();
  const auto copies = host_kernel::available_whole_tile_rows();
  EXPECT_EQ(chosen, copies.back()->fn);
  FakePackedSource source(DravV2Codec::D2);
  const TestTensor tensor = random_tensor("w", 40, 512, 128, DravV2Codec::D2, 2, 95);
  source.add(tensor);
  auto linear = HostDravV2Linear::from_reader(source, "w");
  ASSERT_TRUE(linear);
  const auto x = random_activations(512, 96);
  const auto want = ordered_product(tensor, x, 1);
  for (const host_kernel::NamedWholeTileFn* copy : copies) {
    const ScopedKernelChoice<host_kernel::Family> use(*copy);
    EXPECT_EQ(host_kernel::active_whole_tile_rows(), copy->fn) << copy->name;
    {
      const ScopedKernelChoice<host_kernel::Family> inner(*copies.front());
      EXPECT_EQ(host_kernel::active_whole_tile_rows(), copies.front()->fn);
    }
    EXPECT_EQ(host_kernel::active_whole_tile_rows(), copy->fn) << copy->name;
    std::vector<float> y(40);
    ASSERT_TRUE(linear->forward(x, 1, y));
    for (std::size_t j = 0; j < y.size(); ++j) ASSERT_EQ(bits(y[j]), bits(want[j])) << copy->name << " at " << j;
  }
  EXPECT_EQ(host_kernel::active_whole_tile_rows(), chosen);
}

// Scales from every class of half: signed zeros, the smallest and largest subnormals, the
// smallest and largest normals, and in some rows an infinity or a NaN (quiet and
// signalling), which the walk turns into a non-finite output that every copy must decline.
// The one-row and several-row kernels widen the halves each their own way.
TEST(HostDravV2Linear, EveryKernelCopyWidensEveryKindOfHalfScaleAsTheWalkDoes) {
  constexpr std::uint16_t kFinite[] = {0x0000, 0x8000, 0x0001, 0x8001, 0x03ff, 0x83ff, 0x0400,
                                       0x8400, 0x7bff, 0xfbff, 0x3c00, 0x2e66, 0xb555};
  constexpr std::uint16_t kSpecial[] = {0x7c00, 0xfc00, 0x7e00, 0x7c01, 0xfe01};
  for (const std::uint64_t group : {64u, 128u}) {
    for (const bool special : {false, true}) {
      TestTensor tensor = random_tensor("w", 40, 512, group, DravV2Codec::D2, 3, 90 + static_cast<std::uint32_t>(group));
      std::uint32_t i = 0;
      for (std::size_t tile = 0; tile < tensor.tiles.size(); ++tile) {
        for (auto& plane : tensor.tiles[tile]) {
          for (auto& scale : plane.scales) {
            scale = kFinite[i++ % std::size(kFinite)];
            // One special scale in one tile of a few rows (two tiles a row).
            if (special && tile % 14 == 3 && i % 2 == 0) scale = kSpecial[(tile / 14) % std::size(kSpecial)];
          }
        }
      }
      FakePackedSource source(DravV2Codec::D2);
      source.add(tensor);
      auto linear = HostDravV2Linear::from_reader(source, "w");
      ASSERT_TRUE(linear);
      for (const std::uint64_t n : {1u, 3u, 12u}) {
        const auto x = random_activations(n * 512, 91);
        expect_every_kernel_matches_or_declines(*linear, tensor, x, n,
                                                "g" + std::to_string(group) + (special ? " special" : ""));
      }
    }
  }
}

// Half the scales of `t` made negative, so that scaled partial sums of zero are −0.0.
void negate_some_scales(TestTensor& t, std::uint32_t seed) {
  std::mt19937 rng(seed);
  for (auto& tile : t.tiles) {
    for (TestPlane& p : tile) {
      for (auto& s : p.scales) {
        if (rng() & 1) s = static_cast<std::uint16_t>(s | 0x8000u);
      }
    }
  }
}

// The many-row kernels (each block of output rows decoded once, several activation rows at
// a time) on both sides of their threshold: every codec and group size, one to three
// planes mixed tile by tile, row counts that leave a short last block of output rows.
TEST(HostDravV2Linear, EveryKernelCopyAgreesWithTheOrderedWalkAroundTheManyRowThreshold) {
  struct Case {
    std::uint64_t rows, cols;
    int max_planes;
  };
  const Case cases[] = {{37, 512, 3}, {70, 256, 1}, {16, 768, 2}};
  std::uint32_t seed = 900;
  for (const DravV2Codec codec : {DravV2Codec::D2, DravV2Codec::B3, DravV2Codec::S34}) {
    for (const std::uint64_t group : {64u, 128u}) {
      for (const Case c : cases) {
        TestTensor tensor = random_tensor("w", c.rows, c.cols, group, codec, c.max_planes, ++seed);
        negate_some_scales(tensor, seed);
        FakePackedSource source(codec);
        source.add(tensor);
        auto linear = HostDravV2Linear::from_reader(source, "w");
        ASSERT_TRUE(linear);
        const std::string label = std::string(codec.debug_name()) + " g" + std::to_string(group) + " " +
                                  std::to_string(c.rows) + "x" + std::to_string(c.cols) + " p" +
                                  std::to_string(c.max_planes);
        for (const std::uint64_t n : many_row_counts()) {
          expect_every_kernel_matches_or_declines(*linear, tensor, random_activations(n * c.cols, seed + n), n, label);
        }
      }
    }
  }
}

// Activations drawn from signed zeros, subnormals, tiny and huge values: the exact terms
// and the order of the sums show in every bit, results of zero come out +0.0, and where
// the huge values overflow a sum every copy declines.
TEST(HostDravV2Linear, EveryKernelCopyKeepsTheBitsOfZerosSubnormalsAndHugeActivations) {
  const float values[] = {-0.0f, 0.0f, 1e-45f, -1e-45f, 3e-39f, -1.1754942e-38f, 1e-30f, -1.5f, 2.0f, 1e37f, -3e37f};
  std::uint32_t seed = 1200;
  for (const DravV2Codec codec : {DravV2Codec::D2, DravV2Codec::S34}) {
    TestTensor tensor = random_tensor("w", 40, 512, 64, codec, 3, ++seed);
    negate_some_scales(tensor, seed);
    FakePackedSource source(codec);
    source.add(tensor);
    auto linear = HostDravV2Linear::from_reader(source, "w");
    ASSERT_TRUE(linear);
    for (const std::uint64_t n : {std::uint64_t{1}, host_kernel::kManyRowsFrom, std::uint64_t{13}}) {
      // Only the first k values (k = 6: no huge ones; 9: up to 2; 11: every value, some sums
      // overflow), and every activation -0.0 (each product is +0.0).
      for (const std::size_t k : {std::size_t{1}, std::size_t{6}, std::size_t{9}, std::size_t{11}}) {
        std::mt19937 rng(seed + static_cast<std::uint32_t>(n * 16 + k));
        std::vector<float> x(n * 512);
        for (float& v : x) v = values[rng() % k];
        expect_every_kernel_matches_or_declines(*linear, tensor, x, n,
                                                std::string(codec.debug_name()) + " values<" + std::to_string(k));
        if (k == 1) {
          std::vector<float> y(n * 40);
          ASSERT_TRUE(linear->forward(x, n, y));
          for (const float v : y) ASSERT_EQ(bits(v), 0u);
        }
      }
    }
  }
}

// Sums that overflow in the many-row kernels: a partial sum, a scaled partial sum and the
// accumulator, each in one activation row of several; every copy declines, and forward()
// then gives the reference walk's error.
TEST(HostDravV2Linear, EveryKernelCopyDeclinesOverflowingSumsAmongManyRows) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::uint64_t, float>> huge;  // columns of activation row 4
    float scale;
    int planes;
    const char* error;
  };
  const Case cases[] = {
      {"partial", {{3, 3e38f}, {9, 3e38f}}, 1.0f, 1, "output row 33 became non-finite at column 9"},
      {"scaled", {{0, 3e38f}}, 4.0f, 1, "output row 33 became non-finite at column 127"},
      {"accumulator", {{0, 2e38f}}, 1.0f, 2, "output row 33 became non-finite at column 127"},
  };
  for (const Case& c : cases) {
    TestTensor t{"w", {40, 256}, 128, DravV2Transform::none(), {}};
    for (int r = 0; r < 40; ++r) {
      std::vector<TestPlane> planes;
      for (int k = 0; k < c.planes; ++k) {
        TestPlane p;
        // Row 33 all +1; the others meet the huge activations (columns below 16) with zeros.
        for (int col = 0; col < 256; ++col) p.trits.push_back(r == 33 ? 1 : col < 16 ? 0 : (col + r) % 3 - 1);
        p.scales.assign(2, f32_to_f16_bits(r == 33 ? c.scale : 0.5f));
        planes.push_back(p);
      }
      t.tiles.push_back(planes);
    }
    FakePackedSource source(DravV2Codec::D2);
    source.add(t);
    auto linear = HostDravV2Linear::from_reader(source, "w");
    ASSERT_TRUE(linear);
    const std::uint64_t n = host_kernel::kManyRowsFrom + 1;
    std::vector<float> x(n * 256, 1e-3f), y(n * 40);
    for (const auto& [col, value] : c.huge) x[4 * 256 + col] = value;
    for (const host_kernel::NamedWholeTileFn* k : host_kernel::available_whole_tile_rows()) {
      EXPECT_FALSE(linear->forward_whole_tile_rows_with(x, n, y, k->fn)) << k->name << " " << c.what;
    }
    EXPECT_EQ(error_text(linear->forward(x, n, y)), std::string("backend error: host DRAV V2 ") + c.error) << c.what;
    EXPECT_EQ(error_text(linear->forward_reference(x, n, y)), std::string("backend error: host DRAV V2 ") + c.error);
  }
}

// The kernels called directly with a NaN or infinite activation (forward() refuses them
// first): every copy declines at every row count, also where the value only meets trits of
// zero in the many-row kernels, whose fused term 0 × inf is NaN.
TEST(HostDravV2Linear, EveryKernelCopyDeclinesNonFiniteActivations) {
  for (const DravV2Codec codec : {DravV2Codec::D2, DravV2Codec::B3, DravV2Codec::S34}) {
    TestTensor tensor = random_tensor("w", 20, 512, 128, codec, 2, 31);
    FakePackedSource source(codec);
    source.add(tensor);
    auto linear = HostDravV2Linear::from_reader(source, "w");
    ASSERT_TRUE(linear);
    for (const std::uint64_t n : {std::uint64_t{1}, std::uint64_t{3}, host_kernel::kManyRowsFrom, std::uint64_t{64}}) {
      for (const float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity()}) {
        auto x = random_activations(n * 512, 5);
        x[(n - 1) * 512 + 300] = bad;
        std::vector<float> y(n * 20);
        for (const host_kernel::NamedWholeTileFn* k : host_kernel::available_whole_tile_rows()) {
          EXPECT_FALSE(linear->forward_whole_tile_rows_with(x, n, y, k->fn)) << k->name << " n" << n << " " << bad;
        }
      }
    }
  }
  // One plane of zeros in every row but row 0, whose column 7 alone is +1: an infinite
  // activation at column 8 meets only zeros.
  TestTensor t{"w", {40, 256}, 64, DravV2Transform::none(), {}};
  for (int r = 0; r < 40; ++r) {
    TestPlane p;
    p.trits.assign(256, 0);
    if (r == 0) p.trits[7] = 1;
    p.scales.assign(4, f32_to_f16_bits(1.0f));
    t.tiles.push_back({p});
  }
  FakePackedSource source(DravV2Codec::D2);
  source.add(t);
  auto linear = HostDravV2Linear::from_reader(source, "w");
  ASSERT_TRUE(linear);
  const std::uint64_t n = host_kernel::kManyRowsFrom;
  std::vector<float> x(n * 256, 1.0f), y(n * 40);
  x[8] = std::numeric_limits<float>::infinity();
  for (const host_kernel::NamedWholeTileFn* k : host_kernel::available_whole_tile_rows()) {
    EXPECT_FALSE(linear->forward_whole_tile_rows_with(x, n, y, k->fn)) << k->name;
  }
}

// A one-tile matrix of 2 × 3 with one D2 plane (+1, 0, −1, −1, +1, 0) and scale 2.
TestTensor example_tensor() {
  TestTensor t{"m", {2, 3}, 64, DravV2Transform::none(), {}};
  t.tiles.push_back({TestPlane{{1, 0, -1, -1, 1, 0}, {f32_to_f16_bits(2.0f)}}});
  return t;
}

TEST(HostDravV2Linear, MultipliesAndGathersTheOneTileExample) {
  FakePackedSource source(DravV2Codec::D2);
  source.add(example_tensor());
  auto linear = HostDravV2Linear::from_reader(source, "m");
  ASSERT_TRUE(linear);
  EXPECT_EQ(linear->rows(), 2u);
  EXPECT_EQ(linear->cols(), 3u);
  EXPECT_EQ(linear->tiles(), 1u);
  EXPECT_EQ(linear->planes(), 1u);
  EXPECT_EQ(linear->scale_group_size(), 64u);
  EXPECT_EQ(linear->codec(), DravV2Codec::D2);
  std::vector<float> y(2);
  ASSERT_TRUE(linear->forward(std::vector<float>{1, 2, 4}, 1, y));
  EXPECT_EQ(y, (std::vector<float>{-6, 2}));
  std::vector<float> row(3);
  ASSERT_TRUE(linear->gather_rows(std::vector<std::uint32_t>{0}, row));
  EXPECT_EQ(row, (std::vector<float>{2, 0, -2}));
  std::vector<float> six(6), four(4);
  EXPECT_EQ(error_text(linear->gather_rows(std::vector<std::uint32_t>{0, 2}, six)),
            "missing tensor: token_embd row 2");
  EXPECT_EQ(error_text(linear->gather_rows(std::vector<std::uint32_t>{0}, four)),
            "shape mismatch: expected 3, got 4");
  EXPECT_TRUE(linear->forward({}, 0, {}));
}

TEST(HostDravV2Linear, StoresPlaneCountsMinusOneInTheMapAndTerminalBits) {
  // Six tiles of 1, 2, 3, 3, 2, 1 planes: tiles 0-3 fill the one map byte, tiles 4 and 5 go
  // to bits 0-1 and 2-3 of the terminal value. Three planes are code 2.
  FakePackedSource source(DravV2Codec::D2);
  std::mt19937 rng(3);
  TestTensor t{"six", {6, 256}, 128, DravV2Transform::none(), {}};
  for (int planes : {1, 2, 3, 3, 2, 1}) {
    std::vector<TestPlane> tile;
    for (int k = 0; k < planes; ++k) tile.push_back(testing::random_plane(DravV2Codec::D2, 256, 128, rng));
    t.tiles.push_back(std::move(tile));
  }
  source.add(t);
  auto linear = HostDravV2Linear::from_reader(source, "six");
  ASSERT_TRUE(linear);
  ASSERT_EQ(linear->allocation_map().size(), 1u);
  EXPECT_EQ(linear->allocation_map()[0], 0b10'10'01'00);
  EXPECT_EQ(linear->terminal_map_value(), 0b00'01u);
  EXPECT_EQ(linear->planes(), 12u);
  for (std::uint64_t tile = 0; tile < 6; ++tile) EXPECT_EQ(*linear->tile_plane_count(tile), t.tiles[tile].size());
  EXPECT_EQ(error_text(linear->tile_plane_count(6)), "backend error: host DRAV V2 indexed layout: tile index exceeds allocation map");
  // Plane 1 of tile 3 starts after the six planes of tiles 0-2 and plane 0 of tile 3.
  const auto slices = linear->plane(3, 1, 256);
  ASSERT_TRUE(slices);
  EXPECT_EQ(slices->bytes.data() - linear->payload().data(), 7 * 64);
  EXPECT_EQ(slices->scales.data() - linear->scales().data(), 7 * 2);
  EXPECT_EQ(error_text(linear->plane(5, 1, 256)), "backend error: host DRAV V2 indexed layout: indexed payload range is absent");
}

TEST(HostDravV2Linear, PushesOneRankPrefixPer256TilesAfterTheFirst) {
  for (const std::uint64_t tiles : {256u, 257u, 513u}) {
    FakePackedSource source(DravV2Codec::B3);
    const TestTensor t = random_tensor("r", tiles, 256, 64, DravV2Codec::B3, 3, static_cast<std::uint32_t>(tiles));
    source.add(t);
    auto linear = HostDravV2Linear::from_reader(source, "r");
    ASSERT_TRUE(linear);
    std::vector<std::uint32_t> want;
    std::uint32_t total = 0;
    for (std::uint64_t i = 0; i < tiles; ++i) {
      if (i != 0 && i % 256 == 0) want.push_back(total);
      total += static_cast<std::uint32_t>(t.tiles[i].size());
    }
    EXPECT_EQ(std::vector<std::uint32_t>(linear->rank_prefixes().begin(), linear->rank_prefixes().end()), want);
    EXPECT_EQ(linear->allocation_map().size(), 2 * tiles / 8);
  }
}

TEST(HostDravV2Linear, RejectsTensorsItCannotHold) {
  FakePackedSource source(DravV2Codec::D2);
  TestTensor rht = example_tensor();
  rht.name = "rht";
  rht.transform = DravV2Transform::signed_rht(7, 9);
  source.add(rht);
  TestTensor rank3 = example_tensor();
  rank3.name = "rank3";
  rank3.dims = {1, 2, 3};
  source.add(rank3);
  TestTensor zero = example_tensor();
  zero.name = "zero";
  source.add(zero);
  TestTensor big = example_tensor();
  big.name = "big";
  source.add(big);
  source.add(example_tensor());
  source.index_of("zero")->dims = {0, 6};
  source.index_of("big")->dims = {std::uint64_t{1} << 32, std::uint64_t{1} << 32};
  struct Case {
    const char* name;
    std::string want;
  };
  const Case cases[] = {
      {"absent", "missing tensor: absent"},
      {"m.", "missing tensor: m."},
      {"rht", "invalid model artifact: DRAV V2 tensor `rht`: unsupported transform SignedRht { seed: 7, domain: 9 }; "
              "expected None"},
      {"rank3", "invalid model artifact: DRAV V2 tensor `rank3`: matrix rank must be 2, got 3"},
      {"zero", "invalid model artifact: DRAV V2 tensor `zero`: matrix dimensions disagree with coefficient count"},
      {"big", "invalid model artifact: DRAV V2 tensor `big`: matrix dimension product overflows usize"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_text(HostDravV2Linear::from_reader(source, c.name)), c.want) << c.name;
}

TEST(HostDravV2Linear, ChecksTheLedgerAndTheStreamedArenas) {
  struct Case {
    const char* what;
    std::function<void(FakePackedSource&)> spoil;
    std::string want;
  };
  const std::string prefix = "invalid model artifact: DRAV V2 tensor `m`: ";
  const std::string layout = "backend error: host DRAV V2 indexed layout: ";
  const Case cases[] = {
      {"odd scale bytes", [](FakePackedSource& s) { s.index_of("m")->ledger.scale_bytes = 3; },
       prefix + "scale ledger is not f16-aligned"},
      {"rank bytes", [](FakePackedSource& s) { s.index_of("m")->ledger.rank_prefix_bytes = 2; },
       prefix + "rank-prefix ledger is not u32-aligned"},
      {"payload beyond memory", [](FakePackedSource& s) { s.index_of("m")->ledger.payload_bytes = std::uint64_t{1} << 62; },
       "model resource exhausted: allocate 4611686018427387904 elements for host DRAV V2 payload"},
      {"visit fails", [](FakePackedSource& s) { s.visit_error = "DRAV V2 tensor `m` changed after validation"; },
       prefix + "package visit failed: DRAV V2 tensor `m` changed after validation"},
      {"visit fails over a staging failure",
       [](FakePackedSource& s) {
         s.visit_error = "io";
         s.disturb = [](std::vector<DravV2PlaneView>& v) { v[0].plane_index = 1; };
       },
       prefix + "package visit failed: io"},
      {"order", [](FakePackedSource& s) { s.disturb = [](std::vector<DravV2PlaneView>& v) { v[0].tile_index = 1; }; },
       layout + "package visitor changed canonical plane order"},
      {"length", [](FakePackedSource& s) { s.disturb = [](std::vector<DravV2PlaneView>& v) { v[0].tile_len = 5; }; },
       layout + "visited plane geometry disagrees with tensor catalog"},
      {"count", [](FakePackedSource& s) { s.disturb = [](std::vector<DravV2PlaneView>& v) { v[0].tile_plane_count = 4; }; },
       layout + "visited plane geometry disagrees with tensor catalog"},
      {"bytes", [](FakePackedSource& s) {
         s.disturb = [](std::vector<DravV2PlaneView>& v) { v[0].codec_bytes = v[0].codec_bytes.first(1); };
       },
       layout + "visited plane geometry disagrees with tensor catalog"},
      {"missing tile", [](FakePackedSource& s) { s.disturb = [](std::vector<DravV2PlaneView>& v) { v.clear(); }; },
       prefix + "streamed arenas disagree with validated ledger: payload=0/2, scales=0/1, tiles=0/1, planes=0/1, "
                "rank-prefixes=0/0"},
      {"ledger planes", [](FakePackedSource& s) { s.index_of("m")->ledger.planes = 2; },
       prefix + "streamed arenas disagree with validated ledger: payload=2/2, scales=1/1, tiles=1/1, planes=1/2, "
                "rank-prefixes=0/0"},
  };
  for (const auto& c : cases) {
    if (!testing::kHugeAllocationsThrow && std::string_view(c.what) == "payload beyond memory") continue;
    FakePackedSource source(DravV2Codec::D2);
    source.add(example_tensor());
    c.spoil(source);
    EXPECT_EQ(error_text(HostDravV2Linear::from_reader(source, "m")), c.want) << c.what;
  }
}

TEST(HostDravV2Linear, ChecksActivationsBeforeAnyProduct) {
  FakePackedSource source(DravV2Codec::D2);
  source.add(random_tensor("w", 4, 300, 64, DravV2Codec::D2, 2, 1));
  auto linear = HostDravV2Linear::from_reader(source, "w");
  ASSERT_TRUE(linear);
  std::vector<float> x(600, 1.0f), y(8);
  x[305] = std::numeric_limits<float>::quiet_NaN();
  x[5] = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(error_text(linear->forward(x, 2, y)), "backend error: host DRAV V2 activation 5 is non-finite (0x7fc00000)");
  x[5] = -std::numeric_limits<float>::infinity();
  EXPECT_EQ(error_text(linear->forward(x, 2, y)), "backend error: host DRAV V2 activation 5 is non-finite (0xff800000)");
  EXPECT_EQ(error_text(linear->forward(x, 3, y)), "shape mismatch: expected 900, got 600");
  std::vector<float> nine(9);
  EXPECT_EQ(error_text(linear->forward(std::vector<float>(600), 2, nine)),
            "shape mismatch: expected 8, got 9");
  EXPECT_EQ(error_text(linear->forward(x, std::numeric_limits<std::uint64_t>::max(), y)),
            "shape mismatch: expected 18446744073709551615, got 600");
}

TEST(HostDravV2Linear, NamesTheRowAndColumnWhereTheSumOverflowed) {
  // Row 1 of an all-(+1) plane: the partial sum overflows where the running total of huge
  // activations first passes the f32 range; both kernels must name the reference's place.
  for (const std::uint64_t cols : {256u, 300u}) {
    FakePackedSource source(DravV2Codec::D2);
    TestTensor t{"w", {3, cols}, 128, DravV2Transform::none(), {}};
    for (std::uint64_t tile = 0; tile < testing::ceil_div(3 * cols, 256); ++tile) {
      TestPlane p;
      p.trits.assign(t.tile_len(tile), 1);
      p.scales.assign(testing::ceil_div(t.tile_len(tile), 128), f32_to_f16_bits(1.0f));
      t.tiles.push_back({p});
    }
    source.add(t);
    auto linear = HostDravV2Linear::from_reader(source, "w");
    ASSERT_TRUE(linear);
    std::vector<float> x(cols, 0.0f), y(3);
    x[10] = 3e38f;
    x[11] = 3e38f;
    EXPECT_EQ(error_text(linear->forward(x, 1, y)), "backend error: host DRAV V2 output row 0 became non-finite at column 11");
    // Finite partial sums whose scaled values overflow the accumulator at a segment's end.
    std::vector<float> spread(cols, 0.0f);
    spread[0] = 3e38f;
    spread[200] = 3e38f;
    EXPECT_EQ(error_text(linear->forward(spread, 1, y)),
              "backend error: host DRAV V2 output row 0 became non-finite at column 255");
  }
}

}  // namespace
}  // namespace quarvel

namespace quarvel {
namespace {

// Planes whose stored bytes do not decode (a reader would never deliver them, but the
// products must still fail cleanly): the fast kernel hands over to the reference walk,
// which names the codec's own failure.
TEST(HostDravV2Linear, ReportsUndecodablePlanesFromEveryPath) {
  struct Case {
    DravV2Codec codec;
    std::uint64_t cols;
    std::size_t byte;
    std::uint8_t value;
  };
  const Case cases[] = {
      {DravV2Codec::D2, 256, 3, 0xFF},   // code 3, whole-tile rows
      {DravV2Codec::D2, 300, 3, 0xFF},   // code 3, ragged rows
      {DravV2Codec::B3, 256, 0, 243},    // byte above 242
      {DravV2Codec::B3, 256, 51, 123},   // a padding digit that is not 1
      {DravV2Codec::B3, 300, 51, 200},
  };
  for (const Case& c : cases) {
    FakePackedSource source(c.codec);
    source.add(random_tensor("w", 2, c.cols, 64, c.codec, 1, 11));
    std::vector<std::uint8_t> spoiled;
    source.disturb = [&](std::vector<DravV2PlaneView>& views) {
      spoiled.assign(views[0].codec_bytes.begin(), views[0].codec_bytes.end());
      spoiled[c.byte] = c.value;
      views[0].codec_bytes = spoiled;
    };
    auto linear = HostDravV2Linear::from_reader(source, "w");
    ASSERT_TRUE(linear);
    std::vector<Trit> scratch;
    const auto decoded = unpack_semantic_plane_into(c.codec, spoiled, 256, scratch);
    ASSERT_FALSE(decoded);
    const std::string want = "backend error: host DRAV V2 indexed layout: decode indexed plane: " + decoded.error().message();
    std::vector<float> x(c.cols, 1.0f), y(2), rows(c.cols);
    EXPECT_EQ(error_text(linear->forward(x, 1, y)), want) << c.codec.debug_name() << " " << c.cols;
    const std::uint64_t many = host_kernel::kManyRowsFrom;
    std::vector<float> xs(many * c.cols, 1.0f), ys(many * 2);
    EXPECT_EQ(error_text(linear->forward(xs, many, ys)), want) << c.codec.debug_name() << " " << c.cols << " many rows";
    EXPECT_EQ(error_text(linear->gather_rows(std::vector<std::uint32_t>{0}, rows)), want);
  }
}

}  // namespace
}  // namespace quarvel
