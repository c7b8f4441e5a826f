// The two metric operations on which every tile objective rests. They keep their own term
// order, which differs from the joint fit's objective, so the two are never shared.
#pragma once

#include <span>
#include <vector>

#include "quantize/joint_config.hpp"

namespace quarvel {

// M v. Diagonal forms stop at the shorter of the diagonal and v; a dense metric of dimension
// n gives n values, each summed over the first min(n, len(v)) entries of v from -0.0.
std::vector<double> apply_metric(const JointTernaryMetric& metric, std::span<const double> v);

// (w - r)ᵀ M (w - r) over the first min(len(w), len(r)) coefficients, e = w - r in f64:
// separable metrics sum e·(e·m_i) in ascending i from -0.0; a dense metric sums
// (e_k·M_ki)·e_i over rows k, then columns i, from +0.0, within the first
// min(dimension, count) coefficients (callers pass a dimension no larger than the count).
// Not clamped and not checked: callers test the value.
double reconstruction_objective(std::span<const float> weights, std::span<const float> reconstruction,
                                const JointTernaryMetric& metric);

// The dense objectives of several reconstructions at once: out[k] is bit for bit
// reconstruction_objective(weights, reconstructions[k], Dense(metric)). The sums run side by
// side in vector lanes, each in its own order.
void dense_objectives(std::span<const float> weights, std::span<const std::span<const float>> reconstructions,
                      const DensePsdMetric& metric, std::span<double> out);

// The same with a weight vector of its own for each reconstruction: out[k] is
// reconstruction_objective(targets[k], reconstructions[k], Dense(metric)).
void dense_objectives(std::span<const std::span<const float>> targets,
                      std::span<const std::span<const float>> reconstructions, const DensePsdMetric& metric,
                      std::span<double> out);

}  // namespace quarvel
