/*
 * Puts three kinds of linear layer behind one interface by dispatching on the alternative held in
 * kind_. The visits name each alternative, so a new kind will not compile there until it is
 * handled. The checks written with get_if and holds_alternative have a default branch instead, and
 * a new kind would fall into it silently.
 */
#include "nn/layers/projection.hpp"

#include <type_traits>

namespace quarvel {
namespace {

// Merges the call operators of several lambdas into one overload set, from which std::visit picks
// by the alternative's type.
template <class... Fns>
struct Overloaded : Fns... {
  using Fns::operator()...;
};

}  // namespace

// Only the TernaryLinear branch uses the backend. The host matrix is reached through its shared
// pointer, which must not be null.
Result<void, NnError> Projection::forward(const TernaryBackend& backend, std::span<const float> input,
                                          std::uint64_t n, std::span<float> output) const {
  return std::visit(Overloaded{
                        [&](const TernaryLinear& l) { return l.forward(backend, input, n, output); },
                        [&](const Q2Linear& l) { return l.forward(input, n, output); },
                        [&](const std::shared_ptr<const HostDravV2Linear>& l) { return l->forward(input, n, output); },
                    },
                    kind_);
}

Result<void, NnError> Projection::validate_retained_geometry() const {
  return std::visit(Overloaded{
                        [](const TernaryLinear& l) { return l.validate_retained_geometry(); },
                        [](const Q2Linear& l) { return l.validate_retained_geometry(); },
                        // Its layout was proved against the package ledger when it was built.
                        [](const std::shared_ptr<const HostDravV2Linear>&) { return Result<void, NnError>{}; },
                    },
                    kind_);
}

// Only TernaryLinear has a separate parameter check. The others fall back to their geometry check,
// which for a host matrix succeeds at once.
Result<void, NnError> Projection::validate_retained_parameters() const {
  if (const auto* ternary = std::get_if<TernaryLinear>(&kind_)) return ternary->validate_retained_parameters();
  return validate_retained_geometry();
}

// Rows are compared first, so when both differ the error carries the row counts, expected before
// actual.
Result<void, NnError> Projection::validate_shape(std::uint64_t rows, std::uint64_t cols) const {
  if (this->rows() != rows) return unexpected(NnError::shape_mismatch(rows, this->rows()));
  if (this->cols() != cols) return unexpected(NnError::shape_mismatch(cols, this->cols()));
  return {};
}

Result<void, NnError> Projection::validate_for(std::uint64_t rows, std::uint64_t cols) const {
  QV_TRY(validate_shape(rows, cols));
  return validate_retained_parameters();
}

std::uint64_t Projection::rows() const {
  return std::visit(Overloaded{
                        [](const TernaryLinear& l) { return l.rows(); },
                        [](const Q2Linear& l) { return l.rows; },
                        [](const std::shared_ptr<const HostDravV2Linear>& l) { return l->rows(); },
                    },
                    kind_);
}

std::uint64_t Projection::cols() const {
  return std::visit(Overloaded{
                        [](const TernaryLinear& l) { return l.cols(); },
                        [](const Q2Linear& l) { return l.cols; },
                        [](const std::shared_ptr<const HostDravV2Linear>& l) { return l->cols(); },
                    },
                    kind_);
}

// Decided by the kind alone: a host matrix is exact, and both other kinds count as quantized.
ActivationArithmetic Projection::activation_arithmetic() const {
  return std::holds_alternative<std::shared_ptr<const HostDravV2Linear>>(kind_) ? ActivationArithmetic::Exact
                                                                                 : ActivationArithmetic::Quantized;
}

}  // namespace quarvel
