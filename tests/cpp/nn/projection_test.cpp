/*
 * Checks that the projection wrapper and the token embedding give the same numbers and errors as
 * the layers and plain loops beneath them. Small builders make seeded ternary, two-bit and
 * packaged matrices, so a test can rebuild the same input at will. Most tests compute a result
 * directly, compute it again through the wrapper, and require exact equality rather than a
 * tolerance. Error tests compare whole error values, including the expected and actual sizes. The
 * last test repeats the dense loops with one and two workers and compares the results bit by bit.
 */
#include "nn/layers/projection.hpp"

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "layer_fixtures.hpp"
#include "nn/layers/token_embedding.hpp"
#include "packed_source_fake.hpp"
#include "platform/half.hpp"
#include "platform/parallel.hpp"
#include "support/error_text.hpp"

namespace quarvel {
namespace {

using testing::cpu;
using testing::error_text;
using testing::random_trits;

// Comparing patterns is stricter than comparing floats: 0.0f and -0.0f differ, while a NaN equals
// an identical NaN.
std::uint32_t bits(float x) { return std::bit_cast<std::uint32_t>(x); }

std::vector<float> random_floats(std::size_t n, std::uint32_t seed) {
  return testing::random_values(n, seed, -2.0f, 2.0f);
}

// Each tile gets one to three planes with scale groups of 128. The source can be a local because
// the matrix is built from it before this function returns.
std::shared_ptr<const HostDravV2Linear> packaged(std::uint64_t rows, std::uint64_t cols, std::uint32_t seed) {
  testing::FakePackedSource source(DravV2Codec::D2);
  source.add(testing::random_tensor("w", rows, cols, 128, DravV2Codec::D2, 3, seed));
  auto linear = HostDravV2Linear::from_reader(source, "w");
  EXPECT_TRUE(linear) << error_text(linear);
  return std::make_shared<const HostDravV2Linear>(std::move(*linear));
}

TernaryLinear ternary(std::uint64_t rows, std::uint64_t cols, std::uint32_t seed) {
  // Cleared so that a weight format set in the caller's environment cannot influence the layer
  // built here.
  unsetenv("QUARVEL_WEIGHTS");
  auto l = TernaryLinear::create(cpu(), random_trits(rows * cols, seed), rows, cols, 0.75f);
  EXPECT_TRUE(l) << error_text(l);
  return std::move(*l);
}

// Builds blocks of 18 bytes, a two-byte scale followed by 16 bytes of four codes each, so one
// block covers 64 weights. rows * cols should be a multiple of 64, since the division drops a
// remainder: 5 x 128 gives 10 blocks, or 180 bytes.
Q2Linear q2(std::uint64_t rows, std::uint64_t cols, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> bytes;
  for (std::uint64_t b = 0; b < rows * cols / 64; ++b) {
    // Scales cycle through 0.125 to 0.625 by block, so reading a neighbouring block's scale
    // changes the result; block 7 gets 0.125 * 3 = 0.375. The low byte is stored first.
    const std::uint16_t scale = f32_to_f16_bits(0.125f * static_cast<float>(1 + b % 5));
    bytes.push_back(static_cast<std::uint8_t>(scale & 0xff));
    bytes.push_back(static_cast<std::uint8_t>(scale >> 8));
    for (int t = 0; t < 16; ++t) {
      std::uint8_t byte = 0;
      // The first code sits in the lowest two bits, and the remainder keeps codes to 0, 1 and 2,
      // so 3 never occurs. Codes 1, 2, 0, 1 give 1 + 8 + 0 + 64 = 73.
      for (int s = 0; s < 4; ++s) byte |= static_cast<std::uint8_t>((rng() % 3) << (2 * s));
      bytes.push_back(byte);
    }
  }
  return Q2Linear{std::nullopt, std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes)), rows, cols};
}

// ---- Projection ----

