// The master stage end to end on a tiny workspace (the seam that stands in for the pinned
// catalog): a fresh plan fitted, installed and sealed; reuse without reading the source or
// making a spool; the codec entering only as the S34 constraint; evidence faults before any
// campaign opens; the spool gone on every path, and the spools of dead runs swept by the next
// run, a refused one included; a call asked to stop ending between tensors or tile frames,
// with what it installed kept for the rerun.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "campaign/qwen36_ptq/qwen36_ptq_master_stage.hpp"
#include "platform/fs.hpp"
#include "platform/interrupt.hpp"
#include "ptq_stage_fixture.hpp"
#include "quantize/master_fit.hpp"
#include "support/error_text.hpp"
#include "support/temp_dir.hpp"

namespace quarvel {
namespace {

using testing::error_text;
using testing::record_for;
using Error = Qwen36PtqDriverError;

const Digest32& kCache = testing::kStageCache;
const Digest32& kStream = testing::kStageStream;

class MasterStageTest : public testing::PtqStageFixture {
 protected:
  Result<Qwen36ReconciledCampaign, Error> run(const TensorMasterFitConfig& config) {
    return reconcile_qwen36_ptq_campaign(*workspace_, model(), source_.reader(), *evidence_, config);
  }
  static TensorMasterFitConfig config(DravV2Codec codec = DravV2Codec::B3, std::uint64_t max_planes = 3) {
    return testing::stage_fit_config(codec, max_planes);
  }
};

TEST_F(MasterStageTest, AFreshPlanIsFittedInstalledAndSealedAndThenReusedWithoutTheSource) {
  install_all();
  auto first = run(config());
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(source_.reads, 2U);
  EXPECT_TRUE(spools().empty());
  const Qwen36CompleteWorkspaceReceipt receipt = first->receipt;
  EXPECT_EQ(receipt.summary.additive_tensors, 2U);
  EXPECT_EQ(receipt.additive_coefficients, 3U * 256 + 5 * 128);
  EXPECT_EQ(receipt.source_model_id, model());
  EXPECT_EQ(first->store.require_complete().value(), receipt);
  // Each master binds its record's curvature and the recipe.
  for (std::uint64_t i = 0; i < 2; ++i) {
    const auto& m = first->store.spec().masters()[i];
    EXPECT_EQ(m.evidence().curvature_evidence_digest, evidence_->reopen(i)->artifact().bound_digest);
    EXPECT_EQ(m.constraint(), DravV2FitConstraint::Dense);
    EXPECT_EQ(m.pmax(), 3);
  }
  first = unexpected(Error::allocation());  // closes the campaign

  // The rerun makes no spool: the one name it would take is already a file.
  fs_testing::pin_wall_clock(777);
  dir_.write("work/tensor-work/v1/" + std::string(kQwen36WeightSpoolPrefix) + std::to_string(process_id()) + "-777",
             "in the way");
  source_.reads = 0;
  auto again = run(config());
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->receipt, receipt);
  EXPECT_EQ(source_.reads, 0U);
  again = unexpected(Error::allocation());

