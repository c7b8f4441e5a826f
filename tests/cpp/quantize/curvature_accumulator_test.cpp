/*
 * Checks accumulators that turn batches of samples into normalised curvature statistics, together
 * with their digests and byte layout. Samples carry consecutive ordinals; an accumulator keeps a
 * list of nodes over ordinal ranges and merges equal, aligned neighbours, so the additions follow
 * a fixed tree whatever the batch sizes. finish divides the summed values by the total weight and
 * leaves the nodes in place, so more batches may follow. Because of that fixed order, many results
 * are compared bit for bit and not within a tolerance. Some digest checks need the b3sum tool and
 * are skipped without it.
 */
#include "quantize/curvature_accumulator.hpp"

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "format/contexts.hpp"
#include "platform/text.hpp"
#include "quantize/master_plan.hpp"
#include "support/error_text.hpp"
#include "support/external.hpp"
#include "support/sample_data.hpp"

namespace quarvel {
namespace {

using testing::error_text;
using testing::normals;

// Feature count for most of the Gram tests; activations are stored sample after sample, so four
// samples take 512 floats.
constexpr std::uint64_t kD = 128;

Digest32 digest_of(std::uint8_t seed) { return testing::ramp_digest(seed, 3); }

CurvatureSourceId source() { return *CurvatureSourceId::create(digest_of(1), digest_of(2), digest_of(3)); }

// Values may differ between standard libraries, because only the engine's sequence is fixed by the
// standard. The tests therefore compare results computed from the same vector and hold no literals
// derived from it.
std::vector<double> uniform_weights(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> dist(0.0, 2.0);
  std::vector<double> v(n);
  for (double& x : v) x = dist(rng);
  return v;
}

// Clears samples 0, 3, 6 and so on. For 1000 samples that is 334 cleared, the last being 999,
// which leaves 666 selected.
std::vector<std::uint8_t> every_third_masked(std::size_t n) {
  std::vector<std::uint8_t> m(n, 1);
  for (std::size_t i = 0; i < n; i += 3) m[i] = 0;
  return m;
}

// Position and length count elements, not samples: callers multiply both by kD for activations and
// pass plain sample numbers for weights and masks.
template <class T>
std::span<const T> part(const std::vector<T>& v, std::size_t at, std::size_t n) {
  return std::span(v).subspan(at, n);
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges(std::span<const InputSegment> nodes) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  for (const auto& n : nodes) out.emplace_back(n.start, n.end);
  return out;
}

// Two statistics agree bit for bit, values and fingerprints alike.
void expect_identical(const CurvatureStatistics& a, const CurvatureStatistics& b) {
  // Must stop the function on a mismatch, since the loop below indexes both vectors by the first
  // one's size. The values are compared as bit patterns because == would take -0.0 for +0.0.
  ASSERT_EQ(a.values.size(), b.values.size());
  for (std::size_t k = 0; k < a.values.size(); ++k)
    ASSERT_EQ(std::bit_cast<std::uint64_t>(a.values[k]), std::bit_cast<std::uint64_t>(b.values[k])) << k;
  EXPECT_EQ(std::bit_cast<std::uint64_t>(a.weight), std::bit_cast<std::uint64_t>(b.weight));
  EXPECT_EQ(a.samples, b.samples);
  EXPECT_EQ(a.selected, b.selected);
  EXPECT_EQ(a.selection_digest, b.selection_digest);
  EXPECT_EQ(a.content_digest, b.content_digest);
  EXPECT_EQ(a.source_id, b.source_id);
}

TEST(CurvatureSourceId, RefusesTheFirstMissingDigestInOrder) {
  const Digest32 zero{};
  const Digest32 a = digest_of(1);
  EXPECT_EQ(error_text(CurvatureSourceId::create(zero, zero, zero)), "curvature source-model digest must be present");
  EXPECT_EQ(error_text(CurvatureSourceId::create(a, zero, zero)), "curvature activation-cache digest must be present");
  EXPECT_EQ(error_text(CurvatureSourceId::create(a, a, zero)), "curvature token-stream digest must be present");
  // A digest counts as missing only if it is zero throughout; one set bit in its last byte is
  // enough to be present.
  Digest32 one_bit{};
  one_bit[31] = 1;
  EXPECT_EQ(error_text(CurvatureSourceId::create(one_bit, one_bit, one_bit)), "<ok>");
}

TEST(CurvatureSourceId, DigestMatchesB3sumAndTheBoundCurvatureDigestUsesIt) {
  if (!testing::have_b3sum()) GTEST_SKIP() << "b3sum not installed";
  const CurvatureSourceId id = source();
  // The identity's digest covers the three 32-byte digests joined in the order of create's
  // arguments, 96 bytes without tags or lengths.
  std::vector<std::uint8_t> material;
  for (const Digest32* d : {&id.source_model_digest(), &id.activation_cache_digest(), &id.token_stream_digest()})
    material.insert(material.end(), d->begin(), d->end());
  const Digest32 digest = id.digest();
  EXPECT_EQ(testing::b3sum_derive_key(contexts::kCurvatureSourceId, material), hex_lower(digest.data(), 32));

  // The bound digest hashes the curvature code + 1 and then this digest.
  std::vector<float> diag(4, 1.0f);
  const DravV2CurvatureProvenance prov{digest_of(1), digest_of(2), digest_of(3)};
  std::vector<std::uint8_t> bound = {2};
  bound.insert(bound.end(), digest.begin(), digest.end());
  const Digest32 evidence = digest_of(9);
  bound.insert(bound.end(), evidence.begin(), evidence.end());
  bound.push_back(1);
  for (int i = 0; i < 16; ++i) bound.push_back(i == 0 ? 4 : 0);
  // 1.0f is 0x3f800000, written low byte first, once for each of the four diagonal entries.
  for (int i = 0; i < 4; ++i)
    for (const std::uint8_t b : {0x00, 0x00, 0x80, 0x3f}) bound.push_back(b);
  const Digest32 ours = bound_curvature_digest(DravV2Curvature::InputHessian, prov, evidence,
                                               DravV2CurvatureGeometry::diagonal(diag));
  EXPECT_EQ(testing::b3sum_derive_key(contexts::kBoundCurvatureArtifact, bound), hex_lower(ours.data(), 32));
}

TEST(CurvatureSelection, HashesTheWeightAsPlusZeroAndTheIdentityDigest) {
  const auto id = source();
  // The two zeros have different bit patterns, so the sign has to be dropped before hashing;
  // otherwise equal weights would give different selections. The lines below change one input at a
  // time: the flag, the ordinal and the identity.
  EXPECT_EQ(selection_sample_digest(id, 5, true, -0.0), selection_sample_digest(id, 5, true, 0.0));
  EXPECT_NE(selection_sample_digest(id, 5, true, 1.0), selection_sample_digest(id, 5, false, 1.0));
  EXPECT_NE(selection_sample_digest(id, 5, true, 1.0), selection_sample_digest(id, 6, true, 1.0));
  EXPECT_NE(selection_sample_digest(id, 5, true, 1.0), selection_sample_digest(std::nullopt, 5, true, 1.0));
  if (!testing::have_b3sum()) GTEST_SKIP() << "b3sum not installed";
  // [1, digest] ordinal weight selected
  std::vector<std::uint8_t> m = {1};
  const Digest32 d = id.digest();
  m.insert(m.end(), d.begin(), d.end());
  // Ordinal 7 as eight bytes, low byte first; the weight's bit pattern follows in the same order.
  for (int i = 0; i < 8; ++i) m.push_back(i == 0 ? 7 : 0);
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(0.5);
  for (int i = 0; i < 8; ++i) m.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
  m.push_back(0);
  const Digest32 ours = selection_sample_digest(id, 7, false, 0.5);
  EXPECT_EQ(testing::b3sum_derive_key(contexts::kCurvatureSelectionSample, m), hex_lower(ours.data(), 32));
  // Without an identity a single 0 replaces the 1 and the digest. Then come ordinal 7 in eight
  // bytes, 1.0 as 0x3ff0000000000000 in eight bytes, low byte first, and the selected flag: 18
  // bytes in all.
  const std::vector<std::uint8_t> absent = {0, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xf0, 0x3f, 1};
  const Digest32 without = selection_sample_digest(std::nullopt, 7, true, 1.0);
  EXPECT_EQ(testing::b3sum_derive_key(contexts::kCurvatureSelectionSample, absent), hex_lower(without.data(), 32));
}

// Samples 0..999 in one batch or in batches of 1, 7 and 992 give the same bits.
TEST(InputGramAccumulator, EveryBatchSplitGivesIdenticalStatistics) {
  const std::size_t n = 1000;
  const auto x = normals(n * kD, 11);
  const auto w = uniform_weights(n, 12);
  const auto mask = every_third_masked(n);
  auto whole = *InputGramAccumulator::create(kD, 0, source());
  ASSERT_EQ(error_text(whole.accumulate_batch(x, n, w, mask)), "<ok>");
  const auto expected = whole.finish();
  ASSERT_TRUE(expected);

  // The second split is a thousand batches of one sample, since the constructor takes a count and
  // a value. 512 + 488 cuts at a node boundary, while 1, 7, 992 and 999, 1 also leave nodes that a
  // later batch must complete.
  for (const std::vector<std::size_t>& splits : {std::vector<std::size_t>{1, 7, 992}, std::vector<std::size_t>(n, 1),
                                                 std::vector<std::size_t>{999, 1}, std::vector<std::size_t>{512, 488}}) {
    auto acc = *InputGramAccumulator::create(kD, 0, source());
    std::size_t at = 0;
    for (const std::size_t k : splits) {
      // Activations are cut at at * kD, weights and mask at at; mixing the two units would pair
      // samples with the wrong weights.
      ASSERT_EQ(error_text(acc.accumulate_batch(part(x, at * kD, k * kD), k, part(w, at, k), part(mask, at, k))), "<ok>");
      at += k;
    }
    EXPECT_EQ(ranges(acc.segments()), ranges(whole.segments()));
    const auto got = acc.finish();
    ASSERT_TRUE(got);
    expect_identical(*got, *expected);
    EXPECT_EQ(*got->canonical_bytes(), *expected->canonical_bytes());
  }
  // Exactly symmetric, and of the documented shape.
  for (std::size_t i = 0; i < kD; ++i)
    for (std::size_t j = 0; j < kD; ++j) ASSERT_EQ(expected->values[i * kD + j], expected->values[j * kD + i]);
  EXPECT_EQ(expected->samples, n);
  // The mask cleared 334 of the 1000 samples; they still count in samples, as the line above
  // shows.
  EXPECT_EQ(expected->selected, n - 334);
}

TEST(InputGramAccumulator, NodesAreTheBinaryDecompositionOfTheSampleCount) {
  auto acc = *InputGramAccumulator::create(kD, 0, source());
  const auto x = normals(6 * kD, 3);
  ASSERT_TRUE(acc.accumulate_batch(part(x, 0, 5 * kD), 5, std::nullopt, std::nullopt));
  using R = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
  // 5 = 4 + 1, so one node covers the first four samples and one the fifth.
  EXPECT_EQ(ranges(acc.segments()), (R{{0, 4}, {4, 5}}));
  ASSERT_TRUE(acc.accumulate_batch(part(x, 5 * kD, kD), 1, std::nullopt, std::nullopt));
  // The sixth sample joins [4, 5) to form [4, 6), which stays apart from [0, 4) because their
  // lengths differ. Samples 6 and 7 would be needed to reach [0, 8).
  EXPECT_EQ(ranges(acc.segments()), (R{{0, 4}, {4, 6}}));
  EXPECT_EQ(acc.next(), 6u);
  // An accumulator that starts off alignment merges only aligned neighbours.
  auto late = *InputGramAccumulator::create(kD, 3, source());
  ASSERT_TRUE(late.accumulate_batch(part(x, 0, 5 * kD), 5, std::nullopt, std::nullopt));
  // Starting at 3, the node [3, 4) would need [2, 3) as its partner, which this accumulator never
  // sees, so it stays alone while 4..7 merge into [4, 8).
  EXPECT_EQ(ranges(late.segments()), (R{{3, 4}, {4, 8}}));
  ASSERT_TRUE(late.finish());
}

// A batch that fails in validation or in accumulation leaves the node list and the next
// ordinal as they were.
TEST(InputGramAccumulator, FailedBatchesNamePlaceAndChangeNothing) {
  auto acc = *InputGramAccumulator::create(kD, 0, source());
  const auto x = normals(4 * kD, 5);
  ASSERT_TRUE(acc.accumulate_batch(part(x, 0, 3 * kD), 3, std::nullopt, std::nullopt));
  // Snapshot after three good samples. It is compared again after the failing batches, so a
  // partial change to sums, counts or digests would show.
  const auto before = *acc.finish();
  const auto ok_x = part(x, 0, 4 * kD);
  auto inf_x = x;
  // 300 = 2 * 128 + 44, which gives the sample 2 and feature 44 named in the message.
  inf_x[300] = std::numeric_limits<float>::infinity();
  const std::vector<double> nan_w = {1.0, 1.0, std::nan(""), 1.0};
  // A weight barely below zero must be refused as well: the check has no tolerance.
  const std::vector<double> neg_w = {1.0, -1e-300, 1.0, 1.0};
  const std::vector<double> huge_w = {1.0, 1.0, 1e300, 1.0};
  auto big_x = x;
  // Weight and activation are each finite and pass validation, but 1e300 * 1e30 exceeds the range
  // of double, so this batch fails later, during accumulation.
  big_x[2 * kD + 7] = 1e30f;
  const std::vector<double> short_w(3, 1.0);
  const std::vector<std::uint8_t> short_mask(5, 1);
  struct Case {
    Result<void, CurvatureError> r;
    std::string text;
  };
  // The braces evaluate the calls from top to bottom on the same accumulator, before the first
  // text is compared. Each call therefore also runs after the failures above it.
  const Case cases[] = {
      {acc.accumulate_batch({}, 0, std::nullopt, std::nullopt), "curvature batch must contain at least one sample"},
      {acc.accumulate_batch(part(x, 0, 5), 4, std::nullopt, std::nullopt),
       "activations shape mismatch: expected 512 values, got 5"},
      {acc.accumulate_batch(ok_x, 4, short_w, std::nullopt), "token-weight length mismatch: expected 4, got 3"},
      {acc.accumulate_batch(ok_x, 4, nan_w, std::nullopt), "token weight at sample 2 is invalid"},
      {acc.accumulate_batch(ok_x, 4, neg_w, std::nullopt), "token weight at sample 1 is invalid"},
      {acc.accumulate_batch(ok_x, 4, std::nullopt, short_mask), "token-mask length mismatch: expected 4, got 5"},
      {acc.accumulate_batch(inf_x, 4, std::nullopt, std::nullopt), "activation at sample 2, feature 44 is not finite"},
      // Weight checks come before the activation check.
      {acc.accumulate_batch(inf_x, 4, nan_w, std::nullopt), "token weight at sample 2 is invalid"},
      {acc.accumulate_batch(big_x, 4, huge_w, std::nullopt), "curvature accumulation overflowed"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_text(c.r), c.text);
  EXPECT_EQ(acc.next(), 3u);
  expect_identical(*acc.finish(), before);

  // Starting two below the maximum, four samples would pass the end of the ordinals. Two bring the
  // next ordinal exactly to the maximum, which is allowed, and after that one more is refused.
  auto at_end = *InputGramAccumulator::create(kD, std::numeric_limits<std::uint64_t>::max() - 2, source());
  EXPECT_EQ(error_text(at_end.accumulate_batch(ok_x, 4, std::nullopt, std::nullopt)),
            "curvature sample ordinal overflowed");
  EXPECT_EQ(error_text(at_end.accumulate_identity_batch(2, std::nullopt, std::nullopt)), "<ok>");
  EXPECT_EQ(error_text(at_end.accumulate_identity_batch(1, std::nullopt, std::nullopt)),
            "curvature sample ordinal overflowed");

  // A matrix of 2^33 by 2^33 needs 2^66 values, more than 64 bits can count. create accepts the
  // dimension; the error comes with the first batch.
  auto wide = *InputGramAccumulator::create(std::uint64_t{1} << 33, 0, source());
  EXPECT_EQ(error_text(wide.accumulate_identity_batch(1, std::nullopt, std::nullopt)),
            "curvature dimensions overflow addressable storage");
  EXPECT_EQ(error_text(InputGramAccumulator::create(0, 0, source())), "curvature dimension must be greater than zero");
}

TEST(InputGramAccumulator, MaskedSamplesCountInTheDigestsButNotInTheSums) {
  const std::vector<std::uint8_t> none(4, 0);
  const auto x = normals(4 * kD, 6);
  auto acc = *InputGramAccumulator::create(kD, 0, source());
  // An accumulator without samples reports the same error as one whose samples are all masked: in
  // both there is no weight to divide by.
  EXPECT_EQ(error_text(acc.finish()), "curvature evidence has zero total weight");
  ASSERT_TRUE(acc.accumulate_batch(x, 4, std::nullopt, none));
  EXPECT_EQ(error_text(acc.finish()), "curvature evidence has zero total weight");
  // The fingerprints of the masked stream differ from those of other masked data.
  auto other = *InputGramAccumulator::create(kD, 0, source());
  auto y = x;
  y[0] = 0.5f;
  ASSERT_TRUE(other.accumulate_batch(y, 4, std::nullopt, none));
  // The content digest covers masked activations too, so one changed value shows even though it
  // adds nothing to the sums. Ordinals, weights and mask are the same on both sides, which keeps
  // the selection digests equal.
  EXPECT_NE(acc.segments()[0].content_digest, other.segments()[0].content_digest);
  EXPECT_EQ(acc.segments()[0].selection_digest, other.segments()[0].selection_digest);
  // Bit 0 alone selects.
  const std::vector<std::uint8_t> high_bits(4, 0xfe);
  ASSERT_TRUE(other.accumulate_batch(y, 4, std::nullopt, high_bits));
  EXPECT_EQ(error_text(other.finish()), "curvature evidence has zero total weight");
}

// Σ w x xᵀ / Σ w, against sums written out here in the order of the tree.
TEST(InputGramAccumulator, TheGramIsTheWeightedMeanOuterProduct) {
  constexpr std::uint64_t d = 3;
  auto acc = *InputGramAccumulator::create(d, 0, std::nullopt);
  const std::vector<float> x = {1.0f, 2.0f, -1.0f, 0.5f, 0.0f, 3.0f, -2.0f, 1.0f, 1.0f};
  const std::vector<double> w = {1.0, 0.25, 2.0};
  ASSERT_TRUE(acc.accumulate_batch(x, 3, w, std::nullopt));
  const auto gram = *acc.finish();
  // Grouped like the nodes: samples 0 and 1 form [0, 2), and sample 2 is added last. Another
  // grouping may round differently, and the comparisons here are exact.
  const double total = (1.0 + 0.25) + 2.0;
  for (std::uint64_t i = 0; i < d; ++i) {
    for (std::uint64_t j = 0; j < d; ++j) {
      // Both triangles use the product order of the upper one, so (i, j) and (j, i) get the same
      // bits. Entry (0, 0) is (1 + 0.0625 + 8) / 3.25, and entry (1, 2) cancels to zero as -2 + 0
      // + 2, which exercises the check on the sign of zero.
      const std::uint64_t lo = std::min(i, j), hi = std::max(i, j);
      auto term = [&](int s) { return (w[s] * x[s * d + lo]) * x[s * d + hi]; };
      const double sum = 0.0 + ((term(0) + term(1)) + term(2));
      const double v = sum / total;
      EXPECT_EQ(gram.values[i * d + j], v == 0.0 ? 0.0 : v) << i << " " << j;
      EXPECT_FALSE(gram.values[i * d + j] == 0.0 && std::signbit(gram.values[i * d + j]));
    }
  }
  EXPECT_EQ(gram.weight, total);
  EXPECT_FALSE(gram.source_id.has_value());
  // 110 bytes without an identity, then 8 for each of the 9 values: 182.
  EXPECT_EQ(gram.canonical_bytes()->size(), 110u + 8 * d * d);
}

TEST(InputGramAccumulator, IdentitySamplesAddTheirWeightOnTheDiagonal) {
  auto acc = *InputGramAccumulator::create(4, 0, source());
  const std::vector<double> w = {0.3, 0.7, 1.9};
  ASSERT_TRUE(acc.accumulate_identity_batch(3, w, std::vector<std::uint8_t>{1, 0, 1}));
  const auto gram = *acc.finish();
  // The diagonal sums the same selected weights as the total, 0.3 + 1.9, so the quotient is
  // exactly 1.0. The masked 0.7 enters neither.
  for (std::size_t i = 0; i < 4; ++i)
    for (std::size_t j = 0; j < 4; ++j) EXPECT_EQ(gram.values[i * 4 + j], i == j ? 1.0 : 0.0);
  EXPECT_EQ(gram.weight, 0.3 + 1.9);
  EXPECT_EQ(gram.selected, 2u);
  EXPECT_EQ(gram.samples, 3u);
}

TEST(OutputFisherAccumulator, DenseAndIndexedFactorsAgreeAndSplitsDoNotMatter) {
  const std::uint64_t rows = 5, n = 23;
  std::mt19937_64 rng(9);
  std::vector<std::uint64_t> idx(n);
  std::vector<float> f = normals(n, 10);
  f[4] = 0.0f;  // a zero factor adds no entry but still counts
  for (auto& r : idx) r = rng() % rows;
  std::vector<float> dense(n * rows, 0.0f);
  // Each dense row holds one factor at its index and zeros elsewhere, the same data that the
  // indexed form passes as a pair.
  for (std::size_t s = 0; s < n; ++s) dense[s * rows + idx[s]] = f[s];
  const auto w = uniform_weights(n, 13);
  const auto mask = every_third_masked(n);

  auto full = *OutputFisherAccumulator::create(rows, 0, source());
  ASSERT_TRUE(full.accumulate_batch(dense, n, w, mask));
  auto sparse = *IndexedOutputFisherAccumulator::create(rows, 0, source());
  // The cut at 10 falls inside the node [8, 12), so the second batch has to complete what the
  // first one left.
  ASSERT_TRUE(sparse.accumulate_batch(part(idx, 0, 10), part(f, 0, 10), 10, part(w, 0, 10), part(mask, 0, 10)));
  ASSERT_TRUE(sparse.accumulate_batch(part(idx, 10, 13), part(f, 10, 13), 13, part(w, 10, 13), part(mask, 10, 13)));
  const auto a = *full.finish();
  const auto b = *sparse.finish();
  // The sums agree (zeros add nothing); the content fingerprints are of different data.
  ASSERT_EQ(a.values.size(), rows);
  for (std::size_t r = 0; r < rows; ++r) EXPECT_EQ(a.values[r], b.values[r]) << r;
  EXPECT_EQ(a.weight, b.weight);
  EXPECT_EQ(a.selected, b.selected);
  EXPECT_EQ(a.selection_digest, b.selection_digest);
  EXPECT_NE(a.content_digest, b.content_digest);
}

TEST(IndexedOutputFisherAccumulator, ValidatesInItsOwnOrder) {
  auto acc = *IndexedOutputFisherAccumulator::create(4, 0, source());
  const std::vector<std::uint64_t> idx = {0, 4, 1};
  const std::vector<std::uint64_t> ok_idx = {0, 3, 1};
  const std::vector<float> f = {1.0f, 2.0f, 3.0f};
  const std::vector<float> nan_f = {1.0f, 2.0f, std::nanf("")};
  const std::vector<double> bad_w = {1.0, -2.0, 1.0};
  // Each of these calls except the last carries a fault that a later check would also find, so the
  // message shows which check runs first: index count, weights, factor count, then row range.
  EXPECT_EQ(error_text(acc.accumulate_batch(part(idx, 0, 2), f, 3, std::nullopt, std::nullopt)),
            "output indices shape mismatch: expected 3 values, got 2");
  EXPECT_EQ(error_text(acc.accumulate_batch(idx, part(f, 0, 2), 3, bad_w, std::nullopt)),
            "token weight at sample 1 is invalid");
  EXPECT_EQ(error_text(acc.accumulate_batch(idx, part(f, 0, 2), 3, std::nullopt, std::nullopt)),
            "indexed output factors shape mismatch: expected 3 values, got 2");
  EXPECT_EQ(error_text(acc.accumulate_batch(idx, f, 3, std::nullopt, std::nullopt)), "output row 4 is outside 0..4");
  // The non-finite factor names its sample and its row index.
  EXPECT_EQ(error_text(acc.accumulate_batch(ok_idx, nan_f, 3, std::nullopt, std::nullopt)),
            "gradient at sample 2, output row 1 is not finite");
  EXPECT_EQ(acc.next(), 0u);

  // Squares 0, 4 and 0 at rows 0, 3 and 1. Zero factors of either sign leave no entry, so the
  // first node keeps only row 3 and the second is empty, yet all three samples count: the result
  // is 4 / 3 with weight 3.
  ASSERT_TRUE(acc.accumulate_batch(ok_idx, std::vector<float>{0.0f, 2.0f, -0.0f}, 3, std::nullopt, std::nullopt));
  ASSERT_EQ(acc.segments().size(), 2u);
  EXPECT_EQ(acc.segments()[0].values, (std::vector<FisherEntry>{{3, 4.0}}));
  EXPECT_EQ(acc.segments()[0].selected, 2u);
  EXPECT_EQ(acc.segments()[1].values.size(), 0u);
  const auto fisher = *acc.finish();
  EXPECT_EQ(fisher.values, (std::vector<double>{0.0, 0.0, 0.0, 4.0 / 3.0}));
  EXPECT_EQ(fisher.weight, 3.0);
}

TEST(OutputFisherAccumulator, ValidatesGradients) {
  auto acc = *OutputFisherAccumulator::create(3, 0, source());
  std::vector<float> g = normals(6, 1);
  EXPECT_EQ(error_text(acc.accumulate_batch(part(g, 0, 5), 2, std::nullopt, std::nullopt)),
            "gradients shape mismatch: expected 6 values, got 5");
  // Index 4 is sample 1, row 1, with three rows to a sample.
  g[4] = std::numeric_limits<float>::infinity();
  EXPECT_EQ(error_text(acc.accumulate_batch(g, 2, std::nullopt, std::nullopt)),
            "gradient at sample 1, output row 1 is not finite");
  // 3e38 squared is 9e76, far beyond float but well within double, so the squares must be formed
  // in double. Only the weight 1e300 below pushes such a square out of range.
  g[4] = 3e38f;
  EXPECT_EQ(error_text(acc.accumulate_batch(g, 2, std::nullopt, std::nullopt)), "<ok>");
  EXPECT_EQ(error_text(acc.finish()), "<ok>");
  const std::vector<double> w = {1e300, 1.0};
  g[1] = 3e38f;
  EXPECT_EQ(error_text(acc.accumulate_batch(g, 2, w, std::nullopt)), "curvature accumulation overflowed");
  // Two samples from the batch that succeeded; the overflowing one added none.
  EXPECT_EQ(acc.next(), 2u);
  EXPECT_EQ(error_text(OutputFisherAccumulator::create(0, 0, source())), "curvature dimension must be greater than zero");
}

// A merge of two nodes whose sums overflow fails, and the accumulator keeps what it had.
TEST(OutputFisherAccumulator, AnOverflowingMergeChangesNothing) {
  auto acc = *OutputFisherAccumulator::create(1, 0, std::nullopt);
  const std::vector<float> g = {1e19f};
  const std::vector<double> w = {1e270};  // each sample alone gives about 1e308, two overflow
  ASSERT_EQ(error_text(acc.accumulate_batch(g, 1, w, std::nullopt)), "<ok>");
  const auto before = *acc.finish();
  // The new sample is valid on its own, about 1e308; the overflow appears when [0, 1) and [1, 2)
  // are merged. The old node must therefore survive until the merged sums are known to be finite.
  EXPECT_EQ(error_text(acc.accumulate_batch(g, 1, w, std::nullopt)), "curvature accumulation overflowed");
  EXPECT_EQ(acc.next(), 1u);
  // Within one batch the second sample's values are added straight into the first's node.
  auto fresh = *OutputFisherAccumulator::create(1, 0, std::nullopt);
  EXPECT_EQ(error_text(fresh.accumulate_batch(std::vector<float>{1e19f, 1e19f}, 2, std::vector<double>{1e270, 1e270},
                                              std::nullopt)),
            "curvature accumulation overflowed");
  EXPECT_EQ(fresh.next(), 0u);
  EXPECT_TRUE(fresh.segments().empty());
  ASSERT_EQ(acc.segments().size(), 1u);
  expect_identical(*acc.finish(), before);
}

TEST(CurvatureSegments, PushMergesAlignedEqualNeighbours) {
  std::vector<InputSegment> list;
  // The values are v and 2v and the digest's first byte is start + 1, so the merged node shows
  // which inputs went into it.
  auto node = [](std::uint64_t start, std::uint64_t end, double v) {
    InputSegment s;
    s.values = {v, 2 * v};
    s.start = start;
    s.end = end;
    s.weight = v;
    s.selected = end - start;
    s.selection_digest[0] = static_cast<std::uint8_t>(start + 1);
    return s;
  };
  ASSERT_TRUE(push_input_segment(list, node(0, 1, 1.0)));
  ASSERT_TRUE(push_input_segment(list, node(1, 2, 2.0)));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].values, (std::vector<double>{3.0, 6.0}));
  // Digests of merged nodes are combined by exclusive or, here 1 ^ 2 = 3.
  EXPECT_EQ(list[0].selection_digest[0], 1 ^ 2);
  ASSERT_TRUE(push_input_segment(list, node(2, 3, 4.0)));
  // One push can merge twice: [2, 3) and [3, 4) become [2, 4), which then joins [0, 2). The
  // weights 1, 2, 4 and 8 sum to 15 only if each is added exactly once.
  ASSERT_TRUE(push_input_segment(list, node(3, 4, 8.0)));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].end, 4u);
  EXPECT_EQ(list[0].weight, 15.0);
  EXPECT_EQ(list[0].selected, 4u);
  // Not aligned: [1, 2) and [2, 3) stay apart.
  std::vector<InputSegment> odd;
  ASSERT_TRUE(push_input_segment(odd, node(1, 2, 1.0)));
  ASSERT_TRUE(push_input_segment(odd, node(2, 3, 1.0)));
  EXPECT_EQ(odd.size(), 2u);
  auto copy = try_clone_input_segments(list);
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->front().values, list.front().values);
  // 1 / 1e-320 is beyond the range of double, so a tiny positive total is refused by the result
  // and not by a test of the weight itself.
  EXPECT_EQ(error_text(normalized_values(std::vector<double>{1.0, -0.0}, 1e-320)),
            "curvature accumulation overflowed");
  const auto q = *normalized_values(std::vector<double>{-0.0, 3.0}, 2.0);
  // -0.0 / 2 is -0.0 in floating point; normalising must clear the sign so that equal statistics
  // have equal bits.
  EXPECT_FALSE(std::signbit(q[0]));
  EXPECT_EQ(q[1], 1.5);
}

