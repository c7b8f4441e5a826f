/*
 * Tests the builder that gathers activations and output factors, sample by sample, into one
 * evidence record with a digest. A bounded spec fixes shape, damping and record size. The builder
 * made from it splits each activation row into groups of 128 columns, feeds one input accumulator
 * per group and, depending on curvature and encoding, an output accumulator; finish makes a record
 * and leaves the builder usable. Error texts are compared word for word, which pins their wording
 * and the order of the checks. Two properties run through the tests: a failed batch changes
 * nothing, and batch boundaries leave no trace in the record.
 */
#include "quantize/kronecker_builder.hpp"

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/error_text.hpp"
#include "support/sample_data.hpp"

namespace quarvel {
namespace {

using testing::error_text;
using testing::normals;
using Builder = DravV2KroneckerEvidenceBuilder;
using Spec = DravV2KroneckerEvidenceSpec;

// With this shape a batch of n samples needs n * 512 activations and n * 6 output factors, which
// is where the lengths in the error texts come from.
constexpr std::uint64_t kRows = 6;
constexpr std::uint64_t kColumns = 512;  // four input groups

// The cast wraps the argument to one byte. Seeds 1, 2 and 3 pass 8, 15 and 22, so source() asks
// for three different ramps.
Digest32 digest_of(std::uint8_t seed) { return testing::ramp_digest(static_cast<std::uint8_t>(seed * 7 + 1)); }

CurvatureSourceId source() { return *CurvatureSourceId::create(digest_of(1), digest_of(2), digest_of(3)); }

// Recomputes the record length independently of the spec. It grows by one byte per name byte,
// 131076 per group of 128 columns and 8 per row. The seven-byte name "blk.0.w" with 6 rows and 512
// columns gives 524575. The division assumes that columns is a multiple of 128.
std::uint64_t record_bytes(std::uint64_t name, std::uint64_t rows, std::uint64_t columns) {
  return 184 + name + 131076 * (columns / 128) + 8 * rows + 32;
}

// The defaults form a valid spec, so a test overrides just what it wants to break. The result is
// returned unopened because the rejection cases read its error.
Result<Spec, DravV2KroneckerEvidenceBuildError> spec(DravV2Curvature curvature, double damping = 0.0,
                                                      std::uint64_t rows = kRows, std::uint64_t columns = kColumns,
                                                      std::uint64_t limit = std::uint64_t{1} << 30) {
  return Spec::new_bounded(curvature, source(), 17, "blk.0.w", rows, columns, damping, limit);
}

// Opens both results without checking them, so the arguments must be valid. Tests of rejected
// specs call spec or new_bounded directly.
Builder builder(DravV2Curvature curvature, double damping = 0.0, bool indexed = false) {
  return *Builder::new_at_with_output_encoding(*spec(curvature, damping), 0, indexed);
}

// The position and length count elements, so callers multiply by the row width themselves. The
// span borrows from v, which has to outlive it.
template <class T>
std::span<const T> part(const std::vector<T>& v, std::size_t at, std::size_t n) {
  return std::span(v).subspan(at, n);
}

// A failed finish becomes an empty vector. Two failures would therefore compare equal, which is
// why callers first assert that the reference record is not empty.
std::vector<std::uint8_t> record_of(const Builder& b) {
  const auto r = b.finish();
  if (!r) return {};
  return *r->canonical_bytes();
}

TEST(KroneckerEvidenceSpec, ChecksInOrderAndBoundsTheRecord) {
  const std::uint64_t exact = record_bytes(7, kRows, kColumns);
  const auto ok = spec(DravV2Curvature::GuidedFisher, 0.0, kRows, kColumns, exact);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->expected_record_bytes(), exact);
  // The limit is inclusive: the exact length passed above, one byte less fails, and the message
  // names both figures.
  EXPECT_EQ(error_text(spec(DravV2Curvature::GuidedFisher, 0.0, kRows, kColumns, exact - 1)),
            "Kronecker evidence requires " + std::to_string(exact) + " bytes, limit is " + std::to_string(exact - 1));
  struct Case {
    Result<Spec, DravV2KroneckerEvidenceBuildError> r;
    const char* text;
  };
  const auto nan = std::nan("");
  // Several cases carry later faults as well, which pins the order: curvature kind, name,
  // geometry, damping, byte limit, record length. The long name is one byte over 2^20. 130 columns
  // fail because they are not a multiple of 128. In the last case 8 * 2^61 is 2^64, which no
  // longer fits in 64 bits, so the length is refused before it is compared with the limit of 1.
  const Case cases[] = {
      {spec(DravV2Curvature::DiagonalFisher, nan, 0, 0, 0), "malformed Kronecker builder curvature kind"},
      {Spec::new_bounded(DravV2Curvature::InputHessian, source(), 0, "", 1, 128, 0.0, 1 << 30),
       "malformed Kronecker builder tensor name"},
      {Spec::new_bounded(DravV2Curvature::InputHessian, source(), 0, std::string(1048577, 'x'), 1, 128, 0.0,
                         std::uint64_t{1} << 30),
       "malformed Kronecker builder tensor name"},
      {spec(DravV2Curvature::InputHessian, nan, 0, 128, 0), "malformed Kronecker builder tensor geometry"},
      {spec(DravV2Curvature::InputHessian, nan, 1, 0, 0), "malformed Kronecker builder tensor geometry"},
      {spec(DravV2Curvature::InputHessian, nan, 1, 130, 0), "malformed Kronecker builder tensor geometry"},
      {spec(DravV2Curvature::InputHessian, nan, 1, 128, 0), "malformed Kronecker builder damping"},
      {spec(DravV2Curvature::InputHessian, -1.0, 1, 128, 0), "malformed Kronecker builder damping"},
      {spec(DravV2Curvature::InputHessian, 0.0, 1, 128, 0), "malformed Kronecker builder record byte limit"},
      {spec(DravV2Curvature::InputHessian, 0.0, std::uint64_t{1} << 61, 128, 1),
       "malformed Kronecker builder canonical record length"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_text(c.r), c.text);
  // Negative zero is accepted as damping, but must be stored as plain zero.
  EXPECT_FALSE(std::signbit(spec(DravV2Curvature::InputHessian, -0.0)->damping()));
}

// The indexed encoding takes precedence over the curvature: an input Hessian normally has no
// output accumulator, but gets an indexed one when the flag is set.
TEST(KroneckerEvidenceBuilder, OutputAccumulatorFollowsCurvatureAndEncoding) {
  EXPECT_TRUE(std::holds_alternative<std::monostate>(builder(DravV2Curvature::InputHessian).output_accumulator()));
  EXPECT_TRUE(std::holds_alternative<OutputFisherAccumulator>(builder(DravV2Curvature::GuidedFisher).output_accumulator()));
  EXPECT_TRUE(std::holds_alternative<OutputFisherAccumulator>(
      builder(DravV2Curvature::ForwardKlKronecker).output_accumulator()));
  EXPECT_TRUE(std::holds_alternative<IndexedOutputFisherAccumulator>(
      builder(DravV2Curvature::InputHessian, 0.0, true).output_accumulator()));
  const Builder b = builder(DravV2Curvature::GuidedFisher);
  EXPECT_EQ(b.input_accumulators().size(), 4u);
  EXPECT_EQ(b.residency(), (KroneckerResidency{0, 0}));
  // The start position reaches input groups and output alike; the last group and the output
  // accumulator both report 9.
  const auto late = Builder::new_at_with_output_encoding(*spec(DravV2Curvature::GuidedFisher), 9, false);
  EXPECT_EQ(late->input_accumulators()[3].start(), 9u);
  EXPECT_EQ(std::get<OutputFisherAccumulator>(late->output_accumulator()).start(), 9u);
}

TEST(KroneckerEvidenceBuilder, DenseBatchChecksInOrder) {
  Builder hessian = builder(DravV2Curvature::InputHessian);
  Builder fisher = builder(DravV2Curvature::GuidedFisher);
  Builder indexed = builder(DravV2Curvature::GuidedFisher, 0.0, true);
  const std::uint64_t n = 3;
  const auto x = normals(n * kColumns, 1);
  const auto g = normals(n * kRows, 2);
  auto bad_x = x;
  // Column 300 is the 44th offset inside group 2 (2 * 128 + 44), so an error that reported the
  // position within the group would show.
  bad_x[1 * kColumns + 300] = std::nanf("");
  auto bad_g = g;
  bad_g[2 * kRows + 4] = std::numeric_limits<float>::infinity();
  const std::vector<double> bad_w = {1.0, std::numeric_limits<double>::infinity(), 1.0};
  const std::vector<std::uint8_t> short_mask(2, 1);
  struct Case {
    Result<void, DravV2KroneckerEvidenceBuildError> r;
    const char* text;
  };
  // The calls run from top to bottom while the array is built, on three shared builders. Cases
  // with two faults show which check comes first: encoding before activation length, then weights
  // and mask before activation values. In the last case 2^62 * 512 does not fit in 64 bits, so it
  // fails as an allocation and not as a length mismatch.
  const Case cases[] = {
      // The encoding is judged before any count.
      {hessian.accumulate_batch(part(x, 0, 7), g, n, std::nullopt, std::nullopt),
       "input-Hessian builder rejects output factors"},
      {indexed.accumulate_batch(part(x, 0, 7), g, n, std::nullopt, std::nullopt),
       "Kronecker builder output-factor encoding does not match append operation"},
      {fisher.accumulate_batch(part(x, 0, 7), std::nullopt, n, std::nullopt, std::nullopt),
       "Fisher/KL builder requires output factors"},
      {fisher.accumulate_batch(part(x, 0, 7), g, n, std::nullopt, std::nullopt),
       "Kronecker builder activations length mismatch: expected 1536, got 7"},
      {fisher.accumulate_batch({}, std::vector<float>{}, 0, std::nullopt, std::nullopt),
       "Kronecker curvature failed: curvature batch must contain at least one sample"},
      {fisher.accumulate_batch(bad_x, g, n, bad_w, std::nullopt),
       "Kronecker curvature failed: token weight at sample 1 is invalid"},
      {fisher.accumulate_batch(bad_x, g, n, std::nullopt, short_mask),
       "Kronecker curvature failed: token-mask length mismatch: expected 3, got 2"},
      // The feature is the column of the whole row.
      {fisher.accumulate_batch(bad_x, g, n, std::nullopt, std::nullopt),
       "Kronecker curvature failed: activation at sample 1, feature 300 is not finite"},
      {fisher.accumulate_batch(x, part(g, 0, 17), n, std::nullopt, std::nullopt),
       "Kronecker builder output factors length mismatch: expected 18, got 17"},
      {fisher.accumulate_batch(x, bad_g, n, std::nullopt, std::nullopt),
       "Kronecker curvature failed: gradient at sample 2, output row 4 is not finite"},
      {fisher.accumulate_batch(std::vector<float>(1), g, std::uint64_t{1} << 62, std::nullopt, std::nullopt),
       "Kronecker builder allocation failed"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_text(c.r), c.text);
  // None of the rejected calls left a segment behind, and the same builder still takes a valid
  // batch afterwards.
  EXPECT_EQ(fisher.residency(), (KroneckerResidency{0, 0}));
  EXPECT_EQ(error_text(fisher.accumulate_batch(x, g, n, std::nullopt, std::nullopt)), "<ok>");
  EXPECT_EQ(error_text(hessian.accumulate_batch(x, std::nullopt, n, std::nullopt, std::nullopt)), "<ok>");
}

// A batch that fails anywhere, in any accumulator, leaves every accumulator as it was.
TEST(KroneckerEvidenceBuilder, BatchesAreAtomicAcrossAllAccumulators) {
  Builder b = builder(DravV2Curvature::GuidedFisher, 0.5);
  const auto x = normals(5 * kColumns, 3);
  const auto g = normals(5 * kRows, 4);
  ASSERT_TRUE(b.accumulate_batch(x, g, 5, std::nullopt, std::nullopt));
  const auto before = record_of(b);
  ASSERT_FALSE(before.empty());
  const KroneckerResidency held = b.residency();
  // Five samples leave two segments in each accumulator: 4 * 2 = 8 for the input groups and 2 for
  // the output.
  EXPECT_EQ(held, (KroneckerResidency{8, 2}));

  auto nan_in_group_3 = x;
  // Group 3 begins at column 384, so offset 5 is reported as feature 389.
  nan_in_group_3[2 * kColumns + 3 * 128 + 5] = std::nanf("");
  EXPECT_EQ(error_text(b.accumulate_batch(nan_in_group_3, g, 5, std::nullopt, std::nullopt)),
            "Kronecker curvature failed: activation at sample 2, feature 389 is not finite");
  // Finite input whose products overflow in the last group only: the output and the first
  // groups would take the batch, so the failure must undo them.
  auto big = x;
  big[4 * kColumns + 3 * 128 + 1] = 3e38f;
  // The last sample's weight makes the overflow: (3e38)^2 is about 9e76, and times 1e300 it leaves
  // the double range. The factors of 1e-10 keep the output side finite, at about 1e280, so the
  // failure comes from the input side alone.
  const std::vector<double> heavy = {1.0, 1.0, 1.0, 1.0, 1e300};
  auto small_g = std::vector<float>(5 * kRows, 1e-10f);
  EXPECT_EQ(error_text(b.accumulate_batch(big, small_g, 5, heavy, std::nullopt)),
            "Kronecker curvature failed: curvature accumulation overflowed");
  // The reverse case: ordinary activations stay finite under the weight of 1e300, while the
  // squared gradient of row 3 overflows in the output accumulator.
  auto big_g = g;
  big_g[4 * kRows + 3] = 3e38f;
  EXPECT_EQ(error_text(b.accumulate_batch(x, big_g, 5, heavy, std::nullopt)),
            "Kronecker curvature failed: curvature accumulation overflowed");
  EXPECT_EQ(b.residency(), held);
  EXPECT_EQ(record_of(b), before);
  // The sample position has not moved either, so the next batch would still begin at sample 5.
  EXPECT_EQ(b.input_accumulators()[0].next(), 5u);
}

// The same samples in different batch splits give the same record, byte for byte, with the
// same upstream-evidence digest; finishing twice gives it twice.
TEST(KroneckerEvidenceBuilder, BatchSplitsAndRepeatedFinishesGiveIdenticalRecords) {
  const std::uint64_t n = 37;
  const auto x = normals(n * kColumns, 5);
  const auto g = normals(n * kRows, 6);
  std::vector<double> w(n);
  std::vector<std::uint8_t> m(n, 1);
  // Weights cycle through 0.25 to 4.25 and two samples are masked out, so a split that paired a
  // weight or a mask entry with the wrong sample would change the record.
  for (std::size_t s = 0; s < n; ++s) w[s] = 0.25 + static_cast<double>(s % 5);
  m[3] = m[20] = 0;
  Builder whole = builder(DravV2Curvature::ForwardKlKronecker, 1e-6);
  ASSERT_TRUE(whole.accumulate_batch(x, g, n, w, m));
  const auto expected = record_of(whole);
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(record_of(whole), expected);
  // The batches end after samples 1 and 2, 16 and 32, or 36, so the same sample arrives at a
  // different place within its batch each time.
  for (const std::vector<std::uint64_t>& splits :
       {std::vector<std::uint64_t>{1, 1, 35}, std::vector<std::uint64_t>{16, 16, 5}, std::vector<std::uint64_t>{36, 1}}) {
    Builder b = builder(DravV2Curvature::ForwardKlKronecker, 1e-6);
    std::uint64_t at = 0;
    for (const std::uint64_t k : splits) {
      // One sample offset serves all four arrays: times 512 for activations, times 6 for output
      // factors, and unscaled for weights and mask.
      ASSERT_TRUE(b.accumulate_batch(part(x, at * kColumns, k * kColumns), part(g, at * kRows, k * kRows), k,
                                     part(w, at, k), part(m, at, k)));
      at += k;
    }
    EXPECT_EQ(record_of(b), expected);
  }
  const auto record = *whole.finish();
  EXPECT_EQ(record.tensor_ordinal(), 17u);
  EXPECT_EQ(record.curvature(), DravV2Curvature::ForwardKlKronecker);
  EXPECT_EQ(expected.size(), record_bytes(7, kRows, kColumns));

  // The upstream digest is the builder digest of the finished statistics.
  std::vector<InputGram> grams;
  // The accumulators are finished here after the builder itself was, which relies on finish
  // leaving them intact.
  for (const auto& input : whole.input_accumulators()) grams.push_back(*input.finish());
  const auto fisher = *std::get<OutputFisherAccumulator>(whole.output_accumulator()).finish();
  EXPECT_EQ(record.upstream_evidence_digest(), Builder::builder_digest(whole.spec(), grams, &fisher));
  // Leaving out the output statistics must change the digest, which shows that they are covered by
  // it.
  EXPECT_NE(record.upstream_evidence_digest(), Builder::builder_digest(whole.spec(), grams, nullptr));
}

// Without output factors each of the six rows gets curvature exactly 1, and the digest is taken
// with a null output.
TEST(KroneckerEvidenceBuilder, InputHessianRowsWeighOne) {
  Builder b = builder(DravV2Curvature::InputHessian);
  const auto x = normals(4 * kColumns, 7);
  ASSERT_TRUE(b.accumulate_batch(x, std::nullopt, 4, std::nullopt, std::nullopt));
  const auto record = b.finish();
  ASSERT_TRUE(record) << record.error().message();
  EXPECT_EQ(std::vector<double>(record->output_curvature().begin(), record->output_curvature().end()),
            std::vector<double>(kRows, 1.0));
  std::vector<InputGram> grams;
  for (const auto& input : b.input_accumulators()) grams.push_back(*input.finish());
  EXPECT_EQ(record->upstream_evidence_digest(), Builder::builder_digest(b.spec(), grams, nullptr));
  // Four samples leave a single segment per input group, where five left two, and there is no
  // output accumulator to count.
  EXPECT_EQ(b.residency(), (KroneckerResidency{4, 0}));
}

TEST(KroneckerEvidenceBuilder, UntouchedRowsNeedDamping) {
  const auto x = normals(3 * kColumns, 8);
  auto g = normals(3 * kRows, 9);
  // Row 2 gets a zero gradient in all three samples, so its curvature is exactly zero.
  for (std::size_t s = 0; s < 3; ++s) g[s * kRows + 2] = 0.0f;
  Builder undamped = builder(DravV2Curvature::GuidedFisher, 0.0);
  ASSERT_TRUE(undamped.accumulate_batch(x, g, 3, std::nullopt, std::nullopt));
  EXPECT_EQ(error_text(undamped.finish()),
            "Kronecker evidence failed: malformed Kronecker evidence: output curvature");
  Builder damped = builder(DravV2Curvature::GuidedFisher, 1e-3);
  ASSERT_TRUE(damped.accumulate_batch(x, g, 3, std::nullopt, std::nullopt));
  const auto record = damped.finish();
  ASSERT_TRUE(record);
  // Damping makes the zero row acceptable but is not added to the stored curvature, which stays
  // 0.0.
  EXPECT_EQ(record->output_curvature()[2], 0.0);
  EXPECT_GT(record->output_curvature()[1], 0.0);
}

TEST(KroneckerEvidenceBuilder, AZeroGroupIsNoMetric) {
  auto x = normals(3 * kColumns, 10);
  // Columns 256 to 383 are the whole of group 2. One group without any activation is enough to
  // make finish fail, although the other three have data.
  for (std::size_t s = 0; s < 3; ++s) std::fill_n(x.begin() + s * kColumns + 256, 128, 0.0f);
  Builder b = builder(DravV2Curvature::InputHessian);
  ASSERT_TRUE(b.accumulate_batch(x, std::nullopt, 3, std::nullopt, std::nullopt));
  EXPECT_EQ(error_text(b.finish()), "malformed Kronecker builder input group metric");
  // A mask of zeros is accepted when the batch is added; the lack of any weight is reported by
  // finish.
  Builder masked = builder(DravV2Curvature::InputHessian);
  ASSERT_TRUE(masked.accumulate_batch(normals(3 * kColumns, 11), std::nullopt, 3, std::nullopt,
                                      std::vector<std::uint8_t>(3, 0)));
  EXPECT_EQ(error_text(masked.finish()), "Kronecker curvature failed: curvature evidence has zero total weight");
}

TEST(KroneckerEvidenceBuilder, IndexedEncodings) {
  Builder fisher = builder(DravV2Curvature::GuidedFisher);
  // One output row per sample: samples 0 and 2 choose row 0, sample 1 chooses row 5.
  const std::vector<std::uint64_t> rows = {0, 5, 0};
  EXPECT_EQ(error_text(fisher.accumulate_indexed_identity_batch(rows, 3, std::nullopt, std::nullopt)),
            "Kronecker builder output-factor encoding does not match append operation");
  EXPECT_EQ(error_text(builder(DravV2Curvature::InputHessian).accumulate_indexed_identity_batch(rows, 3, std::nullopt,
                                                                                                 std::nullopt)),
            "Kronecker builder output-factor encoding does not match append operation");
  EXPECT_EQ(error_text(fisher.accumulate_indexed_output_batch({}, rows, {}, 3, std::nullopt, std::nullopt)),
            "Kronecker builder output-factor encoding does not match append operation");

  // Embedding rows under the input Hessian: the share of weight that chose each row.
  Builder embedding = builder(DravV2Curvature::InputHessian, 0.25, true);
  EXPECT_EQ(error_text(embedding.accumulate_indexed_identity_batch(part(rows, 0, 2), 3, std::nullopt, std::nullopt)),
            "Kronecker builder output indices length mismatch: expected 3, got 2");
  EXPECT_EQ(error_text(embedding.accumulate_indexed_identity_batch({}, 0, std::nullopt, std::nullopt)),
            "Kronecker curvature failed: curvature batch must contain at least one sample");
  // With six rows the valid indices are 0 to 5; the range in the message excludes its end.
  const std::vector<std::uint64_t> far = {0, 6, 0};
  EXPECT_EQ(error_text(embedding.accumulate_indexed_identity_batch(far, 3, std::nullopt, std::nullopt)),
            "Kronecker curvature failed: output row 6 is outside 0..6");
  // The total weight is 4, so row 0 gets (1 + 1) / 4 = 0.5 and row 5 gets 2 / 4 = 0.5. The other
  // rows stay at zero, which the damping of 0.25 permits.
  const std::vector<double> w = {1.0, 2.0, 1.0};
  ASSERT_EQ(error_text(embedding.accumulate_indexed_identity_batch(rows, 3, w, std::nullopt)), "<ok>");
  const auto record = embedding.finish();
  ASSERT_TRUE(record) << record.error().message();
  EXPECT_EQ(std::vector<double>(record->output_curvature().begin(), record->output_curvature().end()),
            (std::vector<double>{0.5, 0.0, 0.0, 0.0, 0.0, 0.5}));
  // This call passes no activations, so the input side must come out as an exact identity in each
  // 128 by 128 block.
  for (const DensePsdMetric& block : record->groups())
    for (std::size_t i = 0; i < 128; ++i)
      for (std::size_t j = 0; j < 128; ++j) ASSERT_EQ(block.values()[i * 128 + j], i == j ? 1.0 : 0.0);

  // The indexed output encoding with activations; an index out of range changes nothing.
  Builder lm = builder(DravV2Curvature::GuidedFisher, 0.1, true);
  const auto x = normals(3 * kColumns, 12);
  const std::vector<float> f = {0.5f, -2.0f, 1.0f};
  EXPECT_EQ(error_text(lm.accumulate_indexed_output_batch(x, far, f, 3, std::nullopt, std::nullopt)),
            "Kronecker curvature failed: output row 6 is outside 0..6");
  // The row index is out of range here too, yet the activation length is reported, because it is
  // checked first.
  EXPECT_EQ(error_text(lm.accumulate_indexed_output_batch(part(x, 0, 3), far, f, 3, std::nullopt, std::nullopt)),
            "Kronecker builder activations length mismatch: expected 1536, got 3");
  EXPECT_EQ(lm.residency(), (KroneckerResidency{0, 0}));
  ASSERT_EQ(error_text(lm.accumulate_indexed_output_batch(x, rows, f, 3, std::nullopt, std::nullopt)), "<ok>");
  EXPECT_EQ(lm.residency(), (KroneckerResidency{8, 2}));
  // The encoding is judged before the missing output factors. A dense GuidedFisher builder given
  // the same arguments complains that it requires them.
  EXPECT_EQ(error_text(lm.accumulate_batch(x, std::nullopt, 3, std::nullopt, std::nullopt)),
            "Kronecker builder output-factor encoding does not match append operation");
  const auto lm_record = lm.finish();
  ASSERT_TRUE(lm_record) << lm_record.error().message();
  // Squared factors are averaged over all three samples, not just those that chose the row: row 0
  // gets (0.5^2 + 1^2) / 3 and row 5 gets (-2)^2 / 3.
  EXPECT_EQ(lm_record->output_curvature()[0], (0.25 + 1.0) / 3.0);
  EXPECT_EQ(lm_record->output_curvature()[5], 4.0 / 3.0);
}

TEST(KroneckerEvidenceBuilder, ClonesAndLimits) {
  Builder b = builder(DravV2Curvature::GuidedFisher);
  ASSERT_TRUE(b.accumulate_batch(normals(3 * kColumns, 13), normals(3 * kRows, 14), 3, std::nullopt, std::nullopt));
  // The clones carry the accumulated segments with them: three samples make two segments per
  // accumulator, far below the limit of 64.
  const auto inputs = b.try_clone_input_accumulators();
  const auto output = b.try_clone_output_accumulator();
  ASSERT_TRUE(inputs && output);
  EXPECT_EQ(inputs->size(), 4u);
  EXPECT_EQ((*inputs)[2].segments().size(), 2u);
  EXPECT_EQ(std::get<OutputFisherAccumulator>(*output).segments().size(), 2u);
  EXPECT_EQ(error_text(Builder::ensure_segment_limits(*inputs, *output)), "<ok>");
  EXPECT_EQ(Builder::kSegmentLimit, 64u);
}

}  // namespace
}  // namespace quarvel
