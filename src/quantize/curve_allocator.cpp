#include "quantize/curve_allocator.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <queue>

#include "platform/message_table.hpp"
#include "platform/text.hpp"

namespace quarvel {
namespace {

constexpr std::string_view kAllocMessages[] = {
    "t_min ({}) exceeds t_max ({})",
    "base allocation needs {} bits but budget is {}",
    "group {} has invalid sensitivity {} (want finite, ≥ 0)",
};
static_assert(message_table_covers<AllocError::Kind>(kAllocMessages));

// A float with exactly one digit after the point, half to even on the exact value.
std::string fixed1(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  return fmt::format("{:.1f}", value);
}

// The IEEE 754 total order as a signed integer order: -0.0 sorts below +0.0.
std::int64_t total_order_key(double value) {
  auto bits = std::bit_cast<std::int64_t>(value);
  return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

struct Candidate {
  std::int64_t gain_key;
  std::size_t group;
};

// std::priority_queue keeps the greatest element on top: the larger gain, then the lower group.
struct RanksBelow {
  bool operator()(const Candidate& a, const Candidate& b) const {
    if (a.gain_key != b.gain_key) return a.gain_key < b.gain_key;
    return a.group > b.group;
  }
};

double group_bits(const GroupCurve& g) { return static_cast<double>(g.size) * kBitsPerPlane; }

// The reduction of the step from `planes` to `planes + 1`; a curve repeats its last value.
double step_reduction(std::span<const double> curve, std::size_t planes) {
  const std::size_t last = curve.size() - 1;
  return curve[std::min(planes, last)] - curve[std::min(planes + 1, last)];
}

}  // namespace

std::string AllocError::message() const {
  switch (kind) {
    case Kind::TMinExceedsTMax: return message_text(kAllocMessages, kind, t_min, t_max);
    case Kind::BaseOverBudget: return message_text(kAllocMessages, kind, fixed1(base_bits), fixed1(budget_bits));
    case Kind::InvalidSensitivity: return message_text(kAllocMessages, kind, group, display_f64(value));
  }
  return {};
}

Result<Allocation, AllocError> allocate_with_curves(std::span<const GroupCurve> groups,
                                                    const CurveAllocationConfig& config) {
  if (config.t_max < config.t_min) return unexpected(AllocError::t_min_exceeds_t_max(config.t_min, config.t_max));
  for (std::size_t i = 0; i < groups.size(); ++i) {
    const double s = groups[i].sensitivity;
    // -0.0 compares equal to zero and passes.
    if (!std::isfinite(s) || s < 0.0) return unexpected(AllocError::invalid_sensitivity(i, s));
  }
  double bits_sum = -0.0;
  for (const auto& g : groups) bits_sum = bits_sum + group_bits(g);
  const double base_bits = bits_sum * static_cast<double>(config.t_min);
  if (base_bits > config.budget_bits + 1e-9 * std::max(base_bits, 1.0)) {
    return unexpected(AllocError::base_over_budget(base_bits, config.budget_bits));
  }

  Allocation out;
  out.planes.assign(groups.size(), config.t_min);
  double used = base_bits;

  // At most one pending step per group: a group's next step enters only after its last was taken.
  std::vector<Candidate> storage;
  storage.reserve(groups.size());
  std::priority_queue<Candidate, std::vector<Candidate>, RanksBelow> queue(RanksBelow{}, std::move(storage));
  auto offer = [&](std::size_t i, std::size_t planes) {
    const GroupCurve& g = groups[i];
    if (g.curve.empty()) return;
    const double r = step_reduction(g.curve, planes);
    if (r <= 0.0) return;  // a NaN step still enters, as "not <= 0"
    queue.push({total_order_key(r * g.sensitivity / group_bits(g)), i});
  };
  if (config.t_min < config.t_max) {
    for (std::size_t i = 0; i < groups.size(); ++i) offer(i, config.t_min);
  }
  while (!queue.empty()) {
    const Candidate top = queue.top();
    queue.pop();
    const double bits = group_bits(groups[top.group]);
    // No tolerance here; a dropped group never returns since `used` only grows.
    if (used + bits > config.budget_bits) continue;
    const std::size_t p = ++out.planes[top.group];
    used = used + bits;
    if (p < config.t_max) offer(top.group, p);
  }
  return out;
}

double avg_bpw(const Allocation& allocation, std::span<const std::size_t> group_sizes) {
  std::uint64_t total = 0;
  for (std::size_t s : group_sizes) total += s;  // a plain wrapping sum
  if (group_sizes.empty() || total == 0) return 0.0;
  const std::size_t n = std::min(allocation.planes.size(), group_sizes.size());
  double bits = -0.0;
  for (std::size_t i = 0; i < n; ++i) {
    bits = bits + static_cast<double>(group_sizes[i]) * kBitsPerPlane * static_cast<double>(allocation.planes[i]);
  }
  return bits / static_cast<double>(total);
}

}  // namespace quarvel
