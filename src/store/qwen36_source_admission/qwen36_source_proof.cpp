/*
 * Builds, checks, encodes and decodes the binary record that ties a checkpoint's config, manifest,
 * coverage policy and counts to a pin. Proofs come either from a preflight through create or from
 * stored bytes through from_canonical_bytes, and both routes end in validated_components, which
 * holds all the consistency rules. canonical_bytes runs those rules again, writes the fields in a
 * fixed order and closes with a checksum. Decoding reads the fields back in that order with
 * ProofCursor, then encodes the result and demands the identical bytes.
 */
#include "store/qwen36_source_admission/qwen36_source_proof.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "format/contexts.hpp"
#include "nn/qwen35_canonical_config.hpp"
#include "platform/checked.hpp"
#include "platform/endian.hpp"
#include "platform/utf8.hpp"

namespace quarvel {
namespace {

using E = Qwen36SourceProofError;

constexpr std::uint64_t kMiB = 1'048'576;
// These limits bound single components, here 4 x 1048576 = 4194304 bytes for the config. The
// finished record has a separate limit of its own.
constexpr std::uint64_t kConfigLimit = 4 * kMiB;
constexpr std::uint64_t kManifestLimit = 16 * kMiB;
constexpr std::uint64_t kPolicyLimit = 16 * kMiB;
// Enforced only when a string is read. The pinned repository and revision must therefore fit in
// 128 bytes, or records written here could not be read back.
constexpr std::uint64_t kStringLimit = 128;
constexpr std::size_t kChecksumBytes = 32;
// Magic, version and checksum: a record this short cannot hold anything else.
constexpr std::size_t kHeaderFloor = 40;
// Must equal the magic's length: the writer appends the version directly after the magic, and the
// reader looks for it at this index.
constexpr std::size_t kVersionAt = 8;
// The one status a record can carry; the reader refuses any other value.
constexpr std::uint8_t kIdentityStatusByte = 1;

// The limit itself is allowed and zero is not: with a limit of 128, a length of 128 passes while 0
// and 129 are refused. No component of a record may be empty.
Result<void, Qwen36SourceProofError> check_bound(std::uint64_t length, std::uint64_t limit, std::string_view label) {
  if (length == 0 || length > limit) return unexpected(E::out_of_bounds(label));
  return {};
}

// A u32 length and the bytes; lengths of 2^32 or more have no encoding.
Result<void, Qwen36SourceProofError> write_component(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
  const auto length = checked_cast<std::uint32_t>(bytes.size());
  if (!length) return unexpected(E::length_overflow("component"));
  append_le(out, *length);
  out.insert(out.end(), bytes.begin(), bytes.end());
  return {};
}

// Borrows the text without copying, so the result is valid only while the text is.
std::span<const std::uint8_t> text_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

// --- ProofCursor -------------------------------------------------------------------------

Result<std::span<const std::uint8_t>, Qwen36SourceProofError> ProofCursor::take(std::uint64_t n) {
  // The sum is checked for overflow before it is compared with the size, so a huge length cannot
  // wrap round to a small end. The offset moves only on success: with 100 bytes and the offset at
  // 96, taking 8 gives an end of 104, fails as truncated and leaves the offset at 96.
  const auto end = checked_add(offset_, n);
  if (!end) return unexpected(E::length_overflow("record cursor"));
  if (*end > bytes_.size()) return unexpected(E::malformed("truncated record"));
  const auto out = bytes_.subspan(offset_, static_cast<std::size_t>(n));
  offset_ = static_cast<std::size_t>(*end);
  return out;
}

Result<std::uint8_t, Qwen36SourceProofError> ProofCursor::u8() {
  QV_ASSIGN_OR_RETURN(const auto b, take(1));
  return b[0];
}

Result<std::uint64_t, Qwen36SourceProofError> ProofCursor::u64() {
  QV_ASSIGN_OR_RETURN(const auto b, take(8));
  return load_le<std::uint64_t>(b.data());
}

Result<std::span<const std::uint8_t>, Qwen36SourceProofError> ProofCursor::length_prefixed(std::uint64_t maximum,
                                                                                           std::string_view label) {
  QV_ASSIGN_OR_RETURN(const auto prefix, take(4));
  const std::uint32_t length = load_le<std::uint32_t>(prefix.data());
  // The bound is tested before the bytes are taken, so an absurd length is reported against its
  // label and not as a truncated record. The four prefix bytes are already consumed by then; a
  // caller should give up on the cursor after a failure.
  QV_TRY(check_bound(length, maximum, label));
  return take(length);
}

Result<std::string_view, Qwen36SourceProofError> ProofCursor::string(std::string_view label) {
  QV_ASSIGN_OR_RETURN(const auto bytes, length_prefixed(kStringLimit, label));
  if (!is_valid_utf8(bytes)) return unexpected(E::malformed(label));
  // A view into the record, not a copy; it must not outlive the bytes being decoded.
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// --- Qwen36SourceProof ----------------------------------------------------------------------

struct Qwen36SourceProof::Components {
  // Encodings that validation has to produce for its size checks, handed on so that
  // canonical_bytes need not build them a second time. The config is missing here because the
  // proof already stores it as bytes.
  std::vector<std::uint8_t> manifest;
  std::vector<std::uint8_t> policy;
};

Result<Qwen36SourceProof, Qwen36SourceProofError> Qwen36SourceProof::from_preflight(
    const Qwen36CampaignPreflight& preflight) {
  const auto& verified = preflight.source();
  const auto source_config = verified.source().canonical_config();
  const Qwen35HfLanguageReceipt& language = preflight.receipt().language;
  // The config is copied because the proof owns its bytes. Payload size and language counts come
  // from the preflight receipt, while validation compares them with the coverage, so a receipt
  // that disagrees with its coverage yields no proof.
  return create({source_config.begin(), source_config.end()}, verified.identity().manifest, preflight.coverage(),
                preflight.receipt().payload_bytes,
                {language.language_tensors, language.language_matrices, language.language_preserved_tensors,
                 language.deferred_mtp_tensors, language.deferred_vision_tensors},
                preflight.pin());
}

Result<Qwen36SourceProof, Qwen36SourceProofError> Qwen36SourceProof::create(std::vector<std::uint8_t> canonical_config,
                                                                            SemanticModelManifest manifest,
                                                                            Qwen35CoverageManifest coverage,
                                                                            std::uint64_t payload_bytes,
                                                                            const Qwen36LanguageCoverage& language,
                                                                            Qwen35Pin pin) {
  Qwen36SourceProof proof(std::move(canonical_config), std::move(manifest), std::move(coverage), payload_bytes,
                          language, std::move(pin));
  // No proof leaves this function unvalidated; the constructor itself checks nothing.
  QV_TRY(proof.validate());
  return proof;
}

Result<Qwen36SourceProof::Components, Qwen36SourceProofError> Qwen36SourceProof::validated_components() const {
  Components parts{manifest_.canonical_bytes(), coverage_.canonical_policy_bytes()};
  QV_TRY(check_bound(canonical_config_.size(), kConfigLimit, "canonical config"));
  QV_TRY(check_bound(parts.manifest.size(), kManifestLimit, "semantic manifest"));
  QV_TRY(check_bound(parts.policy.size(), kPolicyLimit, "coverage policy"));

  // The pin's config is encoded afresh and compared byte for byte, so a config with the same
  // meaning in another spelling is refused too.
  auto pinned = canonical_source_config(pin_.config);
  if (!pinned) return unexpected(E::pinned_config_encoding(std::move(pinned).error()));
  if (!std::ranges::equal(canonical_config_, *pinned)) return unexpected(E::of(E::Kind::ConfigNotPinned));
  if (manifest_.architecture() != kQwen35SourceArchitecture) return unexpected(E::of(E::Kind::ArchitectureNotPinned));
  // The manifest carries its own tie to a config. Without this check, a manifest made for a
  // different config of the same architecture could be paired with the pinned one.
  if (!manifest_.matches_canonical_config(canonical_config_)) return unexpected(E::of(E::Kind::ConfigDigest));

  // validate_manifest_coverage
  using F = Qwen35ManifestDisagreement::Field;
  if (const auto d = coverage_.first_disagreement(manifest_)) {
    // A count disagreement concerns no single tensor, so it reports both totals. The other fields
    // report the index of the first tensor that differs, and everything except a name is labelled
    // as shape.
    if (d->field == F::TensorCount) {
      return unexpected(E::of(E::Kind::ManifestTensorCount, {}, coverage_.entries().size(), manifest_.tensors().size()));
    }
    return unexpected(E::of(E::Kind::ManifestTensor, d->field == F::Name ? "name" : "shape", d->index));
  }
  if (payload_bytes_ != coverage_.payload_bytes()) {
    return unexpected(E::count_mismatch("source payload bytes", coverage_.payload_bytes(), payload_bytes_));
  }
  // validate_language
  static constexpr std::string_view kLabels[] = {"language tensors", "language matrices", "language preserved",
                                                 "deferred MTP", "deferred vision"};
  // Must keep the order of the labels above and of language_counts(), since the loop pairs the
  // three by index. If the coverage expects 10 at index 3 and 9 is stored, the error reads
  // "deferred MTP" with 10 and 9.
  const std::uint64_t stored[] = {language_.tensors, language_.matrices, language_.preserved, language_.deferred_mtp,
                                  language_.deferred_vision};
  const auto expected = coverage_.language_counts();
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (expected[i] != stored[i]) return unexpected(E::count_mismatch(kLabels[i], expected[i], stored[i]));
  }
  return parts;
}

Result<void, Qwen36SourceProofError> Qwen36SourceProof::validate() const {
  QV_TRY(validated_components());
  return {};
}

Result<std::vector<std::uint8_t>, Qwen36SourceProofError> Qwen36SourceProof::canonical_bytes() const {
  // Validation runs on every encoding, so bytes are never produced for an inconsistent proof.
  QV_ASSIGN_OR_RETURN(const Components parts, validated_components());
  QV_TRY(check_bound(canonical_config_.size(), kConfigLimit, "canonical config"));
  QV_TRY(check_bound(parts.manifest.size(), kManifestLimit, "semantic manifest"));
  QV_TRY(check_bound(parts.policy.size(), kPolicyLimit, "coverage policy"));

  // Field order is part of the format, and changing it changes every proof id. Besides the
  // contents of its five components a record takes 110 bytes: 8 for the magic, 1 version, 20 for
  // five length prefixes, 1 status, 48 for six counts and 32 for the checksum.
  std::vector<std::uint8_t> out(kQwen36SourceProofMagic.begin(), kQwen36SourceProofMagic.end());
  out.push_back(kQwen36SourceProofVersion);
  QV_TRY(write_component(out, text_bytes(kQwen36PinnedRepository)));
  QV_TRY(write_component(out, text_bytes(kQwen36PinnedRevision)));
  out.push_back(kIdentityStatusByte);
  // from_canonical_bytes picks these six out by position, payload size first, so both lists must
  // change together.
  for (const std::uint64_t v : {payload_bytes_, language_.tensors, language_.matrices, language_.preserved,
                                language_.deferred_mtp, language_.deferred_vision}) {
    append_le(out, v);
  }
  QV_TRY(write_component(out, canonical_config_));
  QV_TRY(write_component(out, parts.manifest));
  QV_TRY(write_component(out, parts.policy));
  // Covers everything written so far, magic and version included. It is appended without a length
  // prefix, which lets the reader find it as the last 32 bytes before parsing anything.
  const Digest32 checksum = domain_hash(contexts::kQwen36SourceProof, out);
  out.insert(out.end(), checksum.begin(), checksum.end());
  // The same limit that decoding applies, so a record is refused here rather than written and then
  // found unreadable.
  if (out.size() > kQwen36SourceProofLimit) return unexpected(E::too_large());
  return out;
}

Result<ContentId, Qwen36SourceProofError> Qwen36SourceProof::proof_id() const {
  // Validates and encodes the whole proof on each call; keep the result where it is needed
  // repeatedly.
  QV_ASSIGN_OR_RETURN(const auto bytes, canonical_bytes());
  return ContentId::of_bytes(bytes);
}

Result<Qwen36SourceProof, Qwen36SourceProofError> Qwen36SourceProof::from_canonical_bytes(
    std::span<const std::uint8_t> bytes, Qwen35Pin pin) {
  // Tested before the checksum, so oversized input is turned away without being hashed.
  if (bytes.size() > kQwen36SourceProofLimit) return unexpected(E::too_large());
  // The shortest input to pass has 41 bytes, which leaves a body of 9. That makes the magic and
  // version reads below stay within the body.
  if (bytes.size() <= kHeaderFloor) return unexpected(E::malformed("truncated header"));
  const std::size_t body = bytes.size() - kChecksumBytes;
  // The checksum first: a damaged record is reported as damaged, whatever byte changed.
  const Digest32 checksum = domain_hash(contexts::kQwen36SourceProof, bytes.first(body));
  if (!std::ranges::equal(checksum, bytes.subspan(body))) return unexpected(E::of(E::Kind::Checksum));
  if (!std::ranges::equal(bytes.first(kQwen36SourceProofMagic.size()), kQwen36SourceProofMagic)) {
    return unexpected(E::malformed("magic"));
  }
  if (bytes[kVersionAt] != kQwen36SourceProofVersion) {
    return unexpected(E::of(E::Kind::UnsupportedVersion, {}, bytes[kVersionAt]));
  }

  // Reading starts at offset 9, just past the version, and must end exactly at the body's end,
  // where the checksum begins.
  ProofCursor cursor(bytes, body, kVersionAt + 1);
  QV_ASSIGN_OR_RETURN(const std::string_view repository, cursor.string("repository"));
  if (repository != kQwen36PinnedRepository) return unexpected(E::of(E::Kind::RepositoryNotPinned));
  QV_ASSIGN_OR_RETURN(const std::string_view revision, cursor.string("revision"));
  if (revision != kQwen36PinnedRevision) return unexpected(E::of(E::Kind::RevisionNotPinned));
  QV_ASSIGN_OR_RETURN(const std::uint8_t status, cursor.u8());
  if (status != kIdentityStatusByte) return unexpected(E::of(E::Kind::UnsupportedIdentityStatus, {}, status));
  std::uint64_t counts[6];
  for (std::uint64_t& v : counts) {
    QV_ASSIGN_OR_RETURN(v, cursor.u64());
  }
  QV_ASSIGN_OR_RETURN(const auto config, cursor.length_prefixed(kConfigLimit, "canonical config"));
  QV_ASSIGN_OR_RETURN(const auto manifest_bytes, cursor.length_prefixed(kManifestLimit, "semantic manifest"));
  auto manifest = SemanticModelManifest::from_canonical_bytes(manifest_bytes);
  if (!manifest) return unexpected(E::invalid_manifest(std::move(manifest).error()));
  QV_ASSIGN_OR_RETURN(const auto policy_bytes, cursor.length_prefixed(kPolicyLimit, "coverage policy"));
  // Uses the pin's coverage, so this has to come before the pin is moved into the proof below.
  auto coverage = Qwen35CoverageManifest::from_canonical_policy_bytes(policy_bytes, pin.coverage);
  if (!coverage) return unexpected(E::invalid_coverage(std::move(coverage).error()));
  // Bytes left between the policy and the checksum are refused, even though the checksum covers
  // them and matches.
  if (cursor.offset() != body) return unexpected(E::not_canonical());

  Qwen36SourceProof proof({config.begin(), config.end()}, std::move(*manifest), std::move(*coverage), counts[0],
                          {counts[1], counts[2], counts[3], counts[4], counts[5]}, std::move(pin));
  // Encoding runs the full validation on the decoded parts, so no separate validate call is
  // needed. The comparison after it guarantees one byte form per proof: a manifest or policy that
  // decodes but would be written differently is rejected, and equal proofs keep equal ids.
  QV_ASSIGN_OR_RETURN(const auto again, proof.canonical_bytes());
  if (!std::ranges::equal(again, bytes)) return unexpected(E::not_canonical());
  return proof;
}

// Gives sizes and counts in place of the config, manifest and policy contents, which can run to
// megabytes.
std::string Qwen36SourceProof::debug() const {
  return fmt::format(
      "Qwen36SourceProof {{ canonical_config: {} bytes, manifest: {} with {} tensors, coverage: {} entries, "
      "payload_bytes: {}, language: Qwen36LanguageCoverage {{ tensors: {}, matrices: {}, preserved: {}, "
      "deferred_mtp: {}, deferred_vision: {} }}, identity_status: {} }}",
      canonical_config_.size(), manifest_.model_id().debug(), manifest_.tensors().size(), coverage_.entries().size(),
      payload_bytes_, language_.tensors, language_.matrices, language_.preserved, language_.deferred_mtp,
      language_.deferred_vision, qwen36_identity_status_name(identity_status_));
}

}  // namespace quarvel
