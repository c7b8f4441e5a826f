#include "quantize/s34_search.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <variant>

#include "platform/float_order.hpp"
#include "platform/half.hpp"
#include "quantize/joint_fit.hpp"
#include "quantize/metric_ops.hpp"
#include "quantize/metric_ops_kernels.hpp"
#include "quantize/tensor_fit.hpp"

namespace quarvel {
namespace {

constexpr double kFloor = kS34ScaleFloor;
constexpr double kCeiling = kS34ScaleCeiling;

// The patterns of one quad length, made by the same enumeration, filter and stable sort
// that s34_patterns performs, so the search and the public list can never disagree.
struct PatternTable {
  std::array<std::array<Trit, 4>, 32> patterns{};
  std::size_t count = 0;
  std::size_t length = 0;
};

constexpr bool pattern_less(const std::array<Trit, 4>& a, const std::array<Trit, 4>& b, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return a[i] < b[i];
  }
  return false;
}

constexpr PatternTable make_patterns(std::size_t n) {
  PatternTable table;
  table.length = n;
  std::size_t total = 1;
  for (std::size_t k = 0; k < n; ++k) total *= 3;
  constexpr Trit digits[3] = {-1, 0, 1};
  for (std::size_t j = 0; j < total; ++j) {
    std::array<Trit, 4> v{};
    std::size_t zeros = 0;
    std::size_t rest = j;
    for (std::size_t k = 0; k < n; ++k) {
      v[k] = digits[rest % 3];
      rest /= 3;
      zeros += v[k] == 0 ? 1 : 0;
    }
    const bool keep = n == 4 ? zeros == 1 : zeros <= 1;
    if (keep) table.patterns[table.count++] = v;
  }
  // Insertion sort: stable, and fine for 32 entries at compile time.
  for (std::size_t i = 1; i < table.count; ++i) {
    const auto v = table.patterns[i];
    std::size_t k = i;
    while (k > 0 && pattern_less(v, table.patterns[k - 1], n)) {
      table.patterns[k] = table.patterns[k - 1];
      --k;
    }
    table.patterns[k] = v;
  }
  return table;
}

constexpr std::array<PatternTable, 5> kPatternTables = {make_patterns(0), make_patterns(1), make_patterns(2),
                                                        make_patterns(3), make_patterns(4)};
static_assert(kPatternTables[4].count == 32 && kPatternTables[3].count == 20 && kPatternTables[1].count == 3);

// The digits of the 32 full-quad patterns, position-major, for the vector pricing.
struct QuadDigits {
  double digit[4][32]{};
};
constexpr QuadDigits make_quad_digits() {
  QuadDigits q;
  for (std::size_t p = 0; p < 32; ++p)
    for (std::size_t i = 0; i < 4; ++i) q.digit[i][p] = static_cast<double>(kPatternTables[4].patterns[p][i]);
  return q;
}
constexpr QuadDigits kQuadDigits = make_quad_digits();

// Read access to the metric by coefficient: the per-coefficient weight and the matrix
// entries the quad pricing needs. Entries beyond the metric's data count as zero, so a
// metric shorter than the group never reads out of bounds.
class MetricView {
 public:
  explicit MetricView(const JointTernaryMetric& metric) {
    std::visit(
        [&](const auto& m) {
          using M = std::decay_t<decltype(m)>;
          if constexpr (std::is_same_v<M, JointTernaryMetric::Identity>) {
            kind_ = Kind::Identity;
          } else if constexpr (std::is_same_v<M, JointTernaryMetric::DiagonalF32>) {
            kind_ = Kind::F32;
            f32_ = m.values;
          } else if constexpr (std::is_same_v<M, JointTernaryMetric::DiagonalF64>) {
            kind_ = Kind::F64;
            f64_ = m.values;
          } else if constexpr (std::is_same_v<M, JointTernaryMetric::KFac>) {
            kind_ = Kind::KFac;
            f64_ = m.diagonal;
            damping_ = m.damping;
            output_curvature_ = m.output_curvature;
          } else {
            kind_ = Kind::Dense;
            dense_ = m.metric;
          }
        },
        metric.value);
  }

  // w_i: the diagonal entry of coefficient i.
  double weight(std::size_t i) const {
    switch (kind_) {
      case Kind::Identity: return 1.0;
      case Kind::F32: return i < f32_.size() ? static_cast<double>(f32_[i]) : 0.0;
      case Kind::F64: return i < f64_.size() ? f64_[i] : 0.0;
      case Kind::KFac: return i < f64_.size() ? damped_curvature(damping_, output_curvature_, f64_[i]) : 0.0;
      case Kind::Dense:
        return dense_ != nullptr && i < dense_->dimension() ? dense_->row(i)[i] : 0.0;
    }
    return 0.0;
  }

  // The dense matrix, or null for the separable forms (whose off-diagonal entries are 0).
  const DensePsdMetric* dense() const { return kind_ == Kind::Dense ? dense_ : nullptr; }

  // M[k][i].
  double entry(std::size_t k, std::size_t i) const {
    if (kind_ == Kind::Dense) {
      return dense_ != nullptr && k < dense_->dimension() && i < dense_->dimension() ? dense_->row(k)[i] : 0.0;
    }
    return k == i ? weight(i) : 0.0;
  }

 private:
  enum class Kind : std::uint8_t { Identity, F32, F64, KFac, Dense };
  Kind kind_ = Kind::Identity;
  std::span<const float> f32_;
  std::span<const double> f64_;
  double damping_ = 0.0;
  double output_curvature_ = 0.0;
  const DensePsdMetric* dense_ = nullptr;
};

// The curvature terms of the quad pricing (metric_kernels::Kernels::quad_curvatures) of the
// full quads of one dense metric, remembered by the quad's current digits: they depend on
// nothing else, and the restarts, sweeps and refinement of one group price the same quads
// from the same digits again and again. A few digit sets are kept per quad, the oldest
// replaced first.
class QuadCurvatures {
 public:
  explicit QuadCurvatures(const MetricView& view) : view_(view) {}

  // S of the quad at `start` (a full quad of the dense metric) for the current digits,
  // each -1, 0 or +1.
  const double* terms(std::size_t start, const double (&block)[4][4], const double (&current)[4]) {
    const std::size_t quad = start / 4;
    if (quads_ == 0) {
      const DensePsdMetric* dense = view_.dense();
      quads_ = dense == nullptr ? 0 : dense->dimension() / 4;
      keys_.assign(quads_ * kWays, kNone);
      terms_.resize(quads_ * kWays * 32);
      next_.assign(quads_, 0);
    }
    if (quad >= quads_) return nullptr;
    std::uint8_t key = 0;
    for (std::size_t i = 4; i-- > 0;) key = static_cast<std::uint8_t>(key * 3 + static_cast<int>(current[i] + 1.0));
    std::uint8_t* keys = keys_.data() + quad * kWays;
    double* terms = terms_.data() + quad * kWays * 32;
    for (std::size_t w = 0; w < kWays; ++w) {
      if (keys[w] == key) return terms + w * 32;
    }
    const std::size_t w = next_[quad];
    next_[quad] = static_cast<std::uint8_t>((w + 1) % kWays);
    keys[w] = key;
    metric_kernels::best().quad_curvatures(kQuadDigits.digit[0], block[0], current, terms + w * 32);
    return terms + w * 32;
  }

