#include "quantize/scale_solve.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numeric>
#include <optional>
#include <type_traits>
#include <variant>

#include "platform/float_order.hpp"
#include "quantize/metric_ops_kernels.hpp"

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
  double operator[](std::size_t i) const { return damped_curvature(damping, curvature, diagonal[i]); }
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

// The dense normal equations of several trit sets in one pass of chains: one chain per set
// and plane, holding that plane's row G[p][0..3) and b[p] as four lanes. Column j carries
// (t_0[j], t_1[j], t_2[j], w_j), and row i of plane p adds M[i][j]·t_p[i]·(that column),
// which is ±M[i][j]·(column): each lane is one sum taking its terms in (i, j) order, exactly
// as the sums written one at a time. Terms of a zero trit are ±0.0 and leave a sum that
// starts from +0.0 unchanged (such a sum is never -0.0), so a plane whose trit at row i is
// zero skips the row, and absent planes are zero columns.
void dense_normal_equations(std::span<const float> w, std::span<const std::span<const std::vector<Trit>>> sets,
                            const DensePsdMetric& M, std::span<Matrix> G, std::span<Vector> b) {
  const std::size_t n = M.dimension();
  const std::size_t count = sets.size();
  // The worker's buffers, reused from call to call.
  thread_local std::vector<double> columns, zero_row, sums;
  thread_local std::vector<std::uint16_t> rows;
  thread_local std::vector<std::uint8_t> negative;
  thread_local std::vector<metric_kernels::NormalChain> chains;
  columns.assign(count * 8 * n, 0.0);
  zero_row.assign(n, 0.0);
  sums.assign(count * 3 * 4, 0.0);
  rows.resize(count * 3 * n);
  negative.resize(count * 3 * n);
  chains.clear();
  for (std::size_t k = 0; k < count; ++k) {
    const auto& t = sets[k];
    double* positive = columns.data() + k * 8 * n;
    double* negated = positive + 4 * n;
    for (std::size_t j = 0; j < n; ++j) {
      for (std::size_t q = 0; q < 3; ++q) positive[4 * j + q] = q < t.size() ? static_cast<double>(t[q][j]) : 0.0;
      positive[4 * j + 3] = static_cast<double>(w[j]);
      for (std::size_t q = 0; q < 4; ++q) negated[4 * j + q] = -positive[4 * j + q];
    }
    for (std::size_t p = 0; p < t.size(); ++p) {
      std::uint16_t* r = rows.data() + (k * 3 + p) * n;
      std::uint8_t* neg = negative.data() + (k * 3 + p) * n;
      // Compacted without branches: every row is written, only nonzero trits advance.
      std::size_t length = 0;
      const Trit* plane = t[p].data();
      for (std::size_t i = 0; i < n; ++i) {
        r[length] = static_cast<std::uint16_t>(i);
        neg[length] = static_cast<std::uint8_t>(plane[i] < 0);
        length += plane[i] != 0;
      }
      chains.push_back({r, neg, length, positive, negated, sums.data() + (k * 3 + p) * 4});
    }
  }
  // Chains of like length side by side waste the fewest zero rows; the order of chains is
  // no part of any sum.
  std::stable_sort(chains.begin(), chains.end(),
                   [](const metric_kernels::NormalChain& a, const metric_kernels::NormalChain& c) {
                     return a.length > c.length;
                   });
  metric_kernels::best().normal_sums(M.row(0), n, n, zero_row.data(), chains.data(), chains.size());
  for (std::size_t k = 0; k < count; ++k) {
    const std::size_t P = sets[k].size();
    for (std::size_t p = 0; p < P; ++p) {
      const double* lanes = sums.data() + (k * 3 + p) * 4;
      for (std::size_t q = 0; q < P; ++q) G[k][p][q] = lanes[q];
      b[k][p] = lanes[3];
    }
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

// The checks solve_scales makes before it forms any sum.
Result<void, JointFitError> check_planes(std::span<const float> weights, std::span<const std::vector<Trit>> trits,
                                         const JointTernaryMetric& metric) {
  const std::size_t P = trits.size();
  if (P < 1 || P > 3) return unexpected(JointFitError::ridge_scale_solve());
  if (const DensePsdMetric* dense = metric.dense_metric()) {
    const std::size_t n = dense->dimension();
    if (weights.size() != n) return unexpected(JointFitError::dense_dimension_mismatch(weights.size(), n));
    for (const auto& plane : trits) {
      if (plane.size() != n) return unexpected(JointFitError::dense_dimension_mismatch(n, plane.size()));
    }
  }
  return {};
}

void separable_equations(std::span<const float> weights, std::span<const std::vector<Trit>> trits,
                         const JointTernaryMetric& metric, Matrix& G, Vector& b) {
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
          separable_normal_equations(weights, trits, KFacWeight{m.output_curvature, m.damping, m.diagonal}, G, b);
        }
      },
      metric.value);
}

