/*
 * Stores and checks a two-bit code per group, four groups to a byte, and sums the plane counts.
 * The factories return nothing on failure, so an existing map has the exact byte length, no code 3
 * and zero padding. set keeps those rules, and present_planes relies on them to count whole bytes
 * without masking the tail.
 */
#include "quantize/plane_counts.hpp"

#include <bit>

#include "platform/alloc.hpp"
#include "platform/checked.hpp"
#include "platform/endian.hpp"

namespace quarvel {
namespace {

std::size_t byte_len(std::size_t groups) { return ceil_div(groups, 4); }

}  // namespace

std::optional<PackedPlaneCounts> PackedPlaneCounts::all_one(std::size_t groups) {
  std::vector<std::uint8_t> bytes;
  // One plane is code 0, so zeroed bytes already are the all-one map.
  if (!try_zeroed_into(bytes, byte_len(groups))) return std::nullopt;
  return PackedPlaneCounts(std::move(bytes), groups);
}

std::optional<PackedPlaneCounts> PackedPlaneCounts::from_bytes(std::vector<std::uint8_t> bytes, std::size_t groups) {
  if (bytes.size() != byte_len(groups)) return std::nullopt;
  for (std::uint8_t b : bytes) {
    // A pair 11 has both bits set: the high bits of the pairs ANDed with the low bits.
    if (((b >> 1) & b & 0x55) != 0) return std::nullopt;
  }
  // A remainder implies at least one byte, so back() is valid here. With 5 groups the second byte
  // holds one pair, and anything left after shifting by 2 is padding that must be zero.
  if (groups % 4 != 0 && (bytes.back() >> (2 * (groups % 4))) != 0) return std::nullopt;
  return PackedPlaneCounts(std::move(bytes), groups);
}

std::optional<PackedPlaneCounts> PackedPlaneCounts::try_clone() const {
  std::vector<std::uint8_t> bytes;
  if (!try_reserve_exact(bytes, bytes_.size())) return std::nullopt;
  bytes.assign(bytes_.begin(), bytes_.end());  // within capacity
  return PackedPlaneCounts(std::move(bytes), groups_);
}

bool PackedPlaneCounts::set(std::size_t group, std::uint8_t planes) {
  if (group >= groups_ || planes < 1 || planes > 3) return false;
  const unsigned shift = 2 * (group % 4);
  std::uint8_t& b = bytes_[group / 4];
  // Clears the old pair before writing the new code. Group 5 with 3 planes puts code 2 at shift 2
  // of byte 1.
  b = static_cast<std::uint8_t>((b & ~(3u << shift)) | ((planes - 1u) << shift));
  return true;
}

std::uint64_t PackedPlaneCounts::present_planes() const {
  // Every group counts code + 1; the bits past the last group are zero.
  std::uint64_t codes = 0;
  std::size_t i = 0;
  for (; i + 8 <= bytes_.size(); i += 8) {
    const std::uint64_t word = load_le<std::uint64_t>(bytes_.data() + i);
    // Low bits of the pairs weigh 1 and high bits 2, so two popcounts sum 32 codes at once.
    codes += static_cast<std::uint64_t>(std::popcount(word & 0x5555555555555555ull)) +
             2 * static_cast<std::uint64_t>(std::popcount(word & 0xaaaaaaaaaaaaaaaaull));
  }
  for (; i < bytes_.size(); ++i) {
    codes += static_cast<std::uint64_t>(std::popcount(static_cast<unsigned>(bytes_[i] & 0x55))) +
             2 * static_cast<std::uint64_t>(std::popcount(static_cast<unsigned>(bytes_[i] & 0xaa)));
  }
  return codes + groups_;
}

}  // namespace quarvel
