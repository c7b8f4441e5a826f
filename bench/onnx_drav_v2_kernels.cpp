// The DRAV V2 operator kernels at the Qwen3.6-27B shapes, each beside the host runtime's
// packed linear over the very same arenas (the view the export writes into the graph),
// timed in alternation in the same run, best against best, one thread each (a kernel runs on
// the thread ONNX Runtime gives it, the host linear on its caller's):
//  - QuarvelDravV2MpGemm (its run: the validation every run does, then the product) at one
//    activation row, 17408 × 5120 and 5120 × 17408, D2, B3 and S34, 1 and 3 planes, scale
//    groups of 128, over HostDravV2Linear::forward (target: at most 1.5); the outputs are
//    first compared bit for bit;
//  - the full validation alone (what the embedding's first run and the export do) over one
//    read of the payload at the machine's one-thread read bandwidth;
//  - QuarvelDravV2Embedding's run (the structure check every run does, then 8 or 64 rows of
//    the 248320 × 5120 D2 token table) over HostDravV2Linear::gather_rows of the same rows.
//  - the structure check alone over the token table, beside one read of the map, rank
//    prefixes and scales it reads;
//  - QuarvelDravV2MpGemm at the test model's shapes (rows of 32 and 64 columns, which share
//    tiles), over the host linear's walk of the same arenas, without targets.
// The product cases with targets run once per kernel copy this machine has (portable, AVX2,
// AVX-512 or NEON), forced on both sides through ScopedKernelChoice<host_kernel::Family>, the copy
// named in each line. Lower ratios are better. An optional argument "all" adds scale groups of 64 and 8
// activation rows to the product cases, without targets; "small" runs the test model's
// shapes alone, "embedding" those and the token table.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "random_package.hpp"
#include "support/bench_support.hpp"

#include "nn/layers/host_drav_v2_kernel.hpp"
#include "nn/layers/host_drav_v2_linear.hpp"
#include "onnx/lib/drav_v2_packed_matrix.hpp"
#include "onnx/onnx_op/drav_v2_ops.hpp"

namespace quarvel {
namespace {

using bench::Report;

struct Case {
  DravV2Codec codec;
  std::uint64_t rows, cols, group;
  int planes;
  std::uint64_t m;
  bool target;
};

std::string name_of(const Case& c) {
  return std::to_string(c.rows) + "x" + std::to_string(c.cols) + " " + std::string(c.codec.debug_name()) + " g" +
         std::to_string(c.group) + " p" + std::to_string(c.planes) + " m" + std::to_string(c.m);
}

DravV2KernelConfig config_of(const DravV2PackedMatrix& m) {
  return DravV2KernelConfig{m.columns, m.rows, m.codec, m.scale_group_size, m.terminal_map_value};
}

DravV2Operands operands_of(const DravV2PackedMatrix& m) {
  return DravV2Operands{m.payload, m.scales, m.allocation_map, m.rank_prefixes};
}

std::vector<float> activations(std::uint64_t n) {
  std::vector<float> x(n);
  std::mt19937 rng(1);
  std::normal_distribution<float> d;
  for (float& v : x) v = d(rng);
  return x;
}

void product_with(Report& report, const Case& c, const std::string& copy, bool validation) {
  bench::RandomPackage source(c.codec, c.rows, c.cols, c.group, c.planes);
  auto built = HostDravV2Linear::from_reader(source, "w");
  if (!built) return report.fail("building the linear failed: " + built.error().message());
  const HostDravV2Linear& linear = *built;
  const DravV2PackedMatrix matrix = drav_v2_packed_matrix_of(linear);
  const QuarvelDravV2MpGemmKernel kernel(config_of(matrix));
  const DravV2Operands operands = operands_of(matrix);
  const std::vector<float> x = activations(c.m * c.cols);
  const std::int64_t shape[] = {static_cast<std::int64_t>(c.m), static_cast<std::int64_t>(c.cols)};
  std::vector<float> host(c.m * c.rows);
  const auto ours = kernel.run(shape, x, operands);
  if (!ours || !linear.forward(x, c.m, host) || std::memcmp(ours->data(), host.data(), host.size() * sizeof(float)) != 0) {
    return report.fail("the kernel differs from the host linear: " + name_of(c) + copy);
  }
  // A small matrix is timed over a batch of calls, so each sample spans a millisecond or so.
  const double coefficients = static_cast<double>(c.rows * c.cols * c.m);
  const int calls = std::max(1, static_cast<int>(1e6 / coefficients));
  const auto pair = bench::alternate(
      [&] {
        return bench::best_seconds([&] { for (int i = 0; i < calls; ++i) (void)kernel.run(shape, x, operands); }, 5,
                                   bench::WarmUp::Yes) / calls;
      },
      [&] {
        return bench::best_seconds([&] { for (int i = 0; i < calls; ++i) (void)linear.forward(x, c.m, host); }, 5,
                                   bench::WarmUp::Yes) / calls;
      });
  const std::string name = name_of(c) + copy;
  std::printf("%-40s kernel %8.3f ms (%.4f ns/coef)  host linear %8.3f ms (%.4f ns/coef)\n", name.c_str(),
              pair.ours * 1e3, pair.ours * 1e9 / coefficients, pair.anchor * 1e3, pair.anchor * 1e9 / coefficients);
  report.ratio("QuarvelDravV2MpGemm / host linear, " + name, pair.ours / pair.anchor,
               c.target ? Report::Want::AtMost : Report::Want::None, 1.5);
  if (validation && c.m == 1 && c.group == 128 && c.target) {
    // The full validation beside one read of the payload it checks.
    const auto check = bench::alternate(
        [&] { return bench::best_seconds([&] { (void)matrix.validate(); }, 5, bench::WarmUp::Yes); },
        [&] { return static_cast<double>(matrix.payload.size()) / bench::read_bandwidth(matrix.payload.size(), 1, 3); });
    report.ratio("full validation / payload read, " + name_of(c), check.ours / check.anchor);
  }
}

// The targeted cases once per kernel copy, the others through the copy the machine picks.
void product(Report& report, const Case& c) {
  if (!c.target) return product_with(report, c, "", false);
  const auto copies = host_kernel::available_whole_tile_rows();
  for (std::size_t i = 0; i < copies.size(); ++i) {
    const ScopedKernelChoice<host_kernel::Family> use(*copies[i]);
    // The validation, which no copy touches, once.
    std::string copy(" ");
    copy += copies[i]->name;
    product_with(report, c, copy, i + 1 == copies.size());
  }
}

void embedding(Report& report, const HostDravV2Linear& table, std::uint64_t tokens) {
  const DravV2PackedMatrix matrix = drav_v2_packed_matrix_of(table);
  QuarvelDravV2EmbeddingKernel kernel(config_of(matrix));
  const DravV2Operands operands = operands_of(matrix);
  std::vector<std::int64_t> ids(tokens);
  std::vector<std::uint32_t> rows(tokens);
  std::mt19937 rng(2);
  for (std::uint64_t i = 0; i < tokens; ++i) ids[i] = rows[i] = static_cast<std::uint32_t>(rng() % matrix.rows);
  const std::int64_t shape[] = {static_cast<std::int64_t>(tokens)};
  std::vector<float> host(tokens * matrix.columns);
  if (!kernel.validate_once(operands)) return report.fail("the token table failed its validation");
  const auto ours = kernel.run_impl(shape, ids, operands);
  if (!ours || !table.gather_rows(rows, host) ||
      std::memcmp(ours->second.data(), host.data(), host.size() * sizeof(float)) != 0) {
    return report.fail("the embedding differs from the host linear's rows");
  }
  const auto pair = bench::alternate(
      [&] { return bench::best_seconds([&] { (void)kernel.run_impl(shape, ids, operands); }, 5, bench::WarmUp::Yes); },
      [&] { return bench::best_seconds([&] { (void)table.gather_rows(rows, host); }, 5, bench::WarmUp::Yes); });
  std::printf("embedding of %3llu tokens      kernel %8.3f ms  host gather %8.3f ms\n",
              static_cast<unsigned long long>(tokens), pair.ours * 1e3, pair.anchor * 1e3);
  report.ratio("QuarvelDravV2Embedding run / host gather, tokens " + std::to_string(tokens), pair.ours / pair.anchor);
}

}  // namespace
}  // namespace quarvel

