// Trusting an admitted package pair of 64 synthetic 3-plane masters of 4,096 tiles each: the
// full check of both records (staged copies, strict reopen, the pair validated against every
// master, the copies re-hashed) beside its fair baseline from the same run, one verified read
// pass over the master records plus single-threaded b3sum of both package records (what the
// check must at least read); and the time per call of the two cheap currency checks, which read
// only file status and receipts.
#include <benchmark/benchmark.h>

#include "support/gbench_main.hpp"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tool_timing.hpp"

#include "../tests/cpp/conversion/package_pair_fixture.hpp"
#include "campaign/selected_allocation/nested_allocation_binding.hpp"
#include "campaign/package_admission/admission_verification.hpp"
#include "../tests/cpp/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quarvel;
using quarvel::bench::best_of_three;
using quarvel::bench::seconds_since;

// Times the full verification of an admitted package pair and two cheap currency checks over one
// shared campaign. Data builds that campaign in a fixed order: seal the masters, bind the plane
// counts, open the selection store, write and publish both packages, then persist the receipt and
// pin the records. BM_VerifyAdmissionRecords measures its baseline first and then the full check
// over the same records. BM_CheapCurrent runs one loop for either the admitted store or the bare
// selection.
constexpr int kMasters = 64;

// Pairs the two count lists by position and ends after the last entry of c_. It holds references,
// so both vectors must outlive it, and n_ must be at least as long as c_, the only length tested.
// at_ never goes back, so one object serves a single walk.
class Counts final : public NestedPairSource {
 public:
  Counts(const std::vector<std::uint8_t>& compact, const std::vector<std::uint8_t>& near_lossless)
      : c_(compact), n_(near_lossless) {}
  std::optional<NestedPair> next() override {
    if (at_ == c_.size()) return std::nullopt;
    ++at_;
    return NestedPair{c_[at_ - 1], n_[at_ - 1]};
  }

 private:
  const std::vector<std::uint8_t>& c_;
  const std::vector<std::uint8_t>& n_;
  std::size_t at_ = 0;
};

struct Data {
  // Removed with everything in it once the members below are gone.
  quarvel::testing::TempDir scratch;
  // Must stay declared after scratch, since members are initialised in declaration order.
  fs::path dir = scratch.path();
  std::optional<testing::SealedCampaign> sealed;
  std::optional<Qwen36AllocatedCampaignStore> selection;
  std::optional<Qwen36SelectionStore> store;
  std::optional<StagedPackage> compact, near_lossless;
  std::optional<Qwen36PackageAdmissionReceipt> receipt;
  std::optional<Qwen36PackageAdmittedCampaignStore> admitted;
  std::string error;

  Data() try {
    fs::create_directories(dir);
    std::vector<testing::CampaignTensor> tensors;
    // Two digits keep text order equal to number order: layers.09 sorts before layers.10, where
    // layers.9 would not.
    for (int i = 0; i < kMasters; ++i) tensors.push_back({fmt::format("model.layers.{:02}.mlp.up_proj.weight", i), {1024, 1024}});
    testing::SyntheticRecipe recipe;
    recipe.pmax = 3;
    sealed.emplace((dir / "work").string(), tensors, recipe, testing::default_tile_chooser(3));
    std::vector<std::uint8_t> near_counts;
    // The near-lossless list takes every plane a tile admits, while the compact list takes one.
    // Both have one entry per tile in the same order, as Counts needs.
    for (const auto& t : sealed->tiles) near_counts.push_back(t.admitted);
    const std::vector<std::uint8_t> compact_counts(near_counts.size(), 1);
    auto spec = testing::package_step(
        Qwen36SelectedAllocationSpec::create(DravV2Codec::B3, Digest32{1}, Digest32{2},
                                             {{1ull << 40, 1ull << 40}, {4096, 2048}, std::nullopt},
                                             {{1ull << 40, 1ull << 40}, {4096, 2048}, std::nullopt}),
        "definition");
    Counts pairs(compact_counts, near_counts);
    // The plane counts are handed in through pairs instead of being worked out by an allocator, so
    // the setup fixes what each package holds.
    selection.emplace(testing::package_step(sealed->campaign().bind_selected_allocation(spec, pairs), "bind"));
    store.emplace(testing::package_step(sealed->campaign().open_selection_store(), "selection store"));
    compact.emplace(testing::write_profile_package(*sealed, store->store, DravV2Profile::CompactV1, DravV2Codec::B3,
                                                   compact_counts));
    near_lossless.emplace(testing::write_profile_package(*sealed, store->store, DravV2Profile::NearLosslessV1,
                                                         DravV2Codec::B3, near_counts));
    // Each staged package is reopened through its strict reader, and that reader is passed on to
    // the publish call. Both profiles are published under the same selection receipt, and the two
    // results are then moved into the admission receipt.
    const auto publish = [&](DravV2Profile profile, StagedPackage& staged) {
      auto reader = testing::package_step(staged.strict_reader(), "reopen");
      return testing::package_step(publish_staged_profile(store->store, selection->receipt(), profile, staged, reader),
                                   "publish");
    };
    auto c = publish(DravV2Profile::CompactV1, *compact);
    auto n = publish(DravV2Profile::NearLosslessV1, *near_lossless);
    receipt.emplace(testing::package_step(
        Qwen36PackageAdmissionReceipt::from_selection(selection->receipt(), std::move(c), std::move(n)), "receipt"));
    testing::package_step(Qwen36TensorWorkError::persist_exact(store->admission_path(),
                                                               testing::package_step(receipt->canonical_bytes(), "bytes"),
                                                               "selected package admission"),
                          "persist");
    // Pinning needs the finished receipt, which names the two published records.
    auto pins = testing::package_step(pin_package_records(store->store, *receipt), "pins");
    // The admitted store gets a selection store opened for it, because the benchmarks go on using
    // the one in store. Opening sweeps staged files, so this has to follow both publish calls.
    admitted.emplace(*receipt, testing::package_step(sealed->campaign().open_selection_store(), "store"), pins.first,
                     pins.second, *selection);
  } catch (const std::exception& e) {
    error = e.what();
  }
  // This body runs before the members' own destruction. It ends the admitted store first, then the
  // staged packages, then the campaign; store and selection follow, and scratch goes last.
  ~Data() {
    admitted.reset();
    compact.reset();
    near_lossless.reset();
    sealed.reset();
  }
};