 private:
  static constexpr std::size_t kWays = 4;
  static constexpr std::uint8_t kNone = 0xFF;  // no digits (keys run to 80)
  const MetricView& view_;
  std::size_t quads_ = 0;
  std::vector<std::uint8_t> keys_;
  std::vector<double> terms_;
  std::vector<std::uint8_t> next_;
};

// max(y, 0) for a finite y, giving +0.0 for either zero.
double clamp_objective(double y) { return y > 0.0 ? y : 0.0; }

// Rounds a non-negative scale in [floor, ceiling] through f32 to the nearest half.
Result<float, JointFitError> half_scale(double s) {
  const float rounded = f32_round_through_f16(static_cast<float>(std::clamp(s, kFloor, kCeiling)));
  if (!std::isfinite(rounded)) return unexpected(JointFitError::scale_not_representable(0));
  return rounded;
}

std::vector<double> widen(std::span<const float> v) { return {v.begin(), v.end()}; }

std::vector<double> widen(std::span<const Trit> v) {
  std::vector<double> out(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) out[i] = static_cast<double>(v[i]);
  return out;
}

// -0.0 + sum a[i]·t[i] below the shorter length.
double dot_trits(std::span<const double> a, std::span<const Trit> t) {
  const std::size_t len = std::min(a.size(), t.size());
  double sum = -0.0;
  for (std::size_t i = 0; i < len; ++i) sum += a[i] * static_cast<double>(t[i]);
  return sum;
}

// The search's candidate order: objective, then scale (both in total order), then trits.
bool candidate_less(double y, float s, std::span<const Trit> t, double best_y, float best_s,
                    std::span<const Trit> best_t) {
  if (f64_total_key(y) != f64_total_key(best_y)) return f64_total_key(y) < f64_total_key(best_y);
  if (f32_total_key(s) != f32_total_key(best_s)) return f32_total_key(s) < f32_total_key(best_s);
  return trit_vector_less(t, best_t);
}

// A scale with the score of the trits at it.
struct KnownScore {
  float scale = 0.0f;
  double y = 0.0;
};

// The scales optimal_s34_scale scores for fixed trits, in order: the least-squares quotient
// rounded to a half and its neighbours. M·target is given (it does not change while a
// restart moves the trits, so the search makes it once per target).
struct ScaleCandidates {
  std::array<float, 3> scale{};
  std::size_t count = 0;
};

// With M·trits given.
Result<ScaleCandidates, JointFitError> scale_candidates_with(std::span<const double> m_target,
                                                             std::span<const double> m_trits,
                                                             std::span<const Trit> trits) {
  const double num = dot_trits(m_target, trits);
  const double den = dot_trits(m_trits, trits);
  if (!std::isfinite(num) || !std::isfinite(den)) return unexpected(JointFitError::ridge_scale_solve());
  double s = kFloor;
  if (num > 0.0 && den > 0.0) {
    s = num / den;
    if (!std::isfinite(s) || s < 0.0) return unexpected(JointFitError::ridge_scale_solve());
  }
  s = std::min(std::max(s, kFloor), kCeiling);
  const std::uint16_t h = f64_to_f16_bits(s);
  if (!f16_bits_is_finite(h)) return unexpected(JointFitError::scale_not_representable(0));
  ScaleCandidates out;
  for (int delta = -1; delta <= 1; ++delta) {
    const std::int32_t c = static_cast<std::int32_t>(h) + delta;
    // Zero would leave the plane's nonzero trits without a scale, which no S34 package
    // accepts; infinities, NaNs and negative halves are no scales at all.
    if (c <= 0 || c > 0xFFFF || (c >= 0x7C00 && c <= 0xFC00)) continue;
    out.scale[out.count++] = f16_bits_to_f32(static_cast<std::uint16_t>(c));
  }
  return out;
}

Result<ScaleCandidates, JointFitError> scale_candidates(std::span<const double> m_target, std::span<const Trit> trits,
                                                        const JointTernaryMetric& metric) {
  return scale_candidates_with(m_target, apply_metric(metric, widen(trits)), trits);
}

// apply_metric of several vectors of one length (out[k] for vectors[k]); a dense metric
// reads its matrix once for all of them.
void apply_metric_all(const JointTernaryMetric& metric, std::span<const std::vector<double>* const> vectors,
                      std::span<std::vector<double>* const> out) {
  const DensePsdMetric* dense = metric.dense_metric();
  const std::size_t count = vectors.size();
  if (dense == nullptr || count == 0) {
    for (std::size_t k = 0; k < count; ++k) *out[k] = apply_metric(metric, *vectors[k]);
    return;
  }
  const std::size_t n = dense->dimension();
  const std::size_t len = std::min(n, vectors[0]->size());
  thread_local std::vector<double> packed, products;
  packed.assign(count * n, 0.0);
  products.resize(count * n);
  for (std::size_t k = 0; k < count; ++k) std::copy_n(vectors[k]->data(), len, packed.data() + k * n);
  metric_kernels::best().symmetric_products(dense->row(0), n, n, packed.data(), count, len, -0.0, products.data());
  for (std::size_t k = 0; k < count; ++k) out[k]->assign(products.begin() + k * n, products.begin() + (k + 1) * n);
}

// Scores of several (scale, trits) pairs against one target, each exactly what
// score_s34_plane gives; under a dense metric their sums run side by side.
class ScoreBatch {
 public:
  ScoreBatch(std::span<const float> target, const JointTernaryMetric& metric) : target_(target), metric_(metric) {}

  void clear() {
    scales_.clear();
    trits_.clear();
  }

  std::size_t add(float scale, std::span<const Trit> trits) {
    scales_.push_back(scale);
    trits_.push_back(trits);
    return scales_.size() - 1;
  }

  void run() {
    const std::size_t count = scales_.size();
    results_.assign(count, 0.0);
    const DensePsdMetric* dense = metric_.dense_metric();
    if (dense == nullptr) {
      for (std::size_t k = 0; k < count; ++k) results_[k] = score_s34_plane(target_, metric_, trits_[k], scales_[k]);
      return;
    }
    std::size_t total = 0;
    for (const auto& t : trits_) total += t.size();
    recon_.resize(total);
    spans_.clear();
    float* r = recon_.data();
    for (std::size_t k = 0; k < count; ++k) {
      const std::span<const Trit> t = trits_[k];
      for (std::size_t i = 0; i < t.size(); ++i) r[i] = scales_[k] * static_cast<float>(t[i]);
      spans_.emplace_back(r, t.size());
      r += t.size();
    }
    sums_.resize(count);
    dense_objectives(target_, spans_, *dense, sums_);
    for (std::size_t k = 0; k < count; ++k) results_[k] = checked(sums_[k]);
  }

