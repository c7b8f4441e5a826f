/*
 * Exercises the writer, the reader and the descriptor parser for ONNX external weights against
 * real files in a temporary directory. An arena pads and appends data, then finish_file consumes
 * it and yields length and BLAKE3 digest; a reader measures and hashes an existing file and can
 * later check that it is unchanged. The tests disturb these steps through a second descriptor or
 * through fs_testing, whose armed failures and hooks live outside the fixtures and so must be
 * reset between tests. Errors are compared by their full text, so rewording a message breaks tests
 * here.
 */
#include "onnx/model/external_weights.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/text.hpp"
#include "support/error_text.hpp"
#include "support/external.hpp"
#include "support/hex.hpp"
#include "support/temp_dir.hpp"

namespace quarvel {
namespace {

using testing::hex;
using Bytes = std::vector<std::uint8_t>;
using testing::error_text;

// BLAKE3 of zero bytes, written out as a literal so that the empty-input tests do not depend on
// blake3_hash being right.
constexpr std::string_view kEmptyBlake3 = "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262";

// The parentheses select the count-and-value constructor; braces would ask for a list of two
// elements instead.
Bytes filled(std::size_t n, std::uint8_t v) { return Bytes(n, v); }

// Neighbouring bytes differ and the sequence repeats only after 256 bytes, because 7 is odd: it
// starts 3, 10, 17 and wraps from 255 at index 36 to 6 at index 37. Data read from a slightly
// wrong offset therefore does not match.
Bytes pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return b;
}

// Checking errno as well as the result separates a closed descriptor from other fcntl failures.
// Ask right after the close, since a later open may be given the same number again.
bool is_closed(int fd) { return ::fcntl(fd, F_GETFD) == -1 && errno == EBADF; }

// Gives each test its own directory and one file path in it, which the arena and the side
// descriptor share.
class ExternalWeights : public ::testing::Test {
 protected:
  // An armed failure or hook that was not used up would otherwise strike the next test's file
  // operations.
  void TearDown() override { fs_testing::reset(); }

  // Uses EXPECT because gtest's ASSERT macros return without a value, which a function with a
  // result cannot do. The file handle moves into the arena, which then owns it.
  ExternalWeightArena arena() {
    auto f = create_new(path, 0644);
    EXPECT_TRUE(f);
    return ExternalWeightArena(std::move(*f));
  }

  // Another descriptor on the same file, for changes made behind the arena's back.
  int side_fd() const { return ::open(path.c_str(), O_RDWR | O_CLOEXEC); }

  testing::TempDir dir;
  // Must stay declared after dir, because members are initialised in declaration order and this
  // one calls dir.
  std::string path = dir.file("weights.bin");
};

TEST_F(ExternalWeights, RangesStartAtMultiplesOf64AfterZeroPadding) {
  auto a = arena();
  EXPECT_EQ(a.reserve_range(100).value(), 0u);
  ASSERT_TRUE(a.append(filled(100, 1)));
  // A zero-length range sits at the next boundary; the file grows by its padding only.
  EXPECT_EQ(a.reserve_range(0).value(), 128u);
  EXPECT_EQ(a.written_len(), 128u);
  EXPECT_EQ(a.reserve_range(64).value(), 128u);
  ASSERT_TRUE(a.append(filled(64, 2)));
  EXPECT_EQ(a.reserve_range(3).value(), 192u);  // a multiple of 64 needs no padding
  ASSERT_TRUE(a.append(filled(3, 3)));
  // finish_file is called on an rvalue and takes the arena's file with it, so nothing may use the
  // arena afterwards.
  auto done = std::move(a).finish_file();
  ASSERT_TRUE(done) << done.error().message();

  // Each resize keeps what is there and fills only the new tail: 100 ones, 28 zero bytes of
  // padding, 64 twos from offset 128, then 3 threes from offset 192.
  Bytes want = filled(100, 1);
  want.resize(128, 0);
  want.resize(192, 2);
  want.resize(195, 3);
  const Bytes got = dir.read("weights.bin");
  EXPECT_EQ(got, want);
  EXPECT_EQ(done->length, 195u);
  // The expected bytes include the padding, so the digest covers the whole file and not just the
  // appended data.
  EXPECT_EQ(hex(done->blake3), hex(blake3_hash(want)));
  // A cross-check with an independent implementation; when the command gives no result, the
  // comparison is skipped and the test can still pass.
  if (auto b3 = testing::run_command({"b3sum", "--no-names", path})) {
    EXPECT_EQ(testing::first_word(*b3), hex(done->blake3));
  }
}

TEST_F(ExternalWeights, AnEmptyArenaFinishesWithTheEmptyInputDigest) {
  auto done = arena().finish_file();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->length, 0u);
  EXPECT_EQ(hex(done->blake3), kEmptyBlake3);
  EXPECT_TRUE(dir.read("weights.bin").empty());
}

