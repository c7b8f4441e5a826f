/*
 * Tests for the tensor-master metadata record: the checks made on creation, the sizes derived from
 * the shape, and the canonical byte encoding with its trailing 32-byte checksum. Most tests build
 * a spec through make, encode it, and decode it again either unchanged or with a deliberate edit.
 * The decoder verifies the checksum before it reads the fields, so an edit meant to reach a field
 * check has to go through resign first. Error texts are compared in full and are thus part of the
 * tested behaviour.
 */
#include "format/drav_v2_master.hpp"

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "format/contexts.hpp"
#include "platform/blake3.hpp"
#include "platform/text.hpp"
#include "support/external.hpp"
#include "support/hex.hpp"
#include "support/sample_data.hpp"
#include "support/temp_dir.hpp"

namespace quarvel {
namespace {

using testing::hex;
using testing::first_word;
using testing::run_command;
using testing::TempDir;

Digest32 seq_digest(std::uint8_t start) { return testing::ramp_digest(start); }

// The defaults describe a track 0 master, which must have no parent lineage. Tracks 1 and 2 are
// valid only with lineage set to true.
DravV2MasterEvidence evidence(std::uint8_t track = 0, bool lineage = false, bool extra = false) {
  DravV2MasterEvidence e;
  e.recipe_digest = seq_digest(100);
  e.reference_solver_id = seq_digest(132);
  e.activation_cache_digest = seq_digest(164);
  e.curvature_evidence_digest = seq_digest(196);
  if (extra) e.extra_evidence_digest = seq_digest(1);
  if (lineage) e.parent_lineage_digest = seq_digest(33);
  e.track = track;
  return e;
}

// Wraps create with fixed digests and returns the Result unopened, so that tests can inspect
// failures as well. Note that pmax comes before the evidence here, unlike in create.
Result<DravV2MasterTensorSpec, DravV2MasterError> make(std::string name, std::vector<std::uint64_t> shape,
                                                       std::uint8_t pmax = 3,
                                                       DravV2MasterEvidence ev = evidence(),
                                                       DravV2FitConstraint c = DravV2FitConstraint::Dense) {
  return DravV2MasterTensorSpec::create(std::move(name), std::move(shape), seq_digest(0), seq_digest(32),
                                        seq_digest(64), 7, std::move(ev), c, pmax);
}

// Replaces the checksum so that a deliberate change reaches the field checks.
std::vector<std::uint8_t> resign(std::vector<std::uint8_t> bytes) {
  // The input needs at least 32 bytes, because the last 32 are taken as the checksum and
  // everything before them as the body. Exactly 32 bytes means an empty body.
  const auto body = std::span(bytes).first(bytes.size() - 32);
  const Digest32 sum = blake3_derive_key(contexts::kTensorMasterMetadata, body);
  std::copy(sum.begin(), sum.end(), bytes.end() - 32);
  return bytes;
}

// Reduces the result to a string so that tables can compare it; success becomes "ok".
std::string decode_message(const std::vector<std::uint8_t>& bytes) {
  const auto r = DravV2MasterTensorSpec::from_canonical_bytes(bytes);
  return r ? "ok" : r.error().message();
}

TEST(DravV2MasterSpec, DerivedSizesForARaggedTensor) {
  const auto s = make("w", {300});
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->coefficient_count(), 300u);
  EXPECT_EQ(s->tile_count(), 2u);
  EXPECT_EQ(*s->tile_frame_bytes(0), 217u);
  // The last tile has 300 - 256 = 44 coefficients: 1 + 3 * 16 header bytes plus 3 * (9 + 2) plane
  // bytes make 82. Together with the 217 of tile 0 that is the payload of 299.
  EXPECT_EQ(*s->tile_frame_bytes(1), 82u);
  EXPECT_EQ(s->payload_length(), 299u);
  EXPECT_EQ(s->tile_frame_bytes(2).error().message(), "too many tensor-master tiles");
  // 2^56 tiles of 256 coefficients would start at 2^64, which wraps to 0 in 64 bits. The index
  // must be refused and not mistaken for tile 0.
  EXPECT_EQ(s->tile_frame_bytes(std::uint64_t{1} << 56).error().message(), "too many tensor-master tiles");
  EXPECT_EQ(*payload_bytes(256, 2), 145u);
  EXPECT_EQ(*payload_bytes(1, 2), 39u);
  EXPECT_EQ(*payload_bytes(257, 2), 145u + 39u);
  EXPECT_EQ(*payload_bytes(0, 3), 0u);
  // With at most 3 planes even 2^64 - 1 coefficients fit; wider frames can overflow.
  EXPECT_EQ(*payload_bytes(~std::uint64_t{0}, 3), (std::uint64_t{1} << 56) * 217 - 217 + 214);  // last tile of 255
  // A full frame with 255 planes has 1 + 255 * 16 + 255 * 56 = 18361 bytes, far above the 256
  // bytes per tile at which 2^56 tiles exceed 64 bits.
  EXPECT_EQ(payload_bytes(~std::uint64_t{0}, 255).error(), DravV2MasterError::length_overflow());
}

TEST(DravV2MasterSpec, CreateChecksInOrder) {
  // One byte more than the longest accepted name, which is 65536 bytes.
  const std::string long_name(65537, 'n');
  // Several rows have more than one fault, and the message shows which check comes first: name,
  // shape, Pmax, lineage, then length overflow. For example, Pmax 1 is reported even though track
  // 1 also lacks its lineage.
  struct Case {
    Result<DravV2MasterTensorSpec, DravV2MasterError> r;
    const char* message;
  } cases[] = {
      {make("", {0}, 9), "invalid tensor-master name"},
      {make(long_name, {1}), "invalid tensor-master name"},
      {make("w", {}, 9), "invalid tensor-master shape"},
      {make("w", std::vector<std::uint64_t>(33, 1)), "invalid tensor-master shape"},
      {make("w", {4, 0}, 9), "invalid tensor-master shape"},
      {make("w", {4}, 1, evidence(1)), "invalid Pmax 1"},
      {make("w", {4}, 4), "invalid Pmax 4"},
      {make("w", {4}, 3, evidence(1, false)), "invalid tensor-master refinement lineage"},
      {make("w", {4}, 3, evidence(0, true)), "invalid tensor-master refinement lineage"},
      {make("w", {4}, 3, evidence(3, true)), "invalid tensor-master refinement lineage"},
      {make("w", {std::uint64_t{1} << 32, std::uint64_t{1} << 32}, 3, evidence(1, false)),
       "invalid tensor-master refinement lineage"},
      {make("w", {std::uint64_t{1} << 32, std::uint64_t{1} << 32}), "tensor-master length overflow"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.r.has_value()) << c.message;
    EXPECT_EQ(c.r.error().message(), c.message);
  }
  EXPECT_TRUE(make("w", {4}, 2, evidence(2, true, true)).has_value());
}

TEST(DravV2MasterSpec, RecordSizesAndRoundTrip) {
  const auto small = make("w", {5});
  // Apart from the name and the dimensions a record has 378 bytes. A one-byte name and one 8-byte
  // dimension bring it to 387; the longest name with 32 dimensions gives 378 + 65536 + 256 =
  // 66170.
  EXPECT_EQ(small->canonical_bytes()->size(), 387u);
  const auto large = make(std::string(65536, 'x'), std::vector<std::uint64_t>(32, 1));
  ASSERT_TRUE(large.has_value());
  const auto large_bytes = *large->canonical_bytes();
  EXPECT_EQ(large_bytes.size(), 66170u);
  EXPECT_EQ(*DravV2MasterTensorSpec::from_canonical_bytes(large_bytes), *large);

  for (const auto& ev : {evidence(), evidence(1, true), evidence(2, true, true)}) {
    for (const auto c : {DravV2FitConstraint::Dense, DravV2FitConstraint::S34}) {
      // The name ends in a two-byte UTF-8 character, so the round trip also covers names that are
      // not plain ASCII.
      const auto s = *make("model.layers.3.w\xc3\xa9", {12, 70}, 2, ev, c);
      const auto bytes = *s.canonical_bytes();
      const auto back = DravV2MasterTensorSpec::from_canonical_bytes(bytes);
      ASSERT_TRUE(back.has_value()) << back.error().message();
      EXPECT_EQ(*back, s);
    }
  }
  // A present digest of 32 zero bytes stays present.
  auto ev = evidence();
  // Presence is stored in a tag byte and not inferred from the digest, so this spec must also
  // differ from one without the digest.
  ev.extra_evidence_digest = Digest32{};
  const auto s = *make("w", {5}, 3, ev);
  const auto back = *DravV2MasterTensorSpec::from_canonical_bytes(*s.canonical_bytes());
  EXPECT_TRUE(back.evidence().extra_evidence_digest.has_value());
  EXPECT_EQ(back, s);
  EXPECT_NE(back, *make("w", {5}));
}

TEST(DravV2MasterSpec, ChecksumIsTheDeriveKeyDigestOfTheBody) {
  if (!run_command({"b3sum", "--version"})) GTEST_SKIP() << "b3sum not installed";
  const auto bytes = *make("w", {300})->canonical_bytes();
  TempDir dir;
  // The checksum does not cover itself, so the last 32 bytes are left out of the file that b3sum
  // hashes.
  const auto b3 = run_command({"b3sum", "--no-names", "--derive-key", std::string(contexts::kTensorMasterMetadata),
                               dir.write("body", std::span(bytes).first(bytes.size() - 32))});
  ASSERT_TRUE(b3);
  EXPECT_EQ(first_word(*b3), hex(std::span(bytes).last(32)));
}

TEST(DravV2MasterSpec, EveryFlippedByteFailsTheChecksum) {
  const auto bytes = *make("w", {3, 4}, 2, evidence(1, true))->canonical_bytes();
  // The loop covers the checksum's own bytes too. Even a damaged magic or length field is reported
  // as a checksum error, because no field is read before the checksum matches.
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    auto b = bytes;
    b[i] ^= 0x20;
    ASSERT_EQ(decode_message(b), "malformed tensor-master metadata: checksum") << i;
  }
}

