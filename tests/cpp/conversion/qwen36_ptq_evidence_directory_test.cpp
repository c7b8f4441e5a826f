/*
 * Exercises installing, reopening and validating PTQ evidence records on a real temporary
 * directory. The fixture hands out directory handles, and the tests drive install, reopen and
 * validate_namespace through them, then look at the resulting files by name, inode, link count and
 * bytes. System-call faults and swaps by another writer are injected through fs_testing, and
 * failed allocations through alloc_testing; both are process-wide switches that must be armed just
 * before the call under test and cleared afterwards. Failures are compared as full message text,
 * so a reworded message or a reordered step inside the directory code shows up here. A last test
 * pins the error texts without touching the disk.
 */
#include "evidence/qwen36_ptq_evidence/qwen36_ptq_evidence_directory.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "evidence_fixture.hpp"
#include "platform/text.hpp"
#include "support/error_text.hpp"
#include "support/temp_dir.hpp"

namespace quarvel {
namespace {

namespace fs = std::filesystem;
using Directory = Qwen36PtqEvidenceDirectory;
using testing::error_text;
using testing::evidence_bytes;
using testing::evidence_record;
using Bytes = std::vector<std::uint8_t>;

// 16,777,216 bytes. It is the default record limit of the fixture's directories; tests about the
// limit itself pass the exact size of a record, or one byte less.
constexpr std::uint64_t kLimit = std::uint64_t{1} << 24;

// Gives each test its own temporary tree. Handles come from created(), and the other helpers
// inspect or alter the same files behind the handle's back, which is how a second writer is
// imitated.
class EvidenceDirectoryTest : public ::testing::Test {
 protected:
  // A failed ASSERT leaves the test body early, so an armed fault or hook may still be pending
  // here. Hooks carry pointers to locals of the test, and one left armed would fire in the next
  // test with a dangling pointer. Allocation faults are not cleared here; a test that arms one
  // resets it itself.
  void TearDown() override { fs_testing::reset(); }

  // The default "ev" is also spelled out where files are read through tmp_, as in
  // "ev/000007.d2kf"; the two must be kept in step.
  std::string root(std::string_view name = "ev") const { return tmp_.file(name); }
  // Creating over an existing directory keeps its contents, so a second call with the same name
  // gives a fresh handle on what an earlier step left there. The namespace test relies on this.
  Directory created(std::string_view name = "ev", std::uint64_t limit = kLimit) const {
    auto d = Directory::create_bounded(root(name), limit);
    EXPECT_TRUE(d) << d.error().message();
    return *d;
  }
  // Directory iteration has no defined order, so the names are sorted before they are compared
  // with a literal list. Dot entries such as ".staging" are included, and subdirectories are not
  // descended into.
  std::vector<std::string> listing(const std::string& dir) const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  static struct stat stat_of(const std::string& path) {
    // Zeroed first, so that a failed lstat yields a link count of 0 and the checks for exactly 1
    // fail instead of reading stale memory.
    struct stat st {};
    ::lstat(path.c_str(), &st);
    // Taken with lstat, so a symbolic link standing at the path would be described itself and not
    // its target.
    return st;
  }
  // The canonical bytes of `record` written at `name` under the root, as another writer would.
  void plant(const DravV2KroneckerEvidence& record, const std::string& path) const {
    // Goes straight to the target name, without staging, link or sync. That gives a valid record
    // the directory code did not publish itself.
    const Bytes bytes = *record.canonical_bytes();
    // Callers pass an absolute path, while tmp_.write is given one relative to the temporary
    // directory.
    tmp_.write(fs::relative(path, tmp_.path()).string(), bytes);
  }

  testing::TempDir tmp_;
};

TEST_F(EvidenceDirectoryTest, InstallPublishesOnceAndAReinstallChangesNothing) {
  const Directory dir = created();
  const auto record = evidence_record(7);
  const auto receipt = dir.install(record);
  ASSERT_TRUE(receipt) << receipt.error().message();
  EXPECT_EQ(receipt->record_digest, record.checksum());
  EXPECT_EQ(receipt->record_bytes, evidence_bytes(record));

  // The ordinal is padded with zeros to six digits: 7 becomes 000007.
  const std::string final_name = root() + "/000007.d2kf";
  // The staging directory outlives the install; what must be gone is its content. It comes first
  // in the list because '.' sorts before '0'.
  EXPECT_EQ(listing(root()), (std::vector<std::string>{".staging", "000007.d2kf"}));
  EXPECT_TRUE(listing(root() + "/.staging").empty());
  const struct stat first = stat_of(final_name);
  // Publishing hard-links the staged file to its final name, which makes two links for a moment. A
  // count of 1 shows that the staging link was removed.
  EXPECT_EQ(first.st_nlink, 1u);
  EXPECT_EQ(static_cast<std::uint64_t>(first.st_size), evidence_bytes(record));
  EXPECT_EQ(tmp_.read("ev/000007.d2kf"), *record.canonical_bytes());

  // The same record again: the same receipt, and the file is the same inode, unmodified.
  const auto again = dir.install(evidence_record(7));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, *receipt);
  const struct stat second = stat_of(final_name);
  // A rewrite through a new staged file would change the inode, and a rewrite in place would
  // change the modification time, so the two checks together cover both ways.
  EXPECT_EQ(second.st_ino, first.st_ino);
  EXPECT_EQ(second.st_mtim.tv_nsec, first.st_mtim.tv_nsec);
  EXPECT_EQ(second.st_nlink, 1u);

  // Other bytes under the same ordinal are refused and leave the record alone.
  EXPECT_EQ(error_text(dir.install(evidence_record(7, 1))),
            "Qwen3.6 PTQ tensor 7 evidence mismatches immutable record identity");
  // The refused record has the same ordinal but another seed, hence other bytes. The conflict must
  // leave neither a changed file nor a leftover in staging.
  EXPECT_EQ(tmp_.read("ev/000007.d2kf"), *record.canonical_bytes());
  EXPECT_TRUE(listing(root() + "/.staging").empty());

