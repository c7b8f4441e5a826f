// Writing and admitting both profile packages of a bound selection, the PTQ package stage, and
// one export alone, over a sealed campaign of three synthetic 3-plane masters at the pinned
// model's MLP widths (one layer's down, gate and up projections, 5,120 × 17,408 each: 1.04
// million tiles, about 230 MB of master records). Each is timed beside its fair baseline from
// the same run, what its work must at least do with the same bytes:
//   materialize: materialize_and_admit_packages from no admission (before each run, outside
//     the timed region, the admission receipt is removed and the package records it named
//     are reclaimed as orphans). Baseline: every master record read once through the store's
//     verified read, and both packages' bytes written and synced (`dd conv=fsync` of the
//     admitted records) and hashed once (b3sum on one thread).
//   stage: qwen36_ptq_package_stage over the same campaign, its selection and admission found
//     and reused (a rerun's path, which re-verifies both), both packages exported into new
//     files. Baseline: the master read as above, both records hashed by b3sum and copied into
//     files by dd (the stage leaves the sync to its caller).
//   export: export_admitted_package of one profile into a new file, without the full
//     re-verification after it. Baseline: b3sum of the record and its dd copy.
// The counters give bytes per second, the bytes read and written per run (what the process
// passed through read and write calls, so the number of passes over the masters shows), the
// full checks materialisation runs timed alone (each beside `b3sum --num-threads 8` and a
// plain read of the records it re-reads, as the ratios *_x_b3sum8 and *_x_read), the setup's time and peak resident set, and
// the resident set as the timed runs start and its peak over them; the ratio
// (x_baseline_time: ours over the baseline) is printed last.
#include <benchmark/benchmark.h>

#include "support/gbench_main.hpp"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "baselines.hpp"
#include "tool_timing.hpp"

#include "../tests/cpp/conversion/sealed_campaign_fixture.hpp"
#include "campaign/qwen36_ptq/qwen36_ptq_identities.hpp"
#include "campaign/qwen36_ptq/qwen36_ptq_package_stage.hpp"
#include "campaign/package_admission/package_materialization.hpp"
#include "campaign/selected_allocation/selected_allocation_definition.hpp"
#include "platform/fs.hpp"
#include "platform/parallel.hpp"
#include "../tests/cpp/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quarvel;
using quarvel::bench::b3sum_seconds;
using quarvel::bench::best_of_three;
using quarvel::bench::IoBytes;
using quarvel::bench::peak_rss_mib;
using quarvel::bench::process_io_bytes;
using quarvel::bench::reset_peak_rss;
using quarvel::bench::seconds_since;
using enum DravV2Profile;

constexpr DravV2Codec kPacking = DravV2Codec::B3;

std::vector<testing::CampaignTensor> tensors() {
  return {{"model.layers.0.mlp.down_proj.weight", {5120, 17408}},
          {"model.layers.0.mlp.gate_proj.weight", {17408, 5120}},
          {"model.layers.0.mlp.up_proj.weight", {17408, 5120}}};
}

// Three of four tiles admit three planes, the rest two; convex losses that vary by tile, so
// the selection has real choices to make under both ceilings.
testing::TileChoice choose(std::uint64_t master, std::uint64_t t) {
  std::uint64_t x = (master + 1) * 0x9e3779b97f4a7c15ull ^ (t * 0xbf58476d1ce4e5b9ull);
  x ^= x >> 31;
  const double first = 1.0 + static_cast<double>(x % 1000);
  const double second = first * (0.2 + static_cast<double>((x >> 10) % 50) / 100.0);
  testing::TileChoice c;
  c.admitted = (x >> 20) % 4 == 0 ? 2 : 3;
  c.losses = {{first, first}, {second, second}, {second * 0.5, second * 0.5}};
  return c;
}

std::string quoted(const std::string& path) { return "'" + path + "'"; }

std::uint64_t file_bytes(const std::string& path) {
  std::error_code ec;
  const auto n = fs::file_size(path, ec);
  return ec ? 0 : n;
}