  const Result<double, JointFitError>& operator[](std::size_t k) const { return results_[k]; }

  // Not finite: NonFiniteObjective; else max(y, 0).
  static Result<double, JointFitError> checked(double y) {
    if (!std::isfinite(y)) return unexpected(JointFitError::non_finite_objective());
    return y > 0.0 ? y : 0.0;
  }

 private:
  std::span<const float> target_;
  const JointTernaryMetric& metric_;
  std::vector<float> scales_;
  std::vector<std::span<const Trit>> trits_;
  std::vector<float> recon_;
  std::vector<std::span<const float>> spans_;
  std::vector<double> sums_;
  std::vector<Result<double, JointFitError>> results_;
};

// The candidate scale step's choice from scored candidates, in candidate order: the first
// sets the best, a later one replaces it only with a strictly smaller score, so ties keep
// the smaller scale. `score(k)` is candidate k's score (its error ends the choice).
template <class Score>
Result<KnownScore, JointFitError> choose_scale(const ScaleCandidates& c, Score&& score) {
  bool have = false;
  KnownScore best;
  for (std::size_t k = 0; k < c.count; ++k) {
    QV_ASSIGN_OR_RETURN(const double y, score(k));
    if (!have || y < best.y) {
      have = true;
      best = {c.scale[k], y};
    }
  }
  return best;
}

// optimal_s34_scale with M·target already made, returning the chosen scale with its score.
// A candidate at the scale of `known` takes that score instead of scoring again: the score
// is a pure function of its inputs. Candidates are scored together.
Result<KnownScore, JointFitError> optimal_scale_with(std::span<const float> target, std::span<const double> m_target,
                                                     std::span<const Trit> trits, const JointTernaryMetric& metric,
                                                     std::optional<KnownScore> known = std::nullopt) {
  QV_ASSIGN_OR_RETURN(const ScaleCandidates c, scale_candidates(m_target, trits, metric));
  auto known_at = [&](std::size_t k) { return known && known->scale == c.scale[k]; };
  if (metric.dense_metric() == nullptr) {
    return choose_scale(c, [&](std::size_t k) -> Result<double, JointFitError> {
      if (known_at(k)) return known->y;
      return score_s34_plane(target, metric, trits, c.scale[k]);
    });
  }
  ScoreBatch batch(target, metric);
  std::array<std::size_t, 3> request{};
  for (std::size_t k = 0; k < c.count; ++k) {
    if (!known_at(k)) request[k] = batch.add(c.scale[k], trits);
  }
  batch.run();
  return choose_scale(c, [&](std::size_t k) -> Result<double, JointFitError> {
    if (known_at(k)) return known->y;
    return batch[request[k]];
  });
}

// sum over rows i, then columns j, of (B[i][j]·d[i])·d[j], from -0.0.
double block_sum(const double (&block)[4][4], const double* d, std::size_t len) {
  double S = -0.0;
  for (std::size_t i = 0; i < len; ++i)
    for (std::size_t j = 0; j < len; ++j) S += (block[i][j] * d[i]) * d[j];
  return S;
}

// The Gauss-Seidel pass, pricing every pattern of a quad from the metric-weighted residual
// and the quad's block of the metric, and updating residual, m and E when a quad changes.
// The residual e[i] = target[i] - scale × trits[i] of a pass, in f64.
std::vector<double> pass_residual(std::span<const float> target, std::span<const Trit> trits, float scale) {
  const std::size_t n = std::min(trits.size(), target.size());
  const double x = scale;
  std::vector<double> e(n);
  for (std::size_t i = 0; i < n; ++i) e[i] = static_cast<double>(target[i]) - x * static_cast<double>(trits[i]);
  return e;
}

// The pass from its residual e and m = M e.
// `curvatures`, when given, is the view's metric's.
Result<std::vector<Trit>, JointFitError> coordinate_pass_with(const MetricView& view, std::span<const Trit> trits,
                                                              float scale, std::vector<double> e,
                                                              std::vector<double> m, QuadCurvatures* curvatures) {
  const std::size_t n = e.size();
  const double x = scale;
  double E = -0.0;
  for (std::size_t i = 0, len = std::min(e.size(), m.size()); i < len; ++i) E += e[i] * m[i];
  if (!std::isfinite(E)) return unexpected(JointFitError::non_finite_objective());

  std::vector<Trit> out(trits.begin(), trits.end());
  const double two_x = 2.0 * x;
  const double xx = x * x;
  auto m_at = [&](std::size_t i) { return i < m.size() ? m[i] : 0.0; };
  const bool separable = view.dense() == nullptr;
  // A quad that takes another pattern (of objective y): the residual, m and E follow it.
  auto update = [&](std::size_t start, std::size_t len, const std::array<Trit, 4>& best, double y) {
    const Trit* original = out.data() + start;
    double d[4];
    for (std::size_t i = 0; i < len; ++i) d[i] = static_cast<double>(best[i] - original[i]);
    for (std::size_t i = 0; i < len; ++i) {
      e[start + i] -= x * d[i];
    }
    const DensePsdMetric* dense = view.dense();
    if (dense != nullptr && start + len <= dense->dimension()) {
      // Column start + i of M is its row (M is symmetric bit for bit); each m[k] still adds
      // its four terms in quad order, the rows k side by side.
      metric_kernels::best().quad_update(dense->row(0), dense->dimension(), m.size(), start, len, d, x, m.data());
    } else {
      for (std::size_t k = 0; k < m.size(); ++k) {
        // Outside the quad a separable metric's column is zero, which changes m[k] only
        // when m[k] is itself a zero (of either sign).
        if (separable && (k < start || k >= start + len) && m[k] != 0.0) continue;
        double acc = -0.0;
        for (std::size_t i = 0; i < len; ++i) acc += view.entry(k, start + i) * d[i];
        m[k] -= x * acc;
      }
    }
    E = y;
    for (std::size_t i = 0; i < len; ++i) out[start + i] = best[i];
  };
  for (std::size_t start = 0; start < n; start += 4) {
    const std::size_t len = std::min<std::size_t>(4, n - start);
    const PatternTable& table = kPatternTables[len];
    double block[4][4];
    for (std::size_t i = 0; i < len; ++i)
      for (std::size_t j = 0; j < len; ++j) block[i][j] = view.entry(start + i, start + j);
    double mq[4];
    for (std::size_t i = 0; i < len; ++i) mq[i] = m_at(start + i);
    const Trit* current = out.data() + start;

    double best_y = E;
    std::array<Trit, 4> best{};
    std::copy_n(current, len, best.begin());
    const std::array<Trit, 4> original = best;
    if (!separable && len == 4) {
      // A full quad under a dense block: all 32 patterns priced side by side.
      double current_digits[4], prices[32];
      bool digits = true;
      for (std::size_t i = 0; i < 4; ++i) {
        current_digits[i] = static_cast<double>(current[i]);
        digits = digits && current[i] >= -1 && current[i] <= 1;
      }
      const double* S = curvatures != nullptr && digits ? curvatures->terms(start, block, current_digits) : nullptr;
      const metric_kernels::QuadLeast found =
          S != nullptr
              ? metric_kernels::best().quad_prices_given(kQuadDigits.digit[0], S, mq, current_digits, E, two_x, xx,
                                                         prices)
              : metric_kernels::best().quad_prices(kQuadDigits.digit[0], block[0], mq, current_digits, E, two_x, xx,
                                                   prices);
      // The scan keeps the least (objective in total order, then pattern) of the current
      // digits at E and every pattern. Patterns are in that order already, so among the
      // patterns it is the first of the least objective; when that least is not a zero, the
      // plain order of finite values is the total one.
      if (!found.finite) return unexpected(JointFitError::non_finite_objective());
      const double least = found.least;
      if (least != 0.0) {
        const std::size_t first = found.first;
        const auto ky = f64_total_key(least), kb = f64_total_key(best_y);
        if (ky < kb || (ky == kb && pattern_less(table.patterns[first], best, len))) {
          best_y = least;
          best = table.patterns[first];
        }
      } else {
        for (std::size_t p = 0; p < table.count; ++p) {
          const double y = prices[p];
          const auto ky = f64_total_key(y), kb = f64_total_key(best_y);
          if (ky < kb || (ky == kb && pattern_less(table.patterns[p], best, len))) {
            best_y = y;
            best = table.patterns[p];
          }
        }
      }
      if (best == original) continue;
      update(start, len, best, best_y);
      continue;
    }
    // Every term of J and S depends on one or two digits only, so the products are made
    // once per quad for the three values a digit can take; each pattern then adds them up in
    // the documented order.
    double dval[4][3], jterm[4][3], sdiag[4][3];
    for (std::size_t i = 0; i < len; ++i) {
      for (int q = 0; q < 3; ++q) {
        const double d = static_cast<double>(q - 1 - current[i]);
        dval[i][q] = d;
        jterm[i][q] = mq[i] * d;
        sdiag[i][q] = (block[i][i] * d) * d;
      }
    }
    double pair[4][4][3][3];
    if (!separable) {
      for (std::size_t i = 0; i < len; ++i)
        for (std::size_t j = 0; j < len; ++j)
          for (int qi = 0; qi < 3; ++qi)
            for (int qj = 0; qj < 3; ++qj) pair[i][j][qi][qj] = (block[i][j] * dval[i][qi]) * dval[j][qj];
    }
    for (std::size_t p = 0; p < table.count; ++p) {
      const auto& pattern = table.patterns[p];
      int q[4];
      for (std::size_t i = 0; i < len; ++i) q[i] = pattern[i] + 1;
      double J = -0.0;
      for (std::size_t i = 0; i < len; ++i) J += jterm[i][q[i]];
      double S = -0.0;
      if (separable) {
        // The off-diagonal terms are zeros: they leave a nonzero running sum as it is and
        // only decide the sign of a sum that ends at zero, so only then are they added.
        for (std::size_t i = 0; i < len; ++i) S += sdiag[i][q[i]];
        if (S == 0.0) {
          double d[4];
          for (std::size_t i = 0; i < len; ++i) d[i] = dval[i][q[i]];
          S = block_sum(block, d, len);
        }
      } else {
        for (std::size_t i = 0; i < len; ++i)
          for (std::size_t j = 0; j < len; ++j) S += pair[i][j][q[i]][q[j]];
      }
      const double y = (E - two_x * J) + xx * S;
      if (!std::isfinite(y)) return unexpected(JointFitError::non_finite_objective());
      const auto ky = f64_total_key(y), kb = f64_total_key(best_y);
      if (ky < kb || (ky == kb && pattern_less(pattern, best, len))) {
        best_y = y;
        best = pattern;
      }
    }
    if (best == original) continue;
    update(start, len, best, best_y);
  }
  return out;
}

Result<std::vector<Trit>, JointFitError> coordinate_pass(std::span<const float> target, const MetricView& view,
                                                         const JointTernaryMetric& metric, std::span<const Trit> trits,
                                                         float scale, QuadCurvatures* curvatures) {
  std::vector<double> e = pass_residual(target, trits, scale);
  std::vector<double> m = apply_metric(metric, e);
  return coordinate_pass_with(view, trits, scale, std::move(e), std::move(m), curvatures);
}

// One restart's or one refinement step's alternation of scale and trits, from (y, s, t).
struct PlaneState {
  double y = 0.0;
  float s = 0.0f;
  std::vector<Trit> t;
};

std::vector<Trit> floor_plane(std::size_t n) {
  std::vector<Trit> t(n, -1);
  for (std::size_t i = 0; i < n; i += 4) t[i] = 0;
  return t;
}

// The start scale of the restarts when the one-plane fit gave none: the metric-weighted
// mean magnitude of the target.
Result<float, JointFitError> mean_magnitude_scale(std::span<const float> target, const MetricView& view) {
  double a = 0.0, b = 0.0;
  for (std::size_t i = 0; i < target.size(); ++i) {
    const double w = view.weight(i);
    a += w * std::fabs(static_cast<double>(target[i]));
    b += w;
  }
  if (!std::isfinite(a) || !std::isfinite(b) || !(b > 0.0)) return unexpected(JointFitError::ridge_scale_solve());
  const double q = a / b;
  if (!std::isfinite(q) || q < 0.0) return unexpected(JointFitError::ridge_scale_solve());
  return half_scale(q);
}

// The scale of the one-plane joint fit of the target, the restarts' start.
Result<float, JointFitError> one_plane_scale(std::span<const float> target, const JointTernaryMetric& metric,
                                             const S34SearchSettings& settings) {
  const JointTernaryConfig config{.planes = 1,
                                  .max_iterations = settings.coordinate_sweeps,
                                  .ridge = kMasterFitRidge,
                                  .em_restarts = settings.em_restarts,
                                  .ridge_condition_limit = settings.ridge_condition_limit,
                                  .softened_relay = settings.softened_relay,
                                  .modulated_relay = settings.modulated_relay,
                                  .scale_precision = ScalePrecision::F16};
  QV_ASSIGN_OR_RETURN(const JointTernaryFit one, fit_joint_ternary(target, metric, config));
  return one.scales.front();
}

// A target of fewer than five coefficients: every pattern its length allows, each at its
// optimal scale, against the floor plane `best`.
Result<S34Plane, JointFitError> best_short_pattern(std::span<const float> target, const JointTernaryMetric& metric,
                                                   std::span<const double> m_target, PlaneState best) {
  const std::size_t n = target.size();
  QV_ASSIGN_OR_RETURN(best.y, score_s34_plane(target, metric, best.t, best.s));
  const PatternTable& table = kPatternTables[n];
  for (std::size_t p = 0; p < table.count; ++p) {
    const std::span<const Trit> pattern(table.patterns[p].data(), n);
    QV_ASSIGN_OR_RETURN(const KnownScore step, optimal_scale_with(target, m_target, pattern, metric));
    const float s = step.scale;
    const double y = step.y;
    if (candidate_less(y, s, pattern, best.y, best.s, best.t)) best = {y, s, {pattern.begin(), pattern.end()}};
  }
  return S34Plane{std::move(best.t), best.s};
}

// The restarts' start scale: the one-plane scale `s0`, or the mean magnitude when that gave
// none. The floor plane's score is measured with the restarts' first scores; its failure
// comes before any other, so a failed mean magnitude reports a failing floor first.
Result<float, JointFitError> restart_start_scale(std::span<const float> target, const MetricView& view,
                                                 const JointTernaryMetric& metric, float s0,
                                                 const PlaneState& floor) {
  if (s0 > 0.0f) return s0;
  auto mean = mean_magnitude_scale(target, view);
  if (!mean) {
    QV_TRY(score_s34_plane(target, metric, floor.t, floor.s));
    return unexpected(mean.error());
  }
  return *mean;
}

// The restarts of one slot's search. They are independent: they run side by side, each
// taking exactly its own steps, so their scores can be measured together. A restart's failure
// is the search's when no earlier restart failed; so is the failed scale of a restart that
// never starts.
//
// Each sweep needs the scores of the scale step's candidates for the current trits, then
// the score of the trit step's new trits. Both come from one measurement: with the new
// trits' score, the candidates of the next sweep's scale step are scored ahead, for the
// case that the new trits are kept (else they go unused). Trits that are not kept end the
// restart: the next sweep would repeat this one step for step (every step is a pure
// function of the same inputs) and keep nothing, so the state after this sweep is final.
// Anything met ahead counts only once the restart gets there, failures included.
class RestartSearch {
 public:
  RestartSearch(std::span<const float> target, const MetricView& view, const JointTernaryMetric& metric,
                std::span<const double> m_target, QuadCurvatures& curvatures, const S34SearchSettings& settings)
      : target_(target),
        view_(view),
        metric_(metric),
        m_target_(m_target),
        curvatures_(curvatures),
        settings_(settings),
        batch_(target, metric) {}

