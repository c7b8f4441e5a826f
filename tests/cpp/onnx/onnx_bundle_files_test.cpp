/*
 * Tests the file layer of the bundle export on real files in a temporary directory, from bounded
 * reads and handles through exclusive writes and copies to staging, publication and digest texts.
 * Failures are checked mainly by their exact text, which names the step that refused and the
 * reason. fs_testing supplies what a disk will not do on request: it fails a chosen call or runs a
 * callback just before a read, and the fixture clears it after each test. Publication needs an
 * order: resolve the output, stage in its parent, write the files, then rename.
 */
#include "onnx/bundle/onnx_bundle_files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/alloc.hpp"
#include "support/error_text.hpp"
#include "support/external.hpp"
#include "support/temp_dir.hpp"

namespace quarvel {
namespace {

using F = OnnxBundleFiles;
using testing::error_text;
using Bytes = std::vector<std::uint8_t>;
using namespace std::string_literals;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

class BundleFiles : public ::testing::Test {
 protected:
  // Faults and hooks live outside the fixture, so one still armed after an early ASSERT would hit
  // the next test.
  void TearDown() override { fs_testing::reset(); }
  std::string put(std::string_view name, std::string_view bytes) { return dir.write(name, bytes); }
  std::string path(std::string_view name) const { return dir.file(name); }
  // The target need not exist, which is how the dangling links are made. An ASSERT in a helper
  // leaves just the helper, so the calling test goes on after a failure.
  void link(std::string_view target, std::string_view name) const {
    ASSERT_EQ(::symlink(std::string(target).c_str(), path(name).c_str()), 0);
  }