TEST(Projection, AnswersWidthsAndModeForEveryKind) {
  const Projection t(ternary(6, 300, 1));
  const Projection q(q2(5, 128, 2));
  const Projection h(packaged(4, 256, 3));
  EXPECT_EQ(t.rows(), 6u);
  EXPECT_EQ(t.cols(), 300u);
  EXPECT_EQ(q.rows(), 5u);
  EXPECT_EQ(q.cols(), 128u);
  EXPECT_EQ(h.rows(), 4u);
  EXPECT_EQ(h.cols(), 256u);
  EXPECT_EQ(t.activation_arithmetic(), ActivationArithmetic::Quantized);
  EXPECT_EQ(q.activation_arithmetic(), ActivationArithmetic::Quantized);
  // The packaged matrix is the one kind here that reports exact arithmetic; the other two quantize
  // activations.
  EXPECT_EQ(h.activation_arithmetic(), ActivationArithmetic::Exact);
  for (const Projection* p : {&t, &q, &h}) {
    EXPECT_TRUE(p->validate_retained_geometry());
    EXPECT_TRUE(p->validate_retained_parameters());
  }
}

TEST(Projection, ForwardHandsTheCallToItsKindUnchanged) {
  const std::uint64_t n = 3;
  {
    auto direct = ternary(6, 300, 4);
    const auto x = random_floats(n * 300, 5);
    std::vector<float> a(n * 6), b(n * 6);
    ASSERT_TRUE(direct.forward(cpu(), x, n, a));
    // The direct result must be computed before this line, because the move hands the layer over
    // to the wrapper.
    const Projection p(std::move(direct));
    ASSERT_TRUE(p.forward(cpu(), x, n, b));
    EXPECT_EQ(a, b);
    // One element short of 3 * 6 = 18, to show that the layer's own size error comes back through
    // the wrapper.
    std::vector<float> wrong(n * 6 - 1);
    EXPECT_EQ(p.forward(cpu(), x, n, wrong).error(), NnError::shape_mismatch(18, 17));
  }
  {
    const auto direct = q2(5, 128, 6);
    const auto x = random_floats(n * 128, 7);
    std::vector<float> a(n * 5), b(n * 5);
    ASSERT_TRUE(direct.forward(x, n, a));
    ASSERT_TRUE(Projection(direct).forward(cpu(), x, n, b));
    EXPECT_EQ(a, b);
  }
  {
    const auto direct = packaged(4, 256, 8);
    const auto x = random_floats(n * 256, 9);
    std::vector<float> a(n * 4), b(n * 4);
    ASSERT_TRUE(direct->forward(x, n, a));
    ASSERT_TRUE(Projection(direct).forward(cpu(), x, n, b));
    EXPECT_EQ(a, b);
  }
}

TEST(Projection, RetainedChecksPerKind) {
  // With zero columns an empty buffer has the right size, so the geometry check passes and the
  // infinite scale is what the parameter check reports.
  const Projection inf_scale(TernaryLinear::from_parts({1.0f, std::numeric_limits<float>::infinity()},
                                                       std::make_unique<CpuBuffer>(), 2, 0, TernaryFormat::Tq2_0));
  EXPECT_TRUE(inf_scale.validate_retained_geometry());
  EXPECT_EQ(error_text(inf_scale.validate_retained_parameters()),
            "backend error: ternary projection scales contain a non-finite value");

  Q2Linear long_q2 = q2(2, 64, 10);
  // The blocks are shared and const, so the extra byte goes into a copy. Two blocks of 18 bytes
  // make 36, and the copy has 37.
  auto bytes = *long_q2.blocks;
  bytes.push_back(0);
  long_q2.blocks = std::make_shared<const std::vector<std::uint8_t>>(bytes);
  const Projection q(long_q2);
  EXPECT_EQ(q.validate_retained_geometry().error(), NnError::shape_mismatch(36, 37));
  // The parameter check reports the bad length too, so a caller that runs it alone still learns of
  // the wrong geometry.
  EXPECT_EQ(q.validate_retained_parameters().error(), NnError::shape_mismatch(36, 37));
}

// ---- TokenEmbedding ----

