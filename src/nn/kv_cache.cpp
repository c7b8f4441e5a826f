/*
 * Stores one sequence's attention keys and values as two flat float arrays that grow together, one
 * row per token. Appending validates the sizes, reserves room in both arrays, copies, and only
 * then advances the row count. Truncating and resetting shrink both arrays and the count together,
 * so between calls each array holds row count times row width values.
 */
#include "nn/kv_cache.hpp"

#include <algorithm>

#include "platform/alloc.hpp"
#include "platform/checked.hpp"
#include "platform/text.hpp"

namespace quarvel {
namespace {

constexpr std::uint64_t kGrowthRows = 64;

constexpr std::string_view kRowWidthOverflow = "KV-cache row-width multiplication overflow";
constexpr std::string_view kAppendOverflow = "KV-cache append length multiplication overflow";
constexpr std::string_view kBackingOverflow = "KV-cache backing length multiplication overflow";
constexpr std::string_view kGrowthOverflow = "KV-cache growth length multiplication overflow";
constexpr std::string_view kAllocFailed = "allocate {} KV cache for {} f32 values";

Result<void, NnError> grow(std::vector<float>& list, std::uint64_t target, std::string_view which) {
  // A retry after the value reservation failed finds the key list large enough and returns here.
  if (list.capacity() >= target) return {};
  if (const auto reserved = try_reserve_exact(list, target); !reserved) {
    return unexpected(NnError::allocation(format_message(kAllocFailed, which, target), reserved.error()));
  }
  return {};
}

}  // namespace

Result<KvCache, NnError> KvCache::try_new(std::uint64_t max_tokens, std::uint64_t kv_heads, std::uint64_t head_dim) {
  const auto width = checked_mul(kv_heads, head_dim);
  if (!width) return unexpected(NnError::backend(std::string(kRowWidthOverflow)));
  return KvCache(max_tokens, *width);
}

Result<void, NnError> KvCache::append(std::span<const float> keys, std::span<const float> values, std::uint64_t n) {
  const auto added = checked_mul(n, row_width_);
  if (!added) return unexpected(NnError::backend(std::string(kAppendOverflow)));
  if (keys.size() != *added) return unexpected(NnError::shape_mismatch(*added, keys.size()));
  if (values.size() != keys.size()) return unexpected(NnError::shape_mismatch(keys.size(), values.size()));
  const auto rows = checked_add(len_, n);
  // A row count past 64 bits is reported as the largest u64, since the true sum cannot be
  // represented.
  if (!rows) return unexpected(NnError::shape_mismatch(max_tokens_, kU64Max));
  if (*rows > max_tokens_) return unexpected(NnError::shape_mismatch(max_tokens_, *rows));
  const auto backing = checked_mul(*rows, row_width_);
  if (!backing) return unexpected(NnError::backend(std::string(kBackingOverflow)));
  // Round up to whole growth steps without overflowing near the top of the range.
  const std::uint64_t steps = ceil_div(*rows, kGrowthRows);
  // With a limit of 100 rows, 10 rows reserve 64, while 65 rows need two steps, or 128 rows, which
  // the limit cuts to 100.
  const std::uint64_t target_rows = std::min(max_tokens_, product_or_max(steps, kGrowthRows));
  const auto target = checked_mul(target_rows, row_width_);
  if (!target) return unexpected(NnError::backend(std::string(kGrowthOverflow)));
  // Both reservations come before either copy, so a failed one cannot leave keys stored without
  // their values.
  QV_TRY(grow(keys_, *target, "key"));
  QV_TRY(grow(values_, *target, "value"));
  // Both capacities now hold `backing` values, so these never allocate.
  keys_.insert(keys_.end(), keys.begin(), keys.end());
  values_.insert(values_.end(), values.begin(), values.end());
  len_ = *rows;
  return {};
}

KvCache::View KvCache::view() const {
  return View{std::span<const float>(keys_), std::span<const float>(values_), len_};
}

void KvCache::truncate(std::uint64_t rows) {
  if (rows >= len_) return;
  // The product cannot overflow: rows is below len_, whose own product append has checked.
  keys_.resize(rows * row_width_);
  values_.resize(rows * row_width_);
  len_ = rows;
}

void KvCache::reset() {
  keys_.clear();
  values_.clear();
  len_ = 0;
}

}  // namespace quarvel
