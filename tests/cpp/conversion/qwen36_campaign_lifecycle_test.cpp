// A campaign's life over a tiny workspace: opening and reopening, reclaiming what no slot
// names, installing masters, sealing, trusting the seal, and finding sealed campaigns again.
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "campaign/additive_master/qwen36_additive_campaign_store.hpp"
#include "store/qwen36_workspace/qwen36_tensor_work_store.hpp"
#include "format/contexts.hpp"
#include "platform/endian.hpp"
#include "platform/text.hpp"
#include "quantize/master_fit.hpp"
#include "quantize/master_fixture.hpp"
#include "qwen36_workspace_fixture.hpp"
#include "support/error_text.hpp"
#include "support/external.hpp"
#include "support/temp_dir.hpp"
#include "synthetic_master.hpp"

namespace quarvel {
namespace {

namespace fs = std::filesystem;
using E = Qwen36TensorWorkError;
using testing::Bytes;
using testing::error_text;
using testing::named_digest;
using testing::TempDir;

// The driver's side of an installation: its own error, which carries the workspace's.
struct DriverError {
  // Holds either a store error or the text of a fit failure, never both. The tests rely on this to
  // tell who failed.
  std::variant<Qwen36TensorWorkError, std::string> value;
  // The store's own failures reach the caller through this conversion, so install_master can
  // report them in the driver's error type.
  explicit DriverError(Qwen36TensorWorkError e) : value(std::move(e)) {}
  explicit DriverError(std::string fit) : value(std::move(fit)) {}
  // The prefix names the side that failed: "work: " for the workspace's error, "fit: " for the
  // writer's text. The installation tests match on it.
  std::string message() const {
    if (const auto* e = std::get_if<Qwen36TensorWorkError>(&value)) return "work: " + e->message();
    return "fit: " + std::get<std::string>(value);
  }
};

// A writer of synthetic frames that counts its calls.
struct CountingWriter {
  // Neither pointer is owned. The master and the counter must outlive the install call that runs
  // this writer.
  const DravV2MasterTensorSpec* master;
  int* calls;
  std::uint32_t seed = 0;
  // Const, yet it counts: the count lives behind the pointer, so a copy of the writer adds to the
  // same number.
  Result<void, DriverError> operator()(TensorPayloadWriter& sink) const {
    // Counted before the write, so a call whose write fails still shows up.
    ++*calls;
    if (auto r = testing::write_synthetic_master(*master, sink, seed); !r) return unexpected(DriverError(r.error().message()));
    return {};
  }
};

// Bytes of a file, and its inode and modification time (Python's os.stat), to show that
// nothing was rewritten.
std::string stat_of(const std::string& path) {
  // Replacing a file by another changes the inode, and writing it in place changes the nanosecond
  // time. Two equal strings therefore show that the file was left alone.
  return testing::run_command({testing::test_python(), "-c",
                               "import os,sys\ns=os.stat(sys.argv[1])\nprint(s.st_ino,s.st_mtime_ns,s.st_size)", path})
      .value_or("?");
}

// Sorted because directory_iterator promises no order, while the tests compare with a fixed list.
// Dot entries are included, subdirectories are not entered.
std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Walks the subdirectories too and adds 1 for a regular file, 0 for a directory, so the
// directories that hold the records do not count.
std::size_t records_in(const TensorWorkStore& store) {
  std::size_t n = 0;
  for (const auto& e : fs::recursive_directory_iterator(store.objects())) n += e.is_regular_file();
  return n;
}

// A new temporary directory and workspace for each test. spec() and open() with the same recipe
// name the same campaign, which lets a test close a campaign and open it again.
class CampaignLifecycleTest : public ::testing::Test {
 protected:
  // The preserved tensors are reconciled before any campaign is opened. The resulting receipt is
  // the base that campaigns report and that their seals are bound to.
  void SetUp() override {
    workspace_.emplace(*Qwen36TensorWorkStore::open(dir_.file("work"), *w_.plan(), w_.source));
    base_ = *workspace_->reconcile_preserved();
  }
  void TearDown() override { fs_testing::reset(); }

  // Built afresh from the plan and the recipe at each call, so equal recipes give equal specs and
  // a different recipe gives a different campaign.
  Qwen36AdditiveCampaignSpec spec(const testing::SyntheticRecipe& recipe = {}) const {
    return *Qwen36AdditiveCampaignSpec::create(testing::masters_of_plan(workspace_->plan(), recipe));
  }
  // Uses EXPECT because gtest's ASSERT macros need a void function. The returned store holds the
  // campaign's lock until it is destroyed, so a second open() in the same scope would be refused.
  Qwen36AdditiveCampaignStore open(const testing::SyntheticRecipe& recipe = {}) {
    auto c = workspace_->open_master_campaign(spec(recipe));
    EXPECT_TRUE(c) << c.error().message();
    return std::move(*c);
  }
  // The index picks the master from the campaign's own spec, and the reference stays valid because
  // the spec belongs to the open store.
  Result<Qwen36AdditiveMasterReceipt, DriverError> install(Qwen36AdditiveCampaignStore& c, std::size_t i,
                                                           int* calls = nullptr) {
    // Takes the count when the caller passes no counter, so the writer never sees a null pointer.
    int ignored = 0;
    const DravV2MasterTensorSpec& master = c.spec().masters()[i];
    return c.install_master(master, CountingWriter{&master, calls ? calls : &ignored});
  }
  // Returns void so that ASSERT_TRUE compiles. A failure leaves this helper, not the calling test,
  // which goes on to its next statement.
  void install_all(Qwen36AdditiveCampaignStore& c) {
    for (std::size_t i = 0; i < c.spec().masters().size(); ++i) ASSERT_TRUE(install(c, i)) << i;
  }