  testing::TempDir dir;
};

TEST_F(BundleFiles, BoundedReadsTakeOnlyOrdinaryFilesWithinTheCeiling) {
  put("ten", "0123456789");
  put("eleven", "0123456789a");
  put("empty", "");
  dir.mkdir("folder");
  link(path("ten"), "link");
  link(path("missing"), "dangling");
  const std::string too_big = "ONNX manifest must be a non-empty ordinary file no larger than 10 bytes";
  // Ten bytes under a ceiling of 10 pass and eleven do not. A link is refused even when it leads
  // to a good file, and a folder gets the same text. Under the largest 64-bit ceiling the empty
  // file is still refused for being empty, so the file is inspected before the ceiling itself is
  // judged. The `s` suffix keeps the zero byte in the path, which would otherwise end at `a`.
  const struct {
    std::string path;
    std::uint64_t ceiling;
    std::string want;  // "<ok>" or the message
  } cases[] = {
      {path("ten"), 10, "<ok>"},
      {path("eleven"), 10, too_big},
      {path("empty"), 10, too_big},
      {path("link"), 10, too_big},
      {path("dangling"), 10, too_big},
      {path("folder"), 10, too_big},
      {path("missing"), 10, "inspect ONNX manifest failed: NotFound"},
      {path("ten/x"), 10, "inspect ONNX manifest failed: NotADirectory"},
      {path("a\0b"s), 10, "inspect ONNX manifest failed: InvalidInput"},
      {path("ten"), std::numeric_limits<std::uint64_t>::max(), "ONNX manifest byte ceiling is too large"},
      {path("empty"), std::numeric_limits<std::uint64_t>::max(),
       "ONNX manifest must be a non-empty ordinary file no larger than 18446744073709551615 bytes"},
  };
  for (const auto& c : cases) {
    auto r = F::read_regular_bounded(c.path, c.ceiling, "ONNX manifest");
    EXPECT_EQ(error_text(r), c.want) << c.path;
    if (r) {
      EXPECT_EQ(*r, bytes_of("0123456789"));
    }
  }
  fs_testing::fail_after(FsOp::Open, 0, EACCES);
  EXPECT_EQ(error_text(F::read_regular_bounded(path("ten"), 10, "language graph")),
            "open language graph failed: PermissionDenied");
  fs_testing::fail_after(FsOp::Read, 0, EIO);
  EXPECT_EQ(error_text(F::read_regular_bounded(path("ten"), 10, "MTP graph")), "read MTP graph failed: Uncategorized");
}

struct Race {
  std::string path;
  std::string other;  // a file renamed over `path`, when set
  long truncate_to = -1;
};
// Changes the file in one of three ways: a replacement name wins over a truncation length, and
// with neither set one byte is appended. The void pointer is the Race itself, which has to live
// until the hook has run.
void race(void* context) {
  auto* r = static_cast<Race*>(context);
  if (!r->other.empty()) {
    std::filesystem::rename(r->other, r->path);
  } else if (r->truncate_to >= 0) {
    std::filesystem::resize_file(r->path, static_cast<std::uintmax_t>(r->truncate_to));
  } else {
    std::ofstream(r->path, std::ios::binary | std::ios::app).put('x');
  }
}

TEST_F(BundleFiles, AFileThatChangesWhileItIsReadIsRefused) {
  for (const bool weights : {false, true}) {
    for (const int kind : {0, 1, 2}) {
      ASSERT_TRUE(dir.clear());
      // Kind 0 sets neither field and so grows the file from 10 to 11 bytes; kind 1 swaps in
      // another file, which a comparison of sizes could not detect; kind 2 cuts it to 4.
      Race r{put("g", "0123456789"), {}, -1};
      if (kind == 1) r.other = put("other", "abcdefghij");  // same length, new inode
      if (kind == 2) r.truncate_to = 4;
      // Armed once the files are in place, so the change falls just before the data is read. The
      // ceiling of 100 leaves room for the growth, so the size limit is not what refuses.
      fs_testing::before_next_read(race, &r);
      EXPECT_EQ(weights ? error_text(F::read_weights_bounded(r.path, 100))
                        : error_text(F::read_regular_bounded(r.path, 100, "language graph")),
                weights ? "external weights changed while reading" : "language graph changed while reading")
          << kind;
    }
  }
}

TEST_F(BundleFiles, HandlesOnExactAndBoundedFiles) {
  put("five", "01234");
  put("empty", "");
  link(path("five"), "link");
  // This open wants an exact size: the five-byte file passes for 5 and is refused for 4. The
  // bounded open further down takes a ceiling instead, and refuses an empty file as well.
  EXPECT_TRUE(F::open_regular_handle(path("five"), 5, "DRAV V2 profile"));
  const std::string exact = "DRAV V2 profile must be an ordinary non-symlink file of exactly 4 bytes";
  EXPECT_EQ(error_text(F::open_regular_handle(path("five"), 4, "DRAV V2 profile")), exact);
  EXPECT_EQ(error_text(F::open_regular_handle(path("link"), 4, "DRAV V2 profile")), exact);
  EXPECT_EQ(error_text(F::open_regular_handle(path("none"), 4, "preserved safetensors")),
            "inspect preserved safetensors failed: NotFound");
  fs_testing::fail_after(FsOp::Open, 0, EMFILE);
  EXPECT_EQ(error_text(F::open_regular_handle(path("five"), 5, "staged external weights")),
            "open staged external weights failed: TooManyOpenFiles");

  // No reset is needed first: the armed fault was spent on the open before this one.
  auto ok = F::open_regular_bounded(path("five"), 5);
  ASSERT_TRUE(ok);
  EXPECT_EQ(fstat_identity(*ok)->size, 5u);
  const std::string bounded = "external weights must be non-empty and no larger than 4 bytes";
  EXPECT_EQ(error_text(F::open_regular_bounded(path("five"), 4)), bounded);
  EXPECT_EQ(error_text(F::open_regular_bounded(path("empty"), 4)), bounded);
  EXPECT_EQ(error_text(F::open_regular_bounded(path("link"), 4)), bounded);
}

// The weight file read whole for what runs over it: the bounded open's rules and texts and
// one buffer aligned for typed reads (a file that changes meanwhile: the test above).
TEST_F(BundleFiles, WeightsAreReadWholeIntoOneAlignedBuffer) {
  put("five", "01234");
  put("empty", "");
  link(path("five"), "link");
  auto ok = F::read_weights_bounded(path("five"), 5);
  ASSERT_TRUE(ok) << error_text(ok);
  EXPECT_EQ(Bytes(ok->bytes().begin(), ok->bytes().end()), bytes_of("01234"));
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(ok->bytes().data()) % 64, 0u);
  const std::string bounded = "external weights must be non-empty and no larger than 4 bytes";
  const struct {
    std::string path;
    std::string want;
  } cases[] = {
      {path("five"), bounded},
      {path("empty"), bounded},
      {path("link"), bounded},
      {path("none"), "inspect external weights failed: NotFound"},
      {path("a\0b"s), "inspect external weights failed: InvalidInput"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_text(F::read_weights_bounded(c.path, 4)), c.want) << c.path;
    EXPECT_EQ(error_text(F::open_regular_bounded(c.path, 4)), c.want) << c.path;  // the same rules
  }
  fs_testing::fail_after(FsOp::Read, 0, EIO);
  EXPECT_EQ(error_text(F::read_weights_bounded(path("five"), 5)), "read external weights failed: Uncategorized");
  alloc_testing::fail_after(0, AllocFailure::AllocatorError);
  EXPECT_EQ(error_text(F::read_weights_bounded(path("five"), 5)), "allocate external weights failed");
  // TearDown resets the file-system hooks but not the allocator's, so this test does it itself.
  alloc_testing::reset();
}

TEST_F(BundleFiles, WritesAreNewWholeAndSynced) {
  const Bytes data = bytes_of("graph bytes");
  ASSERT_TRUE(F::write_sync(path("language.onnx"), data, "language graph"));
  EXPECT_EQ(dir.read("language.onnx"), data);
  // umask can be read only by setting it, so it is set to 0 and put back at once. With a mask of
  // 022 the expected mode is 0666 & ~022, or 0644.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat st;
  ASSERT_EQ(::stat(path("language.onnx").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);

  EXPECT_EQ(error_text(F::write_sync(path("language.onnx"), bytes_of("other"), "language graph")),
            "create staged language graph failed: AlreadyExists");
  EXPECT_EQ(dir.read("language.onnx"), data);
  // A new file must not be made through a link: the dangling name counts as taken, and its target
  // `nowhere` stays absent.
  link(path("nowhere"), "dangling");
  EXPECT_EQ(error_text(F::write_sync(path("dangling"), data, "MTP graph")), "create staged MTP graph failed: AlreadyExists");
  EXPECT_FALSE(std::filesystem::exists(path("nowhere")));

  fs_testing::fail_after(FsOp::Write, 0, ENOSPC);
  EXPECT_EQ(error_text(F::write_sync(path("a"), data, "MTP graph")), "write staged MTP graph failed: StorageFull");
  fs_testing::fail_after(FsOp::Sync, 0, EIO);
  EXPECT_EQ(error_text(F::write_sync(path("b"), data, "MTP graph")), "sync staged MTP graph failed: Uncategorized");
  fs_testing::reset();
  EXPECT_EQ(error_text(F::write_sync(path("c\0"s), data, "ONNX manifest")),
            "create staged ONNX manifest failed: InvalidInput");
}

TEST_F(BundleFiles, CopiesInMemoryAndStreaming) {
  std::string big(20000, '\0');
  // The pattern steps by 31 and repeats after 256 bytes: 7, 38, 69 and so on. Within one period no
  // value occurs twice, so data shifted by less than 256 bytes would differ from the source.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + 7);
  put("src.onnx", big);
  ASSERT_TRUE(F::copy_sync(path("src.onnx"), path("copy.onnx"), 20000, "language graph"));
  EXPECT_EQ(dir.read("copy.onnx"), bytes_of(big));
  EXPECT_EQ(error_text(F::copy_sync(path("src.onnx"), path("copy2.onnx"), 19999, "language graph")),
            "language graph must be a non-empty ordinary file no larger than 19999 bytes");
  EXPECT_EQ(error_text(F::copy_sync(path("src.onnx"), path("copy.onnx"), 20000, "language graph")),
            "create staged language graph failed: AlreadyExists");

  ASSERT_TRUE(F::copy_sync_streaming(path("src.onnx"), path("weights.bin"), 20000, "external weights"));
  EXPECT_EQ(dir.read("weights.bin"), bytes_of(big));
  EXPECT_EQ(error_text(F::copy_sync_streaming(path("src.onnx"), path("w2"), 19999, "external weights")),
            "external weights must be non-empty and no larger than 19999 bytes");
  EXPECT_EQ(error_text(F::copy_sync_streaming(path("none"), path("w2"), 100, "external weights")),
            "inspect external weights failed: NotFound");
  EXPECT_EQ(error_text(F::copy_sync_streaming(path("src.onnx"), path("weights.bin"), 20000, "external weights")),
            "create staged external weights failed: AlreadyExists");
  // A skip of 1 lets the first write through, so this checks a failure in the middle of the copy;
  // the 20000 bytes take at least two writes.
  fs_testing::fail_after(FsOp::Write, 1, ENOSPC);
  EXPECT_EQ(error_text(F::copy_sync_streaming(path("src.onnx"), path("w3"), 20000, "external weights")),
            "copy staged external weights failed: StorageFull");
  fs_testing::fail_after(FsOp::Sync, 0, EIO);
  EXPECT_EQ(error_text(F::copy_sync_streaming(path("src.onnx"), path("w4"), 20000, "external weights")),
            "sync staged external weights failed: Uncategorized");
}

TEST_F(BundleFiles, AStreamedSourceThatChangesIsRefused) {
  for (const int kind : {0, 1, 2}) {
    ASSERT_TRUE(dir.clear());
    Race r{put("weights", std::string(20000, 'w')), {}, -1};
    if (kind == 1) r.other = put("other", std::string(20000, 'o'));
    if (kind == 2) r.truncate_to = 100;
    fs_testing::before_next_read(race, &r);
    EXPECT_EQ(error_text(F::copy_sync_streaming(r.path, path("copy"), 1 << 20, "external weights")),
              "external weights changed while streaming")
        << kind;
  }
}

TEST_F(BundleFiles, CanonicalOutputNamesANewDirectory) {
  dir.mkdir("real");
  link(path("real"), "alias");
  put("real/file", "x");
  link(path("real/nowhere"), "real/dangling");
  // The temporary directory may itself be reached through a link, so the expected paths start from
  // its resolved form.
  auto real = canonicalize(path("real"));
  ASSERT_TRUE(real);
  // The parent is resolved and the last name is added to it, after trailing slashes and `.` parts
  // are dropped. `x/..` is not cancelled as text, so an absent `x` fails the parent. A dangling
  // link counts as an existing output. A path that ends in `..` or in no name cannot name a new
  // directory, and a zero byte is reported by where it stands, in the last name or in the parent.
  const struct {
    std::string in;
    std::string want;  // "<parent>|<output>" or the message
  } cases[] = {
      {path("real/out"), *real + "|" + *real + "/out"},
      {path("real/out/"), *real + "|" + *real + "/out"},
      {path("real/out/."), *real + "|" + *real + "/out"},
      {path("real/out//./"), *real + "|" + *real + "/out"},
      {path("alias/out"), *real + "|" + *real + "/out"},
      {path("real/./x/../out"), "canonicalize output parent failed: NotFound"},
      {path("missing/out"), "canonicalize output parent failed: NotFound"},
      {path("real/file"), "output directory already exists"},
      {path("real/dangling"), "output directory already exists"},
      {path("alias"), "output directory already exists"},
      {"/", "output_dir must name a new directory"},
      {"", "output_dir must name a new directory"},
      {".", "output_dir must name a new directory"},
      {"..", "output_dir must name a new directory"},
      {path("real/.."), "output_dir must name a new directory"},
      {path("real/a\0b"s), "output_dir must name a new directory"},
      {path("re\0al/out"s), "canonicalize output parent failed: InvalidInput"},
  };
  for (const auto& c : cases) {
    auto r = F::canonical_output(c.in);
    EXPECT_EQ(r ? r->parent + "|" + r->output : r.error().message(), c.want) << c.in;
  }
  // A bare name lives in the current directory.
  const auto cwd = std::filesystem::current_path();
  // The current directory belongs to the whole process, so it is put back before the ASSERT, which
  // could otherwise leave the test early inside a directory about to be removed.
  std::filesystem::current_path(*real);
  auto bare = F::canonical_output("out");
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->parent, *real);
  EXPECT_EQ(bare->output, *real + "/out");
}

TEST_F(BundleFiles, StagingNamesAreFreshAndBounded) {
  // The counter is read first because it forms the last part of the name: process 123 with a
  // counter of 5 gives `.quarvel-onnx-stage-123-5`.
  const std::uint64_t before = F::staging_counter();
  auto first = F::create_staging_directory(dir.path());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->path, dir.path() + "/.quarvel-onnx-stage-" + std::to_string(::getpid()) + "-" + std::to_string(before));
  EXPECT_TRUE(std::filesystem::is_directory(first->path));
  EXPECT_TRUE(std::filesystem::is_empty(first->path));
  // Its owner holds the lock file beside it until the value goes.
  ASSERT_TRUE(first->lock.path() == first->path + ".lock" && std::filesystem::exists(first->lock.path()));

