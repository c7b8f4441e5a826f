// Runs the quantized projections on inputs that a Python test wrote, so that pytest can
// compare them with gguf-py and numpy. Without QUARVEL_NN_PROJECTION_DIR it does nothing;
// QUARVEL_WEIGHTS is taken from the environment the test sets.
//
// The directory holds params.txt ("key value" lines; floats as their 32-bit patterns in
// hex) and raw little-endian arrays; outputs are written beside them.
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cpu/cpu_backend.hpp"
#include "nn/layers/ternary_linear.hpp"

namespace quarvel {
namespace {

// Parameters are parsed once, on construction, and looked up by key afterwards; the arrays are
// read from disk on each call. A lookup of an absent key throws from `at`, which GoogleTest
// reports as a failed test, so an optional key must be asked for with `has` first.
class ProjectionDir {
 public:
  explicit ProjectionDir(std::string dir) : dir_(std::move(dir)) {
    std::ifstream in(dir_ + "/params.txt");
    // Extraction splits on whitespace, so a value cannot contain a space. A repeated key keeps its
    // last value, and an unreadable file leaves the map empty.
    std::string key, value;
    while (in >> key >> value) params_[key] = value;
  }
  std::string text(const std::string& key) const { return params_.at(key); }
  bool has(const std::string& key) const { return params_.contains(key); }
  std::uint64_t u64(const std::string& key) const { return std::stoull(params_.at(key)); }
  float f32(const std::string& key) const {
    // Parsing the bit pattern in base 16 avoids decimal rounding: "3f800000" becomes exactly 1.0f.
    return std::bit_cast<float>(static_cast<std::uint32_t>(std::stoul(params_.at(key), nullptr, 16)));
  }
  // The element count is the file size divided by the element size, rounded down: 10 bytes read as
  // float give 2 elements and the last 2 bytes are dropped. A file that cannot be opened gives an
  // empty vector.
  template <class T>
  std::vector<T> array(const std::string& file) const {
    std::ifstream in(dir_ + "/" + file, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<T> out(bytes.size() / sizeof(T));
    std::memcpy(out.data(), bytes.data(), out.size() * sizeof(T));
    return out;
  }
  template <class T>
  void write(const std::string& file, const std::vector<T>& values) const {
    std::ofstream out(dir_ + "/" + file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(values.size() * sizeof(T)));
  }
  void write_text(const std::string& file, const std::string& text) const {
    std::ofstream out(dir_ + "/" + file, std::ios::binary);
    out << text;
  }

 private:
  std::string dir_;
  std::map<std::string, std::string> params_;
};

std::string format_name(TernaryFormat f) { return f == TernaryFormat::Tq1_0 ? "tq1" : "tq2"; }

TEST(ProjectionOracle, RunsTheRequestedProjection) {
  const char* dir = std::getenv("QUARVEL_NN_PROJECTION_DIR");
  if (dir == nullptr) GTEST_SKIP() << "driven from tests/python/test_projection_oracles.py";
  const ProjectionDir io(dir);
  const std::string op = io.text("op");
  const CpuBackend backend;
  if (op == "weights_format") {
    const auto f = weights_format();
    // The format name and the error text go to the same file, so the caller can check a refusal as
    // well as a choice.
    io.write_text("result.txt", f ? format_name(*f) : f.error().message());
  } else if (op == "pack_rows") {
    const auto trits = io.array<std::int8_t>("trits.i8");
    // Any text other than "tq1" selects Tq2_0.
    const auto format = io.text("format") == "tq1" ? TernaryFormat::Tq1_0 : TernaryFormat::Tq2_0;
    auto packed = TernaryLinear::pack_rows(trits, io.u64("rows"), io.u64("cols"), format);
    ASSERT_TRUE(packed) << packed.error().message();
    io.write("packed.u8", *packed);
  } else if (op == "ternary_forward") {
    const auto trits = io.array<std::int8_t>("trits.i8");
    const auto x = io.array<float>("x.f32");
    const std::uint64_t rows = io.u64("rows"), cols = io.u64("cols"), n = io.u64("n");
    auto linear = TernaryLinear::with_row_scales(backend, trits, rows, cols, io.array<float>("scales.f32"));
    ASSERT_TRUE(linear) << linear.error().message();
    // The output holds n vectors of `rows` values one after another, so its size must be exactly n
    // * rows.
    std::vector<float> y(n * rows);
    const auto r = linear->forward(backend, x, n, y);
    ASSERT_TRUE(r) << r.error().message();
    io.write("y.f32", y);
    // No format is passed in above, so the one the layer ended up with is reported next to the
    // numbers.
    io.write_text("format.txt", format_name(linear->format()));
  } else if (op == "q2_forward") {
    // Without the key the layer gets no uniform value, which is different from passing 0.
    const std::optional<float> uniform = io.has("uniform") ? std::optional<float>(io.f32("uniform")) : std::nullopt;
    const Q2Linear linear{uniform, std::make_shared<const std::vector<std::uint8_t>>(io.array<std::uint8_t>("blocks.u8")),
                          io.u64("rows"), io.u64("cols")};
    const std::uint64_t n = io.u64("n");
    std::vector<float> y(n * linear.rows);
    const auto r = linear.forward(io.array<float>("x.f32"), n, y);
    ASSERT_TRUE(r) << r.error().message();
    io.write("y.f32", y);
  } else {
    // An unknown operation has to fail here, otherwise the run would pass without having written
    // any output.
    FAIL() << "unknown projection " << op;
  }
}

}  // namespace
}  // namespace quarvel