  // Members are destroyed in reverse order, so the store closes before the directory it lives in
  // goes away. Keep dir_ first.
  TempDir dir_;
  testing::TinyWorkspace w_ = testing::tiny_workspace();
  // Optional because the store comes from a factory that can fail and needs dir_ and w_, so it is
  // filled in SetUp.
  std::optional<Qwen36TensorWorkStore> workspace_;
  Qwen36WorkspaceReceipt base_;
};

// --- opening --------------------------------------------------------------------------------

TEST_F(CampaignLifecycleTest, OpeningMakesTheCampaignOnceAndReusesIt) {
  // Declared outside the scopes below, because they are compared after the first store has been
  // closed.
  std::string dir, descriptor_stat;
  {
    Qwen36AdditiveCampaignStore c = open();
    dir = c.campaign_dir();
    EXPECT_EQ(dir, workspace_->root() + "/master-campaigns/" + c.campaign_id().to_string());
    EXPECT_EQ(names_in(dir), (std::vector<std::string>{".tmp", "additive-slots", "campaign.qv36p", "objects"}));
    EXPECT_EQ(c.base(), base_);
    // One term for each of the three masters, 88 coefficients together.
    EXPECT_EQ(c.total_coefficients(), 32u + 24u + 32u);
    // An independent check, made when the b3sum tool is there: the directory's name is "qdc1_" and
    // the derived-key BLAKE3 digest of the descriptor's bytes, so the descriptor's content decides
    // where the campaign lives.
    if (testing::have_b3sum()) {
      const Bytes d(c.descriptor().begin(), c.descriptor().end());
      EXPECT_EQ("qdc1_" + *testing::b3sum_derive_key(contexts::kContentId, d), fs::path(dir).filename().string());
    }
    // With -n, flock fails at once instead of waiting. The failure shows that the open store holds
    // its lock on the descriptor file itself.
    EXPECT_FALSE(testing::run_command({"flock", "-n", c.descriptor_path(), "true"}));
    // A second open of the same campaign while this one is open.
    EXPECT_EQ(error_text(workspace_->open_additive_campaign(spec())),
              "Qwen3.6 additive campaign is already locked or mutating");
    descriptor_stat = stat_of(c.descriptor_path());
  }
  // The same probe succeeds now: destroying the store at the end of the scope released the lock.
  EXPECT_TRUE(testing::run_command({"flock", "-n", dir + "/campaign.qv36p", "true"}));
  {
    Qwen36AdditiveCampaignStore again = open();
    EXPECT_EQ(again.campaign_dir(), dir);
    // Same inode, time and size: reopening compared the descriptor and did not write it again.
    EXPECT_EQ(stat_of(again.descriptor_path()), descriptor_stat);
  }
  // Another recipe is another campaign.
  testing::SyntheticRecipe other;
  other.recipe = named_digest("other recipe");
  EXPECT_NE(open(other).campaign_dir(), dir);
}

TEST_F(CampaignLifecycleTest, OpeningRefusesAnotherDescriptorAndAChangedWorkspace) {
  // The store is a temporary that dies at the end of this statement. Were it kept, the open below
  // would fail on the lock and not on the descriptor.
  const std::string dir = open().campaign_dir();
  const std::string descriptor = dir + "/campaign.qv36p";
  fs::remove(descriptor);
  std::ofstream(descriptor) << "not the descriptor";
  // A descriptor with other bytes is refused, not replaced. The listing below shows that the
  // refused open leaves no temporary of its own behind.
  EXPECT_EQ(error_text(workspace_->open_additive_campaign(spec())),
            "existing Qwen3.6 additive campaign descriptor changed or is corrupt");
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{".tmp", "additive-slots", "campaign.qv36p", "objects"}));

  // Masters over another model are not this workspace's.
  testing::SyntheticRecipe elsewhere;
  auto masters = testing::masters_of_plan(workspace_->plan());
  std::vector<DravV2MasterTensorSpec> moved;
  for (const auto& m : masters) {
    // Name, shape and ordinal stay as planned and the semantic digest alone differs, so the
    // refusal can come from nothing else.
    moved.push_back(testing::synthetic_master(m.name(), std::vector<std::uint64_t>(m.shape().begin(), m.shape().end()),
                                              m.tensor_ordinal(), named_digest("another semantic digest")));
  }
  // The spec itself is well formed and create() accepts it. The mismatch appears when it is held
  // against this workspace's plan.
  EXPECT_EQ(error_text(workspace_->open_master_campaign(*Qwen36AdditiveCampaignSpec::create(moved))),
            "Qwen3.6 workspace mismatches additive campaign source slot");
}

