// The export, stage and verify pipelines over a tiny published bundle admitted against a
// tiny pin: the receipt and what it is made of, the identity texts, the byte ceilings in
// their order, the argument checks, the modes, and that a failure leaves neither a
// staging directory nor a target behind.
#include "onnx/bundle/onnx_bundle_export.hpp"

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nn/tiny_bundle.hpp"
#include "onnx/model/graph_allow_list.hpp"
#include "platform/blake3.hpp"
#include "support/error_text.hpp"
#include "support/file_contents.hpp"
#include "support/temp_dir.hpp"

namespace quarvel {
namespace {

using testing::error_text;
using testing::TinyBundle;
namespace fs = std::filesystem;

// error_text gives this text for a result that holds a value, so one table column can state either
// success or the exact failure message.
const char* const kOk = "<ok>";
const std::string kBuild = "source-git:" + std::string(40, 'c');

// Lists the names in one directory, sorted because directory_iterator promises no order. Names
// that begin with a dot are included, so a staging directory left beside the target shows up in an
// exact comparison.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::ranges::sort(out);
  return out;
}

// Hashes the bytes on disk anew, so a receipt's digest is compared with the published file and not
// with a value the exporter remembered.
std::string hex_of_file(const std::string& path) {
  return OnnxBundleFiles::hex_digest(blake3_hash(testing::read_file(path)));
}

// Keeps the source bundle and the export targets apart under one temporary directory, so a listing
// of `out` shows just what an export left there.
class OnnxBundleExport : public ::testing::Test {
 protected:
  // make(4, 2) has to agree with pin(4, 2) in run and in the tests that admit the bundle
  // themselves; change one and the others have to follow.
  void SetUp() override {
    bundle_dir = dir.path() + "/bundle";
    fs::create_directory(bundle_dir);
    TinyBundle::make(4, 2).write(bundle_dir);
    fs::create_directory(dir.path() + "/out");
  }
  // Clears armed file-system faults and hooks even when an ASSERT left the test early, so they
  // cannot reach the next test.
  void TearDown() override { fs_testing::reset(); }

  // Sets just the two paths. The remaining fields keep their defaults, which select compact-v1 and
  // pass the token and ceiling checks, so a case edits no more than the fields it is about.
  onnx_bundle::ExportRequest request(const std::string& name) const {
    onnx_bundle::ExportRequest r;
    r.bundle_dir = bundle_dir;
    r.output_dir = out(name);
    return r;
  }
  std::string out(const std::string& name) const { return dir.path() + "/out/" + name; }
  Result<QwenOnnxBundleReceipt, OnnxBundleExportError> run(const onnx_bundle::ExportRequest& r) const {
    return onnx_bundle::export_bundle(r, TinyBundle::pin(4, 2), kBuild);
  }

