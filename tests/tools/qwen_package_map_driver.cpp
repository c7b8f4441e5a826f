// Opens the compact profile of a published bundle as the ONNX export does (admission, the
// schema split into specs, the package source over both files, the mapping onto decoder
// layers) and prints what was mapped as one JSON object.
//
//   qwen_package_map_driver DIR [PIN_CONFIG]
//
// Without PIN_CONFIG the shipped pin admits and maps; with it, the config.json of a small
// geometry pins both steps (the revision stays the shipped one). Output: {"layers": kinds
// ("D"/"F") in order, "names": the source's name count, "matrices": {name: [rows,
// columns]}, "vectors": {name: SHA-256 hex of its f32 values, little-endian}}, or
// {"error": display text}; the exit status is 0 either way.
#include <cstdio>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "../cpp/support/file_contents.hpp"
#include "nn/model/bundle_admission.hpp"
#include "onnx/model/qwen35_packed_causal_lm.hpp"
#include "onnx/qwen_package/qwen35_drav_v2_package_source.hpp"
#include "platform/sha256.hpp"
#include "platform/text.hpp"

namespace {

using namespace quarvel;

std::string error_json(std::string_view text) { return fmt::format("{{\"error\": {}}}\n", debug_quote(text)); }

std::string run(const std::string& dir, const Qwen35Pin& pin) {
  auto admitted = Qwen35DravV2BundleAdmission::admit(dir, kCompactProfile, pin);
  if (!admitted) return error_json(admitted.error().message());
  auto schema = qwen35_language_mtp_tensor_schema(admitted->config.text);
  if (!schema) return error_json(schema.error().message());
  Qwen35PackageSourceAdmission a;
  for (const auto& e : *schema) {
    if (e.role == TensorRole::Matrix) {
      a.matrices.push_back({e.name, e.shape[0], e.shape[1]});
    } else {
      a.preserved.push_back({e.name, e.shape});
    }
  }
  a.package_bytes = a.max_package_bytes = admitted->identity.serialized_bytes;
  a.preserved_bytes = a.max_preserved_bytes = admitted->identity.preserved_serialized_bytes;
  a.drav_resident_bytes = a.max_drav_resident_bytes = admitted->identity.drav_resident_bytes;
  a.preserved_fp32_bytes = a.max_preserved_fp32_bytes = admitted->identity.preserved_fp32_bytes;
  auto package = open_read(join_path(dir, admitted->package_file), Follow::NoLinks);
  auto preserved = open_read(join_path(dir, admitted->preserved_file), Follow::NoLinks);
  if (!package || !preserved) return error_json("cannot open the bundle's files");
  auto source = Qwen35DravV2PackageSource::from_files(std::move(*package), std::move(*preserved),
                                                      admitted->identity.package_id,
                                                      admitted->identity.preserved_package_id, a);
  if (!source) return error_json(source.error().message());
  auto shared = std::make_shared<const Qwen35DravV2PackageSource>(std::move(*source));

  auto config = Qwen35ExportConfig::from_checkpoint(admitted->config);
  auto pinned = Qwen35ExportConfig::from_checkpoint(pin.config);
  if (!config || !pinned) return error_json("DeltaNet geometry");
  const std::string m = admitted->identity.manifest_package_id;
  const std::string texts[7] = {admitted->identity.source_model_id + "@" + admitted->identity.source_revision,
                                m + "#hf-tokenizer-assets",
                                "quarvel.d2kf-additive-ptq@1/compact-v1",
                                "source-git:driver",
                                admitted->identity.package_id,
                                m + "#language-mtp",
                                m + "#vision"};
  const OnnxArtifactIdentityV2 identity{texts[0], texts[1], texts[2], texts[3], texts[4], texts[5], texts[6]};
  auto mapped = map_qwen36_27b_packed_causal_lm(shared, *config, identity, *pinned);
  if (!mapped) return error_json(mapped.error().message());

  std::string out = "{\"layers\": [";
  for (std::size_t i = 0; i < mapped->layers.size(); ++i) {
    out += fmt::format("{}\"{}\"", i ? ", " : "",
                       std::holds_alternative<QwenFullAttentionDecoderLayer>(mapped->layers[i]) ? "F" : "D");
  }
  out += fmt::format("], \"names\": {}, \"matrices\": {{", shared->tensor_names().size());
  bool first = true;
  for (const auto& spec : a.matrices) {
    const auto mat = shared->matrix(spec.name);
    out += fmt::format("{}\"{}\": [{}, {}]", first ? "" : ", ", spec.name, mat->rows, mat->columns);
    first = false;
  }
  out += "}, \"vectors\": {";
  first = true;
  for (const auto& spec : a.preserved) {
    const auto values = shared->vector(spec.name);
    const auto digest =
        sha256(std::span(reinterpret_cast<const std::uint8_t*>(values->data()), values->size_bytes()));
    out += fmt::format("{}\"{}\": \"{}\"", first ? "" : ", ", spec.name, hex_lower(digest.data(), digest.size()));
    first = false;
  }
  return out + "}}\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fputs("usage: qwen_package_map_driver DIR [PIN_CONFIG]\n", stderr);
    return 2;
  }
  Qwen35Pin pin = Qwen35Pin::shipped();
  if (argc == 3) {
    auto config = Qwen35CheckpointConfig::from_hf_config(testing::read_text_file(argv[2]));
    if (!config) {
      std::fputs(config.error().message().c_str(), stderr);
      return 2;
    }
    pin.config = std::move(*config);
  }
  std::fputs(run(argv[1], pin).c_str(), stdout);
  return 0;
}