TEST_F(ExternalWeights, GeneratedValuesAreWrittenBitForBit) {
  auto a = arena();
  // The values include a negative subnormal and a NaN with payload bits; further down come
  // negative zero and another NaN. A conversion or a comparison by value could lose these, while a
  // copy of the bits keeps them.
  const std::uint16_t f16[] = {0x3c00, 0x8001, 0x7e01};
  const std::uint32_t u32[] = {0x01020304u, 0xffffffffu};
  const float f32[] = {1.0f, -0.0f, std::bit_cast<float>(0x7fc00001u)};
  ASSERT_TRUE(a.append_generated(std::span(f16)));
  ASSERT_TRUE(a.append_generated(std::span(u32)));
  ASSERT_TRUE(a.append_generated(std::span(f32)));
  // More values than one 64 KiB staging chunk holds.
  std::vector<float> many(40000);
  // Multiples of 0.25 in this range are exact in a float, and all are distinct, from -3 up to
  // 9996.75, so a lost or repeated chunk shows up at a definite index.
  for (std::size_t i = 0; i < many.size(); ++i) many[i] = static_cast<float>(i) * 0.25f - 3.0f;
  ASSERT_TRUE(a.append_generated(std::span<const float>(many)));
  ASSERT_TRUE(std::move(a).finish_file());

  const Bytes got = dir.read("weights.bin");
  ASSERT_EQ(got.size(), 6 + 8 + 12 + 4 * many.size());
  // Values are stored little-endian and back to back, since append_generated was called without
  // reserving ranges: 0x3c00 becomes 003c and -0.0f becomes 00000080. The three small arrays take
  // 6 + 8 + 12 = 26 bytes.
  EXPECT_EQ(hex(std::span(got).first(26)), "003c0180017e" "04030201ffffffff" "0000803f00000080" "0100c07f");
  for (std::size_t i = 0; i < many.size(); ++i) {
    std::uint32_t bits = 0;
    // Builds the value from its highest byte down, which makes the check independent of the host's
    // byte order and of alignment, as the floats start at offset 26.
    for (int b = 3; b >= 0; --b) bits = (bits << 8) | got[26 + 4 * i + static_cast<std::size_t>(b)];
    ASSERT_EQ(bits, std::bit_cast<std::uint32_t>(many[i])) << i;
  }
}

TEST_F(ExternalWeights, RangeEqualsReadsOnlyWhatItComparesAndKeepsTheEnd) {
  auto a = arena();
  const Bytes data = pattern(20000);  // more than two 8 KiB comparison chunks
  ASSERT_TRUE(a.append(data));
  EXPECT_TRUE(a.range_equals(0, data).value());
  EXPECT_TRUE(a.range_equals(64, std::span(data).subspan(64, 9000)).value());
  // An empty range exactly at the end is within bounds and equals empty input.
  EXPECT_TRUE(a.range_equals(20000, {}).value());
  // The changed byte is at index 19999, in the third chunk, so stopping after the two full chunks
  // (16384 bytes) would miss it.
  Bytes last_differs = data;
  last_differs.back() ^= 1;
  EXPECT_FALSE(a.range_equals(0, last_differs).value());
  Bytes first_differs(data.begin() + 100, data.begin() + 150);
  first_differs[0] ^= 1;
  EXPECT_FALSE(a.range_equals(100, first_differs).value());
  // Past the written length: false, and nothing is read (a failing read would show).
  fs_testing::fail_after(FsOp::Read, 0, EIO);
  EXPECT_FALSE(a.range_equals(19999, filled(2, 0)).value());
  fs_testing::reset();
  // Start plus length overflows 64 bits here. That is an error, unlike the range above, which
  // merely ends at 20001, one past the written length.
  EXPECT_EQ(error_text(a.range_equals(~std::uint64_t{0}, filled(1, 0))),
            "ONNX shared external initializer range exceeds int64/usize");

  // The next range still goes after the end.
  EXPECT_EQ(a.reserve_range(1).value(), 20032u);
  ASSERT_TRUE(a.append(filled(1, 9)));
  ASSERT_TRUE(std::move(a).finish_file());
  const Bytes got = dir.read("weights.bin");
  ASSERT_EQ(got.size(), 20033u);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), got.begin()));
  EXPECT_EQ(got.back(), 9);
}