  // Every name the next 64 attempts would take already exists.
  const std::uint64_t next = F::staging_counter();
  // Takes the 64 names from next to next + 63, so each attempt meets an existing directory and the
  // call gives up.
  for (std::uint64_t n = next; n < next + 64; ++n) {
    dir.mkdir(".quarvel-onnx-stage-" + std::to_string(::getpid()) + "-" + std::to_string(n));
  }
  EXPECT_EQ(error_text(F::create_staging_directory(dir.path())), "could not allocate a unique staging directory");
  // Failed attempts use up their numbers too, so the next call starts at next + 64, which is free,
  // and succeeds at once.
  EXPECT_EQ(F::staging_counter(), next + 64);
  auto after = F::create_staging_directory(dir.path());
  ASSERT_TRUE(after);
  EXPECT_EQ(after->path,
            dir.path() + "/.quarvel-onnx-stage-" + std::to_string(::getpid()) + "-" + std::to_string(next + 64));
  // Copied first, because the assignment below destroys the staging value, and the lock file goes
  // with it.
  const std::string lock = after->lock.path();
  after = unexpected(OnnxBundleFileError{});
  EXPECT_FALSE(std::filesystem::exists(lock));

  EXPECT_EQ(error_text(F::create_staging_directory(path("missing"))), "create staging directory failed: NotFound");
}