  testing::TempDir dir;
  std::string bundle_dir;
};

TEST_F(OnnxBundleExport, PublishesAVerifiedBundleWithItsReceiptAndManifest) {
  auto r = run(request("a"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(entries(dir.path() + "/out"), std::vector<std::string>{"a"});  // no staging directory left
  EXPECT_EQ(entries(out("a")),
            (std::vector<std::string>{"language.onnx", "mtp.onnx", "quarvel-onnx-manifest.json", "weights.bin"}));
  EXPECT_EQ(r->language_blake3, hex_of_file(out("a") + "/language.onnx"));
  EXPECT_EQ(r->mtp_blake3, hex_of_file(out("a") + "/mtp.onnx"));
  EXPECT_EQ(r->weights_blake3, hex_of_file(out("a") + "/weights.bin"));
  EXPECT_EQ(r->weights_bytes, fs::file_size(out("a") + "/weights.bin"));
  EXPECT_EQ(r->sequence_mode, "dynamic-cache-v1");
  EXPECT_EQ(r->conversion_mode, "ptq");
  EXPECT_EQ(r->completion_id, "completion");
  EXPECT_EQ(r->selection_id, "selection");
  // The verifier reports no frozen counts in dynamic-cache mode.
  EXPECT_EQ(r->language_tokens, 0u);
  EXPECT_EQ(r->language_past_tokens, 0u);
  EXPECT_EQ(r->mtp_tokens, 0u);
  EXPECT_EQ(r->mtp_past_tokens, 0u);
  EXPECT_EQ(r->language_layers, 4u);
  EXPECT_EQ(r->mtp_layers, 1u);

  // The bundle is admitted again on its own, so the expected identity texts are put together from
  // the admission's values instead of from the receipt under test.
  auto admission = Qwen35DravV2BundleAdmission::admit(bundle_dir, "compact-v1", TinyBundle::pin(4, 2));
  ASSERT_TRUE(admission);
  const std::string& m = admission->identity.manifest_package_id;
  EXPECT_EQ(r->source_model_id, "Qwen/Qwen3.6-27B@" + admission->identity.source_revision);
  EXPECT_EQ(r->tokenizer_id, m + "#hf-tokenizer-assets");
  EXPECT_EQ(r->recipe_id, "quarvel.d2kf-additive-ptq@1/compact-v1");
  EXPECT_EQ(r->package_id, admission->identity.package_id);
  EXPECT_EQ(r->converted_coverage_id, m + "#language-mtp");
  EXPECT_EQ(r->deferred_coverage_id, m + "#vision");
  EXPECT_EQ(onnx_bundle::export_identity(*admission, kBuild).quarvel_build_id, kBuild);

  // Our own graphs hold nothing the operator allow-list refuses.
  for (const char* f : {"/language.onnx", "/mtp.onnx"}) {
    const std::vector<std::uint8_t> bytes = testing::read_file(out("a") + f);
    auto items = diagnose_unsupported_graph(bytes);
    ASSERT_TRUE(items) << items.error().message();
    EXPECT_TRUE(items->empty()) << f << ": " << items->front().subject << " " << items->front().message;
  }

  // The manifest reads back as the receipt says.
  auto manifest = read_published_manifest(out("a"));
  ASSERT_TRUE(manifest) << manifest.error().message();
  EXPECT_EQ(manifest->language.blake3, r->language_blake3);
  EXPECT_EQ(manifest->weights.bytes, r->weights_bytes);
  EXPECT_EQ(manifest->sequence_mode, "dynamic-cache-v1");
  EXPECT_EQ(manifest->identity.recipe_id, r->recipe_id);
  EXPECT_EQ(manifest->conversion.mode, "ptq");

  // The published files verify again in dynamic-cache mode to the same receipt, and fail
  // the fixed-geometry mode of verify and stage at the schema version.
  auto inputs = onnx_bundle::Inputs::parse(out("a") + "/language.onnx", out("a") + "/mtp.onnx",
                                           out("a") + "/weights.bin", r->language_blake3, r->mtp_blake3,
                                           r->weights_blake3, onnx_bundle::kDefaultMaxGraphBytes,
                                           onnx_bundle::kDefaultMaxWeightsBytes);
  ASSERT_TRUE(inputs);
  // The second argument picks the mode: true accepts the dynamic-cache graphs, false demands fixed
  // geometry and stops at the schema version.
  auto again = onnx_bundle::verify_paths_with_mode(*inputs, true);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, *r);
  auto fixed = onnx_bundle::verify_paths_with_mode(*inputs, false);
  ASSERT_FALSE(fixed);
  EXPECT_EQ(fixed.error().kind, OnnxBundleExportError::Kind::Failure);
  EXPECT_NE(fixed.error().message().find("quarvel.schema_version"), std::string::npos) << fixed.error().message();
  // Over the files read once into memory: the same receipt and failure, and the bytes held
  // are the files' own.
  auto held = onnx_bundle::verify_paths_in_memory(*inputs, true);
  ASSERT_TRUE(held) << held.error().message();
  EXPECT_EQ(held->receipt, *r);
  EXPECT_EQ(held->language, testing::read_file(out("a") + "/language.onnx"));
  EXPECT_EQ(held->mtp, testing::read_file(out("a") + "/mtp.onnx"));
  const auto weights = held->weights.bytes();
  EXPECT_EQ(std::vector<std::uint8_t>(weights.begin(), weights.end()), testing::read_file(out("a") + "/weights.bin"));
  EXPECT_EQ(error_text(onnx_bundle::verify_paths_in_memory(*inputs, false)), fixed.error().message());
  // stage takes no mode argument and fails with the fixed-geometry text. The listing afterwards
  // still holds just `a`, so the refused stage left neither `staged` nor a staging directory.
  EXPECT_EQ(error_text(onnx_bundle::stage(*inputs, out("staged"))), fixed.error().message());
  EXPECT_EQ(entries(dir.path() + "/out"), std::vector<std::string>{"a"});

  // A second export is byte for byte the first.
  auto b = run(request("b"));
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(*b, *r);
  // The manifest is among the compared files, so a value that differed between runs, such as the
  // output path or a time, would break the equality.
  for (const char* f : {"language.onnx", "mtp.onnx", "weights.bin", "quarvel-onnx-manifest.json"}) {
    EXPECT_EQ(hex_of_file(out("a") + "/" + f), hex_of_file(out("b") + "/" + f)) << f;
  }

  // The other profile has its own package and recipe.
  onnx_bundle::ExportRequest near = request("near");
  near.profile = "near-lossless-v1";
  auto n = run(near);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(n->recipe_id, "quarvel.d2kf-additive-ptq@1/near-lossless-v1");
  EXPECT_NE(n->package_id, r->package_id);
}

TEST_F(OnnxBundleExport, CeilingsInTheirOrderEqualPasses) {
  // Admitting first gives the four real byte counts, so the limits below sit exactly on or one
  // byte under them and do not depend on the size of the tiny bundle.
  auto admission = Qwen35DravV2BundleAdmission::admit(bundle_dir, "compact-v1", TinyBundle::pin(4, 2));
  ASSERT_TRUE(admission);
  const auto& a = *admission;
  const auto text = [](std::string_view label, std::uint64_t count, std::uint64_t ceiling) {
    return std::string(label) + " requires " + std::to_string(count) + " bytes, exceeds caller ceiling " +
           std::to_string(ceiling);
  };
  struct Case {
    const char* what;
    std::function<void(onnx_bundle::ExportRequest&)> edit;
    std::string want;
  };
  // A ceiling equal to its count passes, and one byte less is refused with that ceiling's own
  // label. The last row puts two ceilings too low at once, and the text names the preserved
  // snapshot, which is therefore checked before the fp32 arena.
  const std::vector<Case> cases = {
      {"all equal",
       [&](auto& r) {
         r.max_package_bytes = a.identity.serialized_bytes;
         r.max_preserved_bytes = a.identity.preserved_serialized_bytes;
         r.max_drav_resident_bytes = a.identity.drav_resident_bytes;
         r.max_preserved_fp32_bytes = a.identity.preserved_fp32_bytes;
       },
       kOk},
      {"package", [&](auto& r) { r.max_package_bytes = a.identity.serialized_bytes - 1; },
       text("DRAV package", a.identity.serialized_bytes, a.identity.serialized_bytes - 1)},
      {"preserved", [&](auto& r) { r.max_preserved_bytes = a.identity.preserved_serialized_bytes - 1; },
       text("preserved snapshot", a.identity.preserved_serialized_bytes, a.identity.preserved_serialized_bytes - 1)},
      {"resident", [&](auto& r) { r.max_drav_resident_bytes = a.identity.drav_resident_bytes - 1; },
       text("DRAV resident arena", a.identity.drav_resident_bytes, a.identity.drav_resident_bytes - 1)},
      {"fp32", [&](auto& r) { r.max_preserved_fp32_bytes = a.identity.preserved_fp32_bytes - 1; },
       text("preserved fp32 arena", a.identity.preserved_fp32_bytes, a.identity.preserved_fp32_bytes - 1)},
      {"only the first of several",
       [&](auto& r) {
         // One, not zero: a zero ceiling is refused earlier as an argument error and would not get
         // as far as this comparison.
         r.max_preserved_bytes = 1;
         r.max_preserved_fp32_bytes = 1;
       },
       text("preserved snapshot", a.identity.preserved_serialized_bytes, 1)},
  };
  int k = 0;
  for (const Case& c : cases) {
    // Each case gets a target of its own, c0, c1 and so on, because the first one publishes and an
    // existing target is refused.
    onnx_bundle::ExportRequest r = request("c" + std::to_string(k++));
    c.edit(r);
    EXPECT_EQ(error_text(run(r)), c.want) << c.what;
    if (c.want != kOk) {
      EXPECT_FALSE(fs::exists(r.output_dir)) << c.what;
    }
  }
}

TEST_F(OnnxBundleExport, ArgumentsThenOutputThenAdmission) {
  using K = OnnxBundleExportError::Kind;
  struct Case {
    const char* what;
    std::function<void(onnx_bundle::ExportRequest&)> edit;
    std::string want;
    K kind;
  };
  const std::string paths = "bundle_dir and output_dir must not be empty";
  const std::string tokens = "dynamic ONNX export requires tokens=1 and past_tokens=0";
  const std::string ceilings = "ONNX export byte ceilings must be positive";
  // The rows with two faults show the order: empty paths are reported before a bad token count,
  // and a bad token count before a zero ceiling. A wrong profile name comes back as a Failure and
  // not as an Argument.
  const std::vector<Case> cases = {
      {"empty bundle", [](auto& r) { r.bundle_dir.clear(); }, paths, K::Argument},
      {"empty output before tokens", [](auto& r) { r.output_dir.clear(); r.tokens = 2; }, paths, K::Argument},
      {"tokens 2", [](auto& r) { r.tokens = 2; }, tokens, K::Argument},
      {"past 1 before a zero ceiling", [](auto& r) { r.past_tokens = 1; r.max_package_bytes = 0; }, tokens, K::Argument},
      {"a zero ceiling", [](auto& r) { r.max_preserved_fp32_bytes = 0; }, ceilings, K::Argument},
      {"profile", [](auto& r) { r.profile = "compact"; },
       "invalid model artifact: profile must be `compact-v1` or `near-lossless-v1`", K::Failure},
  };
  for (const Case& c : cases) {
    onnx_bundle::ExportRequest r = request("x");
    c.edit(r);
    auto got = run(r);
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error().message(), c.want) << c.what;
    EXPECT_EQ(got.error().kind, c.kind) << c.what;
  }
  // An existing target fails before the admission and before any staging directory.
  fs::create_directory(out("taken"));
  onnx_bundle::ExportRequest taken = request("taken");
  // The request has two faults, a target that exists and a bundle that does not. The error is the
  // one canonical_output gives, so the output is checked before the bundle is opened.
  taken.bundle_dir = dir.path() + "/absent";
  auto got = run(taken);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), error_text(OnnxBundleFiles::canonical_output(out("taken"))));
  // The file layer's error reaches the caller as that layer's value, not as a text.
  const auto* file_error = std::get_if<OnnxBundleFileError>(&got.error().cause);
  ASSERT_NE(file_error, nullptr);
  EXPECT_EQ(file_error->kind, OnnxBundleFileError::Kind::OutputExists);
  EXPECT_EQ(entries(dir.path() + "/out"), std::vector<std::string>{"taken"});
}

