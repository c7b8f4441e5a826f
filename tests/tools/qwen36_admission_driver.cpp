// Lets Python tests hold the coverage policy and the campaign preflight against b3sum,
// blake3, struct, safetensors and transformers:
//   qwen36_admission_driver constants            -> "tensors N", "bytes N", "digest HEX", then per
//                                                   summary bucket "NAME TENSORS COEFFICIENTS"
//   qwen36_admission_driver policy OUT           -> the pinned manifest's policy bytes into OUT;
//                                                   prints "digest HEX" (its policy digest)
//   qwen36_admission_driver kinds                -> "L DeltaNet|FullAttention" for every layer L the
//                                                   contract knows, as validate_entry decides it
//   qwen36_admission_driver coverage DIR         -> "name<TAB>dtype<TAB>d0,d1,.." per tensor of the
//                                                   opened checkpoint, then "ok" or "error: ..."
//   qwen36_admission_driver preflight DIR REV    -> "ok" or "error: ..."
//   qwen36_admission_driver admit-proof WORK     -> admits the fixture proof of the pinned contract
//                                                   (no content pass): "proof_id ID", "manifest ID",
//                                                   "bytes N", "path P", or "error: ..."
//   qwen36_admission_driver visit DIR NAME CHUNK OUT [SHARD OFFSET]
//                                                -> verifies the checkpoint, then (with SHARD and
//                                                   OFFSET) flips the byte there, and streams the
//                                                   tensor as the admitted source does into OUT:
//                                                   "bytes N", "largest M", then "ok" or "error: ..."
// Exit status 0 unless the command line is wrong.
#include <algorithm>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "../cpp/conversion/qwen36_proof_fixture.hpp"
#include "../cpp/support/hex.hpp"
#include "store/qwen36_preflight/qwen36_preflight.hpp"
#include "store/qwen36_source_admission/qwen36_admitted_source.hpp"
#include "platform/text.hpp"
#include "format/qwen35_coverage/qwen35_coverage.hpp"

