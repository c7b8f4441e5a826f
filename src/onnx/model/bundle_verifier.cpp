/*
 * Checks a language graph and an MTP graph that share one external weights file, and returns their
 * facts only when both agree with the expected digests, with each other and with the file's
 * layout. The bundle entry point hashes the graphs, runs the single-graph check on each, then
 * compares the two results. The single-graph check decodes the model, gathers its metadata into a
 * map and turns its external initializers into byte ranges, which the layout walk later sorts and
 * matches against the file. One reader serves every step that touches the weights, and its
 * verify_unchanged call must stay after the last read. The first failure ends the run, so the
 * order of checks decides which error a caller sees.
 */
#include "onnx/model/bundle_verifier.hpp"

#include <algorithm>
#include <unordered_set>

#include "onnx/model/canonical_text.hpp"
#include "onnx/model/graph_allow_list.hpp"
#include "onnx/model/shared_external_families.hpp"
#include "platform/checked.hpp"
#include "platform/message_table.hpp"
#include "platform/text.hpp"

namespace quarvel {
namespace {

namespace key = onnx_metadata;

// ---------------------------------------------------------------------------------------
// Messages: the InvalidModel texts, then the ExternalDataMismatch texts.

enum class Invalid : std::uint8_t {
  // Enumerators pick their text by position in kInvalidMessages, so a new one goes at the same
  // place in both lists. Swapping two entries on one side alone would report a fault with another
  // fault's words.
  MissingKey,
  MetadataMustBe,
  NotUsize,
  NotCanonicalDecimal,
  NotF32,
  NotCanonicalPositiveF32,
  LacksCompleteShape,
  LacksDeclaration,
  SharedFamily,
  MtpLayers,
  LayerSchedule,
  IdentityOrShape,
  MetadataDiffers,
  AncestryDiffers,
  DuplicateMetadataKey,
  FrozenTokenCounts,
  FixedSequenceMode,
  ModelVersion,
  UnsupportedItems,
  DuplicateInitializer,
  TokenInput,
  PastTokensInput,
  TargetHidden,
  CacheInputs,
  CacheOutputs,
};

// The {} slots are filled in order by the arguments given to fail, so a text and its call sites
// change together: MetadataMustBe, for one, takes the key, the expected value and the found value.
constexpr std::string_view kInvalidMessages[] = {
    "missing metadata key {}",
    "metadata {} must be {}, got {}",
    "metadata {} is not usize",
    "metadata {} is not canonical decimal",
    "metadata {} is not f32",
    "metadata {} is not canonical positive f32",
    "dynamic tensor {} lacks complete shape",
    "dynamic graph lacks {} declaration",
    "Qwen shared embedding/head initializers are incomplete or mix physical formats",
    "Qwen MTP bundle graph must contain one layer, got {}",
    "Qwen language layer schedule metadata is not canonical",
    "Qwen language and MTP admission identity or execution shape differs",
    "Qwen language and MTP metadata {} differs",
    "Qwen language and MTP conversion ancestry differs",
    "duplicate metadata key {}",
    "schema-v3 dynamic graph must not freeze token counts",
    "schema-v2 graph must not declare dynamic sequence mode",
    "model version {} differs from schema-required {}",
    "graph has {} unsupported items",
    "duplicate initializer {}",
    "dynamic token input must be int64 [query_tokens]",
    "dynamic past_tokens input must be scalar int64",
    "dynamic MTP target_hidden must be float [query_tokens, hidden]",
    "dynamic K/V inputs must be [cache_capacity, n_kv_head, head_dim]",
    "dynamic K/V outputs must be [total_tokens, n_kv_head, head_dim]",
};
static_assert(message_table_covers<Invalid>(kInvalidMessages));

// A separate enum rather than more Invalid entries, because the enum's type is what selects the
// fail overload and with it the kind of error the caller receives.
enum class Mismatch : std::uint8_t {
  BundleGraphDigest,
  BundleWeightsDigest,
  LacksSharedInitializer,
  SharedDescriptors,
  OffsetNotCanonical,
  PaddingNotZero,
  OverlappingRange,
  SharedMoreThanTwice,
  TrailingBytes,
  ModelDigest,
  WeightsDigest,
  ByteLength,
  MetadataDigest,
  UnsupportedDtype,
  NegativeDimension,
  InlineShape,
  LengthDiffers,
  OffsetNotAligned,
  RangeExceeds,
};

// Same pairing by position as the table above. The bundle texts at the top belong to the two-graph
// entry point; the later model and weights texts are for the single-graph check.
constexpr std::string_view kMismatchMessages[] = {
    "{} BLAKE3 differs from admitted package manifest",
    "bundle weights BLAKE3 differs from admitted package manifest",
    "Qwen bundle graph lacks shared initializer {}",
    "Qwen shared initializer {} has different descriptors",
    "shared initializer {} offset {} is not canonical {}",
    "shared weights alignment padding is not zero",
    "initializer {} has noncanonical overlapping shared range",
    "initializer {} shared range is referenced more than twice",
    "shared weights.bin has unreferenced trailing bytes",
    "model BLAKE3 differs from admitted package manifest",
    "weights BLAKE3 differs from admitted package manifest",
    "byte length {} differs from declared {}",
    "BLAKE3 digest differs from model metadata",
    "initializer {} has unsupported dtype {}",
    "initializer {} has negative dimension",
    "shape initializer {} is not canonical inline data",
    "initializer {} length {} differs from shape-derived {}",
    "initializer {} offset {} is not {}-byte aligned",
    "initializer {} range exceeds weights.bin",
};
static_assert(message_table_covers<Mismatch>(kMismatchMessages));

// Overload for faults of the model itself: its metadata, declarations or agreement between graphs.
// The result converts to whatever Result the calling function returns, so a check can simply
// return fail(...).
template <class... Args>
std::unexpected<OnnxModelError> fail(Invalid m, const Args&... args) {
  return unexpected(OnnxModelError::invalid_model(message_text(kInvalidMessages, m, args...)));
}

// Overload for faults of the weights file, of an initializer's description or of a digest.
template <class... Args>
std::unexpected<OnnxModelError> fail(Mismatch m, const Args&... args) {
  return unexpected(
      OnnxModelError::external_data_mismatch(message_text(kMismatchMessages, m, args...)));
}

// For sizes and offsets that 64-bit arithmetic cannot hold, which is a different error from a
// range that is expressible but lies past the end of the file.
std::unexpected<OnnxModelError> out_of_range(std::string_view label) {
  return unexpected(OnnxModelError::integer_range(std::string(label)));
}

// ---------------------------------------------------------------------------------------

using Facts = OnnxGraphFacts;

// Bytes per element of the initializer types a bundle may hold; nothing for the rest.
std::optional<std::uint64_t> element_size(std::int32_t data_type) {
  // The sizes feed a byte count that must match the stored length exactly, so a wrong one refuses
  // valid tensors. Adding a case here also admits that type in verified_initializers.
  switch (data_type) {
    case onnx_dtype::kFloat: return 4;
    case onnx_dtype::kUint8: return 1;
    case onnx_dtype::kInt64: return 8;
    case onnx_dtype::kFloat16: return 2;
    case onnx_dtype::kUint32: return 4;
    default: return std::nullopt;
  }
}

// Every initializer in graph order: INT64 shape constants inline and exact, everything else
// a canonical, aligned range of the declared weights file that matches its shape.
Result<std::vector<VerifiedExternalInitializer>, OnnxModelError> verified_initializers(const GraphProto& graph,
                                                                                     std::uint64_t declared_bytes) {
  // The set holds views of the names inside the graph, which outlives it.
  std::vector<VerifiedExternalInitializer> external;
  std::unordered_set<std::string_view> names;
  for (const TensorProto& t : graph.initializer) {
    // Inline constants are entered too, so an INT64 constant and an external tensor cannot share a
    // name. The uniqueness established here is what lets find_external stop at its first match.
    if (!names.insert(t.name).second) return fail(Invalid::DuplicateInitializer, t.name);
    const auto size = element_size(t.data_type);
    if (!size) return fail(Mismatch::UnsupportedDtype, t.name, t.data_type);
    // Starts at the element size and is multiplied by each dimension: a float tensor of [2, 3]
    // goes 4, 8, 24. A scalar has no dimensions and keeps the element size; a zero dimension gives
    // 0 bytes.
    std::uint64_t bytes = *size;
    for (const std::int64_t d : t.dims) {
      // Tested before the multiplication, so a negative factor never reaches the unsigned byte
      // count.
      if (d < 0) return fail(Mismatch::NegativeDimension, t.name);
      // The overflow is reported at the dimension where it happens; a zero dimension further on
      // does not undo it.
      if (!checked_mul_into(bytes, d)) return out_of_range("external initializer byte count");
    }
    // INT64 tensors must live in the graph: default location, no external entries, and raw bytes
    // of exactly the shape's size, so a [3] constant needs 24. Values held in another field leave
    // raw_data too short and fail.
    if (t.data_type == onnx_dtype::kInt64) {
      if (t.data_location != onnx_data_location::kDefault || !t.external_data.empty() || t.raw_data.size() != bytes) {
        return fail(Mismatch::InlineShape, t.name);
      }
      // Inline constants occupy no part of the weights file, so they stay out of the list the
      // layout walk accounts for.
      continue;
    }
    QV_ASSIGN_OR_RETURN(const ExternalRange range, encoded_external_range(t));
    // The recorded length has to equal the shape's byte count exactly; a longer range with slack
    // at its end is refused as well as a short one.
    if (range.length != bytes) return fail(Mismatch::LengthDiffers, t.name, range.length, bytes);
    if (range.offset % kExternalRangeAlignment != 0) {
      return fail(Mismatch::OffsetNotAligned, t.name, range.offset, kExternalRangeAlignment);
    }
    // The sum is checked first, since a wrapped end would look small and pass the bound below.
    const auto end = checked_add(range.offset, bytes);
    if (!end) return out_of_range("external initializer range");
    // The end is exclusive, so a range that finishes exactly at declared_bytes passes.
    if (*end > declared_bytes) return fail(Mismatch::RangeExceeds, t.name);
    external.push_back({t.name, t.dims, range.offset, range.length, t.data_type});
  }
  return external;
}

const VerifiedExternalInitializer* find_external(const std::vector<VerifiedExternalInitializer>& list,
                                                 std::string_view name) {
  // Returns a pointer into the caller's list, valid only while that vector is neither changed nor
  // destroyed; nullptr when the name is absent.
  const auto it = std::ranges::find(list, name, &VerifiedExternalInitializer::name);
  return it == list.end() ? nullptr : &*it;
}

// The shared family the language graph uses: all of one and none of the other.
Result<std::span<const std::string_view>, OnnxModelError> shared_family(
    const std::vector<VerifiedExternalInitializer>& language) {
  // Only the language graph is looked at. Whether the MTP graph holds the same names is left to
  // the bundle check, which goes through the returned family.
  const auto has = [&](std::string_view name) { return find_external(language, name) != nullptr; };
  const bool all_ternary = std::ranges::all_of(kTernarySharedFamily, has);
  const bool any_ternary = std::ranges::any_of(kTernarySharedFamily, has);
  const bool all_drav = std::ranges::all_of(kDravV2SharedFamily, has);
  const bool any_drav = std::ranges::any_of(kDravV2SharedFamily, has);
  // One family must be complete and the other wholly absent. A partial family, both complete, or
  // one complete with a single stray member of the other all fall through to the error.
  if (all_ternary && !any_drav) return std::span<const std::string_view>(kTernarySharedFamily);
  if (all_drav && !any_ternary) return std::span<const std::string_view>(kDravV2SharedFamily);
  return fail(Invalid::SharedFamily);
}

// Every byte of the weights file lies in exactly one range or in the zero padding before
// one, and only the two graphs' entries of one shared family name cover the same range.
Result<void, OnnxModelError> verify_layout(const std::vector<VerifiedExternalInitializer>& language,
                                           const std::vector<VerifiedExternalInitializer>& mtp,
                                           std::span<const std::string_view> family, ExternalDataReader& reader) {
  // The entries point into the two lists, so neither may be resized during the walk.
  std::vector<const VerifiedExternalInitializer*> entries;
  entries.reserve(language.size() + mtp.size());
  for (const auto& e : language) entries.push_back(&e);
  for (const auto& e : mtp) entries.push_back(&e);
  // Length is the second key so that an empty range sorts before a non-empty one at the same
  // offset; the other way round the cursor would already have moved past the empty one's offset.
  // Name comes third, which puts the two graphs' entries for one shared tensor side by side.
  std::ranges::stable_sort(entries, [](const VerifiedExternalInitializer* a, const VerifiedExternalInitializer* b) {
    if (a->offset != b->offset) return a->offset < b->offset;
    if (a->length != b->length) return a->length < b->length;
    return a->name < b->name;  // byte order: char_traits<char> compares as unsigned char
  });
  const auto in_family = [&](std::string_view name) { return std::ranges::find(family, name) != family.end(); };

  // Invariant: every byte below cursor belongs to a range already accepted or to padding already
  // checked.
  std::uint64_t cursor = 0;
  for (std::size_t i = 0; i < entries.size();) {
    const VerifiedExternalInitializer& first = *entries[i];
    // Rounding up can add as much as the alignment less one, so a cursor closer than that to the
    // 64-bit limit is refused before the multiplication could wrap.
    if (cursor > kU64Max - (kExternalRangeAlignment - 1)) return out_of_range("external data alignment");
    const std::uint64_t aligned = ceil_div(cursor, kExternalRangeAlignment) * kExternalRangeAlignment;
    // One test catches both faults. An offset above the aligned cursor leaves an unexplained gap,
    // and one below it starts inside bytes already accounted for. Were the alignment 16, a cursor
    // of 20 would require the next offset to be 32.
    if (first.offset != aligned) return fail(Mismatch::OffsetNotCanonical, first.name, first.offset, aligned);
    // Covers the bytes between the end of the previous range and this one; nothing is left to
    // check when cursor is already aligned.
    QV_ASSIGN_OR_RETURN(const bool zero, reader.range_is_zero(cursor, aligned));
    if (!zero) return fail(Mismatch::PaddingNotZero);
    if (first.length == 0) {
      // An empty range still sits at its aligned offset, after the padding the writer put
      // there; the next range (or the end of the file) starts from that offset.
      cursor = aligned;
      // Advancing by a single entry lets several empty ranges share one offset, and lets a
      // non-empty one start there too, without the name and family tests below.
      ++i;
      continue;
    }
    // Gathers the entries that start at the same offset into the group [i, j).
    std::size_t j = i + 1;
    for (; j < entries.size() && entries[j]->offset == first.offset; ++j) {
      const VerifiedExternalInitializer& next = *entries[j];
      // A second entry is accepted only as the same tensor seen from the other graph: equal
      // length, equal name, and a name in the shared family. Names are unique within a graph, so
      // such a pair has one entry from each.
      if (next.length != first.length || next.name != first.name || !in_family(first.name)) {
        return fail(Mismatch::OverlappingRange, next.name);
      }
    }
    // A group of one is an unshared tensor and a group of two is a shared one; anything larger is
    // refused.
    if (j - i > 2) return fail(Mismatch::SharedMoreThanTwice, first.name);
    const auto end = checked_add(first.offset, first.length);
    if (!end) return out_of_range("shared external initializer range");
    cursor = *end;
    // Skips the whole group, so a shared range moves the cursor once and not twice.
    i = j;
  }
  // The last range must end where the file ends, so padding after it is refused. With no entries
  // the cursor is still 0 and only an empty file passes.
  if (cursor != reader.length()) return fail(Mismatch::TrailingBytes);
  return {};
}

// Entry k (from 1) is "full_attention" exactly when k is a multiple of the interval.
Result<void, OnnxModelError> verify_layer_schedule(const OnnxMetadataMap& metadata, std::uint64_t layers) {
  // For 8 layers and an interval of 4, entries 4 and 8 must be full attention and the other six
  // linear.
  QV_ASSIGN_OR_RETURN(const std::uint64_t interval, Facts::parse_usize(metadata, key::kFullAttentionInterval));
  QV_ASSIGN_OR_RETURN(const std::string_view schedule, Facts::metadata_value(metadata, key::kLayerSchedule));
  // The zero test comes first because it guards the remainder here and the one in the loop. Zero
  // layers get past this line but fail at the first entry, where k is already 1.
  bool canonical = interval != 0 && layers % interval == 0;
  std::uint64_t k = 0;
  // Splits at commas without dropping anything: an empty schedule still yields one empty entry,
  // and a trailing comma yields an empty last one. Both match neither attention name and so fail.
  for (std::size_t at = 0; canonical;) {
    const std::size_t comma = schedule.find(',', at);
    const std::string_view entry = schedule.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at);
    ++k;
    // The bound on k ends the walk at the first surplus entry, however long the text is.
    canonical = k <= layers && entry == (k % interval == 0 ? key::kFullAttention : key::kLinearAttention);
    if (comma == std::string_view::npos) break;
    at = comma + 1;
  }
  // The count catches a schedule that is right as far as it goes but short, such as 7 entries for
  // 8 layers.
  if (!canonical || k != layers) return fail(Invalid::LayerSchedule);
  return {};
}

// True only for a symbolic dimension of that name; a dimension fixed to a number never matches.
bool is_named(const DeclaredDimension& d, std::string_view name) {
  const auto* text = std::get_if<std::string>(&d);
  return text != nullptr && *text == name;
}

// A symbolic dimension fails, and so do zero and negative numbers.
bool is_positive_number(const DeclaredDimension& d) {
  const auto* value = std::get_if<std::int64_t>(&d);
  return value != nullptr && *value > 0;
}

// Gives 0 for a value that has no tensor type. That is ONNX's undefined type, so it equals none of
// the types it is compared with.
std::int32_t element_type(const ValueInfoProto& value) {
  return value.type && value.type->value ? value.type->value->elem_type : 0;
}

// [name, positive, positive] for every value of the list; false for one without a shape.
bool cache_shaped(std::span<const ValueInfoProto* const> values, std::string_view first) {
  // An empty list passes, so callers have to rule it out themselves. A value without a shape makes
  // this false and its own error is dropped; the caller reports its general cache message instead.
  return std::ranges::all_of(values, [&](const ValueInfoProto* v) {
    const auto dims = Facts::declared_dimensions(*v);
    return dims && dims->size() == 3 && is_named((*dims)[0], first) && is_positive_number((*dims)[1]) &&
           is_positive_number((*dims)[2]);
  });
}

std::vector<const ValueInfoProto*> with_prefixes(std::span<const ValueInfoProto> values, std::string_view a,
                                                 std::string_view b) {
  // Pointers into the graph's own list, kept in graph order; the graph must outlive them.
  std::vector<const ValueInfoProto*> out;
  for (const ValueInfoProto& v : values) {
    if (v.name.starts_with(a) || v.name.starts_with(b)) out.push_back(&v);
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Metadata and declared shapes.

Result<std::string_view, OnnxModelError> OnnxGraphFacts::metadata_value(const OnnxMetadataMap& metadata,
                                                                        std::string_view k) {
  // The returned view points at the string inside the map, so it lasts only as long as that map
  // entry.
  const auto it = metadata.find(k);
  if (it == metadata.end()) return fail(Invalid::MissingKey, k);
  return std::string_view(it->second);
}

Result<void, OnnxModelError> OnnxGraphFacts::require_metadata(const OnnxMetadataMap& metadata, std::string_view k,
                                                              std::string_view expected) {
  // An absent key is reported as missing rather than as a wrong value. The comparison is byte for
  // byte, with no trimming or change of case.
  QV_ASSIGN_OR_RETURN(const std::string_view value, metadata_value(metadata, k));
  if (value != expected) return fail(Invalid::MetadataMustBe, k, debug_quote(expected), debug_quote(value));
  return {};
}

// Two errors are told apart: text that is no number, and a number not written in its canonical
// form. The second rule means one value has one spelling, so metadata can be compared as text.
Result<std::uint64_t, OnnxModelError> OnnxGraphFacts::parse_usize(const OnnxMetadataMap& metadata, std::string_view k) {
  QV_ASSIGN_OR_RETURN(const std::string_view text, metadata_value(metadata, k));
  auto parsed = parse_canonical_u64_text(text);
  if (!parsed) {
    return fail(parsed.error() == CanonicalTextFault::NotANumber ? Invalid::NotUsize : Invalid::NotCanonicalDecimal, k);
  }
  return *parsed;
}

// The same split as parse_usize, for a float that must be positive.
Result<float, OnnxModelError> OnnxGraphFacts::parse_positive_f32(const OnnxMetadataMap& metadata, std::string_view k) {
  QV_ASSIGN_OR_RETURN(const std::string_view text, metadata_value(metadata, k));
  auto parsed = parse_canonical_positive_f32_text(text);
  if (!parsed) {
    return fail(parsed.error() == CanonicalTextFault::NotANumber ? Invalid::NotF32 : Invalid::NotCanonicalPositiveF32,
                k);
  }
  return *parsed;
}

Result<std::vector<DeclaredDimension>, OnnxModelError> OnnxGraphFacts::declared_dimensions(
    const ValueInfoProto& value) {
  // A missing shape is an error, while a shape with no dimensions is a scalar and returns an empty
  // vector. The past_tokens check relies on that difference.
  if (!value.type || !value.type->value || !value.type->value->shape) {
    return fail(Invalid::LacksCompleteShape, value.name);
  }
  std::vector<DeclaredDimension> out;
  for (const TensorDimensionProto& d : value.type->value->shape->dim) {
    if (d.value) out.push_back(*d.value);
  }
  return out;
}

Result<const ValueInfoProto*, OnnxModelError> OnnxGraphFacts::find_declared_value(
    std::span<const ValueInfoProto> inputs, std::string_view name) {
  // The result points into the caller's values and is never null on success.
  const auto it = std::ranges::find(inputs, name, &ValueInfoProto::name);
  if (it == inputs.end()) return fail(Invalid::LacksDeclaration, name);
  return &*it;
}

// ---------------------------------------------------------------------------------------

Result<void, OnnxModelError> verify_dynamic_decoder_io(const GraphProto& graph, std::string_view graph_kind) {
  // Any kind other than the MTP one is handled as a language graph; the caller has already matched
  // graph_kind against the metadata.
  const bool mtp = graph_kind == key::kMtpGraphKind;
  const std::string_view token_name = mtp ? "shifted_tokens" : "tokens";

  QV_ASSIGN_OR_RETURN(const ValueInfoProto* tokens, Facts::find_declared_value(graph.input, token_name));
  QV_ASSIGN_OR_RETURN(const auto token_dims, Facts::declared_dimensions(*tokens));
  // The rank is tested before token_dims[0] is read. The length must be symbolic, so a graph
  // exported for a fixed number of tokens fails here.
  if (element_type(*tokens) != onnx_dtype::kInt64 || token_dims.size() != 1 || !is_named(token_dims[0], "query_tokens")) {
    return fail(Invalid::TokenInput);
  }

  QV_ASSIGN_OR_RETURN(const ValueInfoProto* past, Facts::find_declared_value(graph.input, "past_tokens"));
  QV_ASSIGN_OR_RETURN(const auto past_dims, Facts::declared_dimensions(*past));
  // Empty dimensions here mean a declared scalar, because a missing shape has already failed on
  // the line above.
  if (element_type(*past) != onnx_dtype::kInt64 || !past_dims.empty()) return fail(Invalid::PastTokensInput);

  // Only the MTP graph takes hidden states as input: their first dimension follows query_tokens,
  // while the width must be a fixed positive number.
  if (mtp) {
    QV_ASSIGN_OR_RETURN(const ValueInfoProto* target, Facts::find_declared_value(graph.input, "target_hidden"));
    QV_ASSIGN_OR_RETURN(const auto dims, Facts::declared_dimensions(*target));
    if (element_type(*target) != onnx_dtype::kFloat || dims.size() != 2 || !is_named(dims[0], "query_tokens") ||
        !is_positive_number(dims[1])) {
      return fail(Invalid::TargetHidden);
    }
  }

  // The emptiness test is needed because cache_shaped accepts an empty list.
  const auto cache_inputs = with_prefixes(graph.input, "past_k.", "past_v.");
  if (cache_inputs.empty() || !cache_shaped(cache_inputs, "cache_capacity")) return fail(Invalid::CacheInputs);
  const auto cache_outputs = with_prefixes(graph.output, "present_k.", "present_v.");
  // Equal counts also rule out an empty output list, since the inputs are known to be non-empty by
  // now.
  if (cache_outputs.size() != cache_inputs.size() || !cache_shaped(cache_outputs, "total_tokens")) {
    return fail(Invalid::CacheOutputs);
  }
  return {};
}

Result<VerifiedExternalDecoderGraph, OnnxModelError> verify_external_decoder_graph(
    std::span<const std::uint8_t> graph_bytes, const ExternalDataReader& weights, const ExpectedGraphDigests& expected,
    std::string_view graph_kind, bool dynamic) {
  // The size limit is applied before the bytes are hashed or decoded, so an oversized input costs
  // no further work.
  if (!onnx_model_size_fits(graph_bytes.size())) return unexpected(onnx_model_too_large());
  const Blake3Digest model_blake3 = blake3_hash(graph_bytes);
  if (model_blake3 != expected.model) return fail(Mismatch::ModelDigest);
  if (weights.digest() != expected.weights) return fail(Mismatch::WeightsDigest);

  QV_ASSIGN_OR_RETURN(const ModelProto model, decode(graph_bytes));
  // A repeated key is refused rather than letting the first or last win, so each later lookup has
  // a single possible answer.
  OnnxMetadataMap metadata;
  for (const StringStringEntryProto& entry : model.metadata_props) {
    if (!metadata.emplace(entry.key, entry.value).second) return fail(Invalid::DuplicateMetadataKey, entry.key);
  }

  // Schema version and graph kind are settled first because they decide which other keys must be
  // present and which must not.
  QV_TRY(Facts::require_metadata(metadata, key::kSchemaVersion,
                                 dynamic ? key::kDynamicSchemaVersion : key::kFixedSchemaVersion));
  QV_TRY(Facts::require_metadata(metadata, key::kGraphKind, graph_kind));
  if (dynamic) {
    QV_TRY(Facts::require_metadata(metadata, key::kSequenceMode, key::kDynamicCacheMode));
    // The token counts a fixed graph must carry are forbidden in a dynamic one, and the branch
    // below refuses a sequence mode in a fixed graph. Metadata therefore cannot describe both
    // forms at once.
    if (metadata.contains(key::kTokens) || metadata.contains(key::kPastTokens)) return fail(Invalid::FrozenTokenCounts);
  } else if (metadata.contains(key::kSequenceMode)) {
    return fail(Invalid::FixedSequenceMode);
  }
  const std::int64_t required_version = dynamic ? 3 : 2;
  if (model.model_version != required_version) return fail(Invalid::ModelVersion, model.model_version, required_version);

  QV_TRY(Facts::require_metadata(metadata, key::kExternalDataFile, kExternalWeightsFile));
  QV_ASSIGN_OR_RETURN(const std::uint64_t declared_bytes, Facts::parse_usize(metadata, key::kExternalDataBytes));
  // Once this holds, declared_bytes is also the file's length, so the range bound in
  // verified_initializers is the real end of the file.
  if (declared_bytes != weights.length()) return fail(Mismatch::ByteLength, weights.length(), declared_bytes);
  QV_ASSIGN_OR_RETURN(const std::string_view declared_blake3, Facts::metadata_value(metadata, key::kExternalDataBlake3));
  // The digest is compared as lowercase hex text, so the same digest in capitals fails. The
  // reader's digest already matched the expected one, which ties the metadata to it too.
  if (declared_blake3 != hex_lower(weights.digest().data(), weights.digest().size())) {
    return fail(Mismatch::MetadataDigest);
  }

  // Must run before the graph is dereferenced, and before the input and initializer checks that
  // read from it.
  QV_ASSIGN_OR_RETURN(const auto items, diagnose_unsupported_model(model));
  if (!items.empty()) return fail(Invalid::UnsupportedItems, items.size());
  const GraphProto& graph = *model.graph;  // the diagnosis refused a model without one
  if (dynamic) QV_TRY(verify_dynamic_decoder_io(graph, graph_kind));

  QV_ASSIGN_OR_RETURN(auto initializers, verified_initializers(graph, declared_bytes));

  VerifiedExternalCausalLmModel facts;
  using Identity = VerifiedOnnxArtifactIdentityV2;
  // Each member is filled from the key at the same index in kIdentityKeys. The assertion below
  // compares only the counts, so the order has to be kept in step by hand.
  constexpr std::string Identity::*kIdentityMembers[] = {
      &Identity::source_model_id,  &Identity::tokenizer_id,          &Identity::recipe_id,
      &Identity::quarvel_build_id, &Identity::package_id,            &Identity::converted_coverage_id,
      &Identity::deferred_coverage_id};
  static_assert(std::size(kIdentityMembers) == key::kIdentityKeys.size());
  for (std::size_t i = 0; i < key::kIdentityKeys.size(); ++i) {
    QV_ASSIGN_OR_RETURN(const std::string_view value, Facts::metadata_value(metadata, key::kIdentityKeys[i]));
    // The assignment copies the characters into the member string, so the identity does not depend
    // on the metadata map, which is moved out at the end.
    facts.identity.*kIdentityMembers[i] = value;
  }
  // A dynamic graph records its mode and reads no token counts; a fixed one must supply both
  // counts in canonical form.
  if (dynamic) {
    facts.sequence_mode = std::string(key::kDynamicCacheMode);
  } else {
    QV_ASSIGN_OR_RETURN(facts.tokens, Facts::parse_usize(metadata, key::kTokens));
    QV_ASSIGN_OR_RETURN(facts.past_tokens, Facts::parse_usize(metadata, key::kPastTokens));
  }
  QV_ASSIGN_OR_RETURN(facts.layers, Facts::parse_usize(metadata, key::kLayers));
  facts.model_blake3 = model_blake3;
  facts.weights_blake3 = weights.digest();
  facts.weights_bytes = declared_bytes;
  return VerifiedExternalDecoderGraph{std::move(facts), std::move(initializers), std::move(metadata)};
}

Result<VerifiedExternalQwen35Bundle, OnnxModelError> verify_external_qwen35_bundle_with_reader(
    std::span<const std::uint8_t> language_bytes, std::span<const std::uint8_t> mtp_bytes, ExternalDataReader& weights,
    const ExpectedBundleDigests& expected, bool dynamic) {
  // Digests first: nothing of a file the caller did not admit is decoded.
  if (blake3_hash(language_bytes) != expected.language) return fail(Mismatch::BundleGraphDigest, "language model");
  // When several digests differ, the language graph is reported first, then the MTP graph, then
  // the weights.
  if (blake3_hash(mtp_bytes) != expected.mtp) return fail(Mismatch::BundleGraphDigest, "MTP model");
  if (weights.digest() != expected.weights) return fail(Mismatch::BundleWeightsDigest);

  // The digests are passed on and compared again, since the single-graph check can also be called
  // by itself. Each graph must declare the length and digest of the whole weights file, even
  // though it may use only part of the ranges.
  QV_ASSIGN_OR_RETURN(auto language,
                      verify_external_decoder_graph(language_bytes, weights, {expected.language, expected.weights},
                                                    key::kLanguageGraphKind, dynamic));
  QV_ASSIGN_OR_RETURN(auto mtp, verify_external_decoder_graph(mtp_bytes, weights, {expected.mtp, expected.weights},
                                                              key::kMtpGraphKind, dynamic));

  QV_ASSIGN_OR_RETURN(const auto family, shared_family(language.initializers));
  // The family was found complete in the language graph, so a missing name here is missing from
  // the MTP graph. Both graphs must describe the shared tensor alike before the layout walk may
  // treat the two entries as one range.
  for (const std::string_view name : family) {
    const VerifiedExternalInitializer* a = find_external(language.initializers, name);
    const VerifiedExternalInitializer* b = find_external(mtp.initializers, name);
    if (a == nullptr || b == nullptr) return fail(Mismatch::LacksSharedInitializer, name);
    if (*a != *b) return fail(Mismatch::SharedDescriptors, name);
  }
  // Needs both lists at once: bytes used by one graph alone would look like gaps or trailing data
  // if the other were walked by itself.
  QV_TRY(verify_layout(language.initializers, mtp.initializers, family, weights));

  QV_TRY(Facts::require_metadata(language.metadata, key::kRmsNormWeightSemantics, key::kZeroCenteredOffset));
  QV_TRY(Facts::require_metadata(language.metadata, key::kTiedEmbeddingHead, key::kFalse));
  QV_TRY(Facts::require_metadata(mtp.metadata, key::kInputAlignment, key::kCallerShiftedTargetAligned));
  QV_TRY(Facts::require_metadata(mtp.metadata, key::kRmsNormWeightSemantics, key::kZeroCenteredOffset));
  QV_TRY(Facts::require_metadata(mtp.metadata, key::kTiedEmbeddingHead, key::kFalse));
  if (mtp.model.layers != 1) return fail(Invalid::MtpLayers, mtp.model.layers);
  // The parsed values are discarded; these two calls only prove that each epsilon is a canonical
  // positive float. That the two are equal is checked with the shared geometry below.
  QV_TRY(Facts::parse_positive_f32(language.metadata, key::kRmsEpsilon));
  QV_TRY(Facts::parse_positive_f32(mtp.metadata, key::kRmsEpsilon));
  // Only the language graph has a schedule to check; the MTP graph was just held to a single
  // layer.
  QV_TRY(verify_layer_schedule(language.metadata, language.model.layers));

  if (language.model.identity != mtp.model.identity || language.model.tokens != mtp.model.tokens ||
      language.model.past_tokens != mtp.model.past_tokens) {
    return fail(Invalid::IdentityOrShape);
  }
  // Compared as text and not parsed, so the same number written in two ways counts as a
  // difference.
  constexpr std::string_view kSharedGeometry[] = {key::kHidden,    key::kVocab,     key::kNHead,     key::kNKvHead,
                                                  key::kHeadDim,   key::kRotaryDim, key::kRopeTheta, key::kRmsEpsilon};
  for (const std::string_view k : kSharedGeometry) {
    QV_ASSIGN_OR_RETURN(const std::string_view a, Facts::metadata_value(language.metadata, k));
    QV_ASSIGN_OR_RETURN(const std::string_view b, Facts::metadata_value(mtp.metadata, k));
    if (a != b) return fail(Invalid::MetadataDiffers, k);
  }

  // Each graph's ancestry is first verified from its own metadata, then the two are compared. One
  // copy is enough for the result, so this one is left non-const and moved out below.
  QV_ASSIGN_OR_RETURN(auto ancestry, verified_qwen35_onnx_ancestry(language.metadata));
  QV_ASSIGN_OR_RETURN(const auto mtp_ancestry, verified_qwen35_onnx_ancestry(mtp.metadata));
  if (ancestry != mtp_ancestry) return fail(Invalid::AncestryDiffers);

  // Stays after the last read of the weights, so that it covers the whole time the checks above
  // were using the file.
  QV_TRY(weights.verify_unchanged());
  return VerifiedExternalQwen35Bundle{language.model, mtp.model, std::move(ancestry), std::move(language.initializers),
                                      std::move(mtp.initializers)};
}

Result<VerifiedExternalQwen35Bundle, OnnxModelError> verify_dynamic_external_qwen35_bundle_from_file(
    std::span<const std::uint8_t> language, std::span<const std::uint8_t> mtp, File weights,
    const ExpectedBundleDigests& expected) {
  // The reader takes over the file and lives only for this call. The final argument below selects
  // the dynamic rules, so a bundle with the fixed schema is refused here.
  QV_ASSIGN_OR_RETURN(auto reader, ExternalDataReader::from_file(std::move(weights)));
  return verify_external_qwen35_bundle_with_reader(language, mtp, reader, expected, true);
}

}  // namespace quarvel
