/*
 * Compares overflow-checked integer helpers with the same arithmetic done in a type wide enough
 * for the exact answer. Eight-bit operands are tried exhaustively in int, while 64-bit ones are
 * sampled at edge values and judged in unsigned __int128. Further tests cover mixed operand types,
 * totals updated in place, products over vectors and two-word carry chains. The closing
 * static_asserts run some of the helpers at compile time, so a failure there stops the build.
 */
#include "platform/checked.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

namespace quarvel {
namespace {

using u128 = unsigned __int128;

// Every pair of 8-bit operands against the exact result in int: the checked value is the
// exact one exactly when that fits, and nothing otherwise.
TEST(Checked, EveryEightBitPairMatchesExactArithmetic) {
  // int holds the exact results, from 0 - 255 = -255 up to 255 * 255 = 65025, so nothing wraps
  // before the range test.
  const auto fits = [](int v) { return v >= 0 && v <= 255 ? std::optional<std::uint8_t>(v) : std::nullopt; };
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      const auto x = static_cast<std::uint8_t>(a), y = static_cast<std::uint8_t>(b);
      ASSERT_EQ(checked_add<std::uint8_t>(x, y), fits(a + b)) << a << "+" << b;
      ASSERT_EQ(checked_sub<std::uint8_t>(x, y), fits(a - b)) << a << "-" << b;
      ASSERT_EQ(checked_mul<std::uint8_t>(x, y), fits(a * b)) << a << "*" << b;
      // Zero is skipped because the expected value divides by b. Its numerator needs int: for 255
      // and 2 it is 256, giving 128, where eight bits would wrap to 0.
      if (b != 0) {
        ASSERT_EQ(ceil_div(x, y), (a + b - 1) / b) << a << "/" << b;
      }
    }
  }
}

TEST(Checked, SixtyFourBitEdgesMatchOneHundredTwentyEightBitArithmetic) {
  // Products fall on both sides of the limit: 0xffffffff squared fits, 0x100000000 squared is
  // exactly 2^64 and does not, and kU64Max / 3 times 3 is kU64Max itself.
  const std::uint64_t edges[] = {0, 1, 2, 3, 0xffffffffu, 0x100000000u,
                                 kU64Max / 3, kU64Max / 2, kU64Max - 1, kU64Max};
  for (const std::uint64_t a : edges) {
    for (const std::uint64_t b : edges) {
      // One operand is widened before the operation, since a 64-bit sum or product would already
      // have wrapped.
      const u128 sum = u128{a} + b, product = u128{a} * b;
      EXPECT_EQ(checked_add(a, b), sum > kU64Max ? std::nullopt : std::optional<std::uint64_t>(sum)) << a << "+" << b;
      EXPECT_EQ(checked_mul(a, b), product > kU64Max ? std::nullopt : std::optional<std::uint64_t>(product))
          << a << "*" << b;
      EXPECT_EQ(product_or_max(a, b), product > kU64Max ? kU64Max : static_cast<std::uint64_t>(product));
      EXPECT_EQ(checked_sub(a, b), a < b ? std::nullopt : std::optional<std::uint64_t>(a - b));
      if (b != 0) {
        EXPECT_EQ(ceil_div(a, b), static_cast<std::uint64_t>((u128{a} + b - 1) / b)) << a << "/" << b;
      }
    }
  }
}

// Operands keep their own values: a negative one is not read as a huge unsigned one.
TEST(Checked, OperandsOfOtherTypesEnterWithTheirValues) {
  // Converting -1 to unsigned first would make this kU64Max + 1, an overflow, instead of 0.
  EXPECT_EQ(checked_add(std::int64_t{-1}, std::uint64_t{1}), std::optional<std::uint64_t>(0));
  EXPECT_EQ(checked_add(std::int64_t{-2}, std::uint64_t{1}), std::nullopt);
  EXPECT_EQ(checked_mul(std::int64_t{-1}, std::uint64_t{0}), std::optional<std::uint64_t>(0));
  // Narrowing the operand to 32 bits first would turn 2^32 into 0 and give a plausible product of
  // 0.
  EXPECT_EQ(checked_mul<std::uint32_t>(std::uint64_t{1} << 32, 1u), std::nullopt);
  EXPECT_EQ(checked_mul<std::int64_t>(std::int64_t{-3}, 4), std::optional<std::int64_t>(-12));
  EXPECT_EQ(checked_cast<std::uint32_t>(std::uint64_t{1} << 32), std::nullopt);
  EXPECT_EQ(checked_cast<std::uint32_t>(std::uint64_t{0xffffffffu}), std::optional<std::uint32_t>(0xffffffffu));
  EXPECT_EQ(checked_cast<std::uint64_t>(-1), std::nullopt);
}

