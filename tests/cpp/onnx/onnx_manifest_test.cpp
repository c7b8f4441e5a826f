/*
 * Checks the ONNX bundle manifest from both ends: write_manifest must produce exact bytes, and
 * read_published_manifest must take those bytes back and refuse anything outside its rules. The
 * reader cases start from the one reference text kV2, change it with replace and pass it through
 * the fixture's read_text, which stores it in a temporary directory and reads it from there.
 * Expected errors are full texts, with line and column for parse errors, so the layout of kV2 is
 * part of the tests.
 */
#include "onnx/bundle/onnx_manifest.hpp"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/error_text.hpp"
#include "support/temp_dir.hpp"

namespace quarvel {
namespace {

using testing::error_text;

// Builds a complete receipt that the writer accepts. The three digests use different letters, so a
// digest written under the wrong record changes the text.
ManifestReceipt receipt(bool dynamic) {
  ManifestReceipt r;
  r.language_blake3 = std::string(64, 'a');
  r.mtp_blake3 = std::string(64, 'b');
  r.weights_blake3 = std::string(64, 'c');
  r.weights_bytes = 4096;
  // The mode decides the schema: with it set the writer emits bundle-v2, and without it bundle-v1
  // with no sequence_mode key.
  if (dynamic) r.sequence_mode = "dynamic-cache-v1";
  r.identity = {"Qwen/Qwen3.6-27B@rev", "qvp1_m#hf-tokenizer-assets", "quarvel.d2kf-additive-ptq@1/compact-v1",
                "qvp1_p", "qvp1_m#language-mtp", "qvp1_m#vision"};
  r.conversion = ManifestConversion{"ptq", "c", "p", "a", "s"};
  return r;
}

constexpr std::string_view kV2 = R"({
  "conversion": {
    "admission_id": "a",
    "campaign_id": "p",
    "completion_id": "c",
    "mode": "ptq",
    "selection_id": "s"
  },
  "identity": {
    "converted_coverage_id": "qvp1_m#language-mtp",
    "deferred_coverage_id": "qvp1_m#vision",
    "package_id": "qvp1_p",
    "recipe_id": "quarvel.d2kf-additive-ptq@1/compact-v1",
    "source_model_id": "Qwen/Qwen3.6-27B@rev",
    "tokenizer_id": "qvp1_m#hf-tokenizer-assets"
  },
  "language": {
    "blake3": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
    "file": "language.onnx"
  },
  "mtp": {
    "blake3": "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb",
    "file": "mtp.onnx"
  },
  "schema": "quarvel-qwen35-onnx-bundle-v2",
  "sequence_mode": "dynamic-cache-v1",
  "weights": {
    "blake3": "cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc",
    "bytes": 4096,
    "file": "weights.bin"
  }
})";

// Replaces the first match only. A pattern that is not found fails the test and leaves the text
// unchanged; without that check a case could quietly run on the unmodified manifest.
std::string replace(std::string text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Each test gets a new fixture and with it its own directory, so a manifest left by one test can't
// make the write of another fail.
class Manifest : public ::testing::Test {
 protected:
  std::string manifest_text() const {
    const auto b = dir.read("quarvel-onnx-manifest.json");
    return std::string(b.begin(), b.end());
  }
  // The directory is cleared first because the table and the damage loop call this many times in
  // one test, and each read must see only the text just given.
  Result<PublishedManifest, OnnxManifestError> read_text(const std::string& text) {
    EXPECT_TRUE(dir.clear());
    dir.write("quarvel-onnx-manifest.json", text);
    return read_published_manifest(dir.path());
  }
  testing::TempDir dir;
};

TEST_F(Manifest, WriterBytesAndReadBack) {
  ASSERT_TRUE(write_manifest(dir.path(), receipt(true)));
  EXPECT_EQ(manifest_text(), kV2);
  auto m = read_published_manifest(dir.path());
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->schema, "quarvel-qwen35-onnx-bundle-v2");
  EXPECT_EQ(m->sequence_mode, std::optional<std::string>("dynamic-cache-v1"));
  EXPECT_EQ(m->language, (ManifestGraph{"language.onnx", std::string(64, 'a')}));
  EXPECT_EQ(m->weights, (ManifestWeights{"weights.bin", std::string(64, 'c'), 4096}));
  EXPECT_EQ(m->identity.recipe_id, "quarvel.d2kf-additive-ptq@1/compact-v1");
  EXPECT_EQ(m->conversion, (ManifestConversion{"ptq", "c", "p", "a", "s"}));
  EXPECT_EQ(m->sequence_mode_is_dynamic().value(), true);

  // The manifest is written once: a second write refuses the existing file.
  EXPECT_EQ(error_text(write_manifest(dir.path(), receipt(true))),
            "create staged ONNX manifest failed: AlreadyExists");

  // The directory has to be emptied before the second variant, since the writer refuses an
  // existing manifest.
  ASSERT_TRUE(dir.clear());
  ASSERT_TRUE(write_manifest(dir.path(), receipt(false)));
  const std::string v1 = manifest_text();
  // The v1 text is derived from kV2: dropping the sequence_mode line and changing the schema
  // suffix must be the only differences.
  EXPECT_EQ(v1, replace(replace(std::string(kV2), "  \"sequence_mode\": \"dynamic-cache-v1\",\n", ""),
                        "bundle-v2", "bundle-v1"));
  auto m1 = read_published_manifest(dir.path());
  ASSERT_TRUE(m1);
  EXPECT_FALSE(m1->sequence_mode);
  // An absent mode is a valid answer for v1: the call succeeds and yields false.
  EXPECT_EQ(m1->sequence_mode_is_dynamic().value(), false);
}