double mb(std::uint64_t bytes) { return static_cast<double>(bytes) / 1e6; }

// The two admitted package records and their packages' lengths.
struct Records {
  std::string compact, near_lossless;
  std::uint64_t compact_bytes = 0, near_lossless_bytes = 0;

  explicit Records(const Qwen36PackageAdmittedCampaignStore& admitted) {
    const TensorWorkStore& store = admitted.selection_store().store;
    compact = store.record_path(admitted.receipt().compact.record.content_id);
    near_lossless = store.record_path(admitted.receipt().near_lossless.record.content_id);
    compact_bytes = admitted.receipt().compact.package_ledger.total_bytes;
    near_lossless_bytes = admitted.receipt().near_lossless.package_ledger.total_bytes;
  }
  std::uint64_t bytes() const { return compact_bytes + near_lossless_bytes; }
};

struct Data {
  // Removed with everything in it once the members below are gone.
  quarvel::testing::TempDir scratch;
  fs::path dir = scratch.path();
  std::optional<testing::SealedCampaign> sealed;
  Qwen36PackageCeilings ceilings;
  std::optional<Qwen36AllocatedCampaignStore> selection;
  // The admitted pair the last materialisation or reopen left, shared by the benchmarks
  // after it (a reopen verifies everything, which takes as long as a third of a run).
  std::optional<Qwen36PackageAdmittedCampaignStore> admitted;
  std::uint64_t master_bytes = 0;
  double setup_seconds = 0;
  std::string error;

  Data() try {
    const auto t0 = std::chrono::steady_clock::now();
    testing::SyntheticRecipe recipe;
    recipe.pmax = 3;
    sealed.emplace((dir / "work").string(), tensors(), recipe, choose);
    for (const auto& slot : sealed->slots()) {
      master_bytes += file_bytes(sealed->campaign().store().record_path(slot.record().content_id));
    }
    // Ceilings of one and a half planes a tile on average for CompactV1, two and a half for
    // NearLosslessV1.
    auto model = uniform_rate_model(kPacking, sealed->masters());
    if (!model) throw std::runtime_error(model.error().message());
    const std::uint64_t t = model->total_tiles();
    const auto compact = model->physical_bytes(t + t / 2);
    const auto near = model->physical_bytes(t * 5 / 2);
    if (!compact || !near) throw std::runtime_error("package ceilings");
    ceilings = {compact->serialized, compact->resident, near->serialized, near->resident};
    // The selection under the definition the stage derives, so that the stage finds it.
    const auto& c = sealed->completion();
    auto spec = Qwen36SelectedAllocationSpec::for_uniform_full_tiles(
        kPacking, physical_allocator_id(),
        physical_allocation_recipe_id(kPacking, ceilings.compact(), ceilings.near_lossless(), c.completion_id,
                                      c.master_set_id),
        sealed->masters(), ceilings.compact(), ceilings.near_lossless());
    if (!spec) throw std::runtime_error(spec.error().message());
    auto allocated = campaign().reopen_or_allocate_selected_allocation(*spec);
    if (!allocated) throw std::runtime_error(allocated.error().message());
    selection.emplace(std::move(*allocated));
    setup_seconds = seconds_since(t0);
  } catch (const std::exception& e) {
    error = e.what();
  }

  Qwen36AdditiveCampaignStore& campaign() { return sealed->campaign(); }

  // Back to a bound selection without an admission: the receipt removed, then the package
  // records it named reclaimed as orphans (the last admission's `records`, when known, must
  // be gone after). The next materialisation starts from nothing.
  std::string undo_admission(const std::optional<Records>& records) {
    auto store = campaign().open_selection_store();
    if (!store) return store.error().message();
    fs::remove(store->admission_path());
    auto reclaimed = reclaim_selection_orphans(
        store->root, store->store, SelectionParentBinding{sealed->completion(), campaign().campaign_id()});
    if (!reclaimed) return reclaimed.error().message();
    if (records && (fs::exists(records->compact) || fs::exists(records->near_lossless))) {
      return "a package record outlived its admission";
    }
    return {};
  }

