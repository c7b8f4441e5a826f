/*
 * Fits one scale per plane greedily: each plane's scale comes from gradient steps on the residual
 * normalised by its mean magnitude, then the hard ternary choice at that scale is subtracted
 * before the next plane. Planes therefore depend on their order, and sorting waits until all are
 * fitted.
 */
#include "quantize/relay.hpp"

#include <algorithm>
#include <cmath>

#include "quantize/start_scales.hpp"

namespace quarvel {

Result<std::vector<float>, JointFitError> basin_scales(std::span<const float> weights, std::size_t planes,
                                                       bool modulated, ScalePrecision precision) {
  const std::size_t n = weights.size();
  const double nn = static_cast<double>(n);
  std::vector<float> r(weights.begin(), weights.end());
  std::vector<double> u(n);
  std::vector<float> out;
  auto clamp = [](double x, double lo, double hi) { return x < lo ? lo : (x > hi ? hi : x); };
  for (std::size_t p = 0; p < planes; ++p) {
    double abs_sum = -0.0;
    for (std::size_t i = 0; i < n; ++i) abs_sum += static_cast<double>(std::fabs(r[i]));
    const double a = abs_sum / nn;
    // The negated test also catches NaN, which empty weights give through 0 / 0; the plane then
    // gets scale zero.
    if (!(a > 0.0)) {
      out.push_back(0.0f);
      continue;
    }
    for (std::size_t i = 0; i < n; ++i) u[i] = static_cast<double>(r[i]) / a;
    double c = 0.0;
    if (modulated) {
      double sum = -0.0;
      for (std::size_t i = 0; i < n; ++i) sum += u[i];
      c = clamp(sum / nn, -2.0, 2.0);
    }
    double s = 1.0, t = 0.5;
    const double lr = 0.1 / nn;
    for (int step = 0; step < 12; ++step) {
      // Sharpness doubles every four steps, 30, 60, then 120, moving the smooth staircase towards
      // hard steps at -t and +t.
      const double k = static_cast<double>(30 << (step / 4));
      const double T = std::tanh(k) + std::tanh(k);
      double gs = 0.0, gt = 0.0, gc = 0.0;
      for (std::size_t i = 0; i < n; ++i) {
        const double e = u[i] - c;
        const double z = e / s;
        const double ta = std::tanh((z - t) * k);
        const double tb = std::tanh((t + z) * k);
        const double soft = (ta + tb) / T;
        // g and h are the derivatives of soft by z and by t; gs, gt and gc follow from them as
        // gradients of half the squared residual.
        const double g = (((1.0 - ta * ta) + (1.0 - tb * tb)) * k) / T;
        const double h = (((1.0 - tb * tb) + (ta * ta - 1.0)) * k) / T;
        const double res = e - s * soft;
        gs = gs + res * (z * g - soft);
        gt = gt - (s * res) * h;
        gc = gc + res * (g - 1.0);
      }
      // The lower bound keeps s away from zero, since z divides by it.
      s = clamp(s - lr * gs, 0.001, 8.0);
      if (modulated) {
        t = clamp(t - lr * gt, 0.05, 0.95);
        c = clamp(c - lr * gc, -2.0, 2.0);
      }
    }
    QV_TRY(append_start_scale(out, static_cast<float>(a * s), precision));
    // Reads back the appended value so the residual is reduced by the scale actually returned.
    const float scale = out.back();
    if (!(scale > 0.0f)) continue;
    const float offset = static_cast<float>(a * c);
    const float thr = scale * static_cast<float>(t);
    for (std::size_t i = 0; i < n; ++i) {
      const float d = r[i] - offset;
      // The offset only shifts the decision and is not subtracted. With scale 2, offset 0.5 and
      // threshold 1, a residual of 1.75 takes digit 1 and becomes -0.25.
      const float q = d > thr ? 1.0f : (d < -thr ? -1.0f : 0.0f);
      r[i] = r[i] - scale * q;
    }
  }
  if (out.size() >= 2) sort_scales_descending(out);
  return out;
}

}  // namespace quarvel
