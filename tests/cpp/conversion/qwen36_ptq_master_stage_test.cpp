// The pieces of the PTQ master stage: the source-weight spool (layout, every failing step,
// removal that follows no link), the checks of a record against its catalog entry, the
// restart input, and the two allocation identities against b3sum.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "campaign/qwen36_ptq/qwen36_ptq_identities.hpp"
#include "campaign/qwen36_ptq/qwen36_ptq_master_stage.hpp"
#include "campaign/qwen36_ptq/qwen36_weight_spool.hpp"
#include "evidence_fixture.hpp"
#include "format/contexts.hpp"
#include "platform/text.hpp"
#include "platform/endian.hpp"
#include "support/error_text.hpp"
#include "support/external.hpp"
#include "support/temp_dir.hpp"

namespace quarvel {
namespace {

using testing::error_text;
using Spool = Qwen36WeightSpool;

// Each test gets its own temporary directory, which stands as the parent under which spools are
// made and in which stray names can be planted beside them.
class WeightSpoolTest : public ::testing::Test {
 protected:
  // The pinned clock and the injected faults sit in fs_testing, outside the fixture, so a test
  // that an ASSERT ends early would hand them on to the next test if they were not cleared here.
  void TearDown() override { fs_testing::reset(); }
  testing::TempDir tmp_;
};

// A file that cannot be opened reads as an empty vector and not as an error, so callers compare
// against contents or a size that is not zero.
std::vector<std::uint8_t> file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Values whose bits a careless conversion would change: signed zeros, a subnormal, the
// extremes, infinities and a NaN with a payload.
std::vector<float> awkward_values() {
  // These cannot be checked with ==, since -0.0f equals 0.0f and a NaN never equals itself; the
  // test compares bit patterns instead. In 0x7fc12345 the top mantissa bit is set, which makes the
  // NaN a quiet one, and the bits below it are the payload that must survive.
  return {0.0f,
          -0.0f,
          1.5f,
          -2.25f,
          std::numeric_limits<float>::denorm_min(),
          std::numeric_limits<float>::max(),
          std::numeric_limits<float>::lowest(),
          std::numeric_limits<float>::infinity(),
          -std::numeric_limits<float>::infinity(),
          std::bit_cast<float>(0x7fc12345u)};
}

TEST_F(WeightSpoolTest, RecordsAreTheCountAndTheLittleEndianValuesAndReadBackBitForBit) {
  // 2^64 + 7 does not fit 64 bits: a name built from a truncated clock would end in -7 and not in
  // -18446744073709551623. The cast comes before the shift because shifting a 64-bit value by 64
  // is undefined.
  fs_testing::pin_wall_clock((static_cast<unsigned __int128>(1) << 64) + 7);
  auto spool = Spool::create(tmp_.path());
  ASSERT_TRUE(spool) << spool.error().message();
  // The nanoseconds print as one 128-bit decimal.
  EXPECT_EQ(spool->path(), tmp_.file(".ptq-weight-spool-" + std::to_string(process_id()) + "-18446744073709551623"));
  struct stat st;
  // lstat does not follow links, so a link to a directory would fail the S_ISDIR check.
  ASSERT_EQ(::lstat(spool->path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));

  const auto values = awkward_values();
  // Read after the spool is made, so that syncs done by create are not counted: the one allowed
  // below belongs to the record alone.
  const std::uint64_t syncs = fs_testing::full_sync_count();
  ASSERT_TRUE(spool->write(3, values));
  EXPECT_EQ(fs_testing::full_sync_count(), syncs + 1);
  const std::string record = spool->path() + "/000003.f32";
  // Ten values give 8 + 4 * 10 = 48 bytes: a 64-bit count, then one 32-bit word for each value,
  // with no padding or trailer.
  std::vector<std::uint8_t> expected(8 + 4 * values.size());
  store_le<std::uint64_t>(expected.data(), values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    store_le<std::uint32_t>(expected.data() + 8 + 4 * i, std::bit_cast<std::uint32_t>(values[i]));
  }
  EXPECT_EQ(file_bytes(record), expected);
  ASSERT_EQ(::stat(record.c_str(), &st), 0);
  // The umask can only be read by setting it, so the lambda sets 0 and puts the old one back at
  // once. With a umask of 022 the expected mode is 0666 & ~022 = 0644.
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~[] { mode_t m = ::umask(0); ::umask(m); return m; }());