  ScoreBatch& batch() { return batch_; }

  // Restart j starts from the scale `start` × (1 for the first, j / restarts + 1/2 after),
  // with its own initial assignment; a scale that fails ends the list there.
  void begin(float start) {
    const std::size_t restarts = settings_.em_restarts;
    runs_.reserve(restarts);
    for (std::size_t j = 0; j < restarts; ++j) {
      const double factor = j == 0 ? 1.0 : static_cast<double>(j) / static_cast<double>(restarts) + 0.5;
      const double product = static_cast<double>(start) * factor;
      if (!std::isfinite(product) || product < 0.0) {
        scale_error_ = JointFitError::ridge_scale_solve();
        break;
      }
      auto sj = half_scale(product);
      if (!sj) {
        scale_error_ = sj.error();
        break;
      }
      Restart& r = runs_.emplace_back();
      r.state.t = initial_s34_assignment(target_, metric_, *sj, j);
      r.state.s = *sj;
    }
    wide_.resize(runs_.size());
    weighted_.resize(runs_.size());
    residual_.resize(runs_.size());
  }

  // The scale steps ahead of the live restarts (or all of them at first): the candidates
  // for `next` (or state.t) when the current scale is state.s, whose score is at hand, with
  // their scores requested. M times each set of trits is made in one pass.
  void ask_ahead(bool initial) {
    in_.clear();
    out_.clear();
    asking_.clear();
    for (std::size_t k = 0; k < runs_.size(); ++k) {
      Restart& r = runs_[k];
      if (!r.live) continue;
      wide_[k] = widen(initial ? r.state.t : r.next);
      in_.push_back(&wide_[k]);
      out_.push_back(&weighted_[k]);
      asking_.push_back(&r);
    }
    apply_metric_all(metric_, in_, out_);
    for (std::size_t a = 0; a < asking_.size(); ++a) {
      Restart& r = *asking_[a];
      const std::span<const Trit> t = initial ? r.state.t : r.next;
      r.scored = batch_.add(r.state.s, t);
      r.ahead = Ahead{};
      r.ahead.candidates = scale_candidates_with(m_target_, *out_[a], t);
      if (r.ahead.candidates) {
        for (std::size_t k = 0; k < r.ahead.candidates->count; ++k) {
          const float c = r.ahead.candidates->scale[k];
          if (c != r.state.s) r.ahead.request[k] = batch_.add(c, t);
        }
      }
    }
  }

