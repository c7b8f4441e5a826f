/*
 * Tests the two packed low-bit linear layers, TernaryLinear and Q2Linear, against products written
 * out from their definitions. The tests build weights from seeded random data, pack them, run
 * forward and compare the output bit by bit with a plain loop over the unpacked weights. Both
 * reference loops take their activation levels from ops::quantize_activation_int8, so they check
 * the weight side of the product and not the quantiser. Further tests fix the order and the exact
 * values of the errors. TernaryLinear picks its packed format from the QUARVEL_WEIGHTS environment
 * variable on construction, so a test that creates one first sets or clears it through
 * ScopedWeightsEnv.
 */
#include "nn/layers/ternary_linear.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "format/row_codecs.hpp"
#include "layer_fixtures.hpp"
#include "nn/ops/act_quant.hpp"
#include "platform/half.hpp"
#include "platform/parallel.hpp"
#include "support/error_text.hpp"

namespace quarvel {
namespace {

using testing::cpu;
using testing::error_text;
using testing::random_trits;

// Comparing bit patterns tells 0.0 from -0.0 and lets a NaN equal an identical NaN, neither of
// which float comparison does.
std::uint32_t bits(float x) { return std::bit_cast<std::uint32_t>(x); }

// Sets QUARVEL_WEIGHTS (or removes it) for one test and puts the old value back.
class ScopedWeightsEnv {
 public:
  // An empty optional removes the variable, while a string sets it. The old value is copied into
  // old_ first, because the pointer from getenv need not stay valid after the environment changes.
  explicit ScopedWeightsEnv(std::optional<std::string> value) {
    if (const char* old = std::getenv("QUARVEL_WEIGHTS")) old_ = old;
    if (value) {
      setenv("QUARVEL_WEIGHTS", value->c_str(), 1);
    } else {
      unsetenv("QUARVEL_WEIGHTS");
    }
  }
  // Running in the destructor restores the variable even when a failed ASSERT leaves the test
  // early. If it was unset before, old_ is empty and the variable is removed again.
  ~ScopedWeightsEnv() {
    if (old_) {
      setenv("QUARVEL_WEIGHTS", old_->c_str(), 1);
    } else {
      unsetenv("QUARVEL_WEIGHTS");
    }
  }