TEST_F(ExternalWeights, SystemFailuresCarryTheSystemText) {
  {
    auto a = arena();
    fs_testing::fail_after(FsOp::Write, 0, ENOSPC);
    EXPECT_EQ(error_text(a.append(filled(10, 1))),
              "invalid Quarvel ONNX model: seek-backed external data I/O failed: No space left on device (os error 28)");
    // Arms a different operation on the same arena. reserve_range has to seek, and its failure is
    // reported with the same prefix as a failed write.
    fs_testing::fail_after(FsOp::Seek, 0, EIO);
    EXPECT_EQ(error_text(a.reserve_range(1)),
              "invalid Quarvel ONNX model: seek-backed external data I/O failed: Input/output error (os error 5)");
  }
  // Removes the first arena's file, so that create_new finds the path unused.
  ASSERT_TRUE(dir.clear());
  auto a = arena();
  ASSERT_TRUE(a.append(filled(10, 1)));
  const int fd = side_fd();
  ASSERT_GE(fd, 0);
  ::close(fd);
  fs_testing::fail_after(FsOp::Sync, 0, EIO);
  EXPECT_EQ(error_text(std::move(a).finish_file()),
            "invalid Quarvel ONNX model: seek-backed external data I/O failed: Input/output error (os error 5)");
}

TEST_F(ExternalWeights, FinishClosesTheFileOnEveryOutcome) {
  for (const bool fail : {false, true}) {
    ASSERT_TRUE(dir.clear());
    auto f = create_new(path, 0644);
    ASSERT_TRUE(f);
    // The number is noted before the handle moves away, as neither the arena nor its result is
    // asked for it later.
    const int fd = f->fd();
    ExternalWeightArena a(std::move(*f));
    // The failing round comes last, so the armed failure cannot reach the successful one.
    if (fail) fs_testing::fail_after(FsOp::Sync, 0, EIO);
    EXPECT_EQ(std::move(a).finish_file().has_value(), !fail);
    EXPECT_TRUE(is_closed(fd)) << fail;
  }
}

TEST_F(ExternalWeights, FinishDetectsChangesBehindItsBack) {
  const struct {
    const char* what;
    bool grow;  // else rewrite in place
    std::string text;
  } cases[] = {
      {"length", true, "Quarvel ONNX external data mismatch: seek-backed external data length changed after write"},
      {"bytes", false,
       "Quarvel ONNX external data mismatch: seek-backed external data changed during final verification"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(dir.clear());
    auto a = arena();
    ASSERT_TRUE(a.append(pattern(300)));
    const int fd = side_fd();
    ASSERT_GE(fd, 0);
    const std::uint8_t x = 0xEE;
    // Offset 300 is just past the data and makes the file 301 bytes long. Offset 17 replaces 0x7A
    // with 0xEE and leaves the length at 300, so only looking at the contents again can reveal it.
    ASSERT_EQ(::pwrite(fd, &x, 1, c.grow ? 300 : 17), 1);
    ::close(fd);
    EXPECT_EQ(error_text(std::move(a).finish_file()), c.text) << c.what;
  }
}

// Inherits the path, the side descriptor and the reset in TearDown, and adds a way to open a
// reader on given contents.
class ExternalReader : public ExternalWeights {
 protected:
  // The file is written in full before it is opened, and from_file takes over the handle. Its
  // error is passed on for the caller to check.
  Result<ExternalDataReader, OnnxModelError> open_reader(const Bytes& contents) {
    dir.write("weights.bin", contents);
    auto f = open_read(path, Follow::NoLinks);
    EXPECT_TRUE(f);
    return ExternalDataReader::from_file(std::move(*f));
  }
};

// The same answers from the file and from its bytes in memory.
TEST_F(ExternalReader, MeasuresHashesAndAnswersZeroRanges) {
  // Lays out fives at 0 to 99, zeros at 100 to 127 and a single one at 128. The zero stretch thus
  // has a nonzero byte directly on both sides, which exposes bounds that are off by one.
  Bytes contents = filled(100, 5);
  contents.resize(128, 0);
  contents.push_back(1);
  for (const bool in_memory : {false, true}) {
    // Both arms of the conditional need one type, hence the explicit wrapping of the in-memory
    // reader in a Result.
    auto r = in_memory ? Result<ExternalDataReader, OnnxModelError>(ExternalDataReader::over_bytes(contents))
                       : open_reader(contents);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->length(), 129u);
    EXPECT_EQ(hex(r->digest()), hex(blake3_hash(contents)));
    // Ranges are half-open: 100..128 is all zero, while 100..129 takes in the final one. Empty
    // ranges count as zero, even at the end. A reversed range gives the same error as one that
    // runs past the end.
    const struct {
      std::uint64_t start, end;
      std::string want;  // "true", "false" or the error
    } cases[] = {
        {100, 128, "true"},
        {99, 128, "false"},
        {100, 129, "false"},
        {0, 0, "true"},
        {129, 129, "true"},
        {128, 130, "Quarvel ONNX external data mismatch: external padding range exceeds weights.bin"},
        {5, 4, "Quarvel ONNX external data mismatch: external padding range exceeds weights.bin"},
    };
    for (const auto& c : cases) {
      auto z = r->range_is_zero(c.start, c.end);
      EXPECT_EQ(z ? std::string(*z ? "true" : "false") : z.error().message(), c.want)
          << c.start << ".." << c.end << (in_memory ? " in memory" : " in the file");
    }
    EXPECT_TRUE(r->verify_unchanged());
    EXPECT_TRUE(r->verify_unchanged());  // as often as asked
  }
  // The empty stretch of bytes has the empty digest too.
  EXPECT_EQ(hex(ExternalDataReader::over_bytes({}).digest()), kEmptyBlake3);
}