// Under the lock, opening removes what interrupted writers of the campaign left behind: the
// store's temporaries and the temporaries of the seal and the selection receipts, never
// anything that only looks like one. The descriptor is persisted before the lock, so only
// the temporaries of its writers that died go (another opener's, locked, stays).
TEST_F(CampaignLifecycleTest, OpeningSweepsStaleTemporariesOnly) {
  const std::string dir = open().campaign_dir();
  const std::string sel = dir + "/selected-allocation";
  // Opening does not make this directory, so the test makes it to have a place for the receipts'
  // temporaries.
  fs::create_directories(sel);
  // A temporary is its known prefix and exactly three dot-separated numbers. The list covers the
  // places that are swept: the store's .tmp, the campaign directory and the selection directory.
  const std::vector<std::string> removed = {
      dir + "/.tmp/record.tmp.1.2.3",
      dir + "/.complete-additive-workspace.tmp.12.3456789.0",
      sel + "/.selected-allocation-manifest.tmp.4.5.6",
      sel + "/.selected-package-admission.tmp.7.8.9",
      dir + "/.additive-campaign-descriptor.tmp.1.2.3",
  };
  // The name matches the swept pattern, as the .1.2.3 one above does, so the lock taken below is
  // all that keeps it.
  const std::string live_descriptor = dir + "/.additive-campaign-descriptor.tmp.4.5.6";
  // Near misses: two numbers, four numbers, a letter, an empty part, no numbers at all, and a
  // finished receipt's name.
  const std::vector<std::string> kept = {
      live_descriptor,
      dir + "/.complete-additive-workspace.tmp.1.2",
      dir + "/.complete-additive-workspace.tmp.1.2.3.4",
      dir + "/.complete-additive-workspace.tmp.1.2.x",
      dir + "/.complete-additive-workspace.tmp.1..2",
      sel + "/.selected-allocation-manifest.tmp",
      sel + "/selected-allocation.qv36a",
  };
  for (const auto& p : removed) std::ofstream(p) << "x";
  for (const auto& p : kept) std::ofstream(p) << "x";
  // The handle lives in the test's scope, so its lock is still held while the campaign opens and
  // sweeps.
  auto live = open_read(live_descriptor, Follow::NoLinks);
  ASSERT_TRUE(live && lock_exclusive_nonblocking(*live));
  // The name fits the pattern but it is a directory. The sweep takes files and must pass over it
  // without failing.
  fs::create_directory(sel + "/.selected-package-admission.tmp.1.1.1");
  {
    Qwen36AdditiveCampaignStore c = open();
    // error_text gives "<ok>" for a success, so this says that the sweep left the open campaign
    // valid.
    EXPECT_EQ(error_text(c.ensure_current()), "<ok>");
  }
  for (const auto& p : removed) EXPECT_FALSE(fs::exists(p)) << p;
  for (const auto& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
  EXPECT_TRUE(fs::is_directory(sel + "/.selected-package-admission.tmp.1.1.1"));
}

// --- reclamation ----------------------------------------------------------------------------

TEST_F(CampaignLifecycleTest, AnInterruptedInstallsRecordIsReclaimedByTheNextOpen) {
  // Kept outside the scope, since the directory is looked at again after the first store has
  // closed.
  std::string slots;
  {
    Qwen36AdditiveCampaignStore c = open();
    slots = c.slots_dir();
    ASSERT_TRUE(install(c, 0));
    // Master 1's record published, its slot never written.
    const DravV2MasterTensorSpec& m = c.spec().masters()[1];
    // Goes straight to the store and so skips the slot that install_master would write. The record
    // is valid and published, but nothing names it, as after a crash between the two steps.
    ASSERT_TRUE(c.store().put_validated_checked(*master_record_spec(m),
                                                *CanonicalMasterValidator::create(m, FixedMasterMode::disabled()),
                                                [&](TensorPayloadWriter& w) -> Result<void, E> {
                                                  // The callback must return the store's error type,
                                                  // so a failed synthetic write is turned into one.
                                                  // Which error it is does not matter here.
                                                  if (!testing::write_synthetic_master(m, w)) return unexpected(E::allocation());
                                                  return {};
                                                }));
    // Master 0's record, which has a slot, and master 1's, which has none.
    EXPECT_EQ(records_in(c.store()), 2u);
    // A well-formed temporary name, three numbers after the prefix, as an interrupted slot write
    // would leave.
    std::ofstream(slots + "/.additive-master-slot.tmp.1.22.333") << "half a slot";
  }
  // The scope above has released the lock, so this open can take it and reclaim.
  Qwen36AdditiveCampaignStore c = open();
  EXPECT_EQ(records_in(c.store()), 1u);
  // Both leftovers are gone, the record and the half-written slot, and the finished slot remains.
  EXPECT_EQ(names_in(slots), std::vector<std::string>{fs::path(c.slot_path(0, c.spec().masters()[0].name())).filename()});
  // The slot still verifies, so reclamation kept the record that it names.
  EXPECT_TRUE(c.reopen_slot_verified(0, c.spec().masters()[0], FixedMasterMode::disabled()));
}

TEST_F(CampaignLifecycleTest, ReclamationStopsAtAnyStrangerInTheSlotDirectory) {
  Qwen36AdditiveCampaignStore c = open();
  ASSERT_TRUE(install(c, 0));
  const std::string slots = c.slots_dir();
  // The last two cases fix the order of the checks: "link" is no slot name either, yet the error
  // is about the entry, so the kind of entry is checked before its name. The bytes ff fe are not
  // valid UTF-8 and get an error of their own.
  const struct {
    std::string name;
    int kind;  // 0 file, 1 directory, 2 symbolic link
    std::string expected;
  } cases[] = {
      {".additive-master-slot.tmp.1.2", 0, "existing Qwen3.6 additive slot namespace changed or is corrupt"},
      {".additive-master-slot.tmp.1.2.3.4", 0, "existing Qwen3.6 additive slot namespace changed or is corrupt"},
      {".additive-master-slot.tmp.1.2a.3", 0, "existing Qwen3.6 additive slot namespace changed or is corrupt"},
      {"notes.txt", 0, "existing Qwen3.6 additive slot namespace changed or is corrupt"},
      {"\xff\xfe", 0, "invalid Qwen3.6 additive slot name"},
      {".additive-master-slot.tmp.1.2.3", 1, "invalid Qwen3.6 additive slot entry"},
      {"link", 2, "invalid Qwen3.6 additive slot entry"},
  };
  for (const auto& k : cases) {
    const std::string path = slots + "/" + k.name;
    // A stale temporary beside it, which a refused reclamation must leave in place.
    const std::string stale = slots + "/.additive-master-slot.tmp.9.9.9";
    // Made again in each round, because the successful reclamation at the end of the round removes
    // it.
    std::ofstream(stale) << "x";
    if (k.kind == 0) std::ofstream(path) << "x";
    if (k.kind == 1) fs::create_directory(path);
    // The link points to a regular file, so a check that followed links would take it for one.
    if (k.kind == 2) fs::create_symlink(stale, path);
    EXPECT_EQ(error_text(c.reclaim_unreferenced_objects()), k.expected) << k.name;
    // Still there: the directory is checked as a whole before anything is deleted, so a refusal
    // changes nothing.
    EXPECT_TRUE(fs::exists(stale));
    // Removes a link itself, not its target, so the stale temporary is left for the next call to
    // reclaim.
    fs::remove_all(path);
    // With the stranger gone the same call succeeds, in the same open store, and takes the
    // temporary.
    EXPECT_EQ(error_text(c.reclaim_unreferenced_objects()), "<ok>");
    EXPECT_FALSE(fs::exists(stale));
  }
}

// --- installation ---------------------------------------------------------------------------

TEST_F(CampaignLifecycleTest, InstallWritesOnceAndThenOnlyReverifies) {
  Qwen36AdditiveCampaignStore c = open();
  int calls = 0;
  auto first = install(c, 0, &calls);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(calls, 1);
  // The mutation ends with the call, so the store is free for the next one.
  EXPECT_FALSE(c.mutating());
  const std::string slot = c.slot_path(0, c.spec().masters()[0].name());
  const std::string before = stat_of(slot);
  // The slot exists, so the writer is not run: the count stays 1, the receipt is equal and the
  // slot file is not touched.
  auto again = install(c, 0, &calls);
  ASSERT_TRUE(again);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(stat_of(slot), before);
  // Reading the slot alone gives the same receipt that the installation returned.
  EXPECT_EQ(*c.reopen_slot_receipt(0, c.spec().masters()[0]), *first);

  // A master that is not the definition's at its ordinal.
  const DravV2MasterTensorSpec& m1 = c.spec().masters()[1];
  // Shape, ordinal and digest are those of master 1 and the name is one letter longer. The count
  // stays at 1, so the refusal comes before the writer runs.
  const DravV2MasterTensorSpec renamed = testing::synthetic_master(
      m1.name() + "x", std::vector<std::uint64_t>(m1.shape().begin(), m1.shape().end()), 1, m1.semantic_source_digest());
  EXPECT_EQ(error_text(c.install_master(renamed, CountingWriter{&renamed, &calls})),
            "work: Qwen3.6 workspace mismatches additive master specification");
  EXPECT_EQ(calls, 1);

  // The writer's own failure comes back as it is, nothing is published, the store stays usable.
  const auto failing = [](TensorPayloadWriter&) -> Result<void, DriverError> {
    return unexpected(DriverError(std::string("tile 3 did not converge")));
  };
  EXPECT_EQ(error_text(c.install_master(m1, failing)), "fit: tile 3 did not converge");
  EXPECT_FALSE(c.mutating());
  // The one record is master 0's. The failed write published none.
  EXPECT_EQ(records_in(c.store()), 1u);
  // A writer that writes past the declaration: the store's refusal outranks what it says.
  const auto overrun = [&](TensorPayloadWriter& sink) -> Result<void, DriverError> {
    // One byte more than the master declares.
    const Bytes too_much(m1.payload_length() + 1, 0);
    (void)sink.write_all(too_much);
    // Reports success although the sink refused the bytes. Without the store's own check the
    // overrun would look like a good write.
    return {};
  };
  EXPECT_TRUE(error_text(c.install_master(m1, overrun)).starts_with("work: Qwen3.6 tensor store failed: "));
  // A writer whose frames do not validate.
  const auto garbage = [&](TensorPayloadWriter& sink) -> Result<void, DriverError> {
    // The length is right and the content is not, so this gets past the store's length check and
    // fails in the master's validation, as the other error prefix shows.
    const Bytes zeros(m1.payload_length(), 0);
    if (auto r = sink.write_all(zeros); !r) return unexpected(DriverError(std::string("write")));
    return {};
  };
  EXPECT_TRUE(error_text(c.install_master(m1, garbage)).starts_with("work: Qwen3.6 tensor master failed: "));
  EXPECT_EQ(records_in(c.store()), 1u);
  // The three failures left nothing in the way: the same master installs now, and the count goes
  // from 1 to 2.
  EXPECT_TRUE(install(c, 1, &calls));
  EXPECT_EQ(calls, 2);

  // A nested mutation is refused.
  auto guard = c.begin_mutation();
  // The guard lives to the end of the test, so the install below meets a mutation in progress.
  ASSERT_TRUE(guard);
  EXPECT_EQ(error_text(install(c, 2)), "work: Qwen3.6 additive campaign is already locked or mutating");
}

TEST_F(CampaignLifecycleTest, ASealedCampaignTakesNoNewMaster) {
  Qwen36AdditiveCampaignStore c = open();
  ASSERT_TRUE(install(c, 0));
  // A directory where the seal file belongs. It is neither "sealed" nor "unsealed" but an error,
  // for a new master and for an installed one alike.
  fs::create_directory(c.completion_path());
  EXPECT_EQ(error_text(install(c, 1)), "work: invalid Qwen3.6 complete additive workspace");
  EXPECT_EQ(error_text(install(c, 0)), "work: invalid Qwen3.6 complete additive workspace");
  EXPECT_EQ(error_text(c.completion_path_is_present()), "invalid Qwen3.6 complete additive workspace");
  fs::remove(c.completion_path());
  EXPECT_FALSE(*c.completion_path_is_present());
  // Any regular file counts as a seal for the presence check, which does not decode it. A new
  // master is refused on presence alone; an installed one goes on to decode the seal, and these 15
  // bytes are too short.
  std::ofstream(c.completion_path()) << "a seal of sorts";
  EXPECT_TRUE(*c.completion_path_is_present());
  EXPECT_EQ(error_text(install(c, 1)), "work: existing Qwen3.6 sealed additive campaign changed or is corrupt");
  // A reused slot must then pass the seal's own verification.
  EXPECT_EQ(error_text(install(c, 0)), "work: malformed Qwen3.6 completion seal");
}

// --- the seal -------------------------------------------------------------------------------

TEST_F(CampaignLifecycleTest, SealingNeedsEveryMasterAndIsWrittenOnce) {
  Qwen36AdditiveCampaignStore c = open();
  ASSERT_TRUE(install(c, 0));
  // Installed out of order and with a gap at 1, so the count of 2 below is of the slots present,
  // not of an unbroken run from 0.
  ASSERT_TRUE(install(c, 2));
  EXPECT_EQ(error_text(c.seal_complete()), "Qwen3.6 workspace lacks additive master artifacts: expected 3, present 2");
  EXPECT_FALSE(fs::exists(c.completion_path()));
  // The missing masters are reported before the missing seal.
  EXPECT_EQ(error_text(c.require_complete()), "Qwen3.6 workspace lacks additive master artifacts: expected 3, present 2");
  ASSERT_TRUE(install(c, 1));

  auto receipt = c.seal_complete();
  ASSERT_TRUE(receipt) << receipt.error().message();
  EXPECT_FALSE(c.mutating());
  // Read back from the disk, so the receipt's id and length are checked against the real file.
  const Bytes seal = [&] {
    std::ifstream in(c.completion_path(), std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }();
  // The id is the content id of the whole file, trailing checksum included.
  EXPECT_EQ(receipt->completion_id, ContentId::of_bytes(seal));
  EXPECT_EQ(receipt->completion_bytes, seal.size());
  EXPECT_EQ(receipt->campaign_id, c.campaign_id());
  EXPECT_EQ(receipt->base_workspace_id, base_.workspace_id);
  EXPECT_EQ(receipt->source_model_id, base_.model_id);
  EXPECT_EQ(receipt->additive_coefficients, c.total_coefficients());
  EXPECT_EQ(receipt->summary.deferred_mtp_tensors, 3u);
  if (testing::have_b3sum()) {
    EXPECT_EQ("qdc1_" + *testing::b3sum_derive_key(contexts::kContentId, seal), receipt->completion_id.to_string());
  }
  const std::string sealed_stat = stat_of(c.completion_path());
  // Sealing again gives the same receipt and leaves the file as it was, so a caller may repeat it
  // after a restart.
  auto again = c.seal_complete();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *receipt);
  EXPECT_EQ(stat_of(c.completion_path()), sealed_stat);

  EXPECT_EQ(*c.require_complete(), *receipt);
  EXPECT_EQ(error_text(c.verify_completion_receipt(*receipt)), "<ok>");
  Qwen36CompleteWorkspaceReceipt other = *receipt;
  // Off by one in the length while the id stays right: the whole receipt is compared, not just its
  // id.
  other.completion_bytes += 1;
  EXPECT_EQ(error_text(c.verify_completion_receipt(other)), "Qwen3.6 workspace mismatches scale-only parent completion");

  // Computed mode returns one digest for each master, in order. The list then serves as the
  // expectation of the next calls.
  auto computed = c.require_complete_verified(FixedCampaignMode{FixedCampaignMode::Kind::Computed, {}});
  ASSERT_TRUE(computed);
  ASSERT_EQ(computed->fixed_digests.size(), 3u);
  EXPECT_EQ(computed->receipt, *receipt);
  const FixedCampaignMode expected{FixedCampaignMode::Kind::Expected, computed->fixed_digests};
  EXPECT_TRUE(c.require_complete_verified(expected));
  FixedCampaignMode short_list = expected;
  // Two digests for three masters. The count is checked first, which gives this its own error.
  short_list.expected.pop_back();
  EXPECT_EQ(error_text(c.require_complete_verified(short_list)),
            "Qwen3.6 workspace mismatches scale-only fixed master count");
  FixedCampaignMode wrong = expected;
  // One flipped bit in master 1's digest. The masters and the seal are intact, so it is the
  // expectation that fails.
  wrong.expected[1][0] ^= 1;
  EXPECT_EQ(error_text(c.require_complete_verified(wrong)),
            "Qwen3.6 workspace mismatches scale-only fixed trits and prefixes");

  // Python decodes the seal and recomputes the ordered master set identity.
  std::string names;
  for (const auto& m : c.spec().masters()) names += " " + m.name();
  // Offsets in the seal: tag 0 to 8, version 8 to 12, status byte 172, master set id 205 to 237,
  // nine 64-bit counts 237 to 309, master count at 309, then receipts from 313, each after a
  // 32-bit length. The last 32 bytes are the checksum. The text goes through fmt::format, so a
  // literal brace added here must be doubled.
  const std::string script = fmt::format(
      "import struct,sys,blake3\n"
      "b=open(sys.argv[1],'rb').read()\n"
      "assert b[:8]==b'QDQ36CM\\0' and struct.unpack('<HH',b[8:12])==(1,0) and b[172]==1\n"
      "n,=struct.unpack('<I',b[309:313]);pos=313\n"
      "h=blake3.blake3(struct.pack('<Q',n),derive_key_context='{}')\n"
      "names=sys.argv[2:]\n"
      "for i in range(n):\n"
      "  L,=struct.unpack('<I',b[pos:pos+4]);r=b[pos+4:pos+4+L];pos+=4+L\n"
      "  ordinal,=struct.unpack('<Q',r[44:52]);ident=r[52:84]\n"
      "  name=names[i].encode()\n"
      "  h.update(struct.pack('<QQ',ordinal,len(name))+name+ident)\n"
      "assert pos==len(b)-32\n"
      "print(b[205:237].hex(),h.hexdigest(),*struct.unpack('<Q8Q',b[237:309]))\n",
      contexts::kQwen36MasterSet);
  // The names follow the path in ordinal order, because the script pairs name i with receipt i
  // when it hashes ordinal, name length, name and identity.
  std::vector<std::string> argv = {testing::test_python(), "-c", script, c.completion_path()};
  for (const auto& m : c.spec().masters()) argv.push_back(m.name());
  const auto out = testing::run_command(argv);
  ASSERT_TRUE(out);
  const std::string set = hex_lower(receipt->master_set_id.data(), 32);
  const auto& s = receipt->summary;
  // The set id is expected twice: first as stored in the seal, then as Python recomputed it. The
  // numbers follow in the seal's order, the coefficient total first.
  EXPECT_EQ(*out, fmt::format("{} {} {} {} {} {} {} {} {} {} {}\n", set, set, receipt->additive_coefficients,
                              s.active_tensors, s.additive_tensors, s.deferred_mtp_tensors, s.preserved_tensors,
                              s.deferred_vision_tensors, s.active_coefficients, s.preserved_coefficients,
                              s.preserved_payload_bytes));
}

TEST_F(CampaignLifecycleTest, ATrustedSealStillReverifiesEveryMaster) {
  Qwen36AdditiveCampaignStore c = open();
  install_all(c);
  const Qwen36CompleteWorkspaceReceipt receipt = *c.seal_complete();
  // Master 1's record damaged after sealing: the receipt still describes the seal, the
  // masters no longer verify.
  const Qwen36AdditiveMasterReceipt slot = *c.reopen_slot_receipt(1, c.spec().masters()[1]);
  const std::string record = c.store().record_path(slot.record().content_id);
  {
    std::fstream f(record, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(-33, std::ios::end);  // the payload's last byte, a scale's high byte
    // Overwritten in place, so the record keeps its length and its name and only its content is
    // wrong.
    f.put('\x3d');
  }
  // This compares the receipt with the seal file and does not read the masters, so it still
  // passes. Use require_complete where the masters matter.
  EXPECT_EQ(error_text(c.verify_completion_receipt(receipt)), "<ok>");
  EXPECT_TRUE(error_text(c.require_complete()).starts_with("Qwen3.6 tensor "));
  // A sealed campaign is never reclaimed: an unreferenced record stays.
  const std::size_t records = records_in(c.store());
  fs::create_directories(c.store().objects() + "/ff");
  // Has the form of a record's name, but no slot refers to it. In an unsealed campaign such a
  // record would be reclaimed.
  std::ofstream(c.store().objects() + "/ff/qdc1_" + std::string(64, 'f') + ".twr") << "x";
  EXPECT_EQ(error_text(c.reclaim_unreferenced_objects()), "<ok>");
  // The count is one higher than before, so the call succeeded without deleting anything.
  EXPECT_EQ(records_in(c.store()), records + 1);
}

// Seals that decode but do not belong, and the reader's own refusals.
TEST_F(CampaignLifecycleTest, TheSealReaderAndTheSealBinding) {
  Qwen36AdditiveCampaignStore c = open();
  install_all(c);
  ASSERT_TRUE(c.seal_complete());
  std::ifstream in(c.completion_path(), std::ios::binary);
  const Bytes good((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Decoded once and then copied for each altered seal below, so each of them differs from a good
  // seal in one respect.
  const CompleteManifest manifest = *CompleteManifest::from_canonical_bytes(good);
  // Recomputes the trailing checksum after an edit. Without it these cases would stop at the
  // checksum and never reach the check they are for.
  const auto sealed = [](Bytes b) { return testing::resealed(std::move(b), contexts::kQwen36CompletionChecksum); };
  Bytes status = good;
  status[172] = 2;
  Bytes trailing = good;
  // Inserted just before the 32-byte checksum, after the last receipt, so everything parses and
  // one byte is left over.
  trailing.insert(trailing.end() - 32, 0);
  Bytes count = good;
  // Overwrites the master count at offset 309. The expected error is about the count itself, not
  // about receipts that run out.
  store_le<std::uint32_t>(count.data() + 309, 867);
  Bytes zero_length = good;
  // Offset 313 holds the length of the first receipt.
  store_le<std::uint32_t>(zero_length.data() + 313, 0);
  // The first two sizes are one byte under the smallest seal and one byte over 32 MiB. 345 zero
  // bytes pass the size check and fail the checksum; with the checksum made right, the same zeros
  // fail at the header.
  const struct {
    Bytes bytes;
    std::string expected;
  } cases[] = {
      {Bytes(344, 0), "malformed Qwen3.6 completion seal"},
      {Bytes(33'554'433, 0), "malformed Qwen3.6 completion seal"},
      {Bytes(345, 0), "malformed Qwen3.6 completion seal checksum"},
      {sealed(Bytes(345, 0)), "malformed Qwen3.6 completion seal header"},
      {sealed(status), "malformed Qwen3.6 source identity status"},
      {sealed(trailing), "malformed Qwen3.6 completion seal trailing bytes"},
      {sealed(count), "malformed Qwen3.6 complete master count"},
      {sealed(zero_length), "malformed Qwen3.6 complete master receipt length"},
  };
  for (const auto& k : cases) EXPECT_EQ(error_text(CompleteManifest::from_canonical_bytes(k.bytes)), k.expected);
  // The smallest seal: no receipts.
  CompleteManifest empty = *CompleteManifest::from_masters(base_, c.campaign_id(), 0, {});
  // 313 bytes up to the first receipt and 32 of checksum make 345, the lower limit tested above.
  EXPECT_EQ(empty.canonical_bytes()->size(), 345u);
  EXPECT_EQ(*CompleteManifest::from_canonical_bytes(*empty.canonical_bytes()), empty);

  // Rewritten seals (the lock and the store untouched) that the campaign must refuse.
  const auto replace_seal = [&](const Bytes& bytes) {
    fs::remove(c.completion_path());
    std::ofstream(c.completion_path(), std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  };
  CompleteManifest swapped = manifest;
  // Count, total and set id are unchanged, so what fails is the comparison of each receipt with
  // the master at its position. canonical_bytes writes a matching checksum, so the seal decodes.
  std::swap(swapped.receipts[0], swapped.receipts[1]);
  replace_seal(*swapped.canonical_bytes());
  EXPECT_EQ(error_text(c.require_complete()), "Qwen3.6 workspace mismatches completion master receipt");
  CompleteManifest other_total = manifest;
  // The total becomes 89 where the campaign has 88.
  other_total.additive_coefficients += 1;
  replace_seal(*other_total.canonical_bytes());
  EXPECT_EQ(error_text(c.require_complete()), "Qwen3.6 workspace mismatches completion seal binding");
  CompleteManifest other_set = manifest;
  other_set.master_set_id[0] ^= 1;
  replace_seal(*other_set.canonical_bytes());
  EXPECT_EQ(error_text(c.require_complete()), "Qwen3.6 workspace mismatches ordered master set identity");
  // Sealing over a different seal is refused. The existing file is compared and never replaced.
  EXPECT_EQ(error_text(c.seal_complete()), "existing Qwen3.6 complete additive workspace changed or is corrupt");
  // One byte over 32 MiB again, now on the disk. Both calls report an invalid file, so the size is
  // checked before the content is decoded or compared with a receipt.
  fs::resize_file(c.completion_path(), 33'554'433);
  EXPECT_EQ(error_text(c.require_complete()), "invalid Qwen3.6 complete additive workspace");
  EXPECT_EQ(error_text(c.verify_completion_receipt({})), "invalid Qwen3.6 complete additive workspace");
  EXPECT_EQ(error_text(CompleteManifest::from_masters(base_, c.campaign_id(), 0,
                                                      std::vector<Qwen36AdditiveMasterReceipt>(4, manifest.receipts[0]))),
            "Qwen3.6 workspace mismatches additive master count");

  // The ordered master set identity sees exchanged ordinals or names.
  std::vector<Qwen36AdditiveMasterReceipt> exchanged = manifest.receipts;
  // A receipt carries its own ordinal and name, so exchanging two of them changes the sequence
  // that is hashed although the set is the same.
  std::swap(exchanged[0], exchanged[2]);
  EXPECT_NE(derive_master_set_id(exchanged), manifest.master_set_id);
  EXPECT_EQ(derive_master_set_id(manifest.receipts), manifest.master_set_id);
}

// A fixed-seed damage loop over a real seal: whatever the reader accepts is canonical.
TEST_F(CampaignLifecycleTest, RandomDamageToASealOnlyEverFailsOrStaysCanonical) {
  Qwen36AdditiveCampaignStore c = open();
  install_all(c);
  ASSERT_TRUE(c.seal_complete());
  std::ifstream in(c.completion_path(), std::ios::binary);
  const Bytes good((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A fixed seed: mt19937 gives the same sequence everywhere, so a failing round can be run again.
  std::mt19937 rng(1216);
  for (int round = 0; round < 1500; ++round) {
    Bytes b = good;
    // One to three edits, each an overwrite, a deletion or an insertion. A seal has at least 345
    // bytes, so three deletions cannot empty it and the modulus is never zero.
    for (int e = 1 + static_cast<int>(rng() % 3); e > 0; --e) {
      switch (rng() % 3) {
        case 0: b[rng() % b.size()] = static_cast<std::uint8_t>(rng()); break;
        case 1: b.erase(b.begin() + static_cast<std::ptrdiff_t>(rng() % b.size())); break;
        default: b.insert(b.begin() + static_cast<std::ptrdiff_t>(rng() % b.size()), static_cast<std::uint8_t>(rng()));
      }
    }
    // About half of the rounds get a valid checksum, so that the damage reaches the parser behind
    // it.
    if (rng() % 2 == 0) b = testing::resealed(b, contexts::kQwen36CompletionChecksum);
    if (auto m = CompleteManifest::from_canonical_bytes(b)) {
      // Accepted bytes must encode back to themselves. Otherwise two different files could stand
      // for one manifest, with two content ids.
      EXPECT_EQ(*m->canonical_bytes(), b);
    }
  }
}

// --- discovery ------------------------------------------------------------------------------

TEST_F(CampaignLifecycleTest, DiscoveryFindsThisWorkspacesSealedCampaignsInCatalogOrder) {
  // With no campaign made yet the answer is an empty list, not an error.
  EXPECT_TRUE(workspace_->find_existing_ptq_campaign_specs()->empty());
  std::vector<std::string> catalog_ids;
  std::vector<std::string> dirs;
  for (const char* recipe : {"first", "second", "third"}) {
    testing::SyntheticRecipe r;
    r.recipe = named_digest(recipe);
    // Closed at the end of each round, also through the continue, so no campaign is locked when
    // discovery runs.
    Qwen36AdditiveCampaignStore c = open(r);
    // Recorded before the continue, so dirs[2] is the unsealed campaign, while catalog_ids holds
    // the two sealed ones.
    dirs.push_back(c.campaign_dir());
    if (std::string_view(recipe) == "third") continue;  // left unsealed
    install_all(c);
    ASSERT_TRUE(c.seal_complete());
    catalog_ids.push_back(c.spec().catalog_id().to_string());
  }
  auto found = workspace_->find_existing_ptq_campaign_specs();
  ASSERT_TRUE(found) << found.error().message();
  // Two of three: the unsealed campaign is passed over without an error.
  ASSERT_EQ(found->size(), 2u);
  // Python sorts the two ids, which gives the expected order without relying on the code under
  // test.
  const auto sorted = testing::run_command({testing::test_python(), "-c",
                                            "import sys\nprint(' '.join(sorted(sys.argv[1:])))", catalog_ids[0],
                                            catalog_ids[1]});
  ASSERT_TRUE(sorted);
  EXPECT_EQ((*found)[0].catalog_id().to_string() + " " + (*found)[1].catalog_id().to_string() + "\n", *sorted);
  // Picks the recipe whose catalog id sorts first and compares whole specs, so the spec rebuilt
  // from the seal must equal the one that made the campaign.
  EXPECT_EQ((*found)[0], catalog_ids[0] < catalog_ids[1] ? spec([] {
    testing::SyntheticRecipe r;
    r.recipe = named_digest("first");
    return r;
  }()) : spec([] {
    testing::SyntheticRecipe r;
    r.recipe = named_digest("second");
    return r;
  }()));

  // A copy under another name is not that campaign.
  fs::copy(dirs[0], dirs[0] + "-copy", fs::copy_options::recursive);
  // The copy holds a complete seal, but its directory name is not its campaign id. It is skipped,
  // not reported.
  EXPECT_EQ(workspace_->find_existing_ptq_campaign_specs()->size(), 2u);
  fs::remove_all(dirs[0] + "-copy");
  // A seal that is a directory, a stranger file, a damaged seal.
  fs::create_directory(dirs[2] + "/workspace.complete.qv36c");
  // Unlike the copy, this fails the whole search. dirs[2] was left unsealed, so the path was free
  // for the directory, which is removed again before the next case.
  EXPECT_EQ(error_text(workspace_->find_existing_ptq_campaign_specs()), "invalid Qwen3.6 complete additive workspace");
  fs::remove(dirs[2] + "/workspace.complete.qv36c");
  std::ofstream(workspace_->root() + "/master-campaigns/README") << "x";
  EXPECT_EQ(error_text(workspace_->find_existing_ptq_campaign_specs()), "invalid Qwen3.6 additive campaign entry");
  fs::remove(workspace_->root() + "/master-campaigns/README");
  {
    std::fstream f(dirs[1] + "/workspace.complete.qv36c", std::ios::in | std::ios::out | std::ios::binary);
    // Changes one byte in place and leaves the checksum as it was, so the search stops at the
    // checksum.
    f.seekp(100);
    f.put('\x00');
  }
  EXPECT_EQ(error_text(workspace_->find_existing_ptq_campaign_specs()), "malformed Qwen3.6 completion seal checksum");
}

TEST_F(CampaignLifecycleTest, SpecsRebuildOnlyFromAdditiveMasterRecords) {
  Qwen36AdditiveCampaignStore c = open();
  install_all(c);
  ASSERT_TRUE(c.seal_complete());
  const CompleteManifest manifest = std::move(c.require_complete_verified(FixedCampaignMode{})->manifest);
  // The receipts in the seal are enough to rebuild the spec, which is what discovery depends on.
  EXPECT_EQ(*Qwen36AdditiveCampaignSpec::from_complete_manifest(manifest.receipts), c.spec());

  // Puts other metadata into the first receipt and keeps the rest. The record length is recomputed
  // because it depends on the metadata, so create() accepts the receipt and the refusal comes from
  // the rebuild.
  const auto with_metadata = [&](Bytes metadata) {
    TensorRecordReceipt record = manifest.receipts[0].record();
    record.info.schema_metadata = std::move(metadata);
    record.record_length = *quarvel::record_length(record.info);
    std::vector<Qwen36AdditiveMasterReceipt> out = manifest.receipts;
    out[0] = *Qwen36AdditiveMasterReceipt::create(c.campaign_id(), 0, manifest.receipts[0].master_identity(), record);
    return out;
  };
  // 400 equal bytes do not decode as a master's specification.
  EXPECT_TRUE(error_text(Qwen36AdditiveCampaignSpec::from_complete_manifest(with_metadata(Bytes(400, 7))))
                  .starts_with("Qwen3.6 tensor master failed: "));
  testing::SyntheticRecipe refined;
  // Name, shape, ordinal and digest stay those of master 0, so its metadata decodes well and is
  // refused for being refined.
  refined.track = 1;
  const DravV2MasterTensorSpec& m0 = c.spec().masters()[0];
  const DravV2MasterTensorSpec refined_master = testing::synthetic_master(
      m0.name(), std::vector<std::uint64_t>(m0.shape().begin(), m0.shape().end()), 0, m0.semantic_source_digest(), refined);
  EXPECT_EQ(error_text(Qwen36AdditiveCampaignSpec::from_complete_manifest(with_metadata(*refined_master.canonical_bytes()))),
            "Qwen3.6 refined campaign requires parent-bound fixed-trit verification");
}

}  // namespace
}  // namespace quarvel

namespace quarvel {
namespace {

// One master fitted for real: the tile fit writes the payload through the installation's
// sink, the campaign validates, seals and re-verifies it.
TEST(CampaignWithARealFit, InstallsSealsAndReverifiesAFittedMaster) {
  TempDir dir;
  using D = Qwen35CoverageDisposition;
  // One additive tensor of 3 by 100 and one preserved, so the campaign has a single master at
  // ordinal 0.
  testing::TinyWorkspace w = testing::tiny_workspace({
      {"blk.0.ffn_up.weight", {3, 100}, D::AdditiveTernary, Qwen35TensorScope::Language, Qwen35TensorRole::MlpProjection},
      {"blk.0.norm.weight", {4}, D::PreserveSource},
  });
  auto workspace = *Qwen36TensorWorkStore::open(dir.file("work"), *w.plan(), w.source);
  ASSERT_TRUE(workspace.reconcile_preserved());
  const Qwen36AdditiveWorkSlot& slot = workspace.plan().additive_slots()[0];

  // The same shape as the planned tensor, so that the fitted master fits its slot.
  const testing::FitTensor tensor(3, 100);
  const TensorMasterFitConfig config = testing::cheap_config();
  DravV2TensorFitInput input = tensor.input();
  input.source_model_digest = workspace.plan().model_id();
  // Run twice, once into memory and once into the installation's sink, with the same inputs both
  // times.
  const auto fit = [&](TensorPayloadWriter& sink) {
    return fit_drav_v2_tensor_master_with_spec(input, workspace.plan().model_id(), 0, slot.semantic_digest,
                                               testing::kActivationCache, testing::kTokenStream, config, sink);
  };
  // The campaign needs the master's spec before it can open, and the spec comes out of the fit.
  // This first run supplies it and its payload is not used.
  MemoryPayloadWriter probe(UINT64_MAX);
  auto planned = fit(probe);
  ASSERT_TRUE(planned) << planned.error().message();

  auto campaign = workspace.open_master_campaign(*Qwen36AdditiveCampaignSpec::create({planned->spec}));
  ASSERT_TRUE(campaign) << campaign.error().message();
  // The second run must yield the same master as the first, since the campaign was opened with the
  // first one's spec. The identity check below confirms it.
  auto installed = campaign->install_master(planned->spec, [&](TensorPayloadWriter& sink) -> Result<void, DriverError> {
    if (auto r = fit(sink); !r) return unexpected(DriverError(r.error().message()));
    return {};
  });
  ASSERT_TRUE(installed) << installed.error().message();
  EXPECT_EQ(installed->master_identity(), planned->identity);
  auto sealed = campaign->seal_complete();
  ASSERT_TRUE(sealed) << sealed.error().message();
  auto verified = campaign->require_complete_verified(FixedCampaignMode{FixedCampaignMode::Kind::Computed, {}});
  ASSERT_TRUE(verified) << verified.error().message();
  // Verifying from the disk arrives at the receipt that sealing returned.
  EXPECT_EQ(verified->receipt, *sealed);
  EXPECT_EQ(verified->fixed_digests.size(), 1u);
}

}  // namespace
}  // namespace quarvel