TEST(CurvatureSegments, SparseFisherNodesMergeByRow) {
  auto node = [](std::uint64_t start, std::vector<FisherEntry> values) {
    FisherSegment s;
    s.values = std::move(values);
    s.start = start;
    s.end = start + 1;
    s.weight = 1.0;
    s.selected = 1;
    // Starts 0, 1 and 2 give 0x10, 0x20 and 0x40, separate bits, so an exclusive or keeps each
    // contribution visible.
    s.content_digest[0] = static_cast<std::uint8_t>(0x10 << start);
    return s;
  };
  std::vector<FisherSegment> list;
  ASSERT_TRUE(push_indexed_fisher_segment(list, node(0, {{1, 1.0}, {4, 2.0}})));
  ASSERT_TRUE(push_indexed_fisher_segment(list, node(1, {{0, 5.0}, {4, 3.0}, {9, -1.0}})));
  ASSERT_EQ(list.size(), 1u);
  // Rows ascending, an equal row added, rows present in one side only carried over.
  EXPECT_EQ(list[0].values, (std::vector<FisherEntry>{{0, 5.0}, {1, 1.0}, {4, 5.0}, {9, -1.0}}));
  EXPECT_EQ(list[0].content_digest[0], 0x10 ^ 0x20);
  EXPECT_EQ(list[0].weight, 2.0);
  ASSERT_TRUE(push_indexed_fisher_segment(list, node(2, {{4, 1.0}})));
  EXPECT_EQ(list.size(), 2u);  // [0, 2) and [2, 3) differ in length
  auto copy = try_clone_indexed_fisher_segments(list);
  ASSERT_TRUE(copy);
  ASSERT_EQ(copy->size(), 2u);
  EXPECT_EQ((*copy)[0].values, list[0].values);
  EXPECT_EQ((*copy)[1].start, 2u);

  std::vector<FisherSegment> overflow;
  // Row 2 holds the largest finite double, so adding the same value again overflows; the error has
  // to come from the merged row, as each node is finite.
  ASSERT_TRUE(push_indexed_fisher_segment(overflow, node(0, {{2, 1.7976931348623157e308}})));
  EXPECT_EQ(error_text(push_indexed_fisher_segment(overflow, node(1, {{2, 1.7976931348623157e308}}))),
            "curvature accumulation overflowed");
}