  const auto reopened = dir.reopen(7);
  ASSERT_TRUE(reopened) << reopened.error().message();
  EXPECT_EQ(*reopened->canonical_bytes(), *record.canonical_bytes());
  // The result is the number of records found, so .staging does not count. The check is run as
  // partial (false), since 1 of 506 records would fail a complete one.
  EXPECT_EQ(*dir.validate_namespace(506, false), 1u);
}

TEST_F(EvidenceDirectoryTest, OrdinalsAndLimitsAtTheirEdges) {
  // 999999 is the largest ordinal that fits the six-digit file name.
  const auto record = evidence_record(999999);
  const std::uint64_t n = evidence_bytes(record);
  // The limit is inclusive: a record of exactly n bytes installs under a limit of n.
  const Directory exact = created("exact", n);
  ASSERT_TRUE(exact.install(record));
  EXPECT_TRUE(fs::exists(root("exact") + "/999999.d2kf"));
  // A count of c admits ordinals 0 to c - 1, so 999999 expected records end at 999998 and the
  // installed file lies one past the end. The count itself is accepted, being the largest
  // permitted.
  EXPECT_EQ(error_text(exact.validate_namespace(999999, false)), "invalid PTQ evidence record ordinal");
  // One higher needs seven digits and is refused as an ordinal, before the limit could matter.
  EXPECT_EQ(error_text(exact.install(evidence_record(1000000))),
            "Qwen3.6 PTQ tensor 1000000 evidence mismatches global tensor ordinal");

  const Directory short_by_one = created("short", n - 1);
  // The same text is expected from install and from reopen, so a caller sees one limit error
  // whether the size came from the record in memory or from the file.
  const std::string exceeds =
      "Qwen3.6 PTQ tensor 999999 evidence failed: Kronecker evidence exceeds the " + std::to_string(n - 1) +
      "-byte input limit";
  EXPECT_EQ(error_text(short_by_one.install(record)), exceeds);
  EXPECT_FALSE(fs::exists(root("short") + "/.staging"));  // refused before anything is made

  // A record file past the limit is refused on lstat, before a byte is read.
  fs::copy_file(root("exact") + "/999999.d2kf", root("short") + "/999999.d2kf");
  bool read = false;
  // The hook only raises a flag. If it is still false after the refusal, no read was attempted.
  fs_testing::before_next_read([](void* c) { *static_cast<bool*>(c) = true; }, &read);
  EXPECT_EQ(error_text(short_by_one.reopen(999999)), exceeds);
  EXPECT_FALSE(read);
  // The hook did not fire and is therefore still armed with the address of a local; it must be
  // disarmed before further calls.
  fs_testing::reset();
  // Now an oversized file already stands at the final name, and the answer is still the limit
  // error and not success for identical bytes.
  EXPECT_EQ(error_text(short_by_one.install(record)), exceeds);

  // The two values just outside the accepted range of 1 to 999999.
  for (const std::uint64_t count : {std::uint64_t{0}, std::uint64_t{1000000}}) {
    EXPECT_EQ(error_text(exact.validate_namespace(count, false)), "invalid PTQ evidence record count");
  }
}

TEST_F(EvidenceDirectoryTest, OpeningChecksPathLimitAndType) {
  // A plain file and a symbolic link to a real directory. Refusing the link although its target is
  // a directory shows that the path itself is inspected, without following it.
  tmp_.write("file", "x");
  ::symlink(tmp_.path().c_str(), root("link").c_str());
  // The result is computed while the table is being built, so the calls run in table order, before
  // the loop below compares anything.
  struct Case {
    Result<Directory, Qwen36PtqDriverError> opened;
    std::string text;
  };
  // The cases for root() expect that "ev" does not exist, so no entry may create it. The two paths
  // with a zero byte are built with an explicit length, because a plain C string would end at that
  // byte and test a different path. Opening and creating report it differently: one through the
  // PTQ error, the other through the wrapped tensor store error.
  const Case cases[] = {
      {Directory::open_bounded("", 1), "invalid PTQ evidence empty directory path"},
      {Directory::open_bounded(root(), 0), "invalid PTQ evidence zero record byte limit"},
      {Directory::open_bounded(root(), 1),
       "Qwen3.6 PTQ inspect evidence directory failed: NotFound"},
      {Directory::open_bounded(root("file"), 1), "invalid PTQ evidence evidence directory type"},
      {Directory::open_bounded(root("link"), 1), "invalid PTQ evidence evidence directory type"},
      {Directory::open_bounded(root("a/../b"), 1),
       "Qwen3.6 PTQ workspace failed: Qwen3.6 tensor store failed: invalid tensor work store root traversal"},
      {Directory::create_bounded("", 1), "invalid PTQ evidence empty path or zero record byte limit"},
      {Directory::create_bounded(root(), 0), "invalid PTQ evidence empty path or zero record byte limit"},
      {Directory::create_bounded(root("file"), 1),
       "Qwen3.6 PTQ workspace failed: Qwen3.6 tensor store failed: invalid tensor work PTQ evidence directory"},
      {Directory::create_bounded(root("file/sub"), 1),
       "Qwen3.6 PTQ workspace failed: Qwen3.6 tensor store failed: invalid tensor work directory ancestor"},
      {Directory::create_bounded(root(std::string_view("nul\0x", 5)), 1),
       "Qwen3.6 PTQ workspace failed: Qwen3.6 tensor store failed: inspect tensor work directory failed: invalid "
       "input parameter"},
      {Directory::open_bounded(std::string(root()) + std::string("\0", 1), 1),
       "Qwen3.6 PTQ inspect evidence directory failed: InvalidInput"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_text(c.opened), c.text);

  // Created durably; relative roots are joined to the working directory.
  const fs::path before = fs::current_path();
  // The working directory belongs to the whole process. It is restored before the first assertion,
  // so a failure cannot leave later tests running elsewhere.
  fs::current_path(tmp_.path());
  const auto relative = Directory::create_bounded("rel/ev", 9);
  fs::current_path(before);
  ASSERT_TRUE(relative);
  // The stored root is already absolute, so the handle keeps naming the same directory after the
  // working directory has changed back.
  EXPECT_EQ(relative->root(), tmp_.path() + "/rel/ev");
  EXPECT_EQ(relative->record_limit(), 9u);
  EXPECT_TRUE(fs::is_directory(tmp_.path() + "/rel/ev"));
  const auto again = Directory::open_bounded(tmp_.path() + "/rel/ev", 9);
  ASSERT_TRUE(again);
  // Inode and device together are the identity that later root checks compare, so two handles on
  // one directory must agree on both.
  EXPECT_EQ(again->inode(), relative->inode());
  EXPECT_EQ(again->device(), relative->device());
}

TEST_F(EvidenceDirectoryTest, NamespaceEntriesAreCheckedInOrder) {
  // One directory layout and the verdict on it. The maker is a plain function pointer, so its
  // lambda cannot capture and receives the root as an argument.
  struct Case {
    const char* what;
    void (*make)(const std::string& root);
    std::uint64_t expected_count;
    bool complete;
    std::string text;
  };
  // The position in this table is the directory's name: case 0 uses ns0, case 11 ns11. The checks
  // after the loop refer to ns0, ns2, ns4, ns11 and ns13 by number, so a case inserted in the
  // middle would shift them; append new ones or renumber.
  const Case cases[] = {
      {"empty, partial", [](const std::string&) {}, 506, false, "<ok>"},
      {"empty, complete", [](const std::string&) {}, 506, true, "invalid PTQ evidence incomplete record namespace"},
      {"symlink with a record name",
       [](const std::string& r) { ::symlink("/dev/null", (r + "/000001.d2kf").c_str()); }, 506, false,
       "invalid PTQ evidence record entry type"},
      {"other name", [](const std::string& r) { std::ofstream(r + "/notes.txt") << "x"; }, 506, false,
       "invalid PTQ evidence record filename"},
      {"subdirectory", [](const std::string& r) { fs::create_directory(r + "/000002.d2kf"); }, 506, false,
       "invalid PTQ evidence record entry type"},
      {"seven digits", [](const std::string& r) { std::ofstream(r + "/0000001.d2kf") << "x"; }, 506, false,
       "invalid PTQ evidence record filename"},
      {"a letter", [](const std::string& r) { std::ofstream(r + "/00a001.d2kf") << "x"; }, 506, false,
       "invalid PTQ evidence record filename"},
      {"other extension", [](const std::string& r) { std::ofstream(r + "/000001.d2kg") << "x"; }, 506, false,
       "invalid PTQ evidence record filename"},
      {"not UTF-8", [](const std::string& r) { std::ofstream(r + "/00000\xff.d2kf") << "x"; }, 506, false,
       "invalid PTQ evidence record filename"},
      {"regular .staging", [](const std::string& r) { std::ofstream(r + "/.staging") << "x"; }, 506, false,
       "invalid PTQ evidence staging directory type"},
      {"ordinal at the count", [](const std::string& r) { std::ofstream(r + "/000003.d2kf") << "x"; }, 3, false,
       "invalid PTQ evidence record ordinal"},
      {"records counted, not read",
       [](const std::string& r) {
         // Junk inside .staging must not upset the count, and one-byte files pass as records
         // because validation looks at names and types, not at contents.
         fs::create_directory(r + "/.staging");
         std::ofstream(r + "/.staging/junk") << "x";
         std::ofstream(r + "/000000.d2kf") << "x";
         std::ofstream(r + "/000002.d2kf") << "x";
       },
       3, false, "<ok>"},
      {"records incomplete",
       [](const std::string& r) {
         // Ordinals 0 and 2 of 3 are present. The same set passes as partial in the case before
         // and fails here because completeness is asked for.
         std::ofstream(r + "/000000.d2kf") << "x";
         std::ofstream(r + "/000002.d2kf") << "x";
       },
       3, true, "invalid PTQ evidence incomplete record namespace"},
      {"records complete",
       [](const std::string& r) {
         for (const char* n : {"/000000.d2kf", "/000001.d2kf", "/000002.d2kf"}) std::ofstream(r + n) << "x";
       },
       3, true, "<ok>"},
  };
  int i = 0;
  for (const Case& c : cases) {
    const std::string name = "ns" + std::to_string(i++);
    const Directory dir = created(name);
    c.make(root(name));
    EXPECT_EQ(error_text(dir.validate_namespace(c.expected_count, c.complete)), c.text) << c.what;
  }
  const Directory counted = created("ns11");
  // 2 is the number of files present (ordinals 0 and 2), not the highest ordinal plus one, which
  // would be 3.
  EXPECT_EQ(*counted.validate_namespace(3, false), 2u);
  EXPECT_EQ(*created("ns13").validate_namespace(3, true), 3u);
  // The symbolic link also fails its strict reopen, before anything is opened.
  EXPECT_EQ(error_text(created("ns2").reopen(1)), "Qwen3.6 PTQ tensor 1 evidence mismatches record path type");
  // The directory named like a record gets the same answer as the link: anything but a regular
  // file is a wrong type, while a missing name is NotFound.
  EXPECT_EQ(error_text(created("ns4").reopen(2)), "Qwen3.6 PTQ tensor 2 evidence mismatches record path type");
  EXPECT_EQ(error_text(created("ns0").reopen(5)), "Qwen3.6 PTQ tensor 5 inspect evidence record failed: NotFound");

  // A failed seen-table allocation, and failures of the listing itself.
  const Directory dir = created("ns0");
  // The first allocation of the call fails, and it must come back as an error value instead of an
  // exception.
  alloc_testing::fail_after(0, AllocFailure::AllocatorError);
  EXPECT_EQ(error_text(dir.validate_namespace(506, false)), "Qwen3.6 PTQ allocation failed");
  alloc_testing::reset();
  // Listing has separate stages, and each gets its own text: opening the directory here, then
  // fetching an entry.
  fs_testing::fail_after(FsOp::Open, 0, EMFILE);
  EXPECT_EQ(error_text(dir.validate_namespace(506, false)),
            "Qwen3.6 PTQ read evidence directory failed: TooManyOpenFiles");
  fs_testing::fail_after(FsOp::List, 0, EIO);
  EXPECT_EQ(error_text(dir.validate_namespace(506, false)), "Qwen3.6 PTQ read evidence entry failed: Uncategorized");
  // ns11 is used because inspecting an entry requires one to exist; the empty ns0 would not reach
  // that step.
  const Directory with_entry = created("ns11");
  fs_testing::fail_after(FsOp::Stat, 1, EACCES);  // the root check, then the first entry
  EXPECT_EQ(error_text(with_entry.validate_namespace(3, false)),
            "Qwen3.6 PTQ inspect evidence entry failed: PermissionDenied");
}

TEST_F(EvidenceDirectoryTest, AReplacedRootIsCaughtByEveryOperation) {
  const Directory dir = created();
  ASSERT_TRUE(dir.install(evidence_record(1)));
  // The path is valid again after these two calls but leads to a new inode. The handle remembers
  // the identity from its creation, so a working path is not enough.
  fs::rename(root(), root("moved"));
  fs::create_directory(root());
  const std::string changed = "invalid PTQ evidence directory identity changed";
  EXPECT_EQ(error_text(dir.verify_root()), changed);
  EXPECT_EQ(error_text(dir.open_staging()), changed);
  EXPECT_EQ(error_text(dir.validate_namespace(506, false)), changed);
  EXPECT_EQ(error_text(dir.reopen(1)), changed);
  EXPECT_EQ(error_text(dir.install(evidence_record(2))), changed);
  // A bare .staging is tolerated in the replacement, but a record is not: that would mean the
  // install went into a directory the handle does not own.
  EXPECT_TRUE(listing(root()).empty() || listing(root()) == std::vector<std::string>{".staging"});

  // With nothing at the path there is no identity to compare, so the failure is that of the
  // inspection and not "identity changed".
  fs::remove_all(root());
  EXPECT_EQ(error_text(dir.verify_root()), "Qwen3.6 PTQ inspect evidence directory failed: NotFound");
}

TEST_F(EvidenceDirectoryTest, AReplacedStagingDirectoryIsCaught) {
  const Directory dir = created();
  // The staging handle carries an identity of its own, checked separately from the root's, which
  // stays unchanged in this test.
  const auto staging = dir.open_staging();
  ASSERT_TRUE(staging);
  EXPECT_TRUE(staging->verify());
  fs::rename(root() + "/.staging", root() + "/old");
  fs::create_directory(root() + "/.staging");
  EXPECT_EQ(error_text(staging->verify()), "invalid PTQ evidence staging directory identity changed");
  // The link named here does not exist, yet the identity error is reported: the staging directory
  // is verified before a removal is tried.
  EXPECT_EQ(error_text(Directory::remove_staging_link_durably(root() + "/.staging/x", *staging, 3)),
            "invalid PTQ evidence staging directory identity changed");

  // A staging name that is a file; a staging directory swapped while it is being opened.
  fs::remove_all(root() + "/.staging");
  std::ofstream(root() + "/.staging") << "x";
  EXPECT_EQ(error_text(dir.open_staging()),
            "Qwen3.6 PTQ workspace failed: Qwen3.6 tensor store failed: invalid tensor work PTQ evidence staging "
            "directory");
  fs::remove(root() + "/.staging");
  // Hooks are plain functions with one context pointer, so the paths they need travel in a small
  // struct that must outlive the call.
  struct Swap {
    std::string staging, aside;
  } swap{root() + "/.staging", root() + "/aside"};
  // Fires between the inspection of the path and its opening. The descriptor then belongs to the
  // new directory while the inspection saw the old one, and comparing the two exposes the swap.
  fs_testing::before_next_open(
      [](void* c) {
        auto* s = static_cast<Swap*>(c);
        fs::rename(s->staging, s->aside);
        fs::create_directory(s->staging);
      },
      &swap);
  // Made after the hook is armed, which is harmless because creating a directory through
  // std::filesystem does not set it off. It gives open_staging an existing directory to inspect
  // first.
  ASSERT_TRUE(fs::create_directory(root() + "/.staging"));
  EXPECT_EQ(error_text(dir.open_staging()), "invalid PTQ evidence staging directory identity changed");
}

TEST_F(EvidenceDirectoryTest, StrictReopenCatchesChangesWhileReading) {
  const Directory dir = created();
  ASSERT_TRUE(dir.install(evidence_record(4)));
  const std::string name = root() + "/000004.d2kf";
  // Same ordinal, different bytes: a valid record in its own right, so the swap below cannot be
  // noticed by decoding alone.
  plant(evidence_record(4, 3), root() + "/other");

  struct Paths {
    std::string name, other;
  } paths{name, root() + "/other"};
  // Swapped for another record between the open and the second lstat.
  fs_testing::before_next_read([](void* c) {
    auto* p = static_cast<Paths*>(c);
    // The open descriptor keeps reading the old inode, whose bytes remain intact. What reveals the
    // swap is that the path now leads to a different inode.
    fs::rename(p->other, p->name);
  }, &paths);
  EXPECT_EQ(error_text(dir.reopen(4)), "Qwen3.6 PTQ tensor 4 evidence mismatches record path changed while reading");

  // Grown while it is read: the descriptor's size differs afterwards.
  fs_testing::before_next_read([](void* c) { std::ofstream(*static_cast<std::string*>(c), std::ios::app) << "x"; },
                               &paths.name);
  // Two outcomes are right. The added byte may be picked up by the read and fail in decoding, or
  // be missed there and show in the size comparison afterwards.
  const std::string grown = error_text(dir.reopen(4));
  EXPECT_TRUE(grown == "Qwen3.6 PTQ tensor 4 evidence mismatches record changed while reading" ||
              grown.starts_with("Qwen3.6 PTQ tensor 4 evidence failed: "))
      << grown;

  // Swapped between the lstat and the open: the descriptor shows another inode.
  plant(evidence_record(4), root() + "/other");
  // The previous step left a damaged file, so a good one is planted afresh. Both copies hold
  // identical bytes, which leaves the inode as the difference to be caught.
  fs::remove(name);
  plant(evidence_record(4), name);
  fs_testing::before_next_open([](void* c) {
    auto* p = static_cast<Paths*>(c);
    fs::rename(p->other, p->name);
  }, &paths);
  EXPECT_EQ(error_text(dir.reopen(4)), "Qwen3.6 PTQ tensor 4 evidence mismatches stable record identity");

  // A failed read is reported as the evidence's own I/O error, with the tensor number in front,
  // and is kept apart from malformed content.
  fs_testing::fail_after(FsOp::Read, 0, EIO);
  EXPECT_EQ(error_text(dir.reopen(4)), "Qwen3.6 PTQ tensor 4 evidence failed: Kronecker evidence read evidence failed: "
                                       "Uncategorized");

  // Damaged bytes are the record's own failure.
  std::ofstream(name, std::ios::app) << "x";
  EXPECT_TRUE(error_text(dir.reopen(4)).starts_with("Qwen3.6 PTQ tensor 4 evidence failed: malformed Kronecker evidence"))
      << error_text(dir.reopen(4));
}

// Every lstat and fstat of a first install, failed in turn on a fresh directory: each one
// names its own step, the steps come in the order of the install, and whatever a failure
// leaves behind, the next install of the record completes it.
TEST_F(EvidenceDirectoryTest, EveryInspectionOfAnInstallNamesItsStep) {
  const auto record = evidence_record(7);
  std::vector<std::string> seen;
  // Run number skip lets that many inspections pass and fails the next one, so 0, 1, 2 and so on
  // walk through the install. The walk ends when skip exceeds the number of inspections and the
  // install succeeds.
  for (unsigned skip = 0;; ++skip) {
    const std::string name = "walk" + std::to_string(skip);
    const Directory dir = created(name);
    ASSERT_TRUE(dir.open_staging());  // so that only the install's own inspections are counted
    fs_testing::fail_after(FsOp::Stat, skip, EIO);
    const auto r = dir.install(record);
    fs_testing::reset();
    if (r) break;
    // Neighbouring repeats are merged, so a step that inspects several times in a row appears
    // once, however many calls it takes. Equal texts separated by another step stay, which keeps
    // the repeated root checks visible.
    if (seen.empty() || seen.back() != r.error().message()) seen.push_back(r.error().message());
    // Same directory as the failed run: this install has to cope with whatever that run left, be
    // it nothing, a staged file or an already published record.
    const auto repaired = dir.install(record);
    ASSERT_TRUE(repaired) << skip << ": " << repaired.error().message();
    EXPECT_EQ(*repaired, *record.receipt());
    EXPECT_EQ(tmp_.read(name + "/000007.d2kf"), *record.canonical_bytes());
    // Stops the loop if the install keeps failing, which would otherwise run forever.
    ASSERT_LT(skip, 200u);
  }
  const std::string t = "Qwen3.6 PTQ tensor 7 ";
  // This step reports through the tensor store, which words the same EIO as "uncategorized error"
  // where the PTQ errors say "Uncategorized".
  const std::string ancestors = "Qwen3.6 PTQ workspace failed: Qwen3.6 tensor store failed: inspect tensor work "
                                "directory failed: uncategorized error";
  // The order of an install: the root and the final name, then the staging directory, the staged
  // file, the published inode, and last a strict reopen of the record. Root and staging are
  // checked again between these phases, so an added, dropped or moved check changes this list.
  const std::vector<std::string> expected = {
      "Qwen3.6 PTQ inspect evidence directory failed: Uncategorized",
      t + "inspect evidence destination failed: Uncategorized",
      ancestors,
      "Qwen3.6 PTQ inspect evidence directory failed: Uncategorized",
      "Qwen3.6 PTQ inspect evidence staging directory failed: Uncategorized",
      "Qwen3.6 PTQ inspect opened staging directory failed: Uncategorized",
      "Qwen3.6 PTQ inspect evidence directory failed: Uncategorized",
      "Qwen3.6 PTQ reinspect evidence staging directory failed: Uncategorized",
      "Qwen3.6 PTQ reinspect opened staging directory failed: Uncategorized",
      t + "inspect staged evidence failed: Uncategorized",
      t + "inspect opened staged evidence failed: Uncategorized",
      t + "reinspect staged evidence failed: Uncategorized",
      t + "reinspect staged path failed: Uncategorized",
      "Qwen3.6 PTQ inspect evidence directory failed: Uncategorized",
      "Qwen3.6 PTQ reinspect evidence staging directory failed: Uncategorized",
      "Qwen3.6 PTQ reinspect opened staging directory failed: Uncategorized",
      t + "reinspect verified evidence failed: Uncategorized",
      t + "inspect published evidence inode failed: Uncategorized",
      "Qwen3.6 PTQ inspect evidence directory failed: Uncategorized",
      "Qwen3.6 PTQ reinspect evidence staging directory failed: Uncategorized",
      "Qwen3.6 PTQ reinspect opened staging directory failed: Uncategorized",
      "Qwen3.6 PTQ reinspect evidence staging directory failed: Uncategorized",
      "Qwen3.6 PTQ reinspect opened staging directory failed: Uncategorized",
      "Qwen3.6 PTQ inspect evidence directory failed: Uncategorized",
      t + "inspect evidence record failed: Uncategorized",
      t + "inspect opened evidence failed: Uncategorized",
      t + "reinspect evidence record failed: Uncategorized",
      t + "reinspect evidence path failed: Uncategorized",
      "Qwen3.6 PTQ inspect evidence directory failed: Uncategorized",
  };
  EXPECT_EQ(seen, expected);
}

TEST_F(EvidenceDirectoryTest, FailuresOfWritesSyncsLinksAndRemovals) {
  const auto record = evidence_record(7);
  const std::string t = "Qwen3.6 PTQ tensor 7 ";
  // One injected failure: which operation, how many of its calls succeed first, and the errno
  // given to the next one.
  struct Case {
    FsOp op;
    unsigned skip;
    int errnum;
    std::string text;
    bool published;  // the record stands under its name afterwards
  };
  // The skip counts place the failure. Opens run as staging directory (0), temporary (1), staged
  // file for verification (2), root for its sync (3), final record (4). Syncs run as staged file
  // (0), root (1), staging directory (2). The link comes before the root is opened for its sync,
  // so published turns true from open 3 and sync 1 onwards. EINTR on a sync is retried and ends in
  // success.
  const Case cases[] = {
      {FsOp::Open, 0, EMFILE, "Qwen3.6 PTQ open evidence staging directory failed: TooManyOpenFiles", false},
      {FsOp::Open, 1, EMFILE,
       "Qwen3.6 PTQ workspace failed: Qwen3.6 tensor store failed: create temporary record failed: too many open files",
       false},
      {FsOp::Open, 2, EACCES, t + "open staged evidence failed: PermissionDenied", false},
      {FsOp::Open, 3, EACCES, t + "sync evidence directory failed: PermissionDenied", true},
      {FsOp::Open, 4, EACCES, t + "open evidence record failed: PermissionDenied", true},
      {FsOp::Write, 0, ENOSPC, t + "evidence failed: Kronecker evidence write evidence failed: StorageFull", false},
      {FsOp::Sync, 0, EIO, t + "evidence failed: Kronecker evidence sync evidence failed: Uncategorized", false},
      {FsOp::Sync, 0, EINTR, "<ok>", true},
      {FsOp::Sync, 1, EIO, t + "sync evidence directory failed: Uncategorized", true},
      {FsOp::Sync, 1, EINTR, "<ok>", true},
      {FsOp::Sync, 2, EDQUOT, t + "sync evidence staging directory failed: QuotaExceeded", true},
      {FsOp::Read, 0, EIO,
       t + "evidence failed: Kronecker evidence verify written evidence failed: Uncategorized", false},
      {FsOp::Link, 0, EXDEV, t + "publish evidence record failed: CrossesDevices", false},
      {FsOp::Link, 0, EMLINK, t + "publish evidence record failed: TooManyLinks", false},
      {FsOp::Remove, 0, EBUSY, t + "remove evidence staging link failed: ResourceBusy", true},
  };
  int i = 0;
  for (const Case& c : cases) {
    const std::string name = "fault" + std::to_string(i++);
    const Directory dir = created(name);
    // Makes .staging beforehand, so that the opens and syncs of creating it do not shift the skip
    // counts.
    ASSERT_TRUE(dir.open_staging());
    fs_testing::fail_after(c.op, c.skip, c.errnum);
    EXPECT_EQ(error_text(dir.install(record)), c.text) << name;
    // Cleared before the checks, since the second install below must run without faults.
    fs_testing::reset();
    EXPECT_EQ(fs::exists(root(name) + "/000007.d2kf"), c.published) << name;
    // Only a failed removal of the staging link leaves the temporary behind.
    EXPECT_EQ(listing(root(name) + "/.staging").size(), c.op == FsOp::Remove ? 1u : 0u) << name;
    // A retry must succeed from either state: a full install where nothing was published, and
    // acceptance of the existing record where it was.
    EXPECT_TRUE(dir.install(record)) << name;
    EXPECT_TRUE(dir.reopen(7)) << name;
  }
}

// Another writer that takes the final name between the link and its check: what it put
// there is never removed; only our staging link goes, and the failure is reported.
TEST_F(EvidenceDirectoryTest, AFinalNameSwappedAfterTheLinkSurvives) {
  const Directory dir = created();
  const auto ours = evidence_record(7);
  const auto theirs = evidence_record(7, 5);
  // Planted under a neutral name in the root first, so the hook can put it in place with one
  // atomic rename.
  plant(theirs, root() + "/theirs");
  struct Paths {
    std::string from, to;
  } paths{root() + "/theirs", root() + "/000007.d2kf"};
  fs_testing::after_next_link([](void* c) {
    auto* p = static_cast<Paths*>(c);
    // rename replaces the name just linked. Our staged inode then keeps its staging link alone,
    // and the final name leads to a foreign inode.
    fs::rename(p->from, p->to);
  }, &paths);
  EXPECT_EQ(error_text(dir.install(ours)), "Qwen3.6 PTQ tensor 7 evidence mismatches published inode identity");
  EXPECT_EQ(tmp_.read("ev/000007.d2kf"), *theirs.canonical_bytes());
  EXPECT_TRUE(listing(root() + "/.staging").empty());
  // On a retry the foreign record is found before anything is staged, so the answer changes from a
  // lost inode to an ordinary conflict.
  EXPECT_EQ(error_text(dir.install(ours)), "Qwen3.6 PTQ tensor 7 evidence mismatches immutable record identity");
  // For its own writer the same file is an existing record and is accepted unchanged.
  ASSERT_TRUE(dir.install(theirs));
  EXPECT_EQ(tmp_.read("ev/000007.d2kf"), *theirs.canonical_bytes());
}

// A racing installer that links its record between our lstat of the final name and our link.
TEST_F(EvidenceDirectoryTest, ALostLinkRaceVerifiesTheWinner) {
  // Seed 0 gives the winner the same bytes as ours, since it is the default of evidence_record; 9
  // gives it different ones.
  for (const std::uint32_t seed : {0u, 9u}) {
    const std::string name = "race" + std::to_string(seed);
    const Directory dir = created(name);
    const auto ours = evidence_record(3);
    const auto winner = evidence_record(3, seed);
    plant(winner, root(name) + "/winner");
    struct Paths {
      std::string from, to;
    } paths{root(name) + "/winner", root(name) + "/000003.d2kf"};
    // The creation of our temporary is the first open after the final name was looked at.
    fs_testing::before_next_open([](void* c) {
      auto* p = static_cast<Paths*>(c);
      // The final name was free when the install looked, and is taken by the time it links.
      fs::rename(p->from, p->to);
    }, &paths);
    const auto r = dir.install(ours);
    // Losing the race is no failure in itself. The file found at the name is compared with our
    // record, and identical bytes earn the normal receipt.
    if (seed == 0) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, *ours.receipt());
    } else {
      EXPECT_EQ(error_text(r), "Qwen3.6 PTQ tensor 3 evidence mismatches immutable record identity");
    }
    // Holds for both seeds: the winner's file stays, and our temporary is gone.
    EXPECT_EQ(tmp_.read(name + "/000003.d2kf"), *winner.canonical_bytes());
    EXPECT_TRUE(listing(root(name) + "/.staging").empty());
  }
}

