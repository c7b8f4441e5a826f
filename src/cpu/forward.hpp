// The CPU backend's forward product, internal to the cpu layer. Both entry points equal
// reference_mpgemm bit for bit at any worker count: every output is one ascending sum,
// computed whole by one task.
#pragma once

#include <cstdint>
#include <span>

#include "backend/backend.hpp"
#include "core/trit.hpp"
#include "cpu/cpu_backend.hpp"
#include "platform/result.hpp"

namespace quarvel::cpu {

// Over the buffer's packed rows; lengths are checked, m, n and k are positive. Tasks are
// panels of output rows (and, when there are few panels, groups of activation rows); each
// decodes its panel once for all its activation rows. False when a block failed to decode
// (a TQ2_0 code 3 the buffer's record does not know of); the caller reports the row.
Result<bool, BackendError> packed_forward(const CpuBuffer& buffer, std::span<const float> x,
                                          std::span<const float> scales, const GemmShape& shape, std::span<float> y);

// Over unpacked trits, in tasks of forward_rows_per_task activation rows; lengths are
// checked, m, n and k are positive.
Result<void, BackendError> trits_forward(std::span<const float> x, std::span<const Trit> w,
                                         std::span<const float> scales, const GemmShape& shape, std::span<float> y);

// What each activation row holds decides the kernels that may run it.
enum class RowKind : std::uint8_t {
  Int8,     // integers in [-128, 127] with k · 128 <= 2^24: every partial sum is exact
  Finite,
  NoNaN,    // infinities, no NaN
  WithNaN,
};
RowKind classify_forward_row(const float* x, std::uint64_t k, bool integers_allowed);

// Whether k is small enough for exact integer sums of int8 activations: |partial| <= 128 k
// must stay within 2^24, where every f32 integer is exact.
constexpr bool exact_integer_width(std::uint64_t k) { return k <= (std::uint64_t{1} << 24) / 128; }

}  // namespace quarvel::cpu
