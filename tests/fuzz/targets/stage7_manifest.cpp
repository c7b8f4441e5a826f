// The stage-7 token evidence pack manifest and its identity check. An accepted manifest
// reads the same through the bounded file read, written canonically it reads back equal
// and the canonical text is a fixed point, and the identity check reaches the same outcome
// on it as on the input.
#include <string>
#include <vector>

#include "evidence/stage7/stage7_manifest.hpp"
#include "json_fix.hpp"
#include "scratch_dir.hpp"
#include "support/error_text.hpp"
#include "target.hpp"

namespace quarvel::fuzz {
namespace {

using namespace stage7;
using testing::error_text;

// 29 is the length of the literal without its closing zero byte, so the text and the number must
// change together. The seeds carry this digest and the identity check is given the same one.
const std::string kTokenizer = prefixed_sha256(std::span<const std::uint8_t>(
    reinterpret_cast<const std::uint8_t*>("stage-7 test tokenizer assets"), 29));
constexpr std::uint32_t kVocab = 151936;

// Takes the identity value, adds the pack id and writes the result canonically. The id is the one
// the manifest holds, not a fresh one, so a manifest whose id does not match its content keeps
// that mismatch through the rewrite.
std::string canonical_text(const PackManifest& m) {
  json::Value value = pack_identity_value(m);
  value.as_object()->set("pack_id", m.pack_id);
  std::string text;
  require(canonical::write(text, value).has_value(), "an accepted manifest writes canonically");
  return text;
}

std::string run(std::span<const std::uint8_t> input) {
  const std::string path = ScratchDir::get().write("manifest.json", input);
  // Tested in both directions: an empty file and one above kManifestMaxBytes must be refused, and
  // every length between must be read, whether or not the bytes are a manifest.
  const auto read = read_bounded_manifest(path);
  require(read.has_value() == (!input.empty() && input.size() <= kManifestMaxBytes),
          "the bounded read takes every manifest of an admissible length");
  if (read) require(std::ranges::equal(*read, input), "the bounded read returns the file's bytes");

  const auto manifest = parse_manifest(as_text(input));
  if (!manifest) return error_text(manifest);
  const std::string text = canonical_text(*manifest);
  // Reading back must succeed before the result is dereferenced. Equality then shows that no field
  // was lost, and writing a second time shows that the text has settled.
  const auto again = parse_manifest(text);
  require(again.has_value(), "the canonical text of an accepted manifest reads");
  require(*again == *manifest, "the canonical text reads back equal");
  require(canonical_text(*again) == text, "the canonical text is a fixed point");
  // Each call passes the pack id of the very manifest it checks. The outcome may still be an
  // error, for example after a mutation of the content; run returns that text instead of failing,
  // and only a difference between the two manifests is a fault.
  const auto identity = validate_manifest_identity(*manifest, manifest->pack_id, kTokenizer, kVocab);
  require(error_text(identity) == error_text(validate_manifest_identity(*again, again->pack_id, kTokenizer, kVocab)),
          "the identity check does not depend on the manifest's layout");
  return error_text(identity);
}

// ---- seeds ----

json::Value sequence(std::size_t index, const Stage7Dataset& d, std::uint64_t offset) {
  SequenceRecord s;
  s.dataset_repo_id = d.repo_id;
  s.dataset_revision = d.revision;
  s.dataset_config = d.config;
  // The field is set only for datasets that have a directory, so the seeds can hold sequences with
  // and without it.
  if (d.data_dir) s.dataset_data_dir = std::string(*d.data_dir);
  s.dataset_split = d.split;
  const std::string row = "row " + std::to_string(index);
  // prefixed_sha256 returns "sha256:" and then the digits. Dropping those 7 characters leaves the
  // bare hex that a source row holds, unlike token_sha256 below, which keeps its prefix.
  s.source_rows = {SourceRow{index, std::string(d.text_field),
                             prefixed_sha256(std::span<const std::uint8_t>(
                                 reinterpret_cast<const std::uint8_t*>(row.data()), row.size()))
                                 .substr(7)}};
  s.token_offset = offset;
  s.token_count = kTokensPerSequence;
  // Hashes the 8 bytes of the offset as they lie in memory, so sequences at different offsets get
  // different digests.
  s.token_sha256 = prefixed_sha256(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(&offset), 8));
  // The id is computed over the other fields and added afterwards, since it cannot cover itself.
  const auto id = stage7_prefixed_json_sha256(sequence_identity_value(s));
  require(id.has_value(), "a seed sequence has an id");
  json::Value value = sequence_identity_value(s);
  value.as_object()->set("id", *id);
  return value;
}

// A manifest of the four partitions, `per_partition` sequences each, written with `options`
// after its identity is computed.
Bytes manifest_seed(std::size_t per_partition, const json::WriteOptions& options) {
  json::Object partitions;
  std::uint64_t offset = 0;
  std::size_t index = 0;
  for (const Stage7Partition p : Stage7Partition::all()) {
    json::Array sequences;
    // index and offset run on across the partitions and are not reset. With 3 sequences each, the
    // second partition holds indices 3 to 5, and index 4 starts at token 4 * kTokensPerSequence.
    // The datasets are taken in turn by index.
    for (std::size_t i = 0; i < per_partition; ++i, ++index, offset += kTokensPerSequence) {
      sequences.push_back(sequence(index, kStage7Datasets[index % std::size(kStage7Datasets)], offset));
    }
    json::Object partition;
    // Ordinal 2 gives 14, while ordinal 3 gives 2^64 - 1, which a double cannot hold exactly, so
    // the seed value has to travel as an integer.
    partition.set("sampling_seed", p.ordinal() == 3 ? ~std::uint64_t{0} : 7 * p.ordinal());
    partition.set("sequences", std::move(sequences));
    partitions.set(std::string(p.name()), std::move(partition));
  }
  json::Object tokens;
  tokens.set("path", kPayloadFileName);
  tokens.set("bytes", kPayloadBytes);
  // Sixty-four hex digits, the length of a SHA-256 in text, without the prefix that the tokenizer
  // digest carries.
  tokens.set("sha256", std::string(64, 'e'));
  json::Object m;
  m.set("schema", kPackSchema);
  m.set("tokenizer_digest", kTokenizer);
  m.set("tokenizer_vocab_size", kVocab);
  m.set("token_encoding", kTokenEncoding);
  m.set("tokens", std::move(tokens));
  m.set("partitions", std::move(partitions));
  // Computed while m has no pack_id; setting it first would make the id depend on itself.
  const auto id = stage7_prefixed_json_sha256(m);
  require(id.has_value(), "a seed manifest has an identity");
  m.set("pack_id", *id);
  const auto text = json::write(m, options);
  require(text.has_value(), "a seed manifest writes");
  return Bytes(text->begin(), text->end());
}

std::vector<Bytes> seeds() {
  // The seeds differ in size and layout: one sequence per partition, compact with sorted keys, and
  // three per partition, indented with keys in the order they were set.
  return {manifest_seed(1, {json::KeyOrder::Sorted, false}), manifest_seed(3, {json::KeyOrder::AsBuilt, true})};
}

// The pack id follows from the rest of the manifest.
void fix(Bytes& input) {
  // Only a manifest that still parses can be given a new id; other inputs are left alone and
  // exercise the parser. The ids of the sequences are not renewed here.
  const auto manifest = parse_manifest(as_text(input));
  if (!manifest) return;
  const auto id = stage7_prefixed_json_sha256(pack_identity_value(*manifest));
  // Replaces the digest inside the existing text, so the key order and spacing that the mutation
  // produced survive.
  if (id) replace_top_level_digest(input, "pack_id", *id);
}

// "sha256:" has an opening quote only, so digits can follow it. 151936 is kVocab, and
// 18446744073709551615 is 2^64 - 1.
constexpr std::string_view kDictionary[] = {
    R"("schema")", R"("pack_id")", R"("tokenizer_digest")", R"("tokenizer_vocab_size")", R"("token_encoding")",
    R"("tokens")", R"("partitions")", R"("path")", R"("bytes")", R"("sha256")", R"("sampling_seed")",
    R"("sequences")", R"("id")", R"("dataset_repo_id")", R"("dataset_revision")", R"("dataset_config")",
    R"("dataset_data_dir")", R"("dataset_split")", R"("source_rows")", R"("token_offset")", R"("token_count")",
    R"("token_sha256")", R"("row_index")", R"("text_field")", R"("content_sha256")", R"("calibration")",
    R"("refinement")", R"("validation")", R"("evaluation")", R"("quarvel.stage7-token-evidence-pack.v1")",
    R"("u32le")", R"("stage7.u32le")", "16777216", "151936", "null", R"("sha256:)", "18446744073709551615",
};

}  // namespace

const Target& the_target() {
  static const Target target{
      .name = "stage7_manifest", .run = run, .seeds = seeds, .fix = fix, .max_len = 131072, .dictionary = kDictionary};
  return target;
}

}  // namespace quarvel::fuzz
