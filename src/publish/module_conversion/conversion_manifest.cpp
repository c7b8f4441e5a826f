/*
 * Turns the text of a conversion manifest into records, then decides whether they hold together.
 * Reading and judging are separate: parse_conversion_manifest fills a ConversionManifest through
 * nested record readers that advance one shared Reader, and validate_manifest then checks the
 * fields and recomputes the artifact identity from the same raw bytes. The packer calls them in
 * that order, checks the bytes of each weight receipt with verify_bytes, and calls
 * validate_coverage once the weights are admitted. The parsers accept well-formed but wrong
 * values, so a parsed manifest must not be used before it is validated.
 */
#include "publish/module_conversion/conversion_manifest.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "platform/checked.hpp"
#include "platform/hex.hpp"
#include "platform/text.hpp"

namespace quarvel::module_conversion {
namespace {

using E = ModuleConversionError;
using K = E::Kind;
using json::Reader;
using json::Record;

constexpr std::size_t kHashChunk = 65536;

// The position of a name here is the index that the switch in parse_conversion_manifest receives,
// so list and switch must change together. The same holds for the three lists below and their
// readers. The order is also that of a record written as an array.
constexpr std::string_view kManifestFields[] = {"schema_version", "artifact_kind", "source_model_digest",
                                                 "evidence_id",    "algorithm_id",  "recipe_id",
                                                 "artifact_id",    "config",        "coverage",
                                                 "weight_receipts"};
constexpr std::string_view kReferenceFields[] = {"file", "digest", "bytes"};
constexpr std::string_view kCoverageFields[] = {"schema_version", "entries"};
constexpr std::string_view kEntryFields[] = {"path", "aliases", "disposition", "reason", "numel", "logical_bytes"};

constexpr Record kManifestRecord{"struct ConversionManifest", kManifestFields};
constexpr Record kReferenceRecord{"struct ReceiptReference", kReferenceFields};
constexpr Record kCoverageRecord{"struct CoverageReceipt", kCoverageFields};
constexpr Record kEntryRecord{"struct CoverageEntry", kEntryFields};

Result<std::uint64_t, JsonError> u64_field(Reader& r) { return r.read_u64("u64"); }

// A JSON array whose elements `item` reads one by one.
template <class T, class Item>
Result<std::vector<T>, JsonError> list_of(Reader& r, Item&& item) {
  // An empty array gives an empty vector. `item` has to consume one whole element, since the next
  // call to next_element continues from where it stopped. A failure in an element drops what was
  // collected before it.
  QV_TRY(r.begin_array("a sequence"));
  std::vector<T> out;
  while (true) {
    QV_ASSIGN_OR_RETURN(const bool more, r.next_element());
    if (!more) return out;
    QV_ASSIGN_OR_RETURN(T value, item(r));
    out.push_back(std::move(value));
  }
}

Result<ReceiptReference, JsonError> read_reference(Reader& r) {
  ReceiptReference out;
  QV_TRY(json::read_record(r, kReferenceRecord, [&](std::size_t i) -> Result<void, JsonError> {
    switch (i) {
      case 0: return reading::into(out.file, reading::string_field(r));
      case 1: return reading::into(out.digest, reading::string_field(r));
      // Index 2, the last name of kReferenceFields, falls to the default; a fourth name would land
      // here too unless it gets its own case.
      default: return reading::into(out.bytes, u64_field(r));
    }
    return {};
  }));
  return out;
}

Result<CoverageEntry, JsonError> read_entry(Reader& r) {
  CoverageEntry out;
  QV_TRY(json::read_record(r, kEntryRecord, [&](std::size_t i) -> Result<void, JsonError> {
    switch (i) {
      case 0: return reading::into(out.path, reading::string_field(r));
      case 1: return reading::into(out.aliases, reading::string_list(r));
      case 2: return reading::into(out.disposition, reading::string_field(r));
      case 3: return reading::into(out.reason, reading::string_field(r));
      case 4: return reading::into(out.numel, u64_field(r));
      default: return reading::into(out.logical_bytes, u64_field(r));
    }
    return {};
  }));
  return out;
}

Result<CoverageReceipt, JsonError> read_coverage(Reader& r) {
  CoverageReceipt out;
  QV_TRY(json::read_record(r, kCoverageRecord, [&](std::size_t i) -> Result<void, JsonError> {
    if (i == 0) {
      QV_ASSIGN_OR_RETURN(out.schema_version, u64_field(r));
    } else {
      // The entries nest: list_of runs read_entry on this same reader, so an entry's failure
      // passes up through both records unchanged.
      QV_ASSIGN_OR_RETURN(out.entries, list_of<CoverageEntry>(r, read_entry));
    }
    return {};
  }));
  return out;
}

// The element count of a weight as the coverage records it: saturating at 2^64 − 1.
std::uint64_t saturating_numel(const CoverageWeight& w) { return checked_mul(w.rows, w.columns).value_or(kU64Max); }

}  // namespace

namespace reading {

Result<std::string, JsonError> string_field(Reader& reader) { return reader.read_string("a string"); }

Result<std::vector<std::string>, JsonError> string_list(Reader& reader) {
  return list_of<std::string>(reader, string_field);
}

Result<std::vector<std::uint64_t>, JsonError> u64_list(Reader& reader) {
  return list_of<std::uint64_t>(reader, u64_field);
}

Result<double, JsonError> f64_field(Reader& reader) {
  QV_ASSIGN_OR_RETURN(const json::Token token, reader.peek());
  // The kind is checked before the value is read; the dereference of number_as_f64 below relies on
  // the value being a number.
  if (token != json::Token::Number) return unexpected(reader.invalid_type("f64"));
  QV_ASSIGN_OR_RETURN(const json::Value value, reader.read_value());
  return *value.number_as_f64();
}

}  // namespace reading

Result<ConversionManifest, JsonError> parse_conversion_manifest(std::string_view text) {
  Reader r(text);
  ConversionManifest m;
  QV_TRY(json::read_record(r, kManifestRecord, [&](std::size_t i) -> Result<void, JsonError> {
    switch (i) {
      case 0: return reading::into(m.schema_version, u64_field(r));
      case 1: return reading::into(m.artifact_kind, reading::string_field(r));
      case 2: return reading::into(m.source_model_digest, reading::string_field(r));
      case 3: return reading::into(m.evidence_id, reading::string_field(r));
      case 4: return reading::into(m.algorithm_id, reading::string_field(r));
      case 5: return reading::into(m.recipe_id, reading::string_field(r));
      case 6: return reading::into(m.artifact_id, reading::string_field(r));
      // The config is kept as an uninterpreted JSON value; none of its contents are checked in
      // this function.
      case 7: return reading::into(m.config, r.read_value());
      case 8: return reading::into(m.coverage, read_coverage(r));
      default: return reading::into(m.weight_receipts, list_of<ReceiptReference>(r, read_reference));
    }
    return {};
  }));
  // The record ends at its closing bracket, so text after it would go unnoticed without this call.
  QV_TRY(r.finish());
  return m;
}

bool is_sha256(std::string_view text) {
  constexpr std::string_view kPrefix = "sha256:";
  // The exact length, 7 + 64 = 71, is tested first, so the substring below is known to hold 64
  // characters and only their kind is left to check.
  if (text.size() != kPrefix.size() + 64 || !text.starts_with(kPrefix)) return false;
  // The directory's digest form is accepted in either case.
  return is_hex_text(text.substr(kPrefix.size()), HexLetters::EitherCase);
}

std::string prefixed_digest(const Sha256Digest& digest) { return "sha256:" + hex_lower(digest.data(), digest.size()); }

Result<std::string, ModuleConversionError> hash_reader(const File& file) {
  Sha256Hasher hasher;
  std::array<std::uint8_t, kHashChunk> chunk;
  while (true) {
    const auto got = read_up_to(file, chunk);
    if (!got) return unexpected(E::io_error(K::HashPayload, got.error()));
    // A read of zero bytes marks the end. A file already at its end gives the digest of empty
    // input, not an error, so the caller must place the position first.
    if (*got == 0) return prefixed_digest(hasher.finalize());
    hasher.update(std::span(chunk).first(*got));
  }
}

Result<void, ModuleConversionError> verify_bytes(std::span<const std::uint8_t> bytes, std::string_view expected,
                                                 std::uint64_t expected_length) {
  // The comparison is of exact text and prefixed_digest writes lower case, so a digest with
  // upper-case letters passes is_sha256 but still ends as a mismatch. Wrong form, wrong length and
  // wrong digest give the same error.
  if (!is_sha256(expected) || bytes.size() != expected_length || prefixed_digest(sha256(bytes)) != expected) {
    return unexpected(E::of(K::IdentityMismatch));
  }
  return {};
}

Result<std::string, ModuleConversionError> canonical_identity_text(std::string_view raw) {
  // Parses the raw text again instead of using the ConversionManifest, so the identity depends on
  // the document itself and not on what the records keep of it.
  auto value = json::parse(raw);
  if (!value) return unexpected(E::with_text(K::ParseIdentity, value.error().message()));
  json::Object* top = value->as_object();
  // A manifest written as an array can pass parse_conversion_manifest but stops here, because the
  // identity is defined over an object.
  if (top == nullptr) return unexpected(E::of(K::ManifestNotObject));
  // The identity cannot cover itself, so it is taken out before hashing:
  // {"b":1,"artifact_id":"x","a":2} becomes {"a":2,"b":1}. A key of this name deeper in the
  // document stays.
  top->erase("artifact_id");
  // The reader keeps each number's written kind and the writer's float form is the
  // identity's, so writing the document back sorted and compact is the canonical form.
  auto written = json::write(*value, json::WriteOptions{json::KeyOrder::Sorted, false});
  if (!written) return unexpected(E::with_text(K::EncodeIdentity, written.error().description()));
  return std::move(*written);
}

Result<void, ModuleConversionError> validate_manifest(const ConversionManifest& m, std::string_view raw) {
  if (m.schema_version != 2 || m.artifact_kind != kArtifactKind || !is_sha256(m.source_model_digest) ||
      !is_sha256(m.evidence_id) || m.algorithm_id.empty() || !is_sha256(m.recipe_id) || !is_sha256(m.artifact_id)) {
    return unexpected(E::of(K::UnsupportedManifest));
  }
  // `raw` must be the text that `m` was parsed from; otherwise the digest is computed over one
  // document and compared with the id of another.
  QV_ASSIGN_OR_RETURN(const std::string canonical, canonical_identity_text(raw));
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(canonical.data()), canonical.size());
  // The length passed is the text's own, so that test always holds and the digest decides.
  return verify_bytes(bytes, m.artifact_id, canonical.size());
}