  // D2 gives the same masters as B3: the same campaign, reused.
  auto d2 = run(config(DravV2Codec::D2));
  ASSERT_TRUE(d2) << d2.error().message();
  EXPECT_EQ(d2->receipt, receipt);
  EXPECT_EQ(source_.reads, 0U);
  EXPECT_EQ(campaigns().size(), 1U);
}

TEST_F(MasterStageTest, S34OrAnotherPlaneCountPlansASecondCampaign) {
  install_all();
  auto b3 = run(config());
  ASSERT_TRUE(b3) << b3.error().message();
  const auto b3_receipt = b3->receipt;
  b3 = unexpected(Error::allocation());
  auto s34 = run(config(DravV2Codec::S34));
  ASSERT_TRUE(s34) << s34.error().message();
  EXPECT_NE(s34->receipt.campaign_id, b3_receipt.campaign_id);
  EXPECT_EQ(s34->store.spec().masters()[0].constraint(), DravV2FitConstraint::S34);
  EXPECT_EQ(source_.reads, 4U);
  s34 = unexpected(Error::allocation());
  auto two = run(config(DravV2Codec::B3, 2));
  ASSERT_TRUE(two) << two.error().message();
  EXPECT_EQ(two->store.spec().masters()[1].pmax(), 2);
  EXPECT_EQ(campaigns().size(), 3U);
  EXPECT_TRUE(spools().empty());
}

TEST_F(MasterStageTest, ACampaignOfAnotherLengthNeverMatches) {
  install_all();
  auto done = run(config());
  ASSERT_TRUE(done);
  const auto masters = done->store.spec().masters();
  auto full = Qwen36AdditiveCampaignSpec::create({masters.begin(), masters.end()});
  auto shorter = Qwen36AdditiveCampaignSpec::create({masters[0]});
  ASSERT_TRUE(full && shorter);
  EXPECT_TRUE(existing_ptq_campaign_matches_evidence(*workspace_, *evidence_, *full, config(), model()).value());
  // Its one master matches record 0, but the catalog has two tensors.
  EXPECT_FALSE(existing_ptq_campaign_matches_evidence(*workspace_, *evidence_, *shorter, config(), model()).value());
  EXPECT_FALSE(
      existing_ptq_campaign_matches_evidence(*workspace_, *evidence_, *full, config(DravV2Codec::S34), model()).value());
  auto other_recipe = config();
  other_recipe.coordinate_sweeps = 3;
  EXPECT_FALSE(existing_ptq_campaign_matches_evidence(*workspace_, *evidence_, *full, other_recipe, model()).value());
  // An inconsistent record is an error, not a mismatch.
  Digest32 other = model();
  other[0] ^= 1;
  EXPECT_EQ(error_text(existing_ptq_campaign_matches_evidence(*workspace_, *evidence_, *full, config(), other)),
            "Qwen3.6 PTQ tensor 0 evidence mismatches source model identity");
}

TEST_F(MasterStageTest, EvidenceFaultsEndTheStageBeforeAnyCampaignOpens) {
  struct Case {
    const char* what;
    std::optional<DravV2KroneckerEvidence> second;  // record 1, or none
    const char* text;
  };
  const auto slot1 = catalog()[1];
  Digest32 other_cache = kCache;
  other_cache[3] ^= 0xff;
  const Case cases[] = {
      {"missing", std::nullopt, nullptr},
      {"cache", record_for(slot1, 1, model(), other_cache),
       "Qwen3.6 PTQ tensor 1 evidence mismatches campaign activation cache"},
      {"ordinal", record_for(slot1, 1, model(), kCache, 0),
       "Qwen3.6 PTQ tensor 1 evidence mismatches global tensor ordinal"},
  };
  for (const Case& c : cases) {
    testing::TempDir evidence_dir;
    auto evidence = Qwen36PtqEvidenceDirectory::create_bounded(evidence_dir.file("ev"), 1 << 24);
    ASSERT_TRUE(evidence->install(record_for(catalog()[0], 0, model())));
    if (c.second) {
      // Written in place: the directory's install checks the ordinal itself.
      auto bytes = c.second->canonical_bytes().value();
      evidence_dir.write("ev/000001.d2kf", bytes);
    }
    source_.reads = 0;
    auto r = reconcile_qwen36_ptq_campaign(*workspace_, model(), source_.reader(), *evidence, config());
    ASSERT_FALSE(r) << c.what;
    if (c.text) {
      EXPECT_EQ(r.error().message(), c.text) << c.what;
    }
    EXPECT_TRUE(campaigns().empty()) << c.what;
    EXPECT_TRUE(spools().empty()) << c.what;
    EXPECT_LE(source_.reads, 1U) << c.what;
  }
}

TEST_F(MasterStageTest, SourceFailuresAndLockedCampaignsAreReportedAndLeaveNoSpool) {
  install_all();
  source_.failing = std::string(catalog()[1].name);
  auto failed = run(config());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "Qwen3.6 PTQ tensor 1 source failed: verify Qwen3.6 source content: " +
                NnError::missing_tensor(std::string(catalog()[1].name)).message());
  EXPECT_TRUE(campaigns().empty());
  EXPECT_TRUE(spools().empty());
  source_.failing.reset();

  // A second run while the campaign is held: Workspace, the campaign's lock error.
  auto held = run(config());
  ASSERT_TRUE(held) << held.error().message();
  auto second = run(config());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, Error::Kind::Workspace);
  EXPECT_EQ(second.error().message(),
            "Qwen3.6 PTQ workspace failed: Qwen3.6 additive campaign is already locked or mutating");
  EXPECT_TRUE(spools().empty());
}