 private:
  std::optional<std::string> old_;
};

// Supplies the default range of -3 to 3, so activations have both signs; callers that need
// positive row scales pass their own limits.
std::vector<float> random_floats(std::size_t n, std::uint32_t seed, float lo = -3.0f, float hi = 3.0f) {
  return testing::random_values(n, seed, lo, hi);
}

// ---- QUARVEL_WEIGHTS ----

struct WeightsCase {
  // No value means that the variable is unset.
  std::optional<std::string> value;
  // When present, the lookup must succeed with this format and error is not looked at. When
  // absent, error holds the complete expected message.
  std::optional<TernaryFormat> format;
  std::string error;
};

TEST(WeightsFormat, MapsEveryKindOfValue) {
  // Matching is exact: upper case and a trailing space are both refused. The message quotes the
  // value with quotes, backslashes and tabs escaped but keeps valid UTF-8 as it is, while the byte
  // 0xff is not valid UTF-8 and gets a message of its own.
  const std::vector<WeightsCase> cases = {
      {std::nullopt, TernaryFormat::Tq2_0, ""},
      {"", TernaryFormat::Tq2_0, ""},
      {"tq2", TernaryFormat::Tq2_0, ""},
      {"tq1", TernaryFormat::Tq1_0, ""},
      {"TQ1", std::nullopt, "backend error: QUARVEL_WEIGHTS=\"TQ1\" — use tq1 or tq2"},
      {"tq1 ", std::nullopt, "backend error: QUARVEL_WEIGHTS=\"tq1 \" — use tq1 or tq2"},
      {"i2s", std::nullopt, "backend error: QUARVEL_WEIGHTS=\"i2s\" — use tq1 or tq2"},
      {"a\"b\\\t", std::nullopt, "backend error: QUARVEL_WEIGHTS=\"a\\\"b\\\\\\t\" — use tq1 or tq2"},
      {"tq\xc3\xa9", std::nullopt, "backend error: QUARVEL_WEIGHTS=\"tq\xc3\xa9\" — use tq1 or tq2"},
      {"tq\xff", std::nullopt, "backend error: QUARVEL_WEIGHTS: environment variable was not valid unicode"},
  };
  for (const auto& c : cases) {
    // Lives for one pass of the loop, so each case starts from the original environment.
    const ScopedWeightsEnv env(c.value);
    const auto got = weights_format();
    const std::string label = c.value ? *c.value : "<unset>";
    if (c.format) {
      ASSERT_TRUE(got) << label << ": " << error_text(got);
      EXPECT_EQ(*got, *c.format) << label;
    } else {
      ASSERT_FALSE(got) << label;
      EXPECT_EQ(got.error().kind, NnError::Kind::Backend) << label;
      EXPECT_EQ(got.error().message(), c.error) << label;
    }
  }
}

TEST(WeightsFormat, IsReadAgainForEveryLinear) {
  // The same trits serve all three blocks, so the variable alone decides the outcome.
  const auto trits = random_trits(2 * 300, 1);
  {
    const ScopedWeightsEnv env("tq1");
    auto a = TernaryLinear::create(cpu(), trits, 2, 300, 1.0f);
    ASSERT_TRUE(a) << error_text(a);
    EXPECT_EQ(a->format(), TernaryFormat::Tq1_0);
    // A block holds 256 trits, so 300 columns take two. Two rows of two 54-byte blocks make 216
    // bytes here; with the 66-byte blocks of the other format it is 264.
    EXPECT_EQ(a->buffer()->len_bytes(), 2u * 2u * 54u);
  }
  {
    const ScopedWeightsEnv env(std::nullopt);
    auto b = TernaryLinear::create(cpu(), trits, 2, 300, 1.0f);
    ASSERT_TRUE(b) << error_text(b);
    EXPECT_EQ(b->format(), TernaryFormat::Tq2_0);
    EXPECT_EQ(b->buffer()->len_bytes(), 264u);
  }
  {
    const ScopedWeightsEnv env("TQ1");
    auto c = TernaryLinear::create(cpu(), trits, 2, 300, 1.0f);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message(), "backend error: QUARVEL_WEIGHTS=\"TQ1\" — use tq1 or tq2");
  }
}

// ---- TernaryLinear construction ----

TEST(TernaryLinear, RowScaleCountIsCheckedBeforeTheEnvironment) {
  // The variable is invalid on purpose: whichever check runs first decides which error comes back.
  const ScopedWeightsEnv env("not-a-format");
  const auto trits = random_trits(3 * 10, 2);
  auto r = TernaryLinear::with_row_scales(cpu(), trits, 3, 10, {1.0f, 2.0f});
  ASSERT_FALSE(r);
  // shape_mismatch takes the expected count first and the actual one second: three rows, two
  // scales.
  EXPECT_EQ(r.error(), NnError::shape_mismatch(3, 2));
  // With the right count the environment is what fails.
  auto s = TernaryLinear::with_row_scales(cpu(), trits, 3, 10, {1.0f, 2.0f, 3.0f});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind, NnError::Kind::Backend);
}

TEST(TernaryLinear, ConstructionFailures) {
  const ScopedWeightsEnv env(std::nullopt);
  auto short_trits = TernaryLinear::create(cpu(), random_trits(5, 3), 2, 3, 1.0f);
  ASSERT_FALSE(short_trits);
  EXPECT_EQ(short_trits.error(), NnError::shape_mismatch(6, 5));

  // 2^40 x 2^40 does not fit in 64 bits. The expected count is then reported as the largest 64-bit
  // value, not as a wrapped product that might happen to match.
  auto overflow = TernaryLinear::create(cpu(), random_trits(4, 3), std::uint64_t{1} << 40, std::uint64_t{1} << 40,
                                        1.0f);
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error(), NnError::shape_mismatch(std::numeric_limits<std::uint64_t>::max(), 4));

  std::vector<Trit> bad = random_trits(2 * 8, 4);
  // Index 9 is column 1 of the second row. The element count is right, so only the check of the
  // values can reject it.
  bad[9] = 2;
  auto not_ternary = TernaryLinear::create(cpu(), bad, 2, 8, 1.0f);
  ASSERT_FALSE(not_ternary);
  EXPECT_EQ(not_ternary.error().kind, NnError::Kind::Backend);
  EXPECT_EQ(not_ternary.error().message(), "backend error: decoded value 2 outside ternary range")
      << not_ternary.error().message();
}