  // For each live restart, the score just measured (of the initial pair, or of the new
  // trits, which it keeps only when they score better), then the scale step.
  void take_scores_and_step_scales(bool first) {
    for (Restart& r : runs_) {
      if (!r.live) continue;
      const auto& y = batch_[r.scored];
      if (!y) {
        r.fail(y.error());
        continue;
      }
      if (first) {
        r.state.y = *y;
      } else {
        const double y2 = *y;
        if (!(y2 < r.state.y || (y2 == r.state.y && trit_vector_less(r.next, r.state.t)))) {
          r.live = false;
          continue;
        }
        r.state.t = std::move(r.next);
        r.state.y = y2;
        if (++r.sweep == settings_.coordinate_sweeps) {
          r.live = false;
          continue;
        }
      }
      step_scale(r);
    }
  }

  // The trit steps at the resulting scales, their M·e made in one pass; how many restarts
  // have new trits waiting for their score.
  std::size_t step_trits() {
    in_.clear();
    out_.clear();
    stepping_.clear();
    for (std::size_t k = 0; k < runs_.size(); ++k) {
      Restart& r = runs_[k];
      if (!r.live) continue;
      residual_[k] = pass_residual(target_, r.state.t, r.state.s);
      in_.push_back(&residual_[k]);
      out_.push_back(&weighted_[k]);
      stepping_.push_back(k);
    }
    apply_metric_all(metric_, in_, out_);
    std::size_t live = 0;
    for (const std::size_t k : stepping_) {
      Restart& r = runs_[k];
      auto t2 = coordinate_pass_with(view_, r.state.t, r.state.s, std::move(residual_[k]), std::move(weighted_[k]),
                                     &curvatures_);
      if (!t2) {
        r.fail(t2.error());
        continue;
      }
      if (*t2 == r.state.t) {
        // Unchanged trits keep their score; the next sweep, if any, repeats this one.
        r.live = false;
        continue;
      }
      r.next = std::move(*t2);
      ++live;
    }
    return live;
  }

