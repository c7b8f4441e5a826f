// The vector copies of the trit-row scaling, each built only for its instruction set, and
// the run-time choice among them and the portable copy.
#pragma once

#include <cstddef>
#include <string_view>

#include "core/trit.hpp"
#include "platform/kernel_choice.hpp"

namespace quarvel::ternary_simd {

void scale_trit_row_avx2(const Trit* trits, float scale, float* out, std::size_t n);
void scale_trit_row_neon(const Trit* trits, float scale, float* out, std::size_t n);

// One copy and its name ("portable", "avx2", "neon").
struct ScaleTritRowKernel {
  std::string_view name;
  void (*run)(const Trit* trits, float scale, float* out, std::size_t n);
};

// The copies this build and processor run, portable first, widest last. scale_trit_row runs
// the widest, unless a test forces another through ScopedKernelChoice<Family>.
KernelList<ScaleTritRowKernel> detect_scale_trit_rows();
using Family = KernelFamily<ScaleTritRowKernel, &detect_scale_trit_rows>;

}  // namespace quarvel::ternary_simd
