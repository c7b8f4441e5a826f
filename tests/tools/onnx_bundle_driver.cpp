// Puts the ONNX bundle manifest in front of Python's json module:
//   onnx_bundle_driver write-manifest DIR RECEIPT -> writes DIR/quarvel-onnx-manifest.json
//       from the receipt fields in the JSON file RECEIPT (optional ones may be null);
//       prints "ok" or the error
//   onnx_bundle_driver read-manifest DIR -> {"dynamic": bool, "manifest": {...}} as read, or
//       {"error": message}
#include <iostream>
#include <string>
#include <vector>

#include "../cpp/support/file_contents.hpp"
#include "platform/json.hpp"
#include "onnx/bundle/onnx_manifest.hpp"

namespace {

using namespace quarvel;
using testing::read_text_file;

// Carries manifest data between JSON and the C++ manifest types, in one direction per command. The
// write path fills a ManifestReceipt from the receipt and leaves the file to write_manifest; the
// read path loads a published manifest and rebuilds it field by field as JSON. Errors from those
// two library calls are printed and the exit code stays 0, so a caller must look at the text.
// Required receipt fields must be present and hold strings, apart from weights_bytes, which is an
// unsigned number.
std::string text(const json::Object& o, std::string_view key) { return *o.find(key)->as_string(); }

// A missing key and an explicit null both give nullopt, so Python can write None for a field it
// does not set. Any other value must be a string.
std::optional<std::string> optional_text(const json::Object& o, std::string_view key) {
  const json::Value* v = o.find(key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  return *v->as_string();
}

int write(const std::string& dir, const std::string& receipt_path) {
  auto doc = json::parse(read_text_file(receipt_path));
  if (!doc || !doc->is_object()) return 2;
  const json::Object& o = *doc->as_object();
  ManifestReceipt r;
  r.language_blake3 = text(o, "language_blake3");
  r.mtp_blake3 = text(o, "mtp_blake3");
  r.weights_blake3 = text(o, "weights_blake3");
  r.weights_bytes = *o.find("weights_bytes")->as_u64();
  r.sequence_mode = optional_text(o, "sequence_mode");
  // Filled by position, so these six must follow the member order of the identity struct. All are
  // strings, and a swapped pair would still compile.
  r.identity = {text(o, "source_model_id"), text(o, "tokenizer_id"), text(o, "recipe_id"), text(o, "package_id"),
                text(o, "converted_coverage_id"), text(o, "deferred_coverage_id")};
  // The mode decides whether there is a conversion at all: when it is absent or null, the four ids
  // are not looked up and r.conversion stays as constructed. When it is set, all four are
  // required.
  if (const auto mode = optional_text(o, "conversion_mode")) {
    r.conversion = ManifestConversion{*mode, text(o, "completion_id"), text(o, "campaign_id"),
                                      text(o, "admission_id"), text(o, "selection_id")};
  }
  auto w = write_manifest(dir, r);
  std::cout << (w ? std::string("ok") : w.error().message()) << "\n";
  return 0;
}

int read(const std::string& dir) {
  json::Object out;
  auto m = read_published_manifest(dir);
  if (!m) {
    out.set("error", m.error().message());
  } else {
    // Shared by the language and mtp entries, which have the same two fields.
    const auto graph = [](const ManifestGraph& g) {
      json::Object o;
      o.set("file", g.file);
      o.set("blake3", g.blake3);
      return o;
    };
    json::Object weights;
    weights.set("file", m->weights.file);
    weights.set("blake3", m->weights.blake3);
    weights.set("bytes", m->weights.bytes);
    json::Object identity;
    identity.set("source_model_id", m->identity.source_model_id);
    identity.set("tokenizer_id", m->identity.tokenizer_id);
    identity.set("recipe_id", m->identity.recipe_id);
    identity.set("package_id", m->identity.package_id);
    identity.set("converted_coverage_id", m->identity.converted_coverage_id);
    identity.set("deferred_coverage_id", m->identity.deferred_coverage_id);
    json::Object conversion;
    conversion.set("mode", m->conversion.mode);
    conversion.set("completion_id", m->conversion.completion_id);
    conversion.set("campaign_id", m->conversion.campaign_id);
    conversion.set("admission_id", m->conversion.admission_id);
    conversion.set("selection_id", m->conversion.selection_id);
    json::Object manifest;
    manifest.set("schema", m->schema);
    // Left out rather than written as null, so the test can tell an absent mode by the missing
    // key.
    if (m->sequence_mode) manifest.set("sequence_mode", *m->sequence_mode);
    manifest.set("language", graph(m->language));
    manifest.set("mtp", graph(m->mtp));
    manifest.set("weights", std::move(weights));
    manifest.set("identity", std::move(identity));
    manifest.set("conversion", std::move(conversion));
    // Kept beside the manifest object instead of inside it, because it is the library's reading of
    // the sequence mode and not a stored field.
    out.set("dynamic", m->sequence_mode_is_dynamic().value());
    out.set("manifest", std::move(manifest));
  }
  auto text = json::write(out);
  if (!text) return 1;
  std::cout << *text << "\n";
  return 0;
}

}  // namespace

// Exit code 2 stands for wrong usage and also for a receipt that does not parse to a JSON object;
// 1 means the result could not be written as JSON.
int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 3 && args[0] == "write-manifest") return write(args[1], args[2]);
  if (args.size() == 2 && args[0] == "read-manifest") return read(args[1]);
  std::cerr << "usage: onnx_bundle_driver write-manifest DIR RECEIPT | read-manifest DIR\n";
  return 2;
}
