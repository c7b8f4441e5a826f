// The portable copy of attention's inner loops and the run-time choice of a vector copy.
#include "nn/ops/attention_kernels.hpp"

#include "platform/cpu_features.hpp"

// The included loops are generated from these macros, so they must be defined first; the table
// below reuses the vector width of 4 for its lanes and gets a value chunk of 16.
#define QV_ATTN_VEC 4
#define QV_ATTN_HEADS 3
#define QV_ATTN_PAIR_HEADS 0
#define QV_ATTN_NS portable
#include "nn/ops/attention_kernel.inc"

namespace quarvel::ops {

const AttentionKernels& portable_attention_kernels() {
  // Static storage keeps the returned reference valid after the call.
  static constexpr AttentionKernels k{"portable", QV_ATTN_VEC, attention_kernels::portable::score_rows,
                                      4 * QV_ATTN_VEC, attention_kernels::portable::value_rows};
  return k;
}

KernelList<AttentionKernels> detect_attention_kernels() {
  // The portable table needs no processor feature and is passed apart from the list, whose entries
  // pair required feature flags with a table getter.
  return runnable_variants(portable_attention_kernels(), {
#if defined(__x86_64__) && !defined(QUARVEL_PORTABLE_KERNELS)
    {{&CpuFeatures::avx2}, &attention_kernels_avx2},
    {{&CpuFeatures::avx512}, &attention_kernels_avx512},
#elif defined(__aarch64__) && defined(__ARM_NEON) && !defined(QUARVEL_PORTABLE_KERNELS)
    {{&CpuFeatures::neon}, &attention_kernels_neon},
#endif
  });
}

}  // namespace quarvel::ops
