/*
 * Checks the byte format of tensor records and of the receipts that describe them, from building a
 * spec to decoding damaged bytes. A spec fixes the description and the record length. A record
 * goes through a sink that hashes and counts what it writes, and the resulting content id, length
 * and payload digest make up a receipt. One group of tests writes real files and compares them
 * with a separate Python encoder and the b3sum tool. The other starts from a valid 238-byte
 * receipt and damages it at fixed offsets, so a change of layout means updating those offsets and
 * the expected sizes together.
 */
#include "store/tensor_work_store/tensor_record.hpp"

#include <cerrno>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "format/contexts.hpp"
#include "platform/checked.hpp"
#include "platform/endian.hpp"
#include "platform/fs.hpp"
#include "platform/text.hpp"
#include "support/error_text.hpp"
#include "support/external.hpp"
#include "support/file_contents.hpp"
#include "support/hex.hpp"
#include "support/sample_data.hpp"
#include "support/temp_dir.hpp"

namespace quarvel {
namespace {

using testing::from_hex;
using testing::hex;
using testing::error_text;
using Bytes = std::vector<std::uint8_t>;

Digest32 filled(std::uint8_t start) { return testing::ramp_digest(start); }

// The defaults describe the smallest record that is accepted: a one-byte name, one dimension, no
// metadata and one payload byte. A test overrides just the fields it cares about.
struct SpecArgs {
  std::string name = "w";
  std::vector<std::uint64_t> shape = {1};
  Bytes metadata = {};
  std::uint64_t payload = 1;
};

// Takes its arguments by value, so they can be moved into the spec while a const case table stays
// intact. The result is returned unopened because many callers want the error.
Result<TensorRecordSpec, TensorWorkError> make_spec(SpecArgs a) {
  return TensorRecordSpec::create(filled(0x10), filled(0x40), filled(0x80), std::move(a.name), std::move(a.shape),
                                  std::move(a.metadata), a.payload);
}

// Recomputes the trailing checksum, so a change reaches the checks after it.
Bytes reseal(Bytes b) {
  // The checksum covers everything before the last 32 bytes, so the input must hold at least 32 or
  // the subtraction wraps. A shortened input loses its last 32 bytes to the new checksum: 41 bytes
  // in leave 9 bytes of body.
  const auto sum = domain_hash(contexts::kTensorRecordReceipt, std::span(b).first(b.size() - 32));
  std::copy(sum.begin(), sum.end(), b.end() - 32);
  return b;
}

// Several cases break more than one bound at once, and the message then shows which check runs
// first. An empty name with rank 0 and payload 0 reports the name, and a zero dimension with
// oversized metadata reports the dimension.
TEST(TensorRecordSpec, BoundsAreCheckedInOrder) {
  struct Case {
    const char* what;
    SpecArgs args;
    const char* expected;
  };
  // 65536 bytes is the longest accepted name; the "long name" case adds one byte to it.
  const std::string max_name(65536, 'n');
  // The overflow cases sit on both sides of the limit. With a one-byte name and one dimension, 145
  // bytes precede the payload and 32 follow it. A payload of kU64Max - 145 - 32 makes the length
  // exactly kU64Max and is accepted, while one byte more overflows when the footer is added.
  const Case cases[] = {
      {"largest", {max_name, std::vector<std::uint64_t>(32, 1), Bytes(16777216), 1}, "<ok>"},
      {"empty name", {"", {1}, {}, 1}, "invalid tensor record name"},
      {"long name", {max_name + "n", {1}, {}, 1}, "invalid tensor record name"},
      {"name not UTF-8", {"\xff", {1}, {}, 1}, "invalid tensor record name"},
      {"rank 0", {"w", {}, {}, 1}, "invalid tensor record shape rank"},
      {"rank 33", {"w", std::vector<std::uint64_t>(33, 1), {}, 1}, "invalid tensor record shape rank"},
      {"zero dimension", {"w", {2, 0, 3}, {}, 1}, "invalid tensor record zero shape dimension"},
      {"metadata", {"w", {1}, Bytes(16777217), 1}, "invalid tensor record schema metadata"},
      {"zero payload", {"w", {1}, {}, 0}, "invalid tensor record zero payload"},
      {"rank before name", {"", {}, {}, 0}, "invalid tensor record name"},
      {"dimension before metadata", {"w", {0}, Bytes(16777217), 0}, "invalid tensor record zero shape dimension"},
      // 136 + 1 + 8 + P fits, the footer's + 32 does not.
      {"footer overflows", {"w", {1}, {}, kU64Max - 145 - 31}, "tensor record length overflow"},
      {"payload overflows", {"w", {1}, {}, kU64Max}, "tensor record length overflow"},
      {"largest length", {"w", {1}, {}, kU64Max - 145 - 32}, "<ok>"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_text(make_spec(c.args)), c.expected) << c.what;
  const auto smallest = make_spec({});
  ASSERT_TRUE(smallest);
  // 136 fixed bytes, 1 of name, 8 for the dimension, 1 of payload and 32 of footer make 178.
  EXPECT_EQ(smallest->record_length(), 178u);
  EXPECT_TRUE(validate_info(smallest->info()));
}

class RecordFile : public ::testing::Test {
 protected:
  // Injected write failures live outside the fixture object, so they are cleared here, which runs
  // even when an assertion ends a test early. Otherwise a pending failure could hit the next
  // test's writes.
  void TearDown() override { fs_testing::reset(); }

  // A whole record written by hand through the sink: prefix, payload, footer.
  std::string write_record(const TensorRecordSpec& spec, const Bytes& payload, ContentId& id) {
    // Uses EXPECT because ASSERT cannot be used in a function that returns a value. The payload is
    // hashed a second time by its own hasher, since the footer covers the payload alone while the
    // content id from the sink covers the whole file, footer included. The footer must therefore
    // be written before the sink is finished.
    const std::string path = dir_.file("record.twr");
    auto file = create_new(path, 0644);
    EXPECT_TRUE(file);
    RecordSink sink(std::move(*file));
    EXPECT_TRUE(write_record_prefix(sink, spec, spec.record_length()));
    EXPECT_TRUE(sink.write_all(payload));
    Blake3Hasher ph = tensor_payload_hasher();
    ph.update(payload);
    EXPECT_TRUE(sink.write_all(ph.finalize()));
    auto done = std::move(sink).finish();
    EXPECT_EQ(done.count, spec.record_length());
    id = done.content_id;
    return path;
  }
  testing::TempDir dir_;
};

// Builds the record prefix and the receipt body from hex key=value arguments, sharing no code with
// the C++ encoder. The "<" formats are little-endian without padding, so the prefix has 8 + 20 +
// 96 + 12 = 136 fixed bytes before the name. Both strings are printed on one line with a space
// between them. The receipt's checksum is not computed here, so the caller checks it separately.
constexpr const char* kPythonEncoder = R"(
import struct, sys
f = {k: bytes.fromhex(v) for k, v in (a.split("=") for a in sys.argv[1:])}
u64 = lambda b: struct.unpack("<Q", b)[0]
name, dims, meta = f["name"], [u64(f["dims"][i:i + 8]) for i in range(0, len(f["dims"]), 8)], f["meta"]
desc_tail = struct.pack("<IHHI", len(name), len(dims), 0, len(meta)) + name + b"".join(struct.pack("<Q", d) for d in dims) + meta
idents = f["kind"] + f["p0"] + f["p1"]
plen, rlen = u64(f["plen"]), u64(f["rlen"])
prefix = b"QDTWORK\x00" + struct.pack("<HHQQ", 1, 0, rlen, plen) + idents + desc_tail
receipt = b"QDTWREF\x00" + bytes([1]) + f["cid"] + struct.pack("<Q", rlen) + f["pdig"] + idents + struct.pack("<Q", plen) + desc_tail
print(prefix.hex(), receipt.hex())
)";

// Each case checks the layout against Python and the hashes against b3sum in derive-key mode with
// the matching context string. A mistake shared by the project's own encoder and decoder would
// pass a plain round trip but fails here.
TEST_F(RecordFile, RecordAndReceiptMatchAnIndependentEncoderAndB3sum) {
  if (!testing::run_command({"b3sum", "--version"})) GTEST_SKIP() << "b3sum not installed";
  struct Case {
    SpecArgs args;
    std::uint64_t record_bytes, receipt_bytes;
  };
  // The second name is 10 ASCII bytes plus a two-byte UTF-8 character, so its length counts as 12
  // bytes, not 11 characters. That record comes to 501 bytes and its receipt to 262.
  const Case cases[] = {
      {{}, 178, 238},
      {{"layers.0.w\xc3\xa9", {3, 70000}, Bytes{9, 8, 7, 6, 5}, 300}, 136 + 12 + 16 + 5 + 300 + 32, 229 + 12 + 16 + 5},
  };
  for (const Case& c : cases) {
    auto spec = make_spec(c.args);
    ASSERT_TRUE(spec);
    ASSERT_EQ(spec->record_length(), c.record_bytes);
    Bytes payload(spec->info().payload_length);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 31 + 1);
    ContentId id;
    const std::string path = write_record(*spec, payload, id);
    ASSERT_EQ(std::filesystem::file_size(path), c.record_bytes);
    // A command that fails yields an empty string through value_or, so the comparison below fails
    // instead of reading a missing value.
    const auto b3 = testing::run_command({"b3sum", "--no-names", "--derive-key", std::string(contexts::kContentId), path});
    EXPECT_EQ("qdc1_" + testing::first_word(b3.value_or("")), id.to_string());
    const std::string payload_path = dir_.write("payload", payload);
    const auto footer = testing::first_word(testing::run_command(
        {"b3sum", "--no-names", "--derive-key", std::string(contexts::kTensorWorkPayload), payload_path}).value_or(""));
    const Bytes file = testing::read_file(path);
    EXPECT_EQ(hex(std::span(file).last(32)), footer);

    // The payload digest is filled from b3sum's output rather than from the project's hasher, so
    // the receipt bytes rest on an outside value.
    TensorRecordReceipt receipt{spec->info(), id, spec->record_length(), {}};
    std::copy_n(from_hex(footer).begin(), 32, receipt.payload_digest.begin());
    const auto bytes = receipt.canonical_bytes();
    ASSERT_TRUE(bytes);
    ASSERT_EQ(bytes->size(), c.receipt_bytes);
    Bytes dims;
    for (auto d : spec->info().shape) append_le<std::uint64_t>(dims, d);
    Bytes u(8);
    const auto arg = [](const char* k, std::span<const std::uint8_t> v) { return std::string(k) + "=" + hex(v); };
    store_le<std::uint64_t>(u.data(), spec->info().payload_length);
    // This string must be built before u is overwritten with the record length, because both
    // numbers go through the same 8-byte buffer.
    const std::string plen = arg("plen", u);
    store_le<std::uint64_t>(u.data(), spec->record_length());
    const auto python = testing::run_command({testing::test_python(), "-c", kPythonEncoder, arg("name", Bytes(spec->info().name.begin(), spec->info().name.end())),
                                              arg("dims", dims), arg("meta", spec->info().schema_metadata),
                                              arg("kind", spec->info().kind_id), arg("p0", spec->info().provenance_ids[0]),
                                              arg("p1", spec->info().provenance_ids[1]), plen, arg("rlen", u),
                                              arg("cid", id.bytes()), arg("pdig", receipt.payload_digest)});
    ASSERT_TRUE(python);
    const auto space = python->find(' ');
    // What remains after taking off the payload and the 32-byte footer is the part the Python
    // encoder produces; for the smallest record that is 178 - 1 - 32 = 145 bytes.
    const std::uint64_t prefix_len = spec->record_length() - spec->info().payload_length - 32;
    EXPECT_EQ(python->substr(0, space), hex(std::span(file).first(prefix_len)));
    EXPECT_EQ(testing::first_word(python->substr(space + 1)), hex(std::span(*bytes).first(bytes->size() - 32)));
    // The last 32 bytes are the checksum itself, so b3sum is given just the bytes before them.
    const std::string body_path = dir_.write("receipt-body", std::span(*bytes).first(bytes->size() - 32));
    const auto checksum = testing::run_command(
        {"b3sum", "--no-names", "--derive-key", std::string(contexts::kTensorRecordReceipt), body_path});
    EXPECT_EQ(testing::first_word(checksum.value_or("")), hex(std::span(*bytes).last(32)));

    const auto back = TensorRecordReceipt::from_canonical_bytes(*bytes);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, receipt);
    EXPECT_TRUE(back->matches_spec(*spec));
    // The next case creates record.twr again in the same directory, so this one must be gone
    // first.
    std::filesystem::remove(path);
  }
}

