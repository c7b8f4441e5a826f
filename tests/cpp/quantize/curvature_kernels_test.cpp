// Every curvature kernel variant this processor runs against the tree written out here one
// entry at a time: runs of 1 to 64 samples, with and without weights, signed zeros, samples
// left out (zero rows), dimensions that fill no vector, and sums that overflow; and the
// preparation of a sample's values.
#include "quantize/curvature_kernels.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quarvel {
namespace {

using namespace curvature_kernels;

// count rows of d values, sample_stride(d) apart (the values between rows are NaN, which
// the kernels never read): normal draws with some -0.0, +0.0, subnormal products and one row
// in seven all zero (a sample left out).
std::vector<double> rows_of(std::size_t count, std::size_t d, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> nd;
  std::vector<double> x(count * sample_stride(d), std::numeric_limits<double>::quiet_NaN());
  for (std::size_t s = 0; s < count; ++s) {
    for (std::size_t j = 0; j < d; ++j) {
      const unsigned r = rng() % 29;
      const float v = r == 0 ? -0.0f : r == 1 ? 0.0f : r == 2 ? 1e-30f : nd(rng);
      x[s * sample_stride(d) + j] = s % 7 == 3 ? 0.0 : static_cast<double>(v);
    }
  }
  return x;
}

std::vector<double> weighted(const std::vector<double>& x, std::size_t d, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(0.0, 3.0);
  std::vector<double> a(x.size(), std::numeric_limits<double>::quiet_NaN());
  for (std::size_t s = 0; s < x.size() / sample_stride(d); ++s) {
    const double w = s % 5 == 1 ? -0.0 : s % 5 == 2 ? 0.0 : u(rng);
    for (std::size_t j = 0; j < d; ++j) a[s * sample_stride(d) + j] = w * x[s * sample_stride(d) + j];
  }
  return a;
}

// Entry (i, j) of the node of samples [s, s + count): leaves merged pairwise.
double tree(const std::vector<double>& x, const std::vector<double>& a, std::size_t d, std::size_t s,
            std::size_t count, std::size_t i, std::size_t j) {
  if (count == 1) return a[s * sample_stride(d) + i] * x[s * sample_stride(d) + j];
  const std::size_t h = count / 2;
  return tree(x, a, d, s, h, i, j) + tree(x, a, d, s + h, h, i, j);
}

std::vector<double> reference(const std::vector<double>& x, const std::vector<double>* a, std::size_t d,
                              std::size_t count) {
  std::vector<double> out(node_width(d));
  for (std::size_t i = 0; i < d; ++i)
    for (std::size_t j = row_begin(i); j < d; ++j)
      out[row_offset(d, i) + j - row_begin(i)] = j < i ? 0.0 : tree(x, a ? *a : x, d, 0, count, i, j);
  return out;
}

void expect_same_bits(const std::vector<double>& got, const std::vector<double>& want, const std::string& what) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t k = 0; k < got.size(); ++k)
    ASSERT_EQ(std::bit_cast<std::uint64_t>(got[k]), std::bit_cast<std::uint64_t>(want[k])) << what << " at " << k;
}

TEST(CurvatureKernels, LayoutKeepsTheUpperTriangleInWholeTiles) {
  EXPECT_EQ(node_width(128), 8704u);
  EXPECT_EQ(node_width(3), 9u);
  EXPECT_EQ(node_width(10), 84u);
  for (const std::size_t d : {1, 3, 8, 10, 128}) {
    std::size_t at = 0;
    for (std::size_t i = 0; i < d; ++i) {
      EXPECT_EQ(row_offset(d, i), at);
      at += d - row_begin(i);
    }
    EXPECT_EQ(node_width(d), at);
  }
}

TEST(CurvatureKernels, EveryVariantSumsTheTree) {
  ASSERT_EQ(available_kernels().front(), &portable_kernels());
  for (const Kernels* k : available_kernels()) {
    for (const std::size_t d : {128, 3, 10, 20}) {
      for (const std::size_t count : {1, 2, 4, 8, 16, 32, 64}) {
        const auto x = rows_of(count, d, static_cast<std::uint32_t>(d * 100 + count));
        const auto a = weighted(x, d, static_cast<std::uint32_t>(count));
        for (const bool with_weights : {false, true}) {
          const std::string what = std::string(k->name) + " d " + std::to_string(d) + " count " +
                                   std::to_string(count) + (with_weights ? " weighted" : "");
          std::vector<double> got(node_width(d), 7.0);
          EXPECT_FALSE(k->run(x.data(), with_weights ? a.data() : nullptr, d, count, nullptr, 0, got.data())) << what;
          expect_same_bits(got, reference(x, with_weights ? &a : nullptr, d, count), what);
        }
      }
    }
  }
}

// A run merged as it is stored is the run's node merged by `add` into each earlier node in
// turn, nearest first, bit for bit.
TEST(CurvatureKernels, ARunMergesIntoTheEarlierNodesAsTheMergesWould) {
  for (const Kernels* k : available_kernels()) {
    for (const std::size_t d : {128, 10}) {
      for (const std::size_t count : {1, 4, 64}) {
        const auto x = rows_of(count, d, static_cast<std::uint32_t>(d + count));
        const auto a = weighted(x, d, 3);
        std::vector<std::vector<double>> nodes;
        for (std::uint32_t e = 0; e < 3; ++e) {
          const auto y = rows_of(8, d, 40 + e);
          nodes.push_back(reference(y, nullptr, d, 8));
          nodes.back()[e] = -0.0;  // a signed zero the sums must keep or lose as add does
        }
        const double* earlier[] = {nodes[0].data(), nodes[1].data(), nodes[2].data()};
        for (const bool with_weights : {false, true}) {
          for (std::size_t merges = 0; merges <= 3; ++merges) {
            std::vector<double> want(node_width(d));
            ASSERT_FALSE(k->run(x.data(), with_weights ? a.data() : nullptr, d, count, nullptr, 0, want.data()));
            for (std::size_t m = 0; m < merges; ++m)
              ASSERT_FALSE(k->add(earlier[m], want.data(), want.data(), want.size()));
            std::vector<double> got(node_width(d), 7.0);
            EXPECT_FALSE(k->run(x.data(), with_weights ? a.data() : nullptr, d, count, earlier, merges, got.data()));
            expect_same_bits(got, want,
                             std::string(k->name) + " d " + std::to_string(d) + " count " + std::to_string(count) +
                                 " merges " + std::to_string(merges) + (with_weights ? " weighted" : ""));
          }
        }
      }
    }
  }
}

