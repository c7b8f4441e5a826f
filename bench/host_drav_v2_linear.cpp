// HostDravV2Linear::forward at the Qwen3.6-27B MLP shapes (17408 × 5120 and 5120 × 17408),
// per codec, scale-group size, plane count and activation count, beside torch.mm in float32
// on a dense matrix of the same shape, one thread (the host linear runs on the calling
// thread), timed in alternation in the same run. The ratio is our time over torch's; the
// target is at most 0.25 for one D2 plane of group 128 and one activation row. The target
// cases are first checked bit for bit against the reference walk. Eight and 64 activation
// rows are shown beside them (64: a prefill's rows through the many-row kernel).
//
// Then every kernel copy this machine runs (portable, AVX2, AVX-512 or NEON), forced through
// forward_whole_tile_rows_with, at one D2 plane of group 128 and one activation row: its
// coefficients per second, and its payload bytes per second over the one-thread read
// bandwidth of as many bytes measured in the same run. Each copy is first checked bit for
// bit against the reference walk.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "random_package.hpp"
#include "support/bench_support.hpp"

#include "nn/layers/host_drav_v2_kernel.hpp"
#include "nn/layers/host_drav_v2_linear.hpp"

namespace quarvel {
namespace {

void run_case(bench::Report& report, bench::PythonAnchor& torch, DravV2Codec codec, std::uint64_t rows,
              std::uint64_t cols, std::uint64_t group, int planes, std::uint64_t n, bool target) {
  bench::RandomPackage source(codec, rows, cols, group, planes);
  auto built = HostDravV2Linear::from_reader(source, "w");
  if (!built) {
    report.fail("building the linear failed");
    return;
  }
  const HostDravV2Linear& linear = *built;
  std::vector<float> x(n * cols), y(n * rows);
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  for (float& v : x) v = dist(rng);
  const std::string name = std::to_string(rows) + "x" + std::to_string(cols) + " " +
                           std::string(codec.debug_name()) + " g" + std::to_string(group) + " p" +
                           std::to_string(planes) + " n" + std::to_string(n);
  if (target) {
    std::vector<float> want(n * rows);
    if (!linear.forward(x, n, y) || !linear.forward_reference(x, n, want) ||
        std::memcmp(y.data(), want.data(), y.size() * sizeof(float)) != 0) {
      report.fail("forward differs from the reference walk: " + name);
      return;
    }
  }
  const std::string request =
      "mm " + std::to_string(n) + " " + std::to_string(rows) + " " + std::to_string(cols) + " 1 5";
  const auto pair = bench::alternate(
      [&] { return bench::best_seconds([&] { (void)linear.forward(x, n, y); }, 5, bench::WarmUp::Yes); },
      [&] { return torch.seconds(request); });
  if (std::isnan(pair.anchor)) {
    report.fail("torch.mm anchor did not run");
    return;
  }
  std::printf("%-36s %9.3f ms  torch.mm %9.3f ms  %6.2f GB/s of payload\n", name.c_str(), pair.ours * 1e3,
              pair.anchor * 1e3, static_cast<double>(linear.payload().size()) / pair.ours / 1e9);
  report.ratio("HostDravV2Linear / torch.mm, one thread, " + name, pair.ours / pair.anchor,
               target ? bench::Report::Want::AtMost : bench::Report::Want::None, 0.25);
}

// One D2 plane of group 128, one activation row, through each kernel copy in turn.
void run_copies(bench::Report& report, std::uint64_t rows, std::uint64_t cols) {
  bench::RandomPackage source(DravV2Codec::D2, rows, cols, 128, 1);
  auto built = HostDravV2Linear::from_reader(source, "w");
  if (!built) {
    report.fail("building the linear failed");
    return;
  }
  const HostDravV2Linear& linear = *built;
  std::vector<float> x(cols), y(rows), want(rows);
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  for (float& v : x) v = dist(rng);
  if (!linear.forward_reference(x, 1, want)) {
    report.fail("the reference walk failed");
    return;
  }
  const std::string shape = std::to_string(rows) + "x" + std::to_string(cols) + " D2 g128 p1 n1";
  for (const host_kernel::NamedWholeTileFn* copy : host_kernel::available_whole_tile_rows()) {
    const std::string name = shape + " " + std::string(copy->name);
    if (!linear.forward_whole_tile_rows_with(x, 1, y, copy->fn) ||
        std::memcmp(y.data(), want.data(), y.size() * sizeof(float)) != 0) {
      report.fail("kernel copy differs from the reference walk: " + name);
      continue;
    }
    const std::size_t bytes = linear.payload().size() + 2 * linear.scales().size();
    const auto pair = bench::alternate(
        [&] {
          return bench::best_seconds([&] { (void)linear.forward_whole_tile_rows_with(x, 1, y, copy->fn); }, 5,
                                     bench::WarmUp::Yes);
        },
        [&] { return 1.0 / bench::read_bandwidth(bytes, 1); });
    const double coefficients = static_cast<double>(rows * cols) / pair.ours;
    const double read = 1.0 / pair.anchor;
    std::printf("%-40s %9.3f ms  %6.2f G coefficients/s  %6.2f GB/s of payload, read bandwidth %6.2f GB/s\n",
                name.c_str(), pair.ours * 1e3, coefficients / 1e9, static_cast<double>(bytes) / pair.ours / 1e9,
                read / 1e9);
    report.ratio("G coefficients/s, one thread, " + name, coefficients / 1e9);
    report.ratio("payload GB/s / read GB/s, one thread, " + name, static_cast<double>(bytes) / pair.ours / read);
  }
}

}  // namespace
}  // namespace quarvel

// An optional argument "all" adds every codec, group size and plane count to the targets;
// "copies" runs only the kernel copies.
int main(int argc, char** argv) {
  using namespace quarvel;
  const bool all = argc > 1 && std::string(argv[1]) == "all";
  bench::Report report;
  if (argc > 1 && std::string(argv[1]) == "copies") {
    for (const auto& [rows, cols] : {std::pair<std::uint64_t, std::uint64_t>{5120, 5120}, {17408, 5120}}) {
      run_copies(report, rows, cols);
    }
    return report.finish();
  }
  bench::PythonAnchor torch;
  if (!torch.ready()) report.fail("the torch anchor (bench/support/anchor.py) did not start");
  const std::pair<std::uint64_t, std::uint64_t> shapes[] = {{17408, 5120}, {5120, 17408}};
  for (const auto& [rows, cols] : shapes) {
    run_case(report, torch, DravV2Codec::D2, rows, cols, 128, 1, 1, true);
    run_case(report, torch, DravV2Codec::D2, rows, cols, 128, 1, 8, false);
    run_case(report, torch, DravV2Codec::D2, rows, cols, 128, 3, 1, false);
    // A prefill's 64 rows, the many-row kernel.
    run_case(report, torch, DravV2Codec::D2, rows, cols, 128, 1, 64, false);
  }
  for (const auto& [rows, cols] : {std::pair<std::uint64_t, std::uint64_t>{5120, 5120}, {17408, 5120}}) {
    run_copies(report, rows, cols);
  }
  if (all) {
    for (const auto& [rows, cols] : shapes) {
      for (const DravV2Codec codec : {DravV2Codec::D2, DravV2Codec::B3, DravV2Codec::S34}) {
        for (const std::uint64_t group : {64u, 128u}) {
          for (int planes = 1; planes <= 3; ++planes) {
            for (const std::uint64_t n : {1u, 8u}) run_case(report, torch, codec, rows, cols, group, planes, n, false);
          }
        }
      }
    }
  }
  return report.finish();
}
