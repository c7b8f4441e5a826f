// The verified copy of a record's payload from an open file: what reaches the consumer, in
// which chunks, and which check stops a copy of a record that is not the receipt's, each
// with its own text; the consumer's failures kept apart from the store's.
#include "store/tensor_work_store/record_copy.hpp"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/alloc.hpp"
#include "platform/endian.hpp"
#include "store_fixture.hpp"
#include "support/error_text.hpp"
#include "support/fs_faults.hpp"

namespace quarvel {
namespace {

namespace fs = std::filesystem;
using testing::Bytes;
using testing::CallerError;
using testing::error_text;
using testing::pattern;
using testing::read_file;
using testing::record_spec;
using testing::write_file;

// Keeps every chunk; fails the chunk numbered `fail_at` (0-based) when asked.
struct Collector {
  std::vector<std::size_t> sizes;
  Bytes bytes;
  std::optional<std::size_t> fail_at;

  Result<void, CallerError> operator()(std::span<const std::uint8_t> chunk) {
    if (fail_at == sizes.size()) return unexpected(CallerError("consumer refused a chunk"));
    sizes.push_back(chunk.size());
    bytes.insert(bytes.end(), chunk.begin(), chunk.end());
    return {};
  }
};

class RecordCopyTest : public testing::StoreFixture {
 protected:
  void TearDown() override {
    alloc_testing::reset();
    StoreFixture::TearDown();
  }
  TensorRecordReceipt put(std::size_t payload_bytes, std::uint32_t seed, std::string name = "layers.0.w") {
    payload_ = pattern(payload_bytes, seed);
    auto r = testing::put(store(), record_spec(payload_bytes, std::move(name)), payload_);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return *r;
  }
  std::string path(const TensorRecordReceipt& receipt) const { return store().record_path(receipt.content_id); }
  // The record opened as the export opens it, then copied into `into`.
  Result<void, record_copy_failure_t<Collector&>> copy(const TensorRecordReceipt& receipt, Collector& into,
                                                                std::optional<std::string> at = std::nullopt) {
    auto file = open_record_handle(at ? *at : path(receipt), receipt.record_length);
    EXPECT_TRUE(file) << (file ? "" : file.error().message());
    return copy_verified_record(*file, receipt, into);
  }
  Bytes payload_;
};

TEST_F(RecordCopyTest, ThePayloadArrivesWholeInFullChunksAndNeverAnEmptyOne) {
  for (const std::size_t n : {1, 1000, 65535, 65536, 65537, 2 * 65536, 3 * 65536 + 7}) {
    const auto receipt = put(n, static_cast<std::uint32_t>(n), "t" + std::to_string(n));
    Collector got;
    const auto r = copy(receipt, got);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(got.bytes, payload_) << n;
    std::vector<std::size_t> expected(n / 65536, 65536);
    if (n % 65536 != 0) expected.push_back(n % 65536);
    EXPECT_EQ(got.sizes, expected) << n;
    // The record's last payload bytes are exactly what was handed out.
    const Bytes file = read_file(path(receipt));
    EXPECT_TRUE(std::equal(got.bytes.begin(), got.bytes.end(), file.end() - 32 - static_cast<std::ptrdiff_t>(n)));
  }
}

TEST_F(RecordCopyTest, TheCopyReadsFromTheStartWhereverTheFileStands) {
  const auto receipt = put(70000, 1);
  auto verified = store().open_verified(receipt);  // leaves the file after the footer
  ASSERT_TRUE(verified) << verified.error().message();
  for (int pass = 0; pass < 2; ++pass) {
    Collector got;
    const auto r = copy_verified_record(verified->file, receipt, got);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(got.bytes, payload_);
  }
}

// The store's records never have an empty payload: such a file stops at its prefix, before
// the consumer is called.
TEST_F(RecordCopyTest, ARecordWithoutPayloadIsRefusedAtItsPrefix) {
  TensorRecordReceipt receipt = put(1, 2);
  Bytes bytes = read_file(path(receipt));
  bytes.erase(bytes.end() - 33);  // the one payload byte
  store_le<std::uint64_t>(&bytes[12], bytes.size());
  store_le<std::uint64_t>(&bytes[20], 0);
  write_file(path(receipt), bytes);
  receipt.record_length = bytes.size();
  receipt.info.payload_length = 0;
  Collector got;
  EXPECT_EQ(error_text(copy(receipt, got)), "invalid tensor record zero payload");
  EXPECT_TRUE(got.sizes.empty());
}

TEST_F(RecordCopyTest, EachDifferenceFailsAtTheCheckThatSeesItFirst) {
  const auto receipt = put(65536 + 500, 3);
  const std::string at = path(receipt);
  const Bytes good = read_file(at);
  const std::size_t payload_at = good.size() - 32 - payload_.size();
  struct Case {
    const char* what;
    std::size_t offset;
    const char* expected;
    std::size_t chunks;  // handed out before the failure
  };
  const Case cases[] = {
      {"name byte", 137, "tensor record receipt mismatch", 0},
      {"provenance byte", 70, "tensor record receipt mismatch", 0},
      {"metadata byte", payload_at - 1, "tensor record receipt mismatch", 0},
      {"first payload byte", payload_at, "tensor payload digest mismatch", 2},
      {"last payload byte", good.size() - 33, "tensor payload digest mismatch", 2},
      {"footer byte", good.size() - 1, "tensor payload digest mismatch", 2},
  };
  for (const Case& c : cases) {
    Bytes bad = good;
    bad[c.offset] ^= 0x20;
    write_file(at, bad);
    Collector got;
    const auto r = copy(receipt, got);
    EXPECT_EQ(error_text(r), c.expected) << c.what;
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_store()) << c.what;
    EXPECT_EQ(got.sizes.size(), c.chunks) << c.what;
    // Only ever read: the damaged file stays as it was.
    EXPECT_EQ(read_file(at), bad) << c.what;
  }
  write_file(at, good);

