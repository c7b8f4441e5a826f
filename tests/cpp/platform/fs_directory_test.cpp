// Directory listing, the process's own facts (working directory, wall clock, id) and the
// test seams of the durable-file layer that durable code beyond single files relies on.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fs.hpp"
#include "support/temp_dir.hpp"

namespace quarvel {
namespace {

// Gives each test its own directory and clears faults, hooks and a pinned clock afterwards, even
// when an ASSERT leaves the test early.
class FsDirectoryTest : public ::testing::Test {
 protected:
  void TearDown() override { fs_testing::reset(); }
  testing::TempDir tmp_;
};

TEST_F(FsDirectoryTest, ListingNamesEveryEntryButDotAndDotDot) {
  EXPECT_EQ(list_directory(tmp_.path()).value(), std::vector<std::string>{});
  tmp_.write("b", "1");
  // Only "a" may appear in the listing, since it does not descend.
  tmp_.write("a/inner", "2");
  // The byte 0xff is not valid UTF-8, so names must come back as raw bytes. It sorts last because
  // std::string compares characters as unsigned.
  tmp_.write("\xff name", "3");
  ASSERT_EQ(::symlink("b", tmp_.file("link").c_str()), 0);
  auto names = list_directory(tmp_.path());
  ASSERT_TRUE(names);
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"a", "b", "link", "\xff name"}));
}

TEST_F(FsDirectoryTest, ListingRefusesLinksAndFilesAndTellsOpenFromEntryFailures) {
  tmp_.write("d/x", "1");
  tmp_.write("f", "1");
  ASSERT_EQ(::symlink(tmp_.file("d").c_str(), tmp_.file("dlink").c_str()), 0);
  const auto via_link = list_directory(tmp_.file("dlink"));
  ASSERT_FALSE(via_link);
  // Linux checks the type first (ENOTDIR), other systems the link (ELOOP): refused either way.
  EXPECT_TRUE(via_link.error().error.kind == IoErrorKind::NotADirectory ||
              via_link.error().error.kind == IoErrorKind::FilesystemLoop);
  EXPECT_FALSE(via_link.error().at_entry);
  EXPECT_EQ(list_directory(tmp_.file("f")).error().error.kind, IoErrorKind::NotADirectory);
  EXPECT_EQ(list_directory(tmp_.file("none")).error().error.kind, IoErrorKind::NotFound);
  using namespace std::string_literals;
  // Cut at the NUL, the path would name the existing directory "d" and the listing would wrongly
  // succeed.
  EXPECT_EQ(list_directory(tmp_.file("d\0x"s)).error().error.kind, IoErrorKind::InvalidInput);

  // The first List call opens the directory and the next reads an entry, so skipping none or one
  // picks the failure that `at_entry` tells apart.
  fs_testing::fail_after(FsOp::List, 0, EACCES);
  auto at_open = list_directory(tmp_.file("d"));
  EXPECT_EQ(at_open.error().error.kind, IoErrorKind::PermissionDenied);
  EXPECT_FALSE(at_open.error().at_entry);
  fs_testing::fail_after(FsOp::List, 1, EIO);
  auto at_entry = list_directory(tmp_.file("d"));
  EXPECT_EQ(at_entry.error().error.os_code, EIO);
  EXPECT_TRUE(at_entry.error().at_entry);
  // The fault was spent on the call before, so the same listing now succeeds.
  EXPECT_EQ(list_directory(tmp_.file("d")).value(), std::vector<std::string>{"x"});
}

