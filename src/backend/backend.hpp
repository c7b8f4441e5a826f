// The compute-backend interface: weights are uploaded once into a backend-owned buffer,
// then multiplied any number of times. Backends and buffers are immutable after creation
// and may be shared between threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "core/trit.hpp"
#include "platform/result.hpp"

namespace quarvel {

struct [[nodiscard]] BackendError {
  enum class Kind : std::uint8_t { ShapeMismatch, UnsupportedFormat, OutOfDeviceMemory, InvalidInput, Backend, Core };
  Kind kind = Kind::ShapeMismatch;
  std::uint64_t expected = 0;   // ShapeMismatch
  std::uint64_t got = 0;        // ShapeMismatch
  std::uint64_t requested = 0;  // OutOfDeviceMemory (bytes)
  TernaryFormat format = TernaryFormat::Tq1_0;  // UnsupportedFormat
  std::string text;             // InvalidInput, Backend
  std::optional<TritError> core;  // Core

  static BackendError shape_mismatch(std::uint64_t expected, std::uint64_t got);
  static BackendError unsupported_format(TernaryFormat format);
  static BackendError out_of_device_memory(std::uint64_t requested);
  static BackendError invalid_input(std::string text);
  static BackendError backend(std::string text);
  static BackendError from_core(TritError error);
  std::string message() const;
};

struct BackendCapabilities {
  std::string device;
  std::string architecture;
  std::vector<std::string> features;
  std::uint64_t max_workgroup = 0;  // reserved: no layer reads it
  bool unified_memory = false;      // reserved
  bool int8_dot = false;            // reserved
};

// Uploaded weights, owned by the caller's layer; a backend accepts only its own kind.
class DeviceBuffer {
 public:
  virtual ~DeviceBuffer() = default;
  virtual std::uint64_t len_bytes() const = 0;
  bool is_empty() const { return len_bytes() == 0; }
  // The concrete type's identity, so a backend can recognise its own buffers.
  virtual const std::type_info& concrete_type() const = 0;
  // This buffer as T when it is one, else null.
  template <class T>
  const T* as_any() const {
    return concrete_type() == typeid(T) ? static_cast<const T*>(this) : nullptr;
  }
};

class TernaryBackend {
 public:
  virtual ~TernaryBackend() = default;
  virtual std::string_view name() const = 0;
  virtual std::string_view device_id() const = 0;
  virtual BackendCapabilities capabilities() const = 0;
  // `packed` holds shape.n rows of shape.k trits in `format`, one row after the other.
  virtual Result<std::unique_ptr<DeviceBuffer>, BackendError> upload_weights(std::span<const std::uint8_t> packed,
                                                                             const GemmShape& shape,
                                                                             TernaryFormat format) const = 0;
  // y = reference_mpgemm(x, trits of weights, scales), bit for bit.
  virtual Result<void, BackendError> mpgemm(std::span<const float> x, const DeviceBuffer& weights,
                                            std::span<const float> scales, std::span<float> y,
                                            const GemmShape& shape, TernaryFormat format) const = 0;
  // grad_input = grad_out · (w × scale), grad_weight = grad_outᵀ · x, grad_bias = column sums.
  virtual Result<void, BackendError> mpgemm_projected_vjp(std::span<const float> x, const DeviceBuffer& weights,
                                                          std::span<const float> scales,
                                                          std::span<const float> grad_out,
                                                          std::span<float> grad_input,
                                                          std::span<float> grad_weight, const GemmShape& shape,
                                                          std::optional<std::span<float>> grad_bias,
                                                          TernaryFormat format) const = 0;
  // mpgemm on activations quantized per row to int8 levels, rescaled by each row's scale.
  Result<void, BackendError> mpgemm_with_act_quant(std::span<const float> x, const DeviceBuffer& weights,
                                                   std::span<const float> scales, std::span<float> y,
                                                   const GemmShape& shape, TernaryFormat format) const;
  // The concrete backend, for backends that offer it; none by default.
  virtual const void* as_concrete() const { return nullptr; }
};

// Per-row absmax int8 quantization: scale = absmax / 127, levels rounded half to even and
// clamped to [-128, 127], held as f32. Sizes: x, q ≥ m·k and scales ≥ m.
void quantize_act_int8(std::span<const float> x, std::size_t m, std::size_t k, std::span<float> q,
                       std::span<float> scales);

}  // namespace quarvel
