// The loop bodies behind kernels::Table, included once per instruction set inside its own
// namespace. Only builtins are called here: an inline library function compiled with
// vector instructions could otherwise be merged into the portable build by the linker.
namespace {

using Size = std::size_t;

// Eight lanes of separately rounded f32 arithmetic (the compiler splits them into two
// halves where vectors are narrower); lane operations are the scalar IEEE operations.
typedef float V8 __attribute__((vector_size(32)));

// By reference, so that no vector crosses a call boundary of the portable build.
inline void load8(V8& v, const float* p) { __builtin_memcpy(&v, p, sizeof v); }
inline void store8(float* p, const V8& v) { __builtin_memcpy(p, &v, sizeof v); }
inline void splat8(V8& v, float x) { v = V8{x, x, x, x, x, x, x, x}; }

// Below -1, then above 1: a NaN passes through unchanged.
inline float clamp_unit(float v) {
  if (v < -1.0f) return -1.0f;
  if (v > 1.0f) return 1.0f;
  return v;
}

// Nearest integer, ties away from zero, equal to roundf for every input: v - trunc(v) is
// the exact fraction, so a half steps away from zero, while huge values, infinities and
// NaN have no fraction to step by.
inline float nearest(float v) {
  const float t = __builtin_truncf(v);
  return __builtin_fabsf(v - t) >= 0.5f ? t + __builtin_copysignf(1.0f, v) : t;
}

void quantize_rows(const float* wf, const float* s_q, Size rows, Size cols, float* out) {
  for (Size r = 0; r < rows; ++r) {
    const float s = s_q[r];
    if (s == 0.0f) continue;
    const float* __restrict w = wf + r * cols;
    float* __restrict o = out + r * cols;
    for (Size c = 0; c < cols; ++c) o[c] = clamp_unit(nearest(w[c] / s));
  }
}

void lsq_rows(const float* wf, const float* alpha, Size rows, Size cols, float* out) {
  for (Size r = 0; r < rows; ++r) {
    const float a = alpha[r];
    if (a <= 0.0f) continue;  // a NaN step is not <= 0 and goes through
    const float* __restrict w = wf + r * cols;
    float* __restrict o = out + r * cols;
    for (Size c = 0; c < cols; ++c) o[c] = a * clamp_unit(nearest(w[c] / a));
  }
}

void conv_panels(const float* panels, Size n_panels, Size kw, const float* w, const float* scale, Size cout_g,
                 float* y, Size l_out) {
  constexpr Size kL = kLanes;
  for (Size panel = 0; panel < n_panels; ++panel) {
    const float* __restrict base = panels + panel * kw * kL;
    const Size t0 = panel * kL;
    const Size tn = l_out - t0 < kL ? l_out - t0 : kL;
    for (Size o = 0; o < cout_g; ++o) {
      const float* __restrict wo = w + o * kw;
      // Each lane is one position: it starts at +0.0 and takes its terms in ascending q.
      float acc[kL] = {};
      for (Size q = 0; q < kw; ++q) {
        const float wq = wo[q];
        const float* __restrict col = base + q * kL;
        for (Size t = 0; t < kL; ++t) acc[t] = col[t] * wq + acc[t];
      }
      float* __restrict yrow = y + o * l_out + t0;
      for (Size t = 0; t < tn; ++t) yrow[t] = acc[t] * scale[o];
    }
  }
}

// Output rows of w are visited in blocks small enough that a block's weights, transposed
// weights and weight gradients stay in the first-level cache while every row of x passes.
constexpr Size kRowBlock = kMatmulRowBlock;
static_assert(kRowBlock == 16, "the dot products run in two eight-lane halves");

void matmul_vjp(const float* x, const float* w, const float* scale, Size m, Size n, Size k, const float* grad,
                Size row_stride, Size col_stride, float* __restrict gx, float* __restrict gw,
                float* __restrict gscale, float* __restrict scratch) {
  // w transposed, so that the dot products of one row of x with a block of w advance
  // together in vector lanes; each lane still sums its own terms in ascending q.
  float* __restrict wt = scratch;
  // Splitting j into blocks keeps every accumulation in its order: gX[i][q] still takes
  // its terms in ascending j (block after block), gW[j][q] and gScale[j] in ascending i.
  for (Size j0 = 0; j0 < n; j0 += kRowBlock) {
    const Size jn = n - j0 < kRowBlock ? n - j0 : kRowBlock;
    // A full block of lanes, the lanes past the last row reading zeros, so that the dot
    // products stay in registers for the whole row of x.
    for (Size q = 0; q < k; ++q) {
      for (Size j = 0; j < jn; ++j) wt[q * kRowBlock + j] = w[(j0 + j) * k + q];
      for (Size j = jn; j < kRowBlock; ++j) wt[q * kRowBlock + j] = 0.0f;
    }
    for (Size i = 0; i < m; ++i) {
      const float* __restrict xi = x + i * k;
      V8 lo = {}, hi = {};
      for (Size q = 0; q < k; ++q) {
        V8 b, w0, w1;
        splat8(b, xi[q]);
        load8(w0, wt + q * kRowBlock);
        load8(w1, wt + q * kRowBlock + 8);
        lo = b * w0 + lo;
        hi = b * w1 + hi;
      }
      float dots[kRowBlock];
      store8(dots, lo);
      store8(dots + 8, hi);
      float h[kRowBlock];
      for (Size j = 0; j < jn; ++j) {
        const float gy = grad[i * row_stride + (j0 + j) * col_stride];
        h[j] = gy * scale[j0 + j];
        gscale[j0 + j] = gy * dots[j] + gscale[j0 + j];
      }
      // gX[i][q] takes the block's terms in ascending j while it stays in a register.
      float* __restrict gxi = gx + i * k;
      const float* __restrict wb = w + j0 * k;
      Size q = 0;
      for (; q + 8 <= k; q += 8) {
        V8 acc;
        load8(acc, gxi + q);
        for (Size j = 0; j < jn; ++j) {
          V8 hj, wj;
          splat8(hj, h[j]);
          load8(wj, wb + j * k + q);
          acc = hj * wj + acc;
        }
        store8(gxi + q, acc);
      }
      for (; q < k; ++q) {
        float acc = gxi[q];
        for (Size j = 0; j < jn; ++j) acc = h[j] * wb[j * k + q] + acc;
        gxi[q] = acc;
      }
      for (Size j = 0; j < jn; ++j) {
        float* __restrict gwj = gw + (j0 + j) * k;
        const float hj = h[j];
        for (Size c = 0; c < k; ++c) gwj[c] = hj * xi[c] + gwj[c];
      }
    }
  }
}

}  // namespace
