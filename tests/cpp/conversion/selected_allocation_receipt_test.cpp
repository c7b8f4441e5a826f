/*
 * Pins the byte form of the selected allocation receipt, the refusals of its decoder and its
 * binding to a parent workspace. One sample receipt is encoded once per test, and the cases read
 * that byte string at fixed offsets or damage copies of it. Because the last 32 bytes are a
 * checksum over everything before them, a damaged copy has to be resealed before the decoder gets
 * as far as the field under test. Decoding and binding are separate steps: a receipt can decode
 * well and still be refused when it is compared with its parent and the open campaign.
 */
#include "campaign/selected_allocation/selected_allocation_receipt.hpp"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "format/contexts.hpp"
#include "platform/endian.hpp"
#include "qwen36_workspace_fixture.hpp"
#include "selected_allocation_fixture.hpp"
#include "support/error_text.hpp"

namespace quarvel {
namespace {

using testing::Bytes;
using testing::digest_of;
using testing::error_text;

// Builds the receipt of one stored map record. The five parent digests 0xc1 to 0xc5, the spec and
// the tensor count of 2 are the same for both profiles, so the two records differ by profile and
// by the content id derived from it. The digests must stay equal to those the layout test expects
// in the receipt itself.
TensorRecordReceipt map_record(DravV2Profile profile, std::uint64_t tiles) {
  const auto spec = testing::sample_spec();
  const auto declared = *allocation_map_record_spec_from_fields(digest_of(0xc1), digest_of(0xc2), digest_of(0xc3),
                                                                digest_of(0xc4), digest_of(0xc5), spec, profile, 2,
                                                                tiles);
  return TensorRecordReceipt{declared.info(), ContentId(digest_of(static_cast<std::uint8_t>(profile) + 0x70)),
                             declared.record_length(), digest_of(0x7f)};
}

// The compact side selects 10 planes and the near-lossless side 13, which respects the rule that
// compact may not exceed near-lossless. The totals, 2 tensors and 8 tiles, repeat the values given
// to map_record, and each digest has its own fill byte so that a swapped field shows up in the
// layout test.
Qwen36SelectedAllocationReceipt sample_receipt() {
  return testing::receipt_for(testing::sample_parent(), testing::sample_spec(),
                              {map_record(DravV2Profile::CompactV1, 8), digest_of(0xd1), 10, digest_of(0xd2)},
                              {map_record(DravV2Profile::NearLosslessV1, 8), digest_of(0xd3), 13, digest_of(0xd4)}, 2,
                              8, digest_of(0xd5));
}

class SelectionReceipt : public ::testing::Test {
 protected:
  Bytes good_ = *sample_receipt().canonical_bytes();
  // Recomputes the checksum under the selection context, so that the damage is judged by the field
  // checks. Without it a changed byte would end in the checksum error.
  Bytes resealed(Bytes b) const { return testing::resealed(std::move(b), contexts::kQwen36SelectionChecksum); }
  // Sets one byte of a copy and reseals it; good_ stays as it was for the next case.
  Bytes with(std::size_t at, std::uint8_t v) const {
    Bytes b = good_;
    b[at] = v;
    return resealed(std::move(b));
  }
};

// Reads the encoding with literal offsets instead of the encoder's own constants, so a moved or
// resized field fails here even if encoder and decoder were changed together.
TEST_F(SelectionReceipt, BytesFollowTheLayout) {
  const auto r = sample_receipt();
  const Bytes& b = good_;
  EXPECT_EQ(Bytes(b.begin(), b.begin() + 8), (Bytes{'Q', 'D', 'Q', '3', '6', 'A', 'L', 0}));
  EXPECT_EQ(load_le<std::uint16_t>(b.data() + 8), 1);
  EXPECT_EQ(load_le<std::uint16_t>(b.data() + 10), 0);
  const std::uint8_t parents[] = {0xc1, 0xc2, 0xc3, 0xc4, 0xc5};
  // Five 32-byte digests follow the 12-byte header: digest i covers 12 + 32i up to 44 + 32i, so
  // the last one (i = 4) ends at 172, where the status byte stands.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Bytes(b.begin() + 12 + 32 * i, b.begin() + 44 + 32 * i), Bytes(32, parents[i]));
  EXPECT_EQ(b[172], 1);
  EXPECT_EQ(Bytes(b.begin() + 173, b.begin() + 180), Bytes(7, 0));
  // The spec carries its own length, 184, and starts at offset 184 as well, so it ends at 368. The
  // two equal numbers are independent of each other.
  EXPECT_EQ(load_le<std::uint32_t>(b.data() + 180), 184u);
  const auto spec = r.spec.canonical_bytes();
  EXPECT_EQ(Bytes(b.begin() + 184, b.begin() + 368), Bytes(spec.begin(), spec.end()));
  EXPECT_EQ(load_le<std::uint64_t>(b.data() + 368), 2u);
  EXPECT_EQ(load_le<std::uint64_t>(b.data() + 376), 8u);
  EXPECT_EQ(Bytes(b.begin() + 384, b.begin() + 416), Bytes(32, 0xd5));
  // The compact profile receipt: map id, loss digest, planes, R and the record receipt.
  EXPECT_EQ(Bytes(b.begin() + 416, b.begin() + 448), Bytes(32, 0xd1));
  EXPECT_EQ(Bytes(b.begin() + 448, b.begin() + 480), Bytes(32, 0xd2));
  EXPECT_EQ(load_le<std::uint64_t>(b.data() + 480), 10u);
  const Bytes record = *r.compact.record.canonical_bytes();
  // The record receipt has no fixed size, so a 32-bit length precedes it. Fields after this point
  // have no constant offset, which is why the fixed checks stop with the compact profile.
  EXPECT_EQ(load_le<std::uint32_t>(b.data() + 488), record.size());
  EXPECT_EQ(Bytes(b.begin() + 492, b.begin() + 492 + static_cast<std::ptrdiff_t>(record.size())), record);
  // The checksum covers the whole body, magic included, and leaves out its own 32 bytes.
  const std::size_t body = b.size() - 32;
  EXPECT_EQ(Bytes(b.begin() + static_cast<std::ptrdiff_t>(body), b.end()),
            [&] {
              const Digest32 d = domain_hash(contexts::kQwen36SelectionChecksum, std::span(b).first(body));
              return Bytes(d.begin(), d.end());
            }());
}

TEST_F(SelectionReceipt, DecodesItsOwnBytesAndNamesThem) {
  const auto decoded = decode_selection_receipt(good_);
  ASSERT_TRUE(decoded) << decoded.error().message();
  auto expected = sample_receipt();
  // The id of a decoded receipt is the content id of the complete encoded bytes, checksum
  // included, so the expected value has to be given that id before the comparison.
  expected.selection_id = ContentId::of_bytes(good_);
  EXPECT_EQ(*decoded, expected);
  EXPECT_EQ(*decoded->canonical_bytes(), good_);

  testing::TempDir dir;
  const std::string path = dir.file(std::string(kQwen36SelectionReceiptFile));
  testing::write_file(path, good_);
  const auto read = read_selection_receipt(path);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(*read, expected);
  // A tile count of 0 decodes; the binding refuses it.
  EXPECT_EQ(error_text(decode_selection_receipt(with(376, 0))), "<ok>");
}

TEST_F(SelectionReceipt, ReaderRefusesEachFault) {
  Bytes trailing = good_;
  // The extra byte goes in front of the checksum, so the last 32 bytes are still the place of the
  // checksum and the surplus byte belongs to the body.
  trailing.insert(trailing.end() - 32, 0);
  Bytes short_spec = good_;
  // The true length is 184. Declaring 183 leaves the spec's own decoder one byte short, while 185
  // hands it one byte too many; the two cases give different errors.
  store_le<std::uint32_t>(short_spec.data() + 180, 183);
  Bytes long_spec = good_;
  store_le<std::uint32_t>(long_spec.data() + 180, 185);
  // The first 300 bytes end inside the spec, which covers 184 to 367. The 32 bytes added next give
  // the checksum its place without overwriting any of those 300.
  Bytes cut(good_.begin(), good_.begin() + 300);
  cut.resize(cut.size() + 32);
  Bytes record_length = good_;
  // The largest 32-bit length must be refused as truncation, by comparison with the bytes that
  // remain.
  store_le<std::uint32_t>(record_length.data() + 488, 0xffffffffu);
  struct Case {
    const char* what;
    Bytes bytes;
    std::string expected;
  };
  // Cases that aim at a field are resealed; the two checksum cases are left unsealed on purpose. A
  // sealed input of 40 bytes is the shortest that passes the length check: 8 bytes of body and 32
  // of checksum. With the right magic it runs out of data at the version, with another magic it
  // fails as a header.
  const Case cases[] = {
      {"39 bytes", Bytes(39, 0), "malformed Qwen3.6 selected allocation manifest length"},
      {"40 bytes, sealed", resealed(Bytes{'Q', 'D', 'Q', '3', '6', 'A', 'L', 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                          0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
       "malformed Qwen3.6 truncated additive campaign artifact"},
      {"40 bytes, another magic", resealed(Bytes(40, 0)), "malformed Qwen3.6 selected allocation header"},
      {"checksum", [&] { Bytes b = good_; b.back() ^= 1; return b; }(), "malformed Qwen3.6 selected allocation checksum"},
      {"a body byte without the checksum", [&] { Bytes b = good_; b[200] ^= 1; return b; }(),
       "malformed Qwen3.6 selected allocation checksum"},
      {"magic", with(6, 'X'), "malformed Qwen3.6 selected allocation header"},
      {"version", with(8, 2), "malformed Qwen3.6 selected allocation header"},
      {"reserved", with(11, 1), "malformed Qwen3.6 selected allocation header"},
      {"status 0", with(172, 0), "malformed Qwen3.6 source identity status"},
      {"status 2", with(172, 2), "malformed Qwen3.6 source identity status"},
      {"reserved bytes", with(179, 1), "malformed Qwen3.6 selected allocation reserved bytes"},
      {"spec codec", with(184, 9), "malformed Qwen3.6 selected allocation codec"},
      {"spec one byte short", resealed(short_spec), "malformed Qwen3.6 truncated additive campaign artifact"},
      {"spec one byte long", resealed(long_spec), "malformed Qwen3.6 selected allocation spec trailing bytes"},
      {"record receipt damaged", with(492 + 20, 0x5a), "Qwen3.6 tensor store failed: "},
      {"record length past the end", resealed(record_length), "malformed Qwen3.6 truncated additive campaign artifact"},
      {"cut after the definition", resealed(cut), "malformed Qwen3.6 truncated additive campaign artifact"},
      {"trailing byte", resealed(trailing), "malformed Qwen3.6 selected allocation trailing bytes"},
  };
  for (const Case& k : cases) {
    const std::string got = error_text(decode_selection_receipt(k.bytes));
    // Compares the beginning of the message, because the record receipt case ends with the text of
    // a wrapped cause.
    EXPECT_EQ(got.substr(0, k.expected.size()), k.expected) << k.what << ": " << got;
  }
}

TEST_F(SelectionReceipt, TheFileIsReadBounded) {
  testing::TempDir dir;
  const std::string path = dir.file("selected-allocation.qv36a");
  // One byte above the limit of 524,288 is refused by size. At exactly the limit the file is read
  // and fails on its checksum, although its zero magic is wrong too, which shows that the checksum
  // is checked before the header.
  testing::write_file(path, Bytes(524'289, 0));
  EXPECT_EQ(error_text(read_selection_receipt(path)), "invalid Qwen3.6 selected allocation manifest");
  testing::write_file(path, Bytes(524'288, 0));
  EXPECT_EQ(error_text(read_selection_receipt(path)), "malformed Qwen3.6 selected allocation checksum");
  EXPECT_EQ(error_text(read_selection_receipt(dir.file("missing"))).rfind("Qwen3.6 tensor work inspect artifact failed", 0),
            0u);
}

// Random damage, resealed or not, never crashes the reader; what it accepts is canonical.
TEST_F(SelectionReceipt, DamageLoop) {
  // The fixed seed makes a failing round repeatable; the round number is printed with the byte
  // comparison.
  std::mt19937 rng(7107);
  int accepted = 0;
  for (int round = 0; round < 4000; ++round) {
    Bytes damaged = good_;
    const int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits; ++e) {
      switch (rng() % 4) {
        case 0: damaged[rng() % damaged.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8)); break;
        case 1: damaged[rng() % damaged.size()] = static_cast<std::uint8_t>(rng()); break;
        case 2: damaged.resize(40 + rng() % (damaged.size() - 40)); break;
        default: damaged.insert(damaged.begin() + static_cast<std::ptrdiff_t>(rng() % damaged.size()),
                                static_cast<std::uint8_t>(rng())); break;
      }
    }
    // About three rounds in four are resealed and so get past the checksum to the field checks.
    // The others test the checksum itself.
    if (rng() % 4 != 0) damaged = resealed(std::move(damaged));
    const auto decoded = decode_selection_receipt(damaged);
    if (decoded) {
      ++accepted;
      // Encoding the decoded value must give back the damaged input exactly, so no two byte
      // strings may decode to the same receipt without one of them being refused.
      EXPECT_EQ(*decoded->canonical_bytes(), damaged) << round;
      EXPECT_EQ(decoded->selection_id, ContentId::of_bytes(damaged));
    }
  }
  EXPECT_LT(accepted, 4000);
}

// Starts from a receipt that binds and changes one thing per case, so each refusal can be put down
// to that one change.
TEST(SelectionReceiptBinding, ChecksEveryParentFieldAndTheCounts) {
  Qwen36CompleteWorkspaceReceipt parent = testing::sample_parent();
  const auto good = sample_receipt();
  const Digest32 campaign = digest_of(0xc3);
  EXPECT_EQ(error_text(validate_receipt_binding(good, parent, campaign)), "<ok>");
  const std::string mismatch = "Qwen3.6 workspace mismatches selected allocation parent binding";
  using Damage = void (*)(Qwen36SelectedAllocationReceipt&);
  // The first five entries flip a bit in each parent digest, the next two zero a count. The last
  // sets the compact planes to 13 + 1 = 14 against 13 near-lossless planes.
  const Damage damages[] = {
      [](auto& r) { r.completion_id[0] ^= 1; },
      [](auto& r) { r.base_workspace_id[0] ^= 1; },
      [](auto& r) { r.campaign_id[0] ^= 1; },
      [](auto& r) { r.master_set_id[0] ^= 1; },
      [](auto& r) { r.source_model_id[0] ^= 1; },
      [](auto& r) { r.tensor_count = 0; },
      [](auto& r) { r.tile_count = 0; },
      [](auto& r) { r.compact.selected_planes = r.near_lossless.selected_planes + 1; },
  };
  for (std::size_t i = 0; i < std::size(damages); ++i) {
    auto r = good;
    damages[i](r);
    EXPECT_EQ(error_text(validate_receipt_binding(r, parent, campaign)), mismatch) << i;
  }
  // Equality is the border of the planes rule: 13 against 13 binds, 14 against 13 does not.
  auto equal_planes = good;
  equal_planes.compact.selected_planes = equal_planes.near_lossless.selected_planes;
  EXPECT_EQ(error_text(validate_receipt_binding(equal_planes, parent, campaign)), "<ok>");
  // The open store's campaign must be the parent's too.
  EXPECT_EQ(error_text(validate_receipt_binding(good, parent, digest_of(0xee))), mismatch);
}

}  // namespace
}  // namespace quarvel
