// Runs one quantizer operation on inputs that a Python test wrote, so that pytest can check
// the results with numpy. Without QUARVEL_QUANTIZE_ORACLE_DIR it does nothing.
//
// The directory holds params.txt ("key value" lines) and raw little-endian arrays named
// <name>.<f32|f64|i8>; outputs are written beside them. The metric is named by the "metric"
// key (identity, diag32, diag64, kfac, dense) with its data in metric.f32 or metric.f64
// (kfac: the diagonal, with kfac.f64 = [output_curvature, damping]).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quantize/metric_ops.hpp"
#include "quantize/s34_search.hpp"

namespace quarvel {
namespace {

// Parameters are read once, on construction; arrays are read and written by file name on each
// call. If params.txt can't be opened the map stays empty, and the first lookup of a key throws.
class OracleDir {
 public:
  explicit OracleDir(std::string dir) : dir_(std::move(dir)) {
    std::ifstream in(dir_ + "/params.txt");
    // Both are split at white space, so a value can't contain a blank; a repeated key keeps its
    // last value.
    std::string key, value;
    while (in >> key >> value) params_[key] = value;
  }
  std::string text(const std::string& key) const { return params_.at(key); }
  std::uint64_t u64(const std::string& key) const { return std::stoull(params_.at(key)); }
  template <class T>
  std::vector<T> array(const std::string& file) const {
    // A file that can't be opened reads as empty and so gives an empty array, with no error here.
    std::ifstream in(dir_ + "/" + file, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The division drops trailing bytes that don't fill a whole element.
    std::vector<T> out(bytes.size() / sizeof(T));
    // Copying the bytes avoids reading a char buffer through a pointer to T. They are taken as
    // they lie, so the host's byte order must be that of the files.
    std::memcpy(out.data(), bytes.data(), out.size() * sizeof(T));
    return out;
  }
  template <class T>
  void write(const std::string& file, const std::vector<T>& values) const {
    std::ofstream out(dir_ + "/" + file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(values.size() * sizeof(T)));
  }

 private:
  std::string dir_;
  std::map<std::string, std::string> params_;
};

// The metric named in params.txt, with the data it borrows.
struct OracleMetric {
  std::vector<float> f32;
  std::vector<double> f64;
  std::vector<double> kfac;
  std::optional<DensePsdMetric> dense;
  // Identity needs no branch in the constructor, as the member starts as it.
  JointTernaryMetric metric = JointTernaryMetric::identity();

  explicit OracleMetric(const OracleDir& io) {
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
      // at() throws when kfac.f64 holds fewer than two values.
      metric = JointTernaryMetric::kfac(kfac.at(0), kfac.at(1), f64);
    } else if (kind == "dense") {
      f64 = io.array<double>("metric.f64");
      auto made = DensePsdMetric::create(io.u64("dim"), f64);
      // EXPECT is used because the ASSERT macros return from the function, which a constructor
      // doesn't allow.
      EXPECT_TRUE(made.has_value()) << made.error().message();
      // The result is moved into the member first, so that the metric is made from an object that
      // outlives this branch, not from the local one.
      if (made) dense.emplace(std::move(*made));
      if (dense) metric = JointTernaryMetric::dense(*dense);
    }
  }
  // A copy's metric would still refer to the data of the object it was copied from.
  OracleMetric(const OracleMetric&) = delete;
};

TEST(QuantizeOracleDriver, RunsTheRequestedOperation) {
  const char* dir = std::getenv("QUARVEL_QUANTIZE_ORACLE_DIR");
  if (dir == nullptr) GTEST_SKIP() << "driven from tests/python/test_tensor_fit_oracles.py";
  const OracleDir io(dir);
  const std::string op = io.text("op");
  if (op == "objective") {
    const OracleMetric m(io);
    const auto w = io.array<float>("weights.f32");
    const auto r = io.array<float>("recon.f32");
    io.write("out.f64", std::vector<double>{reconstruction_objective(w, r, m.metric)});
  } else if (op == "apply") {
    const OracleMetric m(io);
    io.write("out.f64", apply_metric(m.metric, io.array<double>("v.f64")));
  } else if (op == "patterns") {
    std::vector<std::int8_t> flat;
    // The patterns are written end to end with no separator, so the reader must split them by
    // their known length.
    for (const auto& p : s34_patterns(io.u64("n"))) flat.insert(flat.end(), p.begin(), p.end());
    io.write("out.i8", flat);
  } else if (op == "fit_s34") {
    const OracleMetric m(io);
    const auto w = io.array<float>("weights.f32");
    S34SearchSettings settings;
    settings.em_restarts = io.u64("em_restarts");
    settings.coordinate_sweeps = io.u64("sweeps");
    // Fixed here, while the restarts and sweeps come from params.txt.
    settings.ridge_condition_limit = 1e6;
    auto fit = fit_s34_group(w, m.metric, settings);
    // ASSERT leaves the test at once, so a failed fit writes no output files.
    ASSERT_TRUE(fit.has_value()) << fit.error().message();
    std::vector<std::int8_t> trits;
    std::vector<float> scales;
    std::vector<std::vector<Trit>> planes;
    // The fit is taken apart twice: trits joined plane after plane for the output file, and one
    // vector per plane, in the same order as the scales, for the prefix objectives.
    for (const auto& plane : *fit) {
      trits.insert(trits.end(), plane.trits.begin(), plane.trits.end());
      scales.push_back(plane.scale);
      planes.push_back(plane.trits);
    }
    auto curve = s34_prefix_objectives(w, m.metric, scales, planes);
    ASSERT_TRUE(curve.has_value()) << curve.error().message();
    io.write("trits.i8", trits);
    io.write("scales.f32", scales);
    io.write("prefix.f64", *curve);
  } else {
    // An operation name the driver doesn't know fails the test, so a misspelt one can't pass
    // unnoticed.
    FAIL() << "unknown op " << op;
  }
}

}  // namespace
}  // namespace quarvel