TEST(TernaryLinear, ZeroColumnsPackNothing) {
  const ScopedWeightsEnv env(std::nullopt);
  auto l = TernaryLinear::create(cpu(), {}, 4, 0, 0.5f);
  ASSERT_TRUE(l) << error_text(l);
  EXPECT_EQ(l->buffer()->len_bytes(), 0u);
  // The single scale given to create is held as one scale per row, even though there are no
  // columns to multiply.
  ASSERT_EQ(l->row_scales().size(), 4u);
  // The 9.0 fill shows that forward really writes the zeros: with no columns each sum is empty,
  // yet all 2 x 4 outputs must be set.
  std::vector<float> out(2 * 4, 9.0f);
  ASSERT_TRUE(l->forward(cpu(), {}, 2, out));
  for (float v : out) EXPECT_EQ(bits(v), bits(0.0f));
}

// The scale inside each block is always 1.0, 0x3C00 in half precision, because the row scales are
// kept apart from the packed bytes. Unpacking must give back the trits for both formats.
TEST(TernaryLinear, PackedBlocksCarryUnitScalesAndDecodeToTheTrits) {
  for (const TernaryFormat format : {TernaryFormat::Tq1_0, TernaryFormat::Tq2_0}) {
    // 300 columns fill one block of 256 and 44 places of a second, so the partly filled last block
    // is tested as well.
    const std::uint64_t rows = 3, cols = 300, blocks = 2;
    const std::uint64_t block = format == TernaryFormat::Tq1_0 ? 54 : 66;
    const auto trits = random_trits(rows * cols, 5);
    auto packed = TernaryLinear::pack_rows(trits, rows, cols, format);
    ASSERT_TRUE(packed) << error_text(packed);
    ASSERT_EQ(packed->size(), rows * blocks * block);
    for (std::uint64_t j = 0; j < rows; ++j) {
      // Each row starts on a block boundary, so row j begins at j x 2 x block bytes and can be
      // unpacked on its own.
      std::span<const std::uint8_t> row(packed->data() + j * blocks * block, blocks * block);
      std::vector<Trit> decoded(cols);
      std::vector<std::uint16_t> scales(blocks);
      auto r = format == TernaryFormat::Tq1_0 ? unpack_tq1_0_row(row, decoded, scales)
                                               : unpack_tq2_0_row(row, decoded, scales);
      ASSERT_TRUE(r);
      EXPECT_EQ(decoded, std::vector<Trit>(trits.begin() + j * cols, trits.begin() + (j + 1) * cols));
      EXPECT_EQ(scales, (std::vector<std::uint16_t>{0x3C00, 0x3C00}));
    }
    // No rows pack into no bytes, and the width alone sizes nothing.
    auto none = TernaryLinear::pack_rows({}, 0, std::uint64_t{1} << 40, format);
    ASSERT_TRUE(none) << error_text(none);
    EXPECT_TRUE(none->empty());
  }
}

// ---- TernaryLinear retained checks ----

struct FakeBuffer final : DeviceBuffer {
  // The reported length is all this buffer has; there is no memory behind it. That is enough for
  // the retained checks, which compare lengths only.
  std::uint64_t len = 0;
  std::uint64_t len_bytes() const override { return len; }
  // Gives its own type and not that of a backend's buffer. Forward is expected to refuse such a
  // buffer with a Backend error.
  const std::type_info& concrete_type() const override { return typeid(FakeBuffer); }
};

std::unique_ptr<DeviceBuffer> fake_buffer(std::uint64_t len) {
  auto b = std::make_unique<FakeBuffer>();
  b->len = len;
  return b;
}

