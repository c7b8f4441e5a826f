/*
 * Checks a map that stores one count of 1 to 3 per tile as 2-bit codes, four to a byte, first as a
 * staged file and then as a stored record. Counts are pushed, or raw bytes appended, into a
 * StagedPackedMap; sealing fixes its length and digest, and a cursor then decodes the file and
 * holds it to what was sealed. The record tests carry a sealed map into the store under a declared
 * spec and stage it back out. Damaged bytes and injected faults must end in the named errors.
 */
#include "campaign/selected_allocation/allocation_map.hpp"

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "campaign/selected_allocation/allocation_map_record.hpp"
#include "format/contexts.hpp"
#include "platform/alloc.hpp"
#include "platform/endian.hpp"
#include "selected_allocation_fixture.hpp"
#include "support/error_text.hpp"

namespace quarvel {
namespace {

using testing::Bytes;
using testing::digest_of;
using testing::error_text;
using testing::pack_reference;
using testing::staged_counts;

class AllocationMap : public testing::StoreFixture {
 protected:
  // Every count of the map through a cursor, or the first failure.
  Result<std::vector<std::uint8_t>, Qwen36TensorWorkError> read_all(const StagedPackedMap& map, std::uint64_t tiles) {
    QV_ASSIGN_OR_RETURN(PackedMapCursor cursor, map.cursor(tiles));
    std::vector<std::uint8_t> out;
    // An empty optional ends the loop, while a failed Result is returned to the caller at once.
    // finish() comes last because it refuses a cursor that still has counts to give.
    for (;;) {
      QV_ASSIGN_OR_RETURN(const auto c, cursor.next_count());
      if (!c) break;
      out.push_back(*c);
    }
    QV_TRY(cursor.finish());
    return out;
  }
  static std::vector<std::uint8_t> random_counts(std::size_t n, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<std::uint8_t> counts(n);
    // The remainder 0 to 2 plus one gives counts 1 to 3, so code 3 is never produced here and
    // malformed maps have to be made from raw bytes.
    for (auto& c : counts) c = static_cast<std::uint8_t>(1 + rng() % 3);
    return counts;
  }
};

TEST(PackedMapBytes, RoundsUpAndRefusesOverflow) {
  EXPECT_EQ(*packed_map_bytes(0), 0u);
  EXPECT_EQ(*packed_map_bytes(1), 1u);
  EXPECT_EQ(*packed_map_bytes(4), 1u);
  EXPECT_EQ(*packed_map_bytes(5), 2u);
  // The byte count is (tiles + 3) / 4. With 2^64 - 4 tiles the sum is 2^64 - 1, which still fits,
  // and the result is 2^62 - 1; one tile more would wrap the sum to zero, so it is refused.
  EXPECT_EQ(*packed_map_bytes(~std::uint64_t{0} - 3), ~std::uint64_t{0} / 4);
  EXPECT_EQ(error_text(packed_map_bytes(~std::uint64_t{0} - 2)), "Qwen3.6 selected allocation map bytes overflow");
}

// The staged file is the plain packing of the counts, its sealed digest plain BLAKE3 of
// those bytes, and a cursor gives the counts back; across the 64 KiB buffer edges too.
TEST_F(AllocationMap, StagesThePlainPackingAndReadsItBack) {
  // 262144 counts fill exactly 65536 bytes, 262143 need as many with one slot spare, 262145 spill
  // a single code into one byte more, and 600001 take 150001 bytes, so more than two full buffers
  // pass through.
  for (const std::size_t n : {1u, 3u, 4u, 5u, 8u, 9u, 262143u, 262144u, 262145u, 600001u}) {
    const auto counts = random_counts(n, static_cast<std::uint32_t>(n));
    const StagedPackedMap map = staged_counts(store(), counts);
    const Bytes expected = pack_reference(counts);
    EXPECT_EQ(testing::read_file(map.path()), expected) << n;
    Blake3Hasher plain;
    plain.update(expected);
    EXPECT_EQ(map.sealed_digest(), plain.finalize()) << n;
    EXPECT_EQ(map.sealed_length(), expected.size());
    const auto back = read_all(map, n);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, counts) << n;
    // A second cursor reads the same map again.
    EXPECT_EQ(*read_all(map, n), counts);
  }
}

// Random map bytes under random tile counts: the cursor's verdict is the plain reference's
// (length first, then the first code 3 in tile order, then nonzero padding bits).
TEST_F(AllocationMap, DamageLoopAgainstAPlainReference) {
  std::mt19937 rng(7109);
  for (int round = 0; round < 400; ++round) {
    const std::size_t tiles = 1 + rng() % 40;
    Bytes bytes = pack_reference(random_counts(tiles, rng()));
    // Zero to two damages are applied. An append followed by a removal cancels out, so the
    // expected text is worked out from the final bytes and not from the damage done.
    for (int e = static_cast<int>(rng() % 3); e > 0; --e) {
      switch (rng() % 3) {
        case 0: bytes[rng() % bytes.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8)); break;
        case 1: bytes.push_back(static_cast<std::uint8_t>(rng())); break;
        default: if (bytes.size() > 1) bytes.pop_back(); break;
      }
    }
    std::string expected = "<ok>";
    std::vector<std::uint8_t> counts;
    // The length has to be settled first: the decoding below indexes bytes by tile and would run
    // past the end of a shortened map.
    if (bytes.size() != (tiles + 3) / 4) {
      expected = "Qwen3.6 workspace mismatches selected allocation staged map length";
    } else {
      for (std::size_t t = 0; t < tiles && expected == "<ok>"; ++t) {
        // Tile t sits in byte t / 4, lowest bits first: tile 6 is read from byte 1 after a shift
        // of 4. The loop stops at the first code 3.
        const int code = (bytes[t / 4] >> (2 * (t % 4))) & 3;
        if (code == 3) expected = "malformed Qwen3.6 selected allocation map code";
        counts.push_back(static_cast<std::uint8_t>(code + 1));
      }
      // With 5 tiles the last byte holds one code, so a shift of 2 leaves the six padding bits. A
      // multiple of four has no padding, and its shift of 0 would take codes for padding.
      if (expected == "<ok>" && tiles % 4 != 0 && (bytes.back() >> (2 * (tiles % 4))) != 0) {
        expected = "malformed Qwen3.6 selected allocation map padding";
      }
    }
    auto map = *StagedPackedMap::create(store(), "m");
    // Raw bytes go in unchecked and sealing compares lengths, not codes, so a malformed map can be
    // sealed and the refusal is left to the cursor.
    ASSERT_TRUE(map.append_bytes(bytes));
    ASSERT_TRUE(map.seal(bytes.size()));
    const auto read = read_all(map, tiles);
    EXPECT_EQ(error_text(read), expected) << round;
    if (read) {
      EXPECT_EQ(*read, counts) << round;
    }
  }
}

