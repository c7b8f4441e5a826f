// Runs the host Qwen 3.5 text runner on weights written by a Python test and prints what it
// produced as JSON, so the test can hold it against transformers.
//
//   qwen35_runner_driver DIR
//
// DIR holds config.json, weights.safetensors and script.txt. Each matrix NAME is stored as
// NAME.trits (F32 values -1, 0, +1, row-major) and NAME.scales (F16, one per 64 weights);
// every other tensor as F32. script.txt has the lines "prompt t...", "decode t..." (one call
// per token) and "greedy N". Output: {"steps": [{"position_start", "hidden", "logits"}...],
// "greedy": [N tokens]}; a failure prints {"error": text} and exits 1.
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "../cpp/nn/packed_source_fake.hpp"
#include "../cpp/support/file_contents.hpp"
#include "cpu/cpu_backend.hpp"
#include "format/safetensors.hpp"
#include "nn/model/qwen35_text_runner.hpp"
#include "nn/model/qwen35_weights.hpp"
#include "platform/fs.hpp"
#include "platform/half.hpp"
#include "platform/text.hpp"

namespace quarvel {
namespace {

// Weights that share one scale. It has to divide the tile size of 256 used below, where 256 / 64
// gives 4 scales per tile.
constexpr std::uint64_t kGroup = 64;

// Serves the model loader from memory, by exact name and exact shape. A name that is absent and a
// shape that differs are separate errors, so a mismatch between the config and the test's file
// shows up while loading and not as wrong numbers later. Vectors are handed out as copies, while
// matrices are shared.
class FileWeights final : public Qwen35HfTensorSource {
 public:
  std::map<std::string, std::pair<std::vector<std::uint64_t>, std::vector<float>>> vectors;
  std::map<std::string, std::shared_ptr<const HostDravV2Linear>> matrices;

  Result<std::vector<float>, NnError> tensor_f32_exact(std::string_view name,
                                                       std::span<const std::uint64_t> shape) override {
    const auto it = vectors.find(std::string(name));
    if (it == vectors.end()) return unexpected(NnError::missing_tensor(std::string(name)));
    // The form with four iterators also compares the lengths, so a stored shape of {8} does not
    // match a request for {8, 1}.
    if (!std::equal(shape.begin(), shape.end(), it->second.first.begin(), it->second.first.end())) {
      return unexpected(NnError::invalid_artifact(fmt::format("tensor `{}` has another shape", name)));
    }
    return it->second.second;
  }
  Result<Projection, NnError> projection_exact(std::string_view name, std::uint64_t rows, std::uint64_t cols) override {
    QV_ASSIGN_OR_RETURN(auto m, matrix(name, rows, cols));
    return Projection(std::move(m));
  }
  Result<TokenEmbedding, NnError> token_embedding_exact(std::string_view name, std::uint64_t vocab,
                                                        std::uint64_t hidden) override {
    QV_ASSIGN_OR_RETURN(auto m, matrix(name, vocab, hidden));
    return TokenEmbedding::packaged(std::move(m));
  }