// from_parts returns a layer without checking its parts, so each case can hold a broken
// combination and leave it to validate_retained_geometry to find it.
TEST(TernaryLinear, RetainedGeometryChecksInOrder) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::vector<float> scales;
    std::uint64_t buffer_len, rows, cols;
    TernaryFormat format;
    std::optional<NnError> error;
  };
  // Two rows of two blocks need 264 bytes with 66-byte blocks and 216 with 54-byte ones. The last
  // two cases use the largest width: no rows need no bytes, but 1024 rows overflow. One such row
  // takes 2^56 blocks, about 2^62 bytes, which still fits, so the row count is what pushes the
  // size over the limit and makes the expected length the largest 64-bit value.
  const std::vector<Case> cases = {
      {{1, 1}, 264, 2, 300, TernaryFormat::Tq2_0, std::nullopt},
      {{1, 1}, 216, 2, 300, TernaryFormat::Tq1_0, std::nullopt},
      {{1}, 264, 2, 300, TernaryFormat::Tq2_0, NnError::shape_mismatch(2, 1)},
      {{1, 1}, 264, 2, 300, TernaryFormat::I2sInt8,
       NnError::backend("TernaryLinear retained an unsupported packed format")},
      {{1, 1}, 265, 2, 300, TernaryFormat::Tq2_0, NnError::shape_mismatch(264, 265)},
      {{1, 1}, 264, 2, 300, TernaryFormat::Tq1_0, NnError::shape_mismatch(216, 264)},
      {{}, 0, 0, kMax, TernaryFormat::Tq2_0, std::nullopt},
      {std::vector<float>(1 << 10), 7, 1 << 10, kMax, TernaryFormat::Tq2_0, NnError::shape_mismatch(kMax, 7)},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const auto l = TernaryLinear::from_parts(c.scales, fake_buffer(c.buffer_len), c.rows, c.cols, c.format);
    const auto r = l.validate_retained_geometry();
    if (c.error) {
      ASSERT_FALSE(r) << i;
      EXPECT_EQ(r.error(), *c.error) << i << ": " << r.error().message();
    } else {
      EXPECT_TRUE(r) << i << ": " << error_text(r);
    }
  }
}

TEST(TernaryLinear, RetainedParametersRejectNonFiniteScales) {
  for (const float bad : {std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                          std::numeric_limits<float>::quiet_NaN()}) {
    const auto l = TernaryLinear::from_parts({1.0f, bad}, fake_buffer(264), 2, 300, TernaryFormat::Tq2_0);
    // The geometry check does not look at the scale values; only the parameter check does.
    EXPECT_TRUE(l.validate_retained_geometry());
    const auto r = l.validate_retained_parameters();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "backend error: ternary projection scales contain a non-finite value");
  }
  // The geometry is checked first.
  const auto both = TernaryLinear::from_parts({std::numeric_limits<float>::infinity()}, fake_buffer(264), 2, 300,
                                              TernaryFormat::Tq2_0);
  EXPECT_EQ(both.validate_retained_parameters().error(), NnError::shape_mismatch(2, 1));
  // The limit is finiteness alone: the largest float and negative zero are both accepted.
  const auto fine = TernaryLinear::from_parts({std::numeric_limits<float>::max(), -0.0f}, fake_buffer(264), 2, 300,
                                              TernaryFormat::Tq2_0);
  EXPECT_TRUE(fine.validate_retained_parameters());
}

// ---- TernaryLinear forward ----

// The product as defined, from the test's own trits: levels from the shared quantiser, the
// signed sum in ascending k, then (row scale × sum) × activation scale.
std::vector<float> ternary_reference(const std::vector<Trit>& w, const std::vector<float>& row_scales,
                                     const std::vector<float>& x, std::uint64_t n, std::uint64_t rows,
                                     std::uint64_t cols) {
  std::vector<float> q(n * cols), s(n);
  // EXPECT is used because ASSERT cannot be used in a function that returns a value.
  EXPECT_TRUE(ops::quantize_activation_int8(x, n, cols, q, s));
  std::vector<float> y(n * rows);
  for (std::uint64_t i = 0; i < n; ++i) {
    for (std::uint64_t j = 0; j < rows; ++j) {
      // The levels are whole numbers of at most 127 in size, so even 700 columns sum to at most
      // 88900, far below the 2^24 up to which a float holds whole numbers exactly. A packed kernel
      // may therefore add in another order and still match bit for bit.
      float sum = 0.0f;
      for (std::uint64_t k = 0; k < cols; ++k) {
        if (w[j * cols + k] == 1) sum = sum + q[i * cols + k];
        if (w[j * cols + k] == -1) sum = sum - q[i * cols + k];
      }
      // The grouping matters, since each product rounds: multiplying sum by the activation scale
      // first could change the last bit.
      y[i * rows + j] = (row_scales[j] * sum) * s[i];
    }
  }
  return y;
}