// A record published by a process that stopped before its directory syncs: the next install
// accepts it and makes it durable, creating `.staging` if it never was.
TEST_F(EvidenceDirectoryTest, ExistingRecordsAreAcceptedAndSynced) {
  const Directory dir = created();
  const auto record = evidence_record(12);
  // The file stands at its final name with no staging directory beside it, which an install that
  // ran here from the start would have made.
  plant(record, root() + "/000012.d2kf");
  ASSERT_FALSE(fs::exists(root() + "/.staging"));
  const auto receipt = dir.existing_receipt(record);
  ASSERT_TRUE(receipt) << receipt.error().message();
  EXPECT_EQ(*receipt, *record.receipt());
  EXPECT_TRUE(fs::is_directory(root() + "/.staging"));
  // For an existing record no staged file is written, so the first sync is already the root
  // directory's. In a fresh install that place belongs to the staged file.
  fs_testing::fail_after(FsOp::Sync, 0, ENOSPC);
  EXPECT_EQ(error_text(dir.install(record)),
            "Qwen3.6 PTQ tensor 12 sync existing evidence directory failed: StorageFull");
  // The second sync is the staging directory's. Although the record is already in place, a failed
  // sync is reported, because its name may not survive a crash yet.
  fs_testing::fail_after(FsOp::Sync, 1, ENOSPC);
  EXPECT_EQ(error_text(dir.install(record)),
            "Qwen3.6 PTQ tensor 12 sync evidence staging directory failed: StorageFull");
  // Succeeds without a reset in between, since an injected fault is spent once it has fired.
  EXPECT_TRUE(dir.install(record));
  // Any form at the final name is looked at, never written over.
  fs::create_directory(root() + "/000013.d2kf");
  EXPECT_EQ(error_text(dir.install(evidence_record(13))),
            "Qwen3.6 PTQ tensor 13 evidence mismatches record path type");
  EXPECT_TRUE(fs::is_directory(root() + "/000013.d2kf"));
}

