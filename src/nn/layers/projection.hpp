// Every matrix product of the host runtime goes through `Projection`: one of the two
// quantized-activation kinds, or a shared packaged host matrix multiplied exactly. A
// projection answers its widths and arithmetic mode without touching its weights, so layers
// can check what they are given when they are built.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <variant>

#include "backend/backend.hpp"
#include "nn/layers/host_drav_v2_linear.hpp"
#include "nn/layers/ternary_linear.hpp"
#include "nn/nn_error.hpp"
#include "platform/result.hpp"

namespace quarvel {

// How the activations enter a product: quantized to int8 levels with one scale per row, or
// as the f32 values they are. The layers require every projection they hold to share one.
enum class ActivationArithmetic : std::uint8_t { Quantized, Exact };

class Projection {
 public:
  using Kind = std::variant<TernaryLinear, Q2Linear, std::shared_ptr<const HostDravV2Linear>>;

  explicit Projection(TernaryLinear linear) : kind_(std::move(linear)) {}
  explicit Projection(Q2Linear linear) : kind_(std::move(linear)) {}
  // The pointer must not be null.
  explicit Projection(std::shared_ptr<const HostDravV2Linear> linear) : kind_(std::move(linear)) {}

  // input: n × cols(), output: n × rows(), overwritten. The backend is used only by the
  // ternary kind, whose rows it holds.
  Result<void, NnError> forward(const TernaryBackend& backend, std::span<const float> input, std::uint64_t n,
                                std::span<float> output) const;
  // The stored weights have the size the geometry requires.
  Result<void, NnError> validate_retained_geometry() const;
  // The geometry, then the ternary kind's row scales finite.
  Result<void, NnError> validate_retained_parameters() const;
  // rows() then cols() against what the caller's geometry requires; a mismatch reports the
  // required extent first.
  Result<void, NnError> validate_shape(std::uint64_t rows, std::uint64_t cols) const;
  // validate_shape, then validate_retained_parameters: all a layer checks of a projection
  // it is built from.
  Result<void, NnError> validate_for(std::uint64_t rows, std::uint64_t cols) const;

  std::uint64_t rows() const;
  std::uint64_t cols() const;
  ActivationArithmetic activation_arithmetic() const;

  const Kind& kind() const { return kind_; }

 private:
  Kind kind_;
};

}  // namespace quarvel
