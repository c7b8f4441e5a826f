/*
 * Exercises the key/value cache through its public calls: appending rows, viewing them, truncating
 * and resetting. The tests fill rows with consecutive numbers, so a misplaced or overwritten row
 * shows up as a wrong value. They pin down how much storage is reserved as rows arrive, that a
 * refused append leaves the contents as they were, and that 64-bit products and sums are checked
 * before they can wrap.
 */
#include "nn/kv_cache.hpp"

#include <cstdint>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quarvel {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Row data that counts up by one across row boundaries: rows_of(2, 3, 6) is 6, 7, 8 and then 9,
// 10, 11.
std::vector<float> rows_of(std::uint64_t n, std::uint64_t width, float first) {
  std::vector<float> v(n * width);
  std::iota(v.begin(), v.end(), first);
  return v;
}

KvCache make(std::uint64_t max_tokens, std::uint64_t kv_heads, std::uint64_t head_dim) {
  auto cache = KvCache::try_new(max_tokens, kv_heads, head_dim);
  EXPECT_TRUE(cache);
  return std::move(*cache);
}

// The reservation is the row count rounded up to a multiple of 64, then capped at max_tokens. With
// 65 rows it is 128 under a limit of 1000 but 100 under a limit of 100, and a limit of 10 reserves
// just 10 from the first row.
TEST(KvCache, GrowsInWholeStepsOf64RowsNeverPastMaxTokens) {
  struct Step {
    std::uint64_t rows_after;
    std::size_t reserved_rows;
  };
  struct Case {
    std::uint64_t max_tokens;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {1000, {{1, 64}, {64, 64}, {65, 128}, {128, 128}, {129, 192}}},
      {100, {{1, 64}, {64, 64}, {65, 100}, {100, 100}}},
      {10, {{1, 10}, {10, 10}}},
  };
  const std::uint64_t width = 2 * 3;
  for (const auto& c : cases) {
    auto cache = make(c.max_tokens, 2, 3);
    for (const auto& step : c.steps) {
      const std::uint64_t n = step.rows_after - cache.len();
      // Continues the count where the last append stopped: with one row of width 6 held, the next
      // append starts at 6.
      const auto rows = rows_of(n, width, static_cast<float>(cache.len() * width));
      ASSERT_TRUE(cache.append(rows, rows, n));
      EXPECT_EQ(cache.len(), step.rows_after);
      // Capacities count floats, not rows, so 64 reserved rows of width 6 read as 384.
      EXPECT_EQ(cache.key_capacity(), step.reserved_rows * width) << c.max_tokens << " " << step.rows_after;
      EXPECT_EQ(cache.value_capacity(), step.reserved_rows * width);
    }
    // Every row kept its place: row i holds i × width .. i × width + width − 1.
    const auto view = cache.view();
    ASSERT_EQ(view.keys.size(), view.len * width);
    for (std::size_t i = 0; i < view.keys.size(); ++i) ASSERT_EQ(view.keys[i], static_cast<float>(i));
  }
}

TEST(KvCache, FailedAppendsChangeNothing) {
  auto cache = make(8, 1, 2);
  const auto four = rows_of(3, 2, 100.0f);
  ASSERT_TRUE(cache.append(four, four, 3));
  const auto before = std::vector<float>(cache.view().keys.begin(), cache.view().keys.end());
  struct Case {
    const char* what;
    std::vector<float> keys, values;
    std::uint64_t n;
    std::string want;
  };
  // The cache holds 3 of 8 rows of width 2. Three rows need 6 floats, so 4 are refused; six more
  // rows would make 9. In the last case n is 2^63, and 2^63 × 2 wraps to 0, which would match the
  // empty inputs if the product went unchecked.
  const Case cases[] = {
      {"keys wrong", rows_of(2, 2, 0), rows_of(2, 2, 0), 3, "shape mismatch: expected 6, got 4"},
      {"values of 3 rows beside keys of 2", rows_of(2, 2, 0), rows_of(3, 2, 0), 2, "shape mismatch: expected 4, got 6"},
      {"one row too many", rows_of(6, 2, 0), rows_of(6, 2, 0), 6, "shape mismatch: expected 8, got 9"},
      {"length overflow", {}, {}, kMax / 2 + 1, "backend error: KV-cache append length multiplication overflow"},
  };
  for (const auto& c : cases) {
    const auto r = cache.append(c.keys, c.values, c.n);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message(), c.want) << c.what;
    EXPECT_EQ(cache.len(), 3u);
    EXPECT_EQ(std::vector<float>(cache.view().keys.begin(), cache.view().keys.end()), before);
    EXPECT_EQ(cache.view().values.size(), before.size());
  }
}

TEST(KvCache, ReportsOverflowsOfTheCountsAndTheRowWidth) {
  // 2^33 × 2^31 is exactly 2^64, the smallest product that no longer fits.
  EXPECT_EQ(KvCache::try_new(1, std::uint64_t{1} << 33, std::uint64_t{1} << 31).error().message(),
            "backend error: KV-cache row-width multiplication overflow");
  // A zero-width cache holds any count of empty rows, up to the 64-bit limit.
  auto empty_rows = make(kMax, 0, 4);
  ASSERT_TRUE(empty_rows.append({}, {}, kMax));
  // One more row would wrap the length to 0; the message shows the 64-bit maximum instead of the
  // wrapped sum.
  EXPECT_EQ(empty_rows.append({}, {}, 1).error().message(), "shape mismatch: expected 18446744073709551615, got 18446744073709551615");
}

TEST(KvCache, ZeroRowsAppendNothing) {
  auto cache = make(4, 2, 2);
  ASSERT_TRUE(cache.append({}, {}, 0));
  EXPECT_EQ(cache.len(), 0u);
  // Storage is reserved by the first real row, not by construction or by an empty append.
  EXPECT_EQ(cache.key_capacity(), 0u);
  EXPECT_TRUE(cache.view().keys.empty());
}

TEST(KvCache, TruncateAndResetKeepTheReservation) {
  auto cache = make(100, 1, 1);
  const auto rows = rows_of(10, 1, 0.0f);
  ASSERT_TRUE(cache.append(rows, rows, 10));
  cache.truncate(4);
  EXPECT_EQ(cache.len(), 4u);
  EXPECT_EQ(cache.view().keys.size(), 4u);
  EXPECT_EQ(cache.view().values.back(), 3.0f);
  cache.truncate(9);  // cannot grow back
  EXPECT_EQ(cache.len(), 4u);
  cache.reset();
  EXPECT_EQ(cache.len(), 0u);
  EXPECT_TRUE(cache.view().keys.empty());
  // Ten rows had reserved one step of 64, and neither truncate nor reset gives it back.
  EXPECT_EQ(cache.key_capacity(), 64u);
  ASSERT_TRUE(cache.append(rows, rows, 10));
  EXPECT_EQ(cache.view().keys[9], 9.0f);
}

}  // namespace
}  // namespace quarvel