TEST_F(Manifest, AnIncompleteAncestryIsNeverWritten) {
  ManifestReceipt r = receipt(true);
  // The receipt can be built without its conversion, so the refusal has to come from the writer.
  r.conversion.reset();
  EXPECT_EQ(error_text(write_manifest(dir.path(), r)),
            "public Qwen ONNX publication requires complete conversion ancestry");
  EXPECT_TRUE(dir.read("quarvel-onnx-manifest.json").empty());
  r = receipt(true);
  // A lone 0xff byte is not UTF-8, so the text can't be encoded as JSON.
  r.identity.tokenizer_id = "\xff";
  // rfind with position 0 matches only at the start, which pins the prefix and leaves the
  // encoder's own detail open.
  EXPECT_EQ(error_text(write_manifest(dir.path(), r)).rfind("encode ONNX manifest failed: ", 0), 0u);
}

TEST_F(Manifest, ReaderRules) {
  const std::string v2(kV2);
  const std::string parse = "parse strict ONNX manifest failed: ";
  // Positions are those of the offending key or value (1-based line and byte column).
  const struct {
    const char* what;
    std::string text;
    std::string want;
  } cases[] = {
      {"as written", v2, "<ok>"},
      {"white space around", " \r\n\t" + v2 + "\n ", "<ok>"},
      {"unknown top-level key", replace(v2, "  \"schema\"", "  \"note\": 1,\n  \"schema\""),
       parse + "unknown field `note`, expected one of `schema`, `sequence_mode`, `language`, `mtp`, `weights`, "
               "`identity`, `conversion` at line 25 column 3"},
      {"unknown graph key", replace(v2, "\"file\": \"mtp.onnx\"", "\"file\": \"mtp.onnx\", \"x\": 1"),
       parse + "unknown field `x`, expected `file` or `blake3` at line 23 column 25"},
      {"unknown weights key", replace(v2, "\"bytes\": 4096,", "\"bytes\": 4096, \"size\": 1,"),
       parse + "unknown field `size`, expected one of `file`, `blake3`, `bytes` at line 29 column 20"},
      {"missing conversion",
       replace(v2, v2.substr(v2.find("  \"conversion\""), v2.find("  \"identity\"") - v2.find("  \"conversion\"")), ""),
       parse + "missing field `conversion` at line 25 column 1"},
      {"duplicate key", replace(v2, "  \"schema\"", "  \"schema\": \"x\",\n  \"schema\""),
       parse + "duplicate field `schema` at line 26 column 3"},
      {"number as text", replace(v2, "\"schema\": \"quarvel-qwen35-onnx-bundle-v2\"", "\"schema\": 5"),
       parse + "invalid type: integer `5`, expected a string at line 25 column 13"},
      {"negative bytes", replace(v2, "4096", "-1"), parse + "invalid value: integer `-1`, expected u64 at line 29 column 14"},
      {"fraction bytes", replace(v2, "4096", "1.5"), parse + "invalid type: floating point `1.5`, expected u64 at line 29 column 14"},
      {"record as array", replace(v2, v2.substr(v2.find("{\n    \"blake3\": \"bbbb"), 86), "[\"mtp.onnx\", \"b\"]"),
       parse + "invalid type: sequence, expected struct ManifestGraph at line 21 column 10"},
      {"trailing characters", v2 + " x", parse + "trailing characters at line 32 column 3"},
      {"v1 with null mode", replace(replace(v2, "bundle-v2", "bundle-v1"), "\"dynamic-cache-v1\"", "null"), "<ok>"},
      {"v1 with a mode", replace(v2, "bundle-v2", "bundle-v1"), "schema-v1 ONNX manifest must not declare sequence_mode"},
      {"v2 without a mode", replace(v2, "\"dynamic-cache-v1\"", "null"),
       "schema-v2 ONNX manifest requires sequence_mode dynamic-cache-v1"},
      {"v2 with another mode", replace(v2, "dynamic-cache-v1", "dynamic-cache-v2"),
       "schema-v2 ONNX manifest requires sequence_mode dynamic-cache-v1"},
      {"unknown schema", replace(v2, "bundle-v2", "bundle-v3"), "unsupported ONNX bundle schema"},
      {"file with a directory", replace(v2, "\"language.onnx\"", "\"sub/language.onnx\""),
       "ONNX manifest filenames are not canonical"},
      {"weights renamed", replace(v2, "\"weights.bin\"", "\"weights.dat\""), "ONNX manifest filenames are not canonical"},
      {"zero bytes", replace(v2, "4096", "0"), "ONNX manifest weights byte count is outside runtime bounds"},
      {"2^36 + 1 bytes", replace(v2, "4096", "68719476737"), "ONNX manifest weights byte count is outside runtime bounds"},
      {"2^36 bytes", replace(v2, "4096", "68719476736"), "<ok>"},
      {"uppercase mode", replace(v2, "\"ptq\"", "\"PTQ\""), "unsupported ONNX conversion mode"},
      {"refined", replace(v2, "\"ptq\"", "\"refined\""), "<ok>"},
      {"qat-hard", replace(v2, "\"ptq\"", "\"qat-hard\""), "<ok>"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_text(read_text(c.text)), c.want) << c.what;
}

TEST_F(Manifest, TheFileItselfIsBounded) {
  EXPECT_EQ(error_text(read_published_manifest(dir.path())), "inspect ONNX manifest failed: NotFound");
  // White space after the document is allowed, so padding with spaces changes only the size, and a
  // refusal can only come from the limit.
  std::string big(kV2);
  big.resize(1048577, ' ');  // valid JSON, one byte over the ceiling
  EXPECT_EQ(error_text(read_text(big)),
            "ONNX manifest must be a non-empty ordinary file no larger than 1048576 bytes");
  // Drops one space to land exactly on 1048576 bytes, which is still accepted.
  big.resize(1048576);
  EXPECT_TRUE(read_text(big));
}

// The reader takes files from anywhere: damaged text comes back as a value, and whatever it
// accepts satisfies every rule the loader relies on.
TEST_F(Manifest, RandomDamageOnlyEverFails) {
  const std::string good(kV2);
  // The fixed seed makes every run damage the text in the same way, so a failing trial can be
  // repeated.
  std::mt19937_64 rng(54);
  for (int trial = 0; trial < 1500; ++trial) {
    std::string text = good;
    if (trial % 3 == 0) {
      // The new length is below the old one, so at least the closing brace is lost, and the text
      // may become empty.
      text.resize(rng() % text.size());
    } else if (trial % 3 == 1) {
      // Flips one bit twice at random places. Both flips may hit the same bit and cancel out, or
      // fall inside a free text such as an id, so some of these trials are accepted.
      for (int k = 0; k < 2; ++k) text[rng() % text.size()] ^= static_cast<char>(1u << (rng() % 8));
    } else {
      constexpr std::string_view kJsonBytes = "{}[]\",:0\\u";
      // Inserts one byte that has a meaning in JSON, which is more likely to disturb the structure
      // than a random one.
      text.insert(rng() % text.size(), 1, kJsonBytes[rng() % kJsonBytes.size()]);
    }
    auto m = read_text(text);
    if (!m) continue;
    // Tests that the call succeeds, not that the mode is dynamic.
    EXPECT_TRUE(m->sequence_mode_is_dynamic());
    EXPECT_EQ(m->language.file, "language.onnx");
    EXPECT_TRUE(m->weights.bytes >= 1 && m->weights.bytes <= kOnnxManifestMaxWeightsBytes);
  }
}

TEST(ManifestDigest, LowercaseHexOnly) {
  Blake3Digest want{};
  // The first two characters become byte 0, high digit first: "fe" gives 0xfe.
  want[0] = 0xfe;
  EXPECT_EQ(parse_manifest_digest("fe" + std::string(62, '0'), "language.blake3").value(), want);
  // The second argument is the field name that opens the error text.
  EXPECT_EQ(error_text(parse_manifest_digest("FE" + std::string(62, '0'), "language.blake3")),
            "language.blake3 must be 64 lowercase hexadecimal characters");
  EXPECT_EQ(error_text(parse_manifest_digest(std::string(63, '0'), "weights.blake3")),
            "weights.blake3 must be 64 lowercase hexadecimal characters");
}

}  // namespace
}  // namespace quarvel