TEST(TernaryLinear, ForwardMatchesTheDefinitionBitwiseUnderBothFormats) {
  struct Shape {
    std::uint64_t n, rows, cols;
  };
  for (const char* env_value : {"tq1", "tq2"}) {
    const ScopedWeightsEnv env(std::string{env_value});
    // The widths cover a partly filled block (300 and 700), exactly one block (256) and a single
    // column. With n = 0 there is nothing to compare, so that shape only checks that the call
    // succeeds.
    for (const Shape s : {Shape{1, 5, 300}, Shape{3, 17, 256}, Shape{4, 9, 1}, Shape{2, 33, 700}, Shape{0, 4, 64}}) {
      // The seed depends on the shape alone, so both formats pack the same trits.
      const auto w = random_trits(s.rows * s.cols, static_cast<std::uint32_t>(s.rows * 31 + s.cols));
      const auto scales = random_floats(s.rows, 9, 0.01f, 2.0f);
      auto x = random_floats(s.n * s.cols, 10);
      // Clears the second activation row, which exists only when n is at least 2.
      if (s.n > 1) std::fill(x.begin() + s.cols, x.begin() + 2 * s.cols, 0.0f);  // an all-zero row
      auto l = TernaryLinear::with_row_scales(cpu(), w, s.rows, s.cols, scales);
      ASSERT_TRUE(l) << error_text(l);
      ASSERT_TRUE(l->validate_retained_parameters());
      std::vector<float> y(s.n * s.rows, 7.0f);
      const auto r = l->forward(cpu(), x, s.n, y);
      ASSERT_TRUE(r) << error_text(r);
      const auto want = ternary_reference(w, scales, x, s.n, s.rows, s.cols);
      for (std::size_t i = 0; i < y.size(); ++i) {
        ASSERT_EQ(bits(y[i]), bits(want[i])) << env_value << " n=" << s.n << " rows=" << s.rows << " at " << i;
      }
    }
  }
}

// The input is checked before the output, and a row count whose product overflows reports the
// largest 64-bit value as the expected size.
TEST(TernaryLinear, ForwardShapeErrorsComeBeforeAnyWrite) {
  const ScopedWeightsEnv env(std::nullopt);
  auto l = TernaryLinear::create(cpu(), random_trits(4 * 10, 11), 4, 10, 1.0f);
  ASSERT_TRUE(l);
  std::vector<float> x(2 * 10, 1.0f), y(2 * 4, 5.0f);
  std::vector<float> short_x(19), short_y(7, 5.0f);
  EXPECT_EQ(l->forward(cpu(), short_x, 2, y).error(), NnError::shape_mismatch(20, 19));
  EXPECT_EQ(l->forward(cpu(), x, 2, short_y).error(), NnError::shape_mismatch(8, 7));
  EXPECT_EQ(l->forward(cpu(), x, std::numeric_limits<std::uint64_t>::max(), y).error(),
            NnError::shape_mismatch(std::numeric_limits<std::uint64_t>::max(), 20));
  // y was passed to the first and third failing calls, so its fill of 5.0 must have survived both.
  for (float v : y) EXPECT_EQ(v, 5.0f);
  // A buffer that is not the backend's fails inside the product with the backend's text.
  const auto foreign = TernaryLinear::from_parts({1, 1, 1, 1}, fake_buffer(4 * 66), 4, 10, TernaryFormat::Tq2_0);
  const auto r = foreign.forward(cpu(), x, 2, y);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, NnError::Kind::Backend);
}

// ---- Q2Linear ----

struct Q2Block {
  // Half-precision bits, not a float, so tests can set either signed zero exactly.
  std::uint16_t scale;
  // A code c stands for the weight c - 1, so 0, 1 and 2 mean -1, 0 and 1.
  std::vector<int> codes;  // 64 codes 0..3
};