// The prefix goes out as header, shape and metadata writes in that order. Letting 0, 1 or 2 writes
// through before the failure picks which one breaks, so merging or reordering the writes changes
// the expected messages.
TEST_F(RecordFile, PrefixWritesNameTheirFieldGroup) {
  auto spec = make_spec({"w", {2, 3}, Bytes{1, 2}, 5});
  ASSERT_TRUE(spec);
  const char* expected[] = {"write tensor record header failed: no storage space",
                            "write tensor record shape failed: no storage space",
                            "write tensor schema metadata failed: no storage space"};
  for (unsigned call = 0; call < 3; ++call) {
    dir_.clear();
    auto file = create_new(dir_.file("r"), 0644);
    ASSERT_TRUE(file);
    RecordSink sink(std::move(*file));
    fs_testing::fail_after(FsOp::Write, call, ENOSPC);
    EXPECT_EQ(error_text(write_record_prefix(sink, *spec, spec->record_length())), expected[call]);
  }
}

// The sink must update its hash and count after the write succeeds. Here three bytes are written
// and the next two fail, and finishing still gives the content id and count of the first three.
TEST_F(RecordFile, AFailedSinkWriteIsNeitherHashedNorCounted) {
  auto file = create_new(dir_.file("r"), 0644);
  ASSERT_TRUE(file);
  RecordSink sink(std::move(*file));
  const Bytes a = {1, 2, 3}, b = {4, 5};
  ASSERT_TRUE(sink.write_all(a));
  fs_testing::fail_after(FsOp::Write, 0, EIO);
  const auto failed = sink.write_all(b);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, IoErrorKind::Uncategorized);
  EXPECT_EQ(sink.count(), 3u);
  const auto done = std::move(sink).finish();
  EXPECT_EQ(done.content_id, ContentId::of_bytes(a));
  EXPECT_EQ(done.count, 3u);
}

