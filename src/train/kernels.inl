// The loop bodies behind kernels::Table, included once per instruction set inside its own
// namespace. Only builtins are called here: an inline library function compiled with
// vector instructions could otherwise be merged into the portable build by the linker.
namespace {

using Size = std::size_t;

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
constexpr Size kRowBlock = 16;

void matmul_vjp(const float* x, const float* w, const float* scale, Size m, Size n, Size k, const float* grad,
                Size row_stride, Size col_stride, float* __restrict gx, float* __restrict gw,
                float* __restrict gscale, float* __restrict scratch) {
  // w transposed, so that the dot products of one row of x with a block of w advance
  // together in vector lanes; each lane still sums its own terms in ascending q.
  float* __restrict wt = scratch;
  float* __restrict dots = scratch + k * n;
  // Splitting j into blocks keeps every accumulation in its order: gX[i][q] still takes
  // its terms in ascending j (block after block), gW[j][q] and gScale[j] in ascending i.
  for (Size j0 = 0; j0 < n; j0 += kRowBlock) {
    const Size jn = n - j0 < kRowBlock ? n - j0 : kRowBlock;
    for (Size j = 0; j < jn; ++j) {
      for (Size q = 0; q < k; ++q) wt[q * jn + j] = w[(j0 + j) * k + q];
    }
    for (Size i = 0; i < m; ++i) {
      const float* __restrict xi = x + i * k;
      for (Size j = 0; j < jn; ++j) dots[j] = 0.0f;
      for (Size q = 0; q < k; ++q) {
        const float xq = xi[q];
        const float* __restrict wq = wt + q * jn;
        for (Size j = 0; j < jn; ++j) dots[j] = xq * wq[j] + dots[j];
      }
      float* __restrict gxi = gx + i * k;
      for (Size j = 0; j < jn; ++j) {
        const float gy = grad[i * row_stride + (j0 + j) * col_stride];
        const float h = gy * scale[j0 + j];
        const float* __restrict wj = w + (j0 + j) * k;
        float* __restrict gwj = gw + (j0 + j) * k;
        for (Size q = 0; q < k; ++q) gxi[q] = h * wj[q] + gxi[q];
        for (Size q = 0; q < k; ++q) gwj[q] = h * xi[q] + gwj[q];
        gscale[j0 + j] = gy * dots[j] + gscale[j0 + j];
      }
    }
  }
}

}  // namespace