TEST(CurvatureStatistics, CanonicalBytesFollowTheLayout) {
  InputGram g;
  g.values = {1.0, -0.0};
  // The dimension is 7 although two values are stored, which keeps the field at offset 5 distinct
  // from the value count at offset 198.
  g.dimension = 7;
  g.weight = -0.0;
  g.samples = 3;
  g.selected = 2;
  g.selection_digest = digest_of(5);
  g.content_digest = digest_of(6);
  g.source_id = source();
  const auto b = *g.canonical_bytes();
  // Four letters and a version byte, then dimension, samples, selected and weight at 8 bytes each,
  // a presence byte, three identity digests, two fingerprints and the value count: 4 + 1 + 32 + 1
  // + 96 + 64 + 8 = 206. Two values add 16.
  ASSERT_EQ(b.size(), 206u + 16);
  EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "DIG2");
  EXPECT_EQ(b[4], 2);
  EXPECT_EQ(b[5], 7);
  EXPECT_EQ(b[13], 3);
  EXPECT_EQ(b[21], 2);
  for (int i = 29; i < 37; ++i) EXPECT_EQ(b[i], 0) << "weight -0.0 is written as +0.0";
  EXPECT_EQ(b[37], 1);
  EXPECT_EQ(b[38], digest_of(1)[0]);
  EXPECT_EQ(b[134], digest_of(5)[0]);
  EXPECT_EQ(b[166], digest_of(6)[0]);
  EXPECT_EQ(b[198], 2);
  EXPECT_EQ(b[b.size() - 1], 0) << "value -0.0 is written as +0.0";
  OutputFisher f;
  // Copies only the shared base part, so f keeps its own type and with it the letters DOF2.
  static_cast<CurvatureStatistics&>(f) = g;
  f.source_id.reset();
  const auto fb = *f.canonical_bytes();
  // Dropping the identity removes its three digests, 206 - 96 = 110; the presence byte stays and
  // becomes 0.
  EXPECT_EQ(fb.size(), 110u + 16);
  EXPECT_EQ(std::string(fb.begin(), fb.begin() + 4), "DOF2");
  std::vector<std::uint8_t> id;
  write_source_id(id, std::nullopt);
  EXPECT_EQ(id, std::vector<std::uint8_t>{0});
  // hash_canonical hashes exactly these bytes.
  Blake3Hasher h = Blake3Hasher::derive_key(contexts::kKroneckerOutputFisher);
  f.hash_canonical(h);
  EXPECT_EQ(h.finalize(), blake3_derive_key(contexts::kKroneckerOutputFisher, fb));
}

}  // namespace
}  // namespace quarvel
