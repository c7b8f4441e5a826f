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

class FsDirectoryTest : public ::testing::Test {
 protected:
  void TearDown() override { fs_testing::reset(); }
  testing::TempDir tmp_;
};

TEST_F(FsDirectoryTest, ListingNamesEveryEntryButDotAndDotDot) {
  EXPECT_EQ(list_directory(tmp_.path()).value(), std::vector<std::string>{});
  tmp_.write("b", "1");
  tmp_.write("a/inner", "2");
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
  EXPECT_EQ(list_directory(tmp_.file("d\0x"s)).error().error.kind, IoErrorKind::InvalidInput);

  fs_testing::fail_after(FsOp::List, 0, EACCES);
  auto at_open = list_directory(tmp_.file("d"));
  EXPECT_EQ(at_open.error().error.kind, IoErrorKind::PermissionDenied);
  EXPECT_FALSE(at_open.error().at_entry);
  fs_testing::fail_after(FsOp::List, 1, EIO);
  auto at_entry = list_directory(tmp_.file("d"));
  EXPECT_EQ(at_entry.error().error.os_code, EIO);
  EXPECT_TRUE(at_entry.error().at_entry);
  EXPECT_EQ(list_directory(tmp_.file("d")).value(), std::vector<std::string>{"x"});
}

TEST_F(FsDirectoryTest, WorkingDirectoryClockAndProcessId) {
  EXPECT_EQ(current_directory().value(), std::filesystem::current_path().string());
  EXPECT_EQ(process_id(), static_cast<std::uint64_t>(::getpid()));
  // 2020-01-01 in nanoseconds: any real clock of a build machine is past it.
  const unsigned __int128 ns = wall_clock_nanos();
  EXPECT_GT(ns, static_cast<unsigned __int128>(1'577'836'800) * 1'000'000'000u);
  const unsigned __int128 beyond_u64 = (static_cast<unsigned __int128>(7) << 64) | 5;
  fs_testing::pin_wall_clock(beyond_u64);
  EXPECT_TRUE(wall_clock_nanos() == beyond_u64);
  fs_testing::reset();
  EXPECT_TRUE(wall_clock_nanos() >= ns);
}

TEST_F(FsDirectoryTest, InjectedFailuresOfStatRemoveAndMkdir) {
  tmp_.write("f", "1");
  fs_testing::fail_after(FsOp::Stat, 1, EIO);
  ASSERT_TRUE(lstat_identity(tmp_.file("f")));
  EXPECT_EQ(stat_identity(tmp_.file("f")).error().os_code, EIO);
  fs_testing::fail_after(FsOp::Stat, 0, ENOMEM);
  auto f = open_read(tmp_.file("f"), Follow::NoLinks);
  EXPECT_EQ(fstat_identity(*f).error().kind, IoErrorKind::OutOfMemory);
  fs_testing::fail_after(FsOp::Remove, 0, EBUSY);
  EXPECT_EQ(remove_file(tmp_.file("f")).error().kind, IoErrorKind::ResourceBusy);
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
  static std::string target;
  target = tmp_.write("f", "old");
  tmp_.write("other", "new!");
  fs_testing::before_next_open(
      [](void*) { std::filesystem::rename(std::filesystem::path(target).parent_path() / "other", target); }, nullptr);
  const auto before = lstat_identity(target);
  auto opened = open_read(target, Follow::NoLinks);
  ASSERT_TRUE(before && opened);
  EXPECT_NE(fstat_identity(*opened)->inode, before->inode);
  EXPECT_EQ(fstat_identity(*opened)->size, 4u);
  auto again = open_read(target, Follow::NoLinks);  // the hook is spent
  EXPECT_EQ(fstat_identity(*again)->inode, fstat_identity(*opened)->inode);
}

}  // namespace
}  // namespace quarvel
