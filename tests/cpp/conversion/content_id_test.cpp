/*
 * Holds the identity that ContentId gives a file or a directory tree to digests worked out without
 * it: b3sum for single files, a small Python program for trees. A file and a tree are hashed under
 * different contexts, and a tree hashes a tag followed by the framed path and content of its
 * regular files. Other tests feed it links, pipes, odd names and entries that change under it, and
 * compare the exact error text. Hooks and faults in the file system layer are process-wide state,
 * armed just before the call under test.
 */
#include "store/content_id/content_id.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "format/contexts.hpp"
#include "platform/fs.hpp"
#include "store_fixture.hpp"
#include "support/error_text.hpp"
#include "support/external.hpp"
#include "support/fs_faults.hpp"
#include "support/temp_dir.hpp"

namespace quarvel {
namespace {

using testing::error_text;

// The stream is a temporary, so it is closed and the bytes are in the file before the function
// returns. The hooks below rely on that: the read that follows them must see the longer file.
void append_to(const std::string& path, std::string_view text) {
  std::ofstream(path, std::ios::binary | std::ios::app) << text;
}

std::optional<std::string> b3sum_derive(std::string_view context, const std::string& path) {
  auto out = testing::run_command({"b3sum", "--no-names", "--derive-key", std::string(context), path});
  if (!out) return std::nullopt;
  return testing::first_word(*out);
}

// The tree stream, built again in Python from nothing but the layout of the format: the tag,
// then per regular file in bytewise path order its u64 path length, path, u64 size, content.
constexpr const char* kPythonTree = R"(
import os, struct, sys, blake3
root, context = os.fsencode(sys.argv[1]), sys.argv[2]
files = []
for top, dirs, names in os.walk(root):
    for n in names:
        full = os.path.join(top, n)
        files.append((os.path.relpath(full, root), full))
files.sort()
h = blake3.blake3(derive_key_context=context)
h.update(b"QDTREE\x00\x01")
for rel, full in files:
    data = open(full, "rb").read()
    h.update(struct.pack("<Q", len(rel)) + rel + struct.pack("<Q", len(data)) + data)
print(h.hexdigest())
)";

class ContentIdTest : public ::testing::Test {
 protected:
  // A hook armed by a test that ends early would otherwise fire in the next test's first open or
  // read.
  void TearDown() override { fs_testing::reset(); }
  testing::TempDir dir_;
};

TEST_F(ContentIdTest, TextAndDebugForms) {
  const ContentId zero;
  EXPECT_EQ(zero.to_string(), "qdc1_" + std::string(64, '0'));
  Digest32 d{};
  // Bytes run 7, 15, 23, 31 up to 31 * 8 + 7 = 255, the largest that fits, so the hex starts
  // 070f171f. The full text is 5 characters of prefix and 64 of hex, 69 in all.
  for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<std::uint8_t>(i * 8 + 7);
  const ContentId id(d);
  EXPECT_EQ(id.to_string().size(), 69u);
  EXPECT_EQ(id.to_string().substr(0, 13), "qdc1_070f171f");
  EXPECT_EQ(fmt::format("{}", id), id.to_string());
  EXPECT_EQ(id.debug().substr(0, 20), "ContentId([7, 15, 23");
  EXPECT_EQ(id.debug().substr(id.debug().size() - 5), "255])");
  EXPECT_NE(id, zero);
  EXPECT_EQ(ContentId(d), id);
}

// Sizes on both sides of BLAKE3's chunk and of the 64 KiB read size.
TEST_F(ContentIdTest, FileIdentityEqualsBytesAndB3sum) {
  if (!testing::run_command({"b3sum", "--version"})) GTEST_SKIP() << "b3sum not installed";
  // The last size, 196613, is three full 64 KiB reads and a tail of 5 bytes; size 0 covers a file
  // that yields no content at all.
  for (const std::size_t n : {0, 1, 1023, 1024, 1025, 65535, 65536, 65537, 3 * 65536 + 5}) {
    const auto bytes = testing::pattern(n, static_cast<std::uint32_t>(n));
    const std::string path = dir_.write(fmt::format("f{}", n), bytes);
    const auto from_path = ContentId::from_path(path);
    ASSERT_TRUE(from_path) << from_path.error().message();
    EXPECT_EQ(*from_path, ContentId::of_bytes(bytes)) << n;
    // When b3sum gives no output the left side becomes "qdc1_?", so a failed command shows up as a
    // mismatch for that size instead of being passed over.
    EXPECT_EQ("qdc1_" + b3sum_derive(contexts::kContentId, path).value_or("?"), from_path->to_string()) << n;
  }
}

TEST_F(ContentIdTest, TreeIdentityEqualsAnIndependentPythonStream) {
  // "a.b" sorts before "a/b" (0x2E < 0x2F), and multi-byte UTF-8 after ASCII.
  dir_.write("t/a.b", "dot");
  // A walk that sorts names one directory at a time would visit directory "a", and with it "a/b",
  // before "a.b". The order has to come from whole relative paths, and this pair tells the two
  // apart.
  dir_.write("t/a/b", "slash");
  // 70000 bytes is more than one 64 KiB read, so the content of a tree file is also hashed across
  // a read boundary.
  dir_.write("t/a/c/d", testing::pattern(70000, 3));
  dir_.write("t/\xc3\xa9t\xc3\xa9", "utf-8 name");
  // An empty file still adds its path length, path and a size of zero, unlike the empty
  // directories made next, which add nothing.
  dir_.write("t/z", "");
  dir_.mkdir("t/empty/deeper");
  const auto ours = ContentId::from_path(dir_.file("t"));
  ASSERT_TRUE(ours) << ours.error().message();
  const auto python =
      testing::run_command({testing::test_python(), "-c", kPythonTree, dir_.file("t"), std::string(contexts::kContentTree)});
  ASSERT_TRUE(python) << "python with blake3 failed";
  EXPECT_EQ(ours->to_string(), "qdc1_" + testing::first_word(*python));
  // A trailing separator names the same tree.
  EXPECT_EQ(ContentId::from_path(dir_.file("t") + "/"), ours);
}

TEST_F(ContentIdTest, EmptyDirectoriesAddNothing) {
  dir_.mkdir("empty");
  dir_.mkdir("nested/a/b");
  dir_.mkdir("nested/c");
  const Digest32 tag_only = [] {
    Blake3Hasher h = Blake3Hasher::derive_key(contexts::kContentTree);
    // The length is given by hand because the tag holds a NUL as its seventh byte; built from the
    // bare literal, the view would stop after "QDTREE".
    h.update(std::string_view("QDTREE\0\x01", 8));
    return h.finalize();
  }();
  EXPECT_EQ(ContentId::from_path(dir_.file("empty")), ContentId(tag_only));
  EXPECT_EQ(ContentId::from_path(dir_.file("nested")), ContentId(tag_only));
  // Both trees hold the file under the relative path "f", so equal identities also show that the
  // root's own name is not hashed.
  dir_.write("x/f", "same");
  dir_.write("y/f", "same");
  dir_.mkdir("y/extra/empty");
  EXPECT_EQ(ContentId::from_path(dir_.file("x")), ContentId::from_path(dir_.file("y")));
  // A tree is not the file it holds.
  EXPECT_NE(ContentId::from_path(dir_.file("x")), ContentId::from_path(dir_.file("x/f")));
}

TEST_F(ContentIdTest, LinksAndSpecialFilesAreRefused) {
  dir_.write("t/file", "x");
  // The target is a regular file inside the same tree, so the refusal depends on the entry being a
  // link and not on where it leads.
  ASSERT_EQ(::symlink("file", dir_.file("t/inner-link").c_str()), 0);
  ASSERT_EQ(::symlink(dir_.file("t").c_str(), dir_.file("root-link").c_str()), 0);
  EXPECT_EQ(error_text(ContentId::from_path(dir_.file("t"))), "invalid content tree symlink");
  // The tree behind this link holds inner-link, yet the error is about the path type: the root is
  // judged before anything below it is walked.
  EXPECT_EQ(error_text(ContentId::from_path(dir_.file("root-link"))), "invalid content path type");
  dir_.write("u/file", "x");
  // Opening a pipe for reading normally blocks until a writer comes, and there is none here. A
  // refusal that came only after such an open would hang the test.
  ASSERT_EQ(::mkfifo(dir_.file("u/fifo").c_str(), 0600), 0);
  EXPECT_EQ(error_text(ContentId::from_path(dir_.file("u"))), "invalid content tree entry type");
  EXPECT_EQ(error_text(ContentId::from_path(dir_.file("u/fifo"))), "invalid content path type");
  EXPECT_EQ(error_text(ContentId::from_path(dir_.file("missing"))), "inspect content path failed: NotFound");
}

TEST_F(ContentIdTest, NonUtf8ComponentsMatterOnlyWhenTheyKeyAFile) {
  // The directory holds no file yet, so its name never becomes part of a hashed path and the tree
  // is accepted.
  dir_.mkdir("t/\xff");
  ASSERT_TRUE(ContentId::from_path(dir_.file("t")));
  dir_.write("t/\xff/f", "x");
  EXPECT_EQ(error_text(ContentId::from_path(dir_.file("t"))), "invalid content tree path encoding");
  // A single file is named by the caller, not keyed by its name.
  EXPECT_TRUE(ContentId::from_path(dir_.file("t/\xff/f")));
}

TEST_F(ContentIdTest, ATreeFileThatGrowsWhileHashedIsRefused) {
  dir_.write("t/f", testing::pattern(1000, 1));
  // Static because the hook is a plain function pointer: its lambda cannot capture, so it can only
  // reach the path through storage that outlives the call.
  static std::string grow_path;
  grow_path = dir_.file("t/f");
  // The size is taken from the open file; the hook appends before the first read.
  fs_testing::before_next_read([](void*) { append_to(grow_path, "more"); }, nullptr);
  // The frame has already promised 1000 bytes when the file grows to 1004; hashing either length
  // under that size would describe a file that never existed as such.
  EXPECT_EQ(error_text(ContentId::from_path(dir_.file("t"))), "invalid content changed while hashing");
  // A single file has no size to hold it to: it is whatever was read.
  fs_testing::before_next_read([](void*) { append_to(grow_path, "more"); }, nullptr);
  const auto single = ContentId::from_path(grow_path);
  ASSERT_TRUE(single);
}

// Between the inspection and the open an entry may be swapped: for a link out of the tree, a
// pipe that would block the walk, or another file. None of them is hashed.
TEST_F(ContentIdTest, AnEntrySwappedBeforeItsOpenIsNeverHashed) {
  // The members tree and single hold the expected error when the walk starts at the directory and
  // when the file itself is named.
  struct Swap {
    const char* name;
    void (*make)(const std::string& at, const std::string& outside);
    std::string tree;
    std::string single;
  };
  const Swap swaps[] = {
      {"symlink",
       [](const std::string& at, const std::string& outside) {
         std::filesystem::remove(at);
         ::symlink(outside.c_str(), at.c_str());
       },
       "open tree content failed: FilesystemLoop", "open content failed: FilesystemLoop"},
      {"fifo",
       [](const std::string& at, const std::string&) {
         std::filesystem::remove(at);
         ::mkfifo(at.c_str(), 0600);
       },
       "invalid content changed while hashing", "invalid content changed while hashing"},
      {"other file",
       // Made before the old one goes, so the inode number cannot be reused.
       [](const std::string& at, const std::string& outside) {
         std::filesystem::copy_file(outside, at + ".new");
         std::filesystem::rename(at + ".new", at);
       },
       "invalid content changed while hashing", "invalid content changed while hashing"},
  };
  static const Swap* current;
  static std::string victim, outside;
  // "secret" and "inside" are both 6 bytes long, so a size check alone could not notice the swap
  // for the other file.
  outside = dir_.write("outside", "secret");
  for (const Swap& s : swaps) {
    current = &s;
    for (const bool tree : {true, false}) {
      // Written afresh each round, since the hook of the round before replaced the file.
      victim = dir_.write("t/f", "inside");
      fs_testing::before_next_open(
          [](void*) { current->make(victim, outside); }, nullptr);
      const auto r = ContentId::from_path(tree ? dir_.file("t") : victim);
      EXPECT_EQ(error_text(r), tree ? s.tree : s.single) << s.name;
      // Removes the link or pipe itself and leaves the target alone. Left in place, the next write
      // to this path could go through the link into the outside file or block on the pipe.
      std::filesystem::remove(victim);
    }
  }
}

TEST_F(ContentIdTest, FailedSystemCallsNameTheirActionAndKind) {
  dir_.write("t/a", "x");
  // Lies beside the tree and not in it, so the walk of "t" meets exactly one entry and the call
  // positions below stay fixed.
  const std::string file = dir_.write("single", "x");
  // The number after the operation picks which call of that kind fails, counted from 0. For Stat,
  // 0 is the root, 1 the listed entry and 2 the file once opened. Adding a file to the tree or a
  // stat to the walk shifts these positions.
  const testing::FsFault tree_faults[] = {
      {FsOp::Stat, 0, EACCES, "inspect content path failed: PermissionDenied"},
      {FsOp::List, 0, EACCES, "read content tree failed: PermissionDenied"},
      {FsOp::List, 1, EIO, "read content tree entry failed: Uncategorized"},
      {FsOp::Stat, 1, ENOENT, "inspect content tree entry failed: NotFound"},
      {FsOp::Open, 0, EMFILE, "open tree content failed: TooManyOpenFiles"},
      {FsOp::Stat, 2, EIO, "inspect tree content failed: Uncategorized"},
      {FsOp::Read, 0, EACCES, "read tree content failed: PermissionDenied"},
  };
  testing::expect_each_fault(tree_faults, [&] { return ContentId::from_path(dir_.file("t")); });
  const testing::FsFault file_faults[] = {
      {FsOp::Open, 0, ENOENT, "open content failed: NotFound"},
      {FsOp::Read, 0, EIO, "read content failed: Uncategorized"},
  };
  testing::expect_each_fault(file_faults, [&] { return ContentId::from_path(file); });
  // With the faults gone the same tree passes, so the errors above came from the faults and not
  // from the tree.
  EXPECT_TRUE(ContentId::from_path(dir_.file("t")));
}

TEST(DravError, Messages) {
  // An invalid message is built from the subject alone, an I/O message from the action and the
  // error kind. The kind can be given directly or derived from an errno value.
  EXPECT_EQ(DravError::invalid("content path type").message(), "invalid content path type");
  EXPECT_EQ(DravError::io_error("read content", IoError::from_errno(ENOENT)).message(),
            "read content failed: NotFound");
  EXPECT_EQ(DravError::io("open content", IoErrorKind::FilesystemLoop).message(), "open content failed: FilesystemLoop");
}

}  // namespace
}  // namespace quarvel
