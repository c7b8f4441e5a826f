/*
 * Pins the metadata carried by exported ONNX graphs and the number spellings used in canonical
 * text. The tests fix the order of the key tables, write conversion ancestry and read it back,
 * append the weight-file entries to a model and decode the encoded result, and spell out a layer
 * schedule. Failures are compared as whole messages through error_text, which gives "<ok>" for a
 * success, so a changed wording or a changed order of checks breaks a case. The number tests run
 * the writer and the strict parser against each other. One of them also needs a Python with numpy
 * and is skipped without it.
 */
#include "onnx/model/graph_metadata.hpp"

#include <bit>
#include <cfloat>
#include <cmath>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "onnx/model/canonical_text.hpp"
#include "support/error_text.hpp"
#include "support/external.hpp"

namespace quarvel {
namespace {

using testing::error_text;
namespace key = onnx_metadata;

TEST(GraphMetadata, KeyTablesHoldTheWritingOrder) {
  EXPECT_EQ(key::kLanguageKeys.size(), 31u);
  EXPECT_EQ(key::kMtpKeys.size(), 30u);
  // 1-based positions as the graphs carry them.
  EXPECT_EQ(key::kLanguageKeys[0], "quarvel.schema_version");
  EXPECT_EQ(key::kLanguageKeys[17], "quarvel.rms_epsilon");
  EXPECT_EQ(key::kLanguageKeys[18], "quarvel.full_attention_interval");
  EXPECT_EQ(key::kLanguageKeys[19], "quarvel.layer_schedule");
  EXPECT_EQ(key::kLanguageKeys[20], "quarvel.rms_norm_weight_semantics");
  EXPECT_EQ(key::kLanguageKeys[22], "quarvel.rope_theta");
  EXPECT_EQ(key::kLanguageKeys[23], "quarvel.conversion.mode");
  EXPECT_EQ(key::kLanguageKeys[30], "quarvel.external_data.blake3");
  // The MTP table is one entry shorter, so the keys checked in both tables sit one place earlier
  // here: rope_theta at 21 instead of 22, conversion.mode at 22 instead of 23, and the digest at
  // 29 instead of 30.
  EXPECT_EQ(key::kMtpKeys[18], "quarvel.input_alignment");
  EXPECT_EQ(key::kMtpKeys[19], "quarvel.rms_norm_weight_semantics");
  EXPECT_EQ(key::kMtpKeys[21], "quarvel.rope_theta");
  EXPECT_EQ(key::kMtpKeys[22], "quarvel.conversion.mode");
  EXPECT_EQ(key::kMtpKeys[29], "quarvel.external_data.blake3");
  // A repeated key would collapse in the set, so an unchanged size proves that the keys are
  // distinct.
  const std::set<std::string_view> language(key::kLanguageKeys.begin(), key::kLanguageKeys.end());
  const std::set<std::string_view> mtp(key::kMtpKeys.begin(), key::kMtpKeys.end());
  EXPECT_EQ(language.size(), 31u);
  EXPECT_EQ(mtp.size(), 30u);
  // rfind with position 0 can match only at the very start, which makes it a prefix test.
  for (const auto k : language) EXPECT_EQ(k.rfind("quarvel.", 0), 0u) << k;
  // The last eight entries of both graphs: the ancestry, then the weight file.
  for (std::size_t i = 0; i < 5; ++i) {
    // The offsets follow from the table sizes: 31 - 8 = 23 and 30 - 8 = 22. Five ancestry keys
    // from there leave the last three places for the weight file.
    EXPECT_EQ(key::kLanguageKeys[23 + i], key::kAncestryKeys[i]);
    EXPECT_EQ(key::kMtpKeys[22 + i], key::kAncestryKeys[i]);
  }
  // The identity keys fill places 3 to 9 of the language table, in the same order as their own
  // table.
  for (std::size_t i = 0; i < 7; ++i) EXPECT_EQ(key::kLanguageKeys[3 + i], key::kIdentityKeys[i]);
}

TEST(GraphMetadata, AncestryEntriesAndRules) {
  // Each field has its own value, so two swapped fields would show up: "c" is the completion, "p"
  // the campaign, "a" the admission and "s" the selection.
  const Qwen35OnnxAncestryV1 a{"ptq", "c", "p", "a", "s"};
  const auto entries = qwen35_onnx_ancestry_metadata(a);
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries[0], metadata("quarvel.conversion.mode", "ptq"));
  EXPECT_EQ(entries[2], metadata("quarvel.conversion.campaign_id", "p"));
  EXPECT_EQ(entries[4], metadata("quarvel.conversion.selection_id", "s"));
  // Copied without tests: the export validates first.
  EXPECT_EQ(qwen35_onnx_ancestry_metadata({"PTQ", "", "", "", ""})[0].value, "PTQ");

