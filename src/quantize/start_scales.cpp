/*
 * Builds the starting plane scales for one restart from the weights and their per-weight metric
 * weights. deterministic_initial_scales picks one of three recipes by restart number and plane
 * count: a spread pair, greedy residual means or a jittered quantile. Each recipe hands its values
 * to append_start_scale, which rounds them to the requested precision and fails the whole call on
 * a non-finite result. The chosen list is then put in descending order. Nothing is kept between
 * calls, so equal inputs give equal scales.
 */
#include "quantize/start_scales.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "platform/float_order.hpp"

namespace quarvel {
namespace {

// The largest and the smallest non-zero magnitude among scored weights.
Result<std::vector<float>, JointFitError> spread_pair(std::span<const float> w, std::span<const double> g,
                                                      ScalePrecision precision) {
  float hi = 0.0f;
  float lo = std::numeric_limits<float>::infinity();
  const std::size_t n = std::min(w.size(), g.size());
  for (std::size_t i = 0; i < n; ++i) {
    // Written as a negated test so that a NaN metric weight is skipped along with zero and
    // negative ones.
    if (!(g[i] > 0.0)) continue;
    const float a = std::fabs(w[i]);
    if (a > hi) hi = a;
    if (w[i] != 0.0f && a < lo) lo = a;
  }
  std::vector<float> out;
  QV_TRY(append_start_scale(out, hi, precision));
  // The difference lets two planes of opposite sign reach the smallest magnitude: for magnitudes 5
  // and 1 the scales are 5 and 4, and 5 - 4 = 1. If no scored weight is nonzero, lo is still
  // infinite and the second scale is 0.
  QV_TRY(append_start_scale(out, std::isfinite(lo) ? hi - lo : 0.0f, precision));
  return out;
}

// Plane by plane, the metric-weighted mean magnitude of what the planes so far leave.
Result<std::vector<float>, JointFitError> greedy_mean(std::span<const float> w, std::span<const double> g,
                                                      std::size_t planes, ScalePrecision precision) {
  const std::size_t n = std::min(w.size(), g.size());
  double total = -0.0;
  for (std::size_t i = 0; i < n; ++i) total += g[i];
  std::vector<float> r(w.begin(), w.begin() + static_cast<std::ptrdiff_t>(n));
  std::vector<float> out;
  for (std::size_t p = 0; p < planes; ++p) {
    double sum = -0.0;
    for (std::size_t i = 0; i < n; ++i) sum += g[i] * static_cast<double>(std::fabs(r[i]));
    QV_TRY(append_start_scale(out, static_cast<float>(sum / total), precision));
    // The residual is taken with the rounded scale, so later planes see the rounding error too.
    const float scale = out.back();
    // A zero scale would be a division by zero below; the residual stays as it is for the next
    // plane.
    if (!(scale > 0.0f)) continue;
    for (std::size_t i = 0; i < n; ++i) {
      // Weights 6, -2, 1 under equal metric weights have mean 3 and take trits 1, -1, 0, leaving
      // 3, 1, 1 and a next mean of 5/3.
      const float q = std::clamp(std::round(r[i] / scale), -1.0f, 1.0f);
      r[i] = r[i] - scale * q;
    }
  }
  return out;
}

Result<std::vector<float>, JointFitError> jittered_quantile(std::span<const float> w, std::span<const double> g,
                                                            std::size_t planes, std::size_t restart,
                                                            std::size_t restarts, ScalePrecision precision) {
  const double level =
      std::min(static_cast<double>(restart) / static_cast<double>(restarts) * 0.45 + 0.5, 1.0);
  const double v = static_cast<double>(weighted_abs_quantile(w, g, level));
  std::vector<float> out;
  for (std::size_t p = 0; p < planes; ++p) {
    // The cast to int comes before the subtraction, since an unsigned 0 - 1 would wrap. Restart 1
    // with three planes gives factors 1, 1.125 and 0.875, hence scales v, 0.5625v and 0.21875v.
    const double jitter = static_cast<double>(static_cast<int>((restart + p) % 3) - 1) / 8.0;
    const double factor = 1.0 + jitter;
    const double scale = (v * factor) / std::ldexp(1.0, static_cast<int>(p));
    QV_TRY(append_start_scale(out, static_cast<float>(scale), precision));
  }
  return out;
}

}  // namespace

Result<void, JointFitError> append_start_scale(std::vector<float>& scales, float scale, ScalePrecision precision) {
  const float rounded = round_scale(scale, precision);
  // Checked after rounding, which can itself overflow. The error carries the index the scale would
  // have had, and the list is left unchanged.
  if (!std::isfinite(rounded)) return unexpected(JointFitError::scale_not_representable(scales.size()));
  scales.push_back(rounded);
  return {};
}

void sort_scales_descending(std::vector<float>& scales) {
  std::stable_sort(scales.begin(), scales.end(), [](float l, float r) { return f32_total_less(r, l); });
}

// Returns the first magnitude, in ascending order, at which the running metric weight reaches
// level times the total. Magnitudes 1, 2, 5 with weights 1, 1, 2 at level 0.5 have target 2 and
// give 2. Empty input gives 0.
float weighted_abs_quantile(std::span<const float> weights, std::span<const double> metric_weights, double level) {
  struct Entry {
    float magnitude;
    double weight;
  };
  const std::size_t n = std::min(weights.size(), metric_weights.size());
  if (n == 0) return 0.0f;
  std::vector<Entry> entries(n);
  for (std::size_t i = 0; i < n; ++i) entries[i] = {std::fabs(weights[i]), metric_weights[i]};
  // Stable, so equal magnitudes stay in index order.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& l, const Entry& r) { return f32_total_less(l.magnitude, r.magnitude); });
  double total = -0.0;
  for (const Entry& e : entries) total += e.weight;
  const double target = level * total;
  double running = 0.0;
  for (const Entry& e : entries) {
    running += e.weight;
    if (running >= target) return e.magnitude;
  }
  return entries.back().magnitude;
}

Result<std::vector<float>, JointFitError> deterministic_initial_scales(std::span<const float> weights,
                                                                       std::span<const double> metric_weights,
                                                                       const JointTernaryConfig& config,
                                                                       std::size_t restart) {
  const std::size_t planes = config.planes;
  std::vector<float> out;
  // Tested before restart 0, so a two-plane fit with a single restart uses the spread pair.
  if (planes == 2 && restart + 1 == config.em_restarts) {
    QV_ASSIGN_OR_RETURN(out, spread_pair(weights, metric_weights, config.scale_precision));
  } else if (restart == 0) {
    QV_ASSIGN_OR_RETURN(out, greedy_mean(weights, metric_weights, planes, config.scale_precision));
  } else {
    QV_ASSIGN_OR_RETURN(out, jittered_quantile(weights, metric_weights, planes, restart, config.em_restarts,
                                               config.scale_precision));
  }
  if (out.size() >= 2) sort_scales_descending(out);
  return out;
}

}  // namespace quarvel
