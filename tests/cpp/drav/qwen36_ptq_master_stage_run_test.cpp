// The master stage end to end on a tiny workspace (the seam that stands in for the pinned
// catalog): a fresh plan fitted, installed and sealed; reuse without reading the source or
// making a spool; the codec entering only as the S34 constraint; evidence faults before any
// campaign opens; the spool gone on every path.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "drav/qwen36_ptq/qwen36_ptq_master_stage.hpp"
#include "platform/fs.hpp"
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