TEST_F(OnnxBundleExport, AFailureAfterStagingLeavesNothing) {
  // Every system call of these kinds fails once in turn; whatever step that hits, the parent
  // holds nothing afterwards, and the steps after the staging directory exists are among them.
  std::set<std::string> seen;
  for (const FsOp op : {FsOp::Open, FsOp::Write, FsOp::Sync, FsOp::Rename, FsOp::Stat}) {
    // `skip` is the number of calls of this kind let through before one fails. It counts up from 0
    // until an export succeeds: with 12 such calls, skips 0 to 11 each break one and skip 12 finds
    // none left. The bound of 200 keeps the loop finite.
    for (unsigned skip = 0; skip < 200; ++skip) {
      fs_testing::fail_after(op, skip, EIO);
      auto r = run(request("w"));
      // The fault is cleared before the clean-up and the next export, since a successful run
      // leaves it still armed.
      fs_testing::reset();
      if (r) {
        fs::remove_all(out("w"));
        break;
      }
      // The step is the text before the first colon: `sync output parent failed: Uncategorized`
      // becomes `sync output parent failed`. With no colon, find gives npos and substr keeps the
      // whole message.
      const std::string step = r.error().message().substr(0, r.error().message().find(':'));
      seen.insert(step);
      if (step == "sync output parent failed") {
        // Reported, but the bundle is published by then and stays.
        EXPECT_EQ(entries(dir.path() + "/out"), std::vector<std::string>{"w"});
        // Without this the next round would fail on an existing target instead of on the injected
        // error.
        fs::remove_all(out("w"));
        continue;
      }
      EXPECT_EQ(entries(dir.path() + "/out"), std::vector<std::string>{}) << skip << ": " << r.error().message();
    }
  }
  // The loop alone would also pass if failures hit just the early steps. This list demands that
  // opening the source, creating the staged files, opening them again and the final rename were
  // each hit at least once.
  for (const char* step : {"open DRAV V2 profile failed", "create staged external weights failed",
                           "create staged ONNX manifest failed",
                           "open staged external weights failed", "publish output directory failed"}) {
    EXPECT_TRUE(seen.contains(step)) << step;
  }
}

