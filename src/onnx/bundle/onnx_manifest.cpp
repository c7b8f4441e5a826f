/*
 * Writes a verified bundle's receipt out as the manifest JSON and reads such a file back into a
 * checked record. Writing builds nested JSON objects, encodes them and hands the bytes to the
 * bundle file layer; reading loads the whole file, parses it through one strict reader, then
 * checks schema, file names, weight length and conversion mode in that order. Both directions
 * share the field-name tables and the member-pointer helpers, so a table and its helper must keep
 * the same order. Digests stay text here until a caller passes them to parse_manifest_digest.
 */
#include "onnx/bundle/onnx_manifest.hpp"

#include <algorithm>
#include <array>
#include <bitset>
#include <span>

#include "onnx/model/external_weights.hpp"
#include "platform/json.hpp"
#include "platform/message_table.hpp"
#include "platform/text.hpp"

namespace quarvel {
namespace {

using Kind = OnnxManifestError::Kind;

// One row per Kind, in the enum's order. The first row is a bare placeholder, so a file failure
// shows the file layer's own text unchanged.
constexpr std::string_view kMessages[] = {
    "{}",
    "encode ONNX manifest failed: {}",
    "parse strict ONNX manifest failed: {}",
    "schema-v1 ONNX manifest must not declare sequence_mode",
    "schema-v2 ONNX manifest requires sequence_mode dynamic-cache-v1",
    "unsupported ONNX bundle schema",
    "ONNX manifest filenames are not canonical",
    "ONNX manifest weights byte count is outside runtime bounds",
    "unsupported ONNX conversion mode",
    "{} must be 64 lowercase hexadecimal characters",
    "public Qwen ONNX publication requires complete conversion ancestry",
};
static_assert(message_table_covers<Kind>(kMessages));

constexpr std::string_view kLabel = "ONNX manifest";
constexpr std::string_view kLanguageFile = "language.onnx";
constexpr std::string_view kMtpFile = "mtp.onnx";
constexpr std::string_view kDynamicCacheMode = "dynamic-cache-v1";
// Compared byte for byte when a manifest is read, so "PTQ" is refused.
constexpr std::string_view kModes[] = {"ptq", "refined", "qat-hard"};

OnnxManifestError error(Kind kind, std::string text = {}) { return OnnxManifestError{kind, std::move(text)}; }
// Only the text survives: the file layer's kind, label and system error kind are folded into one
// message.
OnnxManifestError file_error(const OnnxBundleFileError& e) { return error(Kind::File, e.message()); }

// ---- writing ----

json::Value graph_json(std::string_view file, const std::string& blake3) {
  json::Object o;
  o.set("file", file);
  o.set("blake3", blake3);
  return o;
}

// ---- reading ----

// Fields in declaration order: what an unknown key's message lists.
constexpr std::array<std::string_view, 7> kTopFields = {"schema", "sequence_mode", "language", "mtp",
                                                        "weights", "identity", "conversion"};
constexpr std::array<std::string_view, 2> kGraphFields = {"file", "blake3"};
// Strings first, the number last: read_weights tells them apart by index.
constexpr std::array<std::string_view, 3> kWeightsFields = {"file", "blake3", "bytes"};
// Entry i must name the member that identity_members returns at i. Reader and writer share both
// lists, so a mismatch would still round-trip and show only as values under the wrong keys in the
// file.
constexpr std::array<std::string_view, 6> kIdentityFields = {"source_model_id", "tokenizer_id", "recipe_id",
                                                             "package_id", "converted_coverage_id",
                                                             "deferred_coverage_id"};
// Paired by index with conversion_members, under the same rule as the identity table.
constexpr std::array<std::string_view, 5> kConversionFields = {"mode", "completion_id", "campaign_id",
                                                               "admission_id", "selection_id"};

// The string members of the identity and conversion records, in declaration order, for the
// reader (filling them) and the writer (copying them out) alike.
template <class Identity>
auto identity_members(Identity& id) {
  // A const record yields pointers to const strings for the writer, a mutable one yields pointers
  // the reader can fill. They point into the record, so it must outlive the array.
  return std::array{&id.source_model_id, &id.tokenizer_id, &id.recipe_id,
                    &id.package_id, &id.converted_coverage_id, &id.deferred_coverage_id};
}
template <class Conversion>
auto conversion_members(Conversion& c) {
  return std::array{&c.mode, &c.completion_id, &c.campaign_id, &c.admission_id, &c.selection_id};
}

// Records are read as objects only: the writer never writes the positional form.
json::Record record(std::string_view name, std::span<const std::string_view> fields, std::bitset<64> optional = {}) {
  return json::Record{name, fields, false, optional};
}

using Read = Result<void, JsonError>;

Read read_text(json::Reader& r, std::string& out) {
  QV_ASSIGN_OR_RETURN(out, r.read_string("a string"));
  return {};
}

// Every field of a record whose fields are all strings, in declaration order.
template <std::size_t N>
Read read_strings(json::Reader& r, std::string_view name, const std::array<std::string_view, N>& fields,
                  const std::array<std::string*, N>& out) {
  // i is the key's index in the table, not its position in the file: the writer sorts keys, so
  // "package_id" comes before "source_model_id" in the file yet has index 3.
  return json::read_record(r, record(name, fields), [&](std::size_t i) { return read_text(r, *out[i]); });
}

Read read_graph(json::Reader& r, ManifestGraph& g) {
  return read_strings<2>(r, "struct ManifestGraph", kGraphFields, {&g.file, &g.blake3});
}

Read read_weights(json::Reader& r, ManifestWeights& w) {
  return json::read_record(r, record("struct ManifestWeights", kWeightsFields), [&](std::size_t i) -> Read {
    if (i < 2) return read_text(r, i == 0 ? w.file : w.blake3);
    QV_ASSIGN_OR_RETURN(w.bytes, r.read_u64("u64"));
    return {};
  });
}

Read read_manifest(json::Reader& r, PublishedManifest& m) {
  // Bit 1 marks sequence_mode, index 1 of kTopFields, as the one key that may be absent.
  // Reordering that table means changing this mask and the switch below together.
  return json::read_record(r, record("struct PublishedManifest", kTopFields, std::bitset<64>{0b10}),
                           [&](std::size_t i) -> Read {
                             switch (i) {
                               case 0: return read_text(r, m.schema);
                               case 1: {
                                 // An explicit null ends up the same as an absent key: a v1
                                 // manifest with null passes, a v2 manifest with null is refused
                                 // later.
                                 QV_ASSIGN_OR_RETURN(const bool null, r.read_null_if_present());
                                 if (null) {
                                   m.sequence_mode.reset();
                                   return {};
                                 }
                                 return read_text(r, m.sequence_mode.emplace());
                               }
                               case 2: return read_graph(r, m.language);
                               case 3: return read_graph(r, m.mtp);
                               case 4: return read_weights(r, m.weights);
                               case 5:
                                 return read_strings<6>(r, "struct ManifestIdentity", kIdentityFields,
                                                        identity_members(m.identity));
                               // Index 6, the conversion record.
                               default:
                                 return read_strings<5>(r, "struct ManifestConversion", kConversionFields,
                                                        conversion_members(m.conversion));
                             }
                           });
}

}  // namespace

std::string OnnxManifestError::message() const {
  const std::string_view pattern = message_row(kMessages, kind);
  if (pattern.find("{}") == std::string_view::npos) return std::string(pattern);
  return format_message(pattern, text);
}

// The schema decides which rule applies: v1 refuses any mode, even "dynamic-cache-v1", and v2
// requires exactly that one.
Result<bool, OnnxManifestError> PublishedManifest::sequence_mode_is_dynamic() const {
  if (schema == kOnnxBundleSchemaV1) {
    if (sequence_mode) return unexpected(error(Kind::V1SequenceMode));
    return false;
  }
  if (schema == kOnnxBundleSchemaV2) {
    if (!sequence_mode || *sequence_mode != kDynamicCacheMode) return unexpected(error(Kind::V2SequenceMode));
    return true;
  }
  return unexpected(error(Kind::UnsupportedSchema));
}

Result<void, OnnxManifestError> write_manifest(std::string_view staging_dir, const ManifestReceipt& receipt) {
  // Must come first: the conversion is dereferenced below, and a refusal here leaves no file
  // behind.
  if (!receipt.conversion) return unexpected(error(Kind::IncompleteAncestry));
  json::Object weights;
  weights.set("file", kExternalWeightsFile);
  weights.set("blake3", receipt.weights_blake3);
  weights.set("bytes", receipt.weights_bytes);
  json::Object identity;
  const auto identity_values = identity_members(receipt.identity);
  for (std::size_t i = 0; i < kIdentityFields.size(); ++i) {
    identity.set(std::string(kIdentityFields[i]), *identity_values[i]);
  }
  json::Object conversion;
  const auto conversion_values = conversion_members(*receipt.conversion);
  for (std::size_t i = 0; i < kConversionFields.size(); ++i) {
    conversion.set(std::string(kConversionFields[i]), *conversion_values[i]);
  }
  json::Object top;
  // The schema follows from whether a mode is present, so a v1 manifest never carries one.
  top.set("schema", receipt.sequence_mode ? kOnnxBundleSchemaV2 : kOnnxBundleSchemaV1);
  if (receipt.sequence_mode) top.set("sequence_mode", *receipt.sequence_mode);
  top.set("language", graph_json(kLanguageFile, receipt.language_blake3));
  top.set("mtp", graph_json(kMtpFile, receipt.mtp_blake3));
  top.set("weights", std::move(weights));
  top.set("identity", std::move(identity));
  top.set("conversion", std::move(conversion));

  // Sorting makes the order of the set calls above irrelevant: the top level comes out from
  // "conversion" to "weights".
  auto text = json::write(top, json::WriteOptions{json::KeyOrder::Sorted, true});
  if (!text) return unexpected(error(Kind::Encode, text.error().message()));
  // A view into the encoded text, which must stay alive until write_sync returns.
  const std::span bytes(reinterpret_cast<const std::uint8_t*>(text->data()), text->size());
  // The file is created new, so a manifest already in the directory makes this fail. A failed
  // write may leave a partial file, which goes with the caller's staging directory.
  if (auto w = OnnxBundleFiles::write_sync(join_path(staging_dir, kOnnxManifestFile), bytes, kLabel); !w) {
    return unexpected(file_error(w.error()));
  }
  return {};
}

Result<PublishedManifest, OnnxManifestError> read_published_manifest(std::string_view bundle_dir) {
  auto bytes = OnnxBundleFiles::read_regular_bounded(join_path(bundle_dir, kOnnxManifestFile), kOnnxManifestCeiling,
                                                     kLabel);
  if (!bytes) return unexpected(file_error(bytes.error()));
  // The reader works on a view of the file buffer, so bytes must outlive the parsing.
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  json::Reader reader(text);
  PublishedManifest m;
  if (auto r = read_manifest(reader, m); !r) return unexpected(error(Kind::Parse, r.error().message()));
  if (auto r = reader.finish(); !r) return unexpected(error(Kind::Parse, r.error().message()));
  // Called for its check alone; the answer is dropped and callers ask again when they need it.
  QV_TRY(m.sequence_mode_is_dynamic());
  // The names are fixed, not a choice of the manifest: "a/language.onnx" is refused.
  if (m.language.file != kLanguageFile || m.mtp.file != kMtpFile || m.weights.file != kExternalWeightsFile) {
    return unexpected(error(Kind::FileNames));
  }
  // The upper bound is inclusive: 68719476736 passes, 68719476737 and 0 do not.
  if (m.weights.bytes == 0 || m.weights.bytes > kOnnxManifestMaxWeightsBytes) {
    return unexpected(error(Kind::WeightsBytes));
  }
  if (std::ranges::find(kModes, m.conversion.mode) == std::end(kModes)) {
    return unexpected(error(Kind::ConversionMode));
  }
  return m;
}

Result<Blake3Digest, OnnxManifestError> parse_manifest_digest(std::string_view text, std::string_view label) {
  auto digest = OnnxBundleFiles::parse_digest(text, label);
  // The file layer's error is replaced by this layer's kind with the label alone, giving for
  // example "mtp.blake3 must be 64 lowercase hexadecimal characters".
  if (!digest) return unexpected(error(Kind::Digest, std::string(label)));
  return *digest;
}

}  // namespace quarvel
