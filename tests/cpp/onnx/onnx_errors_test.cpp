/*
 * Pins the wording of the ONNX error types and the arithmetic of the DeltaNet geometry. The error
 * tests build values directly and compare the printed text, so a changed phrase or a swapped
 * number fails here. The geometry tests go through create, or through dimensions on a geometry
 * built by hand, and both must refuse the same faults with the same words. The helper geometry
 * turns a create result into text, "<ok>" on success, so one table holds accepted and refused
 * inputs.
 */
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "support/error_text.hpp"

#include "onnx/lib/onnx_ternary_error.hpp"
#include "onnx/lib/qwen_deltanet_geometry.hpp"
#include "onnx/onnx_op/onnx_kernel_error.hpp"

namespace quarvel {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Each row compares the whole message, so the order of the arguments is pinned too:
// packed_length(131, 132) must print 131 as the length found and 132 as the expected one.
TEST(OnnxTernaryError, EveryVariantPrintsItsText) {
  using E = OnnxTernaryError;
  const std::pair<E, const char*> cases[] = {
      {E::unsupported_format(TernaryFormat::I2sInt8), "quarvel-onnx: unsupported ternary format I2sInt8"},
      {E::packed_length(131, 132), "quarvel-onnx: packed weights len 131 != expected 132"},
      {E::activation_length(5, 6), "quarvel-onnx: activation len 5 != expected 6 (m*k)"},
      {E::unpack("row 3: x"), "quarvel-onnx: unpack: row 3: x"},
      {E::mpgemm("buffer length mismatch: expected 1, got 2"),
       "quarvel-onnx: mpgemm: buffer length mismatch: expected 1, got 2"},
      {E::overflow("token element count"), "quarvel-onnx: token element count overflows addressable memory"},
      {E::invalid_scale(4), "quarvel-onnx: scale 4 must be finite and nonnegative"},
      {E::token_shape(6, 5), "quarvel-onnx: token shape contains 6 elements, got 5 token IDs"},
      {E::token_out_of_range(-1, 2, 7), "quarvel-onnx: token -1 at flat position 2 is outside vocabulary 0..7"},
      {E::kv_geometry("n_head 6 is not divisible by n_kv_head 4"),
       "quarvel-onnx: invalid KV attention geometry: n_head 6 is not divisible by n_kv_head 4"},
      {E::kv_length("q", 3, 4), "quarvel-onnx: KV attention q has 3 elements, expected 4"},
      {E::kv_non_finite("v_cache", 10), "quarvel-onnx: KV attention v_cache[10] must be finite"},
      {E::drav_operand("tile 5 encodes 4 planes"), "quarvel-onnx: invalid DRAV V2 operand: tile 5 encodes 4 planes"},
      {E::drav_activation(7), "quarvel-onnx: DRAV V2 activation[7] must be finite"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.message(), text);
  // A second format shows that the printed name follows the argument.
  EXPECT_EQ(E::unsupported_format(TernaryFormat::Tq1_0).message(), "quarvel-onnx: unsupported ternary format Tq1_0");
}

TEST(OnnxKernelError, ShapesPrintBracketed) {
  const std::int64_t shape[] = {1, 2, 3};
  const std::uint64_t expected[] = {48, 128, 128};
  EXPECT_EQ(OnnxKernelError::shape_text(shape), "[1, 2, 3]");
  // A shape without elements still prints its brackets, with no separator.
  EXPECT_EQ(OnnxKernelError::shape_text(std::span<const std::int64_t>()), "[]");
  EXPECT_EQ(OnnxKernelError::shape_text(expected), "[48, 128, 128]");
  const std::int64_t negative[] = {-1, 4};
  EXPECT_EQ(OnnxKernelError::shape_text(negative), "[-1, 4]");
}

std::string geometry(std::uint64_t k, std::uint64_t nk, std::uint64_t nv, std::uint64_t dk, std::uint64_t dv) {
  return testing::error_text(QwenDeltaNetGeometry::create(k, nk, nv, dk, dv));
}

TEST(QwenDeltaNetGeometry, PinnedGeometryDimensions) {
  const auto g = QwenDeltaNetGeometry::create(4, 16, 48, 128, 128);
  ASSERT_TRUE(g);
  EXPECT_EQ(*g, (QwenDeltaNetGeometry{4, 16, 48, 128, 128}));
  const auto d = g->dimensions();
  ASSERT_TRUE(d);
  // Key width is 16 × 128 = 2048 and value width 48 × 128 = 6144. Convolution width is 2 × 2048 +
  // 6144 = 10240, its state 4 × 10240 = 40960, and the recurrent state 48 × 128 × 128 = 786432.
  EXPECT_EQ(*d, (QwenDeltaNetDimensions{2048, 6144, 10240, 40960, 786432}));
}

// The seven tests in order, each overflow met from both sides: the largest value that
// still fits passes that test (and fails only a later one, or none).
TEST(QwenDeltaNetGeometry, TestsInOrderWithEachOverflowFromBothSides) {
  // Doubling half gives 2^64 - 2, so a value width of 1 lands exactly on kMax and fits. With half
  // + 1 the doubling itself reaches 2^64 and overflows.
  const std::uint64_t half = kMax / 2;  // 2^63 - 1
  struct Case {
    std::uint64_t k, nk, nv, dk, dv;
    const char* text;
  };
  // Order matters most for a zero nk: the zero test must come before the divisibility test, which
  // would otherwise divide by zero.
  const Case cases[] = {
      {0, 1, 1, 1, 1, "DeltaNet geometry dimensions must be nonzero"},
      {1, 1, 1, 1, 0, "DeltaNet geometry dimensions must be nonzero"},
      // Zero wins over divisibility.
      {1, 0, 3, 1, 1, "DeltaNet geometry dimensions must be nonzero"},
      {4, 16, 40, 128, 128, "DeltaNet num_value_heads must be divisible by num_key_heads"},
      // Divisibility wins over every overflow.
      {1, 2, 3, kMax, kMax, "DeltaNet num_value_heads must be divisible by num_key_heads"},
      // key_width = nk × dk.
      {1, 1, 1, kMax, 1, "DeltaNet convolution width overflow"},
      {1, 2, 2, kMax / 2 + 1, 1, "DeltaNet key width overflow"},
      // value_width = nv × dv.
      {1, 1, 1, 1, kMax / 2, "<ok>"},
      {1, 1, 2, 1, kMax / 2 + 1, "DeltaNet value width overflow"},
      // The doubling of key_width, then the addition.
      {1, 1, 1, half, 1, "<ok>"},
      {1, 1, 1, half + 1, 1, "DeltaNet convolution width overflow"},
      {1, 1, 1, 1, kMax - 2, "<ok>"},
      {1, 1, 1, 1, kMax - 1, "DeltaNet convolution width overflow"},
      // conv_state_len = conv_width × K.
      {2, 1, 1, 1, kMax / 2 - 2, "<ok>"},
      {2, 1, 1, 1, kMax / 2 - 1, "DeltaNet convolution state overflow"},
      // recurrent_state_len = nv × dk × dv, both products.
      {1, 1, 1, std::uint64_t{1} << 31, std::uint64_t{1} << 31, "<ok>"},
      {1, 1, 2, std::uint64_t{1} << 31, std::uint64_t{1} << 31, "<ok>"},
      {1, 1, 4, std::uint64_t{1} << 31, std::uint64_t{1} << 31, "DeltaNet recurrent state overflow"},
      {1, 1, std::uint64_t{1} << 32, std::uint64_t{1} << 30, 1, "<ok>"},
      {1, 1, std::uint64_t{1} << 32, std::uint64_t{1} << 32, 1, "DeltaNet recurrent state overflow"},
  };
  // Many rows share a message, so a failure also prints the five inputs to tell which row broke.
  for (const Case& c : cases) {
    EXPECT_EQ(geometry(c.k, c.nk, c.nv, c.dk, c.dv), c.text) << c.k << " " << c.nk << " " << c.nv << " " << c.dk
                                                             << " " << c.dv;
  }
}

TEST(QwenDeltaNetGeometry, DimensionsRepeatTheTestsOnAnAssembledGeometry) {
  // Built without create, so no test has run on it yet. 40 leaves a remainder of 8 when divided by
  // 16, and dimensions must find that by itself.
  const QwenDeltaNetGeometry bad{4, 16, 40, 128, 128};
  ASSERT_FALSE(bad.dimensions());
  EXPECT_EQ(bad.dimensions().error().message(), "DeltaNet num_value_heads must be divisible by num_key_heads");
  EXPECT_EQ(bad.dimensions().error().to_string(), bad.dimensions().error().message());
  // Value-initialised, so all five members are zero; dimensions must report that before it
  // divides.
  const QwenDeltaNetGeometry zero{};
  EXPECT_EQ(zero.dimensions().error().message(), "DeltaNet geometry dimensions must be nonzero");
}

}  // namespace
}  // namespace quarvel