TEST_F(BundleFiles, PublicationNeverReplaces) {
  dir.mkdir("parent");
  auto target = F::canonical_output(path("parent/bundle"));
  ASSERT_TRUE(target);
  // The staging directory is made in the target's parent, so the final rename stays inside one
  // directory.
  auto staging = F::create_staging_directory(target->parent);
  ASSERT_TRUE(staging);
  ASSERT_TRUE(F::write_sync(join_path(staging->path, "a"), bytes_of("a"), "ONNX manifest"));

  // Someone else takes the name after the check: the rename refuses, both stay intact.
  put("parent/bundle/theirs", "t");
  EXPECT_EQ(error_text(F::publish_staging(staging->path, target->parent, target->output)),
            "publish output directory failed: AlreadyExists");
  EXPECT_EQ(dir.read("parent/bundle/theirs"), bytes_of("t"));
  EXPECT_TRUE(std::filesystem::exists(join_path(staging->path, "a")));
  std::filesystem::remove_all(path("parent/bundle"));

  fs_testing::fail_after(FsOp::Rename, 0, EINVAL);
  EXPECT_EQ(error_text(F::publish_staging(staging->path, target->parent, target->output)),
            "publish output directory failed: InvalidInput");
  EXPECT_FALSE(std::filesystem::exists(target->output));

  // A failed sync of the parent comes after the rename: reported, and the bundle is there.
  fs_testing::fail_after(FsOp::Sync, 1, EIO);
  // The first sync is the staging directory's and comes before the rename; the second is the
  // parent's and comes after. Skipping one therefore lets the rename happen and then fails.
  EXPECT_EQ(error_text(F::publish_staging(staging->path, target->parent, target->output)),
            "sync output parent failed: Uncategorized");
  EXPECT_EQ(dir.read("parent/bundle/a"), bytes_of("a"));
  EXPECT_FALSE(std::filesystem::exists(staging->path));

  auto again = F::create_staging_directory(target->parent);
  ASSERT_TRUE(again);
  // Here the first sync fails, before the rename, so the staging directory is still in place and
  // the last publication can use it.
  fs_testing::fail_after(FsOp::Sync, 0, EIO);
  EXPECT_EQ(error_text(F::publish_staging(again->path, target->parent, path("parent/other"))),
            "sync staging directory failed: Uncategorized");
  EXPECT_EQ(error_text(F::publish_staging(path("parent/gone"), target->parent, path("parent/other"))),
            "sync staging directory failed: NotFound");
  ASSERT_TRUE(F::publish_staging(again->path, target->parent, path("parent/other")));
  EXPECT_TRUE(std::filesystem::is_directory(path("parent/other")));
}