TEST(DravV2MasterSpec, StrictDecoderReportsEachMalformation) {
  // With a one-byte name and one dimension the record is 387 bytes. The dimension is at 323, and
  // the three derived 64-bit fields start at 331, 339 and 347, which are 56, 48 and 40 bytes
  // before the end.
  const auto spec = *make("w", {300});
  const auto good = *spec.canonical_bytes();
  // Offsets of the record table; the name is one byte, so the rank is at 319.
  auto with = [&](std::size_t offset, std::vector<std::uint8_t> replacement) {
    auto b = good;
    std::copy(replacement.begin(), replacement.end(), b.begin() + static_cast<std::ptrdiff_t>(offset));
    return resign(b);
  };
  auto insert = [&](std::size_t offset, std::vector<std::uint8_t> extra) {
    auto b = good;
    b.insert(b.begin() + static_cast<std::ptrdiff_t>(offset), extra.begin(), extra.end());
    return resign(b);
  };
  auto erase = [&](std::size_t offset, std::size_t n) {
    auto b = good;
    b.erase(b.begin() + static_cast<std::ptrdiff_t>(offset), b.begin() + static_cast<std::ptrdiff_t>(offset + n));
    return resign(b);
  };
  // An absent digest still takes 33 bytes, which must all be zero. Otherwise two different records
  // could stand for the same spec.
  std::vector<std::uint8_t> present_zero_then_tail(33, 0);
  present_zero_then_tail[32] = 1;  // tag 0 followed by a non-zero byte
  // Multi-byte values are little-endian: {0x2c, 1} is 300 where the record stores a payload length
  // of 299, and {0x2d, 1} is 301 in place of 300 coefficients. The decoder recomputes these fields
  // and refuses a mismatch.
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    const char* label;
  } cases[] = {
      {"131073 bytes", std::vector<std::uint8_t>(131073, 0), "too large"},
      {"31 bytes", std::vector<std::uint8_t>(31, 0), "truncated checksum"},
      {"32 bytes of anything", std::vector<std::uint8_t>(32, 0), "checksum"},
      {"empty body", resign(std::vector<std::uint8_t>(32, 0)), "truncated bytes"},
      {"magic", with(6, {'X'}), "magic"},
      {"magic terminator", with(7, {1}), "magic"},
      {"version", with(8, {2, 0}), "version"},
      {"flags", with(10, {0, 1}), "flags"},
      {"absent digest with a non-zero byte", with(244, present_zero_then_tail), "optional digest"},
      {"optional tag 2", with(277, {2}), "optional digest"},
      {"constraint 0", with(310, {0}), "constraint"},
      {"constraint 3", with(310, {3}), "constraint"},
      {"track 0", with(311, {0}), "track"},
      {"track 4", with(311, {4}), "track"},
      {"reserved byte", with(313, {1}), "reserved byte"},
      {"extra byte before the checksum", insert(good.size() - 32, {0}), "trailing bytes"},
      {"derived fields cut short", erase(good.size() - 40, 8), "truncated bytes"},
      {"stored payload length", with(good.size() - 40, {0x2c, 1}), "derived fields"},
      {"stored tile count", with(good.size() - 48, {3}), "derived fields"},
      {"stored coefficient count", with(good.size() - 56, {0x2d, 1}), "derived fields"},
      {"name cut by the end", erase(318, good.size() - 32 - 318), "truncated bytes"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_message(c.bytes), std::string("malformed tensor-master metadata: ") + c.label) << c.what;

  // These faults give the same messages as create, without the "malformed" prefix. The stored
  // track byte is the track plus one, so writing 2 means track 1. Zeroing two bytes at 323
  // suffices for a zero dimension, since 300 fits in two bytes.
  struct Other {
    const char* what;
    std::vector<std::uint8_t> bytes;
    const char* message;
  } others[] = {
      {"name length 0", with(314, {0, 0, 0, 0}), "invalid tensor-master name"},
      {"name length 65537", with(314, {1, 0, 1, 0}), "invalid tensor-master name"},
      {"name not UTF-8", with(318, {0xff}), "invalid tensor-master name"},
      {"rank 0", with(319, {0, 0, 0, 0}), "invalid tensor-master shape"},
      {"rank 33", with(319, {33, 0, 0, 0}), "invalid tensor-master shape"},
      {"zero dimension", with(323, {0, 0}), "invalid tensor-master shape"},
      {"pmax 1", with(312, {1}), "invalid Pmax 1"},
      {"pmax 4", with(312, {4}), "invalid Pmax 4"},
      {"track 1 without lineage", with(311, {2}), "invalid tensor-master refinement lineage"},
  };
  for (const auto& c : others) EXPECT_EQ(decode_message(c.bytes), c.message) << c.what;
  // Control case: the unedited record decodes, so the failures above stem from the edits.
  EXPECT_EQ(decode_message(good), "ok");
}