TEST_F(AllocationMap, TheFileGoesWithTheValue) {
  std::string path;
  {
    const StagedPackedMap map = staged_counts(store(), {1, 2, 3}, "compact.verify");
    path = map.path();
    EXPECT_TRUE(std::filesystem::path(path).filename().string().starts_with("compact.verify."));
    EXPECT_EQ(std::filesystem::path(path).parent_path().string(), store().temporary());
    EXPECT_TRUE(std::filesystem::exists(path));
  }
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(temporaries().empty());
}

TEST_F(AllocationMap, PushAndSealRefuseMisuse) {
  auto map = *StagedPackedMap::create(store(), "m");
  for (const std::uint8_t bad : {0, 4, 255}) {
    EXPECT_EQ(error_text(map.push_count(bad)), "malformed Qwen3.6 selected allocation staged count") << int{bad};
  }
  EXPECT_EQ(error_text(map.cursor(0)), "malformed Qwen3.6 unsealed selected allocation map");
  ASSERT_TRUE(map.push_count(2));
  // Once a count has been pushed, whole bytes can no longer be appended.
  EXPECT_EQ(error_text(map.append_bytes(Bytes{1})), "malformed Qwen3.6 selected allocation staged map state");
  // seal() takes the expected length in bytes, not counts. One count packs into one byte, so 2 is
  // refused.
  EXPECT_EQ(error_text(map.seal(2)), "Qwen3.6 workspace mismatches selected allocation staged map length");
  auto other = *StagedPackedMap::create(store(), "m");
  ASSERT_TRUE(other.push_count(3));
  ASSERT_TRUE(other.seal(1));
  EXPECT_EQ(error_text(other.seal(1)), "malformed Qwen3.6 selected allocation staged map reseal");
  // The value 1 is valid; it is refused because the map is sealed, with the same text as a count
  // out of range.
  EXPECT_EQ(error_text(other.push_count(1)), "malformed Qwen3.6 selected allocation staged count");
  EXPECT_EQ(error_text(other.append_bytes(Bytes{1})), "malformed Qwen3.6 selected allocation staged map state");
  EXPECT_EQ(testing::read_file(other.path()), Bytes{2});
}

