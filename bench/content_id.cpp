// ContentId::from_path over one 1 GiB file and over a tree of 4096 small files, each beside
// Debian's b3sum on one thread without memory mapping over the same bytes, in this run. The
// ratio (x_b3sum_time: our time over b3sum's) is the last column.
#include <benchmark/benchmark.h>

#include "support/gbench_main.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tool_timing.hpp"

#include "store/content_id/content_id.hpp"
#include "format/contexts.hpp"
#include "../tests/cpp/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quarvel;
using quarvel::bench::best_of_three;
using quarvel::bench::seconds_since;

constexpr std::uint64_t kFileBytes = std::uint64_t{1} << 30;
constexpr int kTreeDirs = 64;
constexpr int kTreeFilesPerDir = 64;
constexpr std::size_t kTreeFileBytes = 3000;

// Xorshift generator whose state lives in the caller's x, so each call carries on where the last
// one stopped and successive blocks and files get different bytes. The state must start nonzero:
// from zero the three steps give zero for good.
void fill(std::vector<char>& block, std::uint32_t& x) {
  for (auto& b : block) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<char>(x);
  }
}

struct Data {
  // Removed with everything in it once the members below are gone.
  quarvel::testing::TempDir scratch;
  fs::path dir = scratch.path(), file, tree, list;
  bool ok = false;
  Data() {
    file = dir / "big";
    tree = dir / "tree";
    list = dir / "tree-files";
    fs::create_directories(tree);
    std::uint32_t x = 0x9e3779b9u;
    std::vector<char> block(1 << 20);
    {
      std::ofstream out(file, std::ios::binary);
      // 1024 blocks of 1 MiB make exactly 2^30 bytes. kFileBytes has to stay a multiple of the
      // block size, or the file would outgrow the byte count that the throughput is computed from.
      for (std::uint64_t done = 0; done < kFileBytes; done += block.size()) {
        fill(block, x);
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
      }
      // A stream's failure state sticks, so a write that failed anywhere in the loop still shows
      // here.
      ok = static_cast<bool>(out);
    }
    std::ofstream names(list, std::ios::binary);
    // Shrinks the 1 MiB block to one small file's length; from here on fill and write handle 3000
    // bytes at a time.
    block.resize(kTreeFileBytes);
    for (int d = 0; d < kTreeDirs; ++d) {
      const fs::path sub = tree / fmt::format("d{}", d);
      fs::create_directories(sub);
      for (int f = 0; f < kTreeFilesPerDir; ++f) {
        fill(block, x);
        const fs::path p = sub / fmt::format("f{}", f);
        std::ofstream(p, std::ios::binary).write(block.data(), static_cast<std::streamsize>(block.size()));
        // Each name ends in a NUL, the separator that xargs -0 expects in BM_ContentIdTree.
        names << p.string() << '\0';
      }
    }
    ok = ok && static_cast<bool>(names);
  }
};

// Built on the first call and shared by both benchmarks. The constructor has returned by then, so
// the name list is closed and complete before xargs opens it.
Data& data() {
  static Data d;
  return d;
}

// Ends in a space so that a caller can append a quoted path or a redirection directly.
std::string b3sum_command() {
  return "b3sum --num-threads 1 --no-mmap --no-names --derive-key '" + std::string(contexts::kContentId) + "' ";
}

// baseline is in seconds; at zero or below, the ratio column is left out.
void run(benchmark::State& state, const fs::path& path, std::uint64_t bytes, double baseline) {
  if (!data().ok) {
    state.SkipWithError("could not write the benchmark data");
    return;
  }
  double total = 0;
  std::int64_t runs = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto id = ContentId::from_path(path.string());
    // The clock stops before the result is checked, so error handling stays out of the total.
    total += seconds_since(t0);
    if (!id) {
      state.SkipWithError(id.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(id);
    ++runs;
  }
  const double per_run = total / static_cast<double>(runs);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * runs);
  state.counters["GB/s"] = static_cast<double>(bytes) / per_run / 1e9;
  if (baseline > 0) state.counters["x_b3sum_time"] = per_run / baseline;
}

void BM_ContentIdFile(benchmark::State& state) {
  const double b3sum = best_of_three(b3sum_command() + "'" + data().file.string() + "' > /dev/null 2>&1");
  run(state, data().file, kFileBytes, b3sum);
}
BENCHMARK(BM_ContentIdFile)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ContentIdTree(benchmark::State& state) {
  // One b3sum process over every file of the tree, as our walk reads them all in one call.
  const double b3sum =
      best_of_three("xargs -0 -a '" + data().list.string() + "' " + b3sum_command() + "> /dev/null 2>&1");
  // 64 * 64 * 3000 = 12,288,000 bytes of file content; names and directories are not counted.
  run(state, data().tree, std::uint64_t{kTreeDirs} * kTreeFilesPerDir * kTreeFileBytes, b3sum);
}
BENCHMARK(BM_ContentIdTree)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

QUARVEL_BENCHMARK_MAIN()
