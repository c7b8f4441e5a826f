// One install of a 136-group evidence record (about 17.8 MB) into a PTQ evidence directory
// on this machine's disk, beside two baselines from the same run: a plain write, fsync and
// close of the same bytes into a new file, and one single-stream b3sum of them. The install
// writes, syncs and re-reads the record twice over and costs three full syncs (the file,
// the root, `.staging`), so its floor is above the plain write; the ratios are the last
// columns (x_write_sync: our time over the plain write's; x_b3sum: over b3sum's).
#include <benchmark/benchmark.h>

#include "support/gbench_main.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "../tests/cpp/conversion/evidence_fixture.hpp"
#include "evidence/qwen36_ptq_evidence/qwen36_ptq_evidence_directory.hpp"
#include "tool_timing.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quarvel;
using quarvel::bench::best_of_three;
using quarvel::bench::seconds_since;

constexpr std::uint64_t kGroups = 136;

// The disk this machine's benchmarks write to: the build tree's, not a memory file system.
fs::path bench_dir() {
  return fs::current_path() / fmt::format("quarvel-bench-evidence-{}", ::getpid());
}

double plain_write_sync(const std::vector<std::uint8_t>& bytes, const fs::path& path) {
  const auto t0 = std::chrono::steady_clock::now();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return 0;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  const bool ok = done == bytes.size() && ::fsync(fd) == 0;
  ::close(fd);
  const double s = seconds_since(t0);
  fs::remove(path);
  return ok ? s : 0;
}

void BM_EvidenceInstall(benchmark::State& state) {
  const fs::path dir = bench_dir();
  fs::create_directories(dir);
  const auto record = testing::evidence_record(7, 0, 4096, kGroups);
  const std::vector<std::uint8_t> bytes = *record.canonical_bytes();
  const fs::path copy = dir / "plain.bin";
  double write_sync = 0;
  for (int i = 0; i < 3; ++i) {
    const double s = plain_write_sync(bytes, copy);
    write_sync = (i == 0 || (s > 0 && s < write_sync)) ? s : write_sync;
  }
  std::ofstream(copy, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
  const double b3sum = best_of_three(fmt::format("b3sum --num-threads 1 --no-mmap '{}' > /dev/null", copy.string()));

  double total = 0;
  std::int64_t runs = 0;
  for (auto _ : state) {
    const fs::path root = dir / fmt::format("ev{}", runs);
    auto opened = Qwen36PtqEvidenceDirectory::create_bounded(root.string(), kDefaultEvidenceRecordLimit);
    if (!opened || !opened->open_staging()) {
      state.SkipWithError("cannot prepare the evidence directory");
      break;
    }
    const auto t0 = std::chrono::steady_clock::now();
    const auto receipt = opened->install(record);
    total += seconds_since(t0);
    if (!receipt) {
      state.SkipWithError(receipt.error().message().c_str());
      break;
    }
    ++runs;
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (runs == 0) return;
  const double per_run = total / static_cast<double>(runs);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes.size()) * runs);
  state.counters["MB"] = static_cast<double>(bytes.size()) / 1e6;
  if (write_sync > 0) state.counters["x_write_sync"] = per_run / write_sync;
  if (b3sum > 0) state.counters["x_b3sum"] = per_run / b3sum;
}
BENCHMARK(BM_EvidenceInstall)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

QUARVEL_BENCHMARK_MAIN()