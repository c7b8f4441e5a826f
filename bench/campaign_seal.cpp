// Trusting a campaign of 64 synthetic 3-plane masters (256 × 1024 each, 14 MB of records):
// sealing it again (every master re-verified, the identical seal confirmed), the verified
// reading of the seal, and the reuse path of one installation (the slot and its record
// re-verified, then the whole sealed campaign). Each reads every record it covers
// completely, so the fair baseline, timed in the same run, is one single-threaded b3sum pass
// over the same record files (the reused record once more for the install). Every step also re-verifies the base workspace in its
// currency checks; that time is reported apart (reopen_ms) from the same run.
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

#include "../tests/cpp/conversion/qwen36_workspace_fixture.hpp"
#include "../tests/cpp/conversion/synthetic_master.hpp"
#include "campaign/additive_master/qwen36_additive_campaign_store.hpp"
#include "store/qwen36_workspace/qwen36_tensor_work_store.hpp"
#include "../tests/cpp/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quarvel;
using quarvel::bench::best_of_three;
using quarvel::bench::seconds_since;

constexpr int kMasters = 64;

std::vector<testing::TinyTensor> tensors() {
  std::vector<testing::TinyTensor> out;
  for (int i = 0; i < kMasters; ++i) {
    out.push_back({fmt::format("model.layers.{:02}.mlp.up_proj.weight", i), {256, 1024},
                   Qwen35CoverageDisposition::AdditiveTernary, Qwen35TensorScope::Language,
                   Qwen35TensorRole::MlpProjection});
  }
  out.push_back({"model.norm.weight", {1024}});
  return out;
}

struct Data {
  // Removed with everything in it once the members below are gone.
  quarvel::testing::TempDir scratch;
  fs::path dir = scratch.path();
  testing::TinyWorkspace workspace = testing::tiny_workspace(tensors());
  std::optional<Qwen36TensorWorkStore> store;
  std::optional<Qwen36AdditiveCampaignStore> campaign;
  std::string records;        // every master record, quoted for the shell
  std::string first_record;
  std::string error;

  Data() {
    fs::create_directories(dir);
    auto opened = Qwen36TensorWorkStore::open((dir / "work").string(), *workspace.plan(), workspace.source);
    if (!opened) {
      error = opened.error().message();
      return;
    }
    store.emplace(std::move(*opened));
    if (auto r = store->reconcile_preserved(); !r) {
      error = r.error().message();
      return;
    }
    testing::SyntheticRecipe recipe;
    recipe.pmax = 3;
    auto c = store->open_master_campaign(
        *Qwen36AdditiveCampaignSpec::create(testing::masters_of_plan(store->plan(), recipe)));
    if (!c) {
      error = c.error().message();
      return;
    }
    campaign.emplace(std::move(*c));
    for (const DravV2MasterTensorSpec& m : campaign->spec().masters()) {
      auto installed = campaign->install_master(m, [&m](TensorPayloadWriter& sink) -> Result<void, Qwen36TensorWorkError> {
        if (auto r = testing::write_synthetic_master(m, sink); !r) return unexpected(Qwen36TensorWorkError::master(r.error()));
        return {};
      });
      if (!installed) {
        error = installed.error().message();
        return;
      }
      const std::string path = campaign->store().record_path(installed->record().content_id);
      records += " '" + path + "'";
      if (first_record.empty()) first_record = "'" + path + "'";
    }
    if (auto sealed = campaign->seal_complete(); !sealed) error = sealed.error().message();
  }
  ~Data() {
    campaign.reset();
  }
};

Data& data() {
  static Data d;
  return d;
}

enum class Step { Seal, RequireVerified, InstallReuse };

template <Step S>
void BM_Campaign(benchmark::State& state) {
  Data& d = data();
  if (!d.error.empty()) {
    state.SkipWithError(d.error.c_str());
    return;
  }
  // A reused slot of a sealed campaign is verified alone, then with every other master.
  const std::string files = S == Step::InstallReuse ? d.first_record + d.records : d.records;
  const double b3sum = best_of_three("b3sum --num-threads 1 --no-mmap" + (" " + files) + " > /dev/null");
  double total = 0;
  std::int64_t runs = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    bool ok = true;
    std::string why;
    if constexpr (S == Step::Seal) {
      auto r = d.campaign->seal_complete();
      if (!r) ok = false, why = r.error().message();
    } else if constexpr (S == Step::RequireVerified) {
      auto r = d.campaign->require_complete_verified(FixedCampaignMode{FixedCampaignMode::Kind::Computed, {}});
      if (!r) ok = false, why = r.error().message();
    } else {
      const DravV2MasterTensorSpec& m = d.campaign->spec().masters()[0];
      auto r = d.campaign->install_master(m, [](TensorPayloadWriter&) -> Result<void, Qwen36TensorWorkError> {
        return unexpected(Qwen36TensorWorkError::allocation());  // never called: the slot exists
      });
      if (!r) ok = false, why = r.error().message();
    }
    total += seconds_since(t0);
    if (!ok) {
      state.SkipWithError(why.c_str());
      return;
    }
    ++runs;
  }
  // One reopen of the base workspace, the unit of every currency check.
  const auto t0 = std::chrono::steady_clock::now();
  (void)d.store->reopen_workspace();
  state.counters["reopen_ms"] = seconds_since(t0) * 1e3;
  if (b3sum > 0) state.counters["x_baseline_time"] = total / static_cast<double>(runs) / b3sum;
}
BENCHMARK(BM_Campaign<Step::Seal>)->Name("BM_SealAgain")->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Campaign<Step::RequireVerified>)
    ->Name("BM_RequireCompleteVerified")
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_Campaign<Step::InstallReuse>)
    ->Name("BM_InstallReusedMaster")
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

QUARVEL_BENCHMARK_MAIN()