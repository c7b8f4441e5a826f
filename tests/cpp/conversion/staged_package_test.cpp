/*
 * Exercises a package file that is staged in a directory, filled, checked for length, reopened
 * through the strict reader and removed together with the value that owns it. Bytes arrive either
 * through push, which counts them, or through a cloned descriptor, after which the count must be
 * set by hand. Finish compares that count and the size on disk with the expected length, and the
 * strict reader then judges the content. Injected system call failures check that each error names
 * its profile and its cause.
 */
#include "campaign/package_admission/staged_package.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "format/identity.hpp"
#include "format/package_builder.hpp"
#include "support/error_text.hpp"
#include "support/fs_faults.hpp"
#include "support/temp_dir.hpp"

namespace quarvel {
namespace {

using testing::error_text;
namespace fs = std::filesystem;

// The seed fixes the content, so a failure can be repeated. Of the two widths, 256 is a multiple
// of the 128 passed with it and 100 is smaller than 128, so both a full and a partial width are
// written.
testing::WrittenPackage small_package(DravV2Codec codec, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<testing::TestTensor> tensors;
  tensors.push_back(testing::random_tensor("a.weight", {4, 256}, 128, rng));
  tensors.push_back(testing::random_tensor("b.weight", {3, 100}, 128, rng));
  return testing::write_package(codec, tensors);
}

// Hashes the bytes held in memory, which gives the identity reported by the reader something to be
// compared with that did not come from the file.
PackageId package_id_of(std::span<const std::uint8_t> bytes) {
  PackageHasher hasher;
  hasher.update(bytes);
  return hasher.finalize();
}

std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  return out;
}

class StagedPackageTest : public ::testing::Test {
 protected:
  // Clears faults that a test armed and did not reach, so they cannot strike the next one.
  void TearDown() override { fs_testing::reset(); }
  Result<StagedPackage, Qwen36PackageAdmissionError> make(DravV2Profile profile = DravV2Profile::CompactV1) {
    return StagedPackage::empty(dir_.path(), "drav-v2-compact.package", profile);
  }
  testing::TempDir dir_;
};

TEST_F(StagedPackageTest, PushedPackageReopensStrictlyAndGoesWithTheValue) {
  const auto written = small_package(DravV2Codec::B3, 1);
  std::string path;
  {
    auto staged = make();
    ASSERT_TRUE(staged) << staged.error().message();
    path = staged->path();
    const std::string name = fs::path(path).filename().string();
    // The process id follows the requested name, and a further part follows the second dot, so the
    // final path has to be taken from path() and cannot be built from the name.
    EXPECT_TRUE(name.starts_with("drav-v2-compact.package." + std::to_string(::getpid()) + ".")) << name;
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::owner_write, fs::perms::owner_write);
    // Pushed in uneven pieces: the count is the sum, the file the concatenation.
    const std::span<const std::uint8_t> all(written.bytes);
    ASSERT_TRUE(staged->push(all.first(7)));
    // An empty piece in the middle must succeed and leave both the count and the file position
    // unchanged.
    ASSERT_TRUE(staged->push(all.subspan(7, 0)));
    ASSERT_TRUE(staged->push(all.subspan(7)));
    EXPECT_EQ(staged->byte_count(), written.bytes.size());
    ASSERT_TRUE(staged->finish(written.bytes.size()));
    // The second pass shows that a reader does not use up the staged file: each call to
    // strict_reader must begin at the first byte again.
    for (int pass = 0; pass < 2; ++pass) {
      auto reader = staged->strict_reader();
      ASSERT_TRUE(reader) << reader.error().message();
      EXPECT_EQ(reader->package_id(), package_id_of(written.bytes));
      EXPECT_EQ(reader->package_ledger(), written.ledger);
      EXPECT_EQ(reader->codec(), DravV2Codec::B3);
      EXPECT_TRUE(reader->verify_unchanged());
    }
    EXPECT_TRUE(fs::exists(path));
  }
  // Leaving the block destroyed the value, and the file went with it. The directory must also be
  // empty, so no helper file may stay behind.
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(entries(dir_.path()).empty());
}

