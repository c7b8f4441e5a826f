// Checks the host layers share while binding a text configuration and its projections: each
// layer keeps its own wording (passed in), the order and the error kinds are common.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "nn/layers/projection.hpp"
#include "nn/nn_error.hpp"
#include "platform/result.hpp"
#include "platform/text.hpp"

namespace quarvel {

// An f64 configuration value usable as a positive, finite f32: finite, above 2^-150 (below
// that it rounds to zero) and finite once rounded.
bool is_positive_f32_value(double value);

// The first zero among (value, key) pairs, in their order, as a configuration-key error
// `pattern` rendered over the key.
inline Result<void, NnError> require_non_zero(std::span<const std::pair<std::uint64_t, std::string_view>> required,
                                              std::string_view pattern) {
  for (const auto& [value, name] : required) {
    if (value == 0) return unexpected(NnError::hf_config_key(format_message(pattern, name)));
  }
  return {};
}

// A width derived from configuration axes, or "Qwen3.5 <label> overflow" when it does not fit.
inline Result<std::uint64_t, NnError> config_width(std::optional<std::uint64_t> value, std::string_view label) {
  if (value) return *value;
  return unexpected(NnError::hf_config_key(format_message("Qwen3.5 {} overflow", label)));
}

// The activation arithmetic of the first projection when every later one shares it; otherwise
// the configuration-key error `mixed`.
inline Result<ActivationArithmetic, NnError> shared_activation_arithmetic(
    const Projection& first, std::initializer_list<const Projection*> rest, std::string_view mixed) {
  const ActivationArithmetic mode = first.activation_arithmetic();
  for (const Projection* p : rest) {
    if (p->activation_arithmetic() != mode) return unexpected(NnError::hf_config_key(std::string(mixed)));
  }
  return mode;
}

}  // namespace quarvel
