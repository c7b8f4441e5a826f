// The arithmetic of the input Gram accumulators: the node of an aligned run of samples, summed
// in the accumulators' binary tree, and the element-wise sums of the merges and the finish. A
// portable variant (two lanes, the baseline vector registers of x86-64 and AArch64) and vector
// variants (AVX2 with FMA and AVX-512 on x86-64, Advanced SIMD on AArch64) are chosen at run
// time; all give the same bits. Lanes hold different entries of a block, never parts of one
// sum, so no value depends on the vector width, and every entry is the sum the tree's node
// merges would make, in their pairing.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "platform/kernel_choice.hpp"

namespace quarvel::curvature_kernels {

// Input node layout. A d × d block is symmetric, so a node keeps its upper triangle: row i
// holds columns [row_begin(i), d), where row_begin(i) rounds i down to a multiple of 8, so that
// every row starts on a whole tile of eight entries. The entries (i, j) with j < i that this
// adds are kept at +0.0.
inline constexpr std::size_t row_begin(std::size_t i) { return i & ~std::size_t{7}; }
// Where row i starts in a node of dimension d.
inline constexpr std::size_t row_offset(std::size_t d, std::size_t i) {
  const std::size_t groups = i / 8;
  return 8 * groups * d - 32 * groups * (groups - (groups > 0 ? 1 : 0)) + (i % 8) * (d - 8 * groups);
}
// Values of one node of dimension d (8704 for 128); d × d must fit in 64 bits.
inline constexpr std::size_t node_width(std::size_t d) { return row_offset(d, d); }

// The longest run one call of `run` sums.
inline constexpr std::size_t kMaxRun = 64;

// How far apart (in values) the samples of a run lie: d and one cache line more, so that a
// run's rows, a power of two apart, do not crowd into a few cache sets.
inline constexpr std::size_t sample_stride(std::size_t d) { return d + 8; }

struct Kernels {
  std::string_view name;  // "portable", "avx2", "avx512", "neon"

  // The node of `count` consecutive samples (a power of two up to kMaxRun), merged into
  // `merges` earlier nodes and written at out in the layout above. x holds the samples' d
  // values each, sample_stride(d) apart (zeros for a sample not selected); a holds the same
  // rows times each sample's weight, (w × x_i) rounded, or is null when every weight is 1. The
  // values of x are finite f32 values. Leaf s is (a_s[i] × x_s[j]) at (i, j); leaves merge
  // pairwise, [0, 2), [2, 4), ..., then those pairwise, and so on. With a null, each product
  // is exact, so the first merge may fuse its multiply and add, and no entry of the run can
  // overflow (|x| < 2^128: a product is below 2^256 and a sum of 64 below 2^262). The run's
  // node then merges into earlier[0], that sum into earlier[1], and so on: each entry becomes
  // the earlier node's entry plus its own, as a node merge adds them (earlier nodes in the
  // layout above, read only; out is none of them). True when some entry is not finite.
  bool (*run)(const double* x, const double* a, std::size_t d, std::size_t count, const double* const* earlier,
              std::size_t merges, double* out);

  // out[k] = p[k] + l[k] for k < n (out may be p or l). True when some sum is not finite.
  bool (*add)(const double* p, const double* l, double* out, std::size_t n);

  // One sample's n values made ready for a run: message gets them as f32 little-endian with
  // -0.0 as +0.0 (the content digest's bytes, 4 × n of them) and wide, unless it is null, as
  // f64, signed zeros kept. True when some value is a NaN or an infinity.
  bool (*prepare)(const float* row, std::size_t n, std::uint8_t* message, double* wide);
};

// Every variant this build and processor run, portable first, widest last.
std::span<const Kernels* const> available_kernels();
const Kernels& portable_kernels();
// The variant in use: the widest available, unless a test chose another.
const Kernels& active_kernels();

// The family behind those three; a test forces a variant for the whole process with
// ScopedKernelChoice<Family>.
KernelList<Kernels> detect_kernels();
using Family = KernelFamily<Kernels, &detect_kernels>;

#if defined(__x86_64__) && !defined(QUARVEL_PORTABLE_KERNELS)
const Kernels& avx2_kernels();    // curvature_kernels_avx2.cpp, needs AVX2 and FMA
const Kernels& avx512_kernels();  // curvature_kernels_avx512.cpp
#endif
#if defined(__aarch64__) && defined(__ARM_NEON) && !defined(QUARVEL_PORTABLE_KERNELS)
const Kernels& neon_kernels();  // curvature_kernels_neon.cpp
#endif

}  // namespace quarvel::curvature_kernels
