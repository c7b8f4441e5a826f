// The input Gram accumulators on every kernel path against the tree written out here one
// sample at a time: each sample a leaf of (w × x_i) × x_j, pushed and merged with its
// neighbours as the node list merges them, its content digest hashed alone. Ragged batch
// cuts, ordinals that do not start at 0, weights other than 1 (0 and -0.0 among them),
// samples left out, -0.0 activations, identity batches, and failed batches that change
// nothing.
#include "quantize/curvature_accumulator.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "format/contexts.hpp"
#include "platform/endian.hpp"
#include "quantize/curvature_kernels.hpp"
#include "support/sample_data.hpp"

namespace quarvel {
namespace {

using namespace curvature_kernels;

// Both the accumulators and the literal samples take their source id from here, since the
// selection digests being compared are computed from it.
CurvatureSourceId source() {
  return *CurvatureSourceId::create(testing::ramp_digest(1, 3), testing::ramp_digest(2, 3), testing::ramp_digest(3, 3));
}

// A literal node: its ordinals, its d × d upper triangle (row-major, entries j < i unused),
// its counts and digests.
struct LiteralNode {
  // Half-open range of ordinals: a leaf for ordinal 5 is [5, 6), and end - start is the number of
  // samples, left-out ones included.
  std::uint64_t start = 0, end = 0;
  std::vector<double> values;
  double weight = 0.0;
  std::uint64_t selected = 0;
  Digest32 selection{}, content{};
};

// Digests of merged nodes combine by XOR, so a node's digest is the XOR of its leaves' digests
// whatever the order of merging. The floating-point sums do depend on that order.
void xor_into(Digest32& acc, const Digest32& d) {
  for (std::size_t i = 0; i < 32; ++i) acc[i] ^= d[i];
}

// The node list of single-sample leaves pushed one after another.
struct LiteralList {
  std::size_t d = 0;
  std::vector<LiteralNode> nodes;

  // Works like a binary carry: after each leaf, the last two nodes merge while they are adjacent,
  // equally long, and the earlier one starts at a multiple of the doubled length. With ordinals
  // from 5, [5, 6) stays alone because 5 is odd, 6 and 7 become [6, 8), and 8 and 9 become [8,
  // 10). Those two do not merge, as 6 is not a multiple of 4.
  void push(LiteralNode leaf) {
    nodes.push_back(std::move(leaf));
    while (nodes.size() >= 2) {
      LiteralNode& p = nodes[nodes.size() - 2];
      const LiteralNode& l = nodes.back();
      const std::uint64_t len = p.end - p.start;
      if (p.end != l.start || len != l.end - l.start || p.start % (2 * len) != 0) break;
      // The sum goes into the earlier node in place, so the next turn of the loop can compare the
      // grown node with the one before it.
      for (std::size_t k = 0; k < p.values.size(); ++k) p.values[k] = p.values[k] + l.values[k];
      p.weight = p.weight + l.weight;
      p.selected += l.selected;
      p.end = l.end;
      xor_into(p.selection, l.selection);
      xor_into(p.content, l.content);
      // Popped last because l refers to this element; the reads above need it alive.
      nodes.pop_back();
    }
  }