// Holds a valid receipt for the smallest record along with its encoded bytes, which the tests copy
// before changing.
class Receipt : public ::testing::Test {
 protected:
  void SetUp() override {
    auto spec = make_spec({"w", {1}, {}, 1});
    ASSERT_TRUE(spec);
    spec_ = std::move(*spec);
    // The length must be the 178 that the spec implies, since encoding refuses a receipt whose
    // length disagrees with its description.
    receipt_ = {spec_->info(), ContentId(filled(0xC0)), 178, filled(0xE0)};
    auto bytes = receipt_.canonical_bytes();
    ASSERT_TRUE(bytes);
    bytes_ = *bytes;
    // The tests below address fields by fixed offsets, which hold for this size and this one-byte
    // name.
    ASSERT_EQ(bytes_.size(), 238u);
  }
  std::string decode(const Bytes& b) const { return error_text(TensorRecordReceipt::from_canonical_bytes(b)); }

  std::optional<TensorRecordSpec> spec_;
  TensorRecordReceipt receipt_;
  Bytes bytes_;
};

// The flipped byte runs through the magic, the version and the stored checksum too, yet the
// message stays the same. This shows that the checksum is verified before a field is interpreted.
TEST_F(Receipt, AnySingleChangedByteFailsTheChecksumFirst) {
  for (std::size_t i = 0; i < bytes_.size(); ++i) {
    Bytes b = bytes_;
    b[i] ^= 0x01;
    EXPECT_EQ(decode(b), "invalid tensor receipt checksum mismatch") << i;
  }
}

