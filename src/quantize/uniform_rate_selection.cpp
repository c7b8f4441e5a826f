/*
 * Chooses how far to go into two sorted upgrade lists under a plane budget, then writes the chosen
 * plane counts. finish_uniform_profile builds a UniformSelectionIndex over both lists, has
 * best_regular_choice search it, and applies the winner to a clone of the floor. Candidates are
 * scored from two ExactPrefixIndex sums; the LexGroupIndex trees are consulted only when error
 * removed and planes added both tie. Prefix queries move cursors and refill a key cache, so they
 * change the cost of later queries but not their results. The lists are views of the caller's
 * arrays, which must stay alive and unchanged throughout.
 */
#include "quantize/uniform_rate_selection.hpp"

#include <algorithm>
#include <limits>

#include "platform/alloc.hpp"
#include "platform/checked.hpp"

namespace quarvel {
namespace {

constexpr std::size_t kBlock = kUpgradeBlock;
// Identity for std::min over keys: it stands for an empty range and fills tree slots until a real
// key replaces it.
constexpr LexGroupIndex::Key kNoKey{std::numeric_limits<std::uint32_t>::max(),
                                    std::numeric_limits<std::uint64_t>::max()};

// sum += exact(r); false on overflow past 2176 bits. The minuend's carry and the
// subtrahend's borrow cancel whenever the true sum fits, since r >= 0.
bool add_reduction(ExactDistortion& sum, const ExactReduction& r) {
  // The sum may wrap for a moment: carry 1 with borrow 1 means the subtrahend brought it back into
  // range, while carry 1 with borrow 0 means the true sum does not fit.
  const std::uint64_t carry = sum.wrapping_add_f64(r.minuend);
  const std::uint64_t borrow = sum.wrapping_sub_f64(r.subtrahend);
  return carry <= borrow;
}

// sum -= exact(r) where sum is known to contain r, so the result is exact and in range.
void remove_reduction(ExactDistortion& sum, const ExactReduction& r) {
  (void)sum.wrapping_sub_f64(r.minuend);
  (void)sum.wrapping_add_f64(r.subtrahend);
}

// Turns a failed allocation into false, so each caller can report it in its own error type.
template <class T>
bool try_assign(std::vector<T>& v, std::size_t n, const T& value) {
  return try_allocate([&] { v.assign(n, value); }).has_value();
}

}  // namespace

// ---- ExactPrefixIndex ----

Result<ExactPrefixIndex, PhysicalAllocError> ExactPrefixIndex::build(const UpgradeList& values,
                                                                     DravV2Profile profile) {
  ExactPrefixIndex index;
  index.values_ = values;
  index.profile_ = profile;
  // One checkpoint precedes the first element, one follows each full block, and one end entry
  // closes the table. For 130 elements that is sums at 0, 64 and 128 plus the end: 130 / 64 + 2 =
  // 4 entries.
  if (!try_resize(index.key_blocks_, kKeyBlocks) ||
      !try_reserve_exact(index.checkpoint_at_, values.size() / kBlock + 2)) {
    return unexpected(PhysicalAllocError::workspace_unavailable(profile));
  }
  ExactDistortion sum;
  // Appends the running sum's window and records where it starts. The offset is taken before the
  // insert, and the low 8 bits have room for the lowest limb's index because a sum has only 34
  // limbs.
  auto keep = [&] {
    const auto window = sum.window();
    const std::uint64_t at = index.checkpoint_limbs_.size();
    index.checkpoint_at_.push_back(at << 8 | sum.window_lo());  // capacity reserved above
    return try_allocate([&] {
             index.checkpoint_limbs_.insert(index.checkpoint_limbs_.end(), window.begin(), window.end());
           }).has_value();
  };
  if (!keep()) return unexpected(PhysicalAllocError::workspace_unavailable(profile));
  // After this loop checkpoint k holds the sum of the first 64 * k elements. Forming every prefix
  // here is also what lets prefix_sum ignore overflow later.
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (!add_reduction(sum, index.key(i))) return unexpected(PhysicalAllocError::ledger_overflow(profile));
    if ((i + 1) % kBlock == 0 && !keep()) return unexpected(PhysicalAllocError::workspace_unavailable(profile));
  }
  // The end entry gives the last checkpoint a successor, since checkpoint() finds a window's
  // length from the next entry's offset.
  index.checkpoint_at_.push_back(index.checkpoint_limbs_.size() << 8);
  return index;
}