// Two processes install one ordinal at once: identical bytes both succeed; different bytes
// give exactly one success and one conflict, and the winner's file stays as it was.
TEST_F(EvidenceDirectoryTest, TwoProcessesInstallingOneOrdinal) {
  for (const bool identical : {true, false}) {
    const std::string name = identical ? "same" : "different";
    const Directory dir = created(name);
    pid_t children[2];
    for (int k = 0; k < 2; ++k) {
      // The child inherits a copy of the handle with the same root and identity, so both processes
      // work on one directory.
      children[k] = ::fork();
      ASSERT_GE(children[k], 0);
      if (children[k] == 0) {
        const auto r = dir.install(evidence_record(5, identical ? 0 : static_cast<std::uint32_t>(k)));
        // _exit skips destructors and exit handlers, so the child does not delete the temporary
        // directory its parent still uses or carry on with the test run. Code 0 is success, 3 the
        // expected conflict, and 4 any other error.
        if (r) _exit(0);
        _exit(r.error().message() == "Qwen3.6 PTQ tensor 5 evidence mismatches immutable record identity" ? 3 : 4);
      }
    }
    int codes[2];
    for (int k = 0; k < 2; ++k) {
      int status = 0;
      ::waitpid(children[k], &status, 0);
      // A child killed by a signal has no exit code, so this is checked before one is taken from
      // the status.
      ASSERT_TRUE(WIFEXITED(status));
      codes[k] = WEXITSTATUS(status);
    }
    if (identical) {
      EXPECT_EQ(codes[0], 0);
      EXPECT_EQ(codes[1], 0);
    } else {
      // Either process may win, so the codes are compared without regard to order.
      EXPECT_EQ(std::multiset<int>(codes, codes + 2), (std::multiset<int>{0, 3}));
      // The index of the winner is also the seed it installed, which tells whose bytes must be in
      // the file.
      const int winner = codes[0] == 0 ? 0 : 1;
      EXPECT_EQ(tmp_.read(name + "/000005.d2kf"), *evidence_record(5, static_cast<std::uint32_t>(winner)).canonical_bytes());
    }
    EXPECT_TRUE(listing(root(name) + "/.staging").empty());
    // A count of 1 shows that neither process left its staging link behind.
    EXPECT_EQ(stat_of(root(name) + "/000005.d2kf").st_nlink, 1u);
  }
}