namespace {

using namespace quarvel;

std::string dims(std::span<const std::uint64_t> shape) { return fmt::format("{}", fmt::join(shape, ",")); }

using testing::hex;

int constants() {
  std::cout << "tensors " << kQwen36FrozenTensorCount << "\nbytes " << kQwen36FrozenMetadataBytes << "\ndigest "
            << hex(kQwen36FrozenMetadataDigest) << "\n";
  const auto& s = kQwen36FrozenSummary;
  const std::pair<const char*, Qwen35CoverageTotals> buckets[] = {
      {"total", s.total},         {"language", s.language},
      {"mtp", s.mtp},             {"vision", s.vision},
      {"included", s.included},   {"additive_ternary", s.additive_ternary},
      {"preserve_source", s.preserve_source}, {"excluded_future_vision", s.excluded_future_vision},
  };
  for (const auto& [name, t] : buckets) std::cout << name << " " << t.tensors << " " << t.coefficients << "\n";
  return 0;
}

int policy(const char* out) {
  const auto manifest = testing::pinned_coverage();
  const auto bytes = manifest.canonical_policy_bytes();
  std::ofstream(out, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                             static_cast<std::streamsize>(bytes.size()));
  std::cout << "digest " << hex(manifest.policy_digest()) << "\n";
  return 0;
}

int kinds() {
  const std::vector<std::uint64_t> q_proj = {12288, 5120};
  for (int layer = 0; layer < 256; ++layer) {
    const std::string name = "model.language_model.layers." + std::to_string(layer) + ".self_attn.q_proj.weight";
    const auto entry = validate_entry(name, "BF16", q_proj);
    if (entry) {
      std::cout << layer << " FullAttention\n";
    } else if (entry.error().kind == Qwen35CoverageError::Kind::LayerKindConflict) {
      std::cout << layer << " " << qwen35_layer_kind_name(entry.error().layer_kind) << "\n";
    }
  }
  return 0;
}

int coverage(const char* dir) {
  auto source = Qwen35HfSource::open(dir);
  if (!source) {
    std::cout << "error: " << source.error().message() << "\n";
    return 0;
  }
  std::vector<Qwen35TensorMetadataRef> refs;
  for (const auto& m : source->metadata()) {
    std::cout << m.name << "\t" << m.dtype << "\t" << dims(m.shape) << "\n";
    refs.push_back({m.name, m.dtype, m.shape});
  }
  const auto manifest = Qwen35CoverageManifest::from_metadata(kQwen36PinnedRevision, refs);
  std::cout << (manifest ? "ok" : "error: " + manifest.error().message()) << "\n";
  return 0;
}

int preflight(const char* dir, const char* revision) {
  const auto opened = Qwen36CampaignPreflight::open(dir, revision);
  std::cout << (opened ? "ok" : "error: " + opened.error().message()) << "\n";
  return 0;
}

int admit_proof(const char* work) {
  const auto admitted = Qwen36AdmittedSource::admit_proof(testing::pinned_proof(), work);
  if (!admitted) {
    std::cout << "error: " << admitted.error().message() << "\n";
    return 0;
  }
  const auto& r = admitted->receipt;
  std::cout << "proof_id " << r.proof_id.to_string() << "\nmanifest " << r.manifest_content_id.to_string() << "\nbytes " << r.proof_bytes
            << "\npath " << Qwen36AdmittedSource::proof_path(admitted->work_dir, r.manifest_content_id, r.proof_id)
            << "\n";
  return 0;
}

int visit(int argc, char** argv) {
  auto source = Qwen35HfSource::open(argv[2]);
  if (!source) {
    std::cout << "error: " << source.error().message() << "\n";
    return 0;
  }
  auto verified = std::move(*source).verify_semantic_identity();
  if (!verified) {
    std::cout << "error: " << verified.error().message() << "\n";
    return 0;
  }
  if (argc == 8) {
    std::fstream shard(argv[6], std::ios::in | std::ios::out | std::ios::binary);
    const auto at = static_cast<std::streamoff>(std::stoull(argv[7]));
    shard.seekg(at);
    const char byte = static_cast<char>(shard.get() ^ 0x01);
    shard.seekp(at);
    shard.put(byte);
  }
  std::ofstream out(argv[5], std::ios::binary);
  std::size_t largest = 0;
  std::uint64_t bytes = 0;
  const auto handed = Qwen36AdmittedSource::visit_verified_tensor(
      *verified, argv[3], std::stoull(argv[4]), [&](std::span<const std::uint8_t> chunk) -> Result<void, IoError> {
        out.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(chunk.size()));
        largest = std::max(largest, chunk.size());
        bytes += chunk.size();
        return {};
      });
  std::cout << "bytes " << bytes << "\nlargest " << largest << "\n";
  if (handed) {
    std::cout << "ok\n";
  } else {
    const auto& e = handed.error();
    std::cout << "error: " << (e.index() == 0 ? std::get<0>(e).message() : std::get<1>(e).message()) << "\n";
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "constants" && argc == 2) return constants();
  if (command == "policy" && argc == 3) return policy(argv[2]);
  if (command == "kinds" && argc == 2) return kinds();
  if (command == "coverage" && argc == 3) return coverage(argv[2]);
  if (command == "preflight" && argc == 4) return preflight(argv[2], argv[3]);
  if (command == "admit-proof" && argc == 3) return admit_proof(argv[2]);
  if (command == "visit" && (argc == 6 || argc == 8)) return visit(argc, argv);
  std::cerr << "usage: qwen36_admission_driver constants|policy OUT|kinds|coverage DIR|preflight DIR REVISION|"
               "admit-proof WORK|visit DIR NAME CHUNK OUT [SHARD OFFSET]\n";
  return 2;
}