TEST_F(AllocationMap, CursorChecksTheMapItReads) {
  // T = 5: the second byte holds one code in bits 0-1 and zeros above.
  const StagedPackedMap five = staged_counts(store(), {1, 2, 3, 1, 2});
  // Codes are counts less one, first tile lowest: 1, 2, 3, 1 become 0, 1, 2, 0, that is 4 + 32 =
  // 0b00100100, and the fifth count 2 becomes 0b01.
  EXPECT_EQ(testing::read_file(five.path()), (Bytes{0b00100100, 0b01}));
  EXPECT_EQ(error_text(read_all(five, 5)), "<ok>");
  EXPECT_EQ(error_text(read_all(five, 4)), "Qwen3.6 workspace mismatches selected allocation staged map length");
  EXPECT_EQ(error_text(read_all(five, 9)), "Qwen3.6 workspace mismatches selected allocation staged map length");
  EXPECT_EQ(error_text(five.cursor(~std::uint64_t{0})), "Qwen3.6 selected allocation map bytes overflow");

  struct Case {
    const char* what;
    Bytes bytes;
    std::uint64_t tiles;
    std::string expected;
  };
  // The tile count decides what a bit means. 0x80 sets the fourth slot of the last byte: with 7
  // tiles that slot is padding, with 8 it is code 2, a valid count of 3. Code 3 in the second slot
  // is padding for 5 tiles, while in the third slot it belongs to the last of 7 tiles and is a bad
  // code.
  const Case cases[] = {
      {"padding bit 2 of the last byte", {0, 0b0100}, 5, "malformed Qwen3.6 selected allocation map padding"},
      {"padding bit 7 of the last byte", {0, 0x80}, 7, "malformed Qwen3.6 selected allocation map padding"},
      {"a whole last byte has no padding", {0, 0x80}, 8, "<ok>"},
      {"code 3 first", {0xff}, 4, "malformed Qwen3.6 selected allocation map code"},
      {"code 3 inside the padding", {0, 0b1100}, 5, "malformed Qwen3.6 selected allocation map padding"},
      {"code 3 of a later tile", {0, 0b110000}, 7, "malformed Qwen3.6 selected allocation map code"},
  };
  for (const Case& k : cases) {
    auto map = *StagedPackedMap::create(store(), "m");
    ASSERT_TRUE(map.append_bytes(k.bytes));
    ASSERT_TRUE(map.seal(k.bytes.size()));
    EXPECT_EQ(error_text(read_all(map, k.tiles)), k.expected) << k.what;
  }
}

TEST_F(AllocationMap, FinishRequiresEveryTileAndTheSealedFile) {
  const StagedPackedMap map = staged_counts(store(), {1, 2, 3, 1, 2, 3});
  {
    auto cursor = *map.cursor(6);
    ASSERT_TRUE(cursor.next_count());
    EXPECT_EQ(error_text(cursor.finish()), "Qwen3.6 workspace mismatches selected allocation map coverage");
  }
  // Rewriting a byte after sealing, even to valid codes, is a changed map.
  Bytes bytes = testing::read_file(map.path());
  // The first count goes from 1 to 2. Length, codes and padding all stay valid, so the change
  // shows only against what was sealed.
  bytes[0] ^= 0b01;
  testing::write_file(map.path(), bytes);
  EXPECT_EQ(error_text(read_all(map, 6)), "Qwen3.6 workspace mismatches selected allocation staged map changed");
  // Truncated after sealing: the cursor's length check.
  ASSERT_EQ(::truncate(map.path().c_str(), 1), 0);
  EXPECT_EQ(error_text(map.cursor(6)), "Qwen3.6 workspace mismatches selected allocation staged map length");
}

