// Runs one quantizer operation on inputs that a Python test wrote, so that pytest can check
// the results with numpy and Python transcriptions (tests/python/test_tensor_fit_oracles.py):
//   quantize_driver DIR
// The metric is named by the "metric" key (identity, diag32, diag64, kfac, dense) with its
// data in metric.f32 or metric.f64 (kfac: the diagonal, with kfac.f64 = [output_curvature,
// damping]; dense: the row-major matrix of dimension "dim").
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "driver_main.hpp"
#include "quantize/metric_ops.hpp"
#include "quantize/s34_search.hpp"

namespace quarvel {
namespace {

// The metric named in params.txt, with the data it borrows.
struct DriverMetric {
  // These containers own the numbers that metric refers to. They are declared before it, so they
  // are built first and destroyed last, and they must not be resized once metric has been set.
  // Those that the chosen kind does not need stay empty.
  std::vector<float> f32;
  std::vector<double> f64;
  std::vector<double> kfac;
  std::optional<DensePsdMetric> dense;
  // Starting from identity means that the "identity" kind needs no branch of its own below.
  JointTernaryMetric metric = JointTernaryMetric::identity();
  // The constructor reports errors here instead of throwing. When this is not empty, metric is
  // still the identity, so callers must check it before they use metric.
  std::string failure;

  explicit DriverMetric(const testing::DriverDir& io) {
    const std::string kind = io.text("metric");
    if (kind == "diag32") {
      f32 = io.array<float>("metric.f32");
      metric = JointTernaryMetric::diagonal_f32(f32);
    } else if (kind == "diag64") {
      f64 = io.array<double>("metric.f64");
      metric = JointTernaryMetric::diagonal_f64(f64);
    } else if (kind == "kfac") {
      f64 = io.array<double>("metric.f64");
      kfac = io.array<double>("kfac.f64");
      // The check comes before kfac[0] and kfac[1] are read, which would be out of bounds for a
      // shorter file.
      if (kfac.size() != 2) {
        failure = "kfac.f64 must hold output_curvature and damping";
        return;
      }
      metric = JointTernaryMetric::kfac(kfac[0], kfac[1], f64);
    } else if (kind == "dense") {
      f64 = io.array<double>("metric.f64");
      auto made = DensePsdMetric::create(io.u64("dim"), f64);
      if (!made) {
        failure = made.error().message();
        return;
      }
      // The matrix moves into the member before metric is made from it, because the local result
      // ends with this branch while metric lives on.
      dense.emplace(std::move(*made));
      metric = JointTernaryMetric::dense(*dense);
    } else if (kind != "identity") {
      failure = "unknown metric " + kind;
    }
  }
  // A copy would hold a metric that still refers to the vectors of the object it was copied from.
  // Declaring this also removes the implicit move.
  DriverMetric(const DriverMetric&) = delete;
};

// Empty on success, else what failed.
std::string run(const testing::DriverDir& io) {
  const std::string op = io.text("op");
  // Handled before the metric is built, so this op works without a "metric" key.
  if (op == "patterns") {
    std::vector<std::int8_t> flat;
    // The patterns are joined end to end with no separators, so the reader has to split them again
    // by pattern length.
    for (const auto& p : s34_patterns(io.u64("n"))) flat.insert(flat.end(), p.begin(), p.end());
    io.write<std::int8_t>("out.i8", flat);
    return {};
  }
  const DriverMetric m(io);
  if (!m.failure.empty()) return m.failure;
  if (op == "objective") {
    const auto w = io.array<float>("weights.f32");
    const auto r = io.array<float>("recon.f32");
    io.write<double>("out.f64", std::vector<double>{reconstruction_objective(w, r, m.metric)});
  } else if (op == "apply") {
    io.write<double>("out.f64", apply_metric(m.metric, io.array<double>("v.f64")));
  } else if (op == "s34_scale") {
    const auto target = io.array<float>("target.f32");
    const auto trits = io.array<std::int8_t>("trits.i8");
    auto scale = optimal_s34_scale(target, trits, m.metric);
    if (!scale) return scale.error().message();
    // The score is taken at the scale just found, so the two files written below belong together.
    auto score = score_s34_plane(target, m.metric, trits, *scale);
    if (!score) return score.error().message();
    io.write<float>("scale.f32", std::vector<float>{*scale});
    io.write<double>("score.f64", std::vector<double>{*score});
  } else if (op == "s34_initial") {
    const auto target = io.array<float>("target.f32");
    const auto scale = io.array<float>("scale.f32");
    if (scale.size() != 1) return "scale.f32 must hold one scale";
    io.write<std::int8_t>("out.i8", initial_s34_assignment(target, m.metric, scale[0], io.u64("restart")));
  } else if (op == "fit_s34") {
    const auto w = io.array<float>("weights.f32");
    S34SearchSettings settings;
    settings.em_restarts = io.u64("em_restarts");
    settings.coordinate_sweeps = io.u64("sweeps");
    settings.ridge_condition_limit = 1e6;
    auto fit = fit_s34_group(w, m.metric, settings);
    if (!fit) return fit.error().message();
    std::vector<std::int8_t> trits;
    std::vector<float> scales;
    std::vector<std::vector<Trit>> planes;
    // Each plane is stored twice: its trits are appended to one flat array for the output file,
    // and kept separate for the prefix objectives. Both follow the order of the fit, so scale k
    // belongs to plane k. Two planes of 64 trits give 128 trits and 2 scales.
    for (const auto& plane : *fit) {
      trits.insert(trits.end(), plane.trits.begin(), plane.trits.end());
      scales.push_back(plane.scale);
      planes.push_back(plane.trits);
    }
    // The curve is computed before the first write, so a failure here leaves no trits or scales
    // from this run behind.
    auto curve = s34_prefix_objectives(w, m.metric, scales, planes);
    if (!curve) return curve.error().message();
    io.write<std::int8_t>("trits.i8", trits);
    io.write<float>("scales.f32", scales);
    io.write<double>("prefix.f64", *curve);
  } else {
    return "unknown op " + op;
  }
  return {};
}

}  // namespace
}  // namespace quarvel

int main(int argc, char** argv) { return quarvel::testing::driver_main(argc, argv, quarvel::run); }