  // Bytes that agree with their footer but not with the receipt, and a receipt naming
  // another record of these very bytes.
  TensorRecordReceipt other = receipt;
  other.payload_digest[5] ^= 1;
  Collector got;
  EXPECT_EQ(error_text(copy(other, got)), "tensor payload digest mismatch");
  EXPECT_EQ(got.bytes, payload_);
  other = receipt;
  other.content_id = ContentId(Digest32{});
  got = {};
  EXPECT_EQ(error_text(copy(other, got, at)), "tensor record content ID mismatch");
  EXPECT_EQ(got.bytes, payload_);
  got = {};
  EXPECT_EQ(error_text(copy(receipt, got)), "<ok>");
}

TEST_F(RecordCopyTest, AConsumersFailureComesBackAsItsOwn) {
  const auto receipt = put(3 * 65536, 4);
  Collector got;
  got.fail_at = 1;
  const auto r = copy(receipt, got);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().is_store());
  ASSERT_NE(r.error().consumer_error(), nullptr);
  EXPECT_EQ(r.error().consumer_error()->text, "consumer refused a chunk");
  EXPECT_EQ(r.error().store_error(), nullptr);
  EXPECT_EQ(got.sizes.size(), 1u);

  // Even a consumer failing with the store's own type is told apart from the store.
  auto file = open_record_handle(path(receipt), receipt.record_length);
  ASSERT_TRUE(file);
  const auto same_type = copy_verified_record(*file, receipt, [](std::span<const std::uint8_t>) -> Result<void, TensorWorkError> {
    return unexpected(TensorWorkError::truncated());
  });
  ASSERT_FALSE(same_type);
  EXPECT_FALSE(same_type.error().is_store());
  EXPECT_EQ(error_text(same_type), "truncated tensor record");
  // map hands each side to its own conversion.
  const auto text = [](RecordCopyFailure<CallerError> f) {
    return std::move(f).map([](TensorWorkError e) { return "store: " + e.message(); },
                            [](CallerError e) { return "consumer: " + e.text; });
  };
  EXPECT_EQ(text(std::move(r).error()), "consumer: consumer refused a chunk");
  EXPECT_EQ(text(RecordCopyFailure<CallerError>(TensorWorkError::truncated())), "store: truncated tensor record");
}

