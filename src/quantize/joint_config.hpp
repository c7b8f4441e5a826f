// The vocabulary of the joint ternary fit: its configuration, the metric that weighs the
// reconstruction error, the validated dense metric, the start descriptor and the one error
// type the fit and its steps share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/result.hpp"

namespace quarvel {

enum class ScalePrecision : std::uint8_t { F32 = 0, F16 = 1 };

// Every field is the caller's choice; the fit validates them before it starts.
struct JointTernaryConfig {
  std::size_t planes = 0;          // P, 1..=3
  std::size_t max_iterations = 0;  // iterations of one start, at least 1
  double ridge = 0.0;              // finite, > 0: the floor of the scale solve's ridge
  std::size_t em_restarts = 0;     // deterministic starts, at least 1
  double ridge_condition_limit = 0.0;  // finite, > 1
  bool softened_relay = false;
  bool modulated_relay = false;
  ScalePrecision scale_precision = ScalePrecision::F32;
  friend bool operator==(const JointTernaryConfig&, const JointTernaryConfig&) = default;
};

struct [[nodiscard]] JointFitError {
  // In the order of the error table; message() indexes its patterns by this value.
  enum class Kind : std::uint8_t {
    EmptyWeights,
    PlaneCount,
    MaxIterations,
    EmRestarts,
    Ridge,
    RidgeConditionLimit,
    NonFiniteWeight,
    MetricLength,
    InvalidDiagonal,
    NoScoredDirection,
    AssignmentScaleCount,
    InvalidAssignmentScale,
    DenseDimensionZero,
    DenseLength,
    DenseNonFinite,
    DenseAsymmetric,
    DenseNotPsd,
    DenseDimensionMismatch,
    RidgeScaleSolve,
    NonFiniteObjective,
    ScaleNotRepresentable,
  };
  Kind kind;
  std::uint64_t a = 0;  // the first payload value (planes, index, expected, row, pivot, ...)
  std::uint64_t b = 0;  // the second (got, column)

  static JointFitError empty_weights() { return {Kind::EmptyWeights}; }
  static JointFitError plane_count(std::uint64_t planes) { return {Kind::PlaneCount, planes}; }
  static JointFitError max_iterations() { return {Kind::MaxIterations}; }
  static JointFitError em_restarts() { return {Kind::EmRestarts}; }
  static JointFitError ridge() { return {Kind::Ridge}; }
  static JointFitError ridge_condition_limit() { return {Kind::RidgeConditionLimit}; }
  static JointFitError non_finite_weight(std::uint64_t index) { return {Kind::NonFiniteWeight, index}; }
  static JointFitError metric_length(std::uint64_t expected, std::uint64_t got) {
    return {Kind::MetricLength, expected, got};
  }
  static JointFitError invalid_diagonal(std::uint64_t index) { return {Kind::InvalidDiagonal, index}; }
  static JointFitError no_scored_direction() { return {Kind::NoScoredDirection}; }
  static JointFitError assignment_scale_count(std::uint64_t count) {
    return {Kind::AssignmentScaleCount, count};
  }
  static JointFitError invalid_assignment_scale(std::uint64_t index) {
    return {Kind::InvalidAssignmentScale, index};
  }
  static JointFitError dense_dimension_zero() { return {Kind::DenseDimensionZero}; }
  static JointFitError dense_length(std::uint64_t expected, std::uint64_t got) {
    return {Kind::DenseLength, expected, got};
  }
  static JointFitError dense_non_finite(std::uint64_t row, std::uint64_t column) {
    return {Kind::DenseNonFinite, row, column};
  }
  static JointFitError dense_asymmetric(std::uint64_t row, std::uint64_t column) {
    return {Kind::DenseAsymmetric, row, column};
  }
  static JointFitError dense_not_psd(std::uint64_t pivot) { return {Kind::DenseNotPsd, pivot}; }
  static JointFitError dense_dimension_mismatch(std::uint64_t expected, std::uint64_t got) {
    return {Kind::DenseDimensionMismatch, expected, got};
  }
  static JointFitError ridge_scale_solve() { return {Kind::RidgeScaleSolve}; }
  static JointFitError non_finite_objective() { return {Kind::NonFiniteObjective}; }
  static JointFitError scale_not_representable(std::uint64_t plane) {
    return {Kind::ScaleNotRepresentable, plane};
  }