  // The first restart's failure, then the failed scale, else the best of the final states
  // and `best`.
  Result<S34Plane, JointFitError> finish(PlaneState best) {
    for (Restart& r : runs_) {
      if (r.error) return unexpected(*r.error);
    }
    if (scale_error_) return unexpected(*scale_error_);
    for (Restart& r : runs_) {
      if (candidate_less(r.state.y, r.state.s, r.state.t, best.y, best.s, best.t)) best = std::move(r.state);
    }
    return S34Plane{std::move(best.t), best.s};
  }

 private:
  struct Ahead {
    Result<ScaleCandidates, JointFitError> candidates = unexpected(JointFitError::ridge_scale_solve());
    std::array<std::size_t, 3> request{};
  };
  struct Restart {
    PlaneState state;
    std::optional<JointFitError> error;
    bool live = true;
    std::size_t sweep = 0;
    std::size_t scored = 0;  // request of state.t at state.s (the initial pair or new trits)
    std::vector<Trit> next;   // new trits waiting for their score, if any
    Ahead ahead;              // the scale step for `next` (or, at first, for state.t)
    void fail(const JointFitError& e) {
      error = e;
      live = false;
    }
  };

  // state.y is always the score of state.t at state.s, so a candidate at the current scale
  // is not scored again.
  void step_scale(Restart& r) {
    if (!r.ahead.candidates) {
      r.fail(r.ahead.candidates.error());
      return;
    }
    const ScaleCandidates& c = *r.ahead.candidates;
    auto step = choose_scale(c, [&](std::size_t k) -> Result<double, JointFitError> {
      if (c.scale[k] == r.state.s) return r.state.y;
      return batch_[r.ahead.request[k]];
    });
    if (!step) {
      r.fail(step.error());
      return;
    }
    if (step->y < r.state.y || (step->y == r.state.y && step->scale < r.state.s)) {
      r.state.s = step->scale;
      r.state.y = step->y;
    }
  }

  std::span<const float> target_;
  const MetricView& view_;
  const JointTernaryMetric& metric_;
  std::span<const double> m_target_;
  QuadCurvatures& curvatures_;
  const S34SearchSettings& settings_;
  ScoreBatch batch_;
  std::vector<Restart> runs_;
  std::optional<JointFitError> scale_error_;
  // Scratch of the batched metric products, one slot per restart.
  std::vector<std::vector<double>> wide_, weighted_, residual_;
  std::vector<const std::vector<double>*> in_;
  std::vector<std::vector<double>*> out_;
  std::vector<Restart*> asking_;
  std::vector<std::size_t> stepping_;
};

// The best plane for one slot's target: against the floor plane, every pattern of a short
// target, else the best of the restarts.
Result<S34Plane, JointFitError> search_slot(std::span<const float> target, const MetricView& view,
                                            QuadCurvatures& curvatures, const JointTernaryMetric& metric,
                                            const S34SearchSettings& settings) {
  const std::size_t n = target.size();
  QV_ASSIGN_OR_RETURN(const float s0, one_plane_scale(target, metric, settings));

  PlaneState best;
  best.t = floor_plane(n);
  best.s = kS34ScaleFloor;
  const std::vector<double> m_target = apply_metric(metric, widen(target));
  if (n < 5) return best_short_pattern(target, metric, m_target, std::move(best));

  QV_ASSIGN_OR_RETURN(const float start, restart_start_scale(target, view, metric, s0, best));
  RestartSearch search(target, view, metric, m_target, curvatures, settings);
  search.begin(start);
  const std::size_t floor_request = search.batch().add(best.s, best.t);
  search.ask_ahead(true);
  for (bool first = true;; first = false) {
    search.batch().run();
    if (first) {
      QV_ASSIGN_OR_RETURN(best.y, search.batch()[floor_request]);
    }
    search.take_scores_and_step_scales(first);
    if (search.step_trits() == 0) break;
    search.batch().clear();
    search.ask_ahead(false);
  }
  return search.finish(std::move(best));
}

// The objectives of reconstructions against a group's weights, remembered by the
// reconstruction's bits (the objective is a pure function of it): the slot decisions and the
// refinement's curves meet the same reconstructions again and again. Several new ones are
// measured side by side.
class GroupObjectives {
 public:
  GroupObjectives(std::span<const float> weights, const JointTernaryMetric& metric)
      : weights_(weights), metric_(metric) {}

  // reconstruction_objective of each, unchecked.
  void measure(std::span<const std::span<const float>> rs, std::span<double> out) { measure(rs, out, {}, {}, nullptr); }

  // The same, measuring with them (side by side) the objective of one more reconstruction
  // against a target of its own, not remembered.
  void measure(std::span<const std::span<const float>> rs, std::span<double> out, std::span<const float> extra_target,
               std::span<const float> extra, double* extra_out) {
    constexpr std::size_t kMax = 4;
    std::array<std::span<const float>, kMax> targets{}, missing{};
    std::array<std::size_t, kMax> missing_at{};
    std::size_t count = 0;
    if (extra_out != nullptr) {
      targets[count] = extra_target;
      missing[count++] = extra;
    }
    const std::size_t first = count;
    for (std::size_t k = 0; k < rs.size(); ++k) {
      if (const double* known = find(rs[k])) {
        out[k] = *known;
      } else if (count < kMax) {
        targets[count] = weights_;
        missing[count] = rs[k];
        missing_at[count++] = k;
      } else {
        out[k] = reconstruction_objective(weights_, rs[k], metric_);
        remember(rs[k], out[k]);
      }
    }
    if (count == 0) return;
    std::array<double, kMax> values{};
    if (const DensePsdMetric* dense = metric_.dense_metric()) {
      dense_objectives(std::span(targets.data(), count), std::span(missing.data(), count), *dense,
                       std::span(values.data(), count));
    } else {
      for (std::size_t k = 0; k < count; ++k) values[k] = reconstruction_objective(targets[k], missing[k], metric_);
    }
    if (extra_out != nullptr) *extra_out = values[0];
    for (std::size_t k = first; k < count; ++k) {
      out[missing_at[k]] = values[k];
      remember(missing[k], values[k]);
    }
  }

  Result<double, JointFitError> checked(std::span<const float> r) {
    const std::span<const float> one[1] = {r};
    double y;
    measure(one, std::span(&y, 1));
    if (!std::isfinite(y)) return unexpected(JointFitError::non_finite_objective());
    return clamp_objective(y);
  }

 private:
  static constexpr std::size_t kEntries = 8;

  const double* find(std::span<const float> r) const {
    for (std::size_t k = 0; k < used_; ++k) {
      const Entry& e = entries_[k];
      if (e.r.size() == r.size() && std::memcmp(e.r.data(), r.data(), r.size_bytes()) == 0) return &e.y;
    }
    return nullptr;
  }

  void remember(std::span<const float> r, double y) {
    Entry& e = entries_[next_];
    e.r.assign(r.begin(), r.end());
    e.y = y;
    next_ = (next_ + 1) % kEntries;
    used_ = std::max(used_, next_ == 0 ? kEntries : next_);
  }

