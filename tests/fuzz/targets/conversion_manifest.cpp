// The module conversion manifest ("conversion.json") and its artifact identity. An accepted
// manifest, written again as an object or positionally, compact or indented, reads back to
// the same fields; the document parser accepts it too, and its canonical identity text is
// a fixed point of the rewrite. The identity check must return, pass or fail.
#include <string>
#include <vector>

#include "publish/module_conversion/conversion_manifest.hpp"
#include "json_fix.hpp"
#include "platform/sha256.hpp"
#include "support/error_text.hpp"
#include "target.hpp"

namespace quarvel::fuzz {
namespace {

using module_conversion::ConversionManifest;
using module_conversion::CoverageEntry;
using module_conversion::ReceiptReference;
using testing::error_text;

// Rebuilds the JSON tree from the parsed fields. `positional` is handed to each record, from the
// manifest down to the entries, while `config` goes in as it was read. The order of the pairs
// matters in the positional form, where no names are written, so it has to match the order the
// reader expects. A field left out here would also drop out of both sides of the comparison in
// `run`, and its loss would go unnoticed.
json::Value manifest_value(const ConversionManifest& m, bool positional) {
  json::Array entries;
  for (const CoverageEntry& e : m.coverage.entries) {
    entries.push_back(record({{"path", e.path},
                              {"aliases", list(e.aliases)},
                              {"disposition", e.disposition},
                              {"reason", e.reason},
                              {"numel", e.numel},
                              {"logical_bytes", e.logical_bytes}},
                             positional));
  }
  json::Array references;
  for (const ReceiptReference& r : m.weight_receipts) {
    references.push_back(record({{"file", r.file}, {"digest", r.digest}, {"bytes", r.bytes}}, positional));
  }
  return record({{"schema_version", m.schema_version},
                 {"artifact_kind", m.artifact_kind},
                 {"source_model_digest", m.source_model_digest},
                 {"evidence_id", m.evidence_id},
                 {"algorithm_id", m.algorithm_id},
                 {"recipe_id", m.recipe_id},
                 {"artifact_id", m.artifact_id},
                 {"config", m.config},
                 {"coverage", record({{"schema_version", m.coverage.schema_version},
                                      {"entries", std::move(entries)}},
                                     positional)},
                 {"weight_receipts", std::move(references)}},
                positional);
}

// Hashes the bytes exactly as given, with no normalisation, so a caller who wants an artifact
// identity must pass the canonical text.
std::string digest_text(std::string_view text) {
  return module_conversion::prefixed_digest(sha256(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
}

std::string run(std::span<const std::uint8_t> input) {
  const std::string_view text = as_text(input);
  const auto manifest = module_conversion::parse_conversion_manifest(text);
  if (!manifest) return error_text(manifest);
  // The object form is the common ground for comparison: each rewritten manifest is brought back
  // to it, whatever layout it was written in.
  const json::Value value = manifest_value(*manifest, false);
  // Two layouts times two spacings give four rewrites, and each must read back alone.
  for (const bool positional : {false, true}) {
    for (const bool pretty : {false, true}) {
      const auto written = json::write(manifest_value(*manifest, positional), {json::KeyOrder::AsBuilt, pretty});
      require(written.has_value(), "an accepted manifest writes");
      const auto again = module_conversion::parse_conversion_manifest(*written);
      require(again.has_value(), "a rewritten manifest reads");
      require(manifest_value(*again, false) == value, "a rewritten manifest reads back to the same fields");
    }
  }
  // This starts from the input text and not from the parsed manifest, so the document parser sees
  // the same bytes the manifest reader accepted.
  const auto canonical = module_conversion::canonical_identity_text(text);
  require(canonical.has_value(), "the document parser accepts what the manifest reader accepts");
  // If a second pass changed the text, the digest would depend on how often a manifest had been
  // normalised.
  const auto twice = module_conversion::canonical_identity_text(*canonical);
  require(twice && *twice == *canonical, "the canonical identity text is a fixed point");
  const auto validated = module_conversion::validate_manifest(*manifest, text);
  // The implication runs one way. A pass proves that the stored id is the digest of the canonical
  // text, while a refusal is an ordinary outcome and its message becomes the result.
  if (validated) require(digest_text(*canonical) == manifest->artifact_id, "a validated identity is the digest");
  return error_text(validated);
}

// The path doubles as the entry's single alias, so it is copied twice and not moved. The byte
// count is two per element: 960 elements give 1920. The order of the `set` calls is also the
// positional order, because `manifest_seed` can strip the names and keep the values as they come.
json::Object entry(std::string path, std::string disposition, std::uint64_t numel) {
  json::Object e;
  e.set("path", path);
  e.set("aliases", json::Array{json::Value(path)});
  e.set("disposition", std::move(disposition));
  e.set("reason", "fitted");
  e.set("numel", numel);
  e.set("logical_bytes", 2 * numel);
  return e;
}

// File name and digest both follow from the index, so references with different indexes differ in
// both.
json::Object reference(std::uint64_t index, std::uint64_t bytes) {
  json::Object r;
  r.set("file", module_conversion::weight_receipt_file(index));
  r.set("digest", digest_text("receipt " + std::to_string(index)));
  r.set("bytes", bytes);
  return r;
}

// A manifest laid out as the demo's generator lays it out, its identity computed over the
// text written with `options`.
Bytes manifest_seed(json::Value config, const json::WriteOptions& options, bool positional_entries) {
  // Holds the place of the identity until it can be computed. It has the length of a real digest
  // text, 7 characters of prefix and 64 hex digits, 71 in all.
  const std::string placeholder = "sha256:" + std::string(64, '0');
  json::Array entries;
  json::Object a = entry("model.layers.0.mlp.down_proj.weight", "selected", 960);
  json::Object b = entry("model.norm.weight", "preserved", 64);
  if (positional_entries) {
    // Drops the member names and keeps the values in insertion order. Just the entries change form
    // here; the coverage, the references and the manifest itself stay objects.
    const auto as_array = [](const json::Object& o) {
      json::Array out;
      for (const json::Member& m : o) out.push_back(m.value);
      return json::Value(std::move(out));
    };
    entries = {as_array(a), as_array(b)};
  } else {
    entries = {json::Value(std::move(a)), json::Value(std::move(b))};
  }
  json::Object coverage;
  coverage.set("schema_version", 1);
  coverage.set("entries", std::move(entries));
  json::Object m;
  m.set("schema_version", 2);
  m.set("artifact_kind", module_conversion::kArtifactKind);
  m.set("source_model_digest", digest_text("source model"));
  m.set("evidence_id", digest_text("evidence"));
  m.set("algorithm_id", "additive-ternary-ptq");
  m.set("recipe_id", digest_text("demo recipe"));
  m.set("artifact_id", placeholder);
  m.set("config", std::move(config));
  m.set("coverage", std::move(coverage));
  m.set("weight_receipts", json::Array{json::Value(reference(0, 1234)), json::Value(reference(1, 987))});
  auto text = json::write(m, options);
  require(text.has_value(), "a seed manifest writes");
  // The identity is taken while the placeholder is still in the text and is checked after the
  // digest has replaced it, so it must not depend on the value of `artifact_id`.
  const auto canonical = module_conversion::canonical_identity_text(*text);
  require(canonical.has_value(), "a seed manifest has an identity");
  // The search takes the first match. The placeholder's characters need no JSON escape, so it
  // stands in the written text verbatim.
  text->replace(text->find(placeholder), placeholder.size(), digest_text(*canonical));
  return Bytes(text->begin(), text->end());
}

std::vector<Bytes> seeds() {
  json::Object config;
  config.set("planes", json::Array{json::Value(1), json::Value(3)});
  config.set("ridge", 1e-06);
  config.set("damping", 0.01);
  // A config of awkward values: a huge exponent, a negative zero, a string with quotes, a
  // backslash, a line break and non-ASCII text, and empty or null members inside an array. They
  // have to survive each rewrite in `run`.
  json::Object odd;
  odd.set("big", 1e300);
  odd.set("negative", -17);
  odd.set("zero", -0.0);
  odd.set("text", "caf\xc3\xa9 \"q\" \\ \n");
  odd.set("nested", json::Array{json::Value(nullptr), json::Value(true), json::Value(json::Object{})});
  std::vector<Bytes> out;
  // `config` is passed by value, so the same object serves the first two seeds. Between them the
  // three seeds cover both key orders, both spacings and both entry layouts.
  out.push_back(manifest_seed(config, {json::KeyOrder::AsBuilt, true}, false));
  out.push_back(manifest_seed(config, {json::KeyOrder::Sorted, false}, true));
  out.push_back(manifest_seed(odd, {json::KeyOrder::Sorted, true}, false));
  return out;
}

// The artifact identity follows from the rest of the manifest.
void fix(Bytes& input) {
  // Text that has no canonical form is left as it is, so broken JSON still reaches the reader's
  // error paths.
  const auto canonical = module_conversion::canonical_identity_text(as_text(input));
  if (canonical) replace_top_level_digest(input, "artifact_id", digest_text(*canonical));
}

// Names carry their quotes so that a splice inserts a whole token; the digest prefix has just the
// opening quote, leaving room for digits. The integers sit on the limits: 2^64 - 1, then 2^64, and
// -2^63. 1E400 is beyond the range of a double.
constexpr std::string_view kDictionary[] = {
    R"("schema_version")", R"("artifact_kind")", R"("source_model_digest")", R"("evidence_id")",
    R"("algorithm_id")", R"("recipe_id")", R"("artifact_id")", R"("config")", R"("coverage")",
    R"("weight_receipts")", R"("entries")", R"("path")", R"("aliases")", R"("disposition")", R"("reason")",
    R"("numel")", R"("logical_bytes")", R"("file")", R"("digest")", R"("bytes")", R"("selected")",
    R"("quarvel.module-additive-ptq-v2")", R"("sha256:)", "18446744073709551615", "18446744073709551616",
    "-9223372036854775808", "1e-7", "-0", "1E400", R"("\ud83d\ude00")", R"("\u0000")", "[]", "{}", "null",
};

}  // namespace

const Target& the_target() {
  static const Target target{
      .name = "conversion_manifest", .run = run, .seeds = seeds, .fix = fix, .dictionary = kDictionary};
  return target;
}

}  // namespace quarvel::fuzz