// Appends a byte to the file at `path` before every read, until reset.
void grow_on_every_read(void* path) {
  // The temporary stream is destroyed at the end of the statement, which flushes and closes it, so
  // the extra byte is in the file before the read goes on.
  std::ofstream(*static_cast<std::string*>(path), std::ios::binary | std::ios::app) << 'x';
  // A hook serves one read, so it arms itself again to be there for the next.
  fs_testing::before_next_read(grow_on_every_read, path);
}

TEST_F(OnnxBundleExport, StageRefusesAWeightFileThatGrowsWhileItStreamsAndLeavesNothing) {
  std::string weights = dir.path() + "/weights.bin";
  for (const char* name : {"/language.onnx", "/mtp.onnx"}) std::ofstream(dir.path() + name) << "graph";
  // The 40000 bytes lie far below the ceiling of 1 << 20, or 1048576, so the size limit cannot be
  // what refuses the growing file.
  std::ofstream(weights, std::ios::binary) << std::string(40000, 'w');
  auto in = onnx_bundle::Inputs::parse(dir.path() + "/language.onnx", dir.path() + "/mtp.onnx", weights,
                                       std::string(64, '0'), std::string(64, '0'), std::string(64, '0'), 1 << 20,
                                       1 << 20);
  ASSERT_TRUE(in);
  fs_testing::before_next_read(grow_on_every_read, &weights);
  auto got = onnx_bundle::stage(*in, out("staged"));
  fs_testing::reset();
  EXPECT_EQ(error_text(got), "external weights changed while streaming");
  EXPECT_EQ(entries(dir.path() + "/out"), std::vector<std::string>{});
  EXPECT_EQ(error_text(onnx_bundle::stage(*in, "")), "output_dir must not be empty");
}