  auto back = spool->read(3);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    // Bits and not values are compared, or the NaN would fail against itself and a lost sign on
    // zero would pass.
    EXPECT_EQ(std::bit_cast<std::uint32_t>((*back)[i]), std::bit_cast<std::uint32_t>(values[i])) << i;
  }
  // An empty tensor and one longer than the conversion buffer.
  ASSERT_TRUE(spool->write(0, {}));
  // A record of no values is just its 8-byte header, and reading it gives an empty vector, not an
  // error.
  EXPECT_EQ(spool->read(0).value().size(), 0U);
  std::vector<float> long_values(40000);
  // Every value is a multiple of 0.5 below 20000, which a float holds exactly, and none is a NaN,
  // so plain equality is enough for the read back. The values differ from one another, so a chunk
  // that was repeated, dropped or put in the wrong place would show.
  for (std::size_t i = 0; i < long_values.size(); ++i) long_values[i] = static_cast<float>(i) * 0.5f - 3.0f;
  // 999999 fills the six digits of a record name. The ordinals are written as 3, 0, 999999:
  // records need not come in order or without gaps.
  ASSERT_TRUE(spool->write(999999, long_values));
  EXPECT_EQ(spool->read(999999).value(), long_values);
  EXPECT_EQ(Spool::record_name(42), "000042.f32");
}

TEST_F(WeightSpoolTest, EveryFailingStepIsNamedWithItsOrdinalAndOnlyTheKind) {
  auto spool = Spool::create(tmp_.path());
  ASSERT_TRUE(spool);
  const std::vector<float> values = {1.0f, 2.0f, 3.0f};
  ASSERT_TRUE(spool->write(7, values));
  // An ordinal is written once: the second write is refused even with the same values, and the
  // first record stays for the read faults at the end of this test.
  EXPECT_EQ(error_text(spool->write(7, values)),
            "Qwen3.6 PTQ tensor 7 create source-weight spool record failed: AlreadyExists");
  EXPECT_EQ(error_text(spool->read(8)), "Qwen3.6 PTQ tensor 8 open source-weight spool record failed: NotFound");
  ::chmod(spool->path().c_str(), 0500);
  if (::geteuid() != 0) {  // root writes anyway
    // Mode 0500 lets the directory be searched but takes no new entry. Ordinal 10 has no record
    // yet, so AlreadyExists cannot be the answer. The mode is put back afterwards because the
    // writes of tensor 9 and the removal of the spool both need to change the directory.
    EXPECT_EQ(error_text(spool->write(10, values)),
              "Qwen3.6 PTQ tensor 10 create source-weight spool record failed: PermissionDenied");
  }
  ::chmod(spool->path().c_str(), 0700);

  // `skip` is the number of calls of that kind let through before one fails with `errnum`; 0 fails
  // the first.
  struct Fault {
    FsOp op;
    unsigned skip;
    int errnum;
    const char* text;
  };
  // The writes themselves go through the file writer, whose own tests cover short and failed
  // writes; the sync is the durable-file layer's.
  const Fault faults[] = {
      {FsOp::Sync, 0, EIO, "Qwen3.6 PTQ tensor 9 sync source-weight spool record failed: Uncategorized"},
      {FsOp::Sync, 0, ENOSPC, "Qwen3.6 PTQ tensor 9 sync source-weight spool record failed: StorageFull"},
  };
  for (const Fault& f : faults) {
    // A write whose sync failed may leave its file behind, and the next case would then stop at
    // AlreadyExists before reaching its own fault. Removing a file that is not there is no error.
    std::filesystem::remove(spool->path() + "/000009.f32");
    fs_testing::fail_after(f.op, f.skip, f.errnum);
    EXPECT_EQ(error_text(spool->write(9, values)), f.text);
    fs_testing::reset();
  }
  // The record of tensor 7 is intact, so the error can come only from the injected fault, and its
  // text shows that the record is inspected as a step of its own after the open.
  fs_testing::fail_after(FsOp::Stat, 0, EIO);
  EXPECT_EQ(error_text(spool->read(7)), "Qwen3.6 PTQ tensor 7 inspect source-weight spool record failed: Uncategorized");
  fs_testing::reset();
  // Skipping one read lets the header through, so it is the payload read that fails and is named.
  fs_testing::fail_after(FsOp::Read, 1, EIO);
  EXPECT_EQ(error_text(spool->read(7)), "Qwen3.6 PTQ tensor 7 read source-weight spool payload failed: Uncategorized");
  fs_testing::reset();
}

