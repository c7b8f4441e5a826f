/*
 * Multiplies float inputs by packed ternary weights on the CPU and computes the matching
 * gradients. upload_weights copies the packed bytes into a CpuBuffer with their shape and format,
 * and later calls must name the same N, K and format. Products run from the packed rows, with a
 * full unpack used to report failures; dispatch_mpgemm is the entry for trits already unpacked.
 * Both gradient paths meet in run_vjp and differ in how they obtain a weight row's trits. Gradient
 * work is cut so that an output element has one writing task, which keeps the order of its
 * additions fixed.
 */
#include "cpu/cpu_backend.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <mutex>

#include "cpu/forward.hpp"
#include "cpu/kernels.hpp"
#include "format/row_codecs.hpp"
#include "platform/checked.hpp"
#include "platform/parallel.hpp"
#include "platform/text.hpp"
#include "runtime/registry.hpp"

namespace quarvel {
namespace {

// The amount of work aimed at per task, counted in trit products. unpack_weights divides it by k:
// with k = 256 a task takes 65536 / 256 = 256 weight rows.
constexpr std::uint64_t kTaskProducts = 65536;

Result<void, BackendError> check_len(std::uint64_t expected, std::size_t got) {
  if (expected != got) return unexpected(BackendError::shape_mismatch(expected, got));
  return {};
}

BackendError worker_failure(std::string_view what) {
  return BackendError::backend(format_message("worker task failed: {}", what));
}

// The buffer type is tested first, then N, K and format must equal what the upload recorded. M is
// not compared, because it belongs to the input and not to the weights. The returned pointer
// borrows from the buffer passed in.
Result<const CpuBuffer*, BackendError> check_buffer(const DeviceBuffer& weights, const GemmShape& shape,
                                                    TernaryFormat format) {
  const CpuBuffer* buffer = weights.as_any<CpuBuffer>();
  if (buffer == nullptr) return unexpected(BackendError::invalid_input("buffer is not a CpuBuffer"));
  if (buffer->n != shape.n || buffer->k != shape.k || buffer->format != format) {
    return unexpected(BackendError::invalid_input(format_message(
        "buffer identity N={} K={} format={} does not match N={} K={} format={}", buffer->n, buffer->k,
        ternary_format_debug(buffer->format), shape.n, shape.k, ternary_format_debug(format))));
  }
  return buffer;
}

// The unpack failure and the reserved-code exit of dispatch_tq2_projected_vjp both build their
// text here, so the two read alike.
std::string unpack_row_text(std::uint64_t row, const FormatError& error) {
  return format_message("unpack row {}: {}", row, error.message());
}

// Trits of row j of packed TQ2_0 codes, decoded without the reserved-code check (the
// caller has ruled reserved codes out). The lane order of the block codec: trit t of a block
// sits in byte (t / 128) · 32 + t mod 32 at bits 2 · ((t mod 128) / 32).
void decode_tq2_row(const std::uint8_t* row, std::uint64_t k, Trit* out) {
  const std::uint64_t blocks = ternary_row_blocks(k);
  for (std::uint64_t b = 0; b < blocks; ++b) {
    const std::uint8_t* src = row + b * kTq2_0BlockBytes;
    const std::uint64_t first = b * kTernaryBlockTrits;
    const std::uint64_t len = std::min<std::uint64_t>(kTernaryBlockTrits, k - first);
    // A full block is 2 halves of 4 bit fields of 32 trits, so fixed loops can fill it one run of
    // 32 at a time. Codes 0, 1 and 2 become -1, 0 and 1; a code 3 would come out as 2, which is no
    // trit.
    if (len == kTernaryBlockTrits) {
      for (std::size_t half = 0; half < 2; ++half) {
        for (std::size_t f = 0; f < 4; ++f) {
          Trit* dst = out + first + half * 128 + f * 32;
          for (std::size_t m = 0; m < 32; ++m) dst[m] = static_cast<Trit>(((src[half * 32 + m] >> (2 * f)) & 3) - 1);
        }
      }
    } else {
      // The last block may be short, so it goes trit by trit and writes nothing past k. For t =
      // 200 the byte is (200 / 128) * 32 + 200 % 32 = 40 and the shift is 2 * (72 / 32) = 4, the
      // same place the full-block loops read at half 1, f 2, m 8.
      for (std::uint64_t t = 0; t < len; ++t) {
        const std::uint8_t byte = src[(t / 128) * 32 + (t % 32)];
        out[first + t] = static_cast<Trit>(((byte >> (2 * ((t % 128) / 32))) & 3) - 1);
      }
    }
  }
}

// An empty sum is +0.0 and still gets multiplied by the scale, as in reference_mpgemm. A plain
// zero fill would differ: a negative scale gives -0.0, and an infinite or NaN scale gives NaN.
void write_empty_products(std::span<const float> scales, const GemmShape& shape, std::span<float> y) {
  for (std::uint64_t i = 0; i < shape.m; ++i) {
    for (std::uint64_t j = 0; j < shape.n; ++j) y[i * shape.n + j] = 0.0f * scales[j];
  }
}

}  // namespace

// An empty result means either that the byte count overflows or that the format is I2sInt8, which
// has no packed row here. Callers rule I2sInt8 out first, so that for them an empty result can
// only mean overflow.
std::optional<std::uint64_t> cpu_row_bytes(std::uint64_t k, TernaryFormat format) {
  switch (format) {
    case TernaryFormat::Tq1_0: return checked_mul(ternary_row_blocks(k), kTq1_0BlockBytes);
    case TernaryFormat::Tq2_0: return checked_mul(ternary_row_blocks(k), kTq2_0BlockBytes);
    case TernaryFormat::I2sInt8: break;
  }
  return std::nullopt;
}

BackendCapabilities CpuBackend::capabilities() const {
  BackendCapabilities caps;
  caps.device = "cpu";
#if defined(__aarch64__)
  caps.architecture = "aarch64";
#elif defined(__x86_64__)
  caps.architecture = "x86_64";
#else
  caps.architecture = "unknown";
#endif
  const auto feature = cpu::active_kernels().feature;
  // An empty feature name adds no entry, so the list stays empty instead of holding a blank
  // string.
  if (!feature.empty()) caps.features.emplace_back(feature);
  return caps;
}

Result<std::unique_ptr<DeviceBuffer>, BackendError> CpuBackend::upload_weights(std::span<const std::uint8_t> packed,
                                                                               const GemmShape& shape,
                                                                               TernaryFormat format) const {
  // This must come before the size computation: cpu_row_bytes returns nothing for I2sInt8, and the
  // failure would then be reported as an overflow.
  if (format == TernaryFormat::I2sInt8) return unexpected(BackendError::unsupported_format(format));
  const auto row_bytes = cpu_row_bytes(shape.k, format);
  const auto total = row_bytes ? checked_mul(shape.n, *row_bytes) : std::nullopt;
  if (!total) return unexpected(BackendError::invalid_input("packed weight byte count overflows"));
  if (packed.size() != *total) {
    return unexpected(BackendError::invalid_input(format_message("packed len {} != expected {} for shape {} format {}",
                                                                 packed.size(), *total, gemm_shape_debug(shape),
                                                                 ternary_format_debug(format))));
  }
  auto buffer = std::make_unique<CpuBuffer>();
  if (format == TernaryFormat::Tq2_0 && shape.k > 0) {
    // Reserved codes do not fail the upload; they fail every product with these weights.
    const std::uint64_t blocks = ternary_row_blocks(shape.k);
    // The scan stops at the first row holding a code 3, so reserved_row is the lowest such row,
    // and later errors can name it without scanning again.
    for (std::uint64_t j = 0; j < shape.n && !buffer->has_reserved_code; ++j) {
      const std::uint8_t* row = packed.data() + j * *row_bytes;
      for (std::uint64_t b = 0; b < blocks; ++b) {
        const std::uint8_t* codes = row + b * kTq2_0BlockBytes;
        std::uint8_t any = 0;
        // Tests four 2-bit codes at once. Shifting right by one lays a code's high bit over its
        // low bit, and the mask keeps the low positions, so a bit survives only where both were
        // set. The byte 0b00011100 holds codes 0, 3, 1, 0 from the low end: it gives 0b00001110 &
        // 0b00011100 & 0x55 = 0b00000100, which is not zero.
        for (std::size_t i = 0; i < 64; ++i) any |= static_cast<std::uint8_t>((codes[i] >> 1) & codes[i] & 0x55u);
        if (any != 0) {
          buffer->has_reserved_code = true;
          buffer->reserved_row = j;
          break;
        }
      }
    }
  }
  // The bytes are copied, so the caller's span need not outlive the call.
  buffer->packed.assign(packed.begin(), packed.end());
  buffer->n = shape.n;
  buffer->k = shape.k;
  buffer->format = format;
  return std::unique_ptr<DeviceBuffer>(std::move(buffer));
}

Result<std::vector<Trit>, BackendError> unpack_weights(const DeviceBuffer& weights, const GemmShape& shape,
                                                       TernaryFormat format) {
  QV_ASSIGN_OR_RETURN(const CpuBuffer* buffer, check_buffer(weights, shape, format));
  if (format == TernaryFormat::I2sInt8) return unexpected(BackendError::unsupported_format(format));
  const std::uint64_t n = shape.n, k = shape.k;
  const std::uint64_t row_bytes = *cpu_row_bytes(k, format);
  // The row slices taken below are plain pointer arithmetic on the packed bytes, and this length
  // check is what keeps them in range.
  QV_TRY(check_len(product_or_max(n, row_bytes), buffer->packed.size()));
  std::vector<Trit> trits(n * k, 0);
  if (n == 0 || k == 0) return trits;

  // Rows are unpacked in parallel; the reported failure is that of the lowest failing row,
  // as a walk in row order would find it.
  std::mutex failure_lock;
  // Starts above all real row numbers, so the first failure recorded replaces it.
  std::uint64_t failed_row = kU64Max;
  std::optional<FormatError> failure;
  const std::uint64_t rows_per_task = std::max<std::uint64_t>(1, kTaskProducts / k);
  QV_TRY(parallel_for_each<BackendError>(
      ceil_div(n, rows_per_task),
      [&](std::size_t c) -> Result<void, BackendError> {
        // The row decoders take one scale per block. The vector belongs to the task, so parallel
        // tasks do not share it, and it is dropped afterwards because only trits are returned.
        std::vector<std::uint16_t> scales(ternary_row_blocks(k), 0x3C00);
        const std::uint64_t end = std::min(n, (c + 1) * rows_per_task);
        for (std::uint64_t j = c * rows_per_task; j < end; ++j) {
          std::span<const std::uint8_t> row(buffer->packed.data() + j * row_bytes, row_bytes);
          std::span<Trit> out(trits.data() + j * k, k);
          auto r = format == TernaryFormat::Tq1_0 ? unpack_tq1_0_row(row, out, scales)
                                                   : unpack_tq2_0_row(row, out, scales);
          // The failure is recorded and not returned from the task, since a lower row may be
          // failing in another one. If row 300 fails in one task and row 40 in another, row 40 is
          // kept whichever finishes first. The task itself can stop here, as its remaining rows
          // are all higher.
          if (!r) {
            std::lock_guard lock(failure_lock);
            if (j < failed_row) {
              failed_row = j;
              failure = std::move(r).error();
            }
            break;
          }
        }
        return {};
      },
      worker_failure));
  if (failure) return unexpected(BackendError::backend(unpack_row_text(failed_row, *failure)));
  return trits;
}

// Input rows per task for a forward product. With n = 64 and k = 256 a row costs 16384 products,
// so a task gets 65536 / 16384 = 4 rows, or 3 when m is 3. A row costing more than the target, or
// whose cost overflows, gets a task of its own. The cap at m makes the result 0 for m = 0 in the
// other cases, so it must not be used as a divisor before empty input is handled.
std::uint64_t forward_rows_per_task(const GemmShape& shape) {
  const auto nk = checked_mul(shape.n, shape.k);
  if (!nk || *nk > kTaskProducts) return 1;
  return std::min<std::uint64_t>(kTaskProducts / std::max<std::uint64_t>(*nk, 1), shape.m);
}

Result<void, BackendError> dispatch_mpgemm(std::span<const float> x, std::span<const Trit> w,
                                           std::span<const float> scales, const GemmShape& shape,
                                           std::span<float> y) {
  const std::uint64_t m = shape.m, n = shape.n, k = shape.k;
  if (x.size() != product_or_max(m, k) || y.size() != product_or_max(m, n) || scales.size() != n ||
      w.size() != product_or_max(n, k)) {
    // The reference names the first mismatching buffer in its own order.
    auto r = reference_mpgemm(x, w, scales, shape, y);
    if (!r) return unexpected(BackendError::from_core(r.error()));
    // Reached when the reference accepts lengths that the test above refused. It stays an error,
    // although the reference has by then run and may have written y.
    return unexpected(BackendError::backend("length check disagrees with the reference"));
  }
  if (m == 0 || n == 0) return {};
  // The kernels are entered only with m, n and k all nonzero.
  if (k == 0) {
    write_empty_products(scales, shape, y);
    return {};
  }
  return cpu::trits_forward(x, w, scales, shape, y);
}

namespace {

struct VjpArgs {
  std::span<const float> x, scales, grad_out;
  std::span<float> grad_input, grad_weight;
  std::optional<std::span<float>> grad_bias;
  std::uint64_t m, n, k;
};

// Must pass before check_vjp_lengths, which multiplies without overflow checks. With m = 2^33 and
// k = 2^31 the product wraps to 0 and would match an empty span.
Result<void, BackendError> check_vjp_counts(const GemmShape& shape) {
  if (!checked_mul(shape.m, shape.k)) return unexpected(BackendError::invalid_input("M*K element count overflows"));
  if (!checked_mul(shape.n, shape.k)) return unexpected(BackendError::invalid_input("N*K element count overflows"));
  if (!checked_mul(shape.m, shape.n)) return unexpected(BackendError::invalid_input("M*N element count overflows"));
  return {};
}

// trit_count is absent when the weights stay packed; that caller checks the packed byte length
// itself. The first mismatch in this order is the one reported.
Result<void, BackendError> check_vjp_lengths(const VjpArgs& a, std::optional<std::size_t> trit_count) {
  QV_TRY(check_len(a.m * a.k, a.x.size()));
  if (trit_count) QV_TRY(check_len(a.n * a.k, *trit_count));
  QV_TRY(check_len(a.n, a.scales.size()));
  QV_TRY(check_len(a.m * a.n, a.grad_out.size()));
  QV_TRY(check_len(a.m * a.k, a.grad_input.size()));
  QV_TRY(check_len(a.n * a.k, a.grad_weight.size()));
  if (a.grad_bias) QV_TRY(check_len(a.n, a.grad_bias->size()));
  return {};
}

// The backward phases, one after the other. row(j, scratch) gives weight row j's trits.
template <class RowTrits>
Result<void, BackendError> run_vjp(const VjpArgs& a, RowTrits row) {
  // The input gradient is built up over successive blocks of weight rows, so it has to start from
  // zero. Both fills also give the right answer when m or n is zero and no phase runs. All lengths
  // have been checked by the callers before this first write.
  std::fill(a.grad_input.begin(), a.grad_input.end(), 0.0f);
  std::fill(a.grad_weight.begin(), a.grad_weight.end(), 0.0f);
  const std::uint64_t m = a.m, n = a.n, k = a.k;
  if (m == 0 || n == 0) {
    if (a.grad_bias) std::fill(a.grad_bias->begin(), a.grad_bias->end(), 0.0f);
    return {};
  }
  const cpu::Kernels& kernels = cpu::active_kernels();
  const std::uint64_t workers = parallel_concurrency();
  // With k = 0 the input and weight gradients are empty, but the bias gradient depends on grad_out
  // alone, so only these two phases are skipped.
  if (k > 0) {
    // grad_input: a task owns whole activation rows and walks j ascending. Weight rows are
    // decoded and scaled eight at a time, once per task, and each output element takes
    // the eight terms in order while it stays in a register.
    constexpr std::uint64_t kRowBlock = 8;
    // The rows are shared out among the workers, held between 1 and 16 a task. For m = 1000 and 8
    // workers the share of 125 is cut to 16, which makes 63 tasks.
    const std::uint64_t rows = std::clamp<std::uint64_t>(ceil_div(m, workers), 1, 16);
    QV_TRY(parallel_for_each<BackendError>(
        ceil_div(m, rows),
        [&](std::size_t c) -> Result<void, BackendError> {
          const std::uint64_t first = c * rows, end = std::min(m, first + rows);
          std::vector<Trit> scratch(k);
          std::vector<float> scaled(kRowBlock * k);
          for (std::uint64_t j0 = 0; j0 < n; j0 += kRowBlock) {
            // The last block takes what is left: n = 20 gives blocks of 8, 8 and 4.
            const std::uint64_t count = std::min(kRowBlock, n - j0);
            for (std::uint64_t r = 0; r < count; ++r) {
              kernels.scale_trits(row(j0 + r, scratch.data()), a.scales[j0 + r], k, scaled.data() + r * k);
            }
            // The scaled block is reused for all activation rows of the task, which is why this
            // loop sits inside the one over weight rows. The pointer into grad_out starts at
            // column j0, so its entries line up with the rows of the block.
            for (std::uint64_t i = first; i < end; ++i) {
              kernels.mac_rows_right(a.grad_input.data() + i * k, k, scaled.data(), k, a.grad_out.data() + i * n + j0,
                                     count);
            }
          }
          return {};
        },
        worker_failure));
    // grad_weight: a task owns whole weight rows; i ascending, no scale.
    const std::uint64_t wrows = std::clamp<std::uint64_t>(ceil_div(n, 4 * workers), 1, 8);
    QV_TRY(parallel_for_each<BackendError>(
        ceil_div(n, wrows),
        [&](std::size_t c) -> Result<void, BackendError> {
          const std::uint64_t first = c * wrows, end = std::min(n, first + wrows);
          std::vector<float> column(m);
          for (std::uint64_t j = first; j < end; ++j) {
            // grad_out is stored by input row, so the values for one output lie n floats apart.
            // They are gathered into a contiguous column, whose entry i goes with row i of x.
            for (std::uint64_t i = 0; i < m; ++i) column[i] = a.grad_out[i * n + j];
            kernels.mac_rows_left(a.grad_weight.data() + j * k, k, a.x.data(), k, column.data(), m);
          }
          return {};
        },
        worker_failure));
  }
  if (a.grad_bias) {
    std::span<float> bias = *a.grad_bias;
    // At least 64 outputs go to a task, since the work per output is just m additions. For n = 100
    // and 8 workers this gives two tasks, of 64 and 36 outputs.
    const std::uint64_t per_task = std::max<std::uint64_t>(64, ceil_div(n, 4 * workers));
    QV_TRY(parallel_for_each<BackendError>(
        ceil_div(n, per_task),
        [&](std::size_t c) -> Result<void, BackendError> {
          const std::uint64_t first = c * per_task, end = std::min(n, first + per_task);
          for (std::uint64_t j = first; j < end; ++j) bias[j] = 0.0f;
          // Walking i on the outside reads grad_out in memory order and adds the terms of each
          // bias element with i ascending. As a task owns its range of j, the sums do not depend
          // on how many workers there are.
          for (std::uint64_t i = 0; i < m; ++i) {
            for (std::uint64_t j = first; j < end; ++j) bias[j] = bias[j] + a.grad_out[i * n + j];
          }
          return {};
        },
        worker_failure));
  }
  return {};
}

}  // namespace

// Unpacks the whole weight matrix up front, so a row that fails to decode is reported before any
// gradient is written. The row callback ignores the scratch space and points into the unpacked
// trits, which stay alive until run_vjp returns.
Result<void, BackendError> dispatch_mpgemm_projected_vjp(const CpuBuffer& buffer, std::span<const float> x,
                                                         std::span<const float> scales,
                                                         std::span<const float> grad_out,
                                                         std::span<float> grad_input, std::span<float> grad_weight,
                                                         const GemmShape& shape,
                                                         std::optional<std::span<float>> grad_bias) {
  QV_ASSIGN_OR_RETURN(const std::vector<Trit> trits, unpack_weights(buffer, shape, buffer.format));
  QV_TRY(check_vjp_counts(shape));
  const VjpArgs args{x, scales, grad_out, grad_input, grad_weight, grad_bias, shape.m, shape.n, shape.k};
  QV_TRY(check_vjp_lengths(args, trits.size()));
  return run_vjp(args, [&](std::uint64_t j, Trit*) { return trits.data() + j * shape.k; });
}

// Decodes rows when a task asks for them, so the n * k trits are never held at once. The price is
// that every input-gradient task decodes all rows again.
Result<void, BackendError> dispatch_tq2_projected_vjp(const CpuBuffer& buffer, std::span<const float> x,
                                                      std::span<const float> scales, std::span<const float> grad_out,
                                                      std::span<float> grad_input, std::span<float> grad_weight,
                                                      const GemmShape& shape,
                                                      std::optional<std::span<float>> grad_bias) {
  // The decoder does not look for code 3, so it has to be refused here. The reported value 2 is
  // what that code decodes to, 3 - 1.
  if (buffer.has_reserved_code) {
    return unexpected(BackendError::backend(unpack_row_text(buffer.reserved_row, FormatError::decoded_out_of_range(2))));
  }
  const auto row_bytes = cpu_row_bytes(shape.k, TernaryFormat::Tq2_0);
  const auto total = row_bytes ? checked_mul(shape.n, *row_bytes) : std::nullopt;
  if (!total) return unexpected(BackendError::invalid_input("TQ2_0 packed weight byte count overflows"));
  QV_TRY(check_len(*total, buffer.packed.size()));
  QV_TRY(check_vjp_counts(shape));
  const VjpArgs args{x, scales, grad_out, grad_input, grad_weight, grad_bias, shape.m, shape.n, shape.k};
  QV_TRY(check_vjp_lengths(args, std::nullopt));
  const std::uint8_t* packed = buffer.packed.data();
  const std::uint64_t k = shape.k, stride = *row_bytes;
  // The returned pointer is the caller's scratch and is overwritten by the next row, so run_vjp
  // scales a row before it asks for another. Concurrent tasks pass separate scratch vectors.
  return run_vjp(args, [&](std::uint64_t j, Trit* scratch) {
    decode_tq2_row(packed + j * stride, k, scratch);
    return static_cast<const Trit*>(scratch);
  });
}

Result<void, BackendError> CpuBackend::mpgemm(std::span<const float> x, const DeviceBuffer& weights,
                                              std::span<const float> scales, std::span<float> y,
                                              const GemmShape& shape, TernaryFormat format) const {
  QV_ASSIGN_OR_RETURN(const CpuBuffer* buffer, check_buffer(weights, shape, format));
  QV_TRY(check_len(product_or_max(shape.m, shape.k), x.size()));
  QV_TRY(check_len(shape.n, scales.size()));
  QV_TRY(check_len(product_or_max(shape.m, shape.n), y.size()));
  // The weights are unpacked anew on every call, straight into the kernels' layout; any
  // failure is reported exactly as unpack_weights reports it.
  if (format == TernaryFormat::I2sInt8 ||
      buffer->packed.size() != product_or_max(shape.n, *cpu_row_bytes(shape.k, format)) ||
      (format == TernaryFormat::Tq2_0 && buffer->has_reserved_code)) {
    QV_TRY(unpack_weights(weights, shape, format));
  }
  // With no outputs y has length zero and there is nothing to write.
  if (shape.n == 0) return {};
  if (shape.m == 0) {
    // Nothing to compute, but the weights must still unpack, as they would on any call.
    QV_TRY(unpack_weights(weights, shape, format));
    return {};
  }
  // Handled here because a product without terms has no packed bytes to decode, while y must still
  // be filled.
  if (shape.k == 0) {
    write_empty_products(scales, shape, y);
    return {};
  }
  // An error from the kernels returns at once; a false value means that some row did not decode,
  // and is turned into an error below.
  QV_ASSIGN_OR_RETURN(const bool decoded, cpu::packed_forward(*buffer, x, scales, shape, y));
  if (decoded) return {};
  // A code 3 the buffer's record missed: report it as the row-order unpack does.
  QV_TRY(unpack_weights(weights, shape, format));
  // Reached when the unpack accepts rows that the packed path refused, so that an undecoded
  // product never returns as success.
  return unexpected(BackendError::backend("packed rows failed to decode"));
}

Result<void, BackendError> CpuBackend::mpgemm_projected_vjp(std::span<const float> x, const DeviceBuffer& weights,
                                                            std::span<const float> scales,
                                                            std::span<const float> grad_out,
                                                            std::span<float> grad_input, std::span<float> grad_weight,
                                                            const GemmShape& shape,
                                                            std::optional<std::span<float>> grad_bias,
                                                            TernaryFormat format) const {
  QV_ASSIGN_OR_RETURN(const CpuBuffer* buffer, check_buffer(weights, shape, format));
  // Tq1_0 weights are unpacked as a whole before the backward pass, Tq2_0 weights row by row
  // during it. I2sInt8 falls through to the error after the switch.
  switch (format) {
    case TernaryFormat::Tq1_0:
      return dispatch_mpgemm_projected_vjp(*buffer, x, scales, grad_out, grad_input, grad_weight, shape, grad_bias);
    case TernaryFormat::Tq2_0:
      return dispatch_tq2_projected_vjp(*buffer, x, scales, grad_out, grad_input, grad_weight, shape, grad_bias);
    case TernaryFormat::I2sInt8: break;
  }
  return unexpected(BackendError::unsupported_format(format));
}

// Does not probe the machine and returns no error of its own; the kernels are looked up through
// cpu::active_kernels when they are needed.
Result<std::unique_ptr<TernaryBackend>, BackendError> init_cpu() {
  return std::unique_ptr<TernaryBackend>(std::make_unique<CpuBackend>());
}

QUARVEL_REGISTER_BACKEND(CPU, "cpu", &init_cpu);

}  // namespace quarvel
