// The PTQ master stage on a small catalog (eight 64 × 1024 tensors, a tiny workspace):
//  - BM_SpoolWrite: one tensor's weights written to the source-weight spool (create-new, LE
//    conversion, full sync), beside a plain write + fsync of the same bytes to a new file in
//    the same run; the ratio is printed last.
//  - BM_FreshStage: a whole fresh stage (plan, install with the tile fit, seal) into a new
//    workspace each time, with the share of its time the planning pass alone takes
//    (plan_share: every record checked and every tensor planned, without fitting).
#include <benchmark/benchmark.h>

#include "support/gbench_main.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tool_timing.hpp"

#include "../tests/cpp/conversion/qwen36_workspace_fixture.hpp"
#include "campaign/qwen36_ptq/qwen36_ptq_master_stage.hpp"
#include "campaign/qwen36_ptq/qwen36_weight_spool.hpp"
#include "../tests/cpp/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quarvel;
using quarvel::bench::seconds_since;

constexpr int kTensors = 8;
// 1024 columns make eight groups of 128, one curvature metric per group in record_of.
constexpr std::uint64_t kRows = 64, kColumns = 1024;

std::vector<testing::TinyTensor> tensors() {
  std::vector<testing::TinyTensor> out;
  for (int i = 0; i < kTensors; ++i) {
    out.push_back({fmt::format("model.layers.{:02}.mlp.up_proj.weight", i), {kRows, kColumns},
                   Qwen35CoverageDisposition::AdditiveTernary, Qwen35TensorScope::Language,
                   Qwen35TensorRole::MlpProjection});
  }
  out.push_back({"model.norm.weight", {1024}});
  return out;
}

// The seed is the slot's index in the plan, so tensors differ from each other while repeated runs
// get the same values.
std::vector<float> weights_of(std::uint32_t seed, std::size_t n) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0f, 0.05f);
  std::vector<float> w(n);
  for (float& v : w) v = normal(rng);
  return w;
}

// Makes a synthetic curvature record for one slot: a 128 × 128 metric per column group and a
// vector of kRows ones. The model digest comes from the caller's plan, so record and plan name the
// same model.
DravV2KroneckerEvidence record_of(const Qwen36AdditiveWorkSlot& slot, std::uint64_t ordinal, const Digest32& model) {
  std::vector<DensePsdMetric> metrics;
  for (std::uint64_t g = 0; g < kColumns / 128; ++g) {
    std::vector<double> m(128 * 128, 0.0);
    // Only the diagonal is set, and it is positive, so the matrix is positive definite. Values run
    // from 1.00 (i = 0, g = 0) to 2.34 (i = 127, g = 7), and adding g makes the groups differ.
    for (std::size_t i = 0; i < 128; ++i) m[i * 128 + i] = 1.0 + 0.01 * static_cast<double>(i + g);
    metrics.push_back(*DensePsdMetric::create(128, m));
  }
  Digest32 cache{}, stream{}, upstream{};
  cache.fill(0x31);
  stream.fill(0x41);
  // Varies with the ordinal, so the eight records carry different upstream digests, filled with
  // bytes 1 to 8.
  upstream.fill(static_cast<std::uint8_t>(ordinal + 1));
  return *DravV2KroneckerEvidence::create(DravV2Curvature::GuidedFisher,
                                          *CurvatureSourceId::create(model, cache, stream), upstream, ordinal,
                                          slot.name, kRows, kColumns, 0.01, std::move(metrics),
                                          std::vector<double>(kRows, 1.0));
}

// The inputs both benchmarks share. Index i means the same tensor throughout: plan slot i,
// weights[i] and evidence record i.
struct Data {
  // Removed with everything in it once the members below are gone.
  quarvel::testing::TempDir scratch;
  // Initialised from scratch, so it has to stay declared after it.
  fs::path dir = scratch.path();
  testing::TinyWorkspace tiny = testing::tiny_workspace(tensors());
  std::optional<Qwen36PtqEvidenceDirectory> evidence;
  std::vector<std::vector<float>> weights;
  // Empty when setup succeeded; otherwise it says why the constructor stopped early, with evidence
  // or weights possibly incomplete.
  std::string error;

  Data() {
    fs::create_directories(dir);
    auto plan = tiny.plan();
    auto ev = Qwen36PtqEvidenceDirectory::create_bounded((dir / "evidence").string(), 1 << 26);
    if (!plan || !ev) {
      error = "fixture";
      return;
    }
    evidence.emplace(std::move(*ev));
    // The weights and the record for a slot are made in the same step, which keeps their indices
    // aligned with the plan.
    for (std::uint64_t i = 0; i < plan->additive_slots().size(); ++i) {
      weights.push_back(weights_of(static_cast<std::uint32_t>(i), kRows * kColumns));
      if (auto r = evidence->install(record_of(plan->additive_slots()[i], i, plan->model_id())); !r) {
        error = r.error().message();
        return;
      }
    }
  }
  // Returns a lookup from tensor name to weights. The lambda holds this object and the plan by
  // reference, so both must outlive it. A hit returns a copy of the 65,536 floats, and that
  // copying counts in the times measured around the reader.
  Qwen36SourceWeightReader reader(const WorkspacePlan& plan) const {
    return [this, &plan](std::string_view name) -> Result<std::vector<float>, Qwen36CampaignPreflightError> {
      for (std::size_t i = 0; i < plan.additive_slots().size(); ++i) {
        if (plan.additive_slots()[i].name == name) return weights[i];
      }
      // A name that is not an additive slot yields an empty vector as a success value, not an
      // error.
      return std::vector<float>{};
    };
  }
};