// Writes each block as 18 bytes: the scale with its low byte first, then 16 bytes of four codes
// each, the first code in the lowest two bits. Codes 2, 0, 1, 2 become 2 + 0 + 16 + 128 = 146, or
// 0x92.
std::vector<std::uint8_t> q2_bytes(const std::vector<Q2Block>& blocks) {
  std::vector<std::uint8_t> out;
  for (const auto& b : blocks) {
    out.push_back(static_cast<std::uint8_t>(b.scale & 0xff));
    out.push_back(static_cast<std::uint8_t>(b.scale >> 8));
    for (int t = 0; t < 16; ++t) {
      std::uint8_t byte = 0;
      for (int s = 0; s < 4; ++s) byte |= static_cast<std::uint8_t>(b.codes[4 * t + s] << (2 * s));
      out.push_back(byte);
    }
  }
  return out;
}

// Fills the struct directly and checks nothing, so tests can pass a wrong byte count and see the
// layer's own checks reject it.
Q2Linear q2_linear(std::vector<std::uint8_t> bytes, std::uint64_t rows, std::uint64_t cols,
                   std::optional<float> uniform = std::nullopt) {
  return Q2Linear{uniform, std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes)), rows, cols};
}

// Draws codes 0 to 2 only, and scales far enough from zero that no block is skipped by accident. A
// fixed scale saves the draw from the generator, so the same seed then yields different codes.
std::vector<Q2Block> random_q2_blocks(std::uint64_t count, std::uint32_t seed,
                                      std::optional<std::uint16_t> fixed = {}) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> code(0, 2);
  std::uniform_real_distribution<float> scale(0.01f, 1.5f);
  std::vector<Q2Block> blocks(count);
  for (auto& b : blocks) {
    b.scale = fixed ? *fixed : f32_to_f16_bits(scale(rng));
    b.codes.resize(64);
    for (int& c : b.codes) c = code(rng);
  }
  return blocks;
}

// The definition written from the test's own blocks.
std::vector<float> q2_reference(const std::vector<Q2Block>& blocks, std::optional<float> uniform,
                                const std::vector<float>& x, std::uint64_t n, std::uint64_t rows, std::uint64_t cols) {
  std::vector<float> q(n * cols), s(n);
  EXPECT_TRUE(ops::quantize_activation_int8(x, n, cols, q, s));
  // Assumes that cols is a multiple of 64, as it is in every caller.
  const std::uint64_t per_row = cols / 64;
  std::vector<float> y(n * rows);
  for (std::uint64_t i = 0; i < n; ++i) {
    for (std::uint64_t j = 0; j < rows; ++j) {
      float total = 0.0f, raw = 0.0f;
      for (std::uint64_t b = 0; b < per_row; ++b) {
        const auto& blk = blocks[j * per_row + b];
        // The mask drops the sign bit, so 0x0000 and 0x8000 both skip the block. This also matters
        // with a uniform scale, where the block's own scale is otherwise unused and its codes
        // would still be counted.
        if ((blk.scale & 0x7fff) == 0) continue;
        float sum = 0.0f;
        for (int e = 0; e < 64; ++e) sum = sum + q[i * cols + 64 * b + e] * static_cast<float>(blk.codes[e] - 1);
        // A uniform scale is applied once to the sum over all blocks. Without one, each block sum
        // is scaled before it is added, and the two ways can round differently.
        if (uniform) {
          raw = raw + sum;
        } else {
          total = total + sum * f16_bits_to_f32(blk.scale);
        }
      }
      if (uniform) total = raw * *uniform;
      y[i * rows + j] = total * s[i];
    }
  }
  return y;
}

// The size is checked first, so the loop cannot run past either vector. A failed ASSERT leaves
// only this helper; the calling test goes on.
void expect_bitwise(const std::vector<float>& got, const std::vector<float>& want, const std::string& label) {
  ASSERT_EQ(got.size(), want.size()) << label;
  for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(bits(got[i]), bits(want[i])) << label << " at " << i;
}