  std::string message() const;
  friend bool operator==(const JointFitError&, const JointFitError&) = default;
};

// A symmetric positive-semidefinite n × n metric, checked once and then shared read-only by
// any number of fits.
class DensePsdMetric {
 public:
  // Copies and symmetrises `values` (row-major n × n) after checking it is finite, symmetric
  // up to 1e-10 of its largest entry, non-zero and positive semidefinite.
  static Result<DensePsdMetric, JointFitError> create(std::size_t dimension,
                                                      std::span<const double> values);

  // Values that are PSD and exactly symmetric by construction (a non-negative combination
  // of validated metrics plus a non-negative diagonal), taken as they are: no checks, and no
  // diagonal kept, so fits treat the metric as dense whatever its entries.
  static DensePsdMetric from_trusted_values(std::size_t dimension, std::vector<double> values) {
    DensePsdMetric m;
    m.values_ = std::move(values);
    m.dimension_ = dimension;
    return m;
  }

  // The values' storage, for a caller that builds one trusted metric after another.
  std::vector<double> take_values() && { return std::move(values_); }

  std::span<const double> values() const { return values_; }
  // Whether create took its values as they were (they were exactly symmetric): create of
  // values() then gives this metric again.
  bool unchanged() const { return unchanged_; }
  // The diagonal, kept exactly when every off-diagonal entry is zero.
  const std::optional<std::vector<double>>& diagonal() const { return diagonal_; }
  std::size_t dimension() const { return dimension_; }
  const double* row(std::size_t i) const { return values_.data() + i * dimension_; }

 private:
  DensePsdMetric() = default;
  std::vector<double> values_;
  std::optional<std::vector<double>> diagonal_;
  std::size_t dimension_ = 0;
  bool unchanged_ = false;
};

// The metric of one fit. It borrows its data; the caller keeps it alive for the call.
struct JointTernaryMetric {
  struct Identity {};
  struct DiagonalF32 {
    std::span<const float> values;
  };
  struct DiagonalF64 {
    std::span<const double> values;
  };
  // Coefficient i weighs damping + output_curvature × diagonal[i].
  struct KFac {
    double output_curvature = 0.0;
    double damping = 0.0;
    std::span<const double> diagonal;
  };
  struct Dense {
    const DensePsdMetric* metric = nullptr;
  };
  // The alternatives' positions are the metric's tag values.
  std::variant<Identity, DiagonalF32, DiagonalF64, KFac, Dense> value;

  static JointTernaryMetric identity() { return {Identity{}}; }
  static JointTernaryMetric diagonal_f32(std::span<const float> v) { return {DiagonalF32{v}}; }
  static JointTernaryMetric diagonal_f64(std::span<const double> v) { return {DiagonalF64{v}}; }
  static JointTernaryMetric kfac(double output_curvature, double damping, std::span<const double> diagonal) {
    return {KFac{output_curvature, damping, diagonal}};
  }
  static JointTernaryMetric dense(const DensePsdMetric& metric) { return {Dense{&metric}}; }

  const DensePsdMetric* dense_metric() const {
    const auto* d = std::get_if<Dense>(&value);
    return d ? d->metric : nullptr;
  }
};

struct JointFitStart {
  enum class Kind : std::uint8_t { Deterministic = 0, SoftenedRelay = 1, ModulatedRelay = 2, Nested = 3 };
  Kind kind = Kind::Deterministic;
  std::size_t restart = 0;  // Deterministic only

  static JointFitStart deterministic(std::size_t restart) { return {Kind::Deterministic, restart}; }
  static JointFitStart softened_relay() { return {Kind::SoftenedRelay}; }
  static JointFitStart modulated_relay() { return {Kind::ModulatedRelay}; }
  static JointFitStart nested() { return {Kind::Nested}; }
  friend bool operator==(const JointFitStart&, const JointFitStart&) = default;
};

// The value a scale takes at deployment precision: itself, or its nearest half (ties to even).
float round_scale(float scale, ScalePrecision precision);

}  // namespace quarvel