// A direct-mapped cache: block b can only sit in slot b % 64, so a block 64 further on evicts it.
// The returned reference is good only until a later call refills that slot. Slots start with a
// block number no real position reaches, so the first access always decodes.
const ExactReduction& ExactPrefixIndex::key(std::size_t i) {
  const std::size_t block = i / kBlock;
  KeyBlock& slot = key_blocks_[block % kKeyBlocks];
  if (slot.block != block) {
    const std::size_t lo = block * kBlock, hi = std::min(values_.size(), lo + kBlock);
    // All rows are requested before the first is read, so the scattered reads overlap instead of
    // waiting for one another.
    for (std::size_t j = lo; j < hi; ++j) values_.prefetch(j);
    for (std::size_t j = lo; j < hi; ++j) slot.keys[j - lo] = values_.key(j);
    slot.block = block;
  }
  return slot.keys[i % kBlock];
}

ExactDistortion ExactPrefixIndex::checkpoint(std::size_t k) const {
  const std::uint64_t at = checkpoint_at_[k] >> 8, end = checkpoint_at_[k + 1] >> 8;
  return ExactDistortion::from_window(checkpoint_at_[k] & 0xff,
                                      std::span<const std::uint64_t>(checkpoint_limbs_.data() + at, end - at));
}

// Starts from the nearest cursor when it is under 64 steps away; otherwise the least recently used
// cursor is moved to the checkpoint at or below c. With c = 200 and the nearest cursor at 100,
// that cursor stays put and the stale one jumps to 192 and adds 8 elements. Fresh cursors are
// already valid, as position 0 with an empty sum.
Result<ExactDistortion, PhysicalAllocError> ExactPrefixIndex::prefix_sum(std::size_t c) {
  if (c > values_.size()) return unexpected(PhysicalAllocError::ledger_overflow(profile_));
  Cursor* near = &cursors_[0];
  std::size_t near_distance = std::numeric_limits<std::size_t>::max();
  Cursor* stale = &cursors_[0];
  for (Cursor& cursor : cursors_) {
    const std::size_t d = cursor.pos > c ? cursor.pos - c : c - cursor.pos;
    if (d < near_distance) near = &cursor, near_distance = d;
    if (cursor.used < stale->used) stale = &cursor;
  }
  Cursor* cursor = near;
  if (near_distance >= kBlock) {
    cursor = stale;
    cursor->pos = c / kBlock * kBlock;
    cursor->sum = checkpoint(c / kBlock);
  }
  while (cursor->pos < c) {
    // Every prefix sum was formed once without overflow while building, so this cannot fail.
    (void)add_reduction(cursor->sum, key(cursor->pos));
    ++cursor->pos;
  }
  // A cursor's sum covers positions below pos, so stepping back must decrement first and then
  // remove the element now at pos, the mirror of the forward walk.
  while (cursor->pos > c) {
    --cursor->pos;
    remove_reduction(cursor->sum, key(cursor->pos));
  }
  // Incrementing first makes every used stamp at least 1, so cursors never used are replaced
  // before any that hold a recent sum.
  cursor->used = ++clock_;
  return cursor->sum;
}

// ---- LexGroupIndex ----

std::optional<LexGroupIndex> LexGroupIndex::build(const UpgradeList& groups) {
  // The leaves fill slots leaves_ to 2 * leaves_ - 1, node k covers 2k and 2k + 1, and slot 0 is
  // unused. With 130 positions there are 3 leaves in slots 3 to 5, node 2 covers slots 4 and 5,
  // and node 1 covers 2 and 3. An empty list still gets one leaf, holding kNoKey.
  LexGroupIndex index;
  index.groups_ = groups;
  const std::size_t n = groups.size();
  const std::size_t blocks = ceil_div(n, kBlock);
  // A bottom-up tree over exactly the blocks there are (the minimum needs no power of two).
  index.leaves_ = std::max<std::size_t>(blocks, 1);
  if (!try_assign(index.tree_, 2 * index.leaves_, kNoKey)) return std::nullopt;
  for (std::size_t b = 0; b < blocks; ++b) {
    index.tree_[index.leaves_ + b] = index.leaf_min(b * kBlock, std::min(n, (b + 1) * kBlock));
  }
  // Runs downward so that both children are final before their parent reads them.
  for (std::size_t k = index.leaves_; k-- > 1;) index.tree_[k] = std::min(index.tree_[2 * k], index.tree_[2 * k + 1]);
  return index;
}

