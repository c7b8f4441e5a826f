/*
 * Loads a GGUF model and generates text from it greedily. Loading builds the configuration, the
 * weights and one KV cache per layer around a single backend that the runner then owns. generate
 * clears the caches, runs the whole prompt as one pass and then feeds back one chosen token at a
 * time; forward_inner checks each pass and run_layers computes it. The caches are the state
 * carried between passes, so a pass that fails cuts them back to their earlier lengths.
 */
#include "nn/model/legacy_runner.hpp"

#include <cmath>
#include <string_view>

#include "nn/layers/scratch.hpp"
#include "nn/ops/rmsnorm.hpp"
#include "platform/alloc.hpp"
#include "platform/checked.hpp"
#include "platform/text.hpp"

namespace quarvel {

// Takes the index of the largest value, the later one on a tie, and skips NaN: [1, 3, NaN, 3]
// gives 3. Empty or all-NaN input gives 0.
std::uint32_t greedy_token(std::span<const float> logits) {
  std::uint32_t best = 0;
  bool found = false;
  float best_value = 0.0f;
  for (std::size_t i = 0; i < logits.size(); ++i) {
    const float v = logits[i];
    if (std::isnan(v)) continue;
    // The found flag lets the first number in whatever its sign; compared with the initial 0.0,
    // logits that are all negative would never be chosen.
    if (!found || v >= best_value) {
      best = static_cast<std::uint32_t>(i);
      best_value = v;
      found = true;
    }
  }
  return best;
}

Result<std::unique_ptr<TernaryBackend>, NnError> find_cpu_backend(std::span<const BackendEntry> entries) {
  for (const auto& entry : entries) {
    if (std::string_view(entry.name) != "cpu") continue;
    auto backend = entry.init();
    // A "cpu" entry that fails to start ends the search with its own error; later entries are not
    // tried.
    if (!backend) return unexpected(NnError::from_backend(std::move(backend.error())));
    return std::move(*backend);
  }
  return unexpected(NnError::no_execution_backend());
}

Result<ModelRunner, NnError> ModelRunner::load_cpu(std::span<const std::uint8_t> bytes) {
  auto file = read_gguf(bytes);
  if (!file) return unexpected(NnError::backend(file.error().message()));
  QV_ASSIGN_OR_RETURN(auto backend, find_cpu_backend(BACKENDS()));
  return load(*file, bytes, std::move(backend));
}

Result<ModelRunner, NnError> ModelRunner::load(const GgufFile& file, std::span<const std::uint8_t> bytes,
                                               std::unique_ptr<TernaryBackend> backend) {
  QV_ASSIGN_OR_RETURN(auto config, ModelConfig::from_gguf(file));
  // The weights are loaded through the same backend that is handed to the runner on the next line,
  // so the move has to come second.
  QV_ASSIGN_OR_RETURN(auto weights, ModelWeights::load(file, bytes, config, *backend));
  return try_from_weights(std::move(config), std::move(weights), std::move(backend));
}

Result<ModelRunner, NnError> ModelRunner::try_from_weights(ModelConfig config, ModelWeights weights,
                                                           std::unique_ptr<TernaryBackend> backend) {
  std::vector<KvCache> caches;
  if (const auto reserved = try_reserve_exact(caches, config.n_layers); !reserved) {
    return unexpected(
        NnError::allocation(format_message("allocate metadata for {} KV caches", config.n_layers), reserved.error()));
  }
  for (std::uint32_t i = 0; i < config.n_layers; ++i) {
    // Each cache is sized for the full context, so n_ctx sets its memory cost whatever the
    // prompt's length.
    QV_ASSIGN_OR_RETURN(auto cache, KvCache::try_new(config.n_ctx, config.n_head_kv, config.head_dim));
    caches.push_back(std::move(cache));
  }
  return ModelRunner(std::move(backend), std::move(weights), std::move(config), std::move(caches));
}

Result<std::vector<float>, NnError> ModelRunner::forward_inner(std::span<const std::uint32_t> tokens,
                                                               std::span<const std::uint64_t> positions) {
  if (tokens.size() != positions.size()) return unexpected(NnError::shape_mismatch(tokens.size(), positions.size()));
  // At least one token: an empty pass has no last token to take logits from.
  if (tokens.empty()) return unexpected(NnError::shape_mismatch(1, 0));
  return run_layers(tokens, positions);
}

Result<std::vector<float>, NnError> ModelRunner::run_layers(std::span<const std::uint32_t> tokens,
                                                            std::span<const std::uint64_t> positions) {
  const std::uint64_t t = tokens.size();
  const std::uint64_t w = config_.n_embd;
  // Widened before multiplying, so the product is formed in 64 bits.
  const std::uint64_t q_width = std::uint64_t{config_.n_head} * config_.head_dim;
  const std::uint64_t kv_width = std::uint64_t{config_.n_head_kv} * config_.head_dim;
  QV_ASSIGN_OR_RETURN(auto x, zeroed_f32(product_or_max(t, w), kScratchPattern, "hidden state"));
  QV_TRY(weights_.token_embedding.gather(tokens, x));
  // The second of two buffers: each layer reads x and writes y, and the swap makes its output the
  // next layer's input. After the loop x holds the last result.
  QV_ASSIGN_OR_RETURN(auto y, zeroed_f32(product_or_max(t, w), kScratchPattern, "hidden state"));
  QV_ASSIGN_OR_RETURN(auto scratch, BlockScratch::create(t, w, q_width, kv_width));

  std::vector<std::uint64_t> checkpoint;
  if (const auto reserved = try_reserve_exact(checkpoint, caches_.size()); !reserved) {
    return unexpected(NnError::allocation("allocate KV checkpoints", reserved.error()));
  }
  // Taken before a layer runs. The failures above this point return without a rollback because no
  // cache has been touched yet.
  for (const auto& cache : caches_) checkpoint.push_back(cache.len());

  // Wrapped in a lambda so that every early return inside it, from a layer, the norm or the output
  // step, reaches the one rollback below.
  const auto pass = [&]() -> Result<std::vector<float>, NnError> {
    for (std::size_t i = 0; i < weights_.layers.size() && i < caches_.size(); ++i) {
      QV_TRY(weights_.layers[i].forward_inner(*backend_, x, positions, caches_[i], config_, y, scratch));
      std::swap(x, y);
    }
    if (weights_.output_norm.size() != w) return unexpected(NnError::shape_mismatch(w, weights_.output_norm.size()));
    std::vector<float> h(w);
    // Only the last token's row is normalised, since only its logits are wanted: with t = 3 and w
    // = 4 the row starts at 8. An empty pass would make t - 1 wrap, which forward_inner rules out.
    QV_TRY(ops::rmsnorm(std::span<const float>(x).subspan((t - 1) * w, w), weights_.output_norm, h, config_.rms_eps));
    if (weights_.output) {
      QV_ASSIGN_OR_RETURN(auto logits, zeroed_f32(weights_.output->rows(), kScratchPattern, "logits"));
      QV_TRY(weights_.output->forward(*backend_, h, 1, logits));
      return logits;
    }
    // Without a separate output matrix, the token embedding also serves to turn the hidden state
    // into logits.
    QV_ASSIGN_OR_RETURN(auto logits, zeroed_f32(weights_.vocab, kScratchPattern, "logits"));
    QV_TRY(weights_.token_embedding.unembed_exact(h, logits));
    return logits;
  };
  auto logits = pass();
  if (!logits) {
    // Layers before the failing one may already have extended their caches; without the cut the
    // layers would disagree on how many tokens they hold.
    for (std::size_t i = 0; i < caches_.size(); ++i) caches_[i].truncate(checkpoint[i]);
  }
  return logits;
}

Result<std::vector<std::uint32_t>, NnError> ModelRunner::generate(std::span<const std::uint32_t> prompt,
                                                                  std::uint64_t max_new_tokens, std::uint32_t eos) {
  // Every call starts afresh at position 0, and an empty prompt still clears the caches.
  for (auto& cache : caches_) cache.reset();
  std::vector<std::uint32_t> emitted;
  if (prompt.empty()) return emitted;
  std::vector<std::uint64_t> positions(prompt.size());
  for (std::size_t i = 0; i < positions.size(); ++i) positions[i] = i;
  QV_ASSIGN_OR_RETURN(auto logits, forward_inner(prompt, positions));
  const std::uint64_t n = prompt.size();
  for (std::uint64_t step = 0; step < max_new_tokens; ++step) {
    if (logits.empty()) return unexpected(NnError::shape_mismatch(1, 0));
    const std::uint32_t token = greedy_token(logits);
    // The end token is neither emitted nor fed back.
    if (token == eos) break;
    emitted.push_back(token);
    const std::uint32_t fed[] = {token};
    // Positions carry on from the prompt: after 5 prompt tokens at 0 to 4, the first generated
    // token is fed at 5.
    const std::uint64_t at[] = {n + step};
    // An error here returns in place of the tokens emitted so far.
    QV_ASSIGN_OR_RETURN(logits, forward_inner(fed, at));
  }
  return emitted;
}

}  // namespace quarvel
