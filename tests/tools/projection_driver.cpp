// Runs the quantized projections on inputs that a Python test wrote, so that pytest can
// compare them with gguf-py and numpy (tests/python/test_projection_oracles.py):
//   projection_driver DIR
// QUARVEL_WEIGHTS is taken from the environment the test gives the process.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cpu/cpu_backend.hpp"
#include "driver_main.hpp"
#include "nn/layers/ternary_linear.hpp"

namespace quarvel {
namespace {

std::string format_name(TernaryFormat f) { return f == TernaryFormat::Tq1_0 ? "tq1" : "tq2"; }

// Empty on success, else what failed.
std::string run(const testing::DriverDir& io) {
  const std::string op = io.text("op");
  const CpuBackend backend;
  if (op == "weights_format") {
    // A failure here is data, not a failed run: the error text goes into result.txt in place of
    // the format name and the op still succeeds, so the test can compare either outcome.
    const auto f = weights_format();
    io.write_text("result.txt", f ? format_name(*f) : f.error().message());
  } else if (op == "pack_rows") {
    const auto trits = io.array<std::int8_t>("trits.i8");
    // Text other than "tq1" selects Tq2_0, so a misspelt format is not reported.
    const auto format = io.text("format") == "tq1" ? TernaryFormat::Tq1_0 : TernaryFormat::Tq2_0;
    auto packed = TernaryLinear::pack_rows(trits, io.u64("rows"), io.u64("cols"), format);
    if (!packed) return packed.error().message();
    io.write<std::uint8_t>("packed.u8", *packed);
  } else if (op == "ternary_forward") {
    const auto trits = io.array<std::int8_t>("trits.i8");
    const auto x = io.array<float>("x.f32");
    const std::uint64_t rows = io.u64("rows"), cols = io.u64("cols"), n = io.u64("n");
    auto linear = TernaryLinear::with_row_scales(backend, trits, rows, cols, io.array<float>("scales.f32"));
    if (!linear) return linear.error().message();
    // The caller sizes the output before forward fills it: n inputs give rows values each, so n =
    // 3 and rows = 4 need 12 floats.
    std::vector<float> y(n * rows);
    if (auto r = linear->forward(backend, x, n, y); !r) return r.error().message();
    io.write<float>("y.f32", y);
    // This op takes no format from the test, so the one the layer ended up with is written beside
    // the result.
    io.write_text("format.txt", format_name(linear->format()));
  } else if (op == "q2_forward") {
    // A missing key becomes nullopt, which stays distinct from a uniform value of 0.
    const std::optional<float> uniform = io.has("uniform") ? std::optional<float>(io.f32("uniform")) : std::nullopt;
    auto blocks = std::make_shared<const std::vector<std::uint8_t>>(io.array<std::uint8_t>("blocks.u8"));
    // Aggregate initialisation fills the members by position, so these four values must keep the
    // order in which Q2Linear declares them.
    const Q2Linear linear{uniform, std::move(blocks), io.u64("rows"), io.u64("cols")};
    const std::uint64_t n = io.u64("n");
    std::vector<float> y(n * linear.rows);
    if (auto r = linear.forward(io.array<float>("x.f32"), n, y); !r) return r.error().message();
    io.write<float>("y.f32", y);
  } else {
    return "unknown projection " + op;
  }
  return {};
}

}  // namespace
}  // namespace quarvel

int main(int argc, char** argv) { return quarvel::testing::driver_main(argc, argv, quarvel::run); }
