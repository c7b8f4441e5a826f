// The stage-7 token evidence pack on disk: the JSON manifest's records, their canonical JSON
// and the SHA-256 identities computed from it, the bounded reading of the manifest and the
// payload, and the three admission checks that opening a pack runs in this order:
// `validate_manifest_identity`, `verify_payload_identity`, `validate_payload_semantics`.
//
// Everything here is a stateless function on the calling thread that stops at its first
// failure. The manifest and the payload themselves are never followed through a symbolic
// link and must be regular files; the directories above them are resolved through links.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "evidence/stage7/stage7_composition.hpp"
#include "evidence/stage7/stage7_error.hpp"
#include "platform/fs.hpp"
#include "platform/json.hpp"
#include "platform/result.hpp"
#include "platform/sha256.hpp"

namespace quarvel::stage7 {

struct SourceRow {
  std::uint64_t row_index = 0;
  std::string text_field;
  std::string content_sha256;  // bare
  friend bool operator==(const SourceRow&, const SourceRow&) = default;
};

struct SequenceRecord {
  std::string id;  // prefixed
  std::string dataset_repo_id;
  std::string dataset_revision;
  std::string dataset_config;
  std::optional<std::string> dataset_data_dir;  // absent and null alike
  std::string dataset_split;
  std::vector<SourceRow> source_rows;
  std::uint64_t token_offset = 0;
  std::uint64_t token_count = 0;
  std::string token_sha256;  // prefixed
  friend bool operator==(const SequenceRecord&, const SequenceRecord&) = default;
};

struct PartitionRecord {
  std::uint64_t sampling_seed = 0;
  std::vector<SequenceRecord> sequences;
  friend bool operator==(const PartitionRecord&, const PartitionRecord&) = default;
};

struct FileRecord {
  std::string path;
  std::uint64_t bytes = 0;
  std::string sha256;  // bare
  friend bool operator==(const FileRecord&, const FileRecord&) = default;
};

struct PackManifest {
  std::string schema;
  std::string pack_id;           // prefixed
  std::string tokenizer_digest;  // prefixed
  std::uint64_t tokenizer_vocab_size = 0;
  std::string token_encoding;
  FileRecord tokens;
  // By name; a name given twice in the file keeps its later object.
  std::map<std::string, PartitionRecord> partitions;
  friend bool operator==(const PackManifest&, const PackManifest&) = default;
};

// ---- paths and files ----

// A manifest path split as the reader uses it: the directory ("." when the path has none)
// and the last component, which is empty unless it is a plain name (not ".", "..", a root
// or nothing). Trailing separators are ignored. Not parent_of: the parent keeps its own
// trailing separators ("a//m" has "a/"), which its canonicalisation then sees.
struct ManifestPath {
  std::string parent;
  std::string name;
};
ManifestPath split_manifest_path(std::string_view path);

// A read-only handle of a regular file: the path is inspected without following a final
// link, opened with O_NOFOLLOW | O_CLOEXEC and inspected again through the handle. System
// failures carry `action`; anything but a regular file is "{path} must be an ordinary file".
Result<File, Stage7EvidenceError> open_ordinary(std::string_view path, Stage7EvidenceError::Code action);

// The manifest's bytes: 1 to 32 MiB, read into one allocation of exactly the inspected
// length, reading at most one byte more, which reports a file that changed meanwhile.
Result<std::vector<std::uint8_t>, Stage7EvidenceError> read_bounded_manifest(std::string_view path);

// ---- the manifest ----

// Parses the manifest in one pass: unknown, repeated, missing and mistyped keys fail (a
// partition name given twice does not: the later object replaces the earlier one); only
// white space may follow. A record may also be written as the array of its values in
// declaration order.
Result<PackManifest, Stage7EvidenceError> parse_manifest(std::string_view bytes);

// A digest's form: "sha256:" (when `prefixed`) and exactly 64 of "0"-"9", "a"-"f", else
// "{label} is not canonical SHA-256".
Result<void, Stage7EvidenceError> validate_sha256(std::string_view value, bool prefixed, std::string_view label);

// Whether every little-endian u32 id of one sequence's block is below `limit`.
bool block_ids_below(std::span<const std::uint8_t, kSequenceBytes> block, std::uint64_t limit);

// "sha256:" and the lowercase hex SHA-256 of `bytes`, or of everything `hasher` was fed.
std::string prefixed_sha256(std::span<const std::uint8_t> bytes);
std::string prefixed_sha256(const Sha256Hasher& hasher);

namespace canonical {
// Appends the canonical JSON of `value`: no white space, object members in ascending byte
// order of their keys, integers in plain decimal, strings with only \" \\ \b \t \n \f \r and
// \u00xx (lowercase) for the other control characters escaped, everything else (the
// solidus, DEL, non-ASCII) as its UTF-8 bytes. The writer fails only on what a parsed
// manifest never holds (a non-finite float, a string that is not UTF-8).
Result<void, JsonError> write(std::string& out, const json::Value& value);
}  // namespace canonical

// The prefixed SHA-256 of the canonical JSON of `value`.
Result<std::string, Stage7EvidenceError> stage7_prefixed_json_sha256(const json::Value& value);

// The JSON values the identities hash: the manifest without "pack_id", a sequence record
// without "id" (an absent "dataset_data_dir" is null in both).
json::Value pack_identity_value(const PackManifest& manifest);
json::Value sequence_identity_value(const SequenceRecord& sequence);

// ---- the three admission checks ----

Result<void, Stage7EvidenceError> validate_manifest_identity(const PackManifest& manifest,
                                                             std::string_view expected_pack_id,
                                                             std::string_view expected_tokenizer_digest,
                                                             std::uint32_t expected_tokenizer_vocab_size);

// Length, a full rehash in 64 KiB chunks from the start, no byte past the declared end, the
// length unchanged afterwards, and the digest. Moves the handle's position.
Result<void, Stage7EvidenceError> verify_payload_identity(const File& payload, const FileRecord& tokens);

// One sequential pass over the payload, sequence by sequence in partition order: the
// composition, provenance, spans, block digests, token bounds, sequence ids and the
// pack-wide uniqueness of source rows, source contents, token blocks and ids.
Result<void, Stage7EvidenceError> validate_payload_semantics(const File& payload, const PackManifest& manifest);

}  // namespace quarvel::stage7
