/*
 * Checks the byte format of a Qwen3.6 source proof from both sides: what `create` accepts, what
 * the encoder writes, and what the reader refuses. `Record` builds the layout without using the
 * encoder, so the two can be compared and damaged records can still carry a valid checksum. The
 * tables depend on the order of checks, because a record with several faults must report the
 * first. `ProofCursor`, which bounds the single reads, is tested on small hand-made buffers, and a
 * run of random damage closes the file.
 */
#include "store/qwen36_source_admission/qwen36_source_proof.hpp"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "conversion/qwen36_proof_fixture.hpp"
#include "format/contexts.hpp"
#include "platform/endian.hpp"
#include "support/error_text.hpp"

namespace quarvel {
namespace {

using testing::error_text;
using Bytes = std::vector<std::uint8_t>;

const Qwen36SourceProof& proof() { return testing::shared_pinned_proof(); }
const Bytes& proof_bytes() { return testing::shared_pinned_proof_bytes(); }

// The fields of a proof record laid out by the published table, written here on their own
// so that any value (out of bounds, unpinned, damaged) can be encoded and then sealed.
struct Record {
  // Eight bytes, the last of them zero. With the version byte that follows, the first length field
  // starts at offset 9.
  Bytes magic{'Q', 'D', 'Q', '3', '6', 'A', 'D', 0};
  std::uint8_t version = 1;
  std::string repository = "Qwen/Qwen3.6-27B";
  std::string revision = std::string(kQwen36PinnedRevision);
  std::uint8_t status = 1;
  // In order: payload bytes, language tensors, language matrices, language preserved, deferred
  // MTP, deferred vision. They fit together: 498 + 353 = 851, and 851 + 15 + 333 = 1199, the
  // tensor count of the manifest.
  std::uint64_t counts[6] = {testing::pinned_payload_bytes(), 851, 498, 353, 15, 333};
  Bytes config = testing::pinned_config_bytes();
  Bytes manifest = proof().manifest().canonical_bytes();
  Bytes policy = proof().coverage().canonical_policy_bytes();
  Bytes trailer;  // between the policy and the checksum
  // When false, `encode` writes 32 zero bytes in place of the checksum.
  bool sealed = true;