TEST_F(Receipt, ResealedDamageReachesEachCheckInOrder) {
  // Offsets in the 238 bytes: magic 0, version 8, content id 9, record length 41, payload digest
  // 49, three ids 81, payload length 177, name length 185, rank 189, reserved 191, metadata length
  // 193, name 197, dimension 198, checksum 206. Resealing gets the change past the checksum.
  const auto edit = [this](auto change) {
    Bytes b = bytes_;
    change(b);
    return reseal(std::move(b));
  };
  struct Case {
    const char* what;
    Bytes bytes;
    const char* expected;
  };
  // A name length of 2 takes the first byte of the dimension, leaving 7 of the 8 bytes it needs.
  // The 41, 112 and 113-byte cases keep bodies of 9, 80 and 81 bytes, so they end right after the
  // version, one byte short of the payload digest's end, and right after it. The last three cases
  // are not resealed, because size limits are checked before the checksum.
  const Case cases[] = {
      {"magic", edit([](Bytes& b) { b[6] = 'X'; }), "invalid tensor receipt magic"},
      {"version", edit([](Bytes& b) { b[8] = 2; }), "invalid tensor receipt version"},
      {"reserved", edit([](Bytes& b) { b[191] = 1; }), "invalid tensor receipt reserved bits"},
      {"name length 0", edit([](Bytes& b) { store_le<std::uint32_t>(&b[185], 0); }), "invalid tensor receipt name length"},
      {"name length 65537", edit([](Bytes& b) { store_le<std::uint32_t>(&b[185], 65537); }),
       "invalid tensor receipt name length"},
      {"name past the end", edit([](Bytes& b) { store_le<std::uint32_t>(&b[185], 2); }), "invalid tensor receipt truncated"},
      {"rank 33", edit([](Bytes& b) { store_le<std::uint16_t>(&b[189], 33); }), "invalid tensor receipt rank"},
      {"metadata length", edit([](Bytes& b) { store_le<std::uint32_t>(&b[193], 16777217); }),
       "invalid tensor receipt metadata length"},
      {"name UTF-8", edit([](Bytes& b) { b[197] = 0xFF; }), "invalid tensor receipt name UTF-8"},
      {"trailing", edit([](Bytes& b) { b.insert(b.end() - 32, 0); }), "invalid tensor receipt trailing bytes"},
      {"zero dimension", edit([](Bytes& b) { store_le<std::uint64_t>(&b[198], 0); }),
       "invalid tensor record zero shape dimension"},
      {"zero payload", edit([](Bytes& b) { store_le<std::uint64_t>(&b[177], 0); }), "invalid tensor record zero payload"},
      {"record length", edit([](Bytes& b) { store_le<std::uint64_t>(&b[41], 179); }), "tensor record receipt mismatch"},
      {"overflowing payload", edit([](Bytes& b) { store_le<std::uint64_t>(&b[177], kU64Max); }),
       "tensor record length overflow"},
      {"41 bytes", reseal(Bytes(bytes_.begin(), bytes_.begin() + 41)), "invalid tensor receipt truncated"},
      {"112 bytes", reseal(Bytes(bytes_.begin(), bytes_.begin() + 112)), "invalid tensor receipt truncated"},
      {"113 bytes", reseal(Bytes(bytes_.begin(), bytes_.begin() + 113)), "invalid tensor receipt truncated"},
      {"40 bytes", Bytes(40), "invalid tensor receipt truncated receipt"},
      {"empty", Bytes(), "invalid tensor receipt truncated receipt"},
      {"above the ceiling", Bytes(kReceiptLimit + 1), "invalid tensor receipt receipt too large"},
  };
  for (const Case& c : cases) EXPECT_EQ(decode(c.bytes), c.expected) << c.what;
  // The untouched bytes still decode, so the failures above come from the edits.
  EXPECT_EQ(decode(bytes_), "<ok>");
}