TEST_F(BundleFiles, DigestTexts) {
  EXPECT_EQ(F::hex_digest(Blake3Digest{}), std::string(64, '0'));
  Blake3Digest d{};
  // The bytes run 1, 10, 19 and on, written as 01, 0a and 13, so the leading zero of a small byte
  // is checked. From index 29 the sum passes 255 and wraps: 262 becomes 6.
  for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<std::uint8_t>(i * 9 + 1);
  const std::string text = F::hex_digest(d);
  EXPECT_EQ(text.substr(0, 6), "010a13");
  EXPECT_EQ(F::parse_digest(text, "language_blake3").value(), d);
  const std::string bad = "language_blake3 must be 64 lowercase hexadecimal characters";
  std::string upper = text;
  upper[5] = 'A';
  std::string plus = text;
  plus[0] = '+';
  std::string minus = text;
  minus[63] = '-';
  // The accented letter is two bytes, so the text has the right length of 64 and must be refused
  // for its characters.
  std::string accent = text.substr(0, 62) + "\xc3\xa9";
  for (const std::string& t : {text.substr(0, 63), text + "0", upper, plus, minus, accent, std::string()}) {
    auto r = F::parse_digest(t, "language_blake3");
    EXPECT_EQ(error_text(r), bad) << t;
    if (!r) {
      EXPECT_TRUE(r.error().is_argument_fault());
    }
  }
  EXPECT_FALSE(OnnxBundleFileError{OnnxBundleFileError::Kind::Publish}.is_argument_fault());

  const std::string py = testing::test_python();
  // The comparison with the Python implementation needs its module. The skip ends the test here,
  // after the checks above have run.
  if (!testing::run_command({py, "-c", "import blake3"})) GTEST_SKIP() << "Python blake3 not installed";
  const auto out = testing::run_command({py, "-c", "import blake3; print(blake3.blake3(b'quarvel').hexdigest())"});
  ASSERT_TRUE(out);
  EXPECT_EQ(F::hex_digest(blake3_hash(bytes_of("quarvel"))), testing::first_word(*out));
}

}  // namespace
}  // namespace quarvel