  struct Entry {
    std::vector<float> r;
    double y = 0.0;
  };
  std::span<const float> weights_;
  const JointTernaryMetric& metric_;
  std::array<Entry, kEntries> entries_;
  std::size_t next_ = 0, used_ = 0;
};

// r + s·t in f32, the product and the sum each rounded.
std::vector<float> add_plane(std::span<const float> r, const S34Plane& plane) {
  std::vector<float> out(r.begin(), r.end());
  for (std::size_t i = 0, len = std::min(out.size(), plane.trits.size()); i < len; ++i) {
    out[i] = out[i] + plane.scale * static_cast<float>(plane.trits[i]);
  }
  return out;
}

Result<double, JointFitError> checked_objective(std::span<const float> weights, std::span<const float> r,
                                                const JointTernaryMetric& metric) {
  const double y = reconstruction_objective(weights, r, metric);
  if (!std::isfinite(y)) return unexpected(JointFitError::non_finite_objective());
  return clamp_objective(y);
}

// The checked, clamped objective after each plane of the set, as s34_prefix_objectives
// gives it; the three reconstructions are measured together.
// The reconstruction after each plane of the set.
std::array<std::vector<float>, 3> prefixes(std::size_t n, const std::array<S34Plane, 3>& planes) {
  std::array<std::vector<float>, 3> r;
  std::vector<float> acc(n, 0.0f);
  for (std::size_t p = 0; p < 3; ++p) {
    for (std::size_t i = 0, len = std::min(n, planes[p].trits.size()); i < len; ++i) {
      acc[i] = acc[i] + planes[p].scale * static_cast<float>(planes[p].trits[i]);
    }
    r[p] = acc;
  }
  return r;
}

// Raw objectives to the curve: each checked (in order) and clamped.
Result<std::vector<double>, JointFitError> curve_of(const std::array<double, 3>& y) {
  std::vector<double> curve;
  curve.reserve(3);
  for (const double v : y) {
    if (!std::isfinite(v)) return unexpected(JointFitError::non_finite_objective());
    curve.push_back(clamp_objective(v));
  }
  return curve;
}

Result<std::vector<double>, JointFitError> prefix_curve(GroupObjectives& objectives, std::size_t n,
                                                        const std::array<S34Plane, 3>& planes) {
  const auto r = prefixes(n, planes);
  const std::array<std::span<const float>, 3> spans{r[0], r[1], r[2]};
  std::array<double, 3> y{};
  objectives.measure(spans, y);
  return curve_of(y);
}

// The refinement keeps a new plane set only when its prefix curve stays non-increasing, no
// point from plane a on gets worse and at least one such point clearly improves.
bool refinement_keeps(std::span<const double> before, std::span<const double> after, std::size_t a) {
  for (std::size_t i = 1; i < after.size(); ++i) {
    if (!loss_not_increased(after[i - 1], after[i])) return false;
  }
  bool improved = false;
  for (std::size_t i = a; i < after.size(); ++i) {
    if (!loss_not_increased(before[i], after[i])) return false;
    if (after[i] < before[i] - fit_tolerance(before[i])) improved = true;
  }
  return improved;
}

// refine_s34_group with the group's objectives (shared with the slot decisions). A plane's
// step scores its current pair and the candidate scales together.
Result<std::array<S34Plane, 3>, JointFitError> refine(GroupObjectives& objectives, std::span<const float> weights,
                                                      const MetricView& view, QuadCurvatures& curvatures,
                                                      const JointTernaryMetric& metric, std::array<S34Plane, 3> planes,
                                                      std::size_t coordinate_sweeps) {
  const std::size_t n = weights.size();
  QV_ASSIGN_OR_RETURN(std::vector<double> curve, prefix_curve(objectives, n, planes));
  std::vector<float> residual(n);
  ScoreBatch batch(residual, metric);
  for (std::size_t sweep = 0; sweep < coordinate_sweeps; ++sweep) {
    bool any_kept = false;
    for (std::size_t a = 0; a < 3; ++a) {
      std::vector<float> others(n, 0.0f);
      for (std::size_t b = 0; b < 3; ++b) {
        if (b != a) others = add_plane(others, planes[b]);
      }
      for (std::size_t i = 0; i < n; ++i) residual[i] = weights[i] - others[i];
      PlaneState state;
      state.t = planes[a].trits;
      state.s = planes[a].scale;
      const std::vector<double> m_residual = apply_metric(metric, widen(residual));
      // The current pair's score and the scale step's candidates, measured together; the
      // current score's failure comes first, as it is taken first.
      auto candidates = scale_candidates(m_residual, state.t, metric);
      batch.clear();
      const std::size_t current = batch.add(state.s, state.t);
      std::array<std::size_t, 3> request{};
      if (candidates) {
        for (std::size_t k = 0; k < candidates->count; ++k) {
          if (candidates->scale[k] != state.s) request[k] = batch.add(candidates->scale[k], state.t);
        }
      }
      batch.run();
      QV_ASSIGN_OR_RETURN(state.y, batch[current]);
      if (!candidates) return unexpected(candidates.error());
      QV_ASSIGN_OR_RETURN(const KnownScore step,
                          choose_scale(*candidates, [&](std::size_t k) -> Result<double, JointFitError> {
                            if (candidates->scale[k] == state.s) return state.y;
                            return batch[request[k]];
                          }));
      bool moved = false;
      if (step.y < state.y || (step.y == state.y && step.scale < state.s)) {
        state.s = step.scale;
        state.y = step.y;
        moved = true;
      }
      QV_ASSIGN_OR_RETURN(auto t2, coordinate_pass(residual, view, metric, state.t, state.s, &curvatures));
      // The new trits' score, measured with the curve the plane set would have if they are
      // kept (unused when they are not).
      std::optional<std::array<double, 3>> ahead;
      if (t2 != state.t) {
        std::array<S34Plane, 3> trial = planes;
        trial[a] = S34Plane{t2, state.s};
        const auto r = prefixes(n, trial);
        const std::array<std::span<const float>, 3> spans{r[0], r[1], r[2]};
        std::vector<float> scaled(t2.size());
        for (std::size_t i = 0; i < t2.size(); ++i) scaled[i] = state.s * static_cast<float>(t2[i]);
        std::array<double, 3> y{};
        double raw = 0.0;
        objectives.measure(spans, y, residual, scaled, &raw);
        QV_ASSIGN_OR_RETURN(const double y2, ScoreBatch::checked(raw));
        if (y2 < state.y || (y2 == state.y && trit_vector_less(t2, state.t))) {
          state.t = std::move(t2);
          state.y = y2;
          moved = true;
          ahead = y;
        }
      }
      // An unchanged plane gives the same curve, which never counts as an improvement.
      if (!moved) continue;
      std::array<S34Plane, 3> trial = planes;
      trial[a] = S34Plane{std::move(state.t), state.s};
      QV_ASSIGN_OR_RETURN(std::vector<double> trial_curve,
                          ahead ? curve_of(*ahead) : prefix_curve(objectives, n, trial));
      if (refinement_keeps(curve, trial_curve, a)) {
        planes = std::move(trial);
        curve = std::move(trial_curve);
        any_kept = true;
      }
    }
    if (!any_kept) break;
  }
  return planes;
}

}  // namespace