// Encoding validates as strictly as decoding, so an inconsistent receipt is not turned into bytes
// with a good checksum.
TEST_F(Receipt, EncodingChecksTheDescriptionAndTheLength) {
  TensorRecordReceipt r = receipt_;
  r.record_length = 179;
  EXPECT_EQ(error_text(r.canonical_bytes()), "tensor record receipt mismatch");
  r = receipt_;
  r.info.shape = {0};
  EXPECT_EQ(error_text(r.canonical_bytes()), "invalid tensor record zero shape dimension");
}

TEST_F(Receipt, MatchesSpecComparesEveryFieldAndTheLength) {
  EXPECT_TRUE(receipt_.matches_spec(*spec_));
  TensorRecordReceipt r = receipt_;
  r.record_length = 179;
  EXPECT_FALSE(r.matches_spec(*spec_));
  // Each change touches one field and leaves the stored record length at 178. Renaming "w" to "v"
  // or changing the dimension to 2 would not alter the length anyway, so comparing lengths alone
  // would miss them.
  const std::vector<void (*)(TensorRecordInfo&)> changes = {
      [](TensorRecordInfo& i) { i.name = "v"; },
      [](TensorRecordInfo& i) { i.shape = {2}; },
      [](TensorRecordInfo& i) { i.schema_metadata = {0}; },
      [](TensorRecordInfo& i) { i.kind_id[0] ^= 1; },
      [](TensorRecordInfo& i) { i.provenance_ids[0][31] ^= 1; },
      [](TensorRecordInfo& i) { i.provenance_ids[1][5] ^= 1; },
      [](TensorRecordInfo& i) { i.payload_length = 2; },
  };
  for (auto change : changes) {
    r = receipt_;
    change(r.info);
    EXPECT_FALSE(r.matches_spec(*spec_));
  }
  // The content identity and digest are the record's, not the declaration's.
  r = receipt_;
  r.content_id = ContentId();
  EXPECT_TRUE(r.matches_spec(*spec_));
}