TEST_F(FsDirectoryTest, WorkingDirectoryClockAndProcessId) {
  EXPECT_EQ(current_directory().value(), std::filesystem::current_path().string());
  EXPECT_EQ(process_id(), static_cast<std::uint64_t>(::getpid()));
  // 2020-01-01 in nanoseconds: any real clock of a build machine is past it.
  const unsigned __int128 ns = wall_clock_nanos();
  EXPECT_GT(ns, static_cast<unsigned __int128>(1'577'836'800) * 1'000'000'000u);
  // The value needs more than 64 bits, so a clock passed through a 64-bit integer would come back
  // as 5.
  const unsigned __int128 beyond_u64 = (static_cast<unsigned __int128>(7) << 64) | 5;
  fs_testing::pin_wall_clock(beyond_u64);
  EXPECT_TRUE(wall_clock_nanos() == beyond_u64);
  fs_testing::reset();
  EXPECT_TRUE(wall_clock_nanos() >= ns);
}

TEST_F(FsDirectoryTest, InjectedFailuresOfStatRemoveAndMkdir) {
  tmp_.write("f", "1");
  // The path lookups share one Stat counter: the lstat passes and the stat after it fails.
  fs_testing::fail_after(FsOp::Stat, 1, EIO);
  ASSERT_TRUE(lstat_identity(tmp_.file("f")));
  EXPECT_EQ(stat_identity(tmp_.file("f")).error().os_code, EIO);
  fs_testing::fail_after(FsOp::Stat, 0, ENOMEM);
  auto f = open_read(tmp_.file("f"), Follow::NoLinks);
  EXPECT_EQ(fstat_identity(*f).error().kind, IoErrorKind::OutOfMemory);
  fs_testing::fail_after(FsOp::Remove, 0, EBUSY);
  EXPECT_EQ(remove_file(tmp_.file("f")).error().kind, IoErrorKind::ResourceBusy);
  // An injected failure replaces the real call, so the file is still there.
  EXPECT_TRUE(std::filesystem::exists(tmp_.file("f")));
  fs_testing::fail_after(FsOp::Mkdir, 0, ENOSPC);
  EXPECT_EQ(make_directory(tmp_.file("d"), 0777).error().kind, IoErrorKind::StorageFull);
  EXPECT_FALSE(std::filesystem::exists(tmp_.file("d")));
  ASSERT_TRUE(make_directory(tmp_.file("d"), 0777));
  fs_testing::fail_after(FsOp::Remove, 0, EROFS);
  EXPECT_EQ(remove_directory(tmp_.file("d")).error().kind, IoErrorKind::ReadOnlyFilesystem);
  EXPECT_TRUE(remove_directory(tmp_.file("d")));
  EXPECT_TRUE(remove_file(tmp_.file("f")));
}

// The open hook runs once, at the next open of a path, and what it swaps in is what opens.
TEST_F(FsDirectoryTest, TheOpenHookRacesTheNextOpenOnly) {
  // The hook is a captureless lambda passed as a function pointer; static storage lets it use the
  // path without a capture.
  static std::string target;
  target = tmp_.write("f", "old");
  tmp_.write("other", "new!");
  fs_testing::before_next_open(
      [](void*) { std::filesystem::rename(std::filesystem::path(target).parent_path() / "other", target); }, nullptr);
  // The identity is taken after the hook is set but before the open; a look at the path does not
  // trigger the hook.
  const auto before = lstat_identity(target);
  auto opened = open_read(target, Follow::NoLinks);
  ASSERT_TRUE(before && opened);
  // Both files existed at the same time, so their inodes must differ. The size of 4 confirms that
  // "new!" was opened, not "old".
  EXPECT_NE(fstat_identity(*opened)->inode, before->inode);
  EXPECT_EQ(fstat_identity(*opened)->size, 4u);
  auto again = open_read(target, Follow::NoLinks);  // the hook is spent
  EXPECT_EQ(fstat_identity(*again)->inode, fstat_identity(*opened)->inode);
}

// Removing a tree never leaves it by a link: links are unlinked, their targets (a file and
// a directory outside) survive; a directory swapped in under the name is left alone.
TEST_F(FsDirectoryTest, TreeRemovalFollowsNoLinkAndOnlyRemovesTheDirectoryItWasGiven) {
  tmp_.write("outside/keep.txt", "precious");
  tmp_.write("outside/dir/inner", "also");
  tmp_.write("tree/000000.f32", "12345678");
  tmp_.write("tree/sub/deeper/x", "1");
  ASSERT_EQ(::symlink(tmp_.file("outside/keep.txt").c_str(), tmp_.file("tree/link-file").c_str()), 0);
  ASSERT_EQ(::symlink(tmp_.file("outside/dir").c_str(), tmp_.file("tree/sub/link-dir").c_str()), 0);
  ASSERT_EQ(::symlink("missing", tmp_.file("tree/dangling").c_str()), 0);
  // Removal takes the identity seen earlier along with the path, so it can tell whether the name
  // still means the same directory.
  const FileIdentity tree = lstat_identity(tmp_.file("tree")).value();
  ASSERT_TRUE(remove_tree_nofollow(tmp_.file("tree"), tree));
  // symlink_status does not follow links, so a link left at this name would also count as
  // existing.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(tmp_.file("tree"))));
  EXPECT_TRUE(std::filesystem::is_regular_file(tmp_.file("outside/keep.txt")));
  EXPECT_TRUE(std::filesystem::is_regular_file(tmp_.file("outside/dir/inner")));

  // Another directory under the same name, a link to the original, a file: all refused, all kept.
  tmp_.write("other/a", "1");
  const FileIdentity other = lstat_identity(tmp_.file("other")).value();
  tmp_.write("swapped/a", "1");
  // The path holds "swapped" while the identity belongs to "other"; the mismatch must be found
  // before an entry is removed.
  auto refused = remove_tree_nofollow(tmp_.file("swapped"), other);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, IoErrorKind::InvalidData);
  EXPECT_TRUE(std::filesystem::exists(tmp_.file("swapped/a")));
  ASSERT_EQ(::symlink(tmp_.file("other").c_str(), tmp_.file("via-link").c_str()), 0);
  // The link leads to the very directory the identity describes and is still refused, because the
  // path itself is a link.
  EXPECT_EQ(remove_tree_nofollow(tmp_.file("via-link"), other).error().kind, IoErrorKind::InvalidData);
  EXPECT_TRUE(std::filesystem::exists(tmp_.file("other/a")));
  EXPECT_EQ(remove_tree_nofollow(tmp_.file("other/a"), other).error().kind, IoErrorKind::InvalidData);
  EXPECT_EQ(remove_tree_nofollow(tmp_.file("gone"), other).error().kind, IoErrorKind::NotFound);
  EXPECT_EQ(remove_tree_nofollow(std::string("a\0b", 3), other).error().kind, IoErrorKind::InvalidInput);
}