TEST(Checked, RunningTotalsKeepTheirValueOnOverflow) {
  std::uint64_t acc = kU64Max - 1;
  EXPECT_TRUE(checked_add_into(acc, 1u));
  EXPECT_EQ(acc, kU64Max);
  EXPECT_FALSE(checked_add_into(acc, 1u));
  EXPECT_EQ(acc, kU64Max);
  std::uint64_t product = std::uint64_t{1} << 32;
  // The product is 2^64, so a wrapped store would leave 0; the old value must survive and stay
  // usable for the next multiplication.
  EXPECT_FALSE(checked_mul_into(product, std::uint64_t{1} << 32));
  EXPECT_EQ(product, std::uint64_t{1} << 32);
  EXPECT_TRUE(checked_mul_into(product, 3u));
  EXPECT_EQ(product, std::uint64_t{3} << 32);
}

TEST(Checked, ProductOfExtents) {
  EXPECT_EQ(checked_product(std::vector<std::uint64_t>{}), std::optional<std::uint64_t>(1));
  EXPECT_EQ(checked_product(std::vector<std::uint64_t>{3, 0, kU64Max}), std::optional<std::uint64_t>(0));
  EXPECT_EQ(checked_product(std::vector<std::uint64_t>{1u << 16, 1u << 16, 1u << 16, 1u << 16}), std::nullopt);
  // The product exceeds the 32-bit element type, so the running product has to be wider than the
  // elements.
  EXPECT_EQ(checked_product(std::vector<std::uint32_t>{1u << 16, 1u << 16, 1u << 16}),
            std::optional<std::uint64_t>(std::uint64_t{1} << 48));
}

// A three-word sum and difference carried word by word equal the 128-bit ones on the low
// two words, with the carry (borrow) out of the second word in the third.
TEST(Checked, CarryAndBorrowChainsMatchWideArithmetic) {
  const std::uint64_t words[] = {0, 1, kU64Max, kU64Max - 1, 0x8000000000000000u, 12345};
  for (const std::uint64_t a0 : words) {
    for (const std::uint64_t a1 : words) {
      for (const std::uint64_t b0 : words) {
        for (const std::uint64_t b1 : words) {
          const u128 a = (u128{a1} << 64) | a0, b = (u128{b1} << 64) | b0;
          bool carry = false;
          // The two initializers run in order, so the carry out of the low words is the carry into
          // the high ones.
          const std::uint64_t s0 = add_with_carry(a0, b0, carry), s1 = add_with_carry(a1, b1, carry);
          EXPECT_EQ((u128{s1} << 64) | s0, a + b);
          // The 128-bit sum wraps modulo 2^128, and it is smaller than an operand exactly when it
          // wrapped.
          EXPECT_EQ(carry, a + b < a);
          bool borrow = false;
          const std::uint64_t d0 = sub_with_borrow(a0, b0, borrow), d1 = sub_with_borrow(a1, b1, borrow);
          EXPECT_EQ((u128{d1} << 64) | d0, a - b);
          EXPECT_EQ(borrow, a < b);
        }
      }
    }
  }
}

static_assert(checked_mul(std::uint64_t{1} << 32, std::uint64_t{1} << 31) == std::uint64_t{1} << 63);
static_assert(!checked_add(kU64Max, 1));
static_assert(ceil_div(std::uint64_t{9}, 4) == 3);

}  // namespace
}  // namespace quarvel