TEST(Q2Linear, ForwardMatchesTheDefinitionBitwise) {
  struct Case {
    std::uint64_t n, rows, cols;
    bool uniform;
  };
  for (const Case c :
       {Case{1, 7, 64, false}, Case{3, 13, 320, false}, Case{2, 40, 1024, true}, Case{5, 3, 128, true}}) {
    const float u = 0.3f;
    // In the uniform cases each block carries u rounded to half precision, while the layer
    // receives the unrounded u separately.
    const auto blocks = random_q2_blocks(c.rows * c.cols / 64, static_cast<std::uint32_t>(c.rows + c.cols),
                                         c.uniform ? std::optional<std::uint16_t>(f32_to_f16_bits(u)) : std::nullopt);
    const std::optional<float> uniform = c.uniform ? std::optional<float>(u) : std::nullopt;
    const auto l = q2_linear(q2_bytes(blocks), c.rows, c.cols, uniform);
    auto x = random_floats(c.n * c.cols, 12);
    const auto want = q2_reference(blocks, uniform, x, c.n, c.rows, c.cols);
    // The result must not depend on how the work is split, so one expected vector serves all three
    // worker counts. The fast path and forward_reference are both held to it.
    for (const std::size_t workers : {1u, 2u, 8u}) {
      const ScopedParallelWorkers pool(workers);
      std::vector<float> y(c.n * c.rows, 3.0f), y_ref(c.n * c.rows, 3.0f);
      ASSERT_TRUE(l.forward(x, c.n, y));
      ASSERT_TRUE(l.forward_reference(x, c.n, y_ref));
      expect_bitwise(y, want, "fast, workers " + std::to_string(workers));
      expect_bitwise(y_ref, want, "reference");
    }
  }
}

TEST(Q2Linear, BlockWithSignedZeroScaleIsSkippedWhateverItsCodes) {
  for (const std::uint16_t zero : {std::uint16_t{0x0000}, std::uint16_t{0x8000}}) {
    std::vector<Q2Block> blocks = random_q2_blocks(2, 13);
    blocks[0].scale = zero;
    // If the block were counted, its 64 weights of 1 at level 127 would add 8128 to the sum.
    std::fill(blocks[0].codes.begin(), blocks[0].codes.end(), 2);  // would add every value
    std::fill(blocks[1].codes.begin(), blocks[1].codes.end(), 1);  // contributes zero
    // Sets a single weight of 1 at column 64 + 5 = 69, so the answer can be worked out by hand.
    blocks[1].codes[5] = 2;
    blocks[1].scale = f32_to_f16_bits(0.5f);
    // The uniform value equals the scale of the second block, so both modes must give the same
    // result and share one expectation.
    for (const std::optional<float> uniform : {std::optional<float>(), std::optional<float>(0.5f)}) {
      const auto l = q2_linear(q2_bytes(blocks), 1, 128, uniform);
      std::vector<float> x(128, 1.0f);
      x[64 + 5] = 0.25f;
      std::vector<float> y(1);
      ASSERT_TRUE(l.forward(x, 1, y));
      // Levels: 127 everywhere, rint(0.25 × 127) = 32 at column 69; only that one counts.
      EXPECT_EQ(bits(y[0]), bits((32.0f * 0.5f) * (1.0f / 127.0f))) << zero;
    }
  }
}

TEST(Q2Linear, UniformScaleMultipliesTheRawTotalByTheUnroundedValue) {
  const float u = 0.3f;
  const std::uint16_t rounded_bits = f32_to_f16_bits(u);
  const float rounded = f16_bits_to_f32(rounded_bits);
  // The test needs a scale that half precision cannot hold. With 0.5 the rounded and unrounded
  // values would be equal and nothing would be shown.
  ASSERT_NE(rounded, u);
  std::vector<Q2Block> blocks = random_q2_blocks(4, 14, rounded_bits);
  const auto l = q2_linear(q2_bytes(blocks), 1, 256, u);
  const auto x = random_floats(256, 15);
  std::vector<float> q(256), s(1);
  ASSERT_TRUE(ops::quantize_activation_int8(x, 1, 256, q, s));
  // Computes both candidates from the same levels: raw is scaled once at the end by u, per_block
  // is scaled block by block with the rounded value.
  float raw = 0.0f, per_block = 0.0f;
  for (int b = 0; b < 4; ++b) {
    float sum = 0.0f;
    for (int e = 0; e < 64; ++e) sum = sum + q[64 * b + e] * static_cast<float>(blocks[b].codes[e] - 1);
    raw = raw + sum;
    per_block = per_block + sum * rounded;
  }
  std::vector<float> y(1);
  ASSERT_TRUE(l.forward(x, 1, y));
  EXPECT_EQ(bits(y[0]), bits((raw * u) * s[0]));
  // Guards the test data. If a new seed made both rules agree, the line above would pass without
  // proving which one forward uses.
  EXPECT_NE(bits(y[0]), bits(per_block * s[0])) << "the data must tell the two rules apart";
}

