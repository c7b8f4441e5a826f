// Admits one profile of a bundle a Python test wrote and prints the admission as JSON.
//
//   bundle_admission_driver DIR PROFILE PIN_CONFIG
//
// PIN_CONFIG is the config.json of the geometry to admit (the shipped revision stays the
// pin's revision), so that small bundles run every check. Output: the admission's fields,
// or {"error": display text, "kind": variant index}; the exit status is 0 either way.
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "../cpp/support/file_contents.hpp"
#include "nn/model/bundle_admission.hpp"
#include "platform/text.hpp"

int main(int argc, char** argv) {
  using namespace quarvel;
  if (argc != 4) {
    std::fputs("usage: bundle_admission_driver DIR PROFILE PIN_CONFIG\n", stderr);
    return 2;
  }
  auto pinned = Qwen35CheckpointConfig::from_hf_config(testing::read_text_file(argv[3]));
  if (!pinned) {
    std::fputs(pinned.error().message().c_str(), stderr);
    return 2;
  }
  const Qwen35Pin pin{std::string(kQwen36PinnedRevision), std::move(*pinned)};
  auto a = Qwen35DravV2BundleAdmission::admit(argv[1], argv[2], pin);
  if (!a) {
    std::fputs(fmt::format("{{\"error\": {}, \"kind\": {}}}\n", debug_quote(a.error().message()),
                           static_cast<int>(a.error().kind))
                   .c_str(),
               stdout);
    return 0;
  }
  const Qwen35BundleIdentity& id = a->identity;
  std::fputs(fmt::format("{{\"manifest_package_id\": \"{}\", \"profile\": \"{}\", \"package_file\": \"{}\", "
                         "\"preserved_file\": \"{}\", \"source_revision\": \"{}\", \"config_package_id\": \"{}\", "
                         "\"package_id\": \"{}\", \"preserved_package_id\": \"{}\", \"matrix_tensors\": {}, "
                         "\"preserved_tensors\": {}, \"serialized_bytes\": {}, \"preserved_serialized_bytes\": {}, "
                         "\"drav_resident_bytes\": {}, \"preserved_fp32_bytes\": {}, \"codec\": \"{}\"}}\n",
                         id.manifest_package_id, id.profile, a->package_file, a->preserved_file, id.source_revision,
                         id.config_package_id, id.package_id, id.preserved_package_id, id.matrix_tensors,
                         id.preserved_tensors, id.serialized_bytes, id.preserved_serialized_bytes,
                         id.drav_resident_bytes, id.preserved_fp32_bytes, packing_text(id.codec))
                 .c_str(),
             stdout);
  return 0;
}