TEST_F(RecordCopyTest, TheLengthIsCheckedWhenTheCopyStartsAndAgainAtTheEnd) {
  const auto receipt = put(1000, 5);
  const std::string at = path(receipt);
  const std::uint64_t length = receipt.record_length;

  // A receipt of another length.
  TensorRecordReceipt longer = receipt;
  longer.record_length += 1;
  auto file = open_record_handle(at, length);
  ASSERT_TRUE(file);
  Collector got;
  EXPECT_EQ(error_text(copy_verified_record(*file, longer, got)),
            "tensor record length mismatch: expected " + std::to_string(length + 1) + ", got " + std::to_string(length));
  EXPECT_TRUE(got.sizes.empty());

  // Grown between the open and the copy.
  std::ofstream(at, std::ios::app) << "tail";
  got = {};
  EXPECT_EQ(error_text(copy_verified_record(*file, receipt, got)),
            "tensor record length mismatch: expected " + std::to_string(length) + ", got " + std::to_string(length + 4));
  EXPECT_TRUE(got.sizes.empty());
  fs::resize_file(at, length);

  // Grown while it is read: the bytes read are the record's, the final inspection sees the tail.
  static std::string grow;
  grow = at;
  fs_testing::before_next_read([](void*) { std::ofstream(grow, std::ios::app) << "tail"; }, nullptr);
  got = {};
  EXPECT_EQ(error_text(copy_verified_record(*file, receipt, got)),
            "tensor record length mismatch: expected " + std::to_string(length) + ", got " + std::to_string(length + 4));
  EXPECT_EQ(got.bytes, payload_);
  fs::resize_file(at, length);

  // Cut short while it is read.
  fs_testing::before_next_read([](void*) { fs::resize_file(grow, 500); }, nullptr);
  got = {};
  EXPECT_EQ(error_text(copy_verified_record(*file, receipt, got)), "truncated tensor record");
  EXPECT_TRUE(got.sizes.empty());
}

TEST_F(RecordCopyTest, FailedSystemCallsAndAllocationsNameTheirStep) {
  const auto receipt = put(70000, 6);
  auto file = open_record_handle(path(receipt), receipt.record_length);
  ASSERT_TRUE(file);
  const testing::FsFault faults[] = {
      {FsOp::Stat, 0, EACCES, "inspect tensor record failed: permission denied"},
      {FsOp::Seek, 0, ESPIPE, "seek tensor record failed: seek on unseekable file"},
      {FsOp::Read, 0, EIO, "read tensor record failed: uncategorized error"},
      // Twelve fixed fields, the name, one dimension and the metadata; then the payload
      // in two chunks and the footer.
      {FsOp::Read, 15, EIO, "read tensor record failed: uncategorized error"},
      {FsOp::Read, 16, EIO, "read tensor record failed: uncategorized error"},
      {FsOp::Read, 17, EIO, "read tensor record failed: uncategorized error"},
      {FsOp::Stat, 1, ENOENT, "reinspect tensor record failed: entity not found"},
  };
  testing::expect_each_fault(faults, [&] {
    Collector got;
    return copy_verified_record(*file, receipt, got);
  });
  // Every reservation of the copy, the buffer among them, is fallible and fails before any
  // byte is handed out.
  for (unsigned skip = 0; skip < 4; ++skip) {
    alloc_testing::fail_after(skip, AllocFailure::AllocatorError);
    Collector got;
    EXPECT_EQ(error_text(copy_verified_record(*file, receipt, got)), "tensor work allocation failed") << skip;
    EXPECT_TRUE(got.sizes.empty());
    alloc_testing::reset();
  }
  Collector got;
  EXPECT_EQ(error_text(copy_verified_record(*file, receipt, got)), "<ok>");
  EXPECT_EQ(got.bytes, payload_);
}

}  // namespace
}  // namespace quarvel
