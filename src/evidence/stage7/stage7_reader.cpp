/*
 * Admits a token pack by checking the caller's arguments, then the manifest, then the payload, and
 * afterwards serves windows of token ids from the one payload handle it keeps. Later reads take
 * offsets and block digests from the stored manifest and the id bound from the stored receipt.
 * Reads and the final rehash share that handle's position, so calls on one object must not
 * overlap. The final rehash comes last, because it moves the handle out of the object.
 */
#include "evidence/stage7/stage7_reader.hpp"

#include <array>
#include <utility>

#include "platform/alloc.hpp"
#include "platform/checked.hpp"
#include "platform/endian.hpp"
#include "platform/sha256.hpp"

namespace quarvel::stage7 {
namespace {

using Code = Stage7EvidenceError::Code;

Stage7EvidenceError violation(Code code) { return Stage7EvidenceError::contract(code); }

}  // namespace

Result<Stage7TokenEvidencePack, Stage7EvidenceError> Stage7TokenEvidencePack::open(
    std::string_view manifest_path, std::string_view expected_pack_id, std::string_view expected_tokenizer_digest,
    std::uint32_t expected_tokenizer_vocab_size) {
  // The arguments are checked before any file is touched, so a malformed expectation fails without
  // I/O.
  QV_TRY(validate_sha256(expected_pack_id, true, "expected token evidence pack id"));
  QV_TRY(validate_sha256(expected_tokenizer_digest, true, "expected tokenizer digest"));
  if (expected_tokenizer_vocab_size == 0) return unexpected(violation(Code::ExpectedVocabularyEmpty));

  QV_ASSIGN_OR_RETURN(const std::vector<std::uint8_t> bytes, read_bounded_manifest(manifest_path));
  QV_ASSIGN_OR_RETURN(PackManifest manifest,
                      parse_manifest(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
  QV_TRY(validate_manifest_identity(manifest, expected_pack_id, expected_tokenizer_digest,
                                    expected_tokenizer_vocab_size));

  // A bare file name has the parent ".", so its payload is looked up in the current directory.
  QV_ASSIGN_OR_RETURN(const std::string root,
                      Stage7EvidenceError::io_result(canonicalize(split_manifest_path(manifest_path).parent),
                                                     Code::CanonicalizePackRoot));
  // The manifest's "path" was checked to be this name; the file opened is always this one.
  QV_ASSIGN_OR_RETURN(File payload, open_ordinary(join_path(root, kPayloadFileName), Code::OpenPayload));
  QV_TRY(verify_payload_identity(payload, manifest.tokens));
  QV_TRY(validate_payload_semantics(payload, manifest));

  // The receipt copies its strings before the manifest is moved into the pack below; the other
  // order would read moved-from strings. The vocabulary size comes from the argument, which
  // already has the receipt's 32-bit type.
  Stage7TokenEvidenceReceipt receipt{manifest.pack_id, manifest.tokenizer_digest, manifest.tokens.sha256,
                                     expected_tokenizer_vocab_size};
  return Stage7TokenEvidencePack(std::move(manifest), std::move(payload), std::move(receipt));
}

Result<Stage7TokenWindow, Stage7EvidenceError> Stage7TokenEvidencePack::read_sequences(Stage7Partition partition,
                                                                                       std::uint64_t start,
                                                                                       std::uint64_t count) {
  if (count == 0) return unexpected(violation(Code::WindowEmpty));
  // A plain sum could wrap: start 2^64-1 with count 2 would give 1 and pass the bound below.
  const std::optional<std::uint64_t> end = checked_add(start, count);
  if (!end || *end > kSequencesPerPartition) return unexpected(violation(Code::WindowExceedsPartition));
  // Admission proved all four partitions present with exactly kSequencesPerPartition records.
  const PartitionRecord& records = manifest_.partitions.at(std::string(partition.name()));

  Stage7TokenWindow window{partition, records.sampling_seed, start};
  // The bound above limits count before it sizes an allocation, and a failed reservation becomes
  // an error result.
  if (!try_reserve_exact(window.tokens, count * kTokensPerSequence)) {
    return unexpected(violation(Code::AllocateTokenWindow));
  }
  if (!try_reserve_exact(window.sequence_ids, count)) return unexpected(violation(Code::AllocateIdentityWindow));

  Sha256Hasher hasher;
  std::array<std::uint8_t, kSequenceBytes> block;
  for (std::uint64_t i = start; i < *end; ++i) {
    const SequenceRecord& s = records.sequences[static_cast<std::size_t>(i)];
    // Offsets count 4-byte tokens, so token offset 2048 seeks to byte 8192. Seeking for each
    // sequence makes the read independent of where an earlier call left the handle.
    QV_TRY(Stage7EvidenceError::io_result(seek_to(payload_, 4 * s.token_offset), Code::SeekTokenSequence));
    const auto read = read_up_to(payload_, block);
    // A short read is no error from the read itself, so it is turned into an unexpected end of
    // file here.
    if (!read || *read != block.size()) {
      return unexpected(Stage7EvidenceError::io_error(Code::ReadTokenSequence, read ? IoError::unexpected_eof() : read.error()));
    }
    if (prefixed_sha256(block) != s.token_sha256) return unexpected(violation(Code::SelectedSequenceChanged));
    hasher.update(block);
    // The bound is exclusive: an id equal to the vocabulary size is refused.
    if (!block_ids_below(block, receipt_.tokenizer_vocab_size)) {
      return unexpected(violation(Code::SelectedTokenExceedsVocabulary));
    }
    const std::size_t base = window.tokens.size();
    window.tokens.resize(base + kTokensPerSequence);  // within the reserved capacity
    for (std::size_t t = 0; t < kTokensPerSequence; ++t) window.tokens[base + t] = load_le<std::uint32_t>(block.data() + 4 * t);
    window.sequence_ids.push_back(s.id);
  }
  // The hasher saw the raw blocks in window order, so a window of one sequence has the same digest
  // as that sequence's token_sha256.
  window.ordered_token_sha256 = prefixed_sha256(hasher);
  return window;
}

Result<Stage7TokenEvidenceReceipt, Stage7EvidenceError> Stage7TokenEvidencePack::finish() && {
  // Moving the handle into a local ties closing it to this scope, including the early return
  // below.
  File payload = std::move(payload_);  // closed when this returns, whatever the outcome
  QV_TRY(verify_payload_identity(payload, manifest_.tokens));
  return std::move(receipt_);
}

}  // namespace quarvel::stage7