  // Variable parts carry a 32-bit little-endian length in front, while version, status and the six
  // counts are bare. The length is taken from the part as it is, so a shortened part still has a
  // truthful prefix.
  Bytes encode() const {
    Bytes out = magic;
    out.push_back(version);
    const auto put = [&out](std::span<const std::uint8_t> bytes) {
      append_le(out, static_cast<std::uint32_t>(bytes.size()));
      out.insert(out.end(), bytes.begin(), bytes.end());
    };
    const auto text = [](const std::string& s) {
      return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
    };
    put(text(repository));
    put(text(revision));
    out.push_back(status);
    for (const auto v : counts) append_le(out, v);
    put(config);
    put(manifest);
    put(policy);
    out.insert(out.end(), trailer.begin(), trailer.end());
    // The checksum covers every byte before it, the trailer included, and is bound to its own hash
    // context.
    const Digest32 sum = sealed ? domain_hash(contexts::kQwen36SourceProof, out) : Digest32{};
    out.insert(out.end(), sum.begin(), sum.end());
    return out;
  }
};

// Replaces the last 32 bytes with a fresh checksum over the rest, so damage gets past the checksum
// to the checks behind it. The input must be at least 32 bytes long.
Bytes seal(Bytes body_and_old_checksum) {
  body_and_old_checksum.resize(body_and_old_checksum.size() - 32);
  const Digest32 sum = domain_hash(contexts::kQwen36SourceProof, body_and_old_checksum);
  body_and_old_checksum.insert(body_and_old_checksum.end(), sum.begin(), sum.end());
  return body_and_old_checksum;
}

std::string read_outcome(const Bytes& bytes) { return error_text(Qwen36SourceProof::from_canonical_bytes(bytes)); }

TEST(Qwen36SourceProof, EncodesThePublishedLayoutAndReadsBack) {
  const Bytes& bytes = proof_bytes();
  EXPECT_EQ(bytes, Record{}.encode());  // the independent layout, byte for byte
  // The offsets follow from the layout: the repository's length at 9 and its 16 bytes at 13 to 28,
  // the revision's length at 29 and its 40 bytes at 33 to 72, the status at 73, six 8-byte counts
  // from 74 to 121, then the config's length at 122.
  EXPECT_EQ(load_le<std::uint32_t>(&bytes[9]), 16u);
  EXPECT_EQ(std::string(bytes.begin() + 13, bytes.begin() + 29), "Qwen/Qwen3.6-27B");
  EXPECT_EQ(load_le<std::uint32_t>(&bytes[29]), 40u);
  EXPECT_EQ(std::string(bytes.begin() + 33, bytes.begin() + 73), kQwen36PinnedRevision);
  EXPECT_EQ(bytes[73], 1);
  EXPECT_EQ(load_le<std::uint64_t>(&bytes[74]), testing::pinned_payload_bytes());
  EXPECT_EQ(load_le<std::uint64_t>(&bytes[114]), 333u);
  EXPECT_EQ(load_le<std::uint32_t>(&bytes[122]), testing::pinned_config_bytes().size());

  const auto back = Qwen36SourceProof::from_canonical_bytes(bytes);
  ASSERT_TRUE(back) << back.error().message();
  // Equality of the whole value and of its identity shows that reading loses nothing the encoder
  // wrote.
  EXPECT_EQ(*back, proof());
  EXPECT_EQ(*back->proof_id(), *proof().proof_id());
  // The identity is the content identity of the file, not the checksum.
  EXPECT_EQ(*proof().proof_id(), ContentId::of_bytes(bytes));
  EXPECT_NE(proof().proof_id()->bytes(), domain_hash(contexts::kQwen36SourceProof, bytes));
  EXPECT_TRUE(proof().debug().starts_with("Qwen36SourceProof { canonical_config: "));
  // Another manifest (other content digests) is another valid proof with another identity.
  EXPECT_NE(*testing::pinned_proof(1).proof_id(), *proof().proof_id());
}

TEST(Qwen36SourceProof, ReaderRefusesInItsOrder) {
  const std::string malformed = "malformed Qwen3.6 source proof ";
  // Starts from the good record, makes one change and seals it, so the failure comes from that
  // change and not from the checksum.
  const auto with = [](auto&& change) {
    Record r;
    change(r);
    return r.encode();
  };
  Bytes flipped_magic = proof_bytes();
  flipped_magic[0] ^= 1;  // the checksum no longer holds: judged before the magic
  Bytes flipped_policy = proof_bytes();
  // The checksum fills the last 32 bytes, so this position lies 8 bytes before it, in what the
  // checksum covers.
  flipped_policy[flipped_policy.size() - 40] ^= 1;
  // Magic and version alone, 9 bytes, with 32 more as room for the checksum. That is 41, the
  // shortest input that is not a truncated header; once sealed it fails at the first length field
  // instead.
  Bytes short_body(proof_bytes().begin(), proof_bytes().begin() + 9);
  short_body.resize(41);
  // The length prefix shrinks along with the manifest, so the record stays well formed and the
  // manifest's own parser is the one to refuse it.
  Bytes truncated_manifest = with([](Record& r) { r.manifest.resize(r.manifest.size() - 1); });
  Bytes huge_config_length = proof_bytes();
  // 4194304 is the largest config length allowed, so the bound lets it pass; it then asks for more
  // bytes than the record has.
  store_le<std::uint32_t>(&huge_config_length[122], 4 * 1048576);
  // 64 MiB is 67108864 bytes; this is one more. The content does not matter, since the size is
  // judged first.
  Bytes too_long(67108865, 0);
  Bytes cut_manifest = Record{}.manifest;
  cut_manifest.pop_back();
  // The expected text is taken from the manifest parser itself, so this test does not depend on
  // its wording.
  const std::string cut_manifest_error = SemanticModelManifest::from_canonical_bytes(cut_manifest).error().message();

  struct Case {
    Bytes bytes;
    std::string expected;
  };
  // Rows follow the reader's order: size, header, checksum, magic, version, then the fields as
  // they lie in the record, then leftover bytes, and last the rules that `validate` holds. An
  // empty field breaks its bound just as an oversized one does, and bytes that are not UTF-8 are
  // malformed rather than merely not pinned.
  const Case cases[] = {
      {too_long, "Qwen3.6 source proof exceeds 64 MiB"},
      {Bytes(40, 0), malformed + "truncated header"},
      {Bytes(proof_bytes().begin(), proof_bytes().begin() + 40), malformed + "truncated header"},
      {seal(short_body), malformed + "truncated record"},
      {flipped_magic, "Qwen3.6 source proof checksum mismatch"},
      {flipped_policy, "Qwen3.6 source proof checksum mismatch"},
      {with([](Record& r) { r.sealed = false; }), "Qwen3.6 source proof checksum mismatch"},
      {with([](Record& r) { r.magic[6] = 'X'; }), malformed + "magic"},
      {with([](Record& r) { r.version = 2; }), "unsupported Qwen3.6 source proof version 2"},
      {with([](Record& r) { r.repository.clear(); }), "Qwen3.6 source proof repository exceeds its bound"},
      {with([](Record& r) { r.repository = std::string(129, 'Q'); }),
       "Qwen3.6 source proof repository exceeds its bound"},
      {with([](Record& r) { r.repository.back() = 'b'; }), "Qwen3.6 source proof repository is not pinned"},
      {with([](Record& r) { r.repository[3] = '\xff'; }), malformed + "repository"},
      {with([](Record& r) { r.revision[0] = r.revision[0] == 'a' ? 'b' : 'a'; }),
       "Qwen3.6 source proof revision is not pinned"},
      {with([](Record& r) { r.revision += "\n"; }), "Qwen3.6 source proof revision is not pinned"},
      {with([](Record& r) { r.revision.clear(); }), "Qwen3.6 source proof revision exceeds its bound"},
      {with([](Record& r) { r.status = 2; }), "unsupported Qwen3.6 source identity status 2"},
      {with([](Record& r) { r.config.clear(); }), "Qwen3.6 source proof canonical config exceeds its bound"},
      {with([](Record& r) { r.config.resize(4 * 1048576 + 1); }),
       "Qwen3.6 source proof canonical config exceeds its bound"},
      {seal(huge_config_length), malformed + "truncated record"},
      {with([](Record& r) { r.manifest.clear(); }), "Qwen3.6 source proof semantic manifest exceeds its bound"},
      {truncated_manifest, "invalid semantic manifest: " + cut_manifest_error},
      {with([](Record& r) { r.policy.clear(); }), "Qwen3.6 source proof coverage policy exceeds its bound"},
      {with([](Record& r) { r.policy.back() ^= 3; }),
       "invalid coverage policy: Qwen3.6 coverage policy is not canonically encoded"},
      {with([](Record& r) { r.trailer = {0}; }), "Qwen3.6 source proof is not canonically encoded"},
      {with([](Record& r) { r.trailer = Bytes(40, 7); }), "Qwen3.6 source proof is not canonically encoded"},
      // Well-formed records that break a rule: validate's own failure.
      {with([](Record& r) { --r.counts[0]; }),
       "Qwen3.6 source proof source payload bytes mismatch: expected 55562855904, got 55562855903"},
      {with([](Record& r) { r.counts[5] = 2; }),
       "Qwen3.6 source proof deferred vision mismatch: expected 333, got 2"},
      {with([](Record& r) { r.config.back() ^= 1; }), "Qwen3.6 typed config is not the pinned campaign config"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_outcome(c.bytes), c.expected);
}

TEST(Qwen36SourceProof, ValidateChecksInItsOrder) {
  const auto coverage = testing::pinned_coverage();
  const auto config = testing::pinned_config_bytes();
  const auto manifest = testing::semantic_manifest_of(coverage);
  // The coverage stays fixed while the caller varies the rest. The good call comes first, so each
  // later failure is due to the one argument that was spoiled.
  const auto make = [&](Bytes c, const SemanticModelManifest& m, std::uint64_t payload,
                        const Qwen36LanguageCoverage& language) {
    return error_text(Qwen36SourceProof::create(std::move(c), m, coverage, payload, language));
  };
  const std::uint64_t payload = testing::pinned_payload_bytes();
  const auto language = testing::kPinnedLanguage;
  EXPECT_EQ(make(config, manifest, payload, language), "<ok>");

  EXPECT_EQ(make({}, manifest, payload, language), "Qwen3.6 source proof canonical config exceeds its bound");
  EXPECT_EQ(make(Bytes(4 * 1048576 + 1, 1), manifest, payload, language),
            "Qwen3.6 source proof canonical config exceeds its bound");
  Bytes other = config;
  other[20] ^= 1;
  EXPECT_EQ(make(other, manifest, payload, language), "Qwen3.6 typed config is not the pinned campaign config");
  EXPECT_EQ(make(config, testing::semantic_manifest_of(coverage, 0, {}, "qwen3_5::other"), payload, language),
            "Qwen3.6 semantic manifest architecture is not pinned");
  // The config is the pinned one, but the manifest was built with the digest of another, so each
  // passes by itself and the comparison between them fails.
  EXPECT_EQ(make(config, testing::semantic_manifest_of(coverage, 0, {}, std::string(kQwen35SourceArchitecture), other),
                 payload, language),
            "Qwen3.6 typed config does not match semantic manifest");
  // Leaving out the first tensor keeps the rest in order and makes the count 1198. The count is
  // compared first, so no mismatch of a single tensor is reported.
  std::vector<SemanticTensor> fewer(manifest.tensors().begin() + 1, manifest.tensors().end());
  const auto short_manifest = *SemanticModelManifest::from_parts(manifest.architecture(), manifest.config_digest(), fewer);
  EXPECT_EQ(make(config, short_manifest, payload, language),
            "Qwen3.6 manifest tensor count mismatch: expected 1199, got 1198");
  EXPECT_EQ(make(config, testing::semantic_manifest_of(coverage, 0, {{0, "lm_head.weighz"}}), payload, language),
            "Qwen3.6 manifest tensor 0 mismatches name");
  std::vector<SemanticTensor> reshaped(manifest.tensors().begin(), manifest.tensors().end());
  // Name and content digest stay as they were, so the shape is the one thing that can differ at
  // index 9.
  reshaped[9] = *SemanticTensor::from_digest(reshaped[9].name(), {3}, reshaped[9].content_digest());
  EXPECT_EQ(make(config, *SemanticModelManifest::from_parts(manifest.architecture(), manifest.config_digest(), reshaped),
                 payload, language),
            "Qwen3.6 manifest tensor 9 mismatches shape");
  EXPECT_EQ(make(config, manifest, payload - 1, language),
            "Qwen3.6 source proof source payload bytes mismatch: expected 55562855904, got 55562855903");

  struct Case {
    Qwen36LanguageCoverage language;
    std::string expected;
  };
  // In the first four rows the values after the wrong one are zero, and so wrong as well. Each row
  // still names the earliest bad field, which fixes the order: {851, 499, 0, 0, 0} must complain
  // of the matrices and not of the preserved tensors.
  const Case cases[] = {
      {{850, 0, 0, 0, 0}, "Qwen3.6 source proof language tensors mismatch: expected 851, got 850"},
      {{851, 499, 0, 0, 0}, "Qwen3.6 source proof language matrices mismatch: expected 498, got 499"},
      {{851, 498, 0, 0, 0}, "Qwen3.6 source proof language preserved mismatch: expected 353, got 0"},
      {{851, 498, 353, 16, 0}, "Qwen3.6 source proof deferred MTP mismatch: expected 15, got 16"},
      {{851, 498, 353, 15, 334}, "Qwen3.6 source proof deferred vision mismatch: expected 333, got 334"},
  };
  for (const Case& c : cases) EXPECT_EQ(make(config, manifest, payload, c.language), c.expected);
}

TEST(Qwen36SourceProof, CursorBoundsEveryRead) {
  // Sixteen bytes: length 3 with `abc`, a zero length at offset 7, 0xff at offset 11, and four
  // more that let an 8-byte read from offset 8 end exactly at the end.
  const Bytes bytes = {3, 0, 0, 0, 'a', 'b', 'c', 0, 0, 0, 0, 0xff, 1, 0, 0, 0};
  ProofCursor cursor(bytes, bytes.size(), 0);
  EXPECT_EQ(*cursor.string("s"), "abc");
  // The string leaves the cursor at offset 7, where the length is zero. Empty components are
  // refused under the same error as those that are too long.
  EXPECT_EQ(error_text(cursor.length_prefixed(8, "empty")), "Qwen3.6 source proof empty exceeds its bound");
  // The end is set to 12 although the buffer goes on to 16, so the second read must stop at the
  // given end and not at the buffer's.
  ProofCursor tail(bytes, 12, 11);
  EXPECT_EQ(*tail.u8(), 0xff);
  EXPECT_EQ(error_text(tail.u8()), "malformed Qwen3.6 source proof truncated record");  // the end is a wall
  ProofCursor wide(bytes, bytes.size(), 8);
  EXPECT_EQ(error_text(wide.u64()), "<ok>");
  // 0xc3 opens a two-byte UTF-8 sequence and 0x28 cannot continue it.
  const Bytes not_utf8 = {2, 0, 0, 0, 0xc3, 0x28};
  ProofCursor bad(not_utf8, not_utf8.size(), 0);
  EXPECT_EQ(error_text(bad.string("label")), "malformed Qwen3.6 source proof label");
  // Nine bytes are announced, eight are allowed and none follow. The bound is judged before the
  // missing bytes, otherwise this would be a truncated record.
  const Bytes nine = {9, 0, 0, 0};
  ProofCursor bound(nine, nine.size(), 0);
  EXPECT_EQ(error_text(bound.length_prefixed(8, "component")), "Qwen3.6 source proof component exceeds its bound");
}

TEST(Qwen36SourceProof, RandomDamageOnlyEverFails) {
  const Bytes& good = proof_bytes();
  // A fixed seed gives the same damage on every run, so a failing trial number can be repeated.
  std::mt19937_64 rng(41);
  for (int trial = 0; trial < 1200; ++trial) {
    Bytes bytes = good;
    switch (trial % 4) {
      // The remainder is below the current size, so at least one byte is cut off. The next case
      // flips exactly one bit, so it too changes the record every time.
      case 0: bytes.resize(rng() % bytes.size()); break;
      case 1: bytes[rng() % bytes.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8)); break;
      case 2:  // damage under a valid checksum: only the structure can refuse it
        bytes[rng() % (bytes.size() - 32)] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
        bytes = seal(bytes);
        break;
      default:
        // Inserts one byte somewhere before the old checksum, which shifts all that follows it,
        // and then seals the longer record.
        bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(rng() % (bytes.size() - 32)),
                     static_cast<std::uint8_t>(rng()));
        bytes = seal(bytes);
    }
    // Never a crash; a resealed record is accepted only when it is canonical itself (a
    // changed content digest of the manifest makes another valid proof).
    const auto read = Qwen36SourceProof::from_canonical_bytes(bytes);
    // Neither of these kinds is sealed again, so none of them may be read. The other two may
    // happen to be valid proofs.
    if (trial % 4 == 0 || trial % 4 == 1) {
      EXPECT_FALSE(read) << "trial " << trial;
    } else if (read) {
      // An accepted record must encode back to the very bytes that were read; otherwise one proof
      // could have two encodings and so two identities.
      EXPECT_EQ(*read->canonical_bytes(), bytes) << "trial " << trial;
      EXPECT_NE(bytes, good) << "trial " << trial;
    }
  }
}

}  // namespace
}  // namespace quarvel
