// One plane count (1, 2 or 3) per group in two bits: four groups per byte, least
// significant pair first, stored as planes - 1. Code 3 is never written and the bits past
// the last group stay zero, so equal maps have equal bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace quarvel {

class PackedPlaneCounts {
 public:
  // The all-one-plane map of `groups` groups, or nothing if its bytes cannot be allocated.
  static std::optional<PackedPlaneCounts> all_one(std::size_t groups);
  // Takes a stored map; nothing when the length is not (groups + 3) / 4, a code is 3 or a
  // bit past the last group is set.
  static std::optional<PackedPlaneCounts> from_bytes(std::vector<std::uint8_t> bytes, std::size_t groups);
  // A copy, or nothing if its bytes cannot be allocated.
  std::optional<PackedPlaneCounts> try_clone() const;

  std::size_t groups() const { return groups_; }
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }

  // The stored code of a group (planes - 1) and its plane count; group < groups().
  std::uint8_t code(std::size_t group) const { return (bytes_[group / 4] >> (2 * (group % 4))) & 3; }
  std::uint8_t planes(std::size_t group) const { return code(group) + 1; }

  // Writes planes (1..=3) for a group; refuses (and changes nothing) outside that range or
  // past the last group.
  bool set(std::size_t group, std::uint8_t planes);

  // The sum of every group's plane count.
  std::uint64_t present_planes() const;

  friend bool operator==(const PackedPlaneCounts&, const PackedPlaneCounts&) = default;

 private:
  PackedPlaneCounts(std::vector<std::uint8_t> bytes, std::size_t groups) : bytes_(std::move(bytes)), groups_(groups) {}
  std::vector<std::uint8_t> bytes_;
  std::size_t groups_ = 0;
};

}  // namespace quarvel