std::vector<std::vector<Trit>> s34_patterns(std::size_t n) {
  if (n > 4) return {};
  const PatternTable table = make_patterns(n);
  std::vector<std::vector<Trit>> out;
  out.reserve(table.count);
  for (std::size_t p = 0; p < table.count; ++p) out.emplace_back(table.patterns[p].begin(), table.patterns[p].begin() + n);
  return out;
}

Result<double, JointFitError> score_s34_plane(std::span<const float> target, const JointTernaryMetric& metric,
                                              std::span<const Trit> trits, float scale) {
  constexpr std::size_t kStack = 256;
  std::array<float, kStack> stack;
  std::vector<float> heap;
  float* r = stack.data();
  if (trits.size() > kStack) {
    heap.resize(trits.size());
    r = heap.data();
  }
  for (std::size_t i = 0; i < trits.size(); ++i) r[i] = scale * static_cast<float>(trits[i]);
  return checked_objective(target, std::span<const float>(r, trits.size()), metric);
}

Result<float, JointFitError> optimal_s34_scale(std::span<const float> target, std::span<const Trit> trits,
                                               const JointTernaryMetric& metric) {
  const std::vector<double> m_target = apply_metric(metric, widen(target));
  QV_ASSIGN_OR_RETURN(const KnownScore best, optimal_scale_with(target, m_target, trits, metric));
  return best.scale;
}

std::vector<Trit> initial_s34_assignment(std::span<const float> target, const JointTernaryMetric& metric, float scale,
                                         std::size_t restart) {
  const MetricView view(metric);
  const std::size_t n = target.size();
  const double s = scale;
  std::vector<Trit> out(n);
  for (std::size_t start = 0; start < n; start += 4) {
    const std::size_t len = std::min<std::size_t>(4, n - start);
    const PatternTable& table = kPatternTables[len];
    double w[4], t[4];
    for (std::size_t i = 0; i < len; ++i) {
      w[i] = view.weight(start + i);
      t[i] = target[start + i];
    }
    // A pattern's term at position i depends on its digit there alone: the three values a
    // digit can take are priced once, and each pattern adds its four in order.
    double term[4][3];
    for (std::size_t i = 0; i < len; ++i) {
      for (int q = 0; q < 3; ++q) {
        const double e = t[i] - s * static_cast<double>(q - 1);
        term[i][q] = e * (e * w[i]);
      }
    }
    std::array<std::uint64_t, 32> cost{};
    for (std::size_t p = 0; p < table.count; ++p) {
      double sum = -0.0;
      for (std::size_t i = 0; i < len; ++i) sum += term[i][table.patterns[p][i] + 1];
      cost[p] = f64_total_key(sum);
    }
    // Patterns are already in trit-vector order, so a stable sort by cost breaks cost ties
    // towards the smaller vector. Only the first `wanted` places of that order are kept: an
    // insertion that goes behind every kept one of no greater cost is stable, and allocates
    // nothing.
    const std::size_t wanted = std::min(restart, table.count - 1) + 1;
    std::array<std::uint8_t, 32> rank{};
    std::size_t kept = 0;
    for (std::size_t p = 0; p < table.count; ++p) {
      if (kept == wanted && !(cost[p] < cost[rank[kept - 1]])) continue;
      std::size_t k = kept < wanted ? kept++ : kept - 1;
      while (k > 0 && cost[p] < cost[rank[k - 1]]) {
        rank[k] = rank[k - 1];
        --k;
      }
      rank[k] = static_cast<std::uint8_t>(p);
    }
    const auto& chosen = table.patterns[rank[wanted - 1]];
    std::copy_n(chosen.begin(), len, out.begin() + start);
  }
  return out;
}

Result<std::vector<Trit>, JointFitError> coordinate_s34_assignment(std::span<const float> target,
                                                                   const JointTernaryMetric& metric,
                                                                   std::span<const Trit> trits, float scale) {
  return coordinate_pass(target, MetricView(metric), metric, trits, scale, nullptr);
}

Result<std::vector<double>, JointFitError> s34_prefix_objectives(std::span<const float> weights,
                                                                 const JointTernaryMetric& metric,
                                                                 std::span<const float> scales,
                                                                 std::span<const std::vector<Trit>> planes) {
  std::vector<float> r(weights.size(), 0.0f);
  const std::size_t count = std::min(scales.size(), planes.size());
  std::vector<double> curve;
  curve.reserve(count);
  for (std::size_t p = 0; p < count; ++p) {
    for (std::size_t i = 0, len = std::min(r.size(), planes[p].size()); i < len; ++i) {
      r[i] = r[i] + scales[p] * static_cast<float>(planes[p][i]);
    }
    QV_ASSIGN_OR_RETURN(const double y, checked_objective(weights, r, metric));
    curve.push_back(y);
  }
  return curve;
}

Result<std::array<S34Plane, 3>, JointFitError> fit_s34_group(std::span<const float> weights,
                                                             const JointTernaryMetric& metric,
                                                             const S34SearchSettings& settings) {
  const std::size_t n = weights.size();
  const MetricView view(metric);  // for the slot searches and the refinement
  QuadCurvatures curvatures(view);
  const S34Plane floor{floor_plane(n), kS34ScaleFloor};
  GroupObjectives objectives(weights, metric);
  std::array<S34Plane, 3> planes;
  std::vector<float> r(n, 0.0f);
  std::vector<float> target(n);
  for (std::size_t k = 0; k < 3; ++k) {
    for (std::size_t i = 0; i < n; ++i) target[i] = weights[i] - r[i];
    QV_ASSIGN_OR_RETURN(S34Plane best, search_slot(target, view, curvatures, metric, settings));
    QV_ASSIGN_OR_RETURN(const double before, objectives.checked(r));
    std::vector<float> next = add_plane(r, best);
    QV_ASSIGN_OR_RETURN(const double after, objectives.checked(next));
    if (after <= before + std::max(before * 1e-12, 1e-12)) {
      planes[k] = std::move(best);
      r = std::move(next);
    } else {
      planes[k] = floor;
    }
  }

  return refine(objectives, weights, view, curvatures, metric, std::move(planes), settings.coordinate_sweeps);
}

Result<std::array<S34Plane, 3>, JointFitError> refine_s34_group(std::span<const float> weights,
                                                                const JointTernaryMetric& metric,
                                                                std::array<S34Plane, 3> planes,
                                                                std::size_t coordinate_sweeps) {
  GroupObjectives objectives(weights, metric);
  const MetricView view(metric);
  QuadCurvatures curvatures(view);
  return refine(objectives, weights, view, curvatures, metric, std::move(planes), coordinate_sweeps);
}

}  // namespace quarvel