TEST_F(EvidenceDirectoryTest, BuildersAreBoundByTheRecordLimit) {
  // The spec carries a limit of its own. It is set to n throughout, so the directory's limit is
  // what differs between the cases.
  const auto spec = [](std::uint64_t limit) {
    return *DravV2KroneckerEvidenceSpec::new_bounded(DravV2Curvature::GuidedFisher, testing::evidence_source(), 3,
                                                     "w", 2, 256, 0.0, limit);
  };
  // Comes to 262,385 bytes, the size required for this spec. It is written out as a sum so that a
  // change in the size calculation fails here instead of following along.
  const std::uint64_t n = 184 + 1 + 2 * 131076 + 16 + 32;
  // The spec would allow n bytes and the directory one less; the smaller limit decides, and the
  // message quotes it.
  const Directory dir = created("small", n - 1);
  EXPECT_EQ(error_text(dir.create_builder(spec(n))),
            "Qwen3.6 PTQ tensor 3 evidence build failed: Kronecker evidence requires " + std::to_string(n) +
                " bytes, limit is " + std::to_string(n - 1));
  const Directory fits = created("fits", n);
  // The two factory methods take the same spec and differ in the accumulator they set up for the
  // output side, which the variant checks tell apart.
  const auto dense = fits.create_builder(spec(n));
  ASSERT_TRUE(dense);
  EXPECT_TRUE(std::holds_alternative<OutputFisherAccumulator>(dense->output_accumulator()));
  const auto indexed = fits.create_indexed_output_builder(spec(n));
  ASSERT_TRUE(indexed);
  EXPECT_TRUE(std::holds_alternative<IndexedOutputFisherAccumulator>(indexed->output_accumulator()));
  // With sizes that fit, the remaining failure is memory, and it has to arrive as a build error
  // that names the tensor.
  alloc_testing::fail_after(0, AllocFailure::AllocatorError);
  EXPECT_EQ(error_text(fits.create_builder(spec(n))),
            "Qwen3.6 PTQ tensor 3 evidence build failed: Kronecker builder allocation failed");
  alloc_testing::reset();
}

