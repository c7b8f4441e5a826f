// The ONNX bundle manifest ("quarvel-onnx-manifest.json") read from a bundle directory. An
// accepted manifest, written again by the manifest writer from the receipt it records,
// reads back equal, and the writer's bytes are a fixed point: written, read and written
// again they do not change.
#include <string>
#include <vector>

#include "json_fix.hpp"
#include "onnx/bundle/onnx_manifest.hpp"
#include "scratch_dir.hpp"
#include "support/error_text.hpp"
#include "target.hpp"

namespace quarvel::fuzz {
namespace {

using testing::error_text;

// What the writer needs to write `m` again.
ManifestReceipt receipt_of(const PublishedManifest& m) {
  // Only these values pass from the manifest that was read to the writer. Whatever else a manifest
  // holds the writer has to supply itself, or the equality check in run fails.
  ManifestReceipt r;
  r.language_blake3 = m.language.blake3;
  r.mtp_blake3 = m.mtp.blake3;
  r.weights_blake3 = m.weights.blake3;
  r.weights_bytes = m.weights.bytes;
  r.sequence_mode = m.sequence_mode;
  r.identity = m.identity;
  r.conversion = m.conversion;
  return r;
}

// The manifest the writer makes of `receipt`, in the bundle directory `name` (made anew).
std::vector<std::uint8_t> written(const ManifestReceipt& receipt, std::string_view name) {
  const ScratchDir& scratch = ScratchDir::get();
  const std::string dir = scratch.file(name);
  // The directory names are reused from run to run, so a manifest left by an earlier input is
  // removed before the new one is written.
  scratch.remove(std::string(name) + "/" + std::string(kOnnxManifestFile));
  const auto made = make_directory(dir, 0700);
  // From the second run on the directory is already there, because only the file in it was
  // removed; any other error is a failure.
  require(made.has_value() || made.error().kind == IoErrorKind::AlreadyExists, "make a bundle directory");
  require(write_manifest(dir, receipt).has_value(), "an accepted manifest writes again");
  const auto file = open_read(join_path(dir, kOnnxManifestFile), Follow::NoLinks);
  require(file.has_value(), "open the written manifest");
  // The buffer starts at the ceiling size and is then cut to the number of bytes read, so
  // comparing two results compares lengths too.
  std::vector<std::uint8_t> bytes(kOnnxManifestCeiling);
  const auto got = read_up_to(*file, bytes);
  require(got.has_value(), "read the written manifest");
  bytes.resize(*got);
  return bytes;
}

std::string run(std::span<const std::uint8_t> input) {
  const ScratchDir& scratch = ScratchDir::get();
  // The input goes directly into the scratch directory, while the rewritten manifests go into its
  // subdirectories "again" and "twice", so none of them overwrites another.
  scratch.write(kOnnxManifestFile, input);
  const auto manifest = read_published_manifest(scratch.path());
  if (!manifest) return error_text(manifest);
  const auto dynamic = manifest->sequence_mode_is_dynamic();
  require(dynamic.has_value(), "an accepted manifest's schema and sequence mode agree");
  const auto first = written(receipt_of(*manifest), "again");
  const auto again = read_published_manifest(scratch.file("again"));
  require(again.has_value(), "a rewritten manifest reads");
  require(*again == *manifest, "a rewritten manifest reads back equal");
  // The second writing starts from the manifest that was read back, not from the first one, so a
  // value changed by a write and a read would show up as different bytes.
  const auto second = written(receipt_of(*again), "twice");
  require(first == second, "the writer's form is a fixed point");
  // Checked in one direction only: a mode that is present must appear as a key in the written
  // text.
  if (manifest->sequence_mode) {
    require(as_text(first).find("\"sequence_mode\"") != std::string_view::npos, "a sequence mode is written");
  }
  return "<ok>";
}

// Sixty-four hex digits spell a 32-byte digest. Each field gets a different digit, so swapped
// fields would not compare equal.
std::string hex_of(char c) { return std::string(64, c); }

// Seeds come from the writer itself through the same path as run. The selection text ends in a
// quote and a two-byte UTF-8 character, so the writer has to escape the one and carry the other.
Bytes seed(std::optional<std::string> sequence_mode, std::string mode, std::uint64_t weights_bytes) {
  ManifestReceipt r;
  r.language_blake3 = hex_of('a');
  r.mtp_blake3 = hex_of('b');
  r.weights_blake3 = hex_of('c');
  r.weights_bytes = weights_bytes;
  r.sequence_mode = std::move(sequence_mode);
  r.identity = {"qsm1_" + hex_of('1'), "qtk1_" + hex_of('2'), "qrc1_" + hex_of('3'), "qvp1_" + hex_of('4'),
                "qcv1_" + hex_of('5'), "qcv1_" + hex_of('6')};
  r.conversion = ManifestConversion{std::move(mode), "completion", "campaign", "admission", "selection \"\xc3\xa9\""};
  return written(r, "seed");
}

// The first seed has no sequence mode and the others do; the weights length runs from 1 up to the
// named maximum. All three use one directory in turn, which works because each call returns the
// bytes it read.
std::vector<Bytes> seeds() {
  return {seed(std::nullopt, "ptq", 4096), seed("dynamic-cache-v1", "refined", kOnnxManifestMaxWeightsBytes),
          seed("dynamic-cache-v1", "qat-hard", 1)};
}

// Raw strings keep the JSON quotes as part of each token. The last entry is the written-out
// escape, backslash and all, not a zero byte.
constexpr std::string_view kDictionary[] = {
    R"("schema")", R"("sequence_mode")", R"("language")", R"("mtp")", R"("weights")", R"("identity")",
    R"("conversion")", R"("file")", R"("blake3")", R"("bytes")", R"("source_model_id")", R"("tokenizer_id")",
    R"("recipe_id")", R"("package_id")", R"("converted_coverage_id")", R"("deferred_coverage_id")", R"("mode")",
    R"("completion_id")", R"("campaign_id")", R"("admission_id")", R"("selection_id")",
    R"("quarvel-qwen35-onnx-bundle-v1")", R"("quarvel-qwen35-onnx-bundle-v2")", R"("dynamic-cache-v1")",
    R"("language.onnx")", R"("mtp.onnx")", R"("weights.bin")", R"("ptq")", R"("refined")", R"("qat-hard")", "null",
    "68719476736", "68719476737", "0", R"("\u0000")",
};

}  // namespace

const Target& the_target() {
  static const Target target{.name = "onnx_manifest", .run = run, .seeds = seeds, .dictionary = kDictionary};
  return target;
}

}  // namespace quarvel::fuzz
