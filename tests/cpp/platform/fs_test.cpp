/*
 * Runs the file layer against a real temporary directory and checks the error kinds, identities
 * and bytes that come back. Each test gets a fresh fixture, names its entries through path(), and
 * mostly sets up its scene with write_file or a raw system call before it calls the function under
 * test. Failures that a disk seldom gives are armed through fs_testing, which counts calls of one
 * FsOp and fails the chosen one. That arming outlives a fixture, so TearDown clears it.
 */
#include "platform/fs.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace quarvel {
namespace {

class FsTest : public ::testing::Test {
 protected:
  // A test that stops at an ASSERT may leave a failure or a link hook armed, which would then
  // strike in the next test.
  void TearDown() override { fs_testing::reset(); }
  std::string path(std::string_view name) const { return join_path(dir_, name); }
  // Goes through create_new, so writing the same name twice in a test fails instead of
  // overwriting. An ASSERT here returns only from this helper; the calling test runs on with the
  // failure recorded.
  void write_file(std::string_view name, std::string_view bytes) {
    auto f = create_new(path(name), 0644);
    ASSERT_TRUE(f);
    ASSERT_TRUE(write_all(*f, {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}));
  }
  testing::TempDir tmp_;
  // Must stay declared after tmp_: members are initialised in declaration order, and this one
  // reads tmp_.
  std::string dir_ = tmp_.path();
};

TEST_F(FsTest, NulInPathIsRejectedBeforeAnySystemCall) {
  using namespace std::string_literals;
  // The s suffix keeps all three characters; as a plain literal the name would end at the NUL and
  // be just "a".
  const std::string bad = path("a\0b"s);
  // The file x is never made, yet hard_link must report InvalidInput and not NotFound, so a bad
  // second argument has to be caught before the first one is looked up.
  for (auto r : {lstat_identity(bad).error(), open_read(bad, Follow::Links).error(), create_new(bad, 0600).error(),
                 rename_noreplace(bad, path("x")).error(), hard_link(path("x"), bad).error()}) {
    EXPECT_EQ(r.kind, IoErrorKind::InvalidInput);
    EXPECT_EQ(r.message(), "file name contained an unexpected NUL byte");
  }
}

TEST_F(FsTest, CreateNewNeverReplacesAndNoFollowRefusesLinks) {
  write_file("a", "hello");
  auto again = create_new(path("a"), 0644);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind_name(), "AlreadyExists");
  ASSERT_EQ(::symlink(path("a").c_str(), path("link").c_str()), 0);
  auto followed = open_read(path("link"), Follow::Links);
  ASSERT_TRUE(followed);
  auto refused = open_read(path("link"), Follow::NoLinks);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind_name(), "FilesystemLoop");
  // lstat_identity describes the link itself and stat_identity the file it leads to, so the same
  // path gives two different answers.
  EXPECT_TRUE(lstat_identity(path("link"))->is_symlink());
  EXPECT_TRUE(stat_identity(path("link"))->is_regular());
  auto missing = open_read(path("nope"), Follow::Links);
  EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");
}

TEST_F(FsTest, AFifoWhereAFileBelongsDoesNotHangTheOpen) {
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  auto f = open_read(path("fifo"), Follow::Links);  // would block forever without a writer
  ASSERT_TRUE(f);
  // The open succeeds on a FIFO, so a caller that needs a regular file has to ask the identity of
  // what it opened.
  EXPECT_FALSE(fstat_identity(*f)->is_regular());
}

TEST_F(FsTest, IdentityBeforeAndAfterOpenAgreeUntilTheFileChanges) {
  write_file("a", "abc");
  auto before = lstat_identity(path("a"));
  auto f = open_read(path("a"), Follow::NoLinks);
  ASSERT_TRUE(before && f);
  EXPECT_EQ(*fstat_identity(*f), *before);
  ASSERT_EQ(::truncate(path("a").c_str(), 1), 0);
  // Truncating from 3 bytes to 1 changes at least the size, so equality fails although the
  // descriptor still refers to the same inode.
  EXPECT_NE(*fstat_identity(*f), *before);
  // A changed file is still the same node; another file with the same bytes is not.
  EXPECT_TRUE(fstat_identity(*f)->same_node(*before));
  // The file a now holds the single byte "a" as well, so only the node can tell the two apart.
  write_file("b", "a");
  EXPECT_FALSE(lstat_identity(path("b"))->same_node(*before));
}