TEST_F(WeightSpoolTest, DamagedRecordsAreRefusedBeforeAnythingIsAllocated) {
  auto spool = Spool::create(tmp_.path());
  ASSERT_TRUE(spool);
  ASSERT_TRUE(spool->write(1, std::vector<float>{1.0f, 2.0f}));
  const std::string record = spool->path() + "/000001.f32";
  const auto whole = file_bytes(record);
  // The old file is removed and a new one written, so no bytes of a longer earlier case remain.
  // The spool opens the record by name on each read, so the same spool object sees every
  // replacement.
  const auto put = [&](std::vector<std::uint8_t> bytes) {
    std::filesystem::remove(record);
    std::ofstream(record, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                   static_cast<std::streamsize>(bytes.size()));
  };
  struct Case {
    std::vector<std::uint8_t> bytes;
    const char* text;
  };
  auto huge = whole;
  // Only the count is overwritten; the file still has 16 bytes. 2^62 values of 4 bytes need 2^64
  // bytes, one more than 64 bits can hold, and this is reported as an allocation failure.
  store_le<std::uint64_t>(huge.data(), std::uint64_t{1} << 62);
  auto almost = whole;
  // (2^62 - 1) * 4 = 2^64 - 4 still fits 64 bits, but adding the 8-byte header would wrap round to
  // 4. The answer must still be a length mismatch, so the sum cannot be trusted to a plain 64-bit
  // addition.
  store_le<std::uint64_t>(almost.data(), (std::uint64_t{1} << 62) - 1);
  auto longer = whole;
  longer.push_back(0);
  // The whole record is 8 + 4 * 2 = 16 bytes, and 15 and 17 are both refused: the length must
  // match exactly. Files of 7 and 0 bytes fail earlier, at the header, because the count has to be
  // read before a length can be expected.
  const Case cases[] = {
      {std::vector<std::uint8_t>(whole.begin(), whole.end() - 1),
       "Qwen3.6 PTQ tensor 1 evidence mismatches source-weight spool length"},
      {longer, "Qwen3.6 PTQ tensor 1 evidence mismatches source-weight spool length"},
      {std::vector<std::uint8_t>(whole.begin(), whole.begin() + 7),
       "Qwen3.6 PTQ tensor 1 read source-weight spool header failed: UnexpectedEof"},
      {{}, "Qwen3.6 PTQ tensor 1 read source-weight spool header failed: UnexpectedEof"},
      {huge, "Qwen3.6 PTQ allocation failed"},
      // A count that fits but whose file is far too short is a length mismatch, not a huge buffer.
      {almost, "Qwen3.6 PTQ tensor 1 evidence mismatches source-weight spool length"},
  };
  for (const Case& c : cases) {
    put(c.bytes);
    EXPECT_EQ(error_text(spool->read(1)), c.text);
  }
  // A link in place of the record is not followed.
  std::filesystem::remove(record);
  // The target is a complete, valid record, so a read that followed the link would succeed; only
  // the refusal to follow it gives the error.
  tmp_.write("elsewhere.f32", whole);
  ASSERT_EQ(::symlink(tmp_.file("elsewhere.f32").c_str(), record.c_str()), 0);
  EXPECT_EQ(error_text(spool->read(1)), "Qwen3.6 PTQ tensor 1 open source-weight spool record failed: FilesystemLoop");
}

TEST_F(WeightSpoolTest, CreationFailsOnAnExistingNameAndBeforeTheEpoch) {
  // The name is made of the process number and the clock, so a fixed clock makes the second create
  // ask for the same name. `first` has to stay alive meanwhile, as dropping it would free that
  // name.
  fs_testing::pin_wall_clock(12345);
  auto first = Spool::create(tmp_.path());
  ASSERT_TRUE(first);
  EXPECT_EQ(error_text(Spool::create(tmp_.path())), "Qwen3.6 PTQ create source-weight spool failed: AlreadyExists");
  // A clock reading of 0 is refused with the kind Other; no spool with a name ending in -0 is
  // made.
  fs_testing::pin_wall_clock(0);
  EXPECT_EQ(error_text(Spool::create(tmp_.path())), "Qwen3.6 PTQ create source-weight spool failed: Other");
  fs_testing::reset();
  // With the real clock back, the name itself is no obstacle: NotFound comes from the parent,
  // which create does not make.
  EXPECT_EQ(error_text(Spool::create(tmp_.file("missing/parent"))),
            "Qwen3.6 PTQ create source-weight spool failed: NotFound");
  // The length is given because a string built from the bare literal would end at the NUL and name
  // the path "a". The embedded NUL has to be refused, not cut off in the same way.
  EXPECT_EQ(error_text(Spool::create(std::string("a\0b", 3))),
            "Qwen3.6 PTQ create source-weight spool failed: InvalidInput");
}