// Everything after the sums: symmetrise, bound the eigenvalues, add the ridge, eliminate,
// then signs, order and rounding.
Result<void, JointFitError> finish_solve(Matrix G, Vector b, std::span<const std::vector<Trit>> trits, double ridge,
                                        double limit, ScalePrecision precision, ScaleSolution& out) {
  const std::size_t P = trits.size();
  for (std::size_t p = 0; p < P; ++p) {
    for (std::size_t q = p + 1; q < P; ++q) G[p][q] = G[q][p] = (G[p][q] + G[q][p]) * 0.5;
  }

  const EigenBounds eig = eigen_bounds(G, P);
  if (eig.min < -64.0 * kEpsilon * std::max(std::fabs(eig.max), 1.0) || !std::isfinite(eig.max)) {
    return unexpected(JointFitError::ridge_scale_solve());
  }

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
  out.trits.resize(P);
  for (std::size_t k = 0; k < P; ++k) {
    const std::size_t p = order[k];
    std::vector<Trit>& plane = out.trits[k];
    plane.assign(trits[p].begin(), trits[p].end());
    if (flip[p]) {
      for (Trit& v : plane) v = static_cast<Trit>(-v);
    }
  }
  return {};
}

}  // namespace

Result<void, JointFitError> solve_scales_into(std::span<const float> weights, std::span<const std::vector<Trit>> trits,
                                             const JointTernaryMetric& metric, double ridge, double limit,
                                             ScalePrecision precision, ScaleSolution& out) {
  QV_TRY(check_planes(weights, trits, metric));
  Matrix G{};
  Vector b{};
  if (const DensePsdMetric* dense = metric.dense_metric()) {
    const std::span<const std::vector<Trit>> one[1] = {trits};
    dense_normal_equations(weights, one, *dense, std::span(&G, 1), std::span(&b, 1));
  } else {
    separable_equations(weights, trits, metric, G, b);
  }
  return finish_solve(G, b, trits, ridge, limit, precision, out);
}

Result<ScaleSolution, JointFitError> solve_scales(std::span<const float> weights,
                                                  std::span<const std::vector<Trit>> trits,
                                                  const JointTernaryMetric& metric, double ridge,
                                                  double limit, ScalePrecision precision) {
  ScaleSolution out;
  QV_TRY(solve_scales_into(weights, trits, metric, ridge, limit, precision, out));
  return out;
}

void solve_scales_batch(std::span<const float> weights, std::span<const std::span<const std::vector<Trit>>> sets,
                        const JointTernaryMetric& metric, double ridge, double limit, ScalePrecision precision,
                        std::span<ScaleSolution* const> outs, std::span<std::optional<JointFitError>> errors) {
  const std::size_t count = sets.size();
  const DensePsdMetric* dense = metric.dense_metric();
  for (std::size_t k = 0; k < count; ++k) errors[k].reset();
  if (dense == nullptr) {
    for (std::size_t k = 0; k < count; ++k) {
      auto solved = solve_scales_into(weights, sets[k], metric, ridge, limit, precision, *outs[k]);
      if (!solved) errors[k] = solved.error();
    }
    return;
  }
  // Only sets that pass the checks are formed; the others keep their error.
  thread_local std::vector<std::size_t> good;
  thread_local std::vector<std::span<const std::vector<Trit>>> formed;
  thread_local std::vector<Matrix> G;
  thread_local std::vector<Vector> b;
  good.clear();
  formed.clear();
  for (std::size_t k = 0; k < count; ++k) {
    auto checked = check_planes(weights, sets[k], metric);
    if (!checked) {
      errors[k] = checked.error();
    } else {
      good.push_back(k);
      formed.push_back(sets[k]);
    }
  }
  G.assign(good.size(), Matrix{});
  b.assign(good.size(), Vector{});
  if (!formed.empty()) dense_normal_equations(weights, formed, *dense, G, b);
  for (std::size_t g = 0; g < good.size(); ++g) {
    auto solved = finish_solve(G[g], b[g], sets[good[g]], ridge, limit, precision, *outs[good[g]]);
    if (!solved) errors[good[g]] = solved.error();
  }
}

}  // namespace quarvel
