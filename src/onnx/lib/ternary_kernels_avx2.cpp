// The trit-row scaling built for AVX2; chosen at run time when the processor has it.
#include "onnx/lib/ternary_kernels_simd.hpp"

#define QV_TERNARY_SIMD_NS scale_trit_row_avx2
#include "onnx/lib/ternary_kernels.inc"
