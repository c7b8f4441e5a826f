/*
 * Exercises the campaign store against real files in a temporary directory: the lock, the
 * directory pins, the currency check, the mutation guard and the slot receipts. The fixture builds
 * a reconciled workspace; open_campaign then assembles a store over it, and install adds a record
 * and the slot receipt that names it. Tests typically disturb something on disk beneath the open
 * store and compare the error text, so the wording and the order of the store's checks are both
 * under test. Campaigns with the same plan and base share one directory and one lock, so a test
 * must drop one store before it opens the next.
 */
#include "campaign/additive_master/qwen36_additive_campaign_store.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/alloc.hpp"
#include "platform/fs.hpp"
#include "qwen36_workspace_fixture.hpp"
#include "support/error_text.hpp"
#include "support/external.hpp"
#include "support/fs_faults.hpp"
#include "support/temp_dir.hpp"
#include "synthetic_master.hpp"

namespace quarvel {
namespace {

namespace fs = std::filesystem;
using E = Qwen36TensorWorkError;
using testing::Bytes;
using testing::error_text;
using testing::TempDir;

// Whether util-linux flock(1) could take the lock on `path` right now (nothing waits).
std::optional<bool> flock_would_lock(const std::string& path) {
  // Probing for the tool first keeps "flock is not installed" (nullopt) apart from "the lock is
  // taken" (false); callers skip their check on nullopt.
  if (!testing::run_command({"flock", "--version"})) return std::nullopt;
  // The attempt runs in a separate process and holds the lock just as long as `true` runs, so a
  // successful probe leaves nothing locked.
  return testing::run_command({"flock", "-n", path, "true"}).has_value();
}

// A reconciled tiny workspace with one campaign over its three additive slots, assembled as
// opening a campaign does: directories, the descriptor persisted exactly, the lock, the pins.
class CampaignStoreTest : public ::testing::Test {
 protected:
  // base_ is the receipt of the reconciled workspace. Campaign descriptors are derived from it, so
  // it has to exist before open_campaign runs.
  void SetUp() override {
    workspace_.emplace(*Qwen36TensorWorkStore::open(dir_.file("work"), *w_.plan(), w_.source));
    base_ = *workspace_->reconcile_preserved();
  }
  // Clears the fault hooks, because the slot test arms a stat fault as its last step and that must
  // not reach the next test.
  void TearDown() override { fs_testing::reset(); }

  // A passed `base` replaces just the receipt the assembled store carries. Spec check, descriptor
  // and identity still come from base_, so a test can make the carried receipt disagree with the
  // workspace and change nothing else.
  Qwen36AdditiveCampaignStore open_campaign(std::optional<Qwen36WorkspaceReceipt> base = std::nullopt) {
    auto spec = *Qwen36AdditiveCampaignSpec::create(testing::masters_of_plan(workspace_->plan()));
    const std::uint64_t total = *validate_spec_against_base(spec.masters(), workspace_->plan().additive_slots(), base_);
    Bytes descriptor = *campaign_descriptor_bytes(base_, spec, total);
    // The identity is the hash of the exact descriptor bytes and also names the directory, so a
    // second call with the same plan and base lands in the same place.
    const ContentId id = ContentId::of_bytes(descriptor);
    const std::string dir = workspace_->root() + "/" + std::string(kQwen36MasterCampaignsDirectory) + "/" + id.to_string();
    auto store = TensorWorkStore::open(dir);
    EXPECT_TRUE(store);
    const std::string slots = dir + "/" + std::string(kQwen36AdditiveSlotsDirectory);
    EXPECT_TRUE(TensorWorkStore::ensure_durable_directory(slots, "additive slot directory"));
    EXPECT_EQ(error_text(E::persist_exact(dir + "/campaign.qv36p", descriptor, "additive campaign descriptor")), "<ok>");
    // The descriptor file doubles as the lock file, and acquiring creates a missing file.
    // Persisting the bytes first means the lock is taken on the finished descriptor.
    auto lock = acquire_campaign_lock(dir + "/campaign.qv36p");
    EXPECT_TRUE(lock) << lock.error().message();
    // Pins record which directories stand under these names now, so all of them must already have
    // been created.
    auto pins = pin_campaign_directories(dir, slots, *store);
    EXPECT_TRUE(pins);
    // The last field is a plain pointer to the fixture's workspace_, so the returned store must
    // not outlive it. The lock moves in as well, which ties its release to the store's lifetime.
    return Qwen36AdditiveCampaignStore::assemble({dir, slots, std::move(*store), std::move(*lock), std::move(*pins),
                                                  std::move(spec), base.value_or(base_), std::move(descriptor), id,
                                                  total, &*workspace_});
  }

