// HostDravV2Linear::forward at the Qwen3.6-27B MLP shapes (17408 × 5120 and 5120 × 17408),
// per codec, scale-group size, plane count and activation count, beside torch.mm in float32
// on a dense matrix of the same shape, one thread (the host linear runs on the calling
// thread), timed in alternation in the same run. The ratio is our time over torch's; the
// target is at most 0.25 for one D2 plane of group 128 and one activation row. The target
// cases are first checked bit for bit against the reference walk. Eight and 64 activation
// rows are shown beside them (64: a prefill's rows through the many-row kernel).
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

}  // namespace
}  // namespace quarvel

// An optional argument "all" adds every codec, group size and plane count to the targets.
int main(int argc, char** argv) {
  using namespace quarvel;
  const bool all = argc > 1 && std::string(argv[1]) == "all";
  bench::Report report;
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