LexGroupIndex::Key LexGroupIndex::leaf_min(std::size_t lo, std::size_t hi) const {
  Key best = kNoKey;
  for (std::size_t i = lo; i < hi; ++i) {
    const std::uint32_t g = groups_.group(i);
    if (g < best.group) best = {g, i};  // the first position wins among equal groups
  }
  return best;
}

// Scans the ragged ends and leaves whole blocks to the tree. For [10, 200) it scans 10 to 63 and
// 192 to 199, and the tree answers for blocks 1 and 2. A range holding no whole block is at most
// 126 positions long and is scanned directly.
std::optional<LexGroupIndex::Key> LexGroupIndex::range_min(std::size_t lo, std::size_t hi) const {
  if (lo >= hi) return std::nullopt;
  const std::size_t first_block = ceil_div(lo, kBlock);
  const std::size_t end_block = hi / kBlock;
  if (first_block >= end_block) return leaf_min(lo, hi);
  Key best = std::min(leaf_min(lo, first_block * kBlock), leaf_min(end_block * kBlock, hi));
  // Walks up with a half-open node range. An odd l is a right child whose parent would reach
  // outside the range, so it is taken alone; an odd r does the same for the node just before it.
  // With 4 leaves, blocks 1 and 2 start as l = 5, r = 7 and take nodes 5 and 6.
  for (std::size_t l = first_block + leaves_, r = end_block + leaves_; l < r; l /= 2, r /= 2) {
    if (l & 1) best = std::min(best, tree_[l++]);
    if (r & 1) best = std::min(best, tree_[--r]);
  }
  return best;
}

std::optional<LexGroupIndex::Key> LexGroupIndex::range_min_excluding(
    std::size_t lo, std::size_t hi, std::array<std::optional<std::size_t>, 2> excluded) const {
  // Keeps only distinct positions inside the range, then sorts them, because the pieces are cut
  // from left to right. Excluding 15 and 12 from [10, 20) leaves [10, 12), [13, 15) and [16, 20);
  // empty pieces contribute nothing.
  std::array<std::size_t, 2> cuts{};
  std::size_t count = 0;
  for (const auto& p : excluded) {
    if (p && *p >= lo && *p < hi && (count == 0 || cuts[0] != *p)) cuts[count++] = *p;
  }
  if (count == 2 && cuts[1] < cuts[0]) std::swap(cuts[0], cuts[1]);
  std::optional<Key> best;
  std::size_t start = lo;
  auto take = [&](std::size_t end) {
    if (auto k = range_min(start, end); k && (!best || *k < *best)) best = k;
  };
  for (std::size_t i = 0; i < count; ++i) {
    take(cuts[i]);
    start = cuts[i] + 1;
  }
  take(hi);
  return best;
}

std::optional<LexGroupIndex::PrefixDifference> LexGroupIndex::prefix_difference(std::size_t a, std::size_t b) const {
  if (a == b) return std::nullopt;
  const auto key = range_min(std::min(a, b), std::max(a, b));
  if (!key) return std::nullopt;
  return PrefixDifference{*key, a > b};
}

// ---- UniformSelectionIndex ----

// What the order of choices looks at: unit count, bundle prefix length, the partial (or
// the shared excluded position of two hulls) and the planes added.
struct UniformSelectionIndex::Shape {
  // Two shapes can be compared only if both follow the same counting: for hulls, planes leaves out
  // the held-back plane of the partial, while a regular choice adds it.
  std::size_t units;
  std::size_t prefix;
  std::optional<std::size_t> partial;
  std::uint64_t planes;

  static Shape of(const HullChoice& h, std::optional<std::size_t> excluded) {
    return {h.units, h.prefix(), excluded, std::uint64_t{h.units} + 2 * std::uint64_t{h.bundles}};
  }
  static Shape of(const RegularChoice& c) {
    Shape s = of(c.hull, c.partial);
    s.planes += c.partial ? 1 : 0;
    return s;
  }
  // 2 at the partial, 3 inside the bundle prefix, 1 (the floor) elsewhere.
  int level(std::size_t q) const { return partial == q ? 2 : (q < prefix ? 3 : 1); }
};