  const std::string bad_mode = "invalid Quarvel ONNX model: Qwen ONNX conversion_mode must be `qat-hard`, `ptq`, or `refined`";
  // Rows with several faults fix the order of the checks. With everything empty the mode is
  // reported, with only the mode valid the completion is, and with campaign and selection both
  // empty the campaign is.
  const struct {
    Qwen35OnnxAncestryV1 a;
    std::string want;
  } cases[] = {
      {{"ptq", "c", "p", "a", "s"}, "<ok>"},
      {{"refined", "c", "p", "a", "s"}, "<ok>"},
      {{"qat-hard", "c", "p", "a", "s"}, "<ok>"},
      {{"PTQ", "c", "p", "a", "s"}, bad_mode},
      {{"", "", "", "", ""}, bad_mode},
      {{"ptq", "c", "p", "", "s"}, "ONNX admission_id must be non-empty"},
      {{"ptq", "", "", "", ""}, "ONNX completion_id must be non-empty"},
      {{"ptq", "c", "", "a", ""}, "ONNX campaign_id must be non-empty"},
      {{"ptq", "c", "p", "a", ""}, "ONNX selection_id must be non-empty"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_text(validate_qwen35_onnx_ancestry(c.a)), c.want) << c.a.mode;
}

TEST(GraphMetadata, IdentityTextsMustAllBePresent) {
  const OnnxArtifactIdentityV2 full{"m@r", "t", "r", "source-git:x", "qvp1_x", "c", "d"};
  EXPECT_TRUE(validate_identity_v2(full));
  for (std::size_t i = 0; i < 7; ++i) {
    // Start from the full identity each round, because the loop below empties fields in place.
    OnnxArtifactIdentityV2 id = full;
    // This order must match kIdentityFields, since i selects both the first field to clear and the
    // name expected in the message. For i = 3, fields 3 to 6 are emptied and quarvel_build_id must
    // be the one reported.
    std::string_view* fields[] = {&id.source_model_id, &id.tokenizer_id,          &id.recipe_id,
                                  &id.quarvel_build_id, &id.package_id,           &id.converted_coverage_id,
                                  &id.deferred_coverage_id};
    for (std::size_t j = i; j < 7; ++j) *fields[j] = {};  // the first empty one is named
    EXPECT_EQ(error_text(validate_identity_v2(id)),
              "ONNX " + std::string(key::kIdentityFields[i]) + " must be non-empty");
  }
  // The loop takes its expected names from the same table, so one literal ties that table to real
  // text.
  EXPECT_EQ(key::kIdentityFields[3], "quarvel_build_id");
}

// Builds the metadata of a graph that has at least a schema version, so a graph without ancestry
// is still not an empty map. A later entry with the same key replaces the earlier one.
OnnxMetadataMap with_ancestry(std::initializer_list<std::pair<std::string, std::string>> entries) {
  OnnxMetadataMap m{{"quarvel.schema_version", "3"}};
  for (const auto& [k, v] : entries) m[k] = v;
  return m;
}

TEST(GraphMetadata, AncestryReadBackFromAGraph) {
  const OnnxMetadataMap complete = with_ancestry({{"quarvel.conversion.mode", "refined"},
                                                  {"quarvel.conversion.completion_id", "c"},
                                                  {"quarvel.conversion.campaign_id", "p"},
                                                  {"quarvel.conversion.admission_id", "a"},
                                                  {"quarvel.conversion.selection_id", "s"}});
  auto got = verified_qwen35_onnx_ancestry(complete);
  // Two layers to unwrap: the outer one fails on bad metadata, the inner one is empty when the
  // graph has no ancestry. Both must hold before the double dereference below.
  ASSERT_TRUE(got);
  ASSERT_TRUE(*got);
  EXPECT_EQ(**got, (VerifiedQwen35OnnxAncestryV1{"refined", "c", "p", "a", "s"}));
  // Only the last field differs, so equality has to reach the selection.
  EXPECT_FALSE(**got == (VerifiedQwen35OnnxAncestryV1{"refined", "c", "p", "a", "t"}));

  // Having none of the five keys is a valid answer, not an error. Having just some of them is
  // refused, as the first case below shows.
  auto none = verified_qwen35_onnx_ancestry(with_ancestry({}));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  // A complete set still goes through the mode and emptiness rules. The messages here name the
  // full metadata key, not the bare field name used by validate_qwen35_onnx_ancestry, and with two
  // empty values the completion is named before the admission.
  const struct {
    OnnxMetadataMap m;
    std::string want;
  } cases[] = {
      {with_ancestry({{"quarvel.conversion.mode", "ptq"}, {"quarvel.conversion.campaign_id", "p"}}),
       "invalid Quarvel ONNX model: Qwen conversion ancestry metadata is incomplete"},
      {with_ancestry({{"quarvel.conversion.mode", "PTQ"}, {"quarvel.conversion.completion_id", "c"},
                      {"quarvel.conversion.campaign_id", "p"}, {"quarvel.conversion.admission_id", "a"},
                      {"quarvel.conversion.selection_id", "s"}}),
       "invalid Quarvel ONNX model: Qwen ONNX conversion_mode must be `qat-hard`, `ptq`, or `refined`"},
      {with_ancestry({{"quarvel.conversion.mode", "ptq"}, {"quarvel.conversion.completion_id", "c"},
                      {"quarvel.conversion.campaign_id", "p"}, {"quarvel.conversion.admission_id", ""},
                      {"quarvel.conversion.selection_id", "s"}}),
       "ONNX quarvel.conversion.admission_id must be non-empty"},
      {with_ancestry({{"quarvel.conversion.mode", "ptq"}, {"quarvel.conversion.completion_id", ""},
                      {"quarvel.conversion.campaign_id", "p"}, {"quarvel.conversion.admission_id", ""},
                      {"quarvel.conversion.selection_id", "s"}}),
       "ONNX quarvel.conversion.completion_id must be non-empty"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_text(verified_qwen35_onnx_ancestry(c.m)), c.want);
}

TEST(GraphMetadata, BindingAppendsTheWeightFileAndEncodes) {
  ModelProto m;
  m.ir_version = 10;
  m.graph = GraphProto{};
  // An existing key is not looked at: the entries are simply appended.
  m.metadata_props = {metadata("quarvel.schema_version", "3"), metadata("quarvel.external_data.file", "x")};
  // Nonzero bytes at both ends reveal a reversed digest as well as a dropped leading zero in a
  // byte such as 0x01.
  Blake3Digest digest{};
  digest[0] = 0xab;
  digest[31] = 0x01;
  auto bytes = bind_external_metadata_parts(m, 12345, digest);
  ASSERT_TRUE(bytes);
  auto back = decode(*bytes);
  ASSERT_TRUE(back);
  // Two entries were there and three are appended. The size must be asserted before the indexing
  // below.
  ASSERT_EQ(back->metadata_props.size(), 5u);
  EXPECT_EQ(back->metadata_props[2], metadata("quarvel.external_data.file", "weights.bin"));
  EXPECT_EQ(back->metadata_props[3], metadata("quarvel.external_data.bytes", "12345"));
  EXPECT_EQ(back->metadata_props[4].key, "quarvel.external_data.blake3");
  // Two lowercase hex digits per byte: "ab", then 30 zero bytes as 60 zeros, then "01", 64
  // characters in all.
  EXPECT_EQ(back->metadata_props[4].value, "ab" + std::string(60, '0') + "01");
  // The older external_data.file entry keeps its value even though index 2 now carries the same
  // key.
  EXPECT_EQ(back->metadata_props[1].value, "x");
}

TEST(GraphMetadata, TheEncodedGraphCapIsInclusive) {
  // A model whose encoding with the three appended entries is exactly the cap.
  const auto sized = [](std::uint64_t target) {
    ModelProto m;
    m.metadata_props = {metadata("pad", "")};
    // One round is not enough: a longer pad also lengthens the protobuf length prefixes around it,
    // so the first result overshoots. The next round then has target below len, and the unsigned
    // difference wraps so that the addition shortens the pad by the excess. Once the length fits,
    // further rounds add 0.
    for (int round = 0; round < 4; ++round) {
      ModelProto probe = m;
      probe.metadata_props.push_back(metadata("quarvel.external_data.file", "weights.bin"));
      // The byte count "0" and the 64 zeros must be as long as what the calls below append for
      // size 0 and a zero digest, or the probe would measure a different length from the bound
      // model.
      probe.metadata_props.push_back(metadata("quarvel.external_data.bytes", "0"));
      probe.metadata_props.push_back(metadata("quarvel.external_data.blake3", std::string(64, '0')));
      const std::uint64_t len = encoded_len(probe);
      m.metadata_props[0].value.resize(m.metadata_props[0].value.size() + (target - len));
    }
    return m;
  };
  const Blake3Digest digest{};
  auto at_cap = bind_external_metadata_parts(sized(kMaxOnnxModelBytes), 0, digest);
  ASSERT_TRUE(at_cap) << at_cap.error().message();
  EXPECT_EQ(at_cap->size(), kMaxOnnxModelBytes);
  // A single byte above the cap is enough to be refused.
  EXPECT_EQ(error_text(bind_external_metadata_parts(sized(kMaxOnnxModelBytes + 1), 0, digest)),
            "invalid Quarvel ONNX model: protobuf exceeds 67108864 bytes");
}

TEST(GraphMetadata, LayerScheduleOfThePinnedModel) {
  std::vector<Qwen35LayerType> types(64, Qwen35LayerType::DeltaNet);
  // Every fourth layer, at indexes 3, 7 and so on up to 63, uses full attention, which makes 16 of
  // the 64.
  for (std::size_t i = 3; i < types.size(); i += 4) types[i] = Qwen35LayerType::FullAttention;
  const std::string text = qwen35_layer_schedule_text(types);
  std::vector<std::string> words;
  std::stringstream in(text);
  for (std::string w; std::getline(in, w, ',');) words.push_back(w);
  ASSERT_EQ(words.size(), 64u);
  // Counting from 1, those are the multiples of 4. DeltaNet layers are spelled "linear_attention",
  // not by their enumerator name.
  for (std::size_t k = 1; k <= 64; ++k) EXPECT_EQ(words[k - 1], k % 4 == 0 ? "full_attention" : "linear_attention") << k;
  EXPECT_EQ(text.find(' '), std::string::npos);
  EXPECT_EQ(qwen35_layer_schedule_text({}), "");
}

TEST(CanonicalText, IntegersHaveOneForm) {
  EXPECT_EQ(canonical_u64_text(0), "0");
  EXPECT_EQ(canonical_u64_text(18446744073709551615u), "18446744073709551615");
  EXPECT_EQ(parse_canonical_u64_text("64").value(), 64u);
  EXPECT_EQ(parse_canonical_u64_text("0").value(), 0u);
  // These do read as integers but are not spelled as the writer would: 64 has to be "64", with no
  // plus sign and no leading zero.
  for (const char* t : {"+64", "064", "00", "+0"}) {
    EXPECT_EQ(parse_canonical_u64_text(t).error(), CanonicalTextFault::NotCanonical) << t;
  }
  // Values outside the unsigned 64-bit range land here too: 18446744073709551616 is one above the
  // maximum, and any minus sign is refused, even in "-0".
  for (const char* t : {"", "+", "-64", "-0", "18446744073709551616", "6 4", "0x10", "1e3", "++1"}) {
    EXPECT_EQ(parse_canonical_u64_text(t).error(), CanonicalTextFault::NotANumber) << t;
  }
}

TEST(CanonicalText, PositiveFloatsHaveOneForm) {
  const struct {
    float value;
    const char* text;
  } written[] = {{1e-6f, "0.000001"}, {1e7f, "10000000"}, {3e10f, "30000000000"}, {2.0f, "2"},
                 {0.1f, "0.1"}, {1000000.0f, "1000000"}, {FLT_MAX, "340282350000000000000000000000000000000"}};
  for (const auto& w : written) {
    EXPECT_EQ(canonical_f32_text(w.value), w.text);
    auto back = parse_canonical_positive_f32_text(w.text);
    ASSERT_TRUE(back) << w.text;
    // Comparing bit patterns demands the exact same float back, with no tolerance.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(*back), std::bit_cast<std::uint32_t>(w.value)) << w.text;
  }
  // Readable numbers in a form that is not accepted. "0.10000000149011612" yields the same float
  // as "0.1" but is longer than needed, while 1e39 is too large for a float and 1e-50 too small.
  // Zero, negatives, infinity and NaN get this fault as well, not NotANumber.
  for (const char* t : {"1e-6", "1E-6", "0.0000010", "+1", "1.0", "2.", ".5", "0", "-0", "-1", "inf", "NaN",
                        "1e39", "1e-50", "0.10000000149011612"}) {
    EXPECT_EQ(parse_canonical_positive_f32_text(t).error(), CanonicalTextFault::NotCanonical) << t;
  }
  for (const char* t : {"", "+", "abc", "1,5", " 1", "1 ", "0x1p3", "+-1", "."}) {
    EXPECT_EQ(parse_canonical_positive_f32_text(t).error(), CanonicalTextFault::NotANumber) << t;
  }
}

// The float writer against numpy's shortest repr of the same f32, expanded without
// exponent by Python's decimal module, over epsilons, thetas, powers of ten, subnormals and
// values near FLT_MAX.
TEST(CanonicalText, FloatTextMatchesNumpy) {
  const std::string py = testing::test_python();
  if (!testing::run_command({py, "-c", "import numpy"})) GTEST_SKIP() << "numpy not installed";
  std::vector<float> values = {1e-6f, 1e-5f, 1e-12f, 9.9999997e-7f, 10000.0f, 1000000.0f, 10000000.0f,
                               5000000.0f, 3e10f, 0.5f, 0.25f, 1.0f / 3.0f, FLT_MIN, FLT_TRUE_MIN, FLT_MAX,
                               std::nextafter(FLT_MAX, 0.0f), std::nextafter(1.0f, 2.0f)};
  // The exponents span the float range: 1e-45 rounds to the smallest subnormal, and 1e39 would
  // already be infinite.
  for (int e = -45; e <= 38; ++e) values.push_back(std::pow(10.0f, static_cast<float>(e)));
  // Positive bit patterns in even steps, starting above zero and stopping before 0x7f800000, which
  // is infinity.
  for (std::uint32_t bits = 1; bits < 0x7f800000u; bits += 0x00b7d3a9u) values.push_back(std::bit_cast<float>(bits));
  std::string input;
  // Values travel as integer bit patterns, so no decimal rounding can slip in on the way to
  // Python.
  for (const float v : values) input += std::to_string(std::bit_cast<std::uint32_t>(v)) + "\n";
  // The script strips trailing zeros only when there is a decimal point; otherwise 1000000 would
  // shrink to 1.
  const auto out = testing::run_command(
      {py, "-c",
       "import sys, decimal, numpy as np\n"
       "decimal.getcontext().prec = 200\n"
       "for line in sys.stdin:\n"
       "    x = np.array([int(line)], dtype=np.uint32).view(np.float32)[0]\n"
       "    t = format(decimal.Decimal(str(x)), 'f')\n"
       "    if '.' in t: t = t.rstrip('0').rstrip('.')\n"
       "    print(t)\n"},
      input);
  ASSERT_TRUE(out);
  std::stringstream lines(*out);
  for (const float v : values) {
    std::string want;
    // Python prints one line per input line in the same order, so each line pairs with its value.
    ASSERT_TRUE(std::getline(lines, want));
    EXPECT_EQ(canonical_f32_text(v), want) << std::bit_cast<std::uint32_t>(v);
    EXPECT_TRUE(parse_canonical_positive_f32_text(want)) << want;
  }
}

}  // namespace
}  // namespace quarvel