TEST_F(FsTest, BoundedReadsStopAtTheBufferOrTheEnd) {
  std::string big(200000, 'x');
  // A distinct last byte shows that the later reads end exactly at offset 199999.
  big[199999] = 'y';
  write_file("big", big);
  auto f = open_read(path("big"), Follow::NoLinks);
  std::vector<std::uint8_t> buf(150000);
  EXPECT_EQ(*read_up_to(*f, buf), 150000u);
  // The first read left 200000 - 150000 = 50000 bytes, so this buffer stays half empty; the short
  // count marks the end and is no error.
  std::vector<std::uint8_t> rest(100000);
  EXPECT_EQ(*read_up_to(*f, rest), 50000u);
  EXPECT_EQ(rest[49999], 'y');
  std::vector<std::uint8_t> tail(2);
  // Sequential reading has already reached the end, so this passes only if the offset given is
  // used and not the current position.
  ASSERT_TRUE(read_exact_at(*f, 199998, tail));
  EXPECT_EQ(tail[1], 'y');
  // Three bytes from 199998 would need offset 200000, one past the last; an exact read reports
  // that instead of a short count.
  std::vector<std::uint8_t> past(3);
  EXPECT_EQ(read_exact_at(*f, 199998, past).error().kind, IoErrorKind::UnexpectedEof);
}

TEST_F(FsTest, RenameAndLinkNeverReplace) {
  write_file("a", "1");
  write_file("b", "2");
  EXPECT_EQ(rename_noreplace(path("a"), path("b")).error().kind_name(), "AlreadyExists");
  EXPECT_EQ(hard_link(path("a"), path("b")).error().kind_name(), "AlreadyExists");
  // Both refusals must have left a in place, or this rename would have no source.
  ASSERT_TRUE(rename_noreplace(path("a"), path("c")));
  ASSERT_TRUE(hard_link(path("c"), path("d")));
  EXPECT_EQ(lstat_identity(path("c"))->inode, lstat_identity(path("d"))->inode);
  EXPECT_TRUE(sync_directory(dir_));
}

TEST_F(FsTest, CanonicalizeResolvesLinksAndRefusesWhatIsNotThere) {
  ASSERT_TRUE(make_directory(path("real"), 0755));
  ASSERT_EQ(::symlink(path("real").c_str(), path("link").c_str()), 0);
  auto real = canonicalize(path("real"));
  ASSERT_TRUE(real);
  EXPECT_EQ(real->front(), '/');
  // The link leads to real, whose parent is the test directory, so the path enters link a second
  // time and ends at real again.
  EXPECT_EQ(canonicalize(path("link/../link/.")).value(), *real);
  EXPECT_EQ(canonicalize(path("missing")).error().kind_name(), "NotFound");
  using namespace std::string_literals;
  EXPECT_EQ(canonicalize(path("a\0b"s)).error().kind, IoErrorKind::InvalidInput);
}

TEST_F(FsTest, InjectedFailuresHitTheChosenCall) {
  write_file("a", "abc");
  // The count is how many calls pass first: with 1, the first write goes through and the second
  // reports a full disk. Were all 70000 bytes sent in one call, the failure would not be reached.
  fs_testing::fail_after(FsOp::Write, 1, ENOSPC);
  auto f = create_new(path("w"), 0644);
  std::vector<std::uint8_t> chunk(70000, 1);  // two write calls
  auto r = write_all(*f, chunk);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind_name(), "StorageFull");
  fs_testing::fail_after(FsOp::Sync, 0, EIO);
  EXPECT_EQ(full_sync(*f).error().os_code, EIO);
  // An armed failure is spent once it has struck, so the same sync now succeeds.
  EXPECT_TRUE(full_sync(*f));
  // An interrupted sync is repeated, and the repeat is what counts.
  fs_testing::fail_after(FsOp::Sync, 0, EINTR);
  EXPECT_TRUE(full_sync(*f));
}

TEST_F(FsTest, LinkHookRunsOnceAfterASuccessfulLink) {
  write_file("a", "abc");
  struct Seen {
    std::string path;
    bool existed = false;
    int runs = 0;
  } seen{path("b")};
  // The lambda captures nothing; what it records travels through the context pointer, so seen must
  // outlive the armed hook.
  const auto hook = [](void* c) {
    auto* s = static_cast<Seen*>(c);
    s->existed = lstat_identity(s->path).has_value();
    ++s->runs;
  };
  fs_testing::after_next_link(hook, &seen);
  EXPECT_EQ(hard_link(path("a"), path("a")).error().kind_name(), "AlreadyExists");  // a failed link leaves it armed
  EXPECT_EQ(seen.runs, 0);
  ASSERT_TRUE(hard_link(path("a"), path("b")));
  // A second successful link must not run the hook again, which keeps runs at 1.
  ASSERT_TRUE(hard_link(path("a"), path("c")));
  EXPECT_EQ(seen.runs, 1);
  EXPECT_TRUE(seen.existed);
}

// Tests and benchmarks count the syncs an operation issues: each file or directory sync is
// one, a refused one none.
TEST_F(FsTest, FullSyncsAreCounted) {
  auto f = create_new(path("s"), 0644);
  ASSERT_TRUE(f);
  // Only the difference is compared, because earlier tests in the same process may have synced
  // already.
  const std::uint64_t before = fs_testing::full_sync_count();
  ASSERT_TRUE(full_sync(*f));
  ASSERT_TRUE(sync_directory(dir_));
  fs_testing::fail_after(FsOp::Sync, 0, EIO);
  EXPECT_FALSE(full_sync(*f));
  EXPECT_EQ(fs_testing::full_sync_count() - before, 2u);
}