Result<UniformSelectionIndex, PhysicalAllocError> UniformSelectionIndex::build(
    const UpgradeList& units, const UpgradeList& bundles, DravV2Profile profile) {
  UniformSelectionIndex index;
  index.units_ = units;
  index.bundles_ = bundles;
  index.profile_ = profile;
  QV_ASSIGN_OR_RETURN(auto unit_prefix, ExactPrefixIndex::build(units, profile));
  index.unit_prefix_.emplace(std::move(unit_prefix));
  QV_ASSIGN_OR_RETURN(auto bundle_prefix, ExactPrefixIndex::build(bundles, profile));
  index.bundle_prefix_.emplace(std::move(bundle_prefix));
  index.unit_lex_ = LexGroupIndex::build(units);
  if (!index.unit_lex_) return unexpected(PhysicalAllocError::workspace_unavailable(profile));
  index.bundle_lex_ = LexGroupIndex::build(bundles);
  if (!index.bundle_lex_) return unexpected(PhysicalAllocError::workspace_unavailable(profile));
  return index;
}

// Bundle `excluded` is taken out only if the prefix reaches it. A spanning hull passed without an
// excluded position therefore counts one bundle more than its planes pay for, which
// best_regular_choice relies on when it ranks such hulls against each other.
Result<ExactDistortion, PhysicalAllocError> UniformSelectionIndex::hull_reduction(
    const HullChoice& hull, std::optional<std::size_t> excluded) {
  const std::size_t prefix = hull.prefix();
  QV_ASSIGN_OR_RETURN(ExactDistortion sum, unit_prefix_->prefix_sum(hull.units));
  QV_ASSIGN_OR_RETURN(const ExactDistortion bundles, bundle_prefix_->prefix_sum(prefix));
  if (!sum.checked_add(bundles)) return unexpected(PhysicalAllocError::ledger_overflow(profile_));
  if (excluded && *excluded < prefix) remove_reduction(sum, bundles_.key(*excluded));
  return sum;
}

// A partial inside the prefix first loses its total and then gains its first step. With errors 10,
// 9 and 2 its contribution goes from 8 to 1.
Result<ExactDistortion, PhysicalAllocError> UniformSelectionIndex::regular_reduction(const RegularChoice& choice) {
  QV_ASSIGN_OR_RETURN(ExactDistortion sum, hull_reduction(choice.hull, choice.partial));
  if (choice.partial && !add_reduction(sum, bundles_.bundle(*choice.partial).first)) {
    return unexpected(PhysicalAllocError::ledger_overflow(profile_));
  }
  return sum;
}

// +1 when x has more planes than y at the lowest group where they differ, -1 for the
// reverse, 0 when they give every group the same count. Unit and bundle groups are disjoint.
int UniformSelectionIndex::lexicographic(const Shape& x, const Shape& y) const {
  // One unit prefix contains the other, so they differ exactly at the positions between their
  // lengths, where the longer one has more planes.
  const auto unit_difference = unit_lex_->prefix_difference(x.units, y.units);
  std::optional<LexGroupIndex::Key> bundle_min = bundle_lex_->range_min_excluding(
      std::min(x.prefix, y.prefix), std::max(x.prefix, y.prefix), {x.partial, y.partial});
  // Differing partials are skipped in the range query and added here, since they can lie outside
  // that range. Each is a real difference: one side has 2 planes there and the other 1 or 3. A
  // shared partial has 2 on both sides and must stay out.
  if (x.partial != y.partial) {
    for (const auto& p : {x.partial, y.partial}) {
      if (!p) continue;
      const LexGroupIndex::Key key{bundles_.group(*p), *p};
      if (!bundle_min || key < *bundle_min) bundle_min = key;
    }
  }
  if (unit_difference && (!bundle_min || unit_difference->key.group < bundle_min->group)) {
    return unit_difference->a_is_longer ? 1 : -1;
  }
  if (bundle_min) {
    const int lx = x.level(bundle_min->position), ly = y.level(bundle_min->position);
    return lx > ly ? 1 : (lx < ly ? -1 : 0);
  }
  return 0;
}

