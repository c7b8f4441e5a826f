// The bundle verifier over a language graph and an MTP graph (input: u32 length of the
// language graph, the language graph, the MTP graph) and a fixed weights.bin, the one the
// seeds' graphs were written with. The graphs are admitted under their own digests, so
// every check behind the digests runs. An accepted bundle holds no unsupported item in
// either graph, is refused in the other mode, and verifies again to the same facts; the
// reader sees the same file after every verification.
#include <string>
#include <vector>

#include "memory_file.hpp"
#include "onnx/bundle_fixture.hpp"
#include "onnx/model/bundle_verifier.hpp"
#include "onnx/model/graph_allow_list.hpp"
#include "support/error_text.hpp"
#include "support/le_bytes.hpp"
#include "target.hpp"

namespace quarvel::fuzz {
namespace {

using testing::error_text;

// The fixture's bundle in both modes over one weights file: the builder writes the same
// weights.bin for either mode.
struct Fixture {
  Bytes weights;
  testing::TinyOnnxBundle dynamic;
  testing::TinyOnnxBundle fixed;
};

const Fixture& fixture() {
  static const Fixture f = [] {
    Fixture out;
    {
      testing::TempDir dir;
      out.dynamic = testing::tiny_bundle(dir, {.dynamic = true});
      out.weights = dir.read("weights.bin");
    }
    testing::TempDir dir;
    out.fixed = testing::tiny_bundle(dir, {.dynamic = false});
    require(dir.read("weights.bin") == out.weights, "both modes write the same weights.bin");
    return out;
  }();
  return f;
}

ExternalDataReader weights_reader() {
  auto reader = ExternalDataReader::from_file(memory_file(fixture().weights));
  require(reader.has_value(), "the fixed weights file opens");
  return std::move(*reader);
}

Result<VerifiedExternalQwen35Bundle, OnnxModelError> verify(ExternalDataReader& reader,
                                                            std::span<const std::uint8_t> language,
                                                            std::span<const std::uint8_t> mtp, bool dynamic) {
  const ExpectedBundleDigests digests{blake3_hash(language), blake3_hash(mtp), reader.digest()};
  return verify_external_qwen35_bundle_with_reader(language, mtp, reader, digests, dynamic);
}

std::string run(std::span<const std::uint8_t> input) {
  if (input.size() < 4) return "short input";
  const std::uint64_t split = static_cast<std::uint64_t>(input[0]) | static_cast<std::uint64_t>(input[1]) << 8 |
                              static_cast<std::uint64_t>(input[2]) << 16 | static_cast<std::uint64_t>(input[3]) << 24;
  if (split > input.size() - 4) return "language length past the input";
  const auto language = input.subspan(4, split);
  const auto mtp = input.subspan(4 + split);
  auto reader = weights_reader();
  const auto dynamic = verify(reader, language, mtp, true);
  const auto fixed = verify(reader, language, mtp, false);
  require(!(dynamic && fixed), "no bundle verifies in both modes");
  const auto& accepted = dynamic ? dynamic : fixed;
  if (!accepted) return error_text(dynamic) + " | " + error_text(fixed);
  for (const auto graph : {language, mtp}) {
    const auto items = diagnose_unsupported_graph(graph);
    require(items && items->empty(), "an accepted graph has no unsupported item");
  }
  require(accepted->language.weights_bytes == fixture().weights.size(), "the verified length is the file's");
  require(accepted->mtp.layers == 1, "an accepted MTP graph has one layer");
  const auto again = verify(reader, language, mtp, dynamic.has_value());
  require(again && *again == *accepted, "a second verification gives the same facts");
  require(reader.verify_unchanged().has_value(), "verification leaves the file as it was");
  return "<ok>";
}

Bytes joined(const testing::TinyOnnxBundle& b) {
  Bytes out(4, 0);
  testing::put_le(out, 0, b.language.size(), 4);
  out.insert(out.end(), b.language.begin(), b.language.end());
  out.insert(out.end(), b.mtp.begin(), b.mtp.end());
  return out;
}

std::vector<Bytes> seeds() { return {joined(fixture().dynamic), joined(fixture().fixed)}; }

constexpr std::string_view kDictionary[] = {
    "quarvel.schema_version", "quarvel.external_data.bytes", "quarvel.layer_schedule", "full_attention",
    "linear_attention", "dynamic-cache-v1", "past_k.0", "present_v.0", "tok_embeddings.packed", "lm_head.scales",
    "QuarvelTernaryMpGemm", "QuarvelKvAttention", "Concat", "offset", "length", "location", "weights.bin",
    "query_tokens", "cache_capacity", "total_tokens", "0.000001", "+64", "064",
};

}  // namespace

const Target& the_target() {
  static const Target target{
      .name = "onnx_bundle_verifier", .run = run, .seeds = seeds, .max_len = 65536, .dictionary = kDictionary};
  return target;
}

}  // namespace quarvel::fuzz