TEST_F(AllocationMap, AFileCutWhileReadEndsTheRead) {
  const std::size_t n = 4 * 65536 + 40;
  const StagedPackedMap map = staged_counts(store(), random_counts(n, 3));
  auto cursor = *map.cursor(n);
  // Reading exactly the counts of the first 65536 bytes uses up one buffer, so the next call has
  // to go back to the file. The cut leaves 3 of the 10 remaining bytes; a short remainder is an
  // error, not an early end of the map.
  for (std::size_t i = 0; i < 4 * 65536; ++i) ASSERT_TRUE(cursor.next_count());
  ASSERT_EQ(::truncate(map.path().c_str(), 65536 + 3), 0);
  EXPECT_EQ(error_text(cursor.next_count()), "Qwen3.6 tensor work read selected allocation staging failed: " +
                                                 std::string(io_error_kind_description(IoErrorKind::UnexpectedEof)));
}

TEST_F(AllocationMap, FailedWritesAndReadsAreIo) {
  auto map = *StagedPackedMap::create(store(), "m");
  ASSERT_TRUE(map.push_count(1));
  // The fault is armed after the push has succeeded, so the error has to surface from seal(),
  // which still has to write.
  fs_testing::fail_after(FsOp::Write, 0, ENOSPC);
  EXPECT_EQ(error_text(map.seal(1)), "Qwen3.6 tensor work stage selected allocation map failed: " +
                                         std::string(io_error_kind_description(IoErrorKind::StorageFull)));
  fs_testing::reset();
  const StagedPackedMap good = staged_counts(store(), {1, 2});
  auto cursor = *good.cursor(2);
  // Armed after the cursor is open: the bytes are read on the first next_count(), not when the
  // cursor is made.
  fs_testing::fail_after(FsOp::Read, 0, EIO);
  EXPECT_EQ(error_text(cursor.next_count()).rfind("Qwen3.6 tensor work read selected allocation staging failed", 0), 0u);
}

TEST_F(AllocationMap, BufferAllocationFailuresAreAllocation) {
  alloc_testing::fail_after(0, AllocFailure::AllocatorError);
  EXPECT_EQ(error_text(StagedPackedMap::create(store(), "m")), "Qwen3.6 tensor work allocation failed");
  alloc_testing::reset();
  EXPECT_TRUE(temporaries().empty());
  const StagedPackedMap map = staged_counts(store(), {1, 2});
  alloc_testing::fail_after(0, AllocFailure::AllocatorError);
  EXPECT_EQ(error_text(map.cursor(2)), "Qwen3.6 tensor work allocation failed");
  alloc_testing::reset();
}

// --- the map record ---

class AllocationMapRecord : public testing::StoreFixture {
 protected:
  Qwen36SelectedAllocationSpec spec_ = testing::sample_spec(DravV2Codec::S34);
  Result<TensorRecordSpec, Qwen36TensorWorkError> declare(DravV2Profile profile, std::uint64_t tiles,
                                                           std::uint64_t tensors = 2) {
    // Five different fills let the layout test tell the digests apart. The first four go into the
    // metadata in this order; the fifth and the fourth become the provenance ids.
    return allocation_map_record_spec_from_fields(digest_of(0xc1), digest_of(0xc2), digest_of(0xc3), digest_of(0xc4),
                                                  digest_of(0xc5), spec_, profile, tensors, tiles);
  }
};