namespace {

// The candidate wins only when strictly better; a full tie keeps the current best.
template <class Lex>
bool strictly_better(const ExactDistortion& xr, std::uint64_t x_planes, const ExactDistortion& yr,
                     std::uint64_t y_planes, Lex&& lexicographic) {
  // The last comparison is passed as a callable so that its range queries run only on a tie in
  // both reduction and planes.
  const auto order = xr.cmp(yr);
  if (order != 0) return order > 0;
  if (x_planes != y_planes) return x_planes < y_planes;
  return lexicographic() > 0;
}

}  // namespace

// `best` must have been scored with the same `excluded` as this call, because its shape is rebuilt
// here with the current value.
Result<void, PhysicalAllocError> UniformSelectionIndex::retain_better_hull_choice(
    std::optional<ScoredHullChoice>& best, const HullChoice& candidate, std::optional<std::size_t> excluded) {
  QV_ASSIGN_OR_RETURN(ExactDistortion reduction, hull_reduction(candidate, excluded));
  if (best) {
    const Shape x = Shape::of(candidate, excluded), y = Shape::of(best->choice, excluded);
    if (!strictly_better(reduction, x.planes, best->reduction, y.planes, [&] { return lexicographic(x, y); })) {
      return {};
    }
  }
  best = ScoredHullChoice{candidate, reduction};
  return {};
}

Result<void, PhysicalAllocError> UniformSelectionIndex::retain_better_regular_choice(
    std::optional<ScoredRegularChoice>& best, const RegularChoice& candidate) {
  QV_ASSIGN_OR_RETURN(ExactDistortion reduction, regular_reduction(candidate));
  if (best) {
    const Shape x = Shape::of(candidate), y = Shape::of(best->choice);
    if (!strictly_better(reduction, x.planes, best->reduction, y.planes, [&] { return lexicographic(x, y); })) {
      return {};
    }
  }
  best = ScoredRegularChoice{candidate, reduction};
  return {};
}

// ---- The search ----

Result<RegularChoice, PhysicalAllocError> best_regular_choice(UniformSelectionIndex& index, std::uint64_t a,
                                                              DravV2Profile profile) {
  // Each candidate fixes a number of bundles and spends the rest of the budget on units, capped at
  // the list's length. With a = 5 the first loop tries 0, 1 and 2 bundles with up to 5, 3 and 1
  // units. It always runs for i = 0, so `best` is set by the time it is returned.
  const std::uint64_t units = index.unit_count();
  const std::uint64_t n = index.bundle_count();
  auto units_for = [&](std::uint64_t planes) { return static_cast<std::size_t>(std::min(planes, units)); };

  std::optional<ScoredRegularChoice> best;
  for (std::uint64_t i = 0; i <= std::min(a / 2, n); ++i) {
    QV_TRY(index.retain_better_regular_choice(best, {std::nullopt, {i, units_for(a - 2 * i), false}}));
  }

  if (a >= 1 && n >= 1) {
    // One plane is held back for the partial bundle.
    const std::uint64_t spare = a - 1;
    const std::uint64_t m = std::min(spare / 2, n);
    // A hull that spans the partial covers one position more than its full bundles, so it can have
    // at most n - 1 of them. With a = 6 and n = 3, spare is 5 and both m and f are 2.
    const std::uint64_t f = std::min(spare / 2, n - 1);
    // Bundle counts, which fit 32 bits as groups do: these two can hold one entry per bundle.
    std::vector<std::uint32_t> prefix_best, suffix_best;
    if (!try_assign(prefix_best, m + 1, std::uint32_t{0}) || !try_assign(suffix_best, f + 1, std::uint32_t{0})) {
      return unexpected(PhysicalAllocError::workspace_unavailable(profile));
    }
    std::optional<ScoredHullChoice> running;
    // prefix_best[j] is the bundle count of the best hull with 0 to j bundles. None of these
    // prefixes reaches position j, so the ranking holds for a partial there.
    for (std::uint64_t j = 0; j <= m; ++j) {
      QV_TRY(index.retain_better_hull_choice(running, {j, units_for(spare - 2 * j), false}, std::nullopt));
      prefix_best[j] = static_cast<std::uint32_t>(running->choice.bundles);
    }
    running.reset();
    // suffix_best[k] is the best count from k to f for hulls that span the partial. Leaving the
    // partial in is harmless: for any h below k, every hull compared contains bundle h, so
    // removing it shifts all their sums equally and keeps their order.
    for (std::uint64_t k = f + 1; k-- > 0;) {
      QV_TRY(index.retain_better_hull_choice(running, {k, units_for(spare - 2 * k), true}, std::nullopt));
      suffix_best[k] = static_cast<std::uint32_t>(running->choice.bundles);
    }
    const UpgradeList& bundles = index.bundles();
    for (std::uint64_t h = 0; h < n; ++h) {
      const ExactReduction first = bundles.bundle(h).first;
      if (first.minuend == first.subtrahend) continue;  // a partial that removes nothing is never useful
      // At most h bundles keeps the partial outside this prefix. Exactly h full bundles is covered
      // here, so the spanning case below starts at h + 1.
      const std::size_t before = prefix_best[std::min(m, h)];
      std::optional<ScoredHullChoice> hull;
      QV_TRY(index.retain_better_hull_choice(hull, {before, units_for(spare - 2 * before), false}, h));
      if (h < f) {
        const std::size_t around = suffix_best[h + 1];
        QV_TRY(index.retain_better_hull_choice(hull, {around, units_for(spare - 2 * around), true}, h));
      }
      // The hull is set by now, since the first retain call starts with no best. Only this one
      // hull per partial competes with the overall best.
      QV_TRY(index.retain_better_regular_choice(best, {h, hull->choice}));
    }
  }
  return best->choice;
}

