/*
 * Checks that a pair of ONNX graphs, a language model and an MTP model sharing one weights.bin, is
 * accepted or refused with one exact error text. Most tests take one path: the fixture builds both
 * graphs and the weights file in a temporary directory, an edit changes one thing, binding turns
 * the result into bytes with digests, and the verifier's result is flattened to text for
 * comparison. The edit has to come before binding, since a later change would be caught by a
 * digest instead of by the rule under test. Other tests call the metadata readers directly, pass
 * hand-made digests, or damage bytes. Because whole messages are compared, the cases also fix
 * which check reports first when several could.
 */
#include "onnx/model/bundle_verifier.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bundle_fixture.hpp"
#include "platform/text.hpp"
#include "support/error_text.hpp"
#include "support/temp_dir.hpp"

namespace quarvel {
namespace {

using testing::error_text;
using testing::TempDir;
using testing::TinyOnnxBundleParts;
namespace key = onnx_metadata;

// What error_text gives for a result that holds a value, so accepted and refused cases can share
// one comparison. The view covers a string literal, which is why kOk.data() can be used as a
// terminated string in the tables below.
constexpr std::string_view kOk = "<ok>";

// The two prefixes are part of what is tested: this one marks a graph or its metadata as
// malformed, the one below marks disagreement with digests, ranges or the weights file. The two
// 64-bit overflow errors carry neither prefix and are spelled out in their cases.
std::string invalid(std::string_view m) { return "invalid Quarvel ONNX model: " + std::string(m); }
std::string mismatch(std::string_view m) { return "Quarvel ONNX external data mismatch: " + std::string(m); }

// Overwrites the first entry with this key and stops, or appends one if there is none, so the
// helper itself does not introduce a duplicate key.
void set_metadata(ModelProto& m, std::string_view k, std::string_view v) {
  for (auto& e : m.metadata_props) {
    if (e.key == k) {
      e.value = std::string(v);
      return;
    }
  }
  m.metadata_props.push_back(metadata(k, v));
}

// Drops each entry with the key, so a later lookup finds it missing; a key that is absent leaves
// the model as it was.
void erase_metadata(ModelProto& m, std::string_view k) {
  std::erase_if(m.metadata_props, [&](const StringStringEntryProto& e) { return e.key == k; });
}

// Returns a reference into the graph's own list, so edits through it change the model. The name
// must be present, and a push_back on the same list can invalidate the reference; cases that add a
// tensor therefore work on a copy.
TensorProto& initializer(ModelProto& m, std::string_view name) {
  auto& list = m.graph->initializer;
  const auto it = std::ranges::find(list, name, &TensorProto::name);
  EXPECT_NE(it, list.end()) << name;
  return *it;
}

// Changes entries that already exist and does not append, so the key has to be in the descriptor
// for the edit to have an effect. The value is text, which lets a case write a spelling such as
// "+1280" that a number could not express.
void set_external(TensorProto& t, std::string_view k, std::string v) {
  for (auto& e : t.external_data) {
    if (e.key == k) e.value = std::move(v);
  }
}

// The same lookup for declared inputs and outputs. It takes the list rather than the model because
// callers choose between graph->input and graph->output.
ValueInfoProto& value(std::vector<ValueInfoProto>& list, std::string_view name) {
  const auto it = std::ranges::find(list, name, &ValueInfoProto::name);
  EXPECT_NE(it, list.end()) << name;
  return *it;
}

// Goes through the type, tensor and shape without checking them, so it is only for values that
// still have a complete shape. Cases that remove the shape reach it by hand and reset it.
std::vector<TensorDimensionProto>& dims(ValueInfoProto& v) { return v.type->value->shape->dim; }

// The verification of the fixture after `edit` changed its models (before they are bound to
// weights.bin), in the fixture's own mode unless told otherwise.
std::string verify_edited(const std::function<void(TinyOnnxBundleParts&)>& edit, testing::TinyOnnxBundleOptions options = {}) {
  // One directory serves building, binding and verifying, since the later steps need the
  // weights.bin that build_parts put there.
  TempDir dir;
  auto parts = testing::build_parts(dir, options);
  edit(parts);
  const auto bundle = testing::bind(dir, std::move(parts));
  return error_text(testing::verify(dir, bundle, options.dynamic));
}

// Runs the four combinations of mode and ancestry, so each expectation below has to hold with and
// without an ancestry record.
TEST(BundleVerifier, BuilderWrittenBundlesVerifyInTheirMode) {
  for (const bool dynamic : {true, false}) {
    for (const bool ancestry : {true, false}) {
      TempDir dir;
      const auto bundle = testing::tiny_bundle(dir, {.dynamic = dynamic, .ancestry = ancestry});
      auto verified = testing::verify(dir, bundle, dynamic);
      ASSERT_TRUE(verified) << error_text(verified);
      for (const auto* facts : {&verified->language, &verified->mtp}) {
        EXPECT_EQ(facts->identity.source_model_id, "Qwen/Qwen3.6-27B@0123");
        EXPECT_EQ(facts->identity.quarvel_build_id, "source-git:0000000000000000000000000000000000000000");
        EXPECT_EQ(facts->identity.deferred_coverage_id, "qvp1_aa#vision");
        EXPECT_EQ(facts->sequence_mode, dynamic ? std::optional<std::string>("dynamic-cache-v1") : std::nullopt);
        EXPECT_EQ(facts->weights_blake3, bundle.digests.weights);
        EXPECT_EQ(facts->weights_bytes, bundle.weights_length);
        // A dynamic graph has no fixed counts and reports 0 for both; the fixed fixture is built
        // for 3 tokens after 2 past tokens.
        EXPECT_EQ(facts->tokens, dynamic ? 0u : 3u);
        EXPECT_EQ(facts->past_tokens, dynamic ? 0u : 2u);
        EXPECT_EQ(facts->layers, 1u);
      }
      EXPECT_EQ(verified->language.model_blake3, bundle.digests.language);
      EXPECT_EQ(verified->mtp.model_blake3, bundle.digests.mtp);
      // Each graph's external initializers in graph order; the shared ones under one descriptor.
      const auto names = [](const std::vector<VerifiedExternalInitializer>& list) {
        std::vector<std::string> out;
        for (const auto& e : list) out.push_back(e.name);
        return out;
      };
      EXPECT_EQ(names(verified->language_initializers),
                (std::vector<std::string>{"tok_embeddings.packed", "tok_embeddings.scales", "lm_head.packed",
                                          "lm_head.scales", "final_norm.weight"}));
      EXPECT_EQ(names(verified->mtp_initializers),
                (std::vector<std::string>{"tok_embeddings.packed", "tok_embeddings.scales", "lm_head.packed",
                                          "lm_head.scales", "mtp.pre_fc_norm_embedding.weight",
                                          "mtp.pre_fc_norm_hidden.weight", "mtp.fc.scales", "mtp.fc.packed"}));
      // The first four names are the embedding and head tensors found in both graphs. Comparing
      // whole records means that dims, offset, length and type must agree, not just the names.
      for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(verified->language_initializers[i], verified->mtp_initializers[i]);
      }
      const VerifiedExternalInitializer& last = verified->mtp_initializers.back();
      // The last range has to end exactly at the file's length, which leaves no unreferenced bytes
      // behind it.
      EXPECT_EQ(last.offset + last.length, bundle.weights_length);
      EXPECT_EQ(last.data_type, onnx_dtype::kUint8);
      if (ancestry) {
        // A fatal assertion, because the lines after it dereference the optional.
        ASSERT_TRUE(verified->ancestry);
        EXPECT_EQ(verified->ancestry->mode, "ptq");
        EXPECT_EQ(verified->ancestry->selection_id, "selection");
      } else {
        EXPECT_FALSE(verified->ancestry);
      }
      // The other mode refuses the schema version first.
      EXPECT_EQ(error_text(testing::verify(dir, bundle, !dynamic)),
                invalid(dynamic ? R"(metadata quarvel.schema_version must be "2", got "3")"
                                : R"(metadata quarvel.schema_version must be "3", got "2")"));
    }
  }
}

TEST(BundleVerifier, FromFileVerifiesInDynamicModeAndKeepsReaderErrors) {
  TempDir dir;
  const auto bundle = testing::tiny_bundle(dir);
  auto file = open_read(dir.file("weights.bin"), Follow::NoLinks);
  ASSERT_TRUE(file);
  // This entry point has no mode argument; the sequence_mode check below shows that it took the
  // dynamic one. The open file is moved in, so the caller's handle must not be used afterwards.
  auto verified = verify_dynamic_external_qwen35_bundle_from_file(bundle.language, bundle.mtp, std::move(*file),
                                                                  bundle.digests);
  ASSERT_TRUE(verified) << error_text(verified);
  EXPECT_EQ(verified->language.sequence_mode, "dynamic-cache-v1");
  // Opening a directory succeeds, so the refusal has to come from the verifier looking at the
  // handle it was given, and its message must come through unchanged.
  auto directory = open_directory(dir.path());
  ASSERT_TRUE(directory);
  EXPECT_EQ(error_text(verify_dynamic_external_qwen35_bundle_from_file(bundle.language, bundle.mtp,
                                                                       std::move(*directory), bundle.digests)),
            mismatch("weights handle is not an ordinary file"));
}

// A zero-length initializer is written at the next 64-byte boundary, after padding, so a
// file whose last range is empty ends in that padding; the layout walk accounts for it.
TEST(BundleVerifier, AnEmptyLastRangeEndsInItsPadding) {
  for (const bool dynamic : {true, false}) {
    TempDir dir;
    auto parts = testing::build_parts(dir, {.dynamic = dynamic, .empty_last_range = true});
    // Refers into parts.mtp, so it is used only before parts is moved into bind below.
    const TensorProto& empty = initializer(parts.mtp, "mtp.empty.weight");
    const auto range = encoded_external_range(empty);
    ASSERT_TRUE(range);
    const auto weights = dir.read("weights.bin");
    EXPECT_EQ(range->length, 0u);
    // An offset equal to the file size, together with a size divisible by 64, means the empty
    // range sits on the boundary after the padding and covers no byte.
    EXPECT_EQ(range->offset, weights.size());
    EXPECT_EQ(weights.size() % 64, 0u);
    EXPECT_TRUE(std::all_of(weights.end() - 32, weights.end(), [](std::uint8_t b) { return b == 0; }));
    const auto bundle = testing::bind(dir, std::move(parts));
    EXPECT_EQ(error_text(testing::verify(dir, bundle, dynamic)), kOk);
  }
  // Empty ranges in the middle of the file are walked the same way.
  EXPECT_EQ(verify_edited([](TinyOnnxBundleParts& p) {
              // Works on a renamed copy, because a second final_norm.weight would be refused as a
              // duplicate. Dims of {0} give a shape-derived length of 0, which has to match the
              // length written below.
              TensorProto moved = initializer(p.language, "final_norm.weight");
              moved.name = "zero.weight";
              moved.dims = {0};
              // The range before it ends at 528, and 528 rounded up to 64 is 576. The empty range
              // is therefore where the walk expects the next one, and the real range at 576 still
              // fits after it.
              set_external(moved, "offset", "576");  // tok_embeddings.scales starts there
              set_external(moved, "length", "0");
              p.language.graph->initializer.push_back(moved);
            }),
            kOk);
}

// Gives several inputs more than one fault at once, so the message shows which check ran first:
// language digest, MTP digest, weights digest, then decoding.
TEST(BundleVerifier, DigestsComeBeforeAnyDecoding) {
  TempDir dir;
  const auto bundle = testing::tiny_bundle(dir);
  auto reader = testing::weights_reader(dir);
  ASSERT_TRUE(reader);
  // Each 0xff has the varint continuation bit set, so the first field tag does not end within the
  // three bytes. Decoding fails at once, but only if it is reached.
  const std::vector<std::uint8_t> garbage = {0xff, 0xff, 0xff};
  // A copy that the lambda below captures by reference, so each change to d takes effect in the
  // next run call.
  ExpectedBundleDigests d = bundle.digests;
  const auto run = [&](std::span<const std::uint8_t> language, std::span<const std::uint8_t> mtp) {
    return error_text(verify_external_qwen35_bundle_with_reader(language, mtp, *reader, d, true));
  };
  EXPECT_EQ(run(garbage, garbage), mismatch("language model BLAKE3 differs from admitted package manifest"));
  EXPECT_EQ(run(bundle.language, garbage), mismatch("MTP model BLAKE3 differs from admitted package manifest"));
  // One flipped bit is enough to make the weights digest differ while both graph digests still
  // match.
  d.weights[0] ^= 1;
  EXPECT_EQ(run(bundle.language, bundle.mtp), mismatch("bundle weights BLAKE3 differs from admitted package manifest"));
  d = bundle.digests;
  // Admitting the garbage under its own digest lets it past the digest check, so the decoder's
  // error appears for the first time.
  d.mtp = blake3_hash(garbage);
  EXPECT_EQ(run(bundle.language, garbage), invalid("failed to decode Protobuf message: invalid varint"));

  // One graph on its own: the size cap comes before the digest, then both digests. A whole
  // bundle hashes both graphs first, so there an oversized graph is refused by its digest
  // unless the caller admitted exactly those bytes.
  const std::vector<std::uint8_t> oversized(kMaxOnnxModelBytes + 1, 0);
  // Checks a single graph, expected to be the language graph in dynamic mode, against only its own
  // digest and the weights digest.
  const auto one = [&](std::span<const std::uint8_t> bytes, ExpectedGraphDigests g) {
    return error_text(verify_external_decoder_graph(bytes, *reader, g, key::kLanguageGraphKind, true));
  };
  // The digest given here is not that of the oversized bytes either, so getting the size error
  // proves that the cap is tested first.
  EXPECT_EQ(one(oversized, {bundle.digests.language, bundle.digests.weights}), invalid("protobuf exceeds 67108864 bytes"));
  d = bundle.digests;
  EXPECT_EQ(run(oversized, bundle.mtp), mismatch("language model BLAKE3 differs from admitted package manifest"));
  // With the digest of the oversized bytes admitted, the size cap is the next check to refuse
  // them.
  d.language = blake3_hash(oversized);
  EXPECT_EQ(run(oversized, bundle.mtp), invalid("protobuf exceeds 67108864 bytes"));
  d = bundle.digests;
  const std::vector<std::uint8_t> at_cap(kMaxOnnxModelBytes, 0);  // exactly the cap is decoded
  // Field number 0 is not valid in Protobuf, so an all-zero message fails on its first tag. That
  // decoder error shows that a size equal to the cap was let through.
  EXPECT_EQ(one(at_cap, {blake3_hash(at_cap), bundle.digests.weights}),
            invalid("failed to decode Protobuf message: invalid tag value: 0"));
  EXPECT_EQ(one(bundle.language, {bundle.digests.mtp, bundle.digests.weights}),
            mismatch("model BLAKE3 differs from admitted package manifest"));
  // The model digest is right and the weights digest is not, which separates this error from the
  // one above.
  EXPECT_EQ(one(bundle.language, {bundle.digests.language, bundle.digests.language}),
            mismatch("weights BLAKE3 differs from admitted package manifest"));
  // Both digests match, so the MTP graph is decoded and then refused because its metadata names
  // the other kind.
  EXPECT_EQ(one(bundle.mtp, {bundle.digests.mtp, bundle.digests.weights}),
            invalid(R"(metadata quarvel.graph_kind must be "qwen-causal-lm", got "qwen35-mtp")"));
  auto graph = verify_external_decoder_graph(bundle.language, *reader, {bundle.digests.language, bundle.digests.weights},
                                             key::kLanguageGraphKind, true);
  ASSERT_TRUE(graph) << error_text(graph);
  ASSERT_EQ(graph->initializers.size(), 5u);  // the i64 shape constants stay inline
  // Dims {8, 66} of one-byte elements make 8 * 66 = 528 bytes from offset 0. The next range starts
  // at 576, the first multiple of 64 at or after 528.
  EXPECT_EQ(graph->initializers[0], (VerifiedExternalInitializer{"tok_embeddings.packed", {8, 66}, 0, 528, 2}));
  EXPECT_EQ(graph->initializers[1].offset, 576u);
  // An exact count, so adding or dropping a metadata key in the fixture's language graph means
  // updating this number.
  EXPECT_EQ(graph->metadata.size(), 31u);
}

TEST(BundleVerifier, MetadataReaders) {
  using Facts = OnnxGraphFacts;
  const auto map = [](std::string v) { return OnnxMetadataMap{{"k", std::move(v)}}; };
  // Separates two failures: text that does not parse as an unsigned 64-bit number, and text that
  // parses but is not the one accepted spelling. "064" and "+64" both mean 64 and are only
  // noncanonical, while 18446744073709551616 is one past the largest value and does not parse.
  const std::pair<std::string, std::string> usize[] = {
      {"0", kOk.data()},
      {"18446744073709551615", kOk.data()},
      {"064", invalid("metadata k is not canonical decimal")},
      {"+64", invalid("metadata k is not canonical decimal")},
      {"", invalid("metadata k is not usize")},
      {"+", invalid("metadata k is not usize")},
      {"-1", invalid("metadata k is not usize")},
      {" 1", invalid("metadata k is not usize")},
      {"18446744073709551616", invalid("metadata k is not usize")},
  };
  for (const auto& [text, expected] : usize) EXPECT_EQ(error_text(Facts::parse_usize(map(text), "k")), expected) << text;
  EXPECT_EQ(Facts::parse_usize(map("4096"), "k").value(), 4096u);

  // The same split for floats. "1e-06" and "0.0000010" equal the accepted "0.000001" but are
  // spelled differently; zero, negative numbers, infinity and NaN parse as floats and are refused
  // under the same message as a bad spelling.
  const std::pair<std::string, std::string> f32[] = {
      {"0.000001", kOk.data()},
      {"10000000", kOk.data()},
      {"0.5", kOk.data()},
      {"1e-06", invalid("metadata k is not canonical positive f32")},
      {"0.0000010", invalid("metadata k is not canonical positive f32")},
      {"2.0", invalid("metadata k is not canonical positive f32")},
      {"+0.5", invalid("metadata k is not canonical positive f32")},
      {"0", invalid("metadata k is not canonical positive f32")},
      {"-0.5", invalid("metadata k is not canonical positive f32")},
      {"inf", invalid("metadata k is not canonical positive f32")},
      {"nan", invalid("metadata k is not canonical positive f32")},
      {"abc", invalid("metadata k is not f32")},
      {"", invalid("metadata k is not f32")},
  };
  for (const auto& [text, expected] : f32) {
    EXPECT_EQ(error_text(Facts::parse_positive_f32(map(text), "k")), expected) << text;
  }
  // Compared exactly, so the parsed text must round to the same float as the literal.
  EXPECT_EQ(Facts::parse_positive_f32(map("0.000001"), "k").value(), 1e-6f);

  // The parsing readers report an absent key with the same message as the plain lookup, not as a
  // malformed number.
  EXPECT_EQ(error_text(Facts::metadata_value(map("v"), "other")), invalid("missing metadata key other"));
  EXPECT_EQ(error_text(Facts::parse_usize(map("1"), "other")), invalid("missing metadata key other"));
  EXPECT_EQ(error_text(Facts::require_metadata(map("a\"b\\c\n\x01"), "k", "x\ty")),
            invalid(R"(metadata k must be "x\ty", got "a\"b\\c\n\u{1}")"));
  EXPECT_EQ(error_text(Facts::require_metadata(map("v"), "k", "v")), kOk);

  ValueInfoProto v{"t", TypeProto{TensorTypeProto{onnx_dtype::kFloat,
                                                  TensorShapeProto{{TensorDimensionProto::dim_param("a"),
                                                                    TensorDimensionProto{}, TensorDimensionProto::dim_value(3)}}}}};
  // Three dimensions go in and two come out, because the middle one has neither name nor number.
  // Positions in the result can thus differ from positions in the shape.
  EXPECT_EQ(Facts::declared_dimensions(v).value(), (std::vector<DeclaredDimension>{std::string("a"), std::int64_t{3}}));
  // Removes one layer at a time: no type, a type without a tensor, a tensor without a shape. All
  // three give the same error.
  for (ValueInfoProto incomplete : {ValueInfoProto{"t", std::nullopt}, ValueInfoProto{"t", TypeProto{}},
                                    ValueInfoProto{"t", TypeProto{TensorTypeProto{1, std::nullopt}}}}) {
    EXPECT_EQ(error_text(Facts::declared_dimensions(incomplete)), invalid("dynamic tensor t lacks complete shape"));
  }
  const std::vector<ValueInfoProto> inputs = {{"a", std::nullopt}, {"b", TypeProto{}}, {"b", std::nullopt}};
  // With two entries named "b" the first is returned, as a pointer into the caller's vector, so
  // that vector must outlive the result.
  EXPECT_EQ(Facts::find_declared_value(inputs, "b").value(), &inputs[1]);
  EXPECT_EQ(error_text(Facts::find_declared_value(inputs, "c")), invalid("dynamic graph lacks c declaration"));
}

TEST(BundleVerifier, LayerSchedule) {
  // Builds the canonical text counting layers from 1, with full attention at each multiple of the
  // interval: schedule(4, 4) gives three linear layers and then a full one. The interval must not
  // be 0 because it is a divisor, so the zero case below writes its text by hand.
  const auto schedule = [](std::uint64_t layers, std::uint64_t interval) {
    std::string out;
    for (std::uint64_t k = 1; k <= layers; ++k) {
      if (k > 1) out += ',';
      out += k % interval == 0 ? "full_attention" : "linear_attention";
    }
    return out;
  };
  // Sets layer count, interval and schedule together on the language graph and leaves its nodes
  // alone, so these cases test whether the three values agree with one another.
  const auto with = [&](std::string layers, std::string interval, std::string text) {
    return verify_edited([&](TinyOnnxBundleParts& p) {
      set_metadata(p.language, key::kLayers, layers);
      set_metadata(p.language, key::kFullAttentionInterval, interval);
      set_metadata(p.language, key::kLayerSchedule, text);
    });
  };
  const std::string bad = invalid("Qwen language layer schedule metadata is not canonical");
  // The accepted counts are multiples of their interval: 40 and 64 of 4, and 3 of 1, where each
  // layer is a full one.
  EXPECT_EQ(with("40", "4", schedule(40, 4)), kOk);
  EXPECT_EQ(with("64", "4", schedule(64, 4)), kOk);
  EXPECT_EQ(with("3", "1", schedule(3, 1)), kOk);
  EXPECT_EQ(with("40", "4", schedule(40, 4) + ","), bad);
  EXPECT_EQ(with("40", "4", schedule(39, 4)), bad);
  // The text follows the same rule as the accepted ones, yet 41 leaves a remainder of 1 when
  // divided by 4, so the schedule would end outside a complete interval and is refused.
  EXPECT_EQ(with("41", "4", schedule(41, 4)), bad);
  EXPECT_EQ(with("40", "5", schedule(40, 4)), bad);
  // An interval of 0 must produce an error and not reach a division.
  EXPECT_EQ(with("4", "0", "linear_attention,linear_attention,linear_attention,linear_attention"), bad);
  // A single space after the comma is enough for refusal; the text is compared strictly, not split
  // and trimmed.
  EXPECT_EQ(with("2", "2", "linear_attention, full_attention"), bad);
  EXPECT_EQ(with("1", "1", ""), bad);
  // An empty schedule does describe zero layers, but a model without layers is refused as well.
  EXPECT_EQ(with("0", "1", ""), bad);
  // The interval is parsed as a number before the schedule is compared, so its spelling error is
  // reported although the schedule text is right.
  EXPECT_EQ(with("40", "+4", schedule(40, 4)), invalid("metadata quarvel.full_attention_interval is not canonical decimal"));
  EXPECT_EQ(verify_edited([](TinyOnnxBundleParts& p) { erase_metadata(p.language, key::kLayerSchedule); }),
            invalid("missing metadata key quarvel.layer_schedule"));
}

TEST(BundleVerifier, DynamicInputOutputContract) {
  using Edit = std::function<void(TinyOnnxBundleParts&)>;
  // A dimension is either a fixed number, built by num, or a name, built by sym. The contract says
  // which kind belongs in each position, so many cases swap one for the other.
  const auto num = [](std::int64_t v) { return TensorDimensionProto::dim_value(v); };
  const auto sym = [](std::string s) { return TensorDimensionProto::dim_param(std::move(s)); };
  // Each case breaks one declaration of an otherwise valid bundle. An empty expected text stands
  // for acceptance, which the loop below turns into kOk.
  const struct {
    const char* name;
    Edit edit;
    std::string expected;
  } cases[] = {
      {"tokens of two dimensions", [&](TinyOnnxBundleParts& p) { dims(value(p.language.graph->input, "tokens")).push_back(num(1)); },
       invalid("dynamic token input must be int64 [query_tokens]")},
      {"tokens of a fixed count", [&](TinyOnnxBundleParts& p) { dims(value(p.language.graph->input, "tokens")) = {num(1)}; },
       invalid("dynamic token input must be int64 [query_tokens]")},
      {"tokens without a shape",
       [&](TinyOnnxBundleParts& p) { value(p.language.graph->input, "tokens").type->value->shape.reset(); },
       invalid("dynamic tensor tokens lacks complete shape")},
      {"MTP tokens renamed",
       [&](TinyOnnxBundleParts& p) {
         // The node input is renamed along with the declaration, so the graph still connects and
         // only the expected name is missing.
         value(p.mtp.graph->input, "shifted_tokens").name = "tokens";
         p.mtp.graph->node[0].input[0] = "tokens";
       },
       invalid("dynamic graph lacks shifted_tokens declaration")},
      {"past_tokens of one dimension",
       [&](TinyOnnxBundleParts& p) { dims(value(p.language.graph->input, "past_tokens")) = {num(1)}; },
       invalid("dynamic past_tokens input must be scalar int64")},
      // An undeclared dimension carries neither number nor name, so it is not counted.
      {"past_tokens with an empty dimension",
       [&](TinyOnnxBundleParts& p) { dims(value(p.language.graph->input, "past_tokens")) = {TensorDimensionProto{}}; }, ""},
      {"past_tokens without a shape",
       [&](TinyOnnxBundleParts& p) { value(p.mtp.graph->input, "past_tokens").type->value->shape.reset(); },
       invalid("dynamic tensor past_tokens lacks complete shape")},
      {"target_hidden of width 0",
       [&](TinyOnnxBundleParts& p) { dims(value(p.mtp.graph->input, "target_hidden"))[1] = num(0); },
       invalid("dynamic MTP target_hidden must be float [query_tokens, hidden]")},
      {"target_hidden of named width",
       [&](TinyOnnxBundleParts& p) { dims(value(p.mtp.graph->input, "target_hidden"))[1] = sym("hidden"); },
       invalid("dynamic MTP target_hidden must be float [query_tokens, hidden]")},
      {"cache input [cache_capacity, 4, 0]",
       [&](TinyOnnxBundleParts& p) { dims(value(p.language.graph->input, "past_v.0")) = {sym("cache_capacity"), num(4), num(0)}; },
       invalid("dynamic K/V inputs must be [cache_capacity, n_kv_head, head_dim]")},
      {"cache input without a shape",
       [&](TinyOnnxBundleParts& p) { value(p.mtp.graph->input, "past_k.0").type->value->shape.reset(); },
       invalid("dynamic K/V inputs must be [cache_capacity, n_kv_head, head_dim]")},
      {"cache output of fixed rows",
       [&](TinyOnnxBundleParts& p) { dims(value(p.language.graph->output, "present_k.0"))[0] = num(3); },
       invalid("dynamic K/V outputs must be [total_tokens, n_kv_head, head_dim]")},
      {"one cache output more",
       [&](TinyOnnxBundleParts& p) {
         // A copy of a valid output under a new name: its shape is correct, so only the number of
         // cache outputs is wrong. That is reported with the same message as a bad shape.
         ValueInfoProto extra = value(p.language.graph->output, "present_k.0");
         extra.name = "present_k.1";
         p.language.graph->output.push_back(extra);
       },
       invalid("dynamic K/V outputs must be [total_tokens, n_kv_head, head_dim]")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(verify_edited(c.edit), c.expected.empty() ? std::string(kOk) : c.expected) << c.name;
  }
  // Fixed-geometry graphs have no such contract.
  EXPECT_EQ(verify_edited([&](TinyOnnxBundleParts& p) { dims(value(p.language.graph->input, "tokens")).push_back(num(1)); },
                          {.dynamic = false}),
            kOk);
}

TEST(BundleVerifier, InitializerRules) {
  using Edit = std::function<void(TinyOnnxBundleParts&)>;
  // Each edit is chosen to get past the earlier checks and fail on one rule. Dims {15} give 15 * 4
  // = 60 bytes against the recorded 64; 64000 is 1000 * 64, so it is aligned and fails only for
  // lying past the file; 1ll << 40 squared is 2^80, beyond any 64-bit count.
  const struct {
    const char* name;
    Edit edit;
    std::string expected;
  } cases[] = {
      {"a repeated name",
       [](TinyOnnxBundleParts& p) { p.language.graph->initializer.push_back(initializer(p.language, "final_norm.weight")); },
       invalid("duplicate initializer final_norm.weight")},
      {"a negative dimension", [](TinyOnnxBundleParts& p) { initializer(p.language, "final_norm.weight").dims = {-16}; },
       mismatch("initializer final_norm.weight has negative dimension")},
      {"a byte count beyond 64 bits",
       [](TinyOnnxBundleParts& p) { initializer(p.language, "final_norm.weight").dims = {1ll << 40, 1ll << 40}; },
       "ONNX external initializer byte count exceeds int64/usize"},
      {"a shape constant in the weights file",
       [](TinyOnnxBundleParts& p) {
         TensorProto& t = initializer(p.mtp, "layer.0.kv_shape");
         // The arguments are read from t before the new tensor is assigned over it. The 24 bytes
         // have room for three int64 values, so what is wrong is that the constant lives in
         // weights.bin at all.
         t = external_tensor(t.name, t.data_type, t.dims, 0, 24);
       },
       mismatch("shape initializer layer.0.kv_shape is not canonical inline data")},
      {"a shape constant of the wrong length",
       [](TinyOnnxBundleParts& p) { initializer(p.language, "layer.0.kv_shape").raw_data.resize(16); },
       mismatch("shape initializer layer.0.kv_shape is not canonical inline data")},
      {"a shape constant also pointing outside",
       [](TinyOnnxBundleParts& p) { initializer(p.language, "layer.0.kv_shape").external_data.push_back(metadata("a", "b")); },
       mismatch("shape initializer layer.0.kv_shape is not canonical inline data")},
      {"a length other than the shape's",
       [](TinyOnnxBundleParts& p) { initializer(p.language, "final_norm.weight").dims = {15}; },
       mismatch("initializer final_norm.weight length 64 differs from shape-derived 60")},
      {"an unaligned offset", [](TinyOnnxBundleParts& p) { set_external(initializer(p.language, "final_norm.weight"), "offset", "1281"); },
       mismatch("initializer final_norm.weight offset 1281 is not 64-byte aligned")},
      {"a range past the file",
       [](TinyOnnxBundleParts& p) { set_external(initializer(p.language, "final_norm.weight"), "offset", "64000"); },
       mismatch("initializer final_norm.weight range exceeds weights.bin")},
      {"an offset beyond 64 bits",
       [](TinyOnnxBundleParts& p) {
         // This is 2^64 - 64, a multiple of 64, so alignment holds. Adding the 64-byte length
         // gives 2^64, which would wrap to 0 and look like a range inside the file if the sum were
         // not checked.
         set_external(initializer(p.language, "final_norm.weight"), "offset", "18446744073709551552");
       },
       "ONNX external initializer range exceeds int64/usize"},
      {"a descriptor in another spelling",
       [](TinyOnnxBundleParts& p) { set_external(initializer(p.language, "final_norm.weight"), "offset", "+1280"); },
       mismatch("initializer final_norm.weight offset is not canonical decimal")},
      {"a descriptor naming another file",
       [](TinyOnnxBundleParts& p) { set_external(initializer(p.mtp, "mtp.fc.scales"), "location", "weights.bin.1"); },
       mismatch("initializer mtp.fc.scales external-data descriptor is not canonical")},
  };
  for (const auto& c : cases) EXPECT_EQ(verify_edited(c.edit), c.expected) << c.name;
}

TEST(BundleVerifier, SharedFamiliesAndLayout) {
  using Edit = std::function<void(TinyOnnxBundleParts&)>;
  // Returns a copy under another name that keeps the source's external descriptor, so both tensors
  // point at the same bytes. Being a copy, it can be pushed onto the list it came from.
  const auto alias_of = [](ModelProto& m, std::string_view source, std::string name) {
    TensorProto t = initializer(m, source);
    t.name = std::move(name);
    return t;
  };
  // The only sharing allowed is a family tensor appearing under the same name and descriptor in
  // both graphs. After that, the ranges in offset order must each start at the previous end
  // rounded up to 64: final_norm.weight ends at 1280 + 64 = 1344, so the next range may not start
  // at 1408.
  const struct {
    const char* name;
    Edit edit;
    std::string expected;
  } cases[] = {
      {"a DRAV V2 name beside the ternary family",
       [&](TinyOnnxBundleParts& p) {
         TensorProto t = alias_of(p.language, "final_norm.weight", "tok_embeddings.drav_payload");
         t.data_type = onnx_dtype::kUint8;
         // 64 one-byte elements match the 64-byte range taken from final_norm.weight, so the
         // length check holds and only the mixed tensor names are wrong.
         t.dims = {64};
         p.language.graph->initializer.push_back(t);
       },
       invalid("Qwen shared embedding/head initializers are incomplete or mix physical formats")},
      {"an incomplete family",
       [&](TinyOnnxBundleParts& p) { std::erase_if(p.language.graph->initializer, [](auto& t) { return t.name == "lm_head.scales"; }); },
       invalid("Qwen shared embedding/head initializers are incomplete or mix physical formats")},
      {"a family name missing from the MTP graph",
       [&](TinyOnnxBundleParts& p) { std::erase_if(p.mtp.graph->initializer, [](auto& t) { return t.name == "lm_head.scales"; }); },
       mismatch("Qwen bundle graph lacks shared initializer lm_head.scales")},
      {"a shared name with other dims",
       [&](TinyOnnxBundleParts& p) { initializer(p.mtp, "tok_embeddings.scales").dims = {2, 4}; },
       mismatch("Qwen shared initializer tok_embeddings.scales has different descriptors")},
      {"a third reference under another name",
       [&](TinyOnnxBundleParts& p) {
         // lm_head.packed already refers to this range from both graphs. References to one range
         // are taken in name order, so x.packed comes last and is blamed here, while in the next
         // case a.packed comes first and the blame falls on lm_head.packed.
         TensorProto t = alias_of(p.mtp, "lm_head.packed", "x.packed");
         p.mtp.graph->initializer.push_back(t);
       },
       mismatch("initializer x.packed has noncanonical overlapping shared range")},
      {"a third reference sorting first",
       [&](TinyOnnxBundleParts& p) { p.mtp.graph->initializer.push_back(alias_of(p.mtp, "lm_head.packed", "a.packed")); },
       mismatch("initializer lm_head.packed has noncanonical overlapping shared range")},
      {"two graphs sharing a range outside the family",
       [&](TinyOnnxBundleParts& p) {
         TensorProto& t = initializer(p.mtp, "mtp.pre_fc_norm_embedding.weight");
         // Both tensors now share one valid range across the two graphs, but their names differ
         // and neither belongs to the shared family.
         t.external_data = initializer(p.language, "final_norm.weight").external_data;
       },
       mismatch("initializer mtp.pre_fc_norm_embedding.weight has noncanonical overlapping shared range")},
      {"a range moved forward leaves a hole",
       [&](TinyOnnxBundleParts& p) { set_external(initializer(p.mtp, "mtp.pre_fc_norm_embedding.weight"), "offset", "1408"); },
       mismatch("shared initializer mtp.pre_fc_norm_embedding.weight offset 1408 is not canonical 1344")},
      {"an empty range off its boundary",
       [&](TinyOnnxBundleParts& p) {
         // 704 is 11 * 64, so the alignment check passes and only the layout walk can refuse it.
         // The walk arrives with lm_head.packed ending at 1168, and 1168 rounded up to 64 is 1216,
         // the offset named in the error.
         TensorProto t = alias_of(p.language, "final_norm.weight", "zero.weight");
         t.dims = {0};
         set_external(t, "offset", "704");  // inside lm_head.packed, which ends at 1168
         set_external(t, "length", "0");
         p.language.graph->initializer.push_back(t);
       },
       mismatch("shared initializer zero.weight offset 704 is not canonical 1216")},
  };
  for (const auto& c : cases) EXPECT_EQ(verify_edited(c.edit), c.expected) << c.name;

  // Bytes of the file itself: a padding byte set, one byte more at the end.
  {
    TempDir dir;
    auto parts = testing::build_parts(dir);
    auto bytes = dir.read("weights.bin");
    ASSERT_EQ(bytes[530], 0);  // tok_embeddings.packed ends at 528, the next range starts at 576
    bytes[530] = 1;
    // Written back before binding, so the admitted weights digest covers the altered bytes and the
    // padding check is reached. The same order is used for the extra byte below.
    dir.write("weights.bin", bytes);
    const auto bundle = testing::bind(dir, std::move(parts));
    EXPECT_EQ(error_text(testing::verify(dir, bundle, true)), mismatch("shared weights alignment padding is not zero"));
  }
  {
    TempDir dir;
    auto parts = testing::build_parts(dir);
    auto bytes = dir.read("weights.bin");
    // The added byte is zero, like padding, and is still refused: padding is only accepted in
    // front of a range.
    bytes.push_back(0);
    dir.write("weights.bin", bytes);
    const auto bundle = testing::bind(dir, std::move(parts));
    EXPECT_EQ(error_text(testing::verify(dir, bundle, true)), mismatch("shared weights.bin has unreferenced trailing bytes"));
  }
}

TEST(BundleVerifier, WeightsChangedDuringVerification) {
  TempDir dir;
  const auto bundle = testing::tiny_bundle(dir);
  // The reader has to exist before the file is altered. Its digest then matches the admitted one,
  // and the first weights check passes.
  auto reader = testing::weights_reader(dir);
  ASSERT_TRUE(reader);
  // A byte inside a range: the padding reads stay zero, the final re-hash sees the change.
  auto bytes = dir.read("weights.bin");
  bytes[3] ^= 0x40;
  // Opens the existing file in place, without truncating or replacing it, so the reader's handle
  // sees the changed byte and the length stays the same.
  const int fd = ::open(dir.file("weights.bin").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Writes only byte 3, which lies in tok_embeddings.packed at 0 to 527 and so in no padding gap.
  ASSERT_EQ(::pwrite(fd, bytes.data() + 3, 1, 3), 1);
  ::close(fd);
  EXPECT_EQ(error_text(verify_external_qwen35_bundle_with_reader(bundle.language, bundle.mtp, *reader, bundle.digests, true)),
            mismatch("weights file changed during verification"));
}

// Damaged graph bytes, admitted under their own digest so the checks behind the digest run:
// every verification returns, and an accepted graph keeps its ranges inside the file.
TEST(BundleVerifier, RandomDamageOfOneGraphOnlyEverFails) {
  TempDir dir;
  const auto bundle = testing::tiny_bundle(dir);
  auto reader = testing::weights_reader(dir);
  ASSERT_TRUE(reader);
  // The fixed seed makes each run damage the same bytes, so a failing trial can be repeated.
  std::mt19937_64 rng(57);
  std::size_t accepted = 0;
  for (int trial = 0; trial < 3000; ++trial) {
    // Trials 0 and 1 of each four use the language graph, 2 and 3 the MTP graph. Even trials
    // truncate and odd ones flip bits, so both graphs get both kinds of damage.
    const bool mtp = trial % 4 >= 2;
    auto bytes = mtp ? bundle.mtp : bundle.language;
    if (trial % 2 == 0) {
      // The new size is between 0 and one less than the old, so the graph is really shortened and
      // may become empty.
      bytes.resize(rng() % bytes.size());
    } else {
      for (int k = 0; k < 3; ++k) bytes[rng() % bytes.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
    }
    // Hashing the damaged bytes admits them, otherwise each trial would stop at the digest. One
    // trial in eight asks for fixed mode although the bundle is dynamic, which also exercises the
    // mode refusal on damaged input.
    const auto r = verify_external_decoder_graph(bytes, *reader, {blake3_hash(bytes), bundle.digests.weights},
                                                 mtp ? key::kMtpGraphKind : key::kLanguageGraphKind, trial % 8 < 7);
    if (r) {
      ++accepted;
      for (const auto& i : r->initializers) EXPECT_LE(i.offset + i.length, bundle.weights_length);
    }
  }
  // Flips inside names and values of unchecked fields pass; most damage fails.
  EXPECT_LT(accepted, 1500u);
}

}  // namespace
}  // namespace quarvel