  // The stage into two new files, removed again; an empty text on success.
  std::string run_stage(double& seconds, IoBytes& io) {
    const std::string compact_path = (dir / "stage.compact.qdrav").string();
    const std::string near_path = (dir / "stage.near-lossless.qdrav").string();
    std::string failure;
    {
      auto compact = create_new(compact_path, 0644);
      auto near = create_new(near_path, 0644);
      if (!compact || !near) return "create the stage's outputs";
      FileSink compact_sink(*compact), near_sink(*near);
      const IoBytes io0 = process_io_bytes();
      const auto t0 = std::chrono::steady_clock::now();
      auto r = qwen36_ptq_package_stage(campaign(), sealed->completion(), kPacking, ceilings, compact_sink, near_sink);
      seconds = seconds_since(t0);
      const IoBytes io1 = process_io_bytes();
      io = {io1.read - io0.read, io1.written - io0.written};
      if (!r) {
        failure = r.error().message();
      } else if (file_bytes(compact_path) != r->serialized_bytes(CompactV1) ||
                 file_bytes(near_path) != r->serialized_bytes(NearLosslessV1)) {
        failure = "the stage's outputs are not the admitted packages' lengths";
      }
    }
    fs::remove(compact_path);
    fs::remove(near_path);
    return failure;
  }

  // One verified read pass over every master record, the best of three; 0 when one fails.
  double master_read_seconds() {
    double best = 0;
    for (int i = 0; i < 3; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      for (const auto& slot : sealed->slots()) {
        auto r = campaign().store().try_visit_verified(
            slot.record(), [](std::span<const std::uint8_t>) -> Result<void, TensorWorkError> { return {}; });
        if (!r) return 0;
      }
      const double s = seconds_since(t0);
      best = (i == 0 || s < best) ? s : best;
    }
    return best;
  }
};

Data& data() {
  static Data d;
  return d;
}

bool skipped_setup(benchmark::State& state, const Data& d) {
  if (d.error.empty()) return false;
  state.SkipWithError(d.error.c_str());
  return true;
}

// The admitted pair (reopened, or materialised when no admission is on disk), or null with the
// benchmark skipped.
const Qwen36PackageAdmittedCampaignStore* admitted_or_skip(benchmark::State& state, Data& d) {
  if (skipped_setup(state, d)) return nullptr;
  if (!d.admitted) {
    auto admitted = d.selection->reopen_or_materialize_packages();
    if (!admitted) {
      state.SkipWithError(admitted.error().message().c_str());
      return nullptr;
    }
    d.admitted.emplace(std::move(*admitted));
  }
  return &*d.admitted;
}

// `dd` of each record into one file beside them (overwritten, then removed), synced or not.
double dd_seconds(const std::vector<std::string>& records, const fs::path& dir, bool sync) {
  const std::string out = quoted((dir / "dd.copy").string());
  std::string cmd = "true";
  for (const auto& r : records) {
    cmd += fmt::format(" && dd if={} of={} bs=64K{} status=none", quoted(r), out, sync ? " conv=fsync" : "");
  }
  const double s = best_of_three(cmd);
  fs::remove(dir / "dd.copy");
  return s;
}

// A plain read of every file, 64 KiB at a time, the best of three, in seconds.
double plain_read_seconds(const std::vector<std::string>& paths) {
  double total = 0;
  for (const auto& p : paths) total += quarvel::bench::sequential_read_seconds(p);
  return total;
}

// One full re-verification beside `b3sum --num-threads 8` (mapped, as b3sum hashes a large
// file by default) and a plain read of the bytes it re-reads: `<name>_s`, then the ratios
// `<name>_x_b3sum8` and `<name>_x_read`.
void set_check_counters(benchmark::State& state, const std::string& name, double seconds,
                        const std::vector<std::string>& files) {
  const double b3sum8 = b3sum_seconds(files, 8);
  const double read = plain_read_seconds(files);
  state.counters[name + "_s"] = seconds;
  if (b3sum8 > 0) state.counters[name + "_x_b3sum8"] = seconds / b3sum8;
  if (read > 0) state.counters[name + "_x_read"] = seconds / read;
}

