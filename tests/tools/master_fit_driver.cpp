// Fits one tensor master on inputs that a Python test wrote and writes its payload beside
// them, so pytest can decode the frames and recompute every loss with numpy
// (tests/python/test_master_fit_oracles.py):
//   master_fit_driver DIR
// params.txt: rows, columns, geometry (diag, dense, kron), codec (B3, S34), max_planes,
// em_restarts, sweeps. Arrays: weights.f32; diag.f32; dense.f64 (the group metrics back to
// back); blocks.f64, oc.f64 and damping.f64 for kron. Output: payload.u8.
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "driver_main.hpp"
#include "format/tensor_payload.hpp"
#include "quantize/master_fit.hpp"

namespace quarvel {
namespace {

std::string run(const testing::DriverDir& io) {
  const std::uint64_t rows = io.u64("rows"), columns = io.u64("columns"), count = rows * columns;
  const auto weights = io.array<float>("weights.f32");
  const std::string geometry = io.text("geometry");
  std::vector<float> diag;
  std::vector<double> oc, damping;
  std::vector<DensePsdMetric> metrics;
  auto add_metric = [&](std::span<const double> values, std::size_t n) -> std::string {
    if (values.size() < n * n) return "metric data too short";
    auto m = DensePsdMetric::create(n, values.first(n * n));
    if (!m) return m.error().message();
    metrics.push_back(std::move(*m));
    return {};
  };
  DravV2TensorFitInput in;
  if (geometry == "diag") {
    diag = io.array<float>("diag.f32");
    in.geometry = DravV2CurvatureGeometry::diagonal(diag);
    in.curvature = DravV2Curvature::DiagonalFisher;
  } else if (geometry == "dense") {
    const auto values = io.array<double>("dense.f64");
    std::size_t pos = 0;
    for (std::uint64_t g0 = 0; g0 < count; g0 += 128) {
      const std::size_t n = std::min<std::uint64_t>(128, count - g0);
      if (pos > values.size()) return "metric data too short";
      if (auto failed = add_metric(std::span(values).subspan(pos), n); !failed.empty()) return failed;
      pos += n * n;
    }
    in.geometry = DravV2CurvatureGeometry::dense_groups(metrics);
    in.curvature = DravV2Curvature::InputHessian;
  } else if (geometry == "kron") {
    const auto values = io.array<double>("blocks.f64");
    for (std::uint64_t b = 0; b < columns / 128; ++b) {
      if (b * 128 * 128 > values.size()) return "block data too short";
      if (auto failed = add_metric(std::span(values).subspan(b * 128 * 128), 128); !failed.empty()) return failed;
    }
    oc = io.array<double>("oc.f64");
    damping = io.array<double>("damping.f64");
    if (damping.size() != 1) return "damping.f64 must hold one value";
    in.geometry = DravV2CurvatureGeometry::kronecker(metrics, oc, damping[0]);
    in.curvature = DravV2Curvature::ForwardKlKronecker;
  } else {
    return "unknown geometry " + geometry;
  }
  in.name = "oracle";
  in.weights = weights;
  in.rows = rows;
  in.columns = columns;
  auto config = TensorMasterFitConfig::master_stage(io.text("codec") == "S34" ? DravV2Codec::S34 : DravV2Codec::B3,
                                                    in.curvature);
  config.max_planes = io.u64("max_planes");
  config.em_restarts = io.u64("em_restarts");
  config.coordinate_sweeps = io.u64("sweeps");
  Digest32 semantic{};
  semantic[0] = 1;
  MemoryPayloadWriter sink(std::numeric_limits<std::uint64_t>::max());
  auto r = fit_drav_v2_tensor_master_with_spec(in, {}, 0, semantic, {}, {}, config, sink);
  if (!r) return r.error().message();
  io.write<std::uint8_t>("payload.u8", sink.bytes());
  return {};
}

}  // namespace
}  // namespace quarvel

int main(int argc, char** argv) { return quarvel::testing::driver_main(argc, argv, quarvel::run); }
