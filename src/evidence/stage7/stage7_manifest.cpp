/*
 * Reads a token pack's JSON manifest under a size limit, parses it into records, and checks those
 * records and the binary token payload against the frozen composition. Identities are recomputed
 * rather than believed: records are rebuilt as JSON values, written with sorted keys and hashed,
 * and the result is compared with the id the manifest states. The checks build on one another,
 * from manifest identity through the digest of the whole payload to its sequences one by one. Both
 * payload passes move the position of the same open file and rewind it first, so they must not run
 * on one handle at the same time.
 */
#include "evidence/stage7/stage7_manifest.hpp"

#include <algorithm>
#include <array>
#include <compare>
#include <set>
#include <tuple>
#include <utility>

#include "platform/endian.hpp"
#include "platform/file_policy.hpp"
#include "platform/text.hpp"

namespace quarvel::stage7 {
namespace {

using Code = Stage7EvidenceError::Code;

Stage7EvidenceError violation(Code code, std::string detail = {}) {
  return Stage7EvidenceError::contract(code, std::move(detail));
}

template <class T>
Result<T, Stage7EvidenceError> io_result(Result<T, IoError> result, Code action) {
  return Stage7EvidenceError::io_result(std::move(result), action);
}

std::string hex_digest(const Sha256Digest& digest) { return hex_lower(digest.data(), digest.size()); }

// ---- parsing ----

constexpr std::string_view kSourceRowFields[] = {"row_index", "text_field", "content_sha256"};
// The position of a name is the field number that the read callback switches on, so reordering a
// list means renumbering the cases. For instance source_rows is number 6 here and case 6 in
// read_sequence.
constexpr std::string_view kSequenceFields[] = {
    "id",           "dataset_repo_id", "dataset_revision", "dataset_config", "dataset_data_dir",
    "dataset_split", "source_rows",    "token_offset",     "token_count",    "token_sha256",
};
constexpr std::string_view kPartitionFields[] = {"sampling_seed", "sequences"};
constexpr std::string_view kFileFields[] = {"path", "bytes", "sha256"};
constexpr std::string_view kManifestFields[] = {
    "schema", "pack_id", "tokenizer_digest", "tokenizer_vocab_size", "token_encoding", "tokens", "partitions",
};

constexpr json::Record kSourceRowRecord{"struct SourceRow", kSourceRowFields};
// Bit 4 of the mask is the index of dataset_data_dir, the one field that read_sequence accepts as
// null. The bit has to move if that name moves in the list.
constexpr json::Record kSequenceRecord{"struct SequenceRecord", kSequenceFields, true, std::bitset<64>(1u << 4)};
constexpr json::Record kPartitionRecord{"struct PartitionRecord", kPartitionFields};
constexpr json::Record kFileRecord{"struct FileRecord", kFileFields};
constexpr json::Record kManifestRecord{"struct PackManifest", kManifestFields};

using Parsed = Result<void, JsonError>;

template <class T, class ParseOne>
Parsed read_array(json::Reader& r, std::vector<T>& out, ParseOne&& one) {
  // Elements are appended to whatever the vector already holds, and those read before a failure
  // stay in it; the caller drops the whole manifest on an error.
  QV_TRY(r.begin_array());
  while (true) {
    QV_ASSIGN_OR_RETURN(const bool more, r.next_element());
    if (!more) return {};
    // A fresh item for each element keeps fields of the previous one, such as its source rows,
    // from leaking into the next.
    T item;
    QV_TRY(one(r, item));
    out.push_back(std::move(item));
  }
}

Parsed read_source_row(json::Reader& r, SourceRow& row) {
  return json::read_record(r, kSourceRowRecord, [&](std::size_t field) -> Parsed {
    switch (field) {
      case 0: { QV_ASSIGN_OR_RETURN(row.row_index, r.read_u64()); return {}; }
      case 1: { QV_ASSIGN_OR_RETURN(row.text_field, r.read_string()); return {}; }
      // The last field is handled by the default branch, here and in the other readers, so a field
      // added to a list needs a case of its own or it would be read as the last one.
      default: { QV_ASSIGN_OR_RETURN(row.content_sha256, r.read_string()); return {}; }
    }
  });
}

Parsed read_sequence(json::Reader& r, SequenceRecord& s) {
  return json::read_record(r, kSequenceRecord, [&](std::size_t field) -> Parsed {
    switch (field) {
      case 0: { QV_ASSIGN_OR_RETURN(s.id, r.read_string()); return {}; }
      case 1: { QV_ASSIGN_OR_RETURN(s.dataset_repo_id, r.read_string()); return {}; }
      case 2: { QV_ASSIGN_OR_RETURN(s.dataset_revision, r.read_string()); return {}; }
      case 3: { QV_ASSIGN_OR_RETURN(s.dataset_config, r.read_string()); return {}; }
      case 4: {
        // Null is tested before the string read, because a null directory and an empty string are
        // different values, both for the dataset comparison and for the hashed identity.
        QV_ASSIGN_OR_RETURN(const bool null, r.read_null_if_present());
        if (null) {
          s.dataset_data_dir.reset();
          return {};
        }
        QV_ASSIGN_OR_RETURN(s.dataset_data_dir, r.read_string());
        return {};
      }
      case 5: { QV_ASSIGN_OR_RETURN(s.dataset_split, r.read_string()); return {}; }
      case 6: return read_array(r, s.source_rows, read_source_row);
      case 7: { QV_ASSIGN_OR_RETURN(s.token_offset, r.read_u64()); return {}; }
      case 8: { QV_ASSIGN_OR_RETURN(s.token_count, r.read_u64()); return {}; }
      default: { QV_ASSIGN_OR_RETURN(s.token_sha256, r.read_string()); return {}; }
    }
  });
}

Parsed read_partition(json::Reader& r, PartitionRecord& p) {
  return json::read_record(r, kPartitionRecord, [&](std::size_t field) -> Parsed {
    if (field == 0) {
      QV_ASSIGN_OR_RETURN(p.sampling_seed, r.read_u64());
      return {};
    }
    return read_array(r, p.sequences, read_sequence);
  });
}

Parsed read_file_record(json::Reader& r, FileRecord& f) {
  return json::read_record(r, kFileRecord, [&](std::size_t field) -> Parsed {
    switch (field) {
      case 0: { QV_ASSIGN_OR_RETURN(f.path, r.read_string()); return {}; }
      case 1: { QV_ASSIGN_OR_RETURN(f.bytes, r.read_u64()); return {}; }
      default: { QV_ASSIGN_OR_RETURN(f.sha256, r.read_string()); return {}; }
    }
  });
}

// A free-form object of partitions by name: a name given again replaces the earlier object,
// which must still have been a valid record.
Parsed read_partitions(json::Reader& r, std::map<std::string, PartitionRecord>& out) {
  QV_TRY(r.begin_object());
  while (true) {
    QV_ASSIGN_OR_RETURN(auto name, r.next_key());
    if (!name) return {};
    // Starts empty on each key, so a repeated partition name cannot add its sequences to those of
    // the earlier object.
    PartitionRecord partition;
    QV_TRY(read_partition(r, partition));
    out.insert_or_assign(std::move(*name), std::move(partition));
  }
}

Parsed read_manifest(json::Reader& r, PackManifest& m) {
  return json::read_record(r, kManifestRecord, [&](std::size_t field) -> Parsed {
    switch (field) {
      case 0: { QV_ASSIGN_OR_RETURN(m.schema, r.read_string()); return {}; }
      case 1: { QV_ASSIGN_OR_RETURN(m.pack_id, r.read_string()); return {}; }
      case 2: { QV_ASSIGN_OR_RETURN(m.tokenizer_digest, r.read_string()); return {}; }
      case 3: { QV_ASSIGN_OR_RETURN(m.tokenizer_vocab_size, r.read_u64()); return {}; }
      case 4: { QV_ASSIGN_OR_RETURN(m.token_encoding, r.read_string()); return {}; }
      case 5: return read_file_record(r, m.tokens);
      default: return read_partitions(r, m.partitions);
    }
  });
}

// ---- canonical values ----

json::Value optional_text(const std::optional<std::string>& text) {
  // An absent directory is written as an explicit null and not left out, so the key is always part
  // of the hashed text.
  return text ? json::Value(*text) : json::Value(nullptr);
}

json::Value source_row_value(const SourceRow& row) {
  json::Object o;
  o.set("row_index", row.row_index);
  o.set("text_field", row.text_field);
  o.set("content_sha256", row.content_sha256);
  return o;
}

// The id is left out when the value is hashed to form that same id, since a digest cannot contain
// itself. Inside a partition it is included, which makes the pack id cover the sequence ids too.
// The order of the set calls does not affect the hash, as keys are sorted on writing, but the
// order of the source rows does.
json::Value sequence_value(const SequenceRecord& s, bool with_id) {
  json::Object o;
  if (with_id) o.set("id", s.id);
  o.set("dataset_repo_id", s.dataset_repo_id);
  o.set("dataset_revision", s.dataset_revision);
  o.set("dataset_config", s.dataset_config);
  o.set("dataset_data_dir", optional_text(s.dataset_data_dir));
  o.set("dataset_split", s.dataset_split);
  json::Array rows;
  rows.reserve(s.source_rows.size());
  for (const SourceRow& row : s.source_rows) rows.push_back(source_row_value(row));
  o.set("source_rows", std::move(rows));
  o.set("token_offset", s.token_offset);
  o.set("token_count", s.token_count);
  o.set("token_sha256", s.token_sha256);
  return o;
}

// Sequences keep their manifest order, so swapping two of them changes the pack id, and so does
// another sampling seed.
json::Value partition_value(const PartitionRecord& p) {
  json::Array sequences;
  sequences.reserve(p.sequences.size());
  for (const SequenceRecord& s : p.sequences) sequences.push_back(sequence_value(s, true));
  json::Object o;
  o.set("sampling_seed", p.sampling_seed);
  o.set("sequences", std::move(sequences));
  return o;
}

// ---- payload reads ----

// Fills `out` from the handle's position: an early end is UnexpectedEof.
Result<void, IoError> read_exact(const File& file, std::span<std::uint8_t> out) {
  QV_ASSIGN_OR_RETURN(const std::size_t n, read_up_to(file, out));
  // A short count means the file ended inside the requested span; reporting it as an error keeps
  // callers from hashing a partly filled buffer.
  if (n != out.size()) return unexpected(IoError::unexpected_eof());
  return {};
}

// What identifies a source row across the pack; a null data directory never equals a string.
// The row index leads the order: it differs first between the rows of one dataset, whose
// other fields are all alike.
struct SourceRowKey {
  std::uint64_t row_index;
  // These views borrow the strings of the manifest, which must outlive any set of keys and stay
  // unchanged while the set is in use.
  std::string_view repo_id, revision, config;
  std::optional<std::string_view> data_dir;
  std::string_view split;
  std::string_view text_field;
  auto operator<=>(const SourceRowKey&) const = default;
};

// Matches the repository name exactly and returns a pointer into the constant table, or null for
// an unlisted one. The caller relies on that pointer to derive the row's index.
const Stage7Dataset* find_dataset(std::string_view repo_id) {
  for (const Stage7Dataset& d : kStage7Datasets) {
    if (d.repo_id == repo_id) return &d;
  }
  return nullptr;
}

// Two absent values are equal, and an absent one never equals a present one, even an empty string.
bool same_data_dir(const std::optional<std::string>& a, const std::optional<std::string_view>& b) {
  return a.has_value() == b.has_value() && (!a || *a == *b);
}

}  // namespace

Result<Stage7Partition, Stage7EvidenceError> Stage7Partition::from_str(std::string_view name) {
  for (const Stage7Partition p : all()) {
    if (p.name() == name) return p;
  }
  return unexpected(violation(Code::PartitionOutsideInventory));
}

// Works on the text alone, without touching the file system. "packs/a/m.json/" gives parent
// "packs/a" and name "m.json"; "m.json" gives parent "."; "/m.json" gives parent "/". For "", "/",
// "a/." and "a/.." the name stays empty, which read_bounded_manifest reports as a missing file
// name.
ManifestPath split_manifest_path(std::string_view path) {
  std::size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  path = path.substr(0, end);
  const std::size_t slash = path.rfind('/');
  ManifestPath out;
  std::string_view name = path;
  if (slash != std::string_view::npos) {
    // A slash at index 0 is the root itself and must be kept, because cutting before it would
    // leave an empty parent that the fallback below turns into the current directory.
    out.parent = std::string(slash == 0 ? path.substr(0, 1) : path.substr(0, slash));
    name = path.substr(slash + 1);
  }
  if (out.parent.empty()) out.parent = ".";
  if (name != "." && name != "..") out.name = std::string(name);
  return out;
}

// The type is checked on the name before opening, so a symbolic link or a pipe is refused without
// being opened; opening a pipe for reading could block. The name may come to point elsewhere
// between the two calls, so the opened descriptor is checked again. The action only labels system
// errors.
Result<File, Stage7EvidenceError> open_ordinary(std::string_view path, Code action) {
  QV_ASSIGN_OR_RETURN(const FileIdentity seen, io_result(lstat_identity(path), action));
  if (!seen.is_regular()) return unexpected(violation(Code::NotOrdinaryFile, std::string(path)));
  QV_ASSIGN_OR_RETURN(File file, io_result(open_read(path, Follow::NoLinks), action));
  QV_ASSIGN_OR_RETURN(const FileIdentity opened, io_result(fstat_identity(file), action));
  if (!opened.is_regular()) return unexpected(violation(Code::NotOrdinaryFile, std::string(path)));
  return file;
}

Result<std::vector<std::uint8_t>, Stage7EvidenceError> read_bounded_manifest(std::string_view path) {
  const ManifestPath split = split_manifest_path(path);
  // Links in the directory part are resolved here, while the last component must itself be an
  // ordinary file. This runs before the check for an empty name, so a parent that cannot be
  // resolved is reported first.
  QV_ASSIGN_OR_RETURN(const std::string parent, io_result(canonicalize(split.parent), Code::CanonicalizeManifestParent));
  if (split.name.empty()) return unexpected(violation(Code::ManifestNoFileName));
  QV_ASSIGN_OR_RETURN(File file, open_ordinary(join_path(parent, split.name), Code::OpenManifest));
  QV_ASSIGN_OR_RETURN(const FileIdentity seen, io_result(fstat_identity(file), Code::InspectManifest));
  // The size comes from the open descriptor and is bounded before the allocation: 1 to 33554432
  // bytes pass, 0 and 33554433 do not.
  if (seen.size == 0 || seen.size > kManifestMaxBytes) return unexpected(violation(Code::ManifestNotBounded));
  std::vector<std::uint8_t> bytes;
  if (!try_zeroed_into(bytes, seen.size)) return unexpected(violation(Code::AllocateManifest));
  // The buffer is exactly the inspected length; one probe byte more shows a file that grew.
  QV_ASSIGN_OR_RETURN(const std::uint64_t got, io_result(read_whole_with_probe(file, bytes), Code::ReadManifest));
  // Any count other than the inspected size means the file shrank or grew in the meantime, and the
  // bytes are discarded.
  if (got != seen.size) return unexpected(violation(Code::ManifestChanged));
  return bytes;
}

Result<PackManifest, Stage7EvidenceError> parse_manifest(std::string_view bytes) {
  json::Reader reader(bytes);
  PackManifest manifest;
  auto parsed = read_manifest(reader, manifest);
  // The end of the input is checked only after the record was read, so the first error is the one
  // returned. Success speaks for the JSON shape alone; the values are checked by the validate
  // functions.
  if (parsed) parsed = reader.finish();
  if (!parsed) return unexpected(Stage7EvidenceError::parse(parsed.error()));
  return manifest;
}

// Accepts exactly 64 lower-case hex digits, after "sha256:" when prefixed is set, which makes 71
// characters. Without it a prefixed value fails on its length. One spelling per digest matters
// because digests are compared as text, both with computed ones and in the sets that look for
// duplicates. The label ends up in the error message.
Result<void, Stage7EvidenceError> validate_sha256(std::string_view value, bool prefixed, std::string_view label) {
  constexpr std::string_view kPrefix = "sha256:";
  bool ok = true;
  if (prefixed) {
    ok = value.starts_with(kPrefix);
    if (ok) value.remove_prefix(kPrefix.size());
  }
  ok = ok && value.size() == 64 &&
       std::all_of(value.begin(), value.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
  if (!ok) return unexpected(violation(Code::NotCanonicalSha256, std::string(label)));
  return {};
}

// The bound is checked on the block's largest id: a loop without an early exit, which the
// compiler turns into wide loads and maxima.
bool block_ids_below(std::span<const std::uint8_t, kSequenceBytes> block, std::uint64_t limit) {
  std::uint32_t largest = 0;
  // Each id is four little-endian bytes, so 01 02 00 00 reads as 513. The block length is a
  // multiple of four, which keeps the last load inside it.
  for (std::size_t i = 0; i < block.size(); i += 4) largest = std::max(largest, load_le<std::uint32_t>(block.data() + i));
  // The limit itself is outside the range: with a limit of 1000 the id 999 passes and 1000 fails,
  // and a limit of 0 refuses every block.
  return largest < limit;
}

std::string prefixed_sha256(std::span<const std::uint8_t> bytes) { return "sha256:" + hex_digest(sha256(bytes)); }
std::string prefixed_sha256(const Sha256Hasher& hasher) { return "sha256:" + hex_digest(hasher.finalize()); }

Result<void, JsonError> canonical::write(std::string& out, const json::Value& value) {
  // This text is the input of the pack and sequence digests, so changing a write option changes
  // every id and makes existing manifests fail.
  return json::write_to(out, value, json::WriteOptions{json::KeyOrder::Sorted, false});
}

Result<std::string, Stage7EvidenceError> stage7_prefixed_json_sha256(const json::Value& value) {
  std::string text;
  if (auto written = canonical::write(text, value); !written) {
    // A failure to write the value is returned under the manifest parse code, as that is the one
    // code that carries a JSON error.
    return unexpected(Stage7EvidenceError::parse(written.error()));
  }
  return prefixed_sha256(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Holds every manifest field except pack_id, which is the digest of this value. A manifest field
// added later has to be added here as well, or the pack id will not cover it.
json::Value pack_identity_value(const PackManifest& m) {
  json::Object tokens;
  tokens.set("path", m.tokens.path);
  tokens.set("bytes", m.tokens.bytes);
  tokens.set("sha256", m.tokens.sha256);
  json::Object partitions;
  for (const auto& [name, partition] : m.partitions) partitions.set(name, partition_value(partition));
  json::Object o;
  o.set("schema", m.schema);
  o.set("tokenizer_digest", m.tokenizer_digest);
  o.set("tokenizer_vocab_size", m.tokenizer_vocab_size);
  o.set("token_encoding", m.token_encoding);
  o.set("tokens", std::move(tokens));
  o.set("partitions", std::move(partitions));
  return o;
}

json::Value sequence_identity_value(const SequenceRecord& sequence) { return sequence_value(sequence, false); }

Result<void, Stage7EvidenceError> validate_manifest_identity(const PackManifest& m, std::string_view expected_pack_id,
                                                             std::string_view expected_tokenizer_digest,
                                                             std::uint32_t expected_tokenizer_vocab_size) {
  if (m.schema != kPackSchema) return unexpected(violation(Code::SchemaDiffers));
  // The form is checked before the digest is computed, so a malformed id is reported as such and
  // not as a mismatch.
  QV_TRY(validate_sha256(m.pack_id, true, "token evidence pack id"));
  QV_ASSIGN_OR_RETURN(const std::string computed, stage7_prefixed_json_sha256(pack_identity_value(m)));
  // First the manifest must agree with its own id, then that id must be the one the caller
  // expects. The two errors thus tell an altered manifest from an intact one of another pack.
  if (computed != m.pack_id) return unexpected(violation(Code::PackIdDiffers));
  if (m.pack_id != expected_pack_id) return unexpected(violation(Code::PackNotExpected));
  QV_TRY(validate_sha256(m.tokenizer_digest, true, "tokenizer digest"));
  if (m.tokenizer_digest != expected_tokenizer_digest || m.token_encoding != kTokenEncoding ||
      m.tokenizer_vocab_size != expected_tokenizer_vocab_size) {
    return unexpected(violation(Code::TokenizerIdentityDiffers));
  }
  // The path must equal the fixed payload name, so the manifest cannot direct the reader to
  // another file.
  if (m.tokens.path != kPayloadFileName || m.tokens.bytes != kPayloadBytes) {
    return unexpected(violation(Code::PayloadGeometryDiffers));
  }
  QV_TRY(validate_sha256(m.tokens.sha256, false, "token payload digest"));
  // Four entries that include all four known names leave no room for an unknown one. How many
  // sequences each holds is checked in validate_payload_semantics.
  bool inventory = m.partitions.size() == kPartitionCount;
  for (const Stage7Partition p : Stage7Partition::all()) inventory = inventory && m.partitions.contains(std::string(p.name()));
  if (!inventory) return unexpected(violation(Code::PartitionInventoryDiffers));
  return {};
}

Result<void, Stage7EvidenceError> verify_payload_identity(const File& payload, const FileRecord& tokens) {
  QV_ASSIGN_OR_RETURN(const FileIdentity before, io_result(fstat_identity(payload), Code::InspectPayload));
  // Comparing sizes first refuses a wrong file before any of it is hashed.
  if (!before.is_regular() || before.size != tokens.bytes) {
    return unexpected(violation(Code::OpenedPayloadGeometryDiffers));
  }
  QV_TRY(io_result(seek_to(payload, 0), Code::SeekPayload));
  Sha256Hasher hasher;
  std::array<std::uint8_t, 65536> chunk;
  for (std::uint64_t left = tokens.bytes; left > 0;) {
    // Limits the last read to what is left, for a length that is not a multiple of the buffer. The
    // frozen 16777216 bytes take exactly 256 full reads.
    const auto part = std::span(chunk).first(static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size())));
    QV_TRY(io_result(read_exact(payload, part), Code::ReadPayload));
    hasher.update(part);
    left -= part.size();
  }
  // One more byte is requested after the stated length; getting it means the file has grown since
  // it was inspected.
  QV_ASSIGN_OR_RETURN(const std::size_t beyond,
                      io_result(read_up_to(payload, std::span(chunk).first(1)), Code::CheckPayloadLength));
  if (beyond != 0) return unexpected(violation(Code::OpenedPayloadGeometryDiffers));
  // The size is taken again after the reads, so a change of length during the hashing fails even
  // when the bytes read had the right digest.
  QV_ASSIGN_OR_RETURN(const FileIdentity after, io_result(fstat_identity(payload), Code::ReinspectPayload));
  if (after.size != tokens.bytes) return unexpected(violation(Code::PayloadIdentityDiffers));
  if (hex_digest(hasher.finalize()) != tokens.sha256) return unexpected(violation(Code::PayloadIdentityDiffers));
  return {};
}

Result<void, Stage7EvidenceError> validate_payload_semantics(const File& payload, const PackManifest& m) {
  QV_TRY(io_result(seek_to(payload, 0), Code::SeekPayload));
  // These sets live outside the partition loop, so a source row, content, token sequence or id may
  // occur only once in the whole pack, not just once per partition. Their entries are views into
  // the manifest.
  std::set<SourceRowKey> rows;
  std::set<std::string_view> contents, token_digests, ids;
  std::array<std::uint8_t, kSequenceBytes> block;
  // Counted in tokens, not bytes, and never reset between partitions: the first refinement
  // sequence must state 512 * 2048 = 1048576, which is byte 4194304 of the payload.
  std::uint64_t expected_offset = 0;
  // Follows the payload order and not the map's, which is alphabetical and would place evaluation
  // second. The blocks are read one after another without seeking, so the order of this walk
  // decides which bytes each record is compared with.
  for (const Stage7Partition p : Stage7Partition::all()) {
    const auto found = m.partitions.find(std::string(p.name()));
    if (found == m.partitions.end()) return unexpected(violation(Code::PartitionInventoryDiffers));
    const std::vector<SequenceRecord>& sequences = found->second.sequences;
    if (sequences.size() != kSequencesPerPartition) {
      return unexpected(violation(Code::SequenceInventoryDiffers, std::string(p.name())));
    }
    std::array<std::uint64_t, std::size(kStage7Datasets)> counts{};
    for (std::size_t i = 0; i < sequences.size(); ++i) {
      const SequenceRecord& s = sequences[i];
      const Stage7Dataset* dataset = find_dataset(s.dataset_repo_id);
      if (dataset == nullptr) return unexpected(violation(Code::DatasetOutsideComposition));
      if (s.dataset_revision != dataset->revision || s.dataset_config != dataset->config ||
          !same_data_dir(s.dataset_data_dir, dataset->data_dir) || s.dataset_split != dataset->split) {
        return unexpected(violation(Code::DatasetProvenanceDiffers));
      }
      // The distance from the start of the table is the dataset's index, which lines the counts up
      // with the table rows.
      ++counts[static_cast<std::size_t>(dataset - kStage7Datasets)];
      if (s.source_rows.empty()) return unexpected(violation(Code::SourceRowsEmpty));
      for (const SourceRow& row : s.source_rows) {
        if (row.text_field != dataset->text_field) return unexpected(violation(Code::SourceRowTextFieldDiffers));
        QV_TRY(validate_sha256(row.content_sha256, false, "source content digest"));
        const SourceRowKey key{row.row_index,
                               s.dataset_repo_id,
                               s.dataset_revision,
                               s.dataset_config,
                               s.dataset_data_dir ? std::optional<std::string_view>(*s.dataset_data_dir) : std::nullopt,
                               s.dataset_split,
                               row.text_field};
        // Both lookups come before the inserts, so a row listed twice is reported as a reused row,
        // although its content digest is usually a repeat as well. Different rows with equal
        // content fail on the second lookup.
        if (rows.contains(key)) return unexpected(violation(Code::ReusesSourceRow));
        if (contents.contains(row.content_sha256)) return unexpected(violation(Code::ReusesSourceContent));
        rows.insert(key);
        contents.insert(row.content_sha256);
      }
      // Offset and length are fixed before the read, so the next 8192 bytes are the ones this
      // record describes.
      if (s.token_offset != expected_offset || s.token_count != kTokensPerSequence) {
        return unexpected(violation(Code::SequenceSpanDiffers));
      }
      QV_TRY(validate_sha256(s.token_sha256, true, "token sequence digest"));
      QV_TRY(io_result(read_exact(payload, block), Code::ReadPayloadSequence));
      if (prefixed_sha256(block) != s.token_sha256) return unexpected(violation(Code::SequencePayloadDigestDiffers));
      // The digest has just been matched to the bytes, so comparing digests here compares the
      // token sequences themselves.
      if (!token_digests.insert(s.token_sha256).second) return unexpected(violation(Code::DuplicateTokenSequences));
      if (!block_ids_below(block, m.tokenizer_vocab_size)) return unexpected(violation(Code::TokenIdExceedsVocabulary));
      QV_TRY(validate_sha256(s.id, true, "token sequence id"));
      // Rebuilds the id from the record's other fields, so an edit to the provenance, the source
      // rows or the span shows up as a differing id.
      QV_ASSIGN_OR_RETURN(const std::string id, stage7_prefixed_json_sha256(sequence_identity_value(s)));
      if (id != s.id) return unexpected(violation(Code::SequenceIdDiffers));
      if (!ids.insert(s.id).second) return unexpected(violation(Code::SequenceIdsNotDisjoint));
      // The smoke prefix is the first 128 calibration sequences. The first dataset supplies 256
      // per partition, so its other 128 may stand anywhere after the prefix.
      if (p == Stage7Partition::Value::Calibration && i < kSmokePrefixSequences &&
          s.dataset_repo_id != kStage7Datasets[0].repo_id) {
        return unexpected(violation(Code::SmokePrefixNotC4));
      }
      expected_offset += kTokensPerSequence;
    }
    for (std::size_t d = 0; d < counts.size(); ++d) {
      // Each partition must hit 256, 128 and 128 exactly. With the total already fixed at 512, a
      // surplus of one dataset is a shortage of another, and the error names the partition only.
      if (counts[d] != kStage7Datasets[d].sequences_per_partition) {
        return unexpected(violation(Code::CompositionDiffers, std::string(p.name())));
      }
    }
  }
  return {};
}

}  // namespace quarvel::stage7
