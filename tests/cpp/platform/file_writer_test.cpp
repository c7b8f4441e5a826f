#include "platform/file_writer.hpp"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace quarvel {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A scripted pwrite: each call takes the next step (a byte count to accept, or -errno).
struct Script {
  std::vector<long> steps;
  std::size_t next = 0;
  std::vector<std::pair<off_t, std::size_t>> calls;
};
// The replacement is a plain function with pwrite's signature and no context argument, so it
// reaches the current test's script through this pointer.
Script* g_script = nullptr;

ssize_t scripted_pwrite(int fd, const void* buf, std::size_t count, off_t offset) {
  g_script->calls.emplace_back(offset, count);
  // Once the script is used up, a call accepts up to 2^30 bytes, which here means the whole
  // request.
  const long step = g_script->next < g_script->steps.size() ? g_script->steps[g_script->next++] : 1 << 30;
  if (step < 0) {
    errno = static_cast<int>(-step);
    return -1;
  }
  // A step larger than the request is capped, and a step of 0 becomes a zero-byte write.
  const std::size_t n = std::min<std::size_t>(count, static_cast<std::size_t>(step));
  return ::pwrite(fd, buf, n, offset);
}

class FileWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char path[] = "/tmp/quarvel-writer-XXXXXX";
    fd_ = mkstemp(path);
    ASSERT_GE(fd_, 0);
    path_ = path;
    g_script = &script_;
  }
  void TearDown() override {
    g_script = nullptr;
    unlink(path_.c_str());
  }
  Bytes contents() const {
    // A separate descriptor reads from the start, independent of the writer's position.
    const int fd = ::open(path_.c_str(), O_RDONLY);
    Bytes out(1 << 16);
    const ssize_t n = ::read(fd, out.data(), out.size());
    ::close(fd);
    out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return out;
  }
  int fd_ = -1;
  std::string path_;
  Script script_;
};

TEST_F(FileWriterTest, PositionedWritesLeaveHolesAndAdvance) {
  FileWriter w(fd_);
  ASSERT_TRUE(w.write_all_at(4, Bytes{1, 2, 3}));
  EXPECT_EQ(w.position(), 7u);
  ASSERT_TRUE(w.write_zeros(2));
  w.seek(0);
  ASSERT_TRUE(w.write_all(Bytes{9}));
  // The end offset is the file's size, not the position, which is 1 after the rewrite at the
  // start.
  EXPECT_EQ(*w.end_offset(), 9u);
  EXPECT_EQ(contents(), (Bytes{9, 0, 0, 0, 1, 2, 3, 0, 0}));
  ASSERT_TRUE(w.close());
  EXPECT_FALSE(w.is_open());
}

TEST_F(FileWriterTest, RetriesInterruptedAndShortWrites) {
  // An interrupted call is repeated unchanged, and a short one moves on by what was accepted: 2
  // bytes lead from (10, 6) to (12, 4), 1 more to (13, 3), and the last step covers the rest.
  script_.steps = {-EINTR, 2, -EINTR, 1, 100};
  FileWriter w(fd_, &scripted_pwrite);
  ASSERT_TRUE(w.write_all_at(10, Bytes{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(w.position(), 16u);
  const std::vector<std::pair<off_t, std::size_t>> calls{{10, 6}, {10, 6}, {12, 4}, {12, 4}, {13, 3}};
  EXPECT_EQ(script_.calls, calls);
  Bytes want(10, 0);
  for (std::uint8_t b = 1; b <= 6; ++b) want.push_back(b);
  EXPECT_EQ(contents(), want);
}

TEST_F(FileWriterTest, ZeroByteWriteAndSystemErrorsAreKinds) {
  {
    // After three of eight bytes a write accepts nothing; this must end in an error, as retrying
    // could loop forever.
    script_.steps = {3, 0};
    FileWriter w(fd_, &scripted_pwrite);
    auto r = w.write_all(Bytes(8, 7));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, IoErrorKind::WriteZero);
    EXPECT_EQ(r.error().kind_name(), "WriteZero");
    EXPECT_EQ(r.error().message(), "failed to write whole buffer");
    // The descriptor is released, not closed, because the writers below use it again.
    w.release();
  }
  struct Case {
    int errnum;
    const char* kind;
  };
  for (const Case& c : {Case{ENOSPC, "StorageFull"}, Case{EIO, "Uncategorized"}, Case{EBADF, "Uncategorized"},
                        Case{EDQUOT, "QuotaExceeded"}, Case{EFBIG, "FileTooLarge"}}) {
    // The script is replaced in place, so `g_script` stays valid and the step index starts again
    // at 0.
    script_ = Script{{-c.errnum}, 0, {}};
    FileWriter w(fd_, &scripted_pwrite);
    auto r = w.write_all(Bytes{1});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind_name(), io_error_kind_name(io_error_kind_from_errno(c.errnum)));
    EXPECT_EQ(r.error().os_code, c.errnum);
    EXPECT_EQ(r.error().message(), os_error_text(c.errnum));
    w.release();
  }
  EXPECT_EQ(io_error_kind_name(io_error_kind_from_errno(ENOSPC)), "StorageFull");
}

TEST_F(FileWriterTest, WritingToAPipeIsNotSeekable) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // A pipe has no offsets, so a positioned write fails even though a plain write would work.
  FileWriter w(fds[1]);
  auto r = w.write_all(Bytes{1});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoErrorKind::NotSeekable);
  ::close(fds[0]);
}

TEST_F(FileWriterTest, CreateNewRefusesExistingPathsLinksAndNul) {
  auto existing = FileWriter::create_new(path_);
  ASSERT_FALSE(existing);
  EXPECT_EQ(existing.error().kind, IoErrorKind::AlreadyExists);
  const std::string link = path_ + ".link";
  // The link dangles: following it would create the target, which the access check below rules
  // out.
  ASSERT_EQ(symlink("/tmp/quarvel-no-such-target", link.c_str()), 0);
  auto through_link = FileWriter::create_new(link);
  ASSERT_FALSE(through_link);
  EXPECT_EQ(through_link.error().kind, IoErrorKind::AlreadyExists);
  EXPECT_NE(access("/tmp/quarvel-no-such-target", F_OK), 0);
  unlink(link.c_str());
  // The explicit length keeps the NUL inside the view; a C string would end at "/tmp/a".
  auto nul = FileWriter::create_new(std::string_view("/tmp/a\0b", 8));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().kind, IoErrorKind::InvalidInput);
  EXPECT_EQ(nul.error().message(), "file name contained an unexpected NUL byte");
  const std::string fresh = path_ + ".new";
  auto created = FileWriter::create_new(fresh, 0600);
  ASSERT_TRUE(created);
  ASSERT_TRUE(created->write_all(Bytes{5, 6}));
  EXPECT_EQ(*created->end_offset(), 2u);
  unlink(fresh.c_str());
}

}  // namespace
}  // namespace quarvel