// The width is a minimum: 123 gives "weight-00123.json" and 100000 gives "weight-100000.json". The
// packer compares each reference with the name for its index, so receipts must be numbered from 0
// without gaps.
std::string weight_receipt_file(std::uint64_t index) { return fmt::format("weight-{:05}.json", index); }

Result<void, ModuleConversionError> validate_coverage(const CoverageReceipt& coverage,
                                                      std::span<const CoverageWeight> weights) {
  if (coverage.schema_version != 1) return unexpected(E::of(K::UnsupportedCoverage));
  const auto mismatch = [] { return unexpected(E::of(K::CoverageMismatch)); };
  std::vector<const CoverageEntry*> selected;
  for (const CoverageEntry& e : coverage.entries) {
    // Entries with another disposition are left out here and take no part in the comparison.
    if (e.disposition == "selected") selected.push_back(&e);
  }
  // Sorting pointers leaves both inputs in their own order and lets the loop below pair entry i
  // with weight i.
  std::sort(selected.begin(), selected.end(), [](const CoverageEntry* a, const CoverageEntry* b) { return a->path < b->path; });
  std::vector<const CoverageWeight*> sorted;
  sorted.reserve(weights.size());
  for (const CoverageWeight& w : weights) sorted.push_back(&w);
  std::sort(sorted.begin(), sorted.end(), [](const CoverageWeight* a, const CoverageWeight* b) { return a->path < b->path; });
  const auto repeats = [](const auto& list) {
    return std::adjacent_find(list.begin(), list.end(), [](auto a, auto b) { return a->path == b->path; }) != list.end();
  };
  // adjacent_find sees only neighbours, so it finds repeated paths only because both lists are
  // sorted. Equal sizes must be settled before the loop, which indexes both lists with one
  // counter. No selected entry at all is a mismatch as well.
  if (repeats(selected) || repeats(sorted) || selected.empty() || selected.size() != sorted.size()) return mismatch();
  for (std::size_t i = 0; i < selected.size(); ++i) {
    const CoverageEntry& entry = *selected[i];
    const CoverageWeight& weight = *sorted[i];
    if (entry.path != weight.path) return mismatch();
    // Aliases are not sorted: the same names in another order are a mismatch.
    if (!std::equal(entry.aliases.begin(), entry.aliases.end(), weight.aliases.begin(), weight.aliases.end())) {
      return mismatch();
    }
    // A 3 × 4 weight needs numel 12. A product past 64 bits, such as 2^33 × 2^33, is compared as
    // 2^64 − 1 and does not wrap to a small number.
    if (entry.numel != saturating_numel(weight)) return mismatch();
  }
  return {};
}

}  // namespace quarvel::module_conversion