void set_io_counters(benchmark::State& state, const IoBytes& io) {
  state.counters["read_MB"] = mb(io.read);
  state.counters["written_MB"] = mb(io.written);
}

// The resident set as the timed runs began (most of it the setup's) and its peak over them.
void set_rss_counters(benchmark::State& state, bool own_peak, double start, double peak) {
  if (!own_peak) return;
  state.counters["start_rss_mib"] = start;
  state.counters["peak_rss_mib"] = peak;
}

void BM_MaterializeAndAdmitPackages(benchmark::State& state) {
  Data& d = data();
  if (skipped_setup(state, d)) return;
  d.admitted.reset();
  std::optional<Qwen36PackageAdmittedCampaignStore>& admitted = d.admitted;
  std::optional<Records> records;
  double total = 0;
  std::int64_t runs = 0;
  IoBytes io;
  const double setup_peak = peak_rss_mib();
  const bool own_peak = reset_peak_rss();
  const double start_rss = peak_rss_mib();
  for (auto _ : state) {
    admitted.reset();
    if (const std::string undone = d.undo_admission(records); !undone.empty()) {
      state.SkipWithError(undone.c_str());
      return;
    }
    const IoBytes io0 = process_io_bytes();
    const auto t0 = std::chrono::steady_clock::now();
    auto r = d.selection->materialize_and_admit_packages();
    total += seconds_since(t0);
    const IoBytes io1 = process_io_bytes();
    io = {io1.read - io0.read, io1.written - io0.written};
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
    admitted.emplace(std::move(*r));
    records.emplace(*admitted);
    ++runs;
  }
  const double run_peak = peak_rss_mib();
  // The full checks inside, each timed alone over what the last run left: the seal with every
  // master, the selection re-derived from the seal and the masters (run twice: before the pass
  // and again before the receipt is written), and the admitted records against the selection
  // and the masters.
  auto t0 = std::chrono::steady_clock::now();
  const bool sealed = static_cast<bool>(d.campaign().require_complete_verified(FixedCampaignMode::computed()));
  const double seal_check = seconds_since(t0);
  t0 = std::chrono::steady_clock::now();
  const bool selected = static_cast<bool>(
      d.campaign().verify_selected_allocation_receipt(d.selection->receipt(), d.selection->completion()));
  const double selection_check = seconds_since(t0);
  auto store = d.campaign().open_selection_store();
  if (!sealed || !selected || !store) {
    state.SkipWithError("reopen the sealed campaign");
    return;
  }
  t0 = std::chrono::steady_clock::now();
  const bool verified = static_cast<bool>(verify_admission_records(*d.selection, store->store, admitted->receipt()));
  const double admission_check = seconds_since(t0);
  if (!verified) {
    state.SkipWithError("verify what materialisation admitted");
    return;
  }

  const double masters = d.master_read_seconds();
  const double dd = dd_seconds({records->compact, records->near_lossless}, d.dir, true);
  const double b3sum = b3sum_seconds({records->compact, records->near_lossless}, 1);
  const double per_run = total / static_cast<double>(runs);
  state.counters["setup_s"] = d.setup_seconds;
  state.counters["master_MB"] = mb(d.master_bytes);
  state.counters["package_MB"] = mb(records->bytes());
  state.counters["master_MB/s"] = mb(d.master_bytes) / per_run;
  if (masters > 0) state.counters["baseline_master_MB/s"] = mb(d.master_bytes) / (masters + dd + b3sum);
  // What each check re-reads in full: the masters for the seal and the selection (whose map
  // records are a few bytes a tile), the masters and both package records for the admission.
  std::vector<std::string> master_files;
  for (const auto& slot : d.sealed->slots()) {
    master_files.push_back(d.campaign().store().record_path(slot.record().content_id));
  }
  std::vector<std::string> admission_files = master_files;
  admission_files.push_back(records->compact);
  admission_files.push_back(records->near_lossless);
  set_check_counters(state, "seal_check", seal_check, master_files);
  set_check_counters(state, "selection_check", selection_check, master_files);
  set_check_counters(state, "admission_check", admission_check, admission_files);
  state.counters["workers"] = static_cast<double>(parallel_concurrency());
  set_io_counters(state, io);
  state.counters["setup_peak_rss_mib"] = setup_peak;
  set_rss_counters(state, own_peak, start_rss, run_peak);
  if (masters > 0 && dd > 0 && b3sum > 0) state.counters["x_baseline_time"] = per_run / (masters + dd + b3sum);
}
BENCHMARK(BM_MaterializeAndAdmitPackages)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PackageStageReused(benchmark::State& state) {
  Data& d = data();
  const auto* admitted = admitted_or_skip(state, d);
  if (admitted == nullptr) return;
  const Records records(*admitted);
  double total = 0;
  std::int64_t runs = 0;
  IoBytes io;
  const bool own_peak = reset_peak_rss();
  const double start_rss = peak_rss_mib();
  for (auto _ : state) {
    double s = 0;
    if (const std::string failed = d.run_stage(s, io); !failed.empty()) {
      state.SkipWithError(failed.c_str());
      return;
    }
    total += s;
    ++runs;
  }
  const double run_peak = peak_rss_mib();
  const double masters = d.master_read_seconds();
  const double dd = dd_seconds({records.compact, records.near_lossless}, d.dir, false);
  const double b3sum = b3sum_seconds({records.compact, records.near_lossless}, 1);
  const double per_run = total / static_cast<double>(runs);
  state.counters["master_MB/s"] = mb(d.master_bytes) / per_run;
  state.counters["package_MB/s"] = mb(records.bytes()) / per_run;
  set_io_counters(state, io);
  set_rss_counters(state, own_peak, start_rss, run_peak);
  if (masters > 0 && dd > 0 && b3sum > 0) state.counters["x_baseline_time"] = per_run / (masters + dd + b3sum);
}
BENCHMARK(BM_PackageStageReused)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

