// The direct fit of an evidence record's rows: every block equal bit for bit to the joint
// solver run by hand under a metric built here, windows that concatenate to the full call,
// the checks in their order, and each allocation failure with its own text and kind.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "../conversion/evidence_fixture.hpp"
#include "platform/alloc.hpp"
#include "platform/text.hpp"
#include "evidence/kronecker/kronecker_ternary_fit.hpp"
#include "quantize/joint_fit.hpp"

namespace quarvel {
namespace {

using quarvel::KroneckerErrorKind;
using kronecker::prepare_ternary_fit;
using kronecker::run_ternary_fit;
using kronecker::TernaryFitRequest;
using kronecker::TernaryFitResult;

constexpr std::uint64_t kRows = 3;
// Two groups of 128 columns, the block width of the fit, so three rows give six blocks and the
// order of groups within a row is tested too.
constexpr std::uint64_t kColumns = 256;

// A small, fixed set of solver settings, shared by the fit under test and the solver run by hand;
// the two can agree bit for bit only if they get the same settings. The scale precision is not set
// here, because the precision text decides it.
JointTernaryConfig settings(std::size_t planes = 2) {
  return {.planes = planes, .max_iterations = 6, .ridge = 1e-8, .em_restarts = 2, .ridge_condition_limit = 1e6,
          .softened_relay = true, .modulated_relay = false};
}

// Built once, at the first call, and shared after that. The reference stays valid for the whole
// run, so the tests may keep spans into it. A test that damages the record has to copy it first.
const std::vector<std::uint8_t>& record_bytes() {
  static const std::vector<std::uint8_t> bytes = [] {
    auto spec = DravV2KroneckerEvidenceSpec::new_bounded(DravV2Curvature::GuidedFisher, testing::evidence_source(), 7,
                                                         "layers.0.q_proj", kRows, kColumns, 0.03125,
                                                         std::uint64_t{1} << 26);
    // EXPECT rather than ASSERT, because a fatal assertion needs a function returning void and
    // this lambda returns the bytes.
    EXPECT_TRUE(spec);
    auto record = testing::built_record(*spec, 4);
    EXPECT_TRUE(record);
    return *record->canonical_bytes();
  }();
  return bytes;
}

// The generator starts afresh from the seed at each call, so calls with the same arguments give
// the same matrix, and matrix(1) equals the first row of matrix(kRows).
std::vector<float> matrix(std::uint64_t rows, std::uint32_t seed = 5) {
  std::vector<float> w(rows * kColumns);
  std::mt19937 rng(seed);
  std::normal_distribution<float> value(0.0f, 0.1f);
  for (float& v : w) v = value(rng);
  return w;
}

// Writes the low byte first by shifting, so the result does not depend on the host's byte order.
// For example 1.0f has the bits 0x3f800000 and becomes 00 00 80 3f.
std::vector<std::uint8_t> le_bytes(const std::vector<float>& w) {
  std::vector<std::uint8_t> out(w.size() * 4);
  for (std::size_t i = 0; i < w.size(); ++i) {
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(w[i]);
    for (int k = 0; k < 4; ++k) out[i * 4 + k] = static_cast<std::uint8_t>(bits >> (8 * k));
  }
  return out;
}

// Runs both stages and returns the error of whichever fails first. A row_count of nullopt asks for
// the rows from row_start to the end.
kronecker::Decoded<TernaryFitResult> fit(const std::vector<float>& w, std::string_view precision = "f16",
                                             std::uint64_t row_start = 0,
                                             std::optional<std::uint64_t> row_count = std::nullopt,
                                             JointTernaryConfig config = settings()) {
  // The weight bytes are a temporary that is gone once this statement ends, so the request must
  // not keep a view of them for run_ternary_fit.
  auto request = prepare_ternary_fit(le_bytes(w), record_bytes(), precision, config, row_start, row_count);
  if (!request) return unexpected(request.error());
  return run_ternary_fit(*request);
}

// Compares bits, so -0.0 differs from 0.0 and equal NaNs match. The empty check comes before
// memcmp because the data pointer of an empty span may be null, which memcmp does not accept even
// for zero bytes.
bool same_bits(std::span<const float> a, std::span<const float> b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

TEST(KroneckerTernaryFit, EveryBlockIsTheSolverUnderItsOwnMetric) {
  const auto record = *DravV2KroneckerEvidence::from_canonical_bytes(record_bytes());
  const std::vector<float> w = matrix(kRows);
  for (const char* precision : {"f16", "f32"}) {
    auto out = fit(w, precision);
    ASSERT_TRUE(out) << out.error().message;
    ASSERT_EQ(out->rows, kRows);
    ASSERT_EQ(out->columns, kColumns);
    EXPECT_EQ(out->record_digest, hex_lower(record.checksum().data(), 32));
    JointTernaryConfig config = settings();
    // The second character tells the two texts apart: '1' in "f16", '3' in "f32".
    config.scale_precision = precision[1] == '1' ? ScalePrecision::F16 : ScalePrecision::F32;
    double objective = 0.0;
    for (std::uint64_t r = 0; r < kRows; ++r) {
      for (std::uint64_t g = 0; g < kColumns / 128; ++g) {
        // Blocks are numbered row by row, two to a row, so row 1 group 1 is block 3, and its
        // weights start at 1 * 256 + 128 = 384.
        const std::size_t block = r * (kColumns / 128) + g;
        std::vector<double> m(128 * 128);
        const auto gram = record.groups()[g].values();
        // The metric of a block is the group's input matrix scaled by the row's output curvature,
        // with the damping added on the diagonal afterwards and therefore not scaled. In a 128 by
        // 128 matrix stored by rows the diagonal lies at 0, 129, 258 and so on up to 16383, hence
        // the test against 129.
        for (std::size_t i = 0; i < m.size(); ++i) {
          m[i] = gram[i] * record.output_curvature()[r];
          if (i % 129 == 0) m[i] += record.damping();
        }
        auto metric = DensePsdMetric::create(128, m);
        ASSERT_TRUE(metric);
        auto want = fit_joint_ternary(std::span(w).subspan(r * kColumns + g * 128, 128),
                                      JointTernaryMetric::dense(*metric), config);
        ASSERT_TRUE(want);
        for (std::size_t p = 0; p < 2; ++p) {
          EXPECT_EQ(std::bit_cast<std::uint32_t>(out->scales[p][block]), std::bit_cast<std::uint32_t>(want->scales[p]));
          EXPECT_TRUE(std::equal(want->trits[p].begin(), want->trits[p].end(),
                                 out->trits[p].begin() + static_cast<std::ptrdiff_t>(r * kColumns + g * 128)));
        }
        EXPECT_TRUE(same_bits(std::span(out->reconstruction).subspan(r * kColumns + g * 128, 128),
                              want->reconstruction));
        // Summed in block order, rows first, because floating-point addition depends on its order
        // and the total is compared by bits below. A fit that added up its blocks in another order
        // could fail here while every block is right.
        objective += want->objective;
      }
    }
    EXPECT_EQ(std::bit_cast<std::uint64_t>(out->objective), std::bit_cast<std::uint64_t>(objective));
  }
}

TEST(KroneckerTernaryFit, WindowsConcatenateToTheFullCall) {
  const std::vector<float> w = matrix(kRows);
  auto full = fit(w);
  ASSERT_TRUE(full);
  // The head is row 0 and the tail is rows 1 and 2. The weights passed to a windowed call hold the
  // window's rows alone, while row_start picks the matching output curvature from the record.
  const std::vector<float> head(w.begin(), w.begin() + kColumns);
  const std::vector<float> tail(w.begin() + kColumns, w.end());
  auto first = fit(head, "f16", 0, 1);
  auto rest = fit(tail, "f16", 1, std::nullopt);
  // The last row by itself, so a window that starts past 0 and has an explicit count is covered as
  // well.
  auto last = fit(std::vector<float>(w.end() - kColumns, w.end()), "f16", kRows - 1, 1);
  ASSERT_TRUE(first && rest && last);
  EXPECT_EQ(rest->rows, kRows - 1);
  std::vector<float> joined = first->reconstruction;
  joined.insert(joined.end(), rest->reconstruction.begin(), rest->reconstruction.end());
  EXPECT_TRUE(same_bits(joined, full->reconstruction));
  EXPECT_TRUE(same_bits(last->reconstruction, std::span(full->reconstruction).last(kColumns)));
  // Scales and trits are stored per plane, so they are joined plane by plane: two scales from the
  // first row and four from the other two give the six of the full call.
  for (std::size_t p = 0; p < 2; ++p) {
    std::vector<float> scales = first->scales[p];
    scales.insert(scales.end(), rest->scales[p].begin(), rest->scales[p].end());
    EXPECT_TRUE(same_bits(scales, full->scales[p]));
    std::vector<Trit> trits = first->trits[p];
    trits.insert(trits.end(), rest->trits[p].begin(), rest->trits[p].end());
    EXPECT_EQ(trits, full->trits[p]);
  }
  // The digest names the whole record, so it does not change with the window.
  EXPECT_EQ(first->record_digest, full->record_digest);
  EXPECT_EQ(last->record_digest, full->record_digest);
}

TEST(KroneckerTernaryFit, ChecksInOrder) {
  const std::vector<std::uint8_t> good = le_bytes(matrix(kRows));
  std::vector<std::uint8_t> flipped = record_bytes();
  // One flipped bit inside the copied record is enough for parsing to fail; the shared record
  // stays intact.
  flipped[200] ^= 1;
  const std::vector<std::uint8_t> thirteen(13, 0);
  const std::vector<std::uint8_t> one_row = le_bytes(matrix(1));
  struct Case {
    const char* what;
    std::span<const std::uint8_t> weights;
    std::span<const std::uint8_t> record;
    const char* precision;
    std::uint64_t row_start;
    std::optional<std::uint64_t> row_count;
    std::string message;
  };
  // The expected text is taken from the record parser itself, so the test requires that
  // prepare_ternary_fit passes that message on unchanged.
  const std::string checksum =
      DravV2KroneckerEvidence::from_canonical_bytes(flipped).error().message();
  // Several rows carry more than one fault, and the message shows which check runs first. Thirteen
  // bytes hold three whole floats, hence "requires 12 bytes". Start 4 exceeds the three rows,
  // while start 3 is allowed but leaves no row to select. Start 2 with count 2 would end at row 4,
  // and is reported although the weights have the wrong size too. The huge count has to be refused
  // before it is multiplied by the column count, which would overflow 64 bits.
  const Case cases[] = {
      {"precision before everything", thirteen, flipped, "F16", 9, 0, "scale_precision must be 'f32' or 'f16'"},
      {"weight bytes before the record", thirteen, flipped, "f32", 0, std::nullopt, "weights requires 12 bytes, got 13"},
      {"a flipped record byte", good, flipped, "f16", 0, std::nullopt, checksum},
      {"row_start past the rows", good, record_bytes(), "f16", kRows + 1, std::nullopt,
       "row_start exceeds D2KF output rows"},
      {"row_start at the rows", good, record_bytes(), "f16", kRows, std::nullopt,
       "row_count must select at least one row within D2KF output rows"},
      {"no rows", good, record_bytes(), "f16", 0, 0, "row_count must select at least one row within D2KF output rows"},
      {"past the last row", one_row, record_bytes(), "f16", 2, 2,
       "row_count must select at least one row within D2KF output rows"},
      {"far past the rows", good, record_bytes(), "f16", 1, std::numeric_limits<std::uint64_t>::max() / 2,
       "row_count must select at least one row within D2KF output rows"},
      {"the full matrix for one row", good, record_bytes(), "f16", 1, 1, "weights requires 256 f32 values, got 768"},
  };
  for (const Case& c : cases) {
    auto out = prepare_ternary_fit(c.weights, c.record, c.precision, settings(), c.row_start, c.row_count);
    ASSERT_FALSE(out) << c.what;
    EXPECT_EQ(out.error().message, c.message) << c.what;
    EXPECT_EQ(out.error().kind, KroneckerErrorKind::Contract) << c.what;
  }
  // Guards the flipped-record row: an empty expected text would make that comparison say nothing.
  EXPECT_FALSE(checksum.empty());
}

TEST(KroneckerTernaryFit, SolverFailuresEndTheFit) {
  std::vector<float> w = matrix(kRows);
  // The values just outside the accepted range of 1 to 3 on either side. The solver's message has
  // to come through the fit as it is.
  for (std::size_t planes : {std::size_t{0}, std::size_t{4}}) {
    auto out = fit(w, "f16", 0, std::nullopt, settings(planes));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message, format_message("joint ternary plane count must be in 1..=3, got {}", planes));
  }
  auto one = fit(w, "f16", 0, std::nullopt, settings(1));
  ASSERT_TRUE(one);
  EXPECT_EQ(one->scales.size(), 1u);
  EXPECT_EQ(one->trits.size(), 1u);
  // A NaN in the second block of row 1: its index counts within that block.
  w[kColumns + 128 + 5] = std::numeric_limits<float>::quiet_NaN();
  // The bad weight is number 389 of the matrix, or 133 of its row, but the solver sees one block
  // of 128 and reports index 5.
  auto nan = fit(w);
  ASSERT_FALSE(nan);
  EXPECT_EQ(nan.error().message, JointFitError::non_finite_weight(5).message());
  JointTernaryConfig zero = settings();
  zero.max_iterations = 0;
  auto bad = fit(matrix(kRows), "f16", 0, std::nullopt, zero);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, JointFitError::max_iterations().message());
  // More starts than any memory holds: the solver's reservation fails, and so does the fit.
  JointTernaryConfig huge = settings();
  huge.em_restarts = std::size_t{1} << 62;
  auto starts = fit(matrix(kRows), "f16", 0, std::nullopt, huge);
  ASSERT_FALSE(starts);
  // A failed reservation inside the solver arrives as Contract, like its other failures, and not
  // as Resource. The kind alone therefore does not tell a caller that memory ran out here.
  EXPECT_EQ(starts.error().kind, KroneckerErrorKind::Contract);
  // rfind with position 0 can match at the start alone, so this is a prefix test; the rest of the
  // message is left open.
  EXPECT_EQ(starts.error().message.rfind("memory allocation failed because", 0), 0u) << starts.error().message;
}

TEST(KroneckerTernaryFit, AllocationFailuresKeepTheirTexts) {
  const std::vector<std::uint8_t> w = le_bytes(matrix(kRows));
  const std::vector<std::uint8_t>& record = record_bytes();  // made before any failure is armed
  // The first allocation of prepare_ternary_fit is the one for the decoded weights, as the text
  // below shows. The hook is reset before the assertions so that a failing one cannot leave it
  // armed.
  alloc_testing::fail_after(0, AllocFailure::CapacityOverflow);
  auto decoded = prepare_ternary_fit(w, record, "f16", settings(), 0, std::nullopt);
  alloc_testing::reset();
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error().message, "allocate weights failed");
  EXPECT_EQ(decoded.error().kind, KroneckerErrorKind::Resource);