// The first benchmark to call this pays for the whole setup, before its loop and so outside its
// timing.
Data& data() {
  static Data d;
  return d;
}

void BM_VerifyAdmissionRecords(benchmark::State& state) {
  Data& d = data();
  if (!d.error.empty()) {
    state.SkipWithError(d.error.c_str());
    return;
  }
  // The baseline: every master record read once through the verified read, and both
  // packages hashed by b3sum on one thread.
  const auto t0 = std::chrono::steady_clock::now();
  // The visitor does nothing and reports success, so the pass costs only the read and its
  // verification. It runs once, not as a best of three.
  for (const auto& slot : d.sealed->slots()) {
    auto r = d.sealed->campaign().store().try_visit_verified(
        slot.record(), [](std::span<const std::uint8_t>) -> Result<void, TensorWorkError> { return {}; });
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
  }
  const double masters = seconds_since(t0);
  // The package records (a package, its record prefix and footer): the staged files are
  // swept from .tmp whenever the selection store is opened.
  const double b3sum = best_of_three(fmt::format("b3sum --num-threads 1 --no-mmap '{}' '{}' > /dev/null",
                                                 d.store->store.record_path(d.receipt->compact.record.content_id),
                                                 d.store->store.record_path(d.receipt->near_lossless.record.content_id)));
  double total = 0;
  std::int64_t runs = 0;
  for (auto _ : state) {
    const auto t1 = std::chrono::steady_clock::now();
    auto r = verify_admission_records(*d.selection, d.store->store, *d.receipt);
    total += seconds_since(t1);
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
    ++runs;
  }
  // The mean run over the summed baseline: three runs totalling 3.6 s against 0.5 s of master
  // reads and 0.1 s of b3sum give 1.2 / 0.6 = 2. Without a b3sum time the counter is left out.
  if (b3sum > 0) state.counters["x_baseline_time"] = total / static_cast<double>(runs) / (masters + b3sum);
}
// The iteration count is fixed because each run reads every master again. Wall-clock time is
// reported, so waiting on the disk counts.
BENCHMARK(BM_VerifyAdmissionRecords)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// Admitted selects the store at compile time, so both checks share the same loop and error
// handling.
template <bool Admitted>
void BM_CheapCurrent(benchmark::State& state) {
  Data& d = data();
  if (!d.error.empty()) {
    state.SkipWithError(d.error.c_str());
    return;
  }
  for (auto _ : state) {
    bool ok = true;
    // Holds a copy of the message, because r ends with its branch, before SkipWithError reads the
    // text.
    std::string why;
    if constexpr (Admitted) {
      auto r = d.admitted->verify_cheap_current();
      if (!r) ok = false, why = r.error().message();
    } else {
      auto r = d.selection->verify_cheap_current();
      if (!r) ok = false, why = r.error().message();
    }
    if (!ok) {
      state.SkipWithError(why.c_str());
      return;
    }
  }
}
// Name replaces the template spelling in the report. The iteration count is left to the library,
// as a single call is short.
BENCHMARK(BM_CheapCurrent<true>)->Name("BM_AdmittedVerifyCheapCurrent")->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_CheapCurrent<false>)->Name("BM_AllocatedVerifyCheapCurrent")->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

QUARVEL_BENCHMARK_MAIN()