TEST_F(AllocationMapRecord, DeclarationFollowsTheLayout) {
  const auto record = declare(DravV2Profile::NearLosslessV1, 9, 2);
  ASSERT_TRUE(record) << record.error().message();
  const TensorRecordInfo& info = record->info();
  const std::string_view kind = contexts::kQwen36AllocationMapKind;
  EXPECT_EQ(kind.size(), 49u);
  EXPECT_EQ(info.kind_id,
            ContentId::of_bytes(std::span(reinterpret_cast<const std::uint8_t*>(kind.data()), kind.size())).bytes());
  EXPECT_EQ(info.provenance_ids[0], digest_of(0xc5));
  EXPECT_EQ(info.provenance_ids[1], digest_of(0xc4));
  EXPECT_EQ(info.name, "drav-v2.near-lossless-v1.allocation-map");
  EXPECT_EQ(info.shape, std::vector<std::uint64_t>{9});
  EXPECT_EQ(info.payload_length, 3u);
  const Bytes& d = info.schema_metadata;
  // An 8-byte tag, a 16-bit value, two single bytes, four 32-byte digests, the 32-byte spec id and
  // two 64-bit numbers: 8 + 2 + 1 + 1 + 128 + 32 + 16.
  ASSERT_EQ(d.size(), 188u);
  EXPECT_EQ(Bytes(d.begin(), d.begin() + 8), (Bytes{'Q', 'D', 'Q', '3', '6', 'M', 'P', 0}));
  EXPECT_EQ(load_le<std::uint16_t>(d.data() + 8), 1);
  EXPECT_EQ(d[10], 2);
  EXPECT_EQ(d[11], 3);
  const std::uint8_t fills[] = {0xc1, 0xc2, 0xc3, 0xc4};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(Bytes(d.begin() + 12 + 32 * i, d.begin() + 44 + 32 * i), Bytes(32, fills[i])) << i;
  }
  EXPECT_EQ(Bytes(d.begin() + 140, d.begin() + 172), Bytes(spec_.spec_id().bytes().begin(), spec_.spec_id().bytes().end()));
  EXPECT_EQ(load_le<std::uint64_t>(d.data() + 172), 2u);
  EXPECT_EQ(load_le<std::uint64_t>(d.data() + 180), 9u);
  EXPECT_EQ(declare(DravV2Profile::CompactV1, 9)->info().name, "drav-v2.compact-v1.allocation-map");
  EXPECT_EQ(declare(DravV2Profile::CompactV1, 9)->info().schema_metadata[10], 1);

  // packed_map_bytes(0) succeeds with 0, so an empty map has to be refused by the declaration
  // itself.
  EXPECT_EQ(error_text(declare(DravV2Profile::CompactV1, 0)), "malformed Qwen3.6 selected allocation tile count");
  EXPECT_EQ(error_text(declare(DravV2Profile::CompactV1, ~std::uint64_t{0} - 2)),
            "Qwen3.6 selected allocation map bytes overflow");
}

TEST_F(AllocationMapRecord, PutAndStageBackRoundTrip) {
  const std::vector<std::uint8_t> counts = {1, 2, 3, 2, 1, 1, 3, 2, 2};
  const StagedPackedMap map = staged_counts(store(), counts);
  const auto declared = *declare(DravV2Profile::CompactV1, counts.size());
  const auto receipt = put_staged_allocation_map(store(), declared, map);
  ASSERT_TRUE(receipt) << receipt.error().message();
  EXPECT_TRUE(receipt->matches_spec(declared));
  EXPECT_EQ(records().size(), 1u);
  // Only the staged map itself remains in `.tmp`.
  EXPECT_EQ(temporaries().size(), 1u);
  const auto back = stage_verified_map(store(), *receipt, "compact.verify");
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_TRUE(back->sealed());
  // The digest covers just the packed bytes, so staging from the record under another label gives
  // the same value.
  EXPECT_EQ(back->sealed_digest(), map.sealed_digest());
  EXPECT_EQ(testing::read_file(back->path()), pack_reference(counts));
  auto cursor = *back->cursor(counts.size());
  // One star opens the Result, the other the optional. finish() is then accepted right after the
  // ninth count; the empty optional need not be fetched first.
  for (const std::uint8_t c : counts) EXPECT_EQ(**cursor.next_count(), c);
  EXPECT_TRUE(cursor.finish());
}

TEST_F(AllocationMapRecord, PutRefusesAStagedMapThatIsNotTheSealedOne) {
  const auto declared = *declare(DravV2Profile::CompactV1, 6);
  const std::string write_failed = "Qwen3.6 tensor work write selected allocation map failed: ";
  const std::string invalid = write_failed + std::string(io_error_kind_description(IoErrorKind::InvalidData));
  {
    auto unsealed = *StagedPackedMap::create(store(), "m");
    EXPECT_EQ(error_text(put_staged_allocation_map(store(), declared, unsealed)), invalid);
  }
  {
    const StagedPackedMap map = staged_counts(store(), {1, 2, 3, 1, 2, 3});
    Bytes bytes = testing::read_file(map.path());
    // Byte 1 goes from 0b1001 to 0b1000, turning the fifth count from 2 into 1 at the same length;
    // the put has to compare the bytes with the seal, not just their form.
    bytes[1] ^= 0b01;  // still valid codes
    testing::write_file(map.path(), bytes);
    EXPECT_EQ(error_text(put_staged_allocation_map(store(), declared, map)), invalid);
  }
  {
    const StagedPackedMap map = staged_counts(store(), {1, 2, 3, 1, 2, 3});
    ASSERT_EQ(::truncate(map.path().c_str(), 1), 0);
    EXPECT_EQ(error_text(put_staged_allocation_map(store(), declared, map)), invalid);
  }
  {
    // A declaration of another length: the store's writer refuses the payload.
    const StagedPackedMap map = staged_counts(store(), {1, 2, 3, 1, 2, 3, 1, 1, 1});
    // Nine counts take 3 bytes where 6 declared tiles take 2. The map agrees with its own seal, so
    // the error is the store's and not InvalidData.
    EXPECT_EQ(error_text(put_staged_allocation_map(store(), declared, map)).rfind("Qwen3.6 tensor store failed: ", 0),
              0u);
  }
  EXPECT_TRUE(records().empty());
}