  // Writes master `ordinal` as installation does: a validated record, then its slot receipt.
  Qwen36AdditiveMasterReceipt install(const Qwen36AdditiveCampaignStore& c, std::size_t ordinal,
                                      std::optional<Digest32> identity = std::nullopt) {
    // Passing `identity` falsifies the receipt and leaves the record itself valid; without it the
    // receipt takes the identity the validator computed while the record was written.
    const DravV2MasterTensorSpec& master = c.spec().masters()[ordinal];
    auto record = c.store().put_validated_checked(
        *master_record_spec(master), *CanonicalMasterValidator::create(master, FixedMasterMode::disabled()),
        [&](TensorPayloadWriter& w) -> Result<void, E> {
          // The writer reports errors of the master format, while the store's callback must return
          // the workspace error type, hence the wrapping.
          if (auto r = testing::write_synthetic_master(master, w); !r) return unexpected(E::master(r.error()));
          return {};
        });
    EXPECT_TRUE(record) << record.error().message();
    auto receipt = *Qwen36AdditiveMasterReceipt::create(c.campaign_id(), ordinal,
                                                       identity.value_or(record->output.master_identity),
                                                       std::move(record->receipt));
    // The slot file comes second, so that the record it names is already in the store.
    EXPECT_EQ(error_text(E::persist_exact(c.slot_path(ordinal, master.name()), *receipt.canonical_bytes(),
                                          "additive master slot")),
              "<ok>");
    return receipt;
  }

