#include "quantize/scale_solve.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numeric>
#include <type_traits>
#include <variant>

#include "platform/float_order.hpp"

namespace quarvel {
namespace {

constexpr double kEpsilon = 2.220446049250313e-16;  // 2^-52
constexpr double kInfinity = std::numeric_limits<double>::infinity();
constexpr int kMaxRotations = 32;

using Matrix = std::array<std::array<double, 3>, 3>;
using Vector = std::array<double, 3>;

// Per-weight metric weights of the separable metrics; every Gram term is (t_p·t_q)·m_i and
// every right-hand term (t_p·w_i)·m_i. Products commute exactly, so this one form serves
// each metric's own order of multiplication, and m_i = 1 leaves the identity's terms as
// they are.
struct UnitWeight {
  std::size_t size() const { return std::numeric_limits<std::size_t>::max(); }
  double operator[](std::size_t) const { return 1.0; }
};
struct F32Weight {
  std::span<const float> m;
  std::size_t size() const { return m.size(); }
  double operator[](std::size_t i) const { return static_cast<double>(m[i]); }
};
struct F64Weight {
  std::span<const double> m;
  std::size_t size() const { return m.size(); }
  double operator[](std::size_t i) const { return m[i]; }
};
struct KFacWeight {
  double curvature, damping;
  std::span<const double> diagonal;
  std::size_t size() const { return diagonal.size(); }
  double operator[](std::size_t i) const { return damping + curvature * diagonal[i]; }
};

// One pass over the weights for every sum; with P fixed at compile time the sums stay in
// registers. Each G[p][q] (q >= p; the lower half is the same sum) and each b[p] adds its
// own terms in ascending i.
template <std::size_t P, class Weight>
void separable_sums(std::span<const float> w, std::span<const std::vector<Trit>> t, const Weight& m,
                    std::size_t n, Matrix& G, Vector& b) {
  const Trit* planes[P];
  for (std::size_t p = 0; p < P; ++p) planes[p] = t[p].data();
  double g[P][P];
  double r[P];
  for (std::size_t p = 0; p < P; ++p) {
    r[p] = -0.0;
    for (std::size_t q = 0; q < P; ++q) g[p][q] = -0.0;
  }
  for (std::size_t i = 0; i < n; ++i) {
    const double mi = m[i];
    const double wi = static_cast<double>(w[i]);
    double ti[P];
    for (std::size_t p = 0; p < P; ++p) ti[p] = static_cast<double>(planes[p][i]);
    for (std::size_t p = 0; p < P; ++p) {
      for (std::size_t q = p; q < P; ++q) g[p][q] += (ti[p] * ti[q]) * mi;
      r[p] += (ti[p] * wi) * mi;
    }
  }
  for (std::size_t p = 0; p < P; ++p) {
    for (std::size_t q = p; q < P; ++q) G[p][q] = G[q][p] = g[p][q];
    b[p] = r[p];
  }
}

template <class Weight>
void separable_normal_equations(std::span<const float> w, std::span<const std::vector<Trit>> t,
                                const Weight& m, Matrix& G, Vector& b) {
  std::size_t n = std::min(w.size(), m.size());
  for (const auto& plane : t) n = std::min(n, plane.size());
  switch (t.size()) {
    case 1: return separable_sums<1>(w, t, m, n, G, b);
    case 2: return separable_sums<2>(w, t, m, n, G, b);
    default: return separable_sums<3>(w, t, m, n, G, b);
  }
}

// Two doubles as one value: element-wise arithmetic on the baseline vector registers of
// x86-64 and AArch64, with exactly the rounding of the scalar operations.
using V2d = double __attribute__((vector_size(16)));

// One pass over M feeds every sum at once. Column j carries (t_0[j], t_1[j]) and
// (t_2[j], w_j) as two vectors, so row i of plane p adds a_p·(those) with a_p = M[i][j]·t_p[i]
// into the lanes G[p][0], G[p][1] | G[p][2], b[p]: each lane is one sum taking its terms in
// (i, j) order, exactly as the loops written one sum at a time. Terms of a zero trit are
// ±0.0 and leave a sum that starts from +0.0 unchanged (such a sum is never -0.0), so a
// plane whose trit at row i is zero skips the row, and absent planes are zero columns.
void dense_normal_equations(std::span<const float> w, std::span<const std::vector<Trit>> t,
                            const DensePsdMetric& M, Matrix& G, Vector& b) {
  const std::size_t P = t.size();
  const std::size_t n = M.dimension();
  std::vector<V2d> low(n), high(n);
  for (std::size_t j = 0; j < n; ++j) {
    const double t0 = static_cast<double>(t[0][j]);
    const double t1 = P > 1 ? static_cast<double>(t[1][j]) : 0.0;
    const double t2 = P > 2 ? static_cast<double>(t[2][j]) : 0.0;
    low[j] = V2d{t0, t1};
    high[j] = V2d{t2, static_cast<double>(w[j])};
  }
  V2d acc_low[3] = {}, acc_high[3] = {};  // +0.0 in every lane
  for (std::size_t i = 0; i < n; ++i) {
    const double* row = M.row(i);
    for (std::size_t p = 0; p < P; ++p) {
      if (t[p][i] == 0) continue;
      const double tp = static_cast<double>(t[p][i]);
      V2d lo = acc_low[p], hi = acc_high[p];
      for (std::size_t j = 0; j < n; ++j) {
        const double a = row[j] * tp;
        lo += a * low[j];
        hi += a * high[j];
      }
      acc_low[p] = lo;
      acc_high[p] = hi;
    }
  }
  for (std::size_t p = 0; p < P; ++p) {
    const double lanes[4] = {acc_low[p][0], acc_low[p][1], acc_high[p][0], acc_high[p][1]};
    for (std::size_t q = 0; q < P; ++q) G[p][q] = lanes[q];
    b[p] = lanes[3];
  }
}

struct EigenBounds {
  double min, max;
};

// A few cyclic-by-largest Jacobi rotations on a symmetric matrix of order 2 or 3 are enough
// to separate its extreme eigenvalues well past the accuracy the ridge rule needs.
EigenBounds eigen_bounds(const Matrix& G, std::size_t P) {
  if (P == 1) return {G[0][0], G[0][0]};
  Matrix E = G;
  static constexpr std::size_t kPairs[3][2] = {{0, 1}, {0, 2}, {1, 2}};
  const std::size_t pairs = P == 2 ? 1 : 3;
  for (int rotation = 0; rotation < kMaxRotations; ++rotation) {
    std::size_t p = 0, q = 1;
    for (std::size_t k = 1; k < pairs; ++k) {
      if (std::fabs(E[kPairs[k][0]][kPairs[k][1]]) > std::fabs(E[p][q])) {
        p = kPairs[k][0];
        q = kPairs[k][1];
      }
    }
    const double o = E[p][q];
    if (std::fabs(o) <= std::max({std::fabs(E[p][p]), std::fabs(E[q][q]), 1.0}) * kEpsilon * 16.0) break;
    const double a = E[p][p], d = E[q][q];
    const double theta = (d - a) / (o + o);
    const double r = std::sqrt(theta * theta + 1.0);
    const double tau = theta >= 0.0 ? 1.0 / (theta + r) : -1.0 / (r - theta);
    const double c = 1.0 / std::sqrt(tau * tau + 1.0);
    const double s = tau * c;
    const double k = o * (c * (s + s));
    E[p][p] = d * (s * s) + (a * (c * c) - k);
    E[q][q] = d * (c * c) + (a * (s * s) + k);
    E[p][q] = E[q][p] = 0.0;
    if (P == 3) {
      const std::size_t m = 3 - p - q;
      const double u = E[m][p], v = E[m][q];
      E[m][p] = E[p][m] = c * u - s * v;
      E[m][q] = E[q][m] = s * u + c * v;
    }
  }
  EigenBounds bounds{kInfinity, -kInfinity};
  for (std::size_t i = 0; i < P; ++i) {
    const double e = E[i][i];
    if (std::isnan(e)) continue;
    bounds.min = std::min(bounds.min, e);
    bounds.max = std::max(bounds.max, e);
  }
  return bounds;
}

}  // namespace

Result<ScaleSolution, JointFitError> solve_scales(std::span<const float> weights,
                                                  std::span<const std::vector<Trit>> trits,
                                                  const JointTernaryMetric& metric, double ridge,
                                                  double limit, ScalePrecision precision) {
  const std::size_t P = trits.size();
  if (P < 1 || P > 3) return unexpected(JointFitError::ridge_scale_solve());
  Matrix G{};
  Vector b{};
  if (const DensePsdMetric* dense = metric.dense_metric()) {
    const std::size_t n = dense->dimension();
    if (weights.size() != n) return unexpected(JointFitError::dense_dimension_mismatch(weights.size(), n));
    for (const auto& plane : trits) {
      if (plane.size() != n) return unexpected(JointFitError::dense_dimension_mismatch(n, plane.size()));
    }
    dense_normal_equations(weights, trits, *dense, G, b);
  } else {
    std::visit(
        [&](const auto& m) {
          using M = std::decay_t<decltype(m)>;
          if constexpr (std::is_same_v<M, JointTernaryMetric::Identity>) {
            separable_normal_equations(weights, trits, UnitWeight{}, G, b);
          } else if constexpr (std::is_same_v<M, JointTernaryMetric::DiagonalF32>) {
            separable_normal_equations(weights, trits, F32Weight{m.values}, G, b);
          } else if constexpr (std::is_same_v<M, JointTernaryMetric::DiagonalF64>) {
            separable_normal_equations(weights, trits, F64Weight{m.values}, G, b);
          } else if constexpr (std::is_same_v<M, JointTernaryMetric::KFac>) {
            separable_normal_equations(weights, trits, KFacWeight{m.output_curvature, m.damping, m.diagonal},
                                       G, b);
          }
        },
        metric.value);
  }

  for (std::size_t p = 0; p < P; ++p) {
    for (std::size_t q = p + 1; q < P; ++q) G[p][q] = G[q][p] = (G[p][q] + G[q][p]) * 0.5;
  }

  const EigenBounds eig = eigen_bounds(G, P);
  if (eig.min < -64.0 * kEpsilon * std::max(std::fabs(eig.max), 1.0) || !std::isfinite(eig.max)) {
    return unexpected(JointFitError::ridge_scale_solve());
  }

  ScaleSolution out;
  const double lambda0 = std::max(eig.min, 0.0);
  double extra = 0.0;
  if (eig.max == 0.0) {
    out.condition_before = kInfinity;
  } else {
    out.condition_before = lambda0 > 0.0 ? eig.max / lambda0 : kInfinity;
    if (out.condition_before > limit) extra = std::max((eig.max - limit * lambda0) / (limit - 1.0), 0.0);
  }
  const double rho = std::max(ridge, extra);
  out.ridge = rho;
  out.ridge_raised = rho > ridge;
  for (std::size_t p = 0; p < P; ++p) G[p][p] += rho;
  const double top = eig.max + rho, bottom = lambda0 + rho;
  out.condition_after = (bottom > 0.0 && top != 0.0) ? top / bottom : kInfinity;

  // Gauss-Jordan with partial pivoting; on equal magnitudes the later row is taken.
  for (std::size_t k = 0; k < P; ++k) {
    std::size_t pivot_row = k;
    for (std::size_t r = k + 1; r < P; ++r) {
      if (!(std::fabs(G[pivot_row][k]) > std::fabs(G[r][k]))) pivot_row = r;
    }
    std::swap(G[k], G[pivot_row]);
    std::swap(b[k], b[pivot_row]);
    const double pivot = G[k][k];
    if (!std::isfinite(pivot) || !(std::fabs(pivot) > kEpsilon)) return unexpected(JointFitError::ridge_scale_solve());
    for (std::size_t j = k; j < P; ++j) G[k][j] /= pivot;
    b[k] /= pivot;
    for (std::size_t r = 0; r < P; ++r) {
      if (r == k) continue;
      const double f = G[r][k];
      for (std::size_t j = k; j < P; ++j) G[r][j] = G[r][j] - G[k][j] * f;
      b[r] = b[r] - f * b[k];
    }
  }
  Vector x = b;
  for (std::size_t p = 0; p < P; ++p) {
    if (!std::isfinite(x[p])) return unexpected(JointFitError::ridge_scale_solve());
  }

  bool flip[3] = {false, false, false};
  for (std::size_t p = 0; p < P; ++p) {
    if (x[p] < 0.0) {
      x[p] = -x[p];
      flip[p] = true;
    }
  }
  std::array<std::size_t, 3> order{0, 1, 2};
  std::stable_sort(order.begin(), order.begin() + P,
                   [&](std::size_t l, std::size_t r) { return f64_total_less(x[r], x[l]); });

  out.scales.resize(P);
  for (std::size_t k = 0; k < P; ++k) {
    const float scale = round_scale(static_cast<float>(x[order[k]]), precision);
    if (std::isinf(scale)) return unexpected(JointFitError::scale_not_representable(k));
    out.scales[k] = scale;
  }
  out.trits.reserve(P);
  for (std::size_t k = 0; k < P; ++k) {
    const std::size_t p = order[k];
    std::vector<Trit> plane = trits[p];
    if (flip[p]) {
      for (Trit& v : plane) v = static_cast<Trit>(-v);
    }
    out.trits.push_back(std::move(plane));
  }
  return out;
}

}  // namespace quarvel