TEST_F(FsDirectoryTest, TreeRemovalStopsAtTheFirstFailureAndBoundsItsDepth) {
  tmp_.write("tree/a", "1");
  tmp_.write("tree/b", "2");
  const FileIdentity tree = lstat_identity(tmp_.file("tree")).value();
  // One removal succeeds and the second fails. Which file goes first depends on directory order,
  // so only the number of remaining entries is checked.
  fs_testing::fail_after(FsOp::Remove, 1, EACCES);
  auto failed = remove_tree_nofollow(tmp_.file("tree"), tree);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, IoErrorKind::PermissionDenied);
  EXPECT_TRUE(std::filesystem::is_directory(tmp_.file("tree")));
  EXPECT_EQ(list_directory(tmp_.file("tree")).value().size(), 1U);
  // The directory kept its identity through the failed attempt, so the same call can be repeated
  // to finish the job.
  ASSERT_TRUE(remove_tree_nofollow(tmp_.file("tree"), tree));

  std::string deep = "deep";
  // Seventy nested levels exceed the depth that removal accepts; it gives up with FilesystemLoop
  // and the top directory remains.
  for (int i = 0; i < 70; ++i) deep += "/d";
  std::filesystem::create_directories(tmp_.file(deep));
  const FileIdentity top = lstat_identity(tmp_.file("deep")).value();
  EXPECT_EQ(remove_tree_nofollow(tmp_.file("deep"), top).error().kind, IoErrorKind::FilesystemLoop);
  EXPECT_TRUE(std::filesystem::is_directory(tmp_.file("deep")));
}

}  // namespace
}  // namespace quarvel