TEST_F(WeightSpoolTest, DroppingRemovesOnlyItsOwnDirectoryAndFollowsNoLink) {
  tmp_.write("outside/keep.f32", "precious");
  std::string path;
  {
    auto spool = Spool::create(tmp_.path());
    ASSERT_TRUE(spool);
    path = spool->path();
    ASSERT_TRUE(spool->write(0, std::vector<float>{1.0f}));
    // One link has the name of a record and points to a file, the other points to a directory. A
    // removal that went through either would destroy keep.f32; only the links themselves may go.
    ASSERT_EQ(::symlink(tmp_.file("outside/keep.f32").c_str(), (path + "/000001.f32").c_str()), 0);
    ASSERT_EQ(::symlink(tmp_.file("outside").c_str(), (path + "/dir-link").c_str()), 0);
    // `moved` is declared last and so destroyed first: it removes the directory, and then the
    // moved-from `spool` is destroyed with nothing left to own.
    Spool moved = std::move(*spool);  // the moved-from value removes nothing
  }
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path)));
  // "precious" is 8 bytes; a deleted file would read as 0 and an emptied one too.
  EXPECT_EQ(file_bytes(tmp_.file("outside/keep.f32")).size(), 8U);

  // The spool's name now holds another directory: it stays, with what it holds.
  {
    auto spool = Spool::create(tmp_.path());
    ASSERT_TRUE(spool);
    path = spool->path();
    // The directory the spool made is moved off and another is put under its old name. Removal by
    // name alone would delete the foreign one, so the drop has to tell that this is not the
    // directory it made; nor does it go looking for the one that moved.
    std::filesystem::rename(path, tmp_.file("moved-away"));
    tmp_.write(std::filesystem::path(path).filename().string() + "/foreign", "x");
  }
  EXPECT_TRUE(std::filesystem::exists(path + "/foreign"));
  EXPECT_TRUE(std::filesystem::exists(tmp_.file("moved-away")));
}

