// Puts the bundle verifier and the operator allow-list in front of bundles and graphs that
// Python builds with the onnx package alone:
//   onnx_verifier_driver verify CASES -> CASES is a JSON array of cases {"language", "mtp",
//       "weights" (paths), "language_blake3", "mtp_blake3", "weights_blake3" (hex),
//       "dynamic" (bool)}. Each case reads both graph files and opens the weights file the
//       way the bundle functions do (bounded, no final symbolic link), verifies through a
//       reader the driver owns, and prints one JSON line: {"error": message} or the facts.
//   onnx_verifier_driver diagnose FILE... -> one JSON line per file: {"error": message} or
//       {"items": [[subject, message, category], ...]}
#include <iostream>
#include <string>
#include <vector>

#include "../cpp/support/file_contents.hpp"
#include "../cpp/support/hex.hpp"
#include "onnx/model/bundle_verifier.hpp"
#include "onnx/model/graph_allow_list.hpp"
#include "platform/json.hpp"
#include "onnx/bundle/onnx_bundle_files.hpp"

namespace {

using namespace quarvel;
using testing::hex;

constexpr std::uint64_t kMaxGraphBytes = 268435456;
constexpr std::uint64_t kMaxWeightsBytes = 68719476736;

std::string text(const json::Object& o, std::string_view key) { return *o.find(key)->as_string(); }

json::Value optional_text(const std::optional<std::string>& s) { return s ? json::Value(*s) : json::Value(nullptr); }

json::Object facts(const VerifiedExternalCausalLmModel& m) {
  json::Object o;
  const auto& id = m.identity;
  json::Object identity;
  identity.set("source_model_id", id.source_model_id);
  identity.set("tokenizer_id", id.tokenizer_id);
  identity.set("recipe_id", id.recipe_id);
  identity.set("quarvel_build_id", id.quarvel_build_id);
  identity.set("package_id", id.package_id);
  identity.set("converted_coverage_id", id.converted_coverage_id);
  identity.set("deferred_coverage_id", id.deferred_coverage_id);
  o.set("identity", std::move(identity));
  o.set("sequence_mode", optional_text(m.sequence_mode));
  o.set("model_blake3", hex(m.model_blake3));
  o.set("weights_blake3", hex(m.weights_blake3));
  o.set("weights_bytes", m.weights_bytes);
  o.set("tokens", m.tokens);
  o.set("past_tokens", m.past_tokens);
  o.set("layers", m.layers);
  return o;
}

// What `verify_paths_with_mode` does before and around the verification.
json::Object verify_case(const json::Object& c) {
  json::Object out;
  const auto fail = [&](std::string message) {
    out.set("error", std::move(message));
    return out;
  };
  ExpectedBundleDigests digests;
  for (const auto& [field, digest] : {std::pair{"language_blake3", &digests.language},
                                      std::pair{"mtp_blake3", &digests.mtp}, std::pair{"weights_blake3", &digests.weights}}) {
    auto parsed = OnnxBundleFiles::parse_digest(text(c, field), field);
    if (!parsed) return fail(parsed.error().message());
    *digest = *parsed;
  }
  auto language = OnnxBundleFiles::read_regular_bounded(text(c, "language"), kMaxGraphBytes, "language graph");
  if (!language) return fail(language.error().message());
  auto mtp = OnnxBundleFiles::read_regular_bounded(text(c, "mtp"), kMaxGraphBytes, "MTP graph");
  if (!mtp) return fail(mtp.error().message());
  auto file = OnnxBundleFiles::open_regular_bounded(text(c, "weights"), kMaxWeightsBytes);
  if (!file) return fail(file.error().message());
  auto reader = ExternalDataReader::from_file(std::move(*file));
  if (!reader) return fail(reader.error().message());
  auto verified = verify_external_qwen35_bundle_with_reader(*language, *mtp, *reader, digests,
                                                            *c.find("dynamic")->as_bool());
  if (!verified) return fail(verified.error().message());
  out.set("language", facts(verified->language));
  out.set("mtp", facts(verified->mtp));
  if (const auto& a = verified->ancestry) {
    json::Object ancestry;
    ancestry.set("mode", a->mode);
    ancestry.set("completion_id", a->completion_id);
    ancestry.set("campaign_id", a->campaign_id);
    ancestry.set("admission_id", a->admission_id);
    ancestry.set("selection_id", a->selection_id);
    out.set("ancestry", std::move(ancestry));
  } else {
    out.set("ancestry", nullptr);
  }
  return out;
}

bool print(const json::Value& v) {
  auto line = json::write(v);
  if (!line) return false;
  std::cout << *line << "\n";
  return true;
}

int verify(const std::string& cases_path) {
  auto cases = json::parse(testing::read_text_file(cases_path));
  if (!cases || !cases->is_array()) return 2;
  for (const json::Value& c : *cases->as_array()) {
    if (!print(verify_case(*c.as_object()))) return 1;
  }
  return 0;
}

int diagnose(const std::vector<std::string>& files) {
  for (const std::string& path : files) {
    const std::string bytes = testing::read_text_file(path);
    auto items = diagnose_unsupported_graph(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    json::Object out;
    if (!items) {
      out.set("error", items.error().message());
    } else {
      json::Array list;
      for (const auto& i : *items) {
        list.push_back(json::Array{i.subject, i.message, static_cast<std::uint64_t>(i.category)});
      }
      out.set("items", std::move(list));
    }
    if (!print(out)) return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "verify") return verify(args[1]);
  if (args.size() >= 2 && args[0] == "diagnose") return diagnose({args.begin() + 1, args.end()});
  std::cerr << "usage: onnx_verifier_driver verify CASES | diagnose FILE...\n";
  return 2;
}