  // Declared first and so destroyed last: the workspace below goes away before the directory that
  // holds its files.
  TempDir dir_;
  testing::TinyWorkspace w_ = testing::tiny_workspace();
  std::optional<Qwen36TensorWorkStore> workspace_;
  Qwen36WorkspaceReceipt base_;
};

// --- the lock -------------------------------------------------------------------------------

TEST_F(CampaignStoreTest, TheLockExcludesEveryOtherOpenAndOnlyItsOwnerReleasesIt) {
  const std::string path = dir_.file("campaign.qv36p");
  {
    auto held = acquire_campaign_lock(path);  // created when missing
    ASSERT_TRUE(held) << held.error().message();
    EXPECT_EQ(held->owner(), process_id());
    EXPECT_EQ(held->path(), path);
    EXPECT_EQ(error_text(held->validate_path()), "<ok>");
    // Refused even inside the same process, where a POSIX record lock owned by the process would
    // have been granted a second time.
    EXPECT_EQ(error_text(acquire_campaign_lock(path)), "Qwen3.6 additive campaign is already locked or mutating");
    if (auto free = flock_would_lock(path)) {
      EXPECT_FALSE(*free);
    }
    EXPECT_EQ(error_text(held->validate_path()), "<ok>");  // the refused attempt left it held
  }
  // The scope above has ended, so the lock's destructor has run and another process can take the
  // file.
  if (auto free = flock_would_lock(path)) {
    EXPECT_TRUE(*free);
  }
  EXPECT_TRUE(lstat_identity(path));  // the file stays

  // A forked child that drops its copy does not release the parent's lock.
  auto held = acquire_campaign_lock(path);
  ASSERT_TRUE(held);
  // An flock lock belongs to the open file description, which fork shares. An explicit unlock in
  // the child would therefore free the parent's lock too; the child's copy has to go away without
  // one.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit, which skips the fixture's teardown and the flushing of
  // inherited stdio buffers; both belong to the parent.
  if (child == 0) {
    { const CampaignLock dropped = std::move(*held); }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(error_text(acquire_campaign_lock(path)), "Qwen3.6 additive campaign is already locked or mutating");
  // Assigning an error destroys the lock held in `held`, this time in the process that took it, so
  // the next acquire succeeds.
  held = unexpected(E::campaign_locked());
  EXPECT_EQ(error_text(acquire_campaign_lock(path)), "<ok>");
}

TEST_F(CampaignStoreTest, TheLockRefusesWhatIsNotItsFile) {
  const std::string path = dir_.file("campaign.qv36p");
  // These three bytes are no descriptor. Acquiring looks at what kind of file it is, not at its
  // contents, as the successful acquire further down shows.
  dir_.write("campaign.qv36p", Bytes{1, 2, 3});
  fs::create_symlink(path, dir_.file("link.qv36p"));
  EXPECT_EQ(error_text(acquire_campaign_lock(dir_.file("link.qv36p"))), "invalid Qwen3.6 additive campaign lock");
  dir_.mkdir("dir.qv36p");
  EXPECT_EQ(error_text(acquire_campaign_lock(dir_.file("dir.qv36p"))), "invalid Qwen3.6 additive campaign lock");
  // A NUL byte never reaches the system.
  EXPECT_EQ(error_text(acquire_campaign_lock(dir_.file(std::string_view("nul\0x", 5)))),
            "Qwen3.6 tensor work inspect additive campaign lock failed: invalid input parameter");

  // The number after the operation is how many calls of that kind succeed before one fails. Read
  // together, the rows give the sequence: stat the path, open it, stat the opened file, stat the
  // path again, then lock.
  const testing::FsFault faults[] = {
      {FsOp::Stat, 0, EACCES, "Qwen3.6 tensor work inspect additive campaign lock failed: permission denied"},
      {FsOp::Open, 0, EACCES, "Qwen3.6 tensor work open additive campaign lock failed: permission denied"},
      {FsOp::Stat, 1, EACCES, "Qwen3.6 tensor work inspect opened additive campaign lock failed: permission denied"},
      {FsOp::Stat, 2, EACCES, "Qwen3.6 tensor work reinspect additive campaign lock failed: permission denied"},
      {FsOp::Lock, 0, ENOLCK, "Qwen3.6 tensor work lock additive campaign failed: uncategorized error"},
  };
  testing::expect_each_fault(faults, [&] { return acquire_campaign_lock(path); });

  // Succeeding here also shows that none of the failed attempts above left the file locked.
  auto held = acquire_campaign_lock(path);
  ASSERT_TRUE(held);
  // validate_path makes two stats, first of the open file and then of the path, and compares them;
  // each has its own message.
  const testing::FsFault held_faults[] = {
      {FsOp::Stat, 0, EIO, "Qwen3.6 tensor work inspect held additive campaign lock failed: uncategorized error"},
      {FsOp::Stat, 1, EACCES, "Qwen3.6 tensor work reinspect additive campaign lock path failed: permission denied"},
  };
  testing::expect_each_fault(held_faults, [&] { return held->validate_path(); });
  // The same bytes under a new file are not the locked file.
  fs::remove(path);
  // The held lock still has the removed file open, so the new file cannot be given the same inode
  // number and the two stay distinguishable.
  dir_.write("campaign.qv36p", Bytes{1, 2, 3});
  EXPECT_EQ(error_text(held->validate_path()), "invalid Qwen3.6 replaced additive campaign lock");
}

// --- pins -----------------------------------------------------------------------------------

TEST_F(CampaignStoreTest, PinsSeeADirectoryReplacedUnderItsName) {
  dir_.mkdir("a");
  auto pin = PinnedDirectory::pin(dir_.file("a"));
  ASSERT_TRUE(pin);
  EXPECT_EQ(pin->path(), dir_.file("a"));
  const std::vector<PinnedDirectory> pins = {*pin};
  EXPECT_EQ(error_text(validate_directories(pins)), "<ok>");
  // With nothing under the name the failure is reported as a system error, not as a replacement.
  fs::rename(dir_.file("a"), dir_.file("a.old"));
  EXPECT_EQ(error_text(validate_directories(pins)),
            "Qwen3.6 tensor work reinspect additive campaign directory failed: entity not found");
  // A new directory under the old name is a replacement. The original lives on as a.old, so its
  // inode number cannot be reused here.
  dir_.mkdir("a");
  EXPECT_EQ(error_text(validate_directories(pins)), "invalid Qwen3.6 replaced additive campaign directory");
  fs::remove(dir_.file("a"));
  // The link leads to the very directory that was pinned and is still refused, so the check looks
  // at the name itself and does not follow links.
  fs::create_directory_symlink(dir_.file("a.old"), dir_.file("a"));
  EXPECT_EQ(error_text(validate_directories(pins)), "invalid Qwen3.6 replaced additive campaign directory");

  dir_.write("file", Bytes{1});
  EXPECT_EQ(error_text(PinnedDirectory::pin(dir_.file("file"))), "invalid Qwen3.6 additive campaign directory");
  // "a" is the symbolic link made above, so pinning refuses a link to a directory just as it
  // refuses a plain file.
  EXPECT_EQ(error_text(PinnedDirectory::pin(dir_.file("a"))), "invalid Qwen3.6 additive campaign directory");
  EXPECT_EQ(error_text(PinnedDirectory::pin(dir_.file("none"))),
            "Qwen3.6 tensor work pin additive campaign directory failed: entity not found");
}

// --- the open store ---------------------------------------------------------------------------

TEST_F(CampaignStoreTest, AnOpenCampaignIsCurrentUntilSomethingUnderItChanges) {
  Qwen36AdditiveCampaignStore c = open_campaign();
  EXPECT_EQ(error_text(c.ensure_current()), "<ok>");
  // The next test walks the pins by index, so both their number and this order matter there too.
  ASSERT_EQ(c.pins().size(), 4u);
  EXPECT_EQ(c.pins()[0].path(), c.campaign_dir());
  EXPECT_EQ(c.pins()[1].path(), c.slots_dir());
  EXPECT_EQ(c.pins()[2].path(), c.store().objects());
  EXPECT_EQ(c.pins()[3].path(), c.store().temporary());
  EXPECT_EQ(c.campaign_id(), ContentId::of_bytes(c.descriptor()));
  EXPECT_TRUE(c.campaign_dir().ends_with("/tensor-work/v1/master-campaigns/" + c.campaign_id().to_string()));
  // Recomputes the identity with an outside tool: the text form is "qdc1_" followed by the hex
  // BLAKE3 digest under the content-id context.
  if (testing::have_b3sum()) {
    const Bytes d(c.descriptor().begin(), c.descriptor().end());
    EXPECT_EQ("qdc1_" + *testing::b3sum_derive_key(contexts::kContentId, d), c.campaign_id().to_string());
  }
  if (auto free = flock_would_lock(c.descriptor_path())) {
    EXPECT_FALSE(*free);
  }

  // The descriptor changed in place: the same file, other bytes.
  {
    // Opening for both reading and writing keeps the contents; opening for output alone would
    // truncate the file. The inode stays the same, so lock and pins still match and the comparison
    // of bytes has to notice the change.
    std::fstream f(c.descriptor_path(), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(200);
    f.put('\x7f');
  }
  EXPECT_EQ(error_text(c.ensure_current()), "existing Qwen3.6 additive campaign descriptor changed or is corrupt");
  // One byte past 32 MiB (32 × 1,048,576 = 33,554,432). The size alone makes the file invalid,
  // with a different message from changed contents.
  fs::resize_file(c.descriptor_path(), 33'554'433);
  EXPECT_EQ(error_text(c.ensure_current()), "invalid Qwen3.6 additive campaign descriptor");
}

TEST_F(CampaignStoreTest, ReplacedFilesAndDirectoriesAreNotCurrent) {
  {
    Qwen36AdditiveCampaignStore c = open_campaign();
    // Copied out before the file is removed, so that the new file can be given identical bytes and
    // differ in identity alone.
    const Bytes bytes(c.descriptor().begin(), c.descriptor().end());
    fs::remove(c.descriptor_path());
    std::ofstream(c.descriptor_path(), std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                               static_cast<std::streamsize>(bytes.size()));
    EXPECT_EQ(error_text(c.ensure_current()), "invalid Qwen3.6 replaced additive campaign lock");
  }
  // The store above is closed by now. Removing its directory lets the loop start from a fresh
  // campaign under the same identity.
  fs::remove_all(workspace_->root() + "/master-campaigns");
  for (int pin = 0; pin < 4; ++pin) {
    Qwen36AdditiveCampaignStore c = open_campaign();
    const std::string path = c.pins()[pin].path();
    // Renaming keeps the old directory in existence, so the empty one created next has another
    // identity. For pin 0 the descriptor moves away too, yet the directory error is expected: pins
    // are checked before the lock's path.
    fs::rename(path, path + ".away");
    fs::create_directory(path);
    EXPECT_EQ(error_text(c.ensure_current()), "invalid Qwen3.6 replaced additive campaign directory") << pin;
    fs::remove_all(c.campaign_dir());
    // Needed for pin 0, whose renamed copy lies beside the campaign directory; for the other pins
    // it lay inside and is gone already. Leftovers would get in the way of the next round, which
    // uses the same path.
    fs::remove_all(c.campaign_dir() + ".away");
  }
}

TEST_F(CampaignStoreTest, TheWholeBaseReceiptMustStillHold) {
  // Off by one in a single field, which is enough because the whole receipt is compared.
  Qwen36WorkspaceReceipt longer = base_;
  longer.manifest_bytes += 1;
  {
    Qwen36AdditiveCampaignStore c = open_campaign(longer);
    EXPECT_EQ(error_text(c.ensure_current()), "Qwen3.6 workspace mismatches additive campaign base workspace");
  }
  Qwen36AdditiveCampaignStore c = open_campaign();
  // A damaged preserved record fails the workspace's own verification, reported as it is.
  for (const auto& e : fs::recursive_directory_iterator(workspace_->store().objects())) {
    // One damaged file is enough. Which one comes first is unspecified, so the expectation below
    // checks just the start of the message.
    if (!e.is_regular_file()) continue;
    // Adds the owner's write permission, without which the stream below could not open the record
    // for writing.
    fs::permissions(e.path(), fs::perms::owner_write, fs::perm_options::add);
    std::fstream f(e.path(), std::ios::in | std::ios::out | std::ios::binary);
    // A record ends with 32 bytes that follow its payload, so 40 from the end lands eight bytes
    // before that trailer.
    f.seekp(-40, std::ios::end);
    f.put('\x01');
    break;
  }
  EXPECT_TRUE(error_text(c.ensure_current()).starts_with("Qwen3.6 tensor store failed: "));
}

TEST_F(CampaignStoreTest, OneMutationAtATime) {
  Qwen36AdditiveCampaignStore c = open_campaign();
  EXPECT_FALSE(c.mutating());
  {
    auto first = c.begin_mutation();
    ASSERT_TRUE(first);
    EXPECT_TRUE(c.mutating());
    EXPECT_EQ(error_text(c.begin_mutation()), "Qwen3.6 additive campaign is already locked or mutating");
    // After the move two guard objects exist, but the mutation is still one: it stays active here
    // and ends once when the scope closes.
    auto moved = std::move(*first);
    EXPECT_TRUE(c.mutating());
  }
  EXPECT_FALSE(c.mutating());
  // The guard is a temporary that dies at the end of this statement, so the store is free again on
  // the next line.
  EXPECT_TRUE(c.begin_mutation());
  EXPECT_FALSE(c.mutating());
}

// --- slots ----------------------------------------------------------------------------------

TEST_F(CampaignStoreTest, SlotsReopenBoundAndVerified) {
  Qwen36AdditiveCampaignStore c = open_campaign();
  const auto masters = c.spec().masters();
  const Qwen36AdditiveMasterReceipt installed = install(c, 0);
  EXPECT_EQ(c.slot_path(0, masters[0].name()),
            c.slots_dir() + "/" + qwen36_master_slot_file_name(0, masters[0].name()));
  EXPECT_EQ(*c.reopen_slot_receipt(0, masters[0]), installed);
  // Unlike the plain receipt reopen, this reads the record back and runs the validator over it, so
  // identity, tile count and fixed digest are computed afresh.
  auto verified = c.reopen_slot_verified(0, masters[0], FixedMasterMode::computed());
  ASSERT_TRUE(verified) << verified.error().message();
  EXPECT_EQ(verified->receipt, installed);
  EXPECT_EQ(verified->validation.master_identity, installed.master_identity());
  EXPECT_EQ(verified->validation.tiles, masters[0].tile_count());
  EXPECT_TRUE(verified->validation.fixed_digest);

  EXPECT_EQ(error_text(c.reopen_slot_receipt(1, masters[1])),
            "Qwen3.6 additive master is missing for " + masters[1].name());
  // Master 0's slot file at master 1's path.
  fs::copy_file(c.slot_path(0, masters[0].name()), c.slot_path(1, masters[1].name()));
  EXPECT_EQ(error_text(c.reopen_slot_receipt(1, masters[1])),
            "Qwen3.6 workspace mismatches additive master slot binding");
  EXPECT_EQ(error_text(c.reopen_slot_verified(1, masters[1], FixedMasterMode::disabled())),
            "Qwen3.6 workspace mismatches additive master slot binding");
  // A slot that claims another master identity.
  fs::remove(c.slot_path(1, masters[1].name()));
  // The receipt is bound correctly but states a false identity. Reading the receipt cannot show
  // that; recomputing the identity from the record does.
  install(c, 1, testing::named_digest("not the identity"));
  EXPECT_EQ(error_text(c.reopen_slot_receipt(1, masters[1])), "<ok>");
  EXPECT_EQ(error_text(c.reopen_slot_verified(1, masters[1], FixedMasterMode::disabled())),
            "Qwen3.6 workspace mismatches additive tensor master identity");
  // The receipt of the wrong master for this slot's record.
  EXPECT_EQ(error_text(c.reopen_slot_receipt(0, masters[1])), "Qwen3.6 additive master is missing for " + masters[1].name());
  // An oversized slot file.
  fs::resize_file(c.slot_path(1, masters[1].name()), 524'289);
  EXPECT_EQ(error_text(c.reopen_slot_receipt(1, masters[1])), "invalid Qwen3.6 additive master slot");
  // Fails the next stat. Slot 0 is intact, so the error can come from nowhere else.
  fs_testing::fail_after(FsOp::Stat, 0, EACCES);
  EXPECT_EQ(error_text(c.reopen_slot_receipt(0, masters[0])),
            "Qwen3.6 tensor work inspect additive master slot failed: permission denied");
}

TEST_F(CampaignStoreTest, AnotherCampaignsSlotIsNotBound) {
  Qwen36AdditiveCampaignStore c = open_campaign();
  const auto masters = c.spec().masters();
  // A receipt for the same ordinal and record under another campaign identity.
  const Qwen36AdditiveMasterReceipt mine = install(c, 2);
  // Ordinal, identity and record are all genuine; the campaign identity is the single difference.
  auto foreign = *Qwen36AdditiveMasterReceipt::create(ContentId(testing::named_digest("another campaign")), 2,
                                                      mine.master_identity(), mine.record());
  // Frees the path, since the foreign receipt has different bytes from the genuine one already
  // there.
  fs::remove(c.slot_path(2, masters[2].name()));
  ASSERT_EQ(error_text(E::persist_exact(c.slot_path(2, masters[2].name()), *foreign.canonical_bytes(), "slot")), "<ok>");
  EXPECT_EQ(error_text(c.reopen_slot_receipt(2, masters[2])),
            "Qwen3.6 workspace mismatches additive master slot binding");
}

TEST_F(CampaignStoreTest, DamagedRecordsFailTheVerifiedReopen) {
  Qwen36AdditiveCampaignStore c = open_campaign();
  const auto masters = c.spec().masters();
  const Qwen36AdditiveMasterReceipt installed = install(c, 0);
  const std::string record = c.store().record_path(installed.record().content_id);
  // Counted from the end: the payload is followed by 32 more bytes, so its start is the record
  // length less those and less the payload length.
  const std::uint64_t payload_at = installed.record().record_length - 32 - masters[0].payload_length();
  // The low byte of tile 0's first scale of plane 0 (after the prefix byte, the losses and the
  // trits): still a valid frame, so only the payload digest can tell.
  const std::uint64_t scale_at = payload_at + 1 + 16 * masters[0].pmax() + (masters[0].tile_length(0) + 4) / 5;
  fs::permissions(record, fs::perms::owner_write, fs::perm_options::add);
  {
    std::fstream f(record, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(static_cast<std::streamoff>(scale_at));
    const char b = static_cast<char>(f.get());
    // Reading moved the shared file position on by one, and a file stream needs a seek between
    // reading and writing.
    f.seekp(static_cast<std::streamoff>(scale_at));
    // Flipping a bit is sure to change the byte, whatever value it held.
    f.put(static_cast<char>(b ^ 1));
  }
  EXPECT_EQ(error_text(c.reopen_slot_receipt(0, masters[0])), "<ok>");  // the receipt alone reads no record
  // The validator accepts these frames, so the failure comes from the store's digest over the
  // payload.
  EXPECT_EQ(error_text(c.reopen_slot_verified(0, masters[0], FixedMasterMode::disabled())),
            "Qwen3.6 tensor store failed: tensor payload digest mismatch");
  // The admissible-prefix byte of tile 0 out of range: the frame fails first.
  {
    // The flipped scale bit is still in place. The prefix error is reported all the same, because
    // frames are checked as they stream and the payload digest is compared after them.
    std::fstream f(record, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(payload_at));
    f.put('\x09');
  }
  EXPECT_EQ(error_text(c.reopen_slot_verified(0, masters[0], FixedMasterMode::disabled())),
            "Qwen3.6 tensor master failed: invalid admissible tensor-master prefix 9");
  // The slot receipt is still there and readable; what it names is gone, so the error comes from
  // the tensor store.
  fs::remove(record);
  EXPECT_TRUE(error_text(c.reopen_slot_verified(0, masters[0], FixedMasterMode::disabled()))
                  .starts_with("Qwen3.6 tensor store failed: "));
}

}  // namespace
}  // namespace quarvel
