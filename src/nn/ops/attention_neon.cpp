// The attention loops built for neon; chosen at run time by active_attention_kernels().
#include "nn/ops/attention_kernels.hpp"

#define QV_ATTN_VEC 4
#define QV_ATTN_HEADS 3
#define QV_ATTN_PAIR_HEADS 0
#define QV_ATTN_NS neon
#include "nn/ops/attention_kernel.inc"

namespace quarvel::ops {
const AttentionKernels& attention_kernels_neon() {
  static constexpr AttentionKernels k{"neon", QV_ATTN_VEC, attention_kernels::neon::score_rows, 4 * QV_ATTN_VEC,
                                      attention_kernels::neon::value_rows};
  return k;
}
}  // namespace quarvel::ops