// Takes name, rank and metadata at their upper bounds together: 32 dimensions add 256 bytes. The
// size limit on decoding must stay at or above this total, or a valid record would have a receipt
// that cannot be read back.
TEST_F(Receipt, TheLargestDescriptionRoundTrips) {
  auto spec = make_spec({std::string(65536, 'n'), std::vector<std::uint64_t>(32, 7), Bytes(16777216, 0x5A), 9});
  ASSERT_TRUE(spec);
  TensorRecordReceipt r{spec->info(), ContentId(filled(1)), spec->record_length(), filled(2)};
  const auto bytes = r.canonical_bytes();
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->size(), 229u + 65536 + 256 + 16777216);
  EXPECT_LE(bytes->size(), kReceiptLimit);
  EXPECT_EQ(TensorRecordReceipt::from_canonical_bytes(*bytes), r);
}

TEST_F(Receipt, RandomDamageOnlyEverFails) {
  auto spec = make_spec({"layers.3.mlp", {4, 256}, Bytes{1, 2, 3, 4, 5, 6, 7}, 1024});
  ASSERT_TRUE(spec);
  const TensorRecordReceipt good{spec->info(), ContentId(filled(3)), spec->record_length(), filled(4)};
  const Bytes base = *good.canonical_bytes();
  // The fixed seed gives the same sequence on each run, so a failing trial can be repeated.
  std::mt19937_64 rng(29);
  for (int trial = 0; trial < 4000; ++trial) {
    Bytes b = base;
    if (trial % 3 == 0) {
      // The base is 229 + 12 + 16 + 7 = 264 bytes, so the new size lies between 33 and 263. It is
      // shorter than the original and leaves at least one body byte in front of the checksum.
      b.resize(33 + rng() % (b.size() - 33));
    } else {
      // Flips two bits in the body and leaves the checksum to the reseal. Both flips may land on
      // the same bit and cancel out.
      for (int k = 0; k < 2; ++k) b[rng() % (b.size() - 32)] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
    }
    // Resealed, so the damage reaches the parser behind the checksum.
    const auto r = TensorRecordReceipt::from_canonical_bytes(reseal(b));
    // Some damage still gives a valid receipt, for example a flipped bit in the content id. Such a
    // receipt must encode back to exactly the bytes it was read from, so one receipt has no second
    // accepted encoding.
    if (r) {
      EXPECT_EQ(*r->canonical_bytes(), reseal(b));
    }
  }
}

}  // namespace
}  // namespace quarvel