TEST_F(AllocationMapRecord, StagingAStoredMapVerifiesTheRecord) {
  const StagedPackedMap map = staged_counts(store(), {3, 3, 2, 1, 1});
  const auto receipt = *put_staged_allocation_map(store(), *declare(DravV2Profile::NearLosslessV1, 5), map);
  const std::string path = store().record_path(receipt.content_id);
  Bytes bytes = testing::read_file(path);
  // This byte holds the fifth count, 1, as code 0; the flip makes it a valid count of 2, so the
  // damage has to be caught by verifying the record and not by decoding.
  bytes[bytes.size() - 33] ^= 1;  // the last payload byte
  std::filesystem::permissions(path, std::filesystem::perms::owner_write, std::filesystem::perm_options::add);
  testing::write_file(path, bytes);
  const auto staged = stage_verified_map(store(), receipt, "near.verify");
  EXPECT_EQ(error_text(staged).rfind("Qwen3.6 tensor store failed: ", 0), 0u) << error_text(staged);
  // Nothing staged is left behind by the failure.
  EXPECT_EQ(temporaries().size(), 1u);
}

TEST_F(AllocationMapRecord, ReceiptDescriptorsMustBeTheirDeclarations) {
  const StagedPackedMap compact = staged_counts(store(), {1, 1, 2, 1, 2, 1, 1, 1});
  const StagedPackedMap near_lossless = staged_counts(store(), {2, 1, 3, 1, 2, 2, 1, 3});
  const auto compact_record = *put_staged_allocation_map(store(), *declare(DravV2Profile::CompactV1, 8), compact);
  const auto near_record = *put_staged_allocation_map(store(), *declare(DravV2Profile::NearLosslessV1, 8), near_lossless);
  // Both records are declared with 2 tensors and 8 tiles, and the receipt states the same, so it
  // passes unchanged. Each variant below starts from a fresh copy, which ties the refusal to its
  // one alteration.
  Qwen36SelectedAllocationReceipt receipt =
      testing::receipt_for(testing::sample_parent(), spec_, {compact_record, digest_of(1), 10, digest_of(2)},
                           {near_record, digest_of(3), 16, digest_of(4)}, 2, 8, digest_of(5));
  EXPECT_EQ(error_text(validate_map_record_descriptors(receipt)), "<ok>");
  const std::string mismatch = "Qwen3.6 workspace mismatches selected allocation map descriptor";
  auto swapped = receipt;
  std::swap(swapped.compact.record, swapped.near_lossless.record);
  EXPECT_EQ(error_text(validate_map_record_descriptors(swapped)), mismatch);
  auto more_tiles = receipt;
  more_tiles.tile_count = 9;
  EXPECT_EQ(error_text(validate_map_record_descriptors(more_tiles)), mismatch);
  auto other_campaign = receipt;
  other_campaign.campaign_id = digest_of(0xee);
  EXPECT_EQ(error_text(validate_map_record_descriptors(other_campaign)), mismatch);
  auto longer = receipt;
  longer.near_lossless.record.record_length += 1;
  EXPECT_EQ(error_text(validate_map_record_descriptors(longer)), mismatch);
  auto no_tiles = receipt;
  no_tiles.tile_count = 0;
  // Zero tiles cannot be declared at all, so the error is that of the declaration and not a
  // mismatch.
  EXPECT_EQ(error_text(validate_map_record_descriptors(no_tiles)), "malformed Qwen3.6 selected allocation tile count");
}

}  // namespace
}  // namespace quarvel