TEST(TokenEmbedding, ConstructorsGuaranteeTheirGeometry) {
  // Zero values would match 0 x 4 exactly, yet an empty dimension is refused in its own right. A
  // null matrix gets the same error.
  EXPECT_EQ(TokenEmbedding::dense({}, 0, 4).error(), NnError::shape_mismatch(1, 0));
  EXPECT_EQ(TokenEmbedding::dense({}, 4, 0).error(), NnError::shape_mismatch(1, 0));
  EXPECT_EQ(TokenEmbedding::dense(std::vector<float>(11), 3, 4).error(), NnError::shape_mismatch(12, 11));
  EXPECT_EQ(TokenEmbedding::packaged(nullptr).error(), NnError::shape_mismatch(1, 0));
  const auto t = TokenEmbedding::dense(std::vector<float>(12), 3, 4);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->vocab(), 3u);
  EXPECT_EQ(t->hidden(), 4u);
  const auto p = TokenEmbedding::packaged(packaged(5, 64, 11));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->vocab(), 5u);
  EXPECT_EQ(p->hidden(), 64u);
}

TEST(TokenEmbedding, DenseGatherCopiesRowsInTokenOrder) {
  std::vector<float> values(3 * 4);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i);
  const auto t = *TokenEmbedding::dense(values, 3, 4);
  const std::vector<std::uint32_t> tokens = {2, 0};
  std::vector<float> out(8);
  ASSERT_TRUE(t.gather(tokens, out));
  EXPECT_EQ(out, (std::vector<float>{8, 9, 10, 11, 0, 1, 2, 3}));
  std::vector<float> none;
  EXPECT_TRUE(t.gather({}, none));
}

TEST(TokenEmbedding, DenseGatherRejectsBadIdsAndSizesBeforeWriting) {
  const auto t = *TokenEmbedding::dense(random_floats(3 * 4, 12), 3, 4);
  // The fill value exposes early writes: id 1 is valid and comes before the bad id 3, so a loop
  // that checked ids while copying would already have overwritten the first row.
  std::vector<float> out(3 * 4, 5.0f);
  const std::vector<std::uint32_t> with_vocab = {1, 3, 0};
  const auto r = t.gather(with_vocab, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), NnError::missing_tensor("token_embd row 3"));
  EXPECT_EQ(r.error().message(), "missing tensor: token_embd row 3");
  for (float v : out) EXPECT_EQ(v, 5.0f);
  // The largest id checks that the range test does not wrap; the output has the right size, so
  // only the id is at fault.
  const std::vector<std::uint32_t> huge = {std::numeric_limits<std::uint32_t>::max()};
  std::vector<float> one(4);
  EXPECT_EQ(t.gather(huge, one).error(), NnError::missing_tensor("token_embd row 4294967295"));
  const std::vector<std::uint32_t> two = {0, 1};
  std::vector<float> short_out(7);
  EXPECT_EQ(t.gather(two, short_out).error(), NnError::shape_mismatch(8, 7));
}

TEST(TokenEmbedding, DenseUnembedIsOneSequentialSumPerRow) {
  // 67 rows: the four-row groups and the tail both run.
  const std::uint64_t vocab = 67, hidden = 301;
  auto values = random_floats(vocab * hidden, 13);
  // Puts an infinity in row 5, inside the second group of four. Only that row's sum may become
  // non-finite, so a value leaking between rows computed together would show.
  values[5 * hidden + 7] = std::numeric_limits<float>::infinity();
  const auto t = *TokenEmbedding::dense(values, vocab, hidden);
  const auto h = random_floats(hidden, 14);
  std::vector<float> want(vocab);
  for (std::uint64_t v = 0; v < vocab; ++v) {
    float s = 0.0f;
    // Float addition is not associative, so the order is part of the contract: one accumulator per
    // row, running from column 0 upwards. Splitting a row into partial sums could change the last
    // bits.
    for (std::uint64_t k = 0; k < hidden; ++k) s = s + h[k] * values[v * hidden + k];
    want[v] = s;
  }
  std::vector<float> logits(vocab);
  ASSERT_TRUE(t.unembed_exact(h, logits));
  for (std::uint64_t v = 0; v < vocab; ++v) ASSERT_EQ(bits(logits[v]), bits(want[v])) << v;
}

