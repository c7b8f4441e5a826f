// The trit-row scaling built for Advanced SIMD; chosen at run time on AArch64.
#include "onnx/lib/ternary_kernels_simd.hpp"

#define QV_TERNARY_SIMD_NS scale_trit_row_neon
#include "onnx/lib/ternary_kernels.inc"
