// The pairs a nested selection hands to its binding: for every tile of the campaign in order
// (masters in catalog order, tiles in order), how many planes CompactV1 keeps and how many
// NearLosslessV1 keeps. The binding stages them as two allocation maps, checks each against
// what its tile admits and makes them durable (Qwen36AdditiveCampaignStore::
// stage_nested_allocation and bind_selected_allocation).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "quantize/plane_counts.hpp"

namespace quarvel {

struct NestedPair {
  std::uint8_t compact = 0;
  std::uint8_t near_lossless = 0;
  friend bool operator==(const NestedPair&, const NestedPair&) = default;
};

// A one-pass source of pairs; nothing once exhausted.
class NestedPairSource {
 public:
  virtual ~NestedPairSource() = default;
  virtual std::optional<NestedPair> next() = 0;
};

// The pairs of two planner results, group by group, for as many groups as both hold. Both
// maps are borrowed.
class PackedPlaneCountPairs final : public NestedPairSource {
 public:
  PackedPlaneCountPairs(const PackedPlaneCounts& compact, const PackedPlaneCounts& near_lossless)
      : compact_(&compact), near_(&near_lossless) {}
  std::optional<NestedPair> next() override {
    if (next_ >= compact_->groups() || next_ >= near_->groups()) return std::nullopt;
    const NestedPair pair{compact_->planes(next_), near_->planes(next_)};
    ++next_;
    return pair;
  }

 private:
  const PackedPlaneCounts* compact_;
  const PackedPlaneCounts* near_;
  std::size_t next_ = 0;
};

}  // namespace quarvel
