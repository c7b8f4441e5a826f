// The exact uniform-rate planner alone at the pinned geometry's 1.08e8 tiles with three
// planes a tile, both profiles as the selection runs them: compact-v1 from the all-one
// floor at 1.25 planes a tile, then near-lossless-v1 from the compact map at every plane.
// Curves are generated from the group index as they are pushed, so the process holds only
// what the planners hold. Prints the peak resident set beside the curve table's bytes, and
// each profile's time beside std::sort of as many doubles in the same run.
//
//   bench_uniform_planner_pinned [tiles]

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "baselines.hpp"
#include "tool_timing.hpp"
#include "quantize/uniform_rate_planner.hpp"

namespace {

using quarvel::DravV2Profile;
using quarvel::PackedPlaneCounts;
using quarvel::PackedUniformProfilePlanner;
using quarvel::bench::seconds_since;

std::uint64_t mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

double unit_interval(std::uint64_t& state) { return static_cast<double>((state = mix(state)) >> 11) * 0x1p-53; }

// Like a fitted prefix family: mostly convex, about one tile in five with a larger second
// step (a bundle), a few flat first steps; every tile has three planes.
std::array<double, 3> curve_of(std::uint64_t group) {
  std::uint64_t s = group;
  const double e1 = 1.0 + unit_interval(s) * 100.0;
  const double r = unit_interval(s);
  if (r < 0.2) {
    const double e2 = e1 * (0.9 + 0.1 * unit_interval(s));
    return {e1, e2, e2 * 0.2 * unit_interval(s)};
  }
  if (r < 0.25) return {e1, e1, e1 * unit_interval(s)};
  const double e2 = e1 * (0.2 + 0.5 * unit_interval(s));
  return {e1, e2, e2 * (0.4 + 0.5 * unit_interval(s))};
}

template <class T>
T require(T value, const char* what) {
  if (!value) {
    std::fprintf(stderr, "%s: %s\n", what, value.error().message().c_str());
    std::exit(1);
  }
  return value;
}

struct Profiled {
  double push_s;
  double finish_s;
  std::size_t table_bytes;
};

Profiled run(const PackedPlaneCounts& floor, std::size_t tiles, std::size_t budget, DravV2Profile profile,
             std::optional<PackedPlaneCounts>& out) {
  auto t0 = std::chrono::steady_clock::now();
  auto planner = require(PackedUniformProfilePlanner::create(floor, tiles, budget, profile), "create");
  for (std::size_t g = 0; g < tiles; ++g) require(planner->push(curve_of(g)), "push");
  const double push_s = seconds_since(t0);
  const std::size_t table = planner->held_bytes();
  t0 = std::chrono::steady_clock::now();
  auto selection = require(std::move(*planner).finish(), "finish");
  const double finish_s = seconds_since(t0);
  out.emplace(std::move(selection->planes));
  return {push_s, finish_s, table};
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t tiles = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 108'000'000;
  std::optional<PackedPlaneCounts> compact, near;
  auto floor = require(quarvel::uniform_all_one_floor(tiles, DravV2Profile::CompactV1), "floor");
  const Profiled c = run(*floor, tiles, tiles / 4, DravV2Profile::CompactV1, compact);
  const std::uint64_t compact_planes = compact->present_planes();
  const Profiled n = run(*compact, tiles, 3 * tiles - compact_planes, DravV2Profile::NearLosslessV1, near);
  const double peak_gb = quarvel::bench::peak_rss_mib() * 1024.0 * 1024.0 / 1e9;

  std::vector<double> keys(2 * tiles);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const auto k = curve_of(i / 2);
    keys[i] = i % 2 ? k[1] - k[2] : k[0] - k[1];
  }
  const auto t0 = std::chrono::steady_clock::now();
  std::sort(keys.begin(), keys.end());
  const double baseline = seconds_since(t0);

  std::printf("tiles %zu, three planes a tile: curve table %.2f GB, peak RSS %.2f GB (target < 4)\n", tiles,
              static_cast<double>(c.table_bytes) / 1e9, peak_gb);
  std::printf("std::sort of %zu doubles: %.1f s\n", keys.size(), baseline);
  std::printf("compact-v1: push %.1f s, %llu planes; sort and select %.1f s, x std::sort %.2f\n", c.push_s,
              static_cast<unsigned long long>(compact_planes), c.finish_s, c.finish_s / baseline);
  std::printf("near-lossless-v1: push %.1f s, %llu planes; sort and select %.1f s, x std::sort %.2f\n", n.push_s,
              static_cast<unsigned long long>(near->present_planes()), n.finish_s, n.finish_s / baseline);
  return 0;
}