TEST(CurvatureKernels, AddSumsAndFlagsWhatIsNotFinite) {
  const double inf = std::numeric_limits<double>::infinity();
  for (const Kernels* k : available_kernels()) {
    for (const std::size_t n : {1, 7, 8, 9, 8704}) {
      std::vector<double> p(n), l(n), out(n);
      for (std::size_t i = 0; i < n; ++i) {
        p[i] = i % 3 == 0 ? -0.0 : 0.25 * static_cast<double>(i);
        l[i] = i % 4 == 0 ? -0.0 : -0.5 * static_cast<double>(i);
      }
      EXPECT_FALSE(k->add(p.data(), l.data(), out.data(), n)) << k->name;
      for (std::size_t i = 0; i < n; ++i)
        ASSERT_EQ(std::bit_cast<std::uint64_t>(out[i]), std::bit_cast<std::uint64_t>(p[i] + l[i])) << k->name << i;
      for (const std::size_t at : {std::size_t{0}, n / 2, n - 1}) {
        auto q = p;
        q[at] = std::numeric_limits<double>::max();
        auto r = l;
        r[at] = std::numeric_limits<double>::max();
        EXPECT_TRUE(k->add(q.data(), r.data(), out.data(), n)) << k->name << " overflow at " << at;
        r[at] = -inf;
        EXPECT_TRUE(k->add(q.data(), r.data(), q.data(), n)) << k->name << " infinity at " << at;
        EXPECT_EQ(q[at], -inf);
      }
    }
  }
}

// Each variant's sample preparation against the values one at a time: the message bytes
// (little-endian f32, -0.0 as +0.0), the f64 values (signed zeros kept) and the NaN or
// infinity verdict, at lengths with and without a tail.
TEST(CurvatureKernels, PrepareWritesTheMessageAndTheWideValues) {
  const float specials[] = {-0.0f, 0.0f, 1e-45f, -3.5f, 1e38f, -1e-40f};
  for (const Kernels* k : available_kernels()) {
    for (const std::size_t n : {1, 7, 8, 9, 20, 128}) {
      for (int bad = 0; bad < 3; ++bad) {
        std::vector<float> row(n);
        for (std::size_t i = 0; i < n; ++i) row[i] = specials[i % 6] * static_cast<float>(1 + i % 3);
        if (bad == 1) row[n / 2] = std::numeric_limits<float>::quiet_NaN();
        if (bad == 2) row[n - 1] = -std::numeric_limits<float>::infinity();
        for (const bool wide : {false, true}) {
          std::vector<std::uint8_t> message(4 * n, 0xAA);
          std::vector<double> w(n, 7.0);
          const std::string what = std::string(k->name) + " n " + std::to_string(n) + " bad " + std::to_string(bad);
          EXPECT_EQ(k->prepare(row.data(), n, message.data(), wide ? w.data() : nullptr), bad != 0) << what;
          for (std::size_t i = 0; i < n; ++i) {
            std::uint32_t bits = std::bit_cast<std::uint32_t>(row[i]);
            if (bits == 0x80000000u) bits = 0;
            for (std::size_t b = 0; b < 4; ++b)
              ASSERT_EQ(message[4 * i + b], static_cast<std::uint8_t>(bits >> (8 * b))) << what << " at " << i;
            const double want = wide ? static_cast<double>(row[i]) : 7.0;
            ASSERT_EQ(std::bit_cast<std::uint64_t>(w[i]), std::bit_cast<std::uint64_t>(want)) << what << " at " << i;
          }
        }
      }
    }
  }
}

TEST(CurvatureKernels, ARunThatOverflowsSaysSo) {
  for (const Kernels* k : available_kernels()) {
    for (const std::size_t count : {1, 2, 8, 64}) {
      const std::size_t d = 128;
      auto x = rows_of(count, d, 5);
      auto a = weighted(x, d, 6);
      std::vector<double> out(node_width(d));
      // One large weighted row: its products overflow.
      x[(count - 1) * sample_stride(d) + 100] = 1e30;
      a[(count - 1) * sample_stride(d) + 100] = 1e300;
      EXPECT_TRUE(k->run(x.data(), a.data(), d, count, nullptr, 0, out.data())) << k->name << " " << count;
      // Exact products of f32 values near the top of their range stay finite.
      auto y = rows_of(count, d, 8);
      for (double& v : y) v *= 0x1p100;
      EXPECT_FALSE(k->run(y.data(), nullptr, d, count, nullptr, 0, out.data())) << k->name << " " << count;
      // What an exact run merges into may overflow: the largest value twice.
      const std::vector<double> largest(node_width(d), std::numeric_limits<double>::max());
      const double* earlier[] = {largest.data(), largest.data()};
      EXPECT_TRUE(k->run(y.data(), nullptr, d, count, earlier, 2, out.data())) << k->name << " " << count;
    }
  }
}

}  // namespace
}  // namespace quarvel