TEST_F(ExternalReader, TheEmptyFileHasTheEmptyDigest) {
  auto r = open_reader({});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->length(), 0u);
  EXPECT_EQ(hex(r->digest()), kEmptyBlake3);
}

TEST_F(ExternalReader, RefusesWhatIsNotAnOrdinaryFile) {
  // A directory can be opened into the same kind of handle as a file, so from_file itself has to
  // check what it was given.
  auto d = open_directory(dir.path());
  ASSERT_TRUE(d);
  EXPECT_EQ(error_text(ExternalDataReader::from_file(std::move(*d))),
            "Quarvel ONNX external data mismatch: weights handle is not an ordinary file");
}

TEST_F(ExternalReader, NoticesAChangeBetweenOpenAndTheFinalCheck) {
  // The reader has already hashed 64 bytes when these changes happen. The shrunk case alters both
  // a byte and the size, and expects the length message, so the length difference takes
  // precedence.
  const struct {
    const char* what;
    long at;     // where one byte is written
    long size;   // the size the file is cut to afterwards, or -1
    std::string text;
  } cases[] = {
      {"rewritten in place", 10, -1, "Quarvel ONNX external data mismatch: weights file changed during verification"},
      {"grown", 64, -1, "Quarvel ONNX external data mismatch: weights file length changed during verification"},
      {"shrunk", 0, 32, "Quarvel ONNX external data mismatch: weights file length changed during verification"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(dir.clear());
    auto r = open_reader(pattern(64));
    ASSERT_TRUE(r);
    const int fd = side_fd();
    ASSERT_GE(fd, 0);
    const std::uint8_t x = 0xEE;
    ASSERT_EQ(::pwrite(fd, &x, 1, c.at), 1);
    if (c.size >= 0) {
      ASSERT_EQ(::ftruncate(fd, c.size), 0);
    }
    ::close(fd);
    EXPECT_EQ(error_text(r->verify_unchanged()), c.text) << c.what;
  }
}

// A writer racing the reader: the file grows while it is being hashed, or its bytes change
// while they are re-read.
void append_byte(void* path) {
  // The temporary stream is destroyed at the end of this statement, which flushes the byte to the
  // file before the pending read goes ahead.
  std::ofstream(*static_cast<std::string*>(path), std::ios::binary | std::ios::app).put('x');
}
// Overwrites the first byte, 3 in the pattern, and keeps the size, so a length check alone would
// not notice. Like append_byte, it receives the fixture's path string through the untyped pointer.
void flip_first_byte(void* path) {
  const int fd = ::open(static_cast<std::string*>(path)->c_str(), O_RDWR);
  const std::uint8_t x = 0xEE;
  if (fd >= 0 && ::pwrite(fd, &x, 1, 0) == 1) ::close(fd);
}

TEST_F(ExternalReader, NoticesAWriterRacingTheHash) {
  dir.write("weights.bin", pattern(64));
  // The hook is armed before opening so that it fires on the first read of the hash, when the file
  // grows from 64 to 65 bytes.
  fs_testing::before_next_read(append_byte, &path);
  auto f = open_read(path, Follow::NoLinks);
  ASSERT_TRUE(f);
  EXPECT_EQ(error_text(ExternalDataReader::from_file(std::move(*f))),
            "Quarvel ONNX external data mismatch: weights file changed while hashing");

  ASSERT_TRUE(dir.clear());
  auto r = open_reader(pattern(64));
  ASSERT_TRUE(r);
  // Armed only after open_reader, whose own hashing would otherwise trigger the hook; here it must
  // fire during the second reading.
  fs_testing::before_next_read(flip_first_byte, &path);
  EXPECT_EQ(error_text(r->verify_unchanged()),
            "Quarvel ONNX external data mismatch: weights file changed during verification");
}

// Checks which descriptors are accepted and, where several rules are broken at once, which error
// is reported.
TEST(EncodedExternalRange, DescriptorRules) {
  using E = StringStringEntryProto;
  const E loc{"location", "weights.bin"};
  const E off{"offset", "64"};
  const E len{"length", "12"};
  const std::string prefix = "Quarvel ONNX external data mismatch: initializer w ";
  // Order matters in these cases. A duplicate key wins over a wrong data_location, and the shape
  // is checked before the numbers. Text that does not parse, such as "+" or 2^64, is "not usize";
  // "+64" and "064" do parse to 64 but are not spelled that way, so they are "not canonical
  // decimal". The largest offset is accepted with length 12, so the sum of the two is not checked
  // at this stage.
  const struct {
    const char* what;
    std::vector<E> entries;
    int location = 1;
    bool raw = false;
    std::string want;  // "offset,length" or the message after the prefix
  } cases[] = {
      {"canonical", {loc, off, len}, 1, false, "64,12"},
      {"any order", {len, off, loc}, 1, false, "64,12"},
      {"zero", {loc, {"offset", "0"}, {"length", "0"}}, 1, false, "0,0"},
      {"largest", {loc, {"offset", "18446744073709551615"}, len}, 1, false, "18446744073709551615,12"},
      {"duplicate key comes first", {loc, off, off}, 0, false, "has duplicate external-data key offset"},
      {"fourth entry", {loc, off, len, {"checksum", "x"}}, 1, false, "external-data descriptor is not canonical"},
      {"two entries", {loc, off}, 1, false, "external-data descriptor is not canonical"},
      {"data_location 0", {loc, off, len}, 0, false, "external-data descriptor is not canonical"},
      {"raw_data present", {loc, off, len}, 1, true, "external-data descriptor is not canonical"},
      {"other file", {{"location", "weights.bin2"}, off, len}, 1, false, "external-data descriptor is not canonical"},
      {"no location", {{"where", "weights.bin"}, off, len}, 1, false, "external-data descriptor is not canonical"},
      {"missing offset", {loc, {"offse", "64"}, len}, 1, false, "missing offset"},
      {"missing length", {loc, off, {"size", "12"}}, 1, false, "missing length"},
      {"plus sign", {loc, {"offset", "+64"}, len}, 1, false, "offset is not canonical decimal"},
      {"leading zero", {loc, {"offset", "064"}, len}, 1, false, "offset is not canonical decimal"},
      {"zero padded zero", {loc, off, {"length", "00"}}, 1, false, "length is not canonical decimal"},
      {"minus sign", {loc, {"offset", "-64"}, len}, 1, false, "offset is not usize"},
      {"empty", {loc, {"offset", ""}, len}, 1, false, "offset is not usize"},
      {"lone plus", {loc, {"offset", "+"}, len}, 1, false, "offset is not usize"},
      {"2^64", {loc, {"offset", "18446744073709551616"}, len}, 1, false, "offset is not usize"},
      {"space", {loc, off, {"length", " 12"}}, 1, false, "length is not usize"},
      {"offset checked before length", {loc, {"offset", "x"}, {"length", "y"}}, 1, false, "offset is not usize"},
  };
  for (const auto& c : cases) {
    TensorProto t;
    t.name = "w";
    t.external_data = c.entries;
    t.data_location = c.location;
    if (c.raw) t.raw_data = {0};
    auto r = encoded_external_range(t);
    const std::string got = r ? std::to_string(r->offset) + "," + std::to_string(r->length) : r.error().message();
    // A comma marks an expected success such as "64,12". No error text in the table contains one,
    // and a new case must keep to that.
    const bool ok = c.want.find(',') != std::string::npos;
    EXPECT_EQ(got, ok ? c.want : prefix + c.want) << c.what;
  }
}

}  // namespace
}  // namespace quarvel
