// Staging entries owned through a lock: the names a sweep may take, what it leaves (a live
// owner's entry, look-alikes, anything behind a link), what it removes (a dead owner's entry
// with all it holds), and a creator that loses a new entry to a sweep. The live owner is
// another open file here, and a forked process killed with SIGKILL where the loss of a
// process is what counts.
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fs.hpp"
#include "support/temp_dir.hpp"

namespace quarvel {
namespace {

namespace fsys = std::filesystem;

const StagingPattern kFiles{StagingPattern::Shape::TemporaryFile, ".p.tmp"};
const StagingPattern kDirectories{StagingPattern::Shape::Directory, ".stage-"};
const StagingPattern kTimedDirectories{StagingPattern::Shape::Directory, ".spool-", 128};

class StagingTest : public ::testing::Test {
 protected:
  void TearDown() override { fs_testing::reset(); }
  std::string path(std::string_view name) const { return tmp_.file(name); }
  std::vector<std::string> names() const {
    std::vector<std::string> out = *list_directory(tmp_.path());
    std::ranges::sort(out);
    return out;
  }
  // An open file of `name` holding its lock, as a live owner's does.
  File held(const std::string& name) {
    auto file = open_read(name, Follow::NoLinks);
    EXPECT_TRUE(file && ::flock(file->fd(), LOCK_EX | LOCK_NB) == 0) << name;
    return std::move(*file);
  }
  testing::TempDir tmp_;
};

TEST(StagingPattern, OnlyCanonicalNumbersInTheExactShapeMatch) {
  const std::string u64_max = "18446744073709551615", u128_max = "340282366920938463463374607431768211455";
  struct Case {
    const StagingPattern& pattern;
    std::string name;
    bool matches;
  };
  const Case cases[] = {
      {kFiles, ".p.tmp.1.2.3", true},
      {kFiles, ".p.tmp.0.0.0", true},
      {kFiles, ".p.tmp." + u64_max + "." + u128_max + "." + u64_max, true},
      {kFiles, ".p.tmp.18446744073709551616.1.1", false},  // past 64 bits
      {kFiles, ".p.tmp.1.340282366920938463463374607431768211456.1", false},  // past 128 bits
      {kFiles, ".p.tmp.1.2.18446744073709551616", false},
      {kFiles, ".p.tmp.01.2.3", false},  // a leading zero is never written
      {kFiles, ".p.tmp.1.2", false},
      {kFiles, ".p.tmp.1.2.3.4", false},
      {kFiles, ".p.tmp.1.2.x", false},
      {kFiles, ".p.tmp.1..3", false},
      {kFiles, ".p.tmp.1.2.3 ", false},
      {kFiles, ".p.tmp.+1.2.3", false},
      {kFiles, ".p.tmpx.1.2.3", false},
      {kFiles, "p.tmp.1.2.3", false},
      {kFiles, ".p.tmp", false},
      {kDirectories, ".stage-12-0", true},
      {kDirectories, ".stage-" + u64_max + "-" + u64_max, true},
      {kDirectories, ".stage-12-0-1", false},
      {kDirectories, ".stage-012-0", false},
      {kDirectories, ".stage-12-", false},
      {kDirectories, ".stage--12-0", false},
      {kDirectories, ".stage-12.0", false},
      {kDirectories, ".stage-1.2.3", false},
      {kFiles, ".stage-12-0", false},
      {kDirectories, ".stage-12-18446744073709551616", false},  // a counter has 64 bits
      // A kind named by the wall clock ends in its nanoseconds, up to 128 bits.
      {kTimedDirectories, ".spool-12-18446744073709551623", true},
      {kTimedDirectories, ".spool-" + u64_max + "-" + u128_max, true},
      {kTimedDirectories, ".spool-12-340282366920938463463374607431768211456", false},
      {kTimedDirectories, ".spool-18446744073709551616-1", false},  // the process id still has 64
      {kTimedDirectories, ".spool-12-01", false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.pattern.matches(c.name), c.matches) << c.name;
}

TEST_F(StagingTest, AFileSweepTakesOnlyUnlockedTemporariesAndFollowsNothing) {
  const std::string dead = tmp_.write(".p.tmp.1.2.3", std::string_view("dead"));
  const std::string live = tmp_.write(".p.tmp.1.2.4", std::string_view("live"));
  const File owner = held(live);
  tmp_.write(".p.tmp.01.2.3", std::string_view("look-alike"));
  tmp_.write("other", std::string_view("outside"));
  ASSERT_EQ(::symlink(path("other").c_str(), path(".p.tmp.1.2.5").c_str()), 0);
  fsys::create_directory(path(".p.tmp.1.2.6"));
  tmp_.write(".p.tmp.1.2.6/inside", std::string_view("kept"));

  EXPECT_EQ(sweep_staging(tmp_.path(), kFiles), 1u);
  EXPECT_FALSE(fsys::exists(dead));
  EXPECT_EQ(names(), (std::vector<std::string>{".p.tmp.01.2.3", ".p.tmp.1.2.4", ".p.tmp.1.2.5", ".p.tmp.1.2.6", "other"}));
  EXPECT_EQ(tmp_.read("other"), (std::vector<std::uint8_t>{'o', 'u', 't', 's', 'i', 'd', 'e'}));
  EXPECT_EQ(tmp_.read(".p.tmp.1.2.6/inside").size(), 4u);
  // Once its owner lets go, the live one is stale too.
  ::flock(owner.fd(), LOCK_UN);
  EXPECT_EQ(sweep_staging(tmp_.path(), kFiles), 1u);
  EXPECT_FALSE(fsys::exists(live));
  // A directory that cannot be listed holds nothing to take.
  EXPECT_EQ(sweep_staging(path("missing"), kFiles), 0u);
}

TEST_F(StagingTest, ADirectorySweepTakesADeadOwnersDirectoryWithAllItHolds) {
  // Dead: its lock file's lock is free. It holds a subdirectory and a link out, which goes
  // as a link; its target stays.
  tmp_.write(".stage-1-0.lock", std::string_view());
  tmp_.write(".stage-1-0/weights.bin", std::string_view("partial"));
  tmp_.write(".stage-1-0/sub/deeper", std::string_view("x"));
  tmp_.write("target", std::string_view("outside"));
  ASSERT_EQ(::symlink(path("target").c_str(), path(".stage-1-0/link").c_str()), 0);
  // Dead before it made its directory.
  tmp_.write(".stage-1-1.lock", std::string_view());
  // Live: its owner holds the lock.
  tmp_.write(".stage-1-2.lock", std::string_view());
  tmp_.write(".stage-1-2/weights.bin", std::string_view("growing"));
  const File owner = held(path(".stage-1-2.lock"));
  // Without a lock file: never taken, whoever made it.
  tmp_.write(".stage-1-3/weights.bin", std::string_view("complete"));
  // Look-alikes: a file of a staging name, a link of one to a directory elsewhere (each with
  // a free lock file), a lock file that is a link, a name out of the pattern.
  tmp_.write(".stage-1-4", std::string_view("a file"));
  tmp_.write(".stage-1-4.lock", std::string_view());
  tmp_.write("elsewhere/inside", std::string_view("kept"));
  ASSERT_EQ(::symlink(path("elsewhere").c_str(), path(".stage-1-5").c_str()), 0);
  tmp_.write(".stage-1-5.lock", std::string_view());
  tmp_.write(".stage-1-6/weights.bin", std::string_view("kept"));
  ASSERT_EQ(::symlink(path("target").c_str(), path(".stage-1-6.lock").c_str()), 0);
  tmp_.write(".stage-01-7.lock", std::string_view());
  fsys::create_directory(path(".stage-01-7"));

  EXPECT_EQ(sweep_staging(tmp_.path(), kDirectories), 2u);
  EXPECT_EQ(names(), (std::vector<std::string>{".stage-01-7", ".stage-01-7.lock", ".stage-1-2", ".stage-1-2.lock",
                                               ".stage-1-3", ".stage-1-4", ".stage-1-4.lock", ".stage-1-5",
                                               ".stage-1-5.lock", ".stage-1-6", ".stage-1-6.lock", "elsewhere",
                                               "target"}));
  EXPECT_EQ(tmp_.read("target").size(), 7u);
  EXPECT_EQ(tmp_.read("elsewhere/inside").size(), 4u);
  EXPECT_EQ(tmp_.read(".stage-1-2/weights.bin").size(), 7u);
  EXPECT_EQ(tmp_.read(".stage-1-4").size(), 6u);
  // The file sweep of the same prefix takes nothing of these.
  EXPECT_EQ(sweep_staging(tmp_.path(), StagingPattern{StagingPattern::Shape::TemporaryFile, ".stage-1-2"}), 0u);
}

TEST_F(StagingTest, ACreatorLosesANewEntryThatASweepTookFirst) {
  // The file: another open file holds its lock, or its name is gone before the lock.
  auto file = create_new(path(".p.tmp.1.2.3"), 0666);
  ASSERT_TRUE(file);
  {
    const File sweeper = held(path(".p.tmp.1.2.3"));
    auto lost = own_new_temporary(*file);
    ASSERT_FALSE(lost);
    EXPECT_EQ(lost.error().kind, IoErrorKind::AlreadyExists);
  }
  ASSERT_TRUE(remove_file(path(".p.tmp.1.2.3")));
  auto unlinked = own_new_temporary(*file);
  ASSERT_FALSE(unlinked);
  EXPECT_EQ(unlinked.error().kind, IoErrorKind::AlreadyExists);
  // Owned, it survives every sweep until it is let go.
  auto fresh = create_new(path(".p.tmp.1.2.4"), 0666);
  ASSERT_TRUE(fresh);
  auto owner = own_new_temporary(*fresh);
  ASSERT_TRUE(owner && *owner);
  *fresh = File();  // the lock is held through the owner's own descriptor
  EXPECT_EQ(sweep_staging(tmp_.path(), kFiles), 0u);
  *owner = std::nullopt;
  EXPECT_EQ(sweep_staging(tmp_.path(), kFiles), 1u);

  // The directory: a lock a sweep holds moves the creation to the next name (the lock file
  // of the lost name is the sweep's to remove).
  std::atomic<std::uint64_t> counter{0};
  const std::string own = ".stage-" + std::to_string(process_id()) + "-";
  fsys::create_directory(path("a"));
  fs_testing::fail_after(FsOp::Lock, 0, EWOULDBLOCK);
  auto made = make_staging_directory(path("a"), ".stage-", counter, 2);
  ASSERT_TRUE(made);
  EXPECT_EQ(made->path, path("a/" + own + "1"));
  // Any other failure of the lock is the creator's, and leaves nothing behind.
  fsys::create_directory(path("b"));
  fs_testing::fail_after(FsOp::Lock, 0, ENOLCK);
  auto failed = make_staging_directory(path("b"), ".stage-", counter, 2);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error()->os_code, ENOLCK);
  EXPECT_TRUE(fsys::is_empty(path("b")));
}

TEST_F(StagingTest, MadeDirectoriesCountUpStartEmptyAndTheirLockFileGoesLast) {
  std::atomic<std::uint64_t> counter{5};
  const std::string own = ".stage-" + std::to_string(process_id()) + "-";
  // A dead process's staging directory goes first; taken names are passed over: one whose
  // lock file another process holds, one whose directory stands without a lock file.
  tmp_.write(".stage-1-0.lock", std::string_view());
  tmp_.write(".stage-1-0/weights.bin", std::string_view("partial"));
  tmp_.write(own + "5.lock", std::string_view());
  const File other = held(path(own + "5.lock"));
  fsys::create_directory(path(own + "6"));
  auto made = make_staging_directory(tmp_.path(), ".stage-", counter, 3);
  ASSERT_TRUE(made);
  EXPECT_EQ(made->path, path(own + "7"));
  EXPECT_EQ(counter.load(), 8u);
  EXPECT_TRUE(fsys::is_empty(made->path));
  EXPECT_EQ(made->lock.path(), path(own + "7.lock"));
  EXPECT_TRUE(made->identity.same_node(*lstat_identity(made->path)));
  EXPECT_EQ(names(), (std::vector<std::string>{own + "5.lock", own + "6", own + "7", own + "7.lock"}));
  EXPECT_EQ(sweep_staging(tmp_.path(), kDirectories), 0u);  // both locks are held

  // Renamed away (published), the directory leaves its lock file to go with its owner.
  ASSERT_TRUE(rename_noreplace(made->path, path("published")));
  { StagingDirectory gone = std::move(*made); }
  EXPECT_EQ(names(), (std::vector<std::string>{own + "5.lock", own + "6", "published"}));

  // Every name taken: an empty error. A failure to make the lock file: its error.
  for (std::uint64_t n = 8; n < 10; ++n) fsys::create_directory(path(own + std::to_string(n)));
  auto exhausted = make_staging_directory(tmp_.path(), ".stage-", counter, 2);
  ASSERT_FALSE(exhausted);
  EXPECT_FALSE(exhausted.error());
  EXPECT_EQ(names().size(), 5u);  // no lock file of a taken name stays
  auto missing = make_staging_directory(path("missing"), ".stage-", counter, 2);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error()->kind, IoErrorKind::NotFound);
}

// A process that dies holding its staging directory: the sweep leaves it while the process
// lives, and takes it once SIGKILL ended it.
TEST_F(StagingTest, TheLockOfAKilledProcessIsGoneWithIt) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::atomic<std::uint64_t> counter{0};
    auto made = make_staging_directory(tmp_.path(), ".stage-", counter, 1);
    auto temporary = create_new(join_path(tmp_.path(), ".p.tmp.9.9.9"), 0666);
    auto owner = temporary ? own_new_temporary(*temporary) : Result<StagingOwner, IoError>(unexpected(temporary.error()));
    const char ok = made && owner && *owner ? 'y' : 'n';
    (void)!::write(ready[1], &ok, 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char ok = 0;
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(ok, 'y');
  const std::string staged = ".stage-" + std::to_string(child) + "-0";
  EXPECT_EQ(sweep_staging(tmp_.path(), kDirectories) + sweep_staging(tmp_.path(), kFiles), 0u);
  EXPECT_EQ(names(), (std::vector<std::string>{".p.tmp.9.9.9", staged, staged + ".lock"}));
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(sweep_staging(tmp_.path(), kDirectories) + sweep_staging(tmp_.path(), kFiles), 2u);
  EXPECT_EQ(names(), std::vector<std::string>{});
}

}  // namespace
}  // namespace quarvel