TEST_F(StagedPackageTest, WriterGoesThroughACloneAndTheStagedDescriptorStays) {
  auto staged = make(DravV2Profile::NearLosslessV1);
  ASSERT_TRUE(staged);
  auto clone = staged->clone_file();
  ASSERT_TRUE(clone) << clone.error().message();
  // The clone must be a descriptor of its own above the three standard streams, and closed on exec
  // so that a child process does not inherit it.
  EXPECT_GE(clone->fd(), 3);
  EXPECT_NE(clone->fd(), staged->file().fd());
  EXPECT_TRUE(::fcntl(clone->fd(), F_GETFD) & FD_CLOEXEC);

  std::mt19937_64 rng(5);
  const auto tensor = testing::random_tensor("t", {2, 256}, 128, rng);
  std::vector<std::uint8_t> counts;
  // The plan needs the size of every tile before the first tile is pushed, so the sizes are
  // collected in the same order in which the tiles are written below.
  for (const auto& tile : tensor.tiles) counts.push_back(static_cast<std::uint8_t>(tile.size()));
  auto plan = DravV2PackageStreamPlan::create(
      DravV2Codec::D2, {DravV2StreamTensorSpec{tensor.transform, tensor.name, tensor.shape, 128}}, counts);
  ASSERT_TRUE(plan);
  // The clone gives up its descriptor to the writer, which from here on is responsible for closing
  // it.
  auto writer = DravV2PackageStreamWriter::create(FileWriter(clone->release()), std::move(*plan));
  ASSERT_TRUE(writer) << writer.error().message();
  for (const auto& tile : tensor.tiles) ASSERT_TRUE(writer->push_planes(tile));
  auto done = std::move(*writer).finish();
  ASSERT_TRUE(done) << done.error().message();
  const std::uint64_t length = *done->second.end_offset();
  { auto closing = std::move(done->second); }  // the writer's descriptor goes; the staged one stays

  // What went through the clone was not counted by push, so the count is set from the writer's end
  // offset. Without this finish would compare the expected length with a count that knows nothing
  // of the written bytes.
  staged->set_byte_count(length);
  ASSERT_TRUE(staged->finish(length)) << staged->finish(length).error().message();
  auto reader = staged->strict_reader();
  ASSERT_TRUE(reader) << reader.error().message();
  EXPECT_EQ(reader->package_ledger(), done->first);
}

TEST_F(StagedPackageTest, FinishComparesTheCountBeforeItAsksForTheSize) {
  auto staged = make();
  ASSERT_TRUE(staged);
  ASSERT_TRUE(staged->push(std::vector<std::uint8_t>(100, 7)));
  // An armed status failure is never reached when the count already differs.
  fs_testing::fail_after(FsOp::Stat, 0, EIO);
  EXPECT_EQ(error_text(staged->finish(99)),
            "package admission failed: Qwen3.6 workspace mismatches selected package staged length");
  EXPECT_EQ(error_text(staged->finish(100)), "CompactV1 package source failed: uncategorized error");
  fs_testing::reset();
  EXPECT_TRUE(staged->finish(100));
}

TEST_F(StagedPackageTest, FinishRefusesAFileAnotherWriterExtended) {
  auto staged = make(DravV2Profile::NearLosslessV1);
  ASSERT_TRUE(staged);
  ASSERT_TRUE(staged->push(std::vector<std::uint8_t>(64, 1)));
  // The count and the expected length are both 64, but the file now has 65 bytes. This can be
  // noticed only by asking for the size of the file itself.
  std::ofstream(staged->path(), std::ios::binary | std::ios::app) << 'x';
  EXPECT_EQ(error_text(staged->finish(64)),
            "package admission failed: Qwen3.6 workspace mismatches selected package staged length");
}

TEST_F(StagedPackageTest, FailingCallsNameTheProfileAndTheKind) {
  auto staged = make(DravV2Profile::NearLosslessV1);
  ASSERT_TRUE(staged);
  const std::vector<std::uint8_t> bytes(10, 3);
  // A row gives the operation, the number of calls to let through, the error number and the full
  // message expected for it.
  const testing::FsFault writes[] = {
      {FsOp::Write, 0, ENOSPC, "NearLosslessV1 package source failed: no storage space"},
  };
  testing::expect_each_fault(writes, [&] { return staged->push(bytes); });
  EXPECT_EQ(staged->byte_count(), 0u);  // a failed write counts nothing
  const testing::FsFault syncs[] = {
      {FsOp::Sync, 0, EIO, "NearLosslessV1 package source failed: uncategorized error"},
  };
  // The length 0 is right here because the failed write added nothing to the count, so finish
  // passes its first comparison and gets as far as the sync.
  testing::expect_each_fault(syncs, [&] { return staged->finish(0); });
  const testing::FsFault opens[] = {
      {FsOp::Open, 0, EMFILE, "NearLosslessV1 package source failed: too many open files"},
  };
  testing::expect_each_fault(opens, [&] { return staged->clone_file(); });
  // A failed open is reported as a source failure, but once the file is open the package reader
  // takes over and its errors come as admission failures. It seeks to the end first and then back
  // to the start, hence the skips 0 and 1.
  const testing::FsFault reads[] = {
      {FsOp::Open, 0, EMFILE, "NearLosslessV1 package source failed: too many open files"},
      {FsOp::Seek, 0, EIO,
       "NearLosslessV1 package admission failed: DRAV V2 package seek source end: Input/output error (os error 5)"},
      {FsOp::Seek, 1, EIO,
       "NearLosslessV1 package admission failed: DRAV V2 package seek source start: Input/output error (os error 5)"},
  };
  testing::expect_each_fault(reads, [&] { return staged->strict_reader(); });
}

