// The CPU compute backend: TQ1_0 and TQ2_0 weight rows kept as uploaded, products run on
// the process-wide pool. The forward product equals reference_mpgemm bit for bit whatever
// the thread count; the backward pass is deterministic in the same sense.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "backend/backend.hpp"
#include "core/trit.hpp"
#include "platform/result.hpp"

namespace quarvel {

// The CPU backend's uploaded weights, immutable after upload.
struct CpuBuffer final : DeviceBuffer {
  bool has_reserved_code = false;  // a TQ2_0 code 3 somewhere in the rows
  std::uint64_t reserved_row = 0;  // the first row holding one (meaningless otherwise)
  std::vector<std::uint8_t> packed;
  std::uint64_t n = 0;
  std::uint64_t k = 0;
  TernaryFormat format = TernaryFormat::Tq2_0;

  std::uint64_t len_bytes() const override { return packed.size(); }
  const std::type_info& concrete_type() const override { return typeid(CpuBuffer); }
};

class CpuBackend final : public TernaryBackend {
 public:
  std::string_view name() const override { return "cpu"; }
  std::string_view device_id() const override { return "cpu"; }
  BackendCapabilities capabilities() const override;
  Result<std::unique_ptr<DeviceBuffer>, BackendError> upload_weights(std::span<const std::uint8_t> packed,
                                                                     const GemmShape& shape,
                                                                     TernaryFormat format) const override;
  Result<void, BackendError> mpgemm(std::span<const float> x, const DeviceBuffer& weights,
                                    std::span<const float> scales, std::span<float> y, const GemmShape& shape,
                                    TernaryFormat format) const override;
  Result<void, BackendError> mpgemm_projected_vjp(std::span<const float> x, const DeviceBuffer& weights,
                                                  std::span<const float> scales, std::span<const float> grad_out,
                                                  std::span<float> grad_input, std::span<float> grad_weight,
                                                  const GemmShape& shape, std::optional<std::span<float>> grad_bias,
                                                  TernaryFormat format) const override;
};

// A new CPU backend; never fails.
Result<std::unique_ptr<TernaryBackend>, BackendError> init_cpu();

// Bytes of one packed row of k trits: ceil(k / 256) blocks of 54 (TQ1_0) or 66 (TQ2_0);
// none when the product overflows or the format has no rows.
std::optional<std::uint64_t> cpu_row_bytes(std::uint64_t k, TernaryFormat format);

// All n · k trits of the buffer, row j at offset j · k.
Result<std::vector<Trit>, BackendError> unpack_weights(const DeviceBuffer& weights, const GemmShape& shape,
                                                       TernaryFormat format);

// The parallel forward kernel over unpacked trits.
Result<void, BackendError> dispatch_mpgemm(std::span<const float> x, std::span<const Trit> w,
                                           std::span<const float> scales, const GemmShape& shape, std::span<float> y);

// Activation rows per forward task: at most 65536 trit products per task while the weight
// matrix holds at most 65536 trits, one row per task beyond that.
std::uint64_t forward_rows_per_task(const GemmShape& shape);

// The backward pass over unpacked trits (TQ1_0) and straight from packed TQ2_0 codes.
Result<void, BackendError> dispatch_mpgemm_projected_vjp(const CpuBuffer& buffer, std::span<const float> x,
                                                         std::span<const float> scales,
                                                         std::span<const float> grad_out,
                                                         std::span<float> grad_input, std::span<float> grad_weight,
                                                         const GemmShape& shape,
                                                         std::optional<std::span<float>> grad_bias);
Result<void, BackendError> dispatch_tq2_projected_vjp(const CpuBuffer& buffer, std::span<const float> x,
                                                      std::span<const float> scales, std::span<const float> grad_out,
                                                      std::span<float> grad_input, std::span<float> grad_weight,
                                                      const GemmShape& shape,
                                                      std::optional<std::span<float>> grad_bias);

}  // namespace quarvel