// The spool's lock file stands beside it, held, for as long as the spool lives, and goes
// after the directory; a sweep takes the spools whose lock is free and nothing else.
TEST_F(WeightSpoolTest, ASpoolIsOwnedByItsLockAndASweepTakesOnlyDeadOnes) {
  // An flock lock belongs to the open file description, so a fresh open conflicts with the spool's
  // lock even within one process. LOCK_NB makes the probe return at once, and only EWOULDBLOCK
  // counts as held. A lock the probe does get is released by the close, and a missing file counts
  // as not held.
  const auto held_elsewhere = [](const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool busy = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return busy;
  };
  fs_testing::pin_wall_clock((static_cast<unsigned __int128>(1) << 64) + 7);
  std::string live_path;
  {
    auto live = Spool::create(tmp_.path());
    ASSERT_TRUE(live);
    live_path = live->path();
    ASSERT_TRUE(live->write(0, std::vector<float>{1.0f}));
    EXPECT_TRUE(held_elsewhere(live_path + ".lock"));
    // Dead runs' spools: a lock file free beside a directory (one holding a record, one left
    // empty), and a lock file whose run died before it made the directory.
    const std::string dead = tmp_.file(".ptq-weight-spool-1-2");
    // The first number in a spool name is a process number, but the sweep does not go by it:
    // process 1 normally runs, and these spools are taken all the same because nobody holds their
    // locks.
    tmp_.write(".ptq-weight-spool-1-2/000000.f32", "partial");
    tmp_.write(".ptq-weight-spool-1-2.lock", "");
    tmp_.mkdir(".ptq-weight-spool-1-3");
    tmp_.write(".ptq-weight-spool-1-3.lock", "");
    tmp_.write(".ptq-weight-spool-1-4.lock", "");
    // What no sweep may take: a spool without its lock file, look-alike names.
    tmp_.write(".ptq-weight-spool-1-5/000000.f32", "unlocked");
    // A number printed in decimal has no leading zero, so 1-06 is not a name that create could
    // have made. It stays although its lock file is there and free.
    tmp_.write(".ptq-weight-spool-1-06/000000.f32", "alike");
    tmp_.write(".ptq-weight-spool-1-06.lock", "");
    // Spools are counted, not files: 1-2 with its directory, record and lock counts once, and so
    // does 1-4, which has only a lock file.
    EXPECT_EQ(sweep_qwen36_weight_spools(tmp_.path()), 3U);
    std::vector<std::string> left = *list_directory(tmp_.path());
    // Directory order is not fixed, hence the sort. In byte order '-' comes before the digits, so
    // a live process number such as 1234 sorts after 1-5.
    std::ranges::sort(left);
    const std::string live_name = std::filesystem::path(live_path).filename().string();
    EXPECT_EQ(left, (std::vector<std::string>{".ptq-weight-spool-1-06", ".ptq-weight-spool-1-06.lock",
                                              ".ptq-weight-spool-1-5", live_name, live_name + ".lock"}));
    // 8 bytes of count and one 4-byte value: the live spool's record came through the sweep whole.
    EXPECT_EQ(file_bytes(live_path + "/000000.f32").size(), 12U);
  }
  // Dropped: the directory, then its lock file.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(live_path)));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(live_path + ".lock")));
  // A lock file in the way takes the name as a directory would.
  fs_testing::pin_wall_clock(99);
  // Nobody holds this lock file and no directory stands beside it, yet create refuses the name and
  // does not take the file over. The clock is pinned so that the test can know the name
  // beforehand.
  tmp_.write(".ptq-weight-spool-" + std::to_string(process_id()) + "-99.lock", "");
  EXPECT_EQ(error_text(Spool::create(tmp_.path())), "Qwen3.6 PTQ create source-weight spool failed: AlreadyExists");
}

// ---- record checks and restart input ----

Qwen36AdditiveWorkSlot slot(std::string name, std::uint64_t rows, std::uint64_t columns) {
  // The coefficient count always follows from the two dimensions given here; a test that replaces
  // the shape afterwards leaves the count as it was.
  Qwen36AdditiveWorkSlot s;
  s.name = std::move(name);
  s.shape = {rows, columns};
  s.coefficients = rows * columns;
  s.semantic_digest = testing::evidence_digest(40);
  return s;
}