TEST_F(StagedPackageTest, TrailingBytesAreTheProfilesReadFailureAndTheFileStillGoes) {
  auto written = small_package(DravV2Codec::S34, 2);
  // The extra byte is part of the pushed data and of the expected length, so finish accepts the
  // file. The strict reader is what refuses it, as it parses the package and finds more bytes than
  // the package has.
  written.bytes.push_back(0);
  std::string path;
  {
    auto staged = make(DravV2Profile::NearLosslessV1);
    ASSERT_TRUE(staged);
    path = staged->path();
    ASSERT_TRUE(staged->push(written.bytes));
    ASSERT_TRUE(staged->finish(written.bytes.size()));
    const std::string text = error_text(staged->strict_reader());
    EXPECT_TRUE(text.starts_with("NearLosslessV1 package admission failed: ")) << text;
  }
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(StagedPackageTest, DroppingAfterTheFileWasRemovedIsQuiet) {
  auto staged = make();
  ASSERT_TRUE(staged);
  // The file is gone before its owner is. Destroying the moved value below then finds nothing to
  // remove and must neither throw nor leave anything in the directory.
  fs::remove(staged->path());
  { auto gone = std::move(*staged); }
  EXPECT_TRUE(entries(dir_.path()).empty());
}

TEST_F(StagedPackageTest, CreationFailureIsTheStoresAndBindingHappensOnce) {
  // The parent directory does not exist, so creating the file fails. The message comes from the
  // tensor store and carries no profile name, unlike the failures after creation.
  auto missing = StagedPackage::empty((fs::path(dir_.path()) / "absent").string(), "p", DravV2Profile::CompactV1);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(error_text(missing).starts_with("package admission failed: Qwen3.6 tensor store failed: "))
      << error_text(missing);

  auto staged = make();
  ASSERT_TRUE(staged);
  EXPECT_FALSE(staged->bound_identity());
  const PackageId a = package_id_of(std::vector<std::uint8_t>{1});
  const PackageId b = package_id_of(std::vector<std::uint8_t>{2});
  // Binding the same identity again is allowed, while a different one is refused and leaves the
  // first in place, as the last check confirms.
  ASSERT_TRUE(staged->bind(a));
  ASSERT_TRUE(staged->bind(a));
  EXPECT_EQ(error_text(staged->bind(b)),
            "package admission failed: Qwen3.6 workspace mismatches selected package identity");
  EXPECT_EQ(*staged->bound_identity(), a);
}

// Errors made by source, read and stream begin with the profile and the stage that failed,
// followed by the text of the cause. An error converted from the workspace's own type has no
// profile and gets the general prefix.
TEST(PackageAdmissionError, MessagesWrapTheirCauses) {
  EXPECT_EQ(Qwen36PackageAdmissionError::source(DravV2Profile::CompactV1, IoErrorKind::NotFound).message(),
            "CompactV1 package source failed: entity not found");
  EXPECT_EQ(Qwen36PackageAdmissionError::read(DravV2Profile::NearLosslessV1, DravV2PackageReadError::package_changed())
                .message(),
            "NearLosslessV1 package admission failed: DRAV V2 package bytes changed after validation");
  EXPECT_EQ(Qwen36PackageAdmissionError::stream(DravV2Profile::CompactV1, DravV2PackageStreamError::extra_tiles())
                .message(),
            "CompactV1 package materialization failed: streamed DRAV V2 source has extra tiles");
  EXPECT_EQ(Qwen36PackageAdmissionError(Qwen36TensorWorkError::overflow("selected package bytes")).message(),
            "package admission failed: Qwen3.6 selected package bytes overflow");
}

}  // namespace
}  // namespace quarvel
