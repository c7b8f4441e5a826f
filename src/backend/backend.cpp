/*
 * Builds and words the errors of compute backends, and wraps a backend's ternary product in int8
 * activation quantization. The factories fill a BackendError, which message() turns into text
 * through a table row chosen by kind. In mpgemm_with_act_quant, control passes from the length
 * checks to quantize_act_int8, then to the backend's own virtual mpgemm, and last to a rescaling
 * of each output row.
 */
#include "backend/backend.hpp"

#include <cmath>

#include "platform/checked.hpp"
#include "platform/message_table.hpp"
#include "platform/text.hpp"

namespace quarvel {
namespace {

// Rows stand in the order of Kind's enumerators, and each row's placeholders match the arguments
// message() passes for that kind; change the enum, this table and the switch together.
constexpr std::string_view kBackendMessages[] = {
    "shape mismatch: expected {}, got {}",
    "unsupported ternary format: {}",
    "out of device memory: requested {} bytes",
    "invalid input: {}",
    "backend error: {}",
    "core error: {}",
};
static_assert(message_table_covers<BackendError::Kind>(kBackendMessages));

Result<void, BackendError> check_len(std::uint64_t expected, std::size_t got) {
  if (expected != got) return unexpected(BackendError::shape_mismatch(expected, got));
  return {};
}

}  // namespace

// Like the other factories, this sets the kind and just the fields message() reads for it; the
// rest keep their defaults.
BackendError BackendError::shape_mismatch(std::uint64_t expected, std::uint64_t got) {
  BackendError e;
  e.kind = Kind::ShapeMismatch;
  e.expected = expected;
  e.got = got;
  return e;
}
BackendError BackendError::unsupported_format(TernaryFormat format) {
  BackendError e;
  e.kind = Kind::UnsupportedFormat;
  e.format = format;
  return e;
}
BackendError BackendError::out_of_device_memory(std::uint64_t requested) {
  BackendError e;
  e.kind = Kind::OutOfDeviceMemory;
  e.requested = requested;
  return e;
}
BackendError BackendError::invalid_input(std::string text) {
  BackendError e;
  e.kind = Kind::InvalidInput;
  e.text = std::move(text);
  return e;
}
BackendError BackendError::backend(std::string text) {
  BackendError e;
  e.kind = Kind::Backend;
  e.text = std::move(text);
  return e;
}
BackendError BackendError::from_core(TritError error) {
  BackendError e;
  e.kind = Kind::Core;
  e.core = error;
  return e;
}

std::string BackendError::message() const {
  const auto pattern = message_row(kBackendMessages, kind);
  switch (kind) {
    case Kind::ShapeMismatch: return format_message(pattern, expected, got);
    case Kind::UnsupportedFormat: return format_message(pattern, ternary_format_debug(format));
    case Kind::OutOfDeviceMemory: return format_message(pattern, requested);
    case Kind::InvalidInput:
    case Kind::Backend: return format_message(pattern, text);
    // A Core error that carries no TritError still formats, with an empty detail.
    case Kind::Core: return format_message(pattern, core ? core->message() : std::string());
  }
  return {};
}

void quantize_act_int8(std::span<const float> x, std::size_t m, std::size_t k, std::span<float> q,
                       std::span<float> scales) {
  for (std::size_t i = 0; i < m; ++i) {
    if (k == 0) {
      scales[i] = 0.0f;
      continue;
    }
    const float* row = x.data() + i * k;
    float* out = q.data() + i * k;
    float absmax = 0.0f;
    for (std::size_t t = 0; t < k; ++t) {
      const float a = std::fabs(row[t]);
      if (a > absmax) absmax = a;  // NaN never compares greater, so it is ignored
    }
    // Without this branch a row of zeros would divide by zero and turn its levels into NaN; zero
    // levels with scale 0 reproduce it exactly.
    if (absmax == 0.0f) {
      for (std::size_t t = 0; t < k; ++t) out[t] = 0.0f;
      scales[i] = 0.0f;
      continue;
    }
    const float inv = 127.0f / absmax;
    for (std::size_t t = 0; t < k; ++t) {
      const float scaled = row[t] * inv;
      float r = std::nearbyint(scaled);  // the default rounding mode: ties to even
      if (r < -128.0f) r = -128.0f;
      if (r > 127.0f) r = 127.0f;
      out[t] = r;
    }
    scales[i] = absmax / 127.0f;
  }
}

Result<void, BackendError> TernaryBackend::mpgemm_with_act_quant(std::span<const float> x,
                                                                 const DeviceBuffer& weights,
                                                                 std::span<const float> scales, std::span<float> y,
                                                                 const GemmShape& shape,
                                                                 TernaryFormat format) const {
  // The lengths are checked first because quantize_act_int8 indexes its spans without checks.
  QV_TRY(check_len(product_or_max(shape.m, shape.k), x.size()));
  QV_TRY(check_len(product_or_max(shape.m, shape.n), y.size()));
  QV_TRY(check_len(shape.n, scales.size()));
  std::vector<float> q(x.size(), 0.0f);
  std::vector<float> act_scales(shape.m, 0.0f);
  quantize_act_int8(x, shape.m, shape.k, q, act_scales);
  QV_TRY(mpgemm(q, weights, scales, y, shape, format));
  const std::size_t n = shape.n;
  // The product is linear in each row of x, so the row's scale can be applied afterwards: level 64
  // with scale 1/127 stands for about 0.504.
  for (std::size_t i = 0; i < shape.m; ++i) {
    for (std::size_t j = 0; j < n; ++j) y[i * n + j] = act_scales[i] * y[i * n + j];
  }
  return {};
}

}  // namespace quarvel
