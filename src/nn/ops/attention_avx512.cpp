// The attention loops built for avx512; chosen at run time by active_attention_kernels().
#include "nn/ops/attention_kernels.hpp"

#define QV_ATTN_VEC 16
#define QV_ATTN_HEADS 6
#define QV_ATTN_PAIR_HEADS 6
#define QV_ATTN_NS avx512
#include "nn/ops/attention_kernel.inc"

namespace quarvel::ops {
const AttentionKernels& attention_kernels_avx512() {
  static constexpr AttentionKernels k{"avx512", QV_ATTN_VEC, attention_kernels::avx512::score_rows, 4 * QV_ATTN_VEC,
                                      attention_kernels::avx512::value_rows};
  return k;
}
}  // namespace quarvel::ops