TEST(DravV2MasterError, MessagesAndArgumentOrder) {
  using E = DravV2MasterError;
  // The factories take the expected value before the actual one, but the two length messages print
  // the actual value first. Swapped arguments would still compile, as both are plain integers.
  struct Case {
    E e;
    const char* message;
  } cases[] = {
      {E::invalid_admissible_prefix(4), "invalid admissible tensor-master prefix 4"},
      {E::wrong_plane_count(3, 2), "wrong tensor-master plane count: expected 3, got 2"},
      {E::wrong_tile_length(5, 256, 255), "tensor-master tile 5 length 255, expected 256"},
      {E::wrong_payload_length(299, 300), "tensor-master payload length 300, expected 299"},
      {E::allocation_failed(), "tensor-master allocation failed"},
      {E::stream_poisoned(), "tensor-master stream is poisoned"},
      {E::codec_failed(DravV2CodecError::invalid_b3_code(243, 2)), "tensor-master codec failed: invalid B3 code 243 at byte 2"},
      {E::plane_failed(DravV2PackageError::scale_group_size(64)),
       "tensor-master plane failed: unsupported DRAV V2 scale-group size 64"},
      {master_io("write tensor-master tile", IoError::from_errno(ENOSPC)),
       "tensor-master write tensor-master tile failed: no storage space"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.e.message(), c.message);
  EXPECT_EQ(drav_v2_fit_constraint_name(DravV2FitConstraint::Dense), "Dense");
  EXPECT_EQ(drav_v2_fit_constraint_name(DravV2FitConstraint::S34), "S34");
}

TEST(DravV2MasterSpec, OptionalDigestEncoding) {
  const auto absent = encode_optional_digest(std::nullopt);
  // One tag byte and 32 digest bytes make 33, or 66 hex digits. Absent and present digests have
  // the same size, which keeps the offsets of the later fields fixed.
  EXPECT_EQ(hex(absent), std::string(66, '0'));
  const auto present = encode_optional_digest(seq_digest(1));
  EXPECT_EQ(present[0], 1);
  EXPECT_EQ(present[1], 1);
  EXPECT_EQ(present[32], 32);
  DravV2MasterCursor c(present);
  // The outer dereference opens the Result and the inner one the optional, since reading can fail
  // or can succeed with no digest.
  EXPECT_EQ(**c.optional_digest(), seq_digest(1));
  // Only 32 of the 33 bytes are given, so the tag says a digest is present but its last byte is
  // missing.
  DravV2MasterCursor short_cursor{std::span<const std::uint8_t>(present).first(32)};
  EXPECT_EQ(short_cursor.optional_digest().error().message(), "malformed tensor-master metadata: truncated bytes");
}

}  // namespace
}  // namespace quarvel
