// The inner loops of the fit under a dense metric (128 × 128 for a Kronecker or dense-group
// curvature), with a portable variant and vector variants (AVX2 on x86-64, Advanced SIMD on
// AArch64) chosen at run time; all give the same bits. Every sum keeps the order its caller
// documents: vector lanes hold separate sums (one per residual, per row or per candidate),
// never parts of one sum, so no result depends on the vector width.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/kernel_choice.hpp"

namespace quarvel::metric_kernels {

// Lane-major blocks hold a multiple of this many lanes; unused lanes are zeros.
inline constexpr std::size_t kLanePad = 4;
// The coordinate sweeps price at most 27 candidates, padded to a multiple of kLanePad.
inline constexpr std::size_t kMaxCandidates = 28;
// A candidate index of the sweeps meaning "kept its value".
inline constexpr std::uint8_t kUnmoved = 0xFF;

// One run of sums of the dense normal equations: rows[0..length) are the rows i (ascending)
// at which the plane's trit is nonzero, negative[r] whether that trit is -1. `positive`
// holds for every column j the four values (t_0[j], t_1[j], t_2[j], w[j]) (zeros for absent
// planes), `negated` the same negated. The four sums out[0..4) run over the rows in order
// and within each over j ascending, from +0.0, adding M[i][j]·(±column j), which is the
// term (M[i][j]·t_p[i])·t_q[j] (or ·w[j]) exactly: the signs only flip.
struct NormalChain {
  const std::uint16_t* rows = nullptr;
  const std::uint8_t* negative = nullptr;
  std::size_t length = 0;
  const double* positive = nullptr;
  const double* negated = nullptr;
  double* out = nullptr;
};

struct QuadLeast {
  bool finite = true;
  double least = 0.0;
  std::size_t first = 0;
};

struct Kernels {
  std::string_view name;  // "portable", "avx2", "neon"

  // Quadratic forms of `stride` residuals at once. e is lane-major, e[i * stride + l] being
  // coefficient i of residual l, with stride a multiple of kLanePad. For every l:
  // out[l] = +0.0 + Σ_i Σ_j (e[i][l]·M[i][j])·e[j][l], the n² terms added one at a time in
  // ascending i, then ascending j. M is n × n with rows `ld` apart.
  void (*forms)(const double* M, std::size_t ld, std::size_t n, const double* e, std::size_t stride, double* out);

  // out[k] = init + M[k][0]·v[0] + ... + M[k][len-1]·v[len-1], added in ascending j, for
  // every k < n. Row j is read as column j, so M must be symmetric bit for bit.
  void (*symmetric_product)(const double* M, std::size_t ld, std::size_t n, const double* v, std::size_t len,
                            double init, double* out);

  // symmetric_product of `count` vectors at once, one pass over M serving them all:
  // v[l * n + j] is entry j of vector l, out[l * n + k] its product's entry k.
  void (*symmetric_products)(const double* M, std::size_t ld, std::size_t n, const double* v, std::size_t count,
                             std::size_t len, double init, double* out);

  // The coordinate sweeps of the assignment under a dense metric (M symmetric, n × n, rows
  // ld apart). values: the `count` candidate reconstructions in combination order, then NaN
  // up to a multiple of kLanePad. w: the weights; r: the reconstruction, updated in place.
  // scratch: 2n doubles. moved[i]: out, the combination position i took last, or
  // kUnmoved. held: the candidate whose value each r[i] has (bit for bit), or null to find
  // it; an r[i] that is no candidate is priced from the values, exactly but more slowly.
  // First h = M (w - r), each h[k] summed from +0.0; then at most `max_sweeps` sweeps over the
  // positions in order: position i takes the first candidate u with the least change
  // (d + d)·h[i] + (d·d)·M[i][i] below zero, d = f64(r[i] - u) (the difference in f32), after
  // which h[k] += M[i][k]·d for every k; a sweep without a move ends the sweeps.
  void (*sweeps)(const double* M, std::size_t ld, std::size_t n, const float* values, std::size_t count,
                 const float* w, float* r, const std::uint8_t* held, double* scratch, std::uint8_t* moved,
                 int max_sweeps);

  // The sweeps after their start: h holds M (w - r) (each h[k] summed from +0.0) and is
  // updated in place; held must be given.
  void (*sweeps_from)(const double* M, std::size_t ld, std::size_t n, const float* values, std::size_t count,
                      float* r, const std::uint8_t* held, double* h, std::uint8_t* moved, int max_sweeps);

  // Every chain's sums (see NormalChain); chains run side by side. zero_row: n zeros (+0.0),
  // read in place of a row by a chain that has run out of rows, which adds only zeros.
  void (*normal_sums)(const double* M, std::size_t ld, std::size_t n, const double* zero_row,
                      const NormalChain* chains, std::size_t count);

  // The objectives of the 32 patterns of one quad of four under a dense block, as the S34
  // trit step prices them. digits: [i * 32 + p] the digit of pattern p at position i (-1, 0
  // or +1, as current's); block: the quad's 4 × 4 block of M, row-major and symmetric bit for
  // bit; m: the quad's four entries of the
  // metric-weighted residual; current: the quad's digits. With d_i = digit - current[i]:
  // J = -0.0 + m[0]·d_0 + ... + m[3]·d_3 and S = -0.0 + Σ_i Σ_j (block[i][j]·d_i)·d_j, both
  // in ascending order, and y[p] = (E - two_x·J) + xx·S.
  // Returns whether every y[p] is finite, with the least of them and the first pattern
  // holding it (least compares by value, so -0.0 and +0.0 are alike).
  QuadLeast (*quad_prices)(const double* digits, const double* block, const double* m, const double* current,
                           double E, double two_x, double xx, double* y);

  // The terms S of quad_prices alone, S[p] for pattern p: they depend on the block and the
  // current digits only, so a search that prices one quad again and again under one
  // metric makes them once per current digits.
  void (*quad_curvatures)(const double* digits, const double* block, const double* current, double* S);

  // quad_prices with the S of quad_curvatures given: the same prices, bit for bit.
  QuadLeast (*quad_prices_given)(const double* digits, const double* S, const double* m, const double* current,
                                 double E, double two_x, double xx, double* y);

  // After a quad at rows [start, start + len) of M changes by d: for every k < n,
  // m[k] -= x · (-0.0 + M[start][k]·d[0] + ... + M[start + len - 1][k]·d[len - 1]), the
  // quad's terms in order (M symmetric: its rows are its columns).
  void (*quad_update)(const double* M, std::size_t ld, std::size_t n, std::size_t start, std::size_t len,
                      const double* d, double x, double* m);
};

// The variants this build and processor run, portable first, widest last. The widest is the
// one in use, unless a test forces another through ScopedKernelChoice<Family>.
KernelList<Kernels> detect_kernels();
using Family = KernelFamily<Kernels, &detect_kernels>;

// The variant in use.
inline const Kernels& best() { return Family::active(); }

// Each variant, for tests that compare them: vector() is null where the build or the CPU
// has none.
const Kernels& portable();
const Kernels* vector();

}  // namespace quarvel::metric_kernels