TEST(Q2Linear, AllZeroActivationRowGivesPositiveZero) {
  const auto blocks = random_q2_blocks(3 * 2, 16);
  std::vector<Q2Block> negative = blocks;
  // A negative scale turns a zero block sum into -0.0. The total still starts at +0.0, and +0.0
  // plus -0.0 is +0.0, so the sign must not reach the output.
  for (auto& b : negative) b.scale = static_cast<std::uint16_t>(b.scale | 0x8000);  // negative scales
  for (const auto& bs : {blocks, negative}) {
    const auto l = q2_linear(q2_bytes(bs), 3, 128);
    std::vector<float> x(2 * 128, 0.0f);
    // Makes the second row non-zero, so the zero row is handled next to an ordinary one in the
    // same call. Only the three outputs of the first row are checked.
    x[128 + 3] = -1.0f;
    std::vector<float> y(2 * 3, 9.0f);
    ASSERT_TRUE(l.forward(x, 2, y));
    for (int j = 0; j < 3; ++j) EXPECT_EQ(bits(y[j]), 0u) << j;
  }
}

// The first row holds a NaN, the second an infinity and the third only finite values. Forward has
// to agree bit for bit with forward_reference and with the written definition on all three rows.
TEST(Q2Linear, NonFiniteActivationsTakeTheDefinedWalk) {
  const auto blocks = random_q2_blocks(4 * 2, 17);
  const auto l = q2_linear(q2_bytes(blocks), 4, 128);
  auto x = random_floats(3 * 128, 18);
  x[7] = std::numeric_limits<float>::quiet_NaN();
  x[128 + 100] = std::numeric_limits<float>::infinity();
  std::vector<float> y(3 * 4), want(3 * 4);
  ASSERT_TRUE(l.forward(x, 3, y));
  ASSERT_TRUE(l.forward_reference(x, 3, want));
  expect_bitwise(y, want, "non-finite rows");
  expect_bitwise(y, q2_reference(blocks, std::nullopt, x, 3, 4, 128), "definition");
}

TEST(Q2Linear, ShapeChecksInOrder) {
  const auto blocks = q2_bytes(random_q2_blocks(2 * 3, 19));
  std::vector<std::uint8_t> one_more = blocks;
  one_more.push_back(0);
  const auto extra = q2_linear(one_more, 2, 192);
  // Two rows of three 18-byte blocks need 108 bytes, and one extra byte is already an error: the
  // length must match exactly.
  EXPECT_EQ(extra.validate_retained_geometry().error(), NnError::shape_mismatch(2 * 3 * 18, 2 * 3 * 18 + 1));
  std::vector<float> x(192), y(2);
  // Forward repeats the geometry check, so x and y of the right size do not hide the wrong byte
  // count.
  EXPECT_EQ(extra.forward(x, 1, y).error(), NnError::shape_mismatch(108, 109));

  const auto l = q2_linear(blocks, 2, 192);
  EXPECT_TRUE(l.validate_retained_geometry());
  std::vector<float> short_x(191), short_y(1);
  // Input and output are both too short here, and the input error is the one reported.
  EXPECT_EQ(l.forward(short_x, 1, short_y).error(), NnError::shape_mismatch(192, 191));
  EXPECT_EQ(l.forward(x, 1, short_y).error(), NnError::shape_mismatch(2, 1));
  // Nothing was written, and no rows mean no output at all.
  std::vector<float> none;
  EXPECT_TRUE(l.forward({}, 0, none));
  // A null byte pointer counts as a length of 0, so one row of 64 columns reports 18 bytes
  // expected and none present.
  const Q2Linear empty{std::nullopt, nullptr, 1, 64};
  EXPECT_EQ(empty.validate_retained_geometry().error(), NnError::shape_mismatch(18, 0));
}

}  // namespace
}  // namespace quarvel
