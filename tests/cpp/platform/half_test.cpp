/*
 * Checks the conversions among f16, bf16, f32 and f64 by their bit patterns. Hand-picked values
 * cover ties, subnormals and overflow, a stored digest covers a dense sweep, and the CPU's own
 * instruction covers all f32 patterns where F16C is present. The sweep is hashed in the order it
 * is generated, so the order of its loops is part of the expected result.
 */
#include "platform/half.hpp"

#include <bit>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_reduce.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "platform/cpu_features.hpp"
#include "platform/text.hpp"

namespace quarvel {
namespace {

TEST(Half, EveryHalfRoundTripsThroughF32) {
  for (std::uint32_t h = 0; h < 0x10000; ++h) {
    const auto bits = static_cast<std::uint16_t>(h);
    const float f = f16_bits_to_f32(bits);
    // A NaN need not keep its exact bits. The mask 0x7e00 asks for a full exponent and the quiet
    // bit, so 0x7c01 may come back as 0x7e01.
    if (std::isnan(f)) {
      EXPECT_EQ(f32_to_f16_bits(f) & 0x7e00u, 0x7e00u) << h;
      continue;
    }
    EXPECT_EQ(f32_to_f16_bits(f), bits) << h;
  }
}

TEST(Half, RoundsToNearestEvenIncludingSubnormalsAndOverflow) {
  // Halves just above 1 are 2^-10 apart, so 1 + 2^-11 is a tie between 0x3c00 and 0x3c01, and 1 +
  // 3 * 2^-11 one between 0x3c01 and 0x3c02. Results are compared as bits, which keeps -0.0 apart
  // from 0.0.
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

std::string sha256_hex(const std::vector<std::uint8_t>& bytes) {
  std::uint8_t digest[32];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  return hex_lower(digest, len);
}

// The sweep of tests/data/half/make_f16_sweep.py, converted and hashed as numpy did.
TEST(Half, MatchesNumpyOverADenseSweep) {
  std::ifstream in(std::string(QUARVEL_TEST_DATA_DIR) + "/half/f32_to_f16_sweep.txt");
  std::size_t expected_count = 0;
  std::string expected_digest;
  ASSERT_TRUE(in >> expected_count >> expected_digest);
  std::vector<std::uint32_t> bits;
  // A normal half drops the low 13 of the 23 mantissa bits, so 0x1000 is the exact tie. The
  // neighbours 0x0fff and 0x1001 fall just below and above it.
  const std::uint32_t low[] = {0x0000, 0x0001, 0x0fff, 0x1000, 0x1001, 0x1fff};
  // Exponents 100 to 145 stand for 2^-27 to 2^18, from values that vanish below the least
  // subnormal 2^-24 to values beyond the largest half. Reordering the loops would change the
  // digest.
  for (std::uint32_t sign = 0; sign < 2; ++sign)
    for (std::uint32_t exp = 100; exp < 146; ++exp)
      for (std::uint32_t high = 0; high < 1024; ++high)
        for (const std::uint32_t l : low) bits.push_back((sign << 31) | (exp << 23) | (high << 13) | l);
  // The counter has 64 bits because a 32-bit one could not reach the limit 2^32. The odd step
  // varies the low bits from sample to sample, and NaNs are left out.
  for (std::uint64_t b = 0; b < (std::uint64_t{1} << 32); b += 65521) {
    if (!std::isnan(std::bit_cast<float>(static_cast<std::uint32_t>(b)))) bits.push_back(static_cast<std::uint32_t>(b));
  }
  // A wrong count means the sweep itself differs, which the digest alone could not tell from a
  // wrong conversion.
  ASSERT_EQ(bits.size(), expected_count);
  std::vector<std::uint8_t> bytes;
  bytes.reserve(bits.size() * 2);
  for (const std::uint32_t b : bits) {
    const std::uint16_t h = f32_to_f16_bits(std::bit_cast<float>(b));
    // Low byte first on every host, so the digest does not depend on the machine's byte order.
    bytes.push_back(static_cast<std::uint8_t>(h & 0xff));
    bytes.push_back(static_cast<std::uint8_t>(h >> 8));
  }
  EXPECT_EQ(sha256_hex(bytes), expected_digest);
}

#if defined(__x86_64__)
// The attribute allows F16C instructions in this function alone, so the caller must check the CPU
// first. It reads four floats and stores only the low 8 bytes, which are four halves.
__attribute__((target("f16c"))) void hardware_f16(const float* in, std::uint16_t* out) {
  const __m128i h = _mm_cvtps_ph(_mm_loadu_ps(in), _MM_FROUND_TO_NEAREST_INT);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out), h);
}
#endif

// Every f32 bit pattern against the CPU's own conversion, NaN payloads included.
TEST(Half, MatchesF16cOnEveryF32) {
#if defined(__x86_64__)
  if (!cpu_features().f16c) GTEST_SKIP() << "the CPU has no F16C";
  constexpr std::uint64_t kChunk = std::uint64_t{1} << 20;
  // The 2^32 patterns form 4096 chunks of 2^20. Mismatches are summed and asserted once, and bad
  // continues from the value passed in because one running total may serve several ranges.
  const std::uint64_t mismatches = tbb::parallel_reduce(
      tbb::blocked_range<std::uint64_t>(0, (std::uint64_t{1} << 32) / kChunk), std::uint64_t{0},
      [](const tbb::blocked_range<std::uint64_t>& chunks, std::uint64_t bad) {
        for (std::uint64_t c = chunks.begin(); c != chunks.end(); ++c) {
          // A chunk's size is a multiple of 4, so no group of four crosses into the next chunk;
          // 64-bit arithmetic lets the last chunk end at 2^32 without wrapping.
          for (std::uint64_t b = c * kChunk; b < (c + 1) * kChunk; b += 4) {
            float in[4];
            std::uint16_t hw[4];
            for (int k = 0; k < 4; ++k) in[k] = std::bit_cast<float>(static_cast<std::uint32_t>(b + k));
            hardware_f16(in, hw);
            for (int k = 0; k < 4; ++k) bad += f32_to_f16_bits(in[k]) != hw[k];
          }
        }
        return bad;
      },
      [](std::uint64_t a, std::uint64_t b) { return a + b; });
  EXPECT_EQ(mismatches, 0u);
#else
  GTEST_SKIP() << "F16C exists only on x86-64";
#endif
}

TEST(Half, RoundTripThroughHalfKeepsHalfValues) {
  // Halves near 0.1 are 2^-14 apart: 0.1 * 16384 = 1638.4 rounds to 1638, and 1638 / 16384 is the
  // value expected here.
  EXPECT_EQ(f32_round_through_f16(0.1f), 0.0999755859375f);
  EXPECT_EQ(f32_round_through_f16(65504.0f), 65504.0f);
  EXPECT_TRUE(std::isinf(f32_round_through_f16(65520.0f)));
  EXPECT_EQ(f32_round_through_f16(1e-6f), std::ldexp(17.0f, -24));  // nearest half subnormal
  EXPECT_EQ(f32_round_through_f16(std::ldexp(1.0f, -25)), 0.0f);     // tie to even: zero
  // A value too small for any half becomes zero but keeps its sign.
  EXPECT_TRUE(std::signbit(f32_round_through_f16(-1e-9f)));
}

TEST(Bfloat16, RoundsToNearestEven) {
  EXPECT_EQ(f32_to_bf16_bits(1.0f), 0x3f80);
  EXPECT_EQ(f32_to_bf16_bits(std::bit_cast<float>(0x3f808000u)), 0x3f80);  // tie to even
  // The upper half 0x3f81 is odd and the dropped 0x8000 is exactly half a step, so the tie goes up
  // to 0x3f82.
  EXPECT_EQ(f32_to_bf16_bits(std::bit_cast<float>(0x3f818000u)), 0x3f82);
  EXPECT_EQ(bf16_bits_to_f32(0xc000), -2.0f);
  EXPECT_TRUE(std::isnan(bf16_bits_to_f32(f32_to_bf16_bits(std::nanf("")))));
}

}  // namespace
}  // namespace quarvel