int main(int argc, char** argv) {
  using namespace quarvel;
  const std::string only = argc > 1 ? argv[1] : "";
  const bool all = only == "all";
  bench::Report report;
  // The rows of the test model's projections: short rows that share a tile, which take the
  // tile walk (the host linear its reference walk), many calls a decode step.
  if (only.empty() || all || only == "small") {
    for (const auto& [rows, cols] : {std::pair<std::uint64_t, std::uint64_t>{64, 32}, {32, 32}, {32, 64}, {96, 32}}) {
      for (const int planes : {1, 3}) product(report, {DravV2Codec::D2, rows, cols, 128, planes, 1, false});
    }
  }
  if (only == "small") return report.finish();
  for (const auto& [rows, cols] : {std::pair<std::uint64_t, std::uint64_t>{17408, 5120}, {5120, 17408}}) {
    if (only == "embedding") break;
    for (const DravV2Codec codec : {DravV2Codec::D2, DravV2Codec::B3, DravV2Codec::S34}) {
      for (const int planes : {1, 3}) product(report, {codec, rows, cols, 128, planes, 1, true});
      if (all) {
        for (const int planes : {1, 3}) {
          product(report, {codec, rows, cols, 64, planes, 1, false});
          product(report, {codec, rows, cols, 128, planes, 8, false});
        }
      }
    }
  }
  {
    bench::RandomPackage source(DravV2Codec::D2, 248320, 5120, 128, 1);
    auto table = HostDravV2Linear::from_reader(source, "w");
    if (!table) {
      report.fail("building the token table failed: " + table.error().message());
    } else {
      const DravV2PackedMatrix matrix = drav_v2_packed_matrix_of(*table);
      const auto check = bench::alternate(
          [&] { return bench::best_seconds([&] { (void)matrix.validate(); }, 3, bench::WarmUp::Yes); },
          [&] { return static_cast<double>(matrix.payload.size()) / bench::read_bandwidth(matrix.payload.size(), 1, 3); });
      report.ratio("full validation / payload read, 248320x5120 D2 g128 p1 token table", check.ours / check.anchor);
      // The structure check every embedding run makes over the whole table, beside one read
      // of what it reads: the allocation map, the rank prefixes and every scale.
      const std::size_t structure_bytes =
          matrix.allocation_map.size_bytes() + matrix.rank_prefixes.size_bytes() + matrix.scales.size_bytes();
      const auto structure = bench::alternate(
          [&] { return bench::best_seconds([&] { (void)matrix.validate_structure(); }, 5, bench::WarmUp::Yes); },
          [&] { return static_cast<double>(structure_bytes) / bench::read_bandwidth(structure_bytes, 1, 3); });
      std::printf("structure check of the token table %8.3f ms  read of its map, ranks and scales %8.3f ms\n",
                  structure.ours * 1e3, structure.anchor * 1e3);
      report.ratio("structure check / read of map, ranks and scales, token table", structure.ours / structure.anchor);
      for (const std::uint64_t tokens : {8u, 64u}) embedding(report, *table, tokens);
    }
  }
  return report.finish();
}
