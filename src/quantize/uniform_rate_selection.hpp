// The search behind PackedUniformProfilePlanner::finish. Candidates take a prefix of the
// sorted unit upgrades and a prefix of the sorted bundles, one bundle possibly taken at two
// planes only; they are ranked by exact error removed (more first), planes added (fewer
// first), then by plane counts at the lowest group where they differ (more first). Only
// O(bundles) candidates are examined, with exact prefix sums and range minima over groups.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/result.hpp"
#include "quantize/exact_distortion.hpp"
#include "quantize/uniform_rate_error.hpp"
#include "quantize/uniform_rate_planner.hpp"

namespace quarvel {

// Both indexes work in blocks of this many list positions: a checkpoint or a tree leaf each.
inline constexpr std::size_t kUpgradeBlock = 64;

// Exact prefix sums of a sorted upgrade list (a unit's reduction, a bundle's total). A
// checkpoint every 64 elements bounds a fresh sum to 63 additions; a few cursors remember
// recent sums so that the search, which moves its prefix lengths a step at a time, pays
// only for the elements it steps over. Checkpoints keep only their sums' nonzero limbs
// (a few of the 34), since a list may hold billions of elements.
class ExactPrefixIndex {
 public:
  static Result<ExactPrefixIndex, PhysicalAllocError> build(const UpgradeList& values, DravV2Profile profile);
  std::size_t length() const { return values_.size(); }
  // The exact sum of the first c elements, c <= length().
  Result<ExactDistortion, PhysicalAllocError> prefix_sum(std::size_t c);

 private:
  struct Cursor {
    std::size_t pos = 0;
    ExactDistortion sum;
    std::uint64_t used = 0;  // last use, for replacement
  };
  static constexpr std::size_t kCursors = 4;
  static constexpr std::size_t kKeyBlocks = 64;
  ExactDistortion checkpoint(std::size_t k) const;
  // Keys are read through a few decoded blocks: a block's rows lie anywhere in the curve
  // table, so they are fetched together, and a walk that comes back reads them again here.
  struct KeyBlock {
    std::size_t block = static_cast<std::size_t>(-1);
    std::array<ExactReduction, kUpgradeBlock> keys;
  };
  const ExactReduction& key(std::size_t i);
  std::vector<KeyBlock> key_blocks_;
  std::vector<std::uint64_t> checkpoint_limbs_;  // every checkpoint's window, in order
  std::vector<std::uint64_t> checkpoint_at_;     // offset << 8 | lowest limb, and an end
  UpgradeList values_;
  std::array<Cursor, kCursors> cursors_{};
  std::uint64_t clock_ = 0;
  DravV2Profile profile_ = DravV2Profile::CompactV1;
};

// Range minima of the key (group, position) over a sorted upgrade list: blocks of 64
// positions under a binary tree of block minima.
class LexGroupIndex {
 public:
  struct Key {
    std::uint32_t group;
    std::uint64_t position;
    friend auto operator<=>(const Key&, const Key&) = default;
  };
  static std::optional<LexGroupIndex> build(const UpgradeList& list);
  std::optional<Key> range_min(std::size_t lo, std::size_t hi) const;
  // Skips up to two positions (nullopt entries skip nothing).
  std::optional<Key> range_min_excluding(std::size_t lo, std::size_t hi,
                                         std::array<std::optional<std::size_t>, 2> excluded) const;
  // Between two prefix lengths a != b of a unit list: the minimum key among the units only
  // the longer prefix takes, and whether that prefix is a.
  struct PrefixDifference {
    Key key;
    bool a_is_longer;
  };
  std::optional<PrefixDifference> prefix_difference(std::size_t a, std::size_t b) const;

 private:
  Key leaf_min(std::size_t lo, std::size_t hi) const;
  UpgradeList groups_;
  std::vector<Key> tree_;
  std::size_t leaves_ = 1;
};

// The first `units` unit upgrades and a bundle prefix of bundles + spans_partial positions,
// one of which (when spans_partial) is the partial bundle.
struct HullChoice {
  std::size_t bundles = 0;
  std::size_t units = 0;
  bool spans_partial = false;
  std::size_t prefix() const { return bundles + (spans_partial ? 1 : 0); }
  friend bool operator==(const HullChoice&, const HullChoice&) = default;
};

// A hull plus, optionally, bundle `partial` at two planes.
struct RegularChoice {
  std::optional<std::size_t> partial;
  HullChoice hull;
  friend bool operator==(const RegularChoice&, const RegularChoice&) = default;
};

// A choice with its exact reduction, so a current best is never evaluated twice.
struct ScoredHullChoice {
  HullChoice choice;
  ExactDistortion reduction;
};
struct ScoredRegularChoice {
  RegularChoice choice;
  ExactDistortion reduction;
};

// The indexes over both sorted lists, and the order of choices built on them.
class UniformSelectionIndex {
 public:
  static Result<UniformSelectionIndex, PhysicalAllocError> build(const UpgradeList& units,
                                                                 const UpgradeList& bundles, DravV2Profile profile);

  std::size_t unit_count() const { return units_.size(); }
  std::size_t bundle_count() const { return bundles_.size(); }
  const UpgradeList& units() const { return units_; }
  const UpgradeList& bundles() const { return bundles_; }

  Result<ExactDistortion, PhysicalAllocError> hull_reduction(const HullChoice& hull,
                                                             std::optional<std::size_t> excluded);
  Result<ExactDistortion, PhysicalAllocError> regular_reduction(const RegularChoice& choice);

  // Replace `best` by the candidate when there is none or the candidate is strictly better.
  Result<void, PhysicalAllocError> retain_better_hull_choice(std::optional<ScoredHullChoice>& best,
                                                             const HullChoice& candidate,
                                                             std::optional<std::size_t> excluded);
  Result<void, PhysicalAllocError> retain_better_regular_choice(std::optional<ScoredRegularChoice>& best,
                                                                const RegularChoice& candidate);

 private:
  struct Shape;
  int lexicographic(const Shape& x, const Shape& y) const;

  UpgradeList units_;
  UpgradeList bundles_;
  std::optional<ExactPrefixIndex> unit_prefix_;
  std::optional<ExactPrefixIndex> bundle_prefix_;
  std::optional<LexGroupIndex> unit_lex_;
  std::optional<LexGroupIndex> bundle_lex_;
  DravV2Profile profile_ = DravV2Profile::CompactV1;
};

// The best choice adding at most `a` planes.
Result<RegularChoice, PhysicalAllocError> best_regular_choice(UniformSelectionIndex& index, std::uint64_t a,
                                                              DravV2Profile profile);

}  // namespace quarvel