TEST(Qwen36PtqDriverError, TextsOfEveryKind) {
  using E = Qwen36PtqDriverError;
  const auto builder_error = DravV2KroneckerEvidenceBuildError::malformed("damping");
  struct Case {
    E error;
    std::string text;
  };
  // A tensor number of 0 is printed, while nullopt leaves the "tensor N" part out. Wrapped errors
  // add their own message after the prefix; for the source and fit kinds that inner text is taken
  // from the inner error, so this table pins just the prefix.
  const Case cases[] = {
      {E::contract("record count"), "invalid PTQ evidence record count"},
      {E::evidence_io("sync evidence directory", 7, IoError::from_errno(ENOSPC)),
       "Qwen3.6 PTQ tensor 7 sync evidence directory failed: StorageFull"},
      {E::evidence_io("read evidence entry", std::nullopt, IoError::unexpected_eof()),
       "Qwen3.6 PTQ read evidence entry failed: UnexpectedEof"},
      {E::evidence_io("open evidence record", 0, IoError::nul_in_path()),
       "Qwen3.6 PTQ tensor 0 open evidence record failed: InvalidInput"},
      {E::evidence(2, DravV2KroneckerEvidenceError::allocation()),
       "Qwen3.6 PTQ tensor 2 evidence failed: Kronecker evidence allocation failed"},
      {E::evidence_build(3, builder_error), "Qwen3.6 PTQ tensor 3 evidence build failed: malformed Kronecker builder damping"},
      {E::mismatch(4, "staged canonical record"), "Qwen3.6 PTQ tensor 4 evidence mismatches staged canonical record"},
      {E::source(5, Qwen36CampaignPreflightError::revision_not_pinned()),
       "Qwen3.6 PTQ tensor 5 source failed: " + Qwen36CampaignPreflightError::revision_not_pinned().message()},
      {E::fit(6, DravV2Error::group_size(3)), "Qwen3.6 PTQ tensor 6 fit failed: " + DravV2Error::group_size(3).message()},
      {E::workspace_store(TensorWorkError::allocation_failed()),
       "Qwen3.6 PTQ workspace failed: Qwen3.6 tensor store failed: tensor work allocation failed"},
      {E::workspace(Qwen36TensorWorkError::io("sync campaign directory", IoErrorKind::StorageFull)),
       "Qwen3.6 PTQ workspace failed: Qwen3.6 tensor work sync campaign directory failed: no storage space"},
      {E::workspace(Qwen36TensorWorkError::refined_campaign_unverified()),
       "Qwen3.6 PTQ workspace failed: Qwen3.6 refined campaign requires parent-bound fixed-trit verification"},
      {E::allocation(), "Qwen3.6 PTQ allocation failed"},
  };
  for (const Case& c : cases) {
    // Both accessors are checked against the same text, so neither can drift from the other.
    EXPECT_EQ(c.error.message(), c.text);
    EXPECT_EQ(c.error.to_string(), c.text);
  }
  // Only the kind of a system error is kept.
  EXPECT_EQ(E::evidence_io("x", 1, IoError::from_errno(ENOENT)).message(),
            E::evidence_io("x", 1, IoError::of_kind(IoErrorKind::NotFound, "detail")).message());
}

}  // namespace
}  // namespace quarvel