TEST_F(FsTest, ExclusiveLockIsBusyForASecondDescriptor) {
  write_file("lock", "");
  auto a = open_read(path("lock"), Follow::NoLinks);
  // The lock belongs to the open file and not to the process, so opening the name twice lets one
  // process play both contenders. Sharing one descriptor would show no conflict.
  auto b = open_read(path("lock"), Follow::NoLinks);
  ASSERT_TRUE(lock_exclusive_nonblocking(*a));
  auto busy = lock_exclusive_nonblocking(*b);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().kind_name(), "WouldBlock");
}

TEST_F(FsTest, LockFilesAreCreatedOrOpenedNeverThroughALink) {
  // A fixed mask makes the expected mode certain: 0666 without 022 is 0644. It is put back before
  // the first ASSERT, which could leave the test early.
  const mode_t mask = ::umask(022);
  auto made = open_lock_file(path("made.lock"), 0666);
  ::umask(mask);
  ASSERT_TRUE(made);
  const auto id = fstat_identity(*made);
  EXPECT_TRUE(id->is_regular());
  EXPECT_EQ(id->size, 0u);
  struct stat st;
  ASSERT_EQ(::stat(path("made.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  write_file("kept.lock", "held");
  auto kept = open_lock_file(path("kept.lock"), 0666);
  ASSERT_TRUE(kept);
  EXPECT_EQ(fstat_identity(*kept)->size, 4u);  // opened as it is, never truncated
  // The link dangles on purpose: a creating open that followed it would make the file elsewhere.
  ASSERT_EQ(::symlink(path("elsewhere").c_str(), path("link.lock").c_str()), 0);
  auto linked = open_lock_file(path("link.lock"), 0666);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().kind_name(), "FilesystemLoop");
  EXPECT_FALSE(lstat_identity(path("elsewhere")));  // nothing was created behind the link
  ASSERT_EQ(::mkfifo(path("fifo.lock").c_str(), 0600), 0);
  auto fifo = open_lock_file(path("fifo.lock"), 0666);  // would block without O_NONBLOCK
  ASSERT_TRUE(fifo);
  EXPECT_FALSE(fstat_identity(*fifo)->is_regular());
}

TEST_F(FsTest, UnlockReleasesTheLockForAnotherDescriptor) {
  auto a = open_lock_file(path("l"), 0600);
  auto b = open_lock_file(path("l"), 0600);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(lock_exclusive_nonblocking(*a));
  EXPECT_EQ(lock_exclusive_nonblocking(*b).error().kind_name(), "WouldBlock");
  ASSERT_TRUE(unlock(*a));
  EXPECT_TRUE(lock_exclusive_nonblocking(*b));
  // Unlocking counts as an FsOp::Lock call too, so the same injection reaches both directions.
  fs_testing::fail_after(FsOp::Lock, 0, ENOLCK);
  EXPECT_EQ(unlock(*b).error().os_code, ENOLCK);
  fs_testing::fail_after(FsOp::Lock, 0, ENOLCK);
  EXPECT_EQ(lock_exclusive_nonblocking(*a).error().os_code, ENOLCK);
  fs_testing::fail_after(FsOp::Open, 0, EACCES);
  EXPECT_EQ(open_lock_file(path("l"), 0600).error().kind_name(), "PermissionDenied");
}

TEST_F(FsTest, DirectoryListingHasEveryEntryAndRefusesLinks) {
  write_file("a", "1");
  // The byte 0xff is not valid UTF-8; names must come back byte for byte, without conversion.
  write_file("b\xff", "2");
  ASSERT_TRUE(make_directory(path("sub"), 0755));
  ASSERT_EQ(::symlink("a", path("link").c_str()), 0);
  auto listing = DirectoryReader::open(dir_);
  ASSERT_TRUE(listing);
  std::vector<std::string> names;
  while (true) {
    // The result has two layers: an error fails the test, while a success holding no name means
    // the end of the listing.
    auto next = listing->next();
    ASSERT_TRUE(next);
    if (!*next) break;
    names.push_back(**next);
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b\xff", "link", "sub"}));
  EXPECT_EQ(DirectoryReader::open(path("link")).error().kind_name(), "NotADirectory");
  EXPECT_EQ(DirectoryReader::open(path("a")).error().kind_name(), "NotADirectory");
  EXPECT_EQ(DirectoryReader::open(path("none")).error().kind_name(), "NotFound");
  // Opening the directory is not counted as a Read: the first next() passes and the second fails,
  // although entries remain.
  fs_testing::fail_after(FsOp::Read, 1, EIO);
  auto failing = DirectoryReader::open(dir_);
  ASSERT_TRUE(failing->next());
  EXPECT_EQ(failing->next().error().os_code, EIO);
}

}  // namespace
}  // namespace quarvel