Result<UniformProfileSelection, PhysicalAllocError> finish_uniform_profile(
    const PackedPlaneCounts& floor, std::size_t budget, DravV2Profile profile,
    const ExactDistortion& floor_distortion, std::uint64_t remaining_steps,
    const UpgradeList& units, const UpgradeList& bundles) {
  QV_ASSIGN_OR_RETURN(UniformSelectionIndex index, UniformSelectionIndex::build(units, bundles, profile));
  const std::uint64_t a = std::min<std::uint64_t>(remaining_steps, budget);
  QV_ASSIGN_OR_RETURN(const RegularChoice choice, best_regular_choice(index, a, profile));

  // Counts full bundles, not prefix positions: 3 bundles, 4 units and a partial add 3 * 2 + 4 + 1
  // = 11 planes, even if the bundle prefix spans 4 positions.
  std::uint64_t added = choice.hull.bundles;
  if (!checked_mul_into(added, 2) || !checked_add_into(added, choice.hull.units) ||
      !checked_add_into(added, choice.partial ? 1 : 0)) {
    return unexpected(PhysicalAllocError::ledger_overflow(profile));
  }
  QV_ASSIGN_OR_RETURN(const ExactDistortion removed, index.regular_reduction(choice));
  // The subtraction stays exact and the result is rounded only in to_f64, so no rounding error
  // builds up across upgrades.
  const auto remaining = ExactDistortion::checked_sub(floor_distortion, removed);
  if (!remaining) return unexpected(PhysicalAllocError::ledger_overflow(profile));
  const auto distortion = remaining->to_f64();
  if (!distortion) return unexpected(PhysicalAllocError::ledger_overflow(profile));

  auto map = floor.try_clone();
  if (!map) return unexpected(PhysicalAllocError::workspace_unavailable(profile));
  // List order matters: when a group has both steps in the prefix, its step to 3 comes later and
  // overwrites the 2.
  for (std::size_t i = 0; i < choice.hull.units; ++i) {
    const CompactUnitUpgrade unit = units.unit(i);
    (void)map->set(unit.group, unit.planes);
  }
  // The partial may lie inside the prefix, where it must not get 3 planes, or beyond it, where
  // this loop never reaches it; the line after the loop handles both.
  for (std::size_t q = 0; q < choice.hull.prefix(); ++q) {
    if (choice.partial != q) (void)map->set(bundles.group(q), 3);
  }
  if (choice.partial) (void)map->set(bundles.group(*choice.partial), 2);
  // Read before the return, because the braced initializer moves the map out before it evaluates
  // the later members.
  const std::uint64_t present = map->present_planes();
  return UniformProfileSelection{std::move(*map), added, *distortion, present};
}

}  // namespace quarvel