  auto request = prepare_ternary_fit(w, record, "f16", settings(), 0, std::nullopt);
  ASSERT_TRUE(request);
  // Reservations: per plane the scales then the trits, then the reconstruction.
  const std::pair<unsigned, const char*> steps[] = {{0, "scale output allocation failed"},
                                                    {1, "trit output allocation failed"},
                                                    {2, "scale output allocation failed"},
                                                    {3, "trit output allocation failed"},
                                                    {4, "reconstruction allocation failed"}};
  // The skip count picks the reservation: with two planes, skip 3 lets the first plane's pair and
  // the second plane's scales pass and fails the second plane's trits. A reservation added or
  // moved in run_ternary_fit shifts this table.
  for (const auto& [skip, text] : steps) {
    alloc_testing::fail_after(skip, AllocFailure::AllocatorError);
    auto out = run_ternary_fit(*request);
    alloc_testing::reset();
    ASSERT_FALSE(out) << skip;
    EXPECT_EQ(out.error().message, text);
    // Unlike the decoding failure above, which is Resource, these output reservations are reported
    // as Contract.
    EXPECT_EQ(out.error().kind, KroneckerErrorKind::Contract);
  }
  // The same request still succeeds after five failed runs, so a failed run must not consume or
  // change it.
  EXPECT_TRUE(run_ternary_fit(*request));
}

}  // namespace
}  // namespace quarvel