// Built on the first call and kept until the process exits, so the setup cost is paid once, before
// either benchmark's loop starts.
Data& data() {
  static Data d;
  return d;
}

// Used by both the planning pass and the full stage, so plan_share compares work done under the
// same settings.
TensorMasterFitConfig config() {
  return TensorMasterFitConfig::master_stage(DravV2Codec::B3, DravV2Curvature::GuidedFisher);
}

void BM_SpoolWrite(benchmark::State& state) {
  Data& d = data();
  const std::vector<float>& w = d.weights.at(0);
  const fs::path root = d.dir / "spool-bench";
  fs::create_directories(root);
  auto spool = Qwen36WeightSpool::create(root.string());
  if (!spool) {
    state.SkipWithError(spool.error().message().c_str());
    return;
  }
  // Summed seconds of the two writers, each on its own clock. The time the library reports for an
  // iteration spans both writes, so the ratio has to come from these sums.
  double ours = 0, plain = 0;
  // Serves as the spool index and as the suffix of the plain file's name, so each iteration writes
  // new files; O_EXCL would refuse a name already there.
  std::uint64_t n = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    if (auto r = spool->write(n, w); !r) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
    ours += seconds_since(t0);
    // The baseline: the same bytes (count and values) with one write and one fsync.
    const std::string path = (root / fmt::format("plain-{}", n)).string();
    t0 = std::chrono::steady_clock::now();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    // An 8-byte count followed by 4 bytes per float: 65,536 weights make 262,152 bytes. Building
    // this buffer is inside the timed baseline.
    std::vector<std::uint8_t> bytes(8 + 4 * w.size());
    const std::uint64_t count = w.size();
    std::memcpy(bytes.data(), &count, 8);
    std::memcpy(bytes.data() + 8, w.data(), 4 * w.size());
    // The chain stops at the first failure, so a failed open is never written to or synced. A
    // short write counts as a failure, since the baseline would then have stored fewer bytes.
    const bool ok = fd >= 0 && ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) &&
                    ::fsync(fd) == 0;
    // Closed before the clock is read, so the baseline includes the close, and a failed write
    // still releases the descriptor.
    if (fd >= 0) ::close(fd);
    plain += seconds_since(t0);
    if (!ok) {
      state.SkipWithError("plain write failed");
      return;
    }
    ++n;
  }
  // Counts the weight payload of the spool writes, without the 8-byte count: 20 iterations give
  // 5,242,880 bytes.
  state.SetBytesProcessed(static_cast<std::int64_t>(n * 4 * w.size()));
  // A ratio of totals, so slow iterations weigh more than in a mean of ratios. Above 1 the spool
  // is slower than the plain write. The guard avoids dividing by zero.
  if (plain > 0) state.counters["x_baseline_time"] = ours / plain;
}
// The fixed count bounds the files left in the scratch directory, and wall time is used because
// waiting on a sync takes little CPU time.
BENCHMARK(BM_SpoolWrite)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FreshStage(benchmark::State& state) {
  Data& d = data();
  if (!d.error.empty()) {
    state.SkipWithError(d.error.c_str());
    return;
  }
  double stage = 0, planning = 0;
  int run = 0;
  for (auto _ : state) {
    // A new directory name per iteration; reusing one would let the stage find the work of the
    // iteration before.
    const std::string work = (d.dir / fmt::format("work-{}", run++)).string();
    // Dereferenced without a check because the Data constructor already made this plan once and
    // would have set error on failure.
    auto plan = *d.tiny.plan();
    auto workspace = Qwen36TensorWorkStore::open(work, plan, d.tiny.source);
    if (!workspace) {
      state.SkipWithError(workspace.error().message().c_str());
      return;
    }
    // Bound to the workspace's own plan, which lives until the end of the iteration and so
    // outlasts both uses of the reader.
    const auto reader = d.reader(workspace->plan());
    // Planning alone: what the fresh path does before any campaign opens, minus the spool.
    auto t0 = std::chrono::steady_clock::now();
    for (std::uint64_t i = 0; i < workspace->plan().additive_slots().size(); ++i) {
      const auto& slot = workspace->plan().additive_slots()[i];
      // Reopening the record and copying the weights are part of the planning time, along with the
      // planning itself.
      auto record = d.evidence->reopen(i);
      auto w = reader(slot.name);
      auto input = restart_input(slot, i, workspace->plan().model_id(), *w, *record);
      // Keeps the compiler from discarding a plan that nothing else reads.
      benchmark::DoNotOptimize(input->plan(config()));
    }
    planning += seconds_since(t0);
    t0 = std::chrono::steady_clock::now();
    // Nothing from the pass above is handed over, so the stage time is that of a complete run and
    // not what remains after planning.
    auto done = reconcile_qwen36_ptq_campaign(*workspace, workspace->plan().model_id(), reader, *d.evidence, config());
    stage += seconds_since(t0);
    if (!done) {
      state.SkipWithError(done.error().message().c_str());
      return;
    }
  }
  // Planning is measured apart and set against the whole stage: 1 s of planning beside a 4 s stage
  // gives 0.25.
  if (stage > 0) state.counters["plan_share"] = planning / stage;
}
// Two iterations, since each one opens a workspace and runs the whole stage over the eight
// tensors.
BENCHMARK(BM_FreshStage)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

QUARVEL_BENCHMARK_MAIN()
