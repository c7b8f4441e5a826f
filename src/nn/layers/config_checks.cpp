/*
 * Decides whether a double stays positive and finite as a float.
 */
#include "nn/layers/config_checks.hpp"

#include <cmath>

namespace quarvel {

bool is_positive_f32_value(double value) {
  return std::isfinite(value) && value > 0x1p-150 && std::isfinite(static_cast<float>(value));
}

}  // namespace quarvel
