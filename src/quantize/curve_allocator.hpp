// Plane counts per weight group under a bits-per-weight budget: every group starts at the
// floor and the remaining bits go, one plane at a time, to the upgrade that removes the
// most weighted error per bit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/result.hpp"

namespace quarvel {

// One ternary plane per weight costs log2(3) bits. This is the literal one unit in the last
// place above the correctly rounded logarithm; sums and comparisons are made with it.
inline constexpr double kBitsPerPlane = 1.5849625007211563;

struct GroupCurve {
  std::span<const double> curve;  // error with 0, 1, 2, ... planes; at least one value
  std::size_t size = 0;           // weights in the group
  double sensitivity = 0.0;       // finite, >= 0; scales the group's reductions
};

struct CurveAllocationConfig {
  std::size_t t_min = 0;
  std::size_t t_max = 0;
  double budget_bits = 0.0;
};

struct Allocation {
  std::vector<std::size_t> planes;  // one count per group, each in t_min..=t_max
  friend bool operator==(const Allocation&, const Allocation&) = default;
};

struct [[nodiscard]] AllocError {
  enum class Kind : std::uint8_t { TMinExceedsTMax, BaseOverBudget, InvalidSensitivity };
  Kind kind;
  std::uint64_t t_min = 0;      // TMinExceedsTMax
  std::uint64_t t_max = 0;      // TMinExceedsTMax
  double base_bits = 0.0;       // BaseOverBudget
  double budget_bits = 0.0;     // BaseOverBudget
  std::uint64_t group = 0;      // InvalidSensitivity
  double value = 0.0;           // InvalidSensitivity

  static AllocError t_min_exceeds_t_max(std::uint64_t t_min, std::uint64_t t_max) {
    return {.kind = Kind::TMinExceedsTMax, .t_min = t_min, .t_max = t_max};
  }
  static AllocError base_over_budget(double base_bits, double budget_bits) {
    return {.kind = Kind::BaseOverBudget, .base_bits = base_bits, .budget_bits = budget_bits};
  }
  static AllocError invalid_sensitivity(std::uint64_t group, double value) {
    return {.kind = Kind::InvalidSensitivity, .group = group, .value = value};
  }
  std::string message() const;
};

// Deterministic greedy water-filling; ties go to the lower group index. The curves are not
// checked (callers guarantee finite, non-negative values).
Result<Allocation, AllocError> allocate_with_curves(std::span<const GroupCurve> groups,
                                                    const CurveAllocationConfig& config);

// Achieved bits per weight of an allocation over the groups' sizes; 0.0 for no weights.
double avg_bpw(const Allocation& allocation, std::span<const std::size_t> group_sizes);

}  // namespace quarvel