TEST(PtqMasterRecords, RecordsAreCheckedAgainstTheirEntryInOrder) {
  const auto record = testing::evidence_record(5, 0, 4, 1, "blk.0.attn_q.weight");
  const Digest32 model = testing::evidence_digest(1);
  const Digest32 other = testing::evidence_digest(77);
  Qwen36AdditiveWorkSlot flat = slot("blk.0.attn_q.weight", 4, 128);
  // 512 = 4 * 128, so the coefficient count still agrees and only the number of dimensions is
  // wrong. The shape {4, 128, 1} below does the same with one dimension too many.
  flat.shape = {512};
  Qwen36AdditiveWorkSlot deep = slot("blk.0.attn_q.weight", 4, 128);
  deep.shape = {4, 128, 1};
  struct Case {
    Qwen36AdditiveWorkSlot entry;
    std::uint64_t ordinal;
    Digest32 model;
    const char* text;
  };
  // The rows that start with several faults mend one at a time, so each shows which check answers
  // next. The ordinal in the text is the one passed in, 6, and not the record's own 5. Names are
  // compared exactly: a trailing space is enough to refuse.
  const Case cases[] = {
      {slot("blk.0.attn_q.weight", 4, 128), 5, model, "<ok>"},
      {slot("blk.0.attn_q.weight", 4, 256), 5, model, "Qwen3.6 PTQ tensor 5 evidence mismatches tensor geometry"},
      {slot("blk.0.attn_q.weight", 8, 128), 5, model, "Qwen3.6 PTQ tensor 5 evidence mismatches tensor geometry"},
      {flat, 5, model, "Qwen3.6 PTQ tensor 5 evidence mismatches tensor geometry"},
      {deep, 5, model, "Qwen3.6 PTQ tensor 5 evidence mismatches tensor geometry"},
      // Geometry comes first, then the ordinal, the name and the model.
      {slot("other", 4, 256), 6, other, "Qwen3.6 PTQ tensor 6 evidence mismatches tensor geometry"},
      {slot("other", 4, 128), 6, other, "Qwen3.6 PTQ tensor 6 evidence mismatches global tensor ordinal"},
      {slot("other", 4, 128), 5, other, "Qwen3.6 PTQ tensor 5 evidence mismatches tensor name"},
      {slot("blk.0.attn_q.weight ", 4, 128), 5, model, "Qwen3.6 PTQ tensor 5 evidence mismatches tensor name"},
      {slot("blk.0.attn_q.weight", 4, 128), 5, other, "Qwen3.6 PTQ tensor 5 evidence mismatches source model identity"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_text(validate_record(c.entry, c.ordinal, c.model, record)), c.text);

  // The two records belong to tensors 0 and 5 and still pass: only what a capture shares, its
  // activation cache and token stream, has to agree.
  const auto first = testing::evidence_record(0);
  EXPECT_EQ(error_text(validate_same_capture(5, first, record)), "<ok>");
  // Just the second digest of the source id, the activation cache, is replaced, while the stream
  // keeps digest 3; the next record does the reverse. With one difference in each, the text can
  // name only that one.
  const auto other_cache = *DravV2KroneckerEvidence::create(
      DravV2Curvature::GuidedFisher, *CurvatureSourceId::create(model, other, testing::evidence_digest(3)),
      testing::evidence_digest(9), 5, "blk.0.attn_q.weight", 4, 128, 0.125,
      std::vector<DensePsdMetric>(record.groups().begin(), record.groups().end()), std::vector<double>(4, 0.5));
  const auto other_stream = *DravV2KroneckerEvidence::create(
      DravV2Curvature::GuidedFisher, *CurvatureSourceId::create(model, testing::evidence_digest(2), other),
      testing::evidence_digest(9), 5, "blk.0.attn_q.weight", 4, 128, 0.125,
      std::vector<DensePsdMetric>(record.groups().begin(), record.groups().end()), std::vector<double>(4, 0.5));
  EXPECT_EQ(error_text(validate_same_capture(5, first, other_cache)),
            "Qwen3.6 PTQ tensor 5 evidence mismatches campaign activation cache");
  EXPECT_EQ(error_text(validate_same_capture(5, first, other_stream)),
            "Qwen3.6 PTQ tensor 5 evidence mismatches campaign token stream");
}

TEST(PtqMasterRecords, TheRestartInputNeedsEveryWeightAndCarriesTheRecordsProvenance) {
  const auto record = testing::evidence_record(2, 0, 4, 1, "w");
  const auto entry = slot("w", 4, 128);
  const Digest32 model = testing::evidence_digest(1);
  std::vector<float> weights(4 * 128, 0.25f);
  // 511 is one short of 4 * 128, so the count is checked against the exact geometry and not merely
  // for being empty.
  EXPECT_EQ(error_text(restart_input(entry, 2, model, std::span(weights).first(511), record)),
            "Qwen3.6 PTQ tensor 2 evidence failed: Kronecker evidence needs 512 source weights, received 511");
  auto input = restart_input(entry, 2, model, weights, record);
  ASSERT_TRUE(input);
  EXPECT_EQ(input->ordinal, 2U);
  EXPECT_EQ(input->name, "w");
  EXPECT_EQ(input->rows, 4U);
  EXPECT_EQ(input->columns, 128U);
  EXPECT_EQ(input->semantic_source_digest, entry.semantic_digest);
  // The same address means that the input borrows the weights and copies nothing: the caller's
  // vector must outlive the input and must not be resized while it is in use.
  EXPECT_EQ(input->weights.data(), weights.data());
  // The fit input is the record's own.
  const auto direct = record.tensor_fit_input(weights).value();
  const auto rebuilt = input->fit_input();
  EXPECT_EQ(rebuilt.curvature_digest, direct.curvature_digest);
  EXPECT_EQ(rebuilt.upstream_evidence_digest, direct.upstream_evidence_digest);
  EXPECT_EQ(rebuilt.activation_cache_digest, direct.activation_cache_digest);
  EXPECT_EQ(rebuilt.curvature, direct.curvature);
  // A plan refused by the fit configuration is a Fit failure of this ordinal.
  TensorMasterFitConfig bad = TensorMasterFitConfig::master_stage(DravV2Codec::B3, DravV2Curvature::GuidedFisher);
  bad.group_size = 64;
  // rfind from position 0 finds only a match at the very start, so this is a prefix test. The rest
  // of the sentence comes from the fit layer and is left open here.
  EXPECT_EQ(error_text(input->plan(bad)).rfind("Qwen3.6 PTQ tensor 2 fit failed: ", 0), 0U) << error_text(input->plan(bad));
}

// ---- identities ----

TEST(PtqAllocationIdentities, MatchB3sumOverTheTextAndThePackedInputs) {
  const Digest32 allocator = physical_allocator_id();
  // The text is hashed in BLAKE3's key derivation mode under a context of its own, so the same
  // bytes hashed under another context give an unrelated identity. Changing a single character of
  // the text changes the allocator's identity.
  const std::string text(kQwen36PhysicalAllocatorText);
  const auto expected_allocator = testing::b3sum_derive_key(
      contexts::kQwen36PhysicalAllocator, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  // Without the tool there is nothing independent to compare with, so the test is skipped. Once
  // past this point the tool is known to work, and a later failure to run it is a real failure.
  if (!expected_allocator) GTEST_SKIP() << "b3sum is not installed";
  EXPECT_EQ(hex_lower(allocator.data(), allocator.size()), *expected_allocator);

  // The script rebuilds both digests from their seeds: byte i is (seed * 13 + i + 1) mod 256, so
  // seed 50 starts with 651 mod 256 = 139. The seeds here and in the script have to be changed
  // together.
  const ContentId completion(testing::evidence_digest(50));
  const Digest32 master_set = testing::evidence_digest(60);
  // The bytes of 0x0102030405060708 all differ, so a wrong byte order shows, and the 64-bit
  // maximum shows any narrowing.
  const PhysicalBytes compact{1000, 2000}, near{0x0102030405060708ULL, std::numeric_limits<std::uint64_t>::max()};
  // Python's struct packs the inputs, b3sum hashes them.
  const std::string script =
      "import struct, sys\n"
      "c = bytes((50 * 13 + i + 1) % 256 for i in range(32))\n"
      "m = bytes((60 * 13 + i + 1) % 256 for i in range(32))\n"
      "codec = int(sys.argv[1])\n"
      "sys.stdout.buffer.write(c + m + struct.pack('<B4Q', codec + 1, 1000, 2000, 0x0102030405060708, 2**64 - 1))\n";
  // '<B4Q' packs little-endian without padding, so the hashed input is 32 + 32 + 1 + 4 * 8 = 97
  // bytes. The codec goes in as its enum value plus one, so that a value of 0 is hashed as 1.
  for (const DravV2Codec codec : {DravV2Codec::D2, DravV2Codec::B3, DravV2Codec::S34}) {
    const auto packed = testing::run_command({testing::test_python(), "-c", script, std::to_string(static_cast<int>(codec))});
    ASSERT_TRUE(packed);
    const auto expected = testing::b3sum_derive_key(
        contexts::kQwen36PhysicalAllocationRecipe,
        std::span(reinterpret_cast<const std::uint8_t*>(packed->data()), packed->size()));
    ASSERT_TRUE(expected);
    const Digest32 recipe = physical_allocation_recipe_id(codec, compact, near, completion, master_set);
    EXPECT_EQ(hex_lower(recipe.data(), recipe.size()), *expected);
  }
  // Every input moves the identity.
  const Digest32 base = physical_allocation_recipe_id(DravV2Codec::B3, compact, near, completion, master_set);
  // Swapping the two sizes keeps the same numbers in another order, so the identity depends on
  // which is which. The two lines after it put one digest in both places, which shows that the
  // completion and the master set each count.
  EXPECT_NE(base, physical_allocation_recipe_id(DravV2Codec::B3, near, compact, completion, master_set));
  EXPECT_NE(base, physical_allocation_recipe_id(DravV2Codec::B3, compact, near, ContentId(master_set), master_set));
  EXPECT_NE(base, physical_allocation_recipe_id(DravV2Codec::B3, compact, near, completion, completion.bytes()));
}

}  // namespace
}  // namespace quarvel