// An earlier run that installed only master 0 left its campaign unsealed: the stage plans
// the same definition, reopens that campaign, keeps master 0 and installs the rest.
TEST_F(MasterStageTest, AnUnfinishedCampaignIsResumedAndKeepsWhatWasInstalled) {
  install_all();
  ASSERT_TRUE(workspace_->reconcile_preserved());
  std::vector<DravV2MasterTensorSpec> planned;
  for (std::uint64_t i = 0; i < catalog().size(); ++i) {
    const auto record = *evidence_->reopen(i);
    const auto input = *restart_input(catalog()[i], i, model(), source_.weights[catalog()[i].name], record);
    planned.push_back(*input.plan(config()));
  }
  std::string slot0;
  {
    auto campaign = workspace_->open_master_campaign(*Qwen36AdditiveCampaignSpec::create(planned));
    ASSERT_TRUE(campaign) << campaign.error().message();
    const auto record = *evidence_->reopen(0);
    const auto weights = source_.weights[catalog()[0].name];
    auto installed = campaign->install_master(planned[0], [&](TensorPayloadWriter& sink)
                                                              -> Result<void, Qwen36TensorWorkError> {
      const auto input = *record.tensor_fit_input(weights);
      auto fitted = fit_drav_v2_tensor_master_with_spec(input, model(), 0, catalog()[0].semantic_digest, kCache,
                                                        kStream, config(), sink);
      if (!fitted) return unexpected(Qwen36TensorWorkError::invalid("test fit"));
      return {};
    });
    ASSERT_TRUE(installed) << installed.error().message();
    slot0 = campaign->slot_path(0, planned[0].name());
  }
  const FileIdentity before = lstat_identity(slot0).value();
  auto done = run(config());
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(campaigns().size(), 1U);
  EXPECT_EQ(lstat_identity(slot0).value(), before);
  EXPECT_EQ(std::vector<DravV2MasterTensorSpec>(done->store.spec().masters().begin(), done->store.spec().masters().end()),
            planned);
}

// A run that died left its spool (its lock free) beside a live run's; the next run sweeps
// the dead one first, even when the evidence then refuses it.
TEST_F(MasterStageTest, TheSpoolsOfDeadRunsAreSweptFirstEvenByARefusedRun) {
  const std::string root = workspace_->root();
  dir_.write("work/tensor-work/v1/.ptq-weight-spool-1-2/000000.f32", "partial");
  dir_.write("work/tensor-work/v1/.ptq-weight-spool-1-2.lock", "");
  dir_.write("work/tensor-work/v1/.ptq-weight-spool-1-3.lock", "");
  auto created = Qwen36WeightSpool::create(root);
  ASSERT_TRUE(created);
  std::optional<Qwen36WeightSpool> live(std::move(*created));
  const std::string live_name = std::filesystem::path(live->path()).filename().string();
  auto refused = run(config());  // no evidence yet
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "invalid PTQ evidence incomplete record namespace");
  EXPECT_EQ(spools(), (std::vector<std::string>{live_name, live_name + ".lock"}));
  live.reset();
  install_all();
  dir_.write("work/tensor-work/v1/.ptq-weight-spool-1-4.lock", "");
  auto done = run(config());
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_TRUE(spools().empty());
}

// Each poll of the caller's scope counted; the one numbered `stop_at` says stop.
struct StopAt {
  int polls = 0;
  int stop_at;
  static bool poll(void* self) {
    auto* s = static_cast<StopAt*>(self);
    return ++s->polls == s->stop_at;
  }
};

// A poll that says stop at its `after`-th call once `armed()` holds (and stays quiet before).
struct StopWhen {
  std::function<bool()> armed;
  int after = 1;
  int count = 0;
  static bool poll(void* self) {
    auto* s = static_cast<StopWhen*>(self);
    return s->armed() && ++s->count == s->after;
  }
};

// Stopped before a tensor is planned, before one is installed, and while a master is fitted
// (or its record read and written): the stage ends with the Interrupted text of where it
// was, no spool stays, and a rerun finishes the same campaign, keeping what was installed.
TEST_F(MasterStageTest, AStoppedCallEndsAtItsNextStepAndTheRerunGoesOn) {
  install_all();
  fs_testing::pin_wall_clock(4242);
  auto uninterrupted = run(config());
  ASSERT_TRUE(uninterrupted) << uninterrupted.error().message();
  const Qwen36CompleteWorkspaceReceipt reference = uninterrupted->receipt;
  uninterrupted = unexpected(Error::allocation());  // closes the campaign

  const std::string root = workspace_->root();
  const std::string spool = root + "/" + std::string(kQwen36WeightSpoolPrefix) + std::to_string(process_id()) + "-4242";
  const auto entries = [](const std::string& dir) {
    auto names = list_directory(dir);
    return names ? names->size() : 0;
  };
  const auto campaign = [&]() -> std::string {
    auto names = list_directory(root + "/master-campaigns");
    return names && !names->empty() ? root + "/master-campaigns/" + names->front() : std::string();
  };
  const auto full_record = [&](std::uint64_t i) {
    auto seen = lstat_identity(spool + "/" + Qwen36WeightSpool::record_name(i));
    return seen && seen->size == 8 + 4 * catalog()[i].coefficients;
  };
  struct Case {
    const char* when;
    std::function<bool()> armed;
    int polls;          // stops tried: at the 1st to the polls-th poll once armed
    const char* text;   // one of them reports this
  };
  const Case cases[] = {
      {"the spool made", [&] { return entries(spool) == 0 && lstat_identity(spool).has_value(); }, 1,
       "Qwen3.6 PTQ tensor 0 plan master failed: Interrupted"},
      {"tensor 0 spooled", [&] { return full_record(0); }, 1, "Qwen3.6 PTQ tensor 1 plan master failed: Interrupted"},
      {"a master's record being written", [&] { return !campaign().empty() && entries(campaign() + "/.tmp") > 0; }, 12,
       "Qwen3.6 PTQ tensor 0 install master failed: Interrupted"},
      {"master 0 installed", [&] { return !campaign().empty() && entries(campaign() + "/additive-slots") == 1; }, 40,
       "Qwen3.6 PTQ tensor 1 install master failed: Interrupted"},
  };
  for (const Case& c : cases) {
    std::set<std::string> texts;
    for (int after = 1; after <= c.polls; ++after) {
      std::filesystem::remove_all(root + "/master-campaigns");
      {
        StopWhen stop{c.armed, after};
        InterruptScope scope(&StopWhen::poll, &stop, std::chrono::nanoseconds(0));
        auto stopped = run(config());
        ASSERT_FALSE(stopped) << c.when << " " << after;
        // A read or write that stopped ends its layers' chain of sentences with the kind.
        const std::string text = stopped.error().message();
        EXPECT_TRUE(text.ends_with(": Interrupted") || text.ends_with(": operation interrupted")) << text;
        texts.insert(text);
        EXPECT_TRUE(spools().empty()) << c.when << " " << after;
      }
      const std::size_t slots = campaign().empty() ? 0 : entries(campaign() + "/additive-slots");
      auto again = run(config());
      ASSERT_TRUE(again) << again.error().message();
      EXPECT_EQ(again->receipt, reference) << c.when << " " << after;
      EXPECT_GE(entries(campaign() + "/additive-slots"), slots);
    }
    EXPECT_TRUE(texts.contains(c.text)) << c.when;
  }
}