  // One sample: activations x (or, for an identity sample, none) with its weight and flag.
  void sample(std::uint64_t ordinal, const float* x, double w, bool selected) {
    // A left-out sample still becomes a leaf, with zero values, zero weight and digests of its
    // own. Without it the ordinals would have a gap and its neighbours could not merge.
    LiteralNode leaf;
    leaf.start = ordinal;
    leaf.end = ordinal + 1;
    leaf.values.assign(d * d, 0.0);
    leaf.weight = selected ? w : 0.0;
    leaf.selected = selected ? 1 : 0;
    // Computed before the content digest, which takes it in. The weight passed is w itself even
    // for a left-out sample, whereas leaf.weight is then 0.0.
    leaf.selection = selection_sample_digest(source(), ordinal, selected, w);
    Blake3Hasher h = Blake3Hasher::derive_key(x ? contexts::kCurvatureInputSample
                                                : contexts::kCurvatureIdentityInputSample);
    std::uint8_t b[8];
    store_le(b, std::uint64_t{d});
    h.update(b, 8);
    if (x) {
      h.update(leaf.selection);
      for (std::size_t i = 0; i < d; ++i) {
        // -0.0f compares equal to 0.0f, so both signs of zero hash alike. The products below read
        // x itself and keep the sign.
        const float v = x[i] == 0.0f ? 0.0f : x[i];
        h.update(&v, 4);
      }
      // The activations of a left-out sample have been hashed by now, but its values stay at the
      // +0.0 assigned above.
      for (std::size_t i = 0; i < d && selected; ++i)
        for (std::size_t j = i; j < d; ++j)
          leaf.values[i * d + j] = (w * static_cast<double>(x[i])) * static_cast<double>(x[j]);
    } else {
      // A weight of -0.0 is hashed as +0.0, while the diagonal below receives w with its sign.
      store_le(b, std::bit_cast<std::uint64_t>(w == 0.0 ? 0.0 : w));
      h.update(b, 8);
      const std::uint8_t flag = selected ? 1 : 0;
      h.update(&flag, 1);
      h.update(leaf.selection);
      for (std::size_t i = 0; i < d; ++i) leaf.values[i * d + i] = selected ? w : 0.0;
    }
    leaf.content = h.finalize();
    push(std::move(leaf));
  }
};

// Compares doubles by their bits, because == would accept -0.0 for +0.0. The node count and the
// value width are asserted before anything is indexed by them.
void expect_nodes(const InputGramAccumulator& acc, const LiteralList& literal, const std::string& what) {
  const std::size_t d = literal.d;
  ASSERT_EQ(acc.segments().size(), literal.nodes.size()) << what;
  for (std::size_t k = 0; k < literal.nodes.size(); ++k) {
    const InputSegment& got = acc.segments()[k];
    const LiteralNode& want = literal.nodes[k];
    EXPECT_EQ(got.start, want.start) << what;
    EXPECT_EQ(got.end, want.end) << what;
    EXPECT_EQ(std::bit_cast<std::uint64_t>(got.weight), std::bit_cast<std::uint64_t>(want.weight)) << what;
    EXPECT_EQ(got.selected, want.selected) << what;
    EXPECT_EQ(got.selection_digest, want.selection) << what;
    EXPECT_EQ(got.content_digest, want.content) << what;
    ASSERT_EQ(got.values.size(), node_width(d)) << what;
    for (std::size_t i = 0; i < d; ++i) {
      for (std::size_t j = row_begin(i); j < d; ++j) {
        const double v = got.values[row_offset(d, i) + j - row_begin(i)];
        // A stored row may begin left of the diagonal; those filler entries must be exactly +0.0,
        // and the literal node's unused ones are not consulted.
        const double expected = j < i ? 0.0 : want.values[i * d + j];
        ASSERT_EQ(std::bit_cast<std::uint64_t>(v), std::bit_cast<std::uint64_t>(expected))
            << what << " node " << k << " (" << i << ", " << j << ")";
      }
    }
  }
}

// x holds one row of d activations per sample, w and mask one entry per sample; a mask of 0 leaves
// the sample out.
struct Stream {
  std::vector<float> x;
  std::vector<double> w;
  std::vector<std::uint8_t> mask;
};

Stream stream_of(std::size_t total, std::size_t d, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> nd;
  std::uniform_real_distribution<double> u(0.0, 2.0);
  Stream s;
  s.x.resize(total * d);
  for (float& v : s.x) {
    const unsigned r = rng() % 31;
    v = r == 0 ? -0.0f : r == 1 ? 0.0f : nd(rng);
  }
  s.w.resize(total);
  s.mask.resize(total);
  for (std::size_t i = 0; i < total; ++i) {
    // The zero cases are tested first, so sample 36 gets 0.0 although it is a multiple of 4. With
    // the mask below, sample 7 has weight -0.0 and is left out, while sample 18 has -0.0 and is
    // selected.
    s.w[i] = i % 11 == 3 ? 0.0 : i % 11 == 7 ? -0.0 : i % 4 == 0 ? 1.0 : u(rng);
    s.mask[i] = i % 5 == 2 ? 0 : 1;
  }
  return s;
}

TEST(CurvaturePaths, EveryPathGivesTheNodesOfTheSamplesOneByOne) {
  // 496 samples in all. From ordinal 0 the batches end at 1, 4, 68, 168, 175, 304, 306 and 496, so
  // even the batch of 64 starts off a multiple of 64.
  const std::vector<std::size_t> cuts = {1, 3, 64, 100, 7, 129, 2, 190};
  std::size_t total = 0;
  for (const std::size_t c : cuts) total += c;
  for (const Kernels* kernels : available_kernels()) {
    const ScopedKernelChoice<Family> path(*kernels);
    for (const std::size_t d : {128, 20}) {
      const Stream s = stream_of(total, d, static_cast<std::uint32_t>(d));
      // From 5 the first sample can pair with nothing. From 64, [64, 128) can form but not grow,
      // since 64 is not a multiple of 128.
      for (const std::uint64_t start : {0, 5, 64}) {
        // Two bits: 1 passes weights, 2 passes a mask. An absent field is left
        // default-constructed, and the literal side then uses weight 1.0 or counts the sample as
        // selected.
        for (int fields = 0; fields < 4; ++fields) {
          const bool weighted = (fields & 1) != 0, masked = (fields & 2) != 0;
          const std::string what = std::string(kernels->name) + " d " + std::to_string(d) + " start " +
                                   std::to_string(start) + " fields " + std::to_string(fields);
          auto acc = *InputGramAccumulator::create(d, start, source());
          LiteralList literal{d, {}};
          std::size_t at = 0;
          for (const std::size_t n : cuts) {
            TokenWeights tw;
            TokenMask tm;
            if (weighted) tw = std::span(s.w).subspan(at, n);
            if (masked) tm = std::span<const std::uint8_t>(s.mask).subspan(at, n);
            ASSERT_TRUE(acc.accumulate_batch(std::span(s.x).subspan(at * d, n * d), n, tw, tm)) << what;
            for (std::size_t k = at; k < at + n; ++k)
              literal.sample(start + k, s.x.data() + k * d, weighted ? s.w[k] : 1.0, !masked || s.mask[k] != 0);
            // Checked after each batch, so the unmerged nodes left at every cut are compared too,
            // not just the final list.
            expect_nodes(acc, literal, what + " after " + std::to_string(at + n));
            at += n;
          }
        }
      }
    }
  }
}

TEST(CurvaturePaths, IdentityBatchesGiveTheNodesOfTheSamplesOneByOne) {
  const std::vector<std::size_t> cuts = {5, 64, 1, 77};
  std::size_t total = 0;
  for (const std::size_t c : cuts) total += c;
  // Only the weights and the mask are used here, so one activation per sample is enough.
  const Stream s = stream_of(total, 1, 9);
  for (const Kernels* kernels : available_kernels()) {
    const ScopedKernelChoice<Family> path(*kernels);
    auto acc = *InputGramAccumulator::create(128, 3, source());
    LiteralList literal{128, {}};
    std::size_t at = 0;
    for (const std::size_t n : cuts) {
      ASSERT_TRUE(acc.accumulate_identity_batch(n, std::span(s.w).subspan(at, n),
                                                std::span<const std::uint8_t>(s.mask).subspan(at, n)));
      for (std::size_t k = at; k < at + n; ++k) literal.sample(3 + k, nullptr, s.w[k], s.mask[k] != 0);
      expect_nodes(acc, literal, std::string(kernels->name));
      at += n;
    }
  }
}

TEST(CurvaturePaths, AnOverflowingBatchChangesNothingOnAnyPath) {
  // The first 70 samples leave the nodes [0, 64), [64, 68) and [68, 70), so the failing batch
  // arrives with several nodes open.
  const std::size_t d = 128, n = 70;
  const Stream s = stream_of(2 * n, d, 4);
  for (const Kernels* kernels : available_kernels()) {
    const ScopedKernelChoice<Family> path(*kernels);
    auto acc = *InputGramAccumulator::create(d, 0, source());
    ASSERT_TRUE(acc.accumulate_batch(std::span(s.x).first(n * d), n, {}, {}));
    const auto before = *acc.try_clone();
    // A weight whose products leave the f64 range, in the middle of the batch.
    std::vector<double> w(n, 1.0);
    // Together with the activation set below, 1e308 × 1e30 is far beyond the largest f64, about
    // 1.8e308. The 37 samples ahead of it in the batch must leave no trace either.
    w[37] = 1e308;
    // A copy, because the untouched second half of the stream is accumulated after the failure.
    std::vector<float> x(s.x.begin() + n * d, s.x.end());
    x[37 * d + 5] = 1e30f;
    auto bad = acc.accumulate_batch(x, n, std::span<const double>(w), {});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), CurvatureError::accumulation_overflow());
    EXPECT_TRUE(acc.same_state(before)) << kernels->name;
    // The accumulator goes on as if the failed batch had never come.
    ASSERT_TRUE(acc.accumulate_batch(std::span(s.x).subspan(n * d, n * d), n, {}, {}));
    // One batch of 140 must equal two of 70, as the shape of the tree follows from the ordinals
    // and not from the cuts.
    auto whole = *InputGramAccumulator::create(d, 0, source());
    ASSERT_TRUE(whole.accumulate_batch(s.x, 2 * n, {}, {}));
    EXPECT_TRUE(acc.same_state(whole)) << kernels->name;
  }
}

}  // namespace
}  // namespace quarvel