TEST(OnnxBundleInputs, ParsedInOrder) {
  const std::string d(64, 'a');
  using onnx_bundle::Inputs;
  struct Case {
    const char* what;
    std::vector<std::string> paths;
    std::vector<std::string> digests;
    std::uint64_t graph, weights;
    std::string want;
  };
  // Rows with two faults fix the order: paths, then ceilings, then digests, language before mtp.
  // So an empty path wins over an empty digest, and with both `x` and `y` bad the language digest
  // is the one named.
  const std::vector<Case> cases = {
      {"valid", {"l", "m", "w"}, {d, d, d}, 1, 1, kOk},
      {"empty path before bad digest", {"l", "", "w"}, {"", d, d}, 1, 1, "ONNX input paths must not be empty"},
      {"zero ceiling before bad digest", {"l", "m", "w"}, {"", d, d}, 1, 0, "ONNX byte ceilings must be positive"},
      {"short", {"l", "m", "w"}, {d, d.substr(1), d}, 1, 1, "mtp_blake3 must be 64 lowercase hexadecimal characters"},
      {"upper", {"l", "m", "w"}, {d, d, "A" + d.substr(1)}, 1, 1,
       "weights_blake3 must be 64 lowercase hexadecimal characters"},
      {"first bad digest named", {"l", "m", "w"}, {"x", "y", d}, 1, 1,
       "language_blake3 must be 64 lowercase hexadecimal characters"},
  };
  for (const Case& c : cases) {
    auto got = Inputs::parse(c.paths[0], c.paths[1], c.paths[2], c.digests[0], c.digests[1], c.digests[2], c.graph,
                             c.weights);
    EXPECT_EQ(error_text(got), c.want) << c.what;
    if (!got) {
      EXPECT_EQ(got.error().kind, OnnxBundleExportError::Kind::Argument) << c.what;
    }
  }
  // Two characters make one byte, high half first: the closing `01` of the mtp text is byte 31
  // with value 1, and the leading `ff` of the weights text is byte 0 with value 255. The ceilings
  // 7 and 9 differ so that a swap would show.
  auto ok = Inputs::parse("l", "m", "w", std::string(64, '0'), std::string(63, '0') + "1", std::string(64, 'f'), 7, 9);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->digests.mtp[31], 1);
  EXPECT_EQ(ok->digests.weights[0], 0xff);
  EXPECT_EQ(ok->max_graph_bytes, 7u);
  EXPECT_EQ(ok->max_weights_bytes, 9u);
}