// A sealed campaign is matched record by record; a stopped call ends the match there, and
// the sealed campaign is reused as it was.
TEST_F(MasterStageTest, AStoppedCallEndsTheMatchOfASealedCampaign) {
  install_all();
  ASSERT_TRUE(run(config()));
  int polls = 0;
  {
    StopAt never{.stop_at = -1};
    InterruptScope scope(&StopAt::poll, &never, std::chrono::nanoseconds(0));
    ASSERT_TRUE(run(config()));
    polls = never.polls;
  }
  std::set<std::string> texts;
  for (int stop_at = 1; stop_at <= polls; ++stop_at) {
    StopAt s{.stop_at = stop_at};
    InterruptScope scope(&StopAt::poll, &s, std::chrono::nanoseconds(0));
    auto stopped = run(config());
    // The caller runs the pool tasks no worker took yet, and polls on their file work too, so
    // a run may poll fewer times than the one counted: one never asked to stop must succeed.
    if (stopped) {
      EXPECT_LT(s.polls, stop_at);
      continue;
    }
    EXPECT_GE(s.polls, stop_at);
    texts.insert(stopped.error().message());
  }
  EXPECT_TRUE(texts.contains("Qwen3.6 PTQ tensor 0 match sealed campaign failed: Interrupted"));
  EXPECT_TRUE(texts.contains("Qwen3.6 PTQ tensor 1 match sealed campaign failed: Interrupted"));
  // Reused, nothing is installed: the sealed campaign is untouched and still reused.
  ASSERT_TRUE(run(config()));
}

// The generic form hands the sealed store over still open and locked, and returns what the
// continuation returns, its failure included; the spool is gone either way.
TEST_F(MasterStageTest, TheContinuationGetsTheOpenSealedCampaign) {
  install_all();
  bool called = false;
  auto handed = with_reconciled_qwen36_ptq_workspace(
      *workspace_, model(), source_.reader(), *evidence_, config(),
      [&](Qwen36AdditiveCampaignStore& store,
          const Qwen36CompleteWorkspaceReceipt& receipt) -> Result<std::uint64_t, Error> {
        called = true;
        EXPECT_EQ(store.require_complete().value(), receipt);
        EXPECT_TRUE(spools().empty());
        EXPECT_EQ(error_text(run(config())),
                  "Qwen3.6 PTQ workspace failed: Qwen3.6 additive campaign is already locked or mutating");
        return unexpected(Error::mismatch(9, "continuation"));
      });
  EXPECT_TRUE(called);
  EXPECT_EQ(error_text(handed), "Qwen3.6 PTQ tensor 9 evidence mismatches continuation");
  auto value = with_reconciled_qwen36_ptq_workspace(
      *workspace_, model(), source_.reader(), *evidence_, config(),
      [](Qwen36AdditiveCampaignStore&, const Qwen36CompleteWorkspaceReceipt& r) -> Result<std::uint64_t, Error> {
        return r.completion_bytes;
      });
  ASSERT_TRUE(value);
  EXPECT_GT(*value, 0U);
}

}  // namespace
}  // namespace quarvel
