/*
 * Exercises the checks that stand between a bundle on disk and a usable pair of sessions, the
 * language graph and the MTP graph. The first tests feed hand-made name lists, shapes, receipts
 * and manifests straight to the static steps and compare the resulting text, with success shown as
 * one fixed string. The later tests publish a tiny bundle into a temporary directory, load it, run
 * a prompt and a decode step, and then repeat the load while the directory is altered halfway.
 * Those last cases count file opens to choose the moment of the change, so they depend on the
 * number and order of opens a load performs.
 */
#include "onnx/session/qwen_onnx_model.hpp"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "onnx/bundle_fixture.hpp"
#include "platform/fs.hpp"
#include "onnx/bundle/onnx_bundle_files.hpp"
#include "support/error_text.hpp"
#include "support/temp_dir.hpp"

namespace quarvel {
namespace {

using S = QwenOnnxModelSteps;
using Names = std::vector<std::string>;
using testing::error_text;

// The text error_text gives for a result that holds no error. It lets a table keep success and
// failure in one expected column.
constexpr const char* kOk = "<ok>";
// Shared by the rows that break names or order. Such a row shows that the interface is refused,
// not which comparison refused it, so the row's name has to say what was broken.
constexpr const char* kDiffers = "ORT session interface differs from authenticated Qwen schema";

// Each row lists output names in graph order, and the result is the set of layer numbers found
// under both prefixes. In the second row "5" and "+5" under one prefix and "5" and "05" under the
// other all read as 5, so the two sets match and a single 5 remains. The number
// 18446744073709551616 is 2^64, one more than a 64-bit unsigned integer can hold, and has to be
// refused, not wrapped to 0.
TEST(QwenOnnxInterface, PairedStateIndices) {
  const struct {
    Names names;
    // An empty string here stands for success with no layers, as in the row that has only logits.
    std::string expected;  // the indices joined by commas, or the error
  } cases[] = {
      {{"logits", "next_conv.0", "next_recurrent.0", "next_conv.2", "next_recurrent.2"}, "0,2"},
      {{"next_recurrent.5", "next_conv.5", "next_conv.+5", "next_recurrent.05"}, "5"},  // "+" and repeats count once
      {{"logits"}, ""},
      {{"next_conv.3"}, "ORT state outputs next_conv.* and next_recurrent.* are not paired"},
      {{"next_conv.1", "next_recurrent.1", "next_recurrent.2"},
       "ORT state outputs next_conv.* and next_recurrent.* are not paired"},
      {{"next_conv."}, "ORT state output next_conv. has invalid layer index"},
      {{"next_conv.+"}, "ORT state output next_conv.+ has invalid layer index"},
      {{"next_conv.-1"}, "ORT state output next_conv.-1 has invalid layer index"},
      {{"next_conv.1x"}, "ORT state output next_conv.1x has invalid layer index"},
      {{"next_conv.18446744073709551616"}, "ORT state output next_conv.18446744073709551616 has invalid layer index"},
      // The first prefix is read in full before the second.
      {{"next_recurrent.x", "next_conv.y"}, "ORT state output next_conv.y has invalid layer index"},
  };
  for (const auto& c : cases) {
    const auto r = S::paired_state_indices(c.names, "next_conv.", "next_recurrent.");
    std::string got;
    if (r) {
      for (const auto i : *r) got += (got.empty() ? "" : ",") + std::to_string(i);
    } else {
      got = error_text(r);
    }
    // front() labels the failing row, so a new row needs at least one name.
    EXPECT_EQ(got, c.expected) << c.names.front();
  }
}

// Fills in just the receipt fields that the interface rows vary. The sequence mode is set for a
// dynamic graph alone, and the past token counts default to 0, which in the fixed rows goes with
// graphs that take no cache inputs.
QwenOnnxBundleReceipt facts(std::uint64_t layers, bool dynamic, std::uint64_t past = 0, std::uint64_t mtp_past = 0) {
  QwenOnnxBundleReceipt r;
  r.language_layers = layers;
  r.mtp_layers = 1;
  if (dynamic) r.sequence_mode = "dynamic-cache-v1";
  r.language_past_tokens = past;
  r.mtp_past_tokens = mtp_past;
  return r;
}

// The order matters: a row below swaps the first two names and expects a refusal. The load test
// also compares the real MTP session's outputs with this list.
const Names kMtpOutputs = {"mtp.logits", "mtp.final_hidden", "present_k.0", "present_v.0"};
const Names kDynamicMtpInputs = {"shifted_tokens", "target_hidden", "past_tokens", "past_k.0", "past_v.0"};

// Most rows start from the valid two-layer graph and break one thing. Where a needed name is taken
// out, another fills its place ("x", or a second conv_state.0), so the list still has six names
// and a check of its length alone would pass. In the row with one layer as both kinds, layer 1
// appears twice and layer 0 not at all, so two entries for two layers are still wrong. The last
// row claims 2^64-1 layers and must end in the ordinary coverage error.
TEST(QwenOnnxInterface, ValidateSessionInterface) {
  // A two-layer graph: layer 0 DeltaNet, layer 1 attention.
  const Names inputs = {"tokens", "past_tokens", "conv_state.0", "recurrent_state.0", "past_k.1", "past_v.1"};
  const Names outputs = {"logits", "next_conv.0", "next_recurrent.0", "present_k.1", "present_v.1"};
  const struct {
    const char* name;
    QwenOnnxBundleReceipt facts;
    // Input and output names of the language graph, then those of the MTP graph, in the order the
    // validator takes them.
    Names li, lo, mi, mo;
    std::string expected;
  } cases[] = {
      {"dynamic", facts(2, true), inputs, outputs, kDynamicMtpInputs, kMtpOutputs, kOk},
      {"fixed without past tokens", facts(2, false), {"tokens", "conv_state.0", "recurrent_state.0"}, outputs,
       {"shifted_tokens", "target_hidden"}, kMtpOutputs, kOk},
      {"fixed with past tokens", facts(2, false, 3, 3),
       {"tokens", "conv_state.0", "recurrent_state.0", "past_k.1", "past_v.1"}, outputs,
       {"shifted_tokens", "target_hidden", "past_k.0", "past_v.0"}, kMtpOutputs, kOk},
      {"fewer layers than the receipt", facts(3, true), inputs, outputs, kDynamicMtpInputs, kMtpOutputs,
       "ORT language state outputs do not cover each layer exactly once"},
      {"one layer as both kinds", facts(2, true), inputs,
       {"logits", "next_conv.1", "next_recurrent.1", "present_k.1", "present_v.1"}, kDynamicMtpInputs, kMtpOutputs,
       "ORT language state outputs do not cover each layer exactly once"},
      {"past_tokens missing", facts(2, true),
       {"tokens", "conv_state.0", "recurrent_state.0", "past_k.1", "past_v.1", "x"}, outputs, kDynamicMtpInputs,
       kMtpOutputs, kDiffers},
      {"a state input missing", facts(2, true),
       {"tokens", "past_tokens", "conv_state.0", "conv_state.0", "past_k.1", "past_v.1"}, outputs, kDynamicMtpInputs,
       kMtpOutputs, kDiffers},
      {"one input more", facts(2, true), [&] { Names n = inputs; n.push_back("extra"); return n; }(), outputs,
       kDynamicMtpInputs, kMtpOutputs, kDiffers},
      {"logits not first", facts(2, true), inputs,
       {"next_conv.0", "logits", "next_recurrent.0", "present_k.1", "present_v.1"}, kDynamicMtpInputs, kMtpOutputs,
       kDiffers},
      {"MTP outputs reordered", facts(2, true), inputs, outputs, kDynamicMtpInputs,
       {"mtp.final_hidden", "mtp.logits", "present_k.0", "present_v.0"}, kDiffers},
      {"MTP caches after past_tokens in another order", facts(2, true), inputs, outputs,
       {"shifted_tokens", "target_hidden", "past_tokens", "past_v.0", "past_k.0"}, kMtpOutputs, kDiffers},
      {"fixed MTP graph with caches it should not take", facts(2, false),
       {"tokens", "conv_state.0", "recurrent_state.0"}, outputs,
       {"shifted_tokens", "target_hidden", "past_k.0", "past_v.0"}, kMtpOutputs, kDiffers},
      // States feed back by position: outputs in an order their inputs do not share.
      {"state outputs swapped against their inputs", facts(2, true), inputs,
       {"logits", "present_k.1", "present_v.1", "next_conv.0", "next_recurrent.0"}, kDynamicMtpInputs, kMtpOutputs,
       kDiffers},
      {"inputs swapped against their outputs", facts(2, true),
       {"tokens", "past_tokens", "recurrent_state.0", "conv_state.0", "past_k.1", "past_v.1"}, outputs,
       kDynamicMtpInputs, kMtpOutputs, kDiffers},
      {"the same order on both sides", facts(2, true),
       {"tokens", "past_tokens", "past_k.1", "past_v.1", "conv_state.0", "recurrent_state.0"},
       {"logits", "present_k.1", "present_v.1", "next_conv.0", "next_recurrent.0"}, kDynamicMtpInputs, kMtpOutputs,
       kOk},
      // Without cache inputs only the DeltaNet states take part in the order.
      {"fixed: attention outputs anywhere", facts(2, false), {"tokens", "conv_state.0", "recurrent_state.0"},
       {"logits", "present_k.1", "next_conv.0", "present_v.1", "next_recurrent.0"}, {"shifted_tokens", "target_hidden"},
       kMtpOutputs, kOk},
      {"layer count past the output count", facts(~std::uint64_t{0}, true), inputs, outputs, kDynamicMtpInputs,
       kMtpOutputs, "ORT language state outputs do not cover each layer exactly once"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_text(S::validate_session_interface(c.facts, c.li, c.lo, c.mi, c.mo)), c.expected) << c.name;
  }
}

// A zero dimension is a valid runtime size and is kept, while a negative one is an error. The
// second argument is the label that opens the error message.
TEST(QwenOnnxInterface, RuntimeShape) {
  const std::int64_t fixed[] = {2, 0, 7};
  EXPECT_EQ(S::runtime_shape(fixed, "x"), (Result<std::vector<std::uint64_t>, QwenOnnxModelError>{{2, 0, 7}}));
  const std::int64_t dynamic[] = {-1, 4};
  EXPECT_EQ(error_text(S::runtime_shape(dynamic, "language logits")),
            "language logits contains a dynamic or negative dimension");
}

// A receipt with every field set, each to a value of its own.
QwenOnnxBundleReceipt full_receipt() {
  // The values are matched to fields by position, so reordering the struct's fields of the same
  // type would shift them without a compile error. Each digest is one distinct letter and 63
  // zeros, 64 characters in all. Since "l", "m" and "w" are not hex digits, the checks fed with
  // this receipt must treat digests as plain text.
  return {"l" + std::string(63, '0'), "m" + std::string(63, '0'), "w" + std::string(63, '0'), 11, 1, 2, 3, 4, 5,
          "dynamic-cache-v1", 6, "source", "tokenizer", "recipe", "package", "converted", "deferred", "ptq",
          "completion", "campaign", "admission", "selection"};
}

// One change per field of the receipt, in the getter order.
const std::vector<std::pair<const char*, std::function<void(QwenOnnxBundleReceipt&)>>> kFieldChanges = {
    {"language_blake3", [](auto& r) { r.language_blake3[1] = '1'; }},
    {"mtp_blake3", [](auto& r) { r.mtp_blake3[63] = '1'; }},
    {"weights_blake3", [](auto& r) { r.weights_blake3[5] = 'f'; }},
    {"weights_bytes", [](auto& r) { r.weights_bytes += 1; }},
    {"language_tokens", [](auto& r) { r.language_tokens += 1; }},
    {"language_past_tokens", [](auto& r) { r.language_past_tokens += 1; }},
    {"language_layers", [](auto& r) { r.language_layers += 1; }},
    {"mtp_tokens", [](auto& r) { r.mtp_tokens += 1; }},
    {"mtp_past_tokens", [](auto& r) { r.mtp_past_tokens += 1; }},
    {"sequence_mode", [](auto& r) { r.sequence_mode.reset(); }},
    {"mtp_layers", [](auto& r) { r.mtp_layers += 1; }},
    {"source_model_id", [](auto& r) { r.source_model_id += "x"; }},
    {"tokenizer_id", [](auto& r) { r.tokenizer_id += "x"; }},
    {"recipe_id", [](auto& r) { r.recipe_id += "x"; }},
    {"package_id", [](auto& r) { r.package_id += "x"; }},
    {"converted_coverage_id", [](auto& r) { r.converted_coverage_id += "x"; }},
    {"deferred_coverage_id", [](auto& r) { r.deferred_coverage_id += "x"; }},
    {"conversion_mode", [](auto& r) { r.conversion_mode.reset(); }},
    {"completion_id", [](auto& r) { r.completion_id = "other"; }},
    {"campaign_id", [](auto& r) { r.campaign_id.reset(); }},
    {"admission_id", [](auto& r) { r.admission_id = ""; }},
    {"selection_id", [](auto& r) { r.selection_id.reset(); }},
};

TEST(QwenOnnxInterface, SameReceiptComparesEveryField) {
  const QwenOnnxBundleReceipt a = full_receipt();
  EXPECT_TRUE(S::same_receipt(a, a));
  // Ties the table to the 22 receipt fields. A field added to the receipt needs its own entry
  // there and a higher number here.
  ASSERT_EQ(kFieldChanges.size(), 22u);
  for (const auto& [field, change] : kFieldChanges) {
    QwenOnnxBundleReceipt b = a;
    change(b);
    // Both directions are tried because some changes clear an optional text: one call then has the
    // value on the left and nothing on the right, the other the reverse.
    EXPECT_FALSE(S::same_receipt(a, b)) << field;
    EXPECT_FALSE(S::same_receipt(b, a)) << field;
  }
  // Two absent texts are equal.
  QwenOnnxBundleReceipt x = a, y = a;
  x.sequence_mode.reset();
  y.sequence_mode.reset();
  x.conversion_mode.reset();
  y.conversion_mode.reset();
  EXPECT_TRUE(S::same_receipt(x, y));
}

// The manifest is first made to agree with the receipt, then one receipt field at a time is
// changed while the manifest stays as it is. Of the 22 changes, 16 must give the mismatch and the
// six counts must not.
TEST(QwenOnnxInterface, ValidateManifestReceipt) {
  const QwenOnnxBundleReceipt receipt = full_receipt();
  PublishedManifest m;
  m.schema = "quarvel-qwen35-onnx-bundle-v2";
  m.sequence_mode = "dynamic-cache-v1";
  m.language = {"language.onnx", receipt.language_blake3};
  m.mtp = {"mtp.onnx", receipt.mtp_blake3};
  m.weights = {"weights.bin", receipt.weights_blake3, receipt.weights_bytes};
  // These literals, and those of the conversion below, have to equal the ones in full_receipt, or
  // the first expectation fails before any field is changed.
  m.identity = {"source", "tokenizer", "recipe", "package", "converted", "deferred"};
  m.conversion = {"ptq", "completion", "campaign", "admission", "selection"};
  EXPECT_EQ(error_text(S::validate_manifest_receipt(m, receipt)), kOk);
  // One message covers every differing field, which is why the loop adds the field's name to a
  // failure.
  constexpr const char* kMismatch = "ONNX manifest does not match authenticated graph metadata";
  // Token and layer counts are not in the manifest: changing them keeps the match.
  const std::set<std::string> uncompared = {"language_tokens", "language_past_tokens", "language_layers",
                                            "mtp_tokens",      "mtp_past_tokens",      "mtp_layers"};
  for (const auto& [field, change] : kFieldChanges) {
    QwenOnnxBundleReceipt r = receipt;
    change(r);
    EXPECT_EQ(error_text(S::validate_manifest_receipt(m, r)), uncompared.contains(field) ? kOk : kMismatch) << field;
  }
  // Absent in both matches; a receipt without ancestry never does.
  PublishedManifest fixed = m;
  fixed.sequence_mode.reset();
  QwenOnnxBundleReceipt r = receipt;
  r.sequence_mode.reset();
  EXPECT_EQ(error_text(S::validate_manifest_receipt(fixed, r)), kOk);
  // The sequence mode already agrees from the step before, and the manifest copy still carries its
  // conversion, so the mismatch below comes from these five cleared fields alone.
  r.conversion_mode.reset();
  r.completion_id.reset();
  r.campaign_id.reset();
  r.admission_id.reset();
  r.selection_id.reset();
  EXPECT_EQ(error_text(S::validate_manifest_receipt(fixed, r)), kMismatch);
}

// ---- loading a bundle our own builder wrote ----

namespace fs = std::filesystem;

// The C++ fixture's bundle published in `dir`: both graphs beside its weights.bin, and the
// manifest the publisher writes.
void publish(const testing::TempDir& dir) {
  const auto bundle = testing::tiny_bundle(dir, {.dynamic = true});
  dir.write("language.onnx", bundle.language);
  dir.write("mtp.onnx", bundle.mtp);
  ManifestReceipt r;
  // The bundle carries raw digests, while the manifest receipt takes them as hex text.
  r.language_blake3 = OnnxBundleFiles::hex_digest(bundle.digests.language);
  r.mtp_blake3 = OnnxBundleFiles::hex_digest(bundle.digests.mtp);
  r.weights_blake3 = OnnxBundleFiles::hex_digest(bundle.digests.weights);
  r.weights_bytes = bundle.weights_length;
  r.sequence_mode = "dynamic-cache-v1";
  r.identity = {"Qwen/Qwen3.6-27B@0123", "qvp1_aa#hf-tokenizer-assets", "quarvel.d2kf-additive-ptq@1/compact-v1",
                "qvp1_bb", "qvp1_aa#language-mtp", "qvp1_aa#vision"};
  r.conversion = ManifestConversion{"ptq", "completion", "campaign", "admission", "selection"};
  // ASSERT_EQ needs a function that returns void, and on failure it leaves only this helper. The
  // calling test goes on with the failure recorded.
  ASSERT_EQ(error_text(write_manifest(dir.path(), r)), "<ok>");
}

// Runs `action` before the open that comes `from_end` opens before the last one of a load.
struct OpenCounter {
  int count = 0;
  // Zero-based index of the open to act on. The default of -1 matches no open, which makes the
  // struct a plain counter.
  int fire_at = -1;
  std::function<void()> action;
  // A plain function with an untyped pointer, so the counter's address travels through `self`. The
  // counter must stay alive until the hook is reset.
  static void hook(void* self) {
    auto& c = *static_cast<OpenCounter*>(self);
    // The index is compared before it is raised: with fire_at 6 the action runs ahead of the
    // seventh open.
    if (c.count++ == c.fire_at) c.action();
    // A registration covers the next open, so the hook puts itself back each time to follow the
    // whole load.
    fs_testing::before_next_open(&OpenCounter::hook, self);
  }
};

// Loads an unchanged bundle once and returns how many opens it took, so the tests can place a
// change by counting back from the end.
int opens_of_a_load(const std::string& dir) {
  OpenCounter counter;
  fs_testing::before_next_open(&OpenCounter::hook, &counter);
  auto loaded = QwenOnnxSessions::load(dir);
  // Has to come before the return, since the hook still points at the local counter.
  fs_testing::reset();
  EXPECT_TRUE(loaded) << error_text(loaded);
  return counter.count;
}

TEST(QwenOnnxLoad, ABuilderWrittenBundleLoadsAndRuns) {
  testing::TempDir dir;
  publish(dir);
  auto model = QwenOnnxSessions::load(dir.path());
  ASSERT_TRUE(model) << error_text(model);
  // The stored directory is the resolved path, so the expected one is resolved too; a temporary
  // directory may be reached through a symbolic link.
  EXPECT_EQ(model->artifact_dir, fs::canonical(dir.path()).string());
  // The receipt of the first verification, agreeing with the manifest it was held against.
  EXPECT_TRUE(model->dynamic());
  EXPECT_EQ(model->receipt.weights_bytes, fs::file_size(fs::path(dir.path()) / "weights.bin"));
  // A dynamic graph has no fixed token count, and the receipt records that as 0.
  EXPECT_EQ(model->receipt.language_tokens, 0u);
  EXPECT_EQ(model->receipt.mtp_layers, 1u);
  auto manifest = read_published_manifest(dir.path());
  ASSERT_TRUE(manifest) << error_text(manifest);
  EXPECT_EQ(error_text(S::validate_manifest_receipt(*manifest, model->receipt)), kOk);
  EXPECT_EQ(model->language.inputs, (Names{"tokens", "past_tokens", "past_k.0", "past_v.0"}));
  EXPECT_EQ(model->mtp.outputs, kMtpOutputs);
  // What the sessions declare: symbolic dimensions as negative numbers, a scalar as no dimension.
  const auto& types = model->language.input_types;
  // Stops the test here on a wrong count, before the entries are indexed.
  ASSERT_EQ(types.size(), 4u);
  EXPECT_EQ(types[0].type, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64);
  EXPECT_EQ(types[0].shape, (std::vector<std::int64_t>{-1}));
  EXPECT_EQ(types[1].type, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64);
  EXPECT_TRUE(types[1].shape.empty());
  EXPECT_EQ(types[2].type, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
  // The leading dimension is the number of cached rows, which grows from call to call and is
  // therefore symbolic; heads and head size are fixed.
  EXPECT_EQ(types[2].shape, (std::vector<std::int64_t>{-1, testing::kTinyKvHeads, testing::kTinyHeadDim}));
  const std::int64_t tokens[] = {1, 7};
  // A null state pointer starts a sequence with nothing cached. Two tokens give two rows of logits
  // and two rows in each cache.
  auto prompt = model->forward_language(tokens, nullptr);
  ASSERT_TRUE(prompt) << error_text(prompt);
  EXPECT_EQ(prompt->logits_shape, (std::vector<std::uint64_t>{2, testing::kTinyVocab}));
  EXPECT_EQ(prompt->state_shapes[0], (std::vector<std::uint64_t>{2, testing::kTinyKvHeads, testing::kTinyHeadDim}));
  const std::int64_t next[] = {3};
  // Feeds the prompt's states back in with one new token, so the cache should hold 2 + 1 = 3 rows.
  auto decode = model->forward_language(next, &prompt->states);
  ASSERT_TRUE(decode) << error_text(decode);
  EXPECT_EQ(decode->state_shapes[1][0], 3u);
  // The cached rows come back unchanged in front of the new one.
  EXPECT_TRUE(std::equal(prompt->states[1].begin(), prompt->states[1].end(), decode->states[1].begin()));
  EXPECT_EQ(model->counters->read().ternary_mpgemm, 2u);
}

TEST(QwenOnnxLoad, ChangesWhileTheSessionsAreMadeAreCaught) {
  testing::TempDir probe;
  publish(probe);
  // The manifest, then each file once per verification.
  const int opens = opens_of_a_load(probe.path());
  // One manifest open and two verifications of three files make 1 + 2 * 3 = 7. The offsets used
  // below are right only for this sequence, so a load that opens files differently has to stop the
  // test here.
  ASSERT_EQ(opens, 7);
  // The second verification's three opens (language, MTP, weights) are the last ones.
  {
    testing::TempDir dir;
    publish(dir);
    // Index 6 is the last open, the weights file in the second verification. By then the first
    // verification has accepted the original bytes. Flipping one bit keeps the length the same, so
    // only the digest can reveal the change.
    OpenCounter counter{.fire_at = opens - 1, .action = [&] {
      auto bytes = dir.read("weights.bin");
      bytes[0] ^= 1;
      dir.write("weights.bin", bytes);
    }};
    fs_testing::before_next_open(&OpenCounter::hook, &counter);
    EXPECT_EQ(error_text(QwenOnnxSessions::load(dir.path())),
              "Quarvel ONNX external data mismatch: bundle weights BLAKE3 differs from admitted package manifest");
    // Drops the hook while the counter it points to still exists; the next block installs its own.
    fs_testing::reset();
  }
  {
    testing::TempDir dir;
    publish(dir);
    // A sibling of the temporary directory, so the rename and the hard links stay on one file
    // system.
    const std::string moved = dir.path() + ".moved";
    // Another directory in its place holding the very same files: only the directory's
    // own identity tells them apart.
    OpenCounter counter{.fire_at = opens - 3, .action = [&] {
      // The rename comes first because it frees the path for the new directory.
      fs::rename(dir.path(), moved);
      fs::create_directory(dir.path());
      for (const auto& entry : fs::directory_iterator(moved)) {
        // Hard links and not copies: each name leads to the same file as before, so neither
        // contents nor file identity can give the swap away.
        fs::create_hard_link(entry.path(), fs::path(dir.path()) / entry.path().filename());
      }
    }};
    fs_testing::before_next_open(&OpenCounter::hook, &counter);
    EXPECT_EQ(error_text(QwenOnnxSessions::load(dir.path())), "ONNX artifact directory changed while loading");
    fs_testing::reset();
    // The moved directory lies outside the path the temporary directory object was given, so it is
    // removed by hand.
    fs::remove_all(moved);
  }
}

}  // namespace
}  // namespace quarvel