template <DravV2Profile Profile>
void BM_ExportAdmittedPackage(benchmark::State& state) {
  Data& d = data();
  const auto* admitted = admitted_or_skip(state, d);
  if (admitted == nullptr) return;
  const Records records(*admitted);
  const std::string record = Profile == CompactV1 ? records.compact : records.near_lossless;
  const std::uint64_t package_bytes = Profile == CompactV1 ? records.compact_bytes : records.near_lossless_bytes;
  const std::string out = (d.dir / "export.qdrav").string();
  double total = 0;
  std::int64_t runs = 0;
  for (auto _ : state) {
    std::string failure;
    {
      auto file = create_new(out, 0644);
      if (!file) {
        state.SkipWithError("create the export's output");
        return;
      }
      FileSink sink(*file);
      const auto t0 = std::chrono::steady_clock::now();
      auto r = export_admitted_package(*admitted, Profile, sink, false);
      total += seconds_since(t0);
      if (!r) failure = r.error().message();
    }
    if (failure.empty() && file_bytes(out) != package_bytes) failure = "the export is not the package's length";
    fs::remove(out);
    if (!failure.empty()) {
      state.SkipWithError(failure.c_str());
      return;
    }
    ++runs;
  }
  const double dd = dd_seconds({record}, d.dir, false);
  const double b3sum = b3sum_seconds({record}, 1);
  const double per_run = total / static_cast<double>(runs);
  state.counters["package_MB"] = mb(package_bytes);
  state.counters["package_MB/s"] = mb(package_bytes) / per_run;
  if (dd > 0 && b3sum > 0) state.counters["x_baseline_time"] = per_run / (dd + b3sum);
}
BENCHMARK(BM_ExportAdmittedPackage<CompactV1>)
    ->Name("BM_ExportAdmittedPackage/compact")
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_ExportAdmittedPackage<NearLosslessV1>)
    ->Name("BM_ExportAdmittedPackage/near_lossless")
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

QUARVEL_BENCHMARK_MAIN()
