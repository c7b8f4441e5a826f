#include "nn/ops/act_quant.hpp"

#include "backend/backend.hpp"
#include "platform/checked.hpp"

namespace quarvel::ops {

Result<void, NnError> quantize_activation_int8(std::span<const float> input, std::uint64_t rows, std::uint64_t cols,
                                               std::span<float> output, std::span<float> scales) {
  const std::uint64_t required = product_or_max(rows, cols);
  if (required != input.size()) return unexpected(NnError::shape_mismatch(required, input.size()));
  if (output.size() != input.size()) return unexpected(NnError::shape_mismatch(input.size(), output.size()));
  if (scales.size() != rows) return unexpected(NnError::shape_mismatch(rows, scales.size()));
  // The backend's quantiser is this one (strictly-greater absmax scan, ties-to-even
  // rounding, clamp low then high); the device path and the host path must agree.
  quantize_act_int8(input, rows, cols, output, scales);
  return {};
}

}  // namespace quarvel::ops
