// Fits one tensor master on inputs that a Python test wrote and writes its payload beside
// them, so pytest can decode the frames and recompute every loss with numpy
// (tests/python/test_master_fit_oracles.py). Without QUARVEL_QUANTIZE_ORACLE_DIR it does
// nothing.
//
// params.txt holds "key value" lines: rows, columns, geometry (diag, dense, kron), codec (B3,
// S34), max_planes, em_restarts, sweeps. Arrays: weights.f32; diag.f32; dense.f64 (the group
// metrics back to back); blocks.f64, oc.f64 and damping.f64 for kron.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "format/tensor_payload.hpp"
#include "quantize/master_fit.hpp"

namespace quarvel {
namespace {

// Gives access to the exchange directory. The constructor reads params.txt as whitespace-separated
// pairs, so a value cannot contain spaces and a repeated key keeps its last value. A missing file
// leaves params empty, and the first lookup through at() then throws.
struct Dir {
  std::string dir;
  std::map<std::string, std::string> params;
  explicit Dir(std::string d) : dir(std::move(d)) {
    std::ifstream in(dir + "/params.txt");
    std::string k, v;
    while (in >> k >> v) params[k] = v;
  }
  std::uint64_t u64(const std::string& k) const { return std::stoull(params.at(k)); }
  template <class T>
  std::vector<T> array(const std::string& file) const {
    // Reads the file as raw values in the host's byte order. The element count is rounded down, so
    // 10 bytes read as float give 2 elements, and a file that cannot be opened gives an empty
    // vector.
    std::ifstream in(dir + "/" + file, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<T> out(bytes.size() / sizeof(T));
    std::memcpy(out.data(), bytes.data(), out.size() * sizeof(T));
    return out;
  }
};

// Needs at least n × n values from the start of the span; anything after them is ignored, so
// callers can pass the rest of a longer array.
DensePsdMetric metric(std::span<const double> values, std::size_t n) {
  auto m = DensePsdMetric::create(n, values.first(n * n));
  EXPECT_TRUE(m.has_value()) << m.error().message();
  return std::move(*m);
}

TEST(MasterFitOracleDriver, FitsTheRequestedMaster) {
  const char* path = std::getenv("QUARVEL_QUANTIZE_ORACLE_DIR");
  if (path == nullptr) GTEST_SKIP() << "driven from tests/python/test_master_fit_oracles.py";
  const Dir io(path);
  const std::uint64_t rows = io.u64("rows"), columns = io.u64("columns"), count = rows * columns;
  const auto weights = io.array<float>("weights.f32");
  const std::string geometry = io.params.at("geometry");
  // Declared outside the branches so that the arrays behind the geometry stay alive until the fit
  // has returned.
  std::vector<float> diag;
  std::vector<double> oc, damping;
  std::vector<DensePsdMetric> metrics;
  DravV2TensorFitInput in;
  if (geometry == "diag") {
    diag = io.array<float>("diag.f32");
    in.geometry = DravV2CurvatureGeometry::diagonal(diag);
    in.curvature = DravV2Curvature::DiagonalFisher;
  } else if (geometry == "dense") {
    const auto values = io.array<double>("dense.f64");
    std::size_t pos = 0;
    // Groups run over the flattened weights, not over rows, and the last may be shorter. With 300
    // weights the sizes are 128, 128 and 44, and pos advances by 16384, 16384 and 1936 values.
    for (std::uint64_t g0 = 0; g0 < count; g0 += 128) {
      const std::size_t n = std::min<std::uint64_t>(128, count - g0);
      metrics.push_back(metric(std::span(values).subspan(pos), n));
      pos += n * n;
    }
    in.geometry = DravV2CurvatureGeometry::dense_groups(metrics);
    in.curvature = DravV2Curvature::InputHessian;
  } else {
    // Any geometry other than diag or dense ends up here. Blocks cover 128 columns each, so 256
    // columns read two blocks, starting at values 0 and 16384.
    const auto values = io.array<double>("blocks.f64");
    for (std::uint64_t b = 0; b < columns / 128; ++b) metrics.push_back(metric(std::span(values).subspan(b * 128 * 128), 128));
    oc = io.array<double>("oc.f64");
    damping = io.array<double>("damping.f64");
    in.geometry = DravV2CurvatureGeometry::kronecker(metrics, oc, damping.at(0));
    in.curvature = DravV2Curvature::ForwardKlKronecker;
  }
  in.name = "oracle";
  in.weights = weights;
  in.rows = rows;
  in.columns = columns;
  // Depends on in.curvature, which the branches above must have set. The three values from
  // params.txt then replace what master_stage() chose.
  auto config = TensorMasterFitConfig::master_stage(io.params.at("codec") == "S34" ? DravV2Codec::S34 : DravV2Codec::B3,
                                                    in.curvature);
  config.max_planes = io.u64("max_planes");
  config.em_restarts = io.u64("em_restarts");
  config.coordinate_sweeps = io.u64("sweeps");
  Digest32 semantic{};
  semantic[0] = 1;
  // The largest possible limit keeps the sink from being what ends the fit.
  MemoryPayloadWriter sink(std::numeric_limits<std::uint64_t>::max());
  auto r = fit_drav_v2_tensor_master_with_spec(in, {}, 0, semantic, {}, {}, config, sink);
  // A failed fit returns here, before payload.u8 is opened for writing.
  ASSERT_TRUE(r) << r.error().message();
  std::ofstream out(io.dir + "/payload.u8", std::ios::binary);
  out.write(reinterpret_cast<const char*>(sink.bytes().data()), static_cast<std::streamsize>(sink.bytes().size()));
}

}  // namespace
}  // namespace quarvel
