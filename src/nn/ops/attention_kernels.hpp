// The vector copies of causal attention's inner loops (attention_kernel.inc), chosen at run
// time; every copy gives the portable copy's bits.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "platform/kernel_choice.hpp"

namespace quarvel::ops {

struct AttentionKernels {
  std::string_view name;
  std::size_t lanes;  // keys per transposed block
  void (*score_rows)(const float* kt, std::size_t blocks, std::size_t head_dim, const float* const* q,
                     std::size_t rows, float scale, float* const* scores);
  // Value rows of one KV head repacked: dimension chunk c (value_chunk wide, the last one zero
  // padded) of key k at packed[(c · packed_rows + k) · value_chunk].
  std::size_t value_chunk;
  void (*value_rows)(const float* packed, std::size_t packed_rows, const float* const* weights, std::size_t heads,
                     std::size_t rows, std::size_t head_dim, float* const* out);
};

// The copies this build and processor run, portable first, widest last; the widest is the
// one in use unless a test forces another through ScopedKernelChoice<AttentionFamily>.
KernelList<AttentionKernels> detect_attention_kernels();
using AttentionFamily = KernelFamily<AttentionKernels, &detect_attention_kernels>;

const AttentionKernels& portable_attention_kernels();
// The copy in use.
inline const AttentionKernels& active_attention_kernels() { return AttentionFamily::active(); }
// Every copy available here, portable first (for tests).
inline std::span<const AttentionKernels* const> available_attention_kernels() { return AttentionFamily::available(); }

#if defined(__x86_64__) && !defined(QUARVEL_PORTABLE_KERNELS)
const AttentionKernels& attention_kernels_avx2();
const AttentionKernels& attention_kernels_avx512();
#endif
#if defined(__aarch64__) && defined(__ARM_NEON) && !defined(QUARVEL_PORTABLE_KERNELS)
const AttentionKernels& attention_kernels_neon();
#endif

}  // namespace quarvel::ops
