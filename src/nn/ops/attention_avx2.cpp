// The attention loops built for avx2; chosen at run time by active_attention_kernels().
#include "nn/ops/attention_kernels.hpp"

#define QV_ATTN_VEC 8
#define QV_ATTN_HEADS 3
#define QV_ATTN_PAIR_HEADS 0
#define QV_ATTN_NS avx2
#include "nn/ops/attention_kernel.inc"

namespace quarvel::ops {
const AttentionKernels& attention_kernels_avx2() {
  static constexpr AttentionKernels k{"avx2", QV_ATTN_VEC, attention_kernels::avx2::score_rows, 4 * QV_ATTN_VEC,
                                      attention_kernels::avx2::value_rows};
  return k;
}
}  // namespace quarvel::ops