TEST(OnnxBundleReceipt, FromAVerificationWithAndWithoutAncestry) {
  VerifiedExternalQwen35Bundle v;
  v.language.identity = {"s", "t", "r", "b", "p", "c", "d"};
  v.language.sequence_mode = std::nullopt;
  v.language.weights_bytes = 77;
  v.language.tokens = 3;
  v.language.past_tokens = 2;
  v.language.layers = 64;
  v.mtp.tokens = 5;
  v.mtp.past_tokens = 4;
  v.mtp.layers = 1;
  ExpectedBundleDigests digests;
  // One byte at either end shows the direction of the text: byte 0 as 0xab gives the first two
  // characters `ab`, and byte 31 as 0x01 gives the last two, `01`.
  digests.language[0] = 0xab;
  digests.weights[31] = 0x01;
  QwenOnnxBundleReceipt r = onnx_bundle::receipt(v, digests);
  EXPECT_EQ(r.language_blake3, "ab" + std::string(62, '0'));
  EXPECT_EQ(r.mtp_blake3, std::string(64, '0'));
  EXPECT_EQ(r.weights_blake3, std::string(62, '0') + "01");
  EXPECT_EQ(r.weights_bytes, 77u);
  EXPECT_EQ(r.language_tokens, 3u);
  EXPECT_EQ(r.mtp_past_tokens, 4u);
  EXPECT_EQ(r.source_model_id, "s");
  EXPECT_EQ(r.deferred_coverage_id, "d");
  // Without ancestry the optional fields stay unset, and the manifest built from the receipt then
  // has no conversion part.
  EXPECT_FALSE(r.sequence_mode || r.conversion_mode || r.completion_id || r.campaign_id || r.admission_id ||
               r.selection_id);
  EXPECT_FALSE(r.manifest().conversion);
  // With ancestry added to the same verification, the five texts pass in order into the receipt
  // and on into the manifest's conversion.
  v.ancestry = VerifiedQwen35OnnxAncestryV1{"refined", "c1", "c2", "a3", "s4"};
  r = onnx_bundle::receipt(v, digests);
  EXPECT_EQ(r.conversion_mode, "refined");
  EXPECT_EQ(r.selection_id, "s4");
  EXPECT_EQ(r.manifest().conversion, (ManifestConversion{"refined", "c1", "c2", "a3", "s4"}));
}

}  // namespace
}  // namespace quarvel
