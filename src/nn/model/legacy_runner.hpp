// Runs the legacy GGUF ternary model on the host: the token rows, every decoder layer with
// its own key/value cache, the output norm and head on the last token; and greedy decoding
// over it. A failed pass leaves every cache exactly as it was.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "backend/backend.hpp"
#include "format/gguf.hpp"
#include "nn/kv_cache.hpp"
#include "nn/legacy_config.hpp"
#include "nn/model/legacy_weights.hpp"
#include "nn/nn_error.hpp"
#include "platform/result.hpp"
#include "runtime/registry.hpp"

namespace quarvel {

// The first entry named "cpu", initialised; NoExecutionBackend when there is none, and its
// initialisation failure as Backend.
Result<std::unique_ptr<TernaryBackend>, NnError> find_cpu_backend(std::span<const BackendEntry> entries);

class ModelRunner {
 public:
  // Parses the file, initialises the registry's "cpu" backend and loads the model.
  static Result<ModelRunner, NnError> load_cpu(std::span<const std::uint8_t> bytes);
  // The backend is the one every projection uploads into; it is released on failure.
  static Result<ModelRunner, NnError> load(const GgufFile& file, std::span<const std::uint8_t> bytes,
                                           std::unique_ptr<TernaryBackend> backend);
  static Result<ModelRunner, NnError> try_from_weights(ModelConfig config, ModelWeights weights,
                                                       std::unique_ptr<TernaryBackend> backend);

  // Logits of the last token; tokens and positions of equal length, at least one.
  Result<std::vector<float>, NnError> forward_inner(std::span<const std::uint32_t> tokens,
                                                    std::span<const std::uint64_t> positions);

  // A fresh sequence: the prompt as one prefill, then up to max_new_tokens greedy tokens,
  // each fed back at the next position. eos ends the call and is not returned.
  Result<std::vector<std::uint32_t>, NnError> generate(std::span<const std::uint32_t> prompt,
                                                       std::uint64_t max_new_tokens, std::uint32_t eos);

  const ModelConfig& config() const { return config_; }
  const ModelWeights& weights() const { return weights_; }
  std::span<const KvCache> caches() const { return caches_; }

 private:
  ModelRunner(std::unique_ptr<TernaryBackend> backend, ModelWeights weights, ModelConfig config,
              std::vector<KvCache> caches)
      : backend_(std::move(backend)), weights_(std::move(weights)), config_(std::move(config)),
        caches_(std::move(caches)) {}

  Result<std::vector<float>, NnError> run_layers(std::span<const std::uint32_t> tokens,
                                                 std::span<const std::uint64_t> positions);

  // Declared first so it outlives the buffers the projections uploaded into it.
  std::unique_ptr<TernaryBackend> backend_;
  ModelWeights weights_;
  ModelConfig config_;
  std::vector<KvCache> caches_;
};

// Index of the largest logit, NaN skipped, the last of equal maxima; 0 when all are NaN.
std::uint32_t greedy_token(std::span<const float> logits);

}  // namespace quarvel