 private:
  // Common lookup for projections and embeddings. Both get a pointer to the same immutable matrix,
  // so a name requested in both roles is not duplicated.
  Result<std::shared_ptr<const HostDravV2Linear>, NnError> matrix(std::string_view name, std::uint64_t rows,
                                                                  std::uint64_t cols) {
    const auto it = matrices.find(std::string(name));
    if (it == matrices.end()) return unexpected(NnError::missing_tensor(std::string(name)));
    if (it->second->rows() != rows || it->second->cols() != cols) {
      return unexpected(NnError::invalid_artifact(fmt::format("matrix `{}` has another shape", name)));
    }
    return it->second;
  }
};

// One plane per tile: weight q is trits[q] × scales[q / 64].
Result<std::shared_ptr<const HostDravV2Linear>, NnError> packaged(const std::string& name, std::uint64_t rows,
                                                                  std::uint64_t cols, const std::vector<float>& trits,
                                                                  const std::vector<float>& scales) {
  testing::TestTensor t{name, {rows, cols}, kGroup, DravV2Transform::none(), {}};
  const std::uint64_t count = rows * cols;
  // The loops below index both arrays without further checks, so the lengths must match exactly
  // here. The last group may be partial: 300 weights need 5 scales, the fifth covering the final
  // 44.
  if (trits.size() != count || scales.size() != testing::ceil_div(count, kGroup)) {
    return unexpected(NnError::invalid_artifact(fmt::format("matrix `{}` has trits or scales of another length", name)));
  }
  // Tile t starts at trit t * 256 and at scale t * 4. With 300 weights, tile 1 starts at trit 256
  // and reads scale 4. A matrix without weights gets no tiles.
  for (std::uint64_t tile = 0; tile * 256 < count; ++tile) {
    const std::uint64_t len = t.tile_len(tile);
    testing::TestPlane p;
    for (std::uint64_t i = 0; i < len; ++i) p.trits.push_back(static_cast<Trit>(trits[tile * 256 + i]));
    for (std::uint64_t g = 0; g < testing::ceil_div(len, kGroup); ++g) {
      // The scales were widened to float when the file was read. Values that were stored as F16
      // return to the same half-precision bits here, so nothing is lost on the way.
      p.scales.push_back(f32_to_f16_bits(scales[tile * (256 / kGroup) + g]));
    }
    t.tiles.push_back({std::move(p)});
  }
  // The matrix is built by reading it back through a packed source instead of being filled in
  // directly, so it goes through from_reader like a packaged tensor.
  testing::FakePackedSource source(DravV2Codec::D2);
  source.add(std::move(t));
  QV_ASSIGN_OR_RETURN(HostDravV2Linear linear, HostDravV2Linear::from_reader(source, name));
  return std::make_shared<const HostDravV2Linear>(std::move(linear));
}

Result<FileWeights, NnError> read_weights(const std::string& path) {
  auto file = open_read(path, Follow::Links);
  if (!file) return unexpected(NnError::invalid_artifact(file.error().message()));
  auto reader = SafeTensorsReader::from_file(std::move(*file));
  if (!reader) return unexpected(NnError::invalid_artifact(reader.error().message()));
  FileWeights weights;
  std::map<std::string, std::vector<float>> values;
  // All values are loaded before any matrix is assembled, because a matrix needs two entries and
  // its scales may be listed after its trits.
  for (const auto& [name, raw] : reader->tensors()) {
    auto v = reader->tensor_f32(name);
    if (!v) return unexpected(NnError::invalid_artifact(v.error().message()));
    values[name] = std::move(*v);
  }
  for (const auto& [name, raw] : reader->tensors()) {
    // Scales are picked up by name when their .trits entry is reached, so they must not be stored
    // as vectors as well.
    if (name.ends_with(".scales")) continue;
    if (name.ends_with(".trits")) {
      if (raw.shape.size() != 2) return unexpected(NnError::invalid_artifact(fmt::format("`{}` is not a matrix", name)));
      // Drops the 6 characters of ".trits", so "a.b.trits" is stored as "a.b", the name the loader
      // asks for.
      const std::string base = name.substr(0, name.size() - 6);
      // If the scales entry is absent, the map lookup yields an empty vector, which the length
      // check in packaged rejects for any matrix that has weights.
      QV_ASSIGN_OR_RETURN(auto m, packaged(base, raw.shape[0], raw.shape[1], values[name], values[base + ".scales"]));
      weights.matrices[base] = std::move(m);
    } else {
      weights.vectors[name] = {raw.shape, std::move(values[name])};
    }
  }
  return weights;
}

std::string floats(std::span<const float> v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) out += fmt::format("{}{}", i ? ", " : "", v[i]);
  return out + "]";
}

std::string step_json(const Qwen35TextOutput& out) {
  return fmt::format("{{\"position_start\": {}, \"hidden\": {}, \"logits\": {}}}", out.position_start,
                     floats(out.final_hidden_states), floats(out.last_logits));
}

// The strict comparison keeps the lowest index on a tie: {1, 3, 3} gives 1. Empty input gives 0.
std::uint32_t argmax(std::span<const float> v) {
  std::size_t best = 0;
  for (std::size_t i = 1; i < v.size(); ++i) {
    if (v[i] > v[best]) best = i;
  }
  return static_cast<std::uint32_t>(best);
}

Result<std::string, NnError> run(const std::string& dir) {
  QV_ASSIGN_OR_RETURN(Qwen35CheckpointConfig config,
                      Qwen35CheckpointConfig::from_hf_config(testing::read_text_file(join_path(dir, "config.json"))));
  QV_ASSIGN_OR_RETURN(FileWeights source, read_weights(join_path(dir, "weights.safetensors")));
  QV_ASSIGN_OR_RETURN(Qwen35TextWeights weights, load_language_weights(source, config.text));
  QV_ASSIGN_OR_RETURN(Qwen35TextRunner runner,
                      Qwen35TextRunner::create(config.text, std::move(weights), std::make_unique<CpuBackend>()));

  std::vector<std::uint32_t> prompt, decode;
  std::uint64_t greedy = 0;
  std::ifstream script(join_path(dir, "script.txt"));
  for (std::string line; std::getline(script, line);) {
    std::istringstream words(line);
    std::string key;
    words >> key;
    std::uint64_t v;
    // Reading stops at the end of the line or at the first word that is not a number. Repeated
    // "prompt" or "decode" lines append their tokens, a later "greedy" replaces the earlier count,
    // and lines with another key have no effect.
    while (words >> v) {
      if (key == "prompt") prompt.push_back(static_cast<std::uint32_t>(v));
      if (key == "decode") decode.push_back(static_cast<std::uint32_t>(v));
      if (key == "greedy") greedy = v;
    }
  }

  std::string steps;
  QV_ASSIGN_OR_RETURN(Qwen35TextCache cache, runner.new_cache(runner.max_position_embeddings()));
  // The whole prompt goes through in one call and forms the first step. It is always present,
  // which is why each decode step below can put its comma in front.
  QV_ASSIGN_OR_RETURN(Qwen35TextOutput first, runner.forward(prompt, cache));
  steps += step_json(first);
  // The tokens run one by one against the cache the prompt filled, so this tests incremental
  // decoding. Three decode tokens give four steps in all.
  for (const std::uint32_t t : decode) {
    const std::uint32_t one[] = {t};
    QV_ASSIGN_OR_RETURN(Qwen35TextOutput out, runner.forward(one, cache));
    steps += ", " + step_json(out);
  }

  // Greedy decoding starts again from the prompt with a new cache, because the first one already
  // contains the scripted decode tokens and would change the choices.
  QV_ASSIGN_OR_RETURN(Qwen35TextCache greedy_cache, runner.new_cache(runner.max_position_embeddings()));
  QV_ASSIGN_OR_RETURN(Qwen35TextOutput out, runner.forward(prompt, greedy_cache));
  std::string chosen;
  for (std::uint64_t i = 0; i < greedy; ++i) {
    const std::uint32_t next[] = {argmax(out.last_logits)};
    chosen += fmt::format("{}{}", i ? ", " : "", next[0]);
    // The last token needs no further forward pass, since its logits would not be used. For greedy
    // = 3 the choices come from the prompt's output and two more passes. For greedy = 0 the loop
    // does not run and the list stays empty.
    if (i + 1 == greedy) break;
    QV_ASSIGN_OR_RETURN(out, runner.forward(next, greedy_cache));
  }
  return fmt::format("{{\"steps\": [{}], \"greedy\": [{}]}}\n", steps, chosen);
}

}  // namespace
}  // namespace quarvel

int main(int argc, char** argv) {
  // Misuse is kept apart from a failed run: it prints usage on standard error and exits with 2,
  // while a failed run leaves JSON on standard output, where the test reads its results.
  if (argc != 2) {
    std::fputs("usage: qwen35_runner_driver DIR\n", stderr);
    return 2;
  }
  auto out = quarvel::run(argv[1]);
  if (!out) {
    std::fputs(fmt::format("{{\"error\": {}}}\n", quarvel::debug_quote(out.error().message())).c_str(), stdout);
    return 1;
  }
  std::fputs(out->c_str(), stdout);
  return 0;
}
