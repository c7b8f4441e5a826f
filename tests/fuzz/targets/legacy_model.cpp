// The legacy model loader over a GGUF file held in memory, then a forward pass and a short
// greedy run of what it accepts. Failures of either are values; the logits of an accepted
// model number the rows of its head, or of its token table when it has none.
#include <string>
#include <vector>

#include "nn/legacy_model_builder.hpp"
#include "nn/model/legacy_runner.hpp"
#include "support/error_text.hpp"
#include "target.hpp"

namespace quarvel::fuzz {
namespace {

using testing::error_text;

std::string run(std::span<const std::uint8_t> input) {
  auto runner = ModelRunner::load_cpu(input);
  if (!runner) return error_text(runner);
  const ModelWeights& w = runner->weights();
  const std::uint32_t tokens[] = {0, static_cast<std::uint32_t>(w.vocab > 1 ? 1 : 0)};
  const std::uint64_t positions[] = {0, 1};
  const auto logits = runner->forward_inner(tokens, positions);
  if (logits) {
    require(logits->size() == (w.output ? w.output->rows() : w.vocab), "one logit per head row");
  }
  for (const auto& cache : runner->caches()) {
    require(cache.len() == (logits ? 2u : 0u), "a pass appends to every cache, a failed one to none");
  }
  (void)runner->generate(tokens, 2, 0xffffffffu);
  return "<ok>";
}

std::vector<Bytes> seeds() {
  using testing::TinyModel;
  std::vector<Bytes> out;
  out.push_back(testing::build_legacy_model({.layers = 1, .vocab = 8}));
  out.push_back(testing::build_legacy_model({.layers = 2, .vocab = 4, .output_rows = 6}));
  out.push_back(testing::build_legacy_model({.layers = 1, .vocab = 4, .projection_type = kGgmlQ2_0}));
  for (const std::uint32_t type : {kGgmlTq1_0, kGgmlTq2_0}) {
    out.push_back(testing::build_legacy_model(
        {.layers = 1, .vocab = 4, .output_rows = 2, .projection_type = type, .embd = 256, .ff = 256}));
  }
  return out;
}

// Without its magic a file is refused before anything else is read.
void fix(Bytes& input) {
  if (input.size() >= 4) std::copy_n("GGUF", 4, input.begin());
}

}  // namespace

const Target& the_target() {
  static const Target target{.name = "legacy_model", .run = run, .seeds = seeds, .fix = fix, .max_len = 262144};
  return target;
}

}  // namespace quarvel::fuzz
