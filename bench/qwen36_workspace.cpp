// Reopening the Qwen3.6 tensor workspace, and reconciling it again once everything is
// durable, over the pinned checkpoint's 360 preserved tensors at their pinned sizes (5.3 MB
// of BF16): every record is read twice (verified, then verified again while the source's
// semantic hasher sees it), so the fair baseline is two single-stream b3sum passes over the
// same record files, plus as many bare fsync calls as the call issued. The ratio
// (x_baseline_time: our time over the baseline's) is the last column, with the number of
// full syncs per call beside it.
#include <benchmark/benchmark.h>

#include "support/gbench_main.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tool_timing.hpp"

#include "../tests/cpp/conversion/qwen36_workspace_fixture.hpp"
#include "store/qwen36_workspace/qwen36_tensor_work_store.hpp"
#include "platform/fs.hpp"
#include "../tests/cpp/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quarvel;
using quarvel::bench::best_of_three;
using quarvel::bench::seconds_since;

// The preserved tensors of the pinned contract, with made-up bytes.
std::vector<testing::TinyTensor> pinned_preserved() {
  std::vector<testing::TinyTensor> out;
  for (auto& e : qwen36_contract_entries()) {
    if (e.disposition == Qwen35CoverageDisposition::PreserveSource) {
      out.push_back({std::move(e.name), std::move(e.shape), e.disposition, e.scope, e.role});
    }
  }
  return out;
}

struct Data {
  // Removed with everything in it once the members below are gone.
  quarvel::testing::TempDir scratch;
  fs::path dir = scratch.path();
  testing::TinyWorkspace workspace = testing::tiny_workspace(pinned_preserved());
  std::optional<Qwen36TensorWorkStore> store;
  std::string records;  // every record file, quoted for the shell
  std::string error;

  Data() {
    fs::create_directories(dir);
    auto plan = workspace.plan();
    if (!plan) {
      error = plan.error().message();
      return;
    }
    auto opened = Qwen36TensorWorkStore::open((dir / "work").string(), std::move(*plan), workspace.source);
    if (!opened) {
      error = opened.error().message();
      return;
    }
    store.emplace(std::move(*opened));
    if (auto first = store->reconcile_preserved(); !first) {
      error = first.error().message();
      return;
    }
    for (const auto& e : fs::recursive_directory_iterator(store->store().objects())) {
      if (e.is_regular_file()) records += " '" + e.path().string() + "'";
    }
  }
};

Data& data() {
  static Data d;
  return d;
}

// Seconds for `n` bare fsync calls on one small file.
double bare_fsyncs(const fs::path& dir, std::uint64_t n) {
  const std::string path = (dir / "fsync-baseline").string();
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
  if (fd < 0) return 0;
  (void)!::write(fd, "x", 1);
  const auto t0 = std::chrono::steady_clock::now();
  for (std::uint64_t i = 0; i < n; ++i) ::fsync(fd);
  const double s = seconds_since(t0);
  ::close(fd);
  ::unlink(path.c_str());
  return s;
}

template <bool Reconcile>
void BM_Workspace(benchmark::State& state) {
  Data& d = data();
  if (!d.store) {
    state.SkipWithError(d.error.c_str());
    return;
  }
  const double b3sum = best_of_three(fmt::format("b3sum --num-threads 1 --no-mmap{} > /dev/null", d.records));
  double total = 0;
  std::int64_t runs = 0;
  std::uint64_t syncs = 0;
  for (auto _ : state) {
    const std::uint64_t before = fs_testing::full_sync_count();
    const auto t0 = std::chrono::steady_clock::now();
    auto r = Reconcile ? d.store->reconcile_preserved() : d.store->reopen_workspace();
    total += seconds_since(t0);
    syncs += fs_testing::full_sync_count() - before;
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
    ++runs;
  }
  const double per_run = total / static_cast<double>(runs);
  const std::uint64_t syncs_per_run = syncs / static_cast<std::uint64_t>(runs);
  state.SetBytesProcessed(static_cast<std::int64_t>(2 * d.workspace.totals.preserved_payload_bytes) * runs);
  state.counters["fsyncs"] = static_cast<double>(syncs_per_run);
  if (b3sum > 0) state.counters["x_baseline_time"] = per_run / (2 * b3sum + bare_fsyncs(d.dir, syncs_per_run));
}
BENCHMARK(BM_Workspace<false>)->Name("BM_ReopenWorkspace")->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Workspace<true>)->Name("BM_ReconcileAgain")->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

QUARVEL_BENCHMARK_MAIN()