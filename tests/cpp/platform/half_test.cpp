#include "platform/half.hpp"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include <gtest/gtest.h>

namespace quarvel {
namespace {

TEST(Half, EveryHalfRoundTripsThroughF32) {
  for (std::uint32_t h = 0; h < 0x10000; ++h) {
    const auto bits = static_cast<std::uint16_t>(h);
    const float f = f16_bits_to_f32(bits);
    if (std::isnan(f)) {
      EXPECT_EQ(f32_to_f16_bits(f) & 0x7e00u, 0x7e00u) << h;
      continue;
    }
    EXPECT_EQ(f32_to_f16_bits(f), bits) << h;
  }
}

TEST(Half, RoundsToNearestEvenIncludingSubnormalsAndOverflow) {
  struct Case {
    double in;
    std::uint16_t out;
  } cases[] = {
      {1.0, 0x3c00},
      {65504.0, 0x7bff},
      {65519.99, 0x7bff},
      {65520.0, 0x7c00},  // halfway to the next binade rounds to even: infinity
      {std::ldexp(1.0, -24), 0x0001},
      {std::ldexp(1.0, -25), 0x0000},  // halfway between 0 and the least subnormal: even is 0
      {std::ldexp(1.5, -25), 0x0001},
      {std::ldexp(3.0, -25), 0x0002},  // 1.5 least subnormals: ties to even gives 2
      {1.0 + std::ldexp(1.0, -11), 0x3c00},   // tie, even mantissa stays
      {1.0 + std::ldexp(3.0, -11), 0x3c02},   // tie, odd mantissa rounds up
      {-0.0, 0x8000},
      {1e-300, 0x0000},
      {-std::numeric_limits<double>::infinity(), 0xfc00},
  };
  for (const auto& c : cases) EXPECT_EQ(f64_to_f16_bits(c.in), c.out) << c.in;
  // f64 rounds once: 1 + 2^-11 + 2^-40 is above the tie, though as f32 it would be a tie.
  EXPECT_EQ(f64_to_f16_bits(1.0 + std::ldexp(1.0, -11) + std::ldexp(1.0, -40)), 0x3c01);
}

TEST(Bfloat16, RoundsToNearestEven) {
  EXPECT_EQ(f32_to_bf16_bits(1.0f), 0x3f80);
  EXPECT_EQ(f32_to_bf16_bits(std::bit_cast<float>(0x3f808000u)), 0x3f80);  // tie to even
  EXPECT_EQ(f32_to_bf16_bits(std::bit_cast<float>(0x3f818000u)), 0x3f82);
  EXPECT_EQ(bf16_bits_to_f32(0xc000), -2.0f);
  EXPECT_TRUE(std::isnan(bf16_bits_to_f32(f32_to_bf16_bits(std::nanf("")))));
}

}  // namespace
}  // namespace quarvel