TEST(TokenEmbedding, UnembedShapeErrors) {
  const auto t = *TokenEmbedding::dense(random_floats(3 * 4, 15), 3, 4);
  std::vector<float> h5(5), h4(4), l3(3), l2(2);
  EXPECT_EQ(t.unembed_exact(h5, l3).error(), NnError::shape_mismatch(4, 5));
  EXPECT_EQ(t.unembed_exact(h4, l2).error(), NnError::shape_mismatch(3, 2));
  // Both sizes are wrong here, which fixes the order of the checks: the hidden width is reported
  // before the logits size.
  EXPECT_EQ(t.unembed_exact(h5, l2).error(), NnError::shape_mismatch(4, 5));
  const auto p = *TokenEmbedding::packaged(packaged(3, 64, 16));
  std::vector<float> h65(65);
  EXPECT_EQ(p.unembed_exact(h65, l3).error(), NnError::shape_mismatch(64, 65));
}

TEST(TokenEmbedding, PackagedFormUsesTheHostMatrix) {
  const auto matrix = packaged(9, 256, 17);
  const auto t = *TokenEmbedding::packaged(matrix);
  const std::vector<std::uint32_t> tokens = {8, 0, 3};
  std::vector<float> a(3 * 256), b(3 * 256);
  ASSERT_TRUE(t.gather(tokens, a));
  ASSERT_TRUE(matrix->gather_rows(tokens, b));
  EXPECT_EQ(a, b);
  const std::vector<std::uint32_t> bad = {9};
  std::vector<float> row(256);
  EXPECT_EQ(t.gather(bad, row).error().kind, NnError::Kind::MissingTensor);
  const auto h = random_floats(256, 18);
  std::vector<float> logits(9), direct(9);
  ASSERT_TRUE(t.unembed_exact(h, logits));
  // Unembedding equals a forward pass over a single input vector, with one logit per matrix row.
  ASSERT_TRUE(matrix->forward(h, 1, direct));
  EXPECT_EQ(logits, direct);
}

// ---- the pool ----

TEST(DenseLoops, AreBitIdenticalForOneAndTwoThreads) {
  const std::uint64_t vocab = 1029, hidden = 257;
  const auto values = random_floats(vocab * hidden, 19);
  const auto table = *TokenEmbedding::dense(values, vocab, hidden);
  const auto h = random_floats(hidden, 20);
  std::vector<std::uint32_t> tokens(300);
  // The step shares no factor with 1029, so the 300 ids are distinct and jump about the table: 0,
  // 716, 403 and so on.
  for (std::size_t i = 0; i < tokens.size(); ++i) tokens[i] = static_cast<std::uint32_t>((i * 7919) % vocab);
  const auto proj = q2(301, 640, 21);
  const auto x = random_floats(3 * 640, 22);

  struct Run {
    std::vector<float> logits, rows, q2;
  };
  const auto run = [&](std::size_t workers) {
    // The guard is a local, so the worker count covers all three calls below and ends with this
    // run.
    const ScopedParallelWorkers pool(workers);
    Run r{std::vector<float>(vocab), std::vector<float>(tokens.size() * hidden), std::vector<float>(3 * 301)};
    EXPECT_TRUE(table.unembed_exact(h, r.logits));
    EXPECT_TRUE(table.gather(tokens, r.rows));
    EXPECT_TRUE(proj.forward(x, 3, r.q2));
    return r;
  };
  // The two initializers run in order, so the first run has finished before the second sets its
  // worker count.
  const Run one = run(1), two = run(2);
  const auto same = [](const std::vector<float>& a, const std::vector<float>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (bits(a[i]) != bits(b[i])) return false;
    }
    return true;
  };
  EXPECT_TRUE(same(one.logits, two.logits));
  EXPECT_TRUE(same(one.rows, two.rows));
  EXPECT_TRUE(same(one.q2, two.q2));
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    // Agreement between the runs would not reveal a mistake common to both, so the gathered rows
    // are also compared with the source table.
    ASSERT_EQ(0, std::memcmp(one.rows.data() + i * hidden, values.data() + tokens[i] * hidden, hidden * sizeof(float)));
  }
  std::vector<float> reference(3 * 301);
  ASSERT_TRUE(proj.forward_reference(x, 3, reference));
  // Likewise ties the two-bit result to the reference path; the two-worker run already matched the
  // first, so one comparison covers both.
  EXPECT_TRUE(same(one.q2, reference));
}

}  // namespace
}  // namespace quarvel
