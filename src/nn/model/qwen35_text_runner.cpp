/*
 * Builds and runs the Qwen3.5 text decoder on host f32 buffers. `create` checks the config and
 * every weight before it constructs a runner, and `new_cache` hands out a cache tied to that
 * runner. `forward` first proves the cache, the tokens and the context limit, then allocates its
 * buffers, and only then lets `forward_provisional` touch layer state. DeltaNet caches stage their
 * step while full-attention caches grow at once, so `preflight_commit` checks both kinds before
 * the staged ones are committed and the cursor moves. If the layers or the preflight fail,
 * `abort_and_rollback` returns both kinds to the old cursor.
 */
#include "nn/model/qwen35_text_runner.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include "nn/layers/config_checks.hpp"
#include "nn/layers/scratch.hpp"
#include "nn/ops/rmsnorm.hpp"
#include "platform/alloc.hpp"
#include "platform/checked.hpp"
#include "platform/text.hpp"

namespace quarvel {
namespace {

constexpr std::string_view kOneMode = "Qwen3.5 language projections must use one activation arithmetic mode";
constexpr std::string_view kNonFiniteOutput = "Qwen3.5 text forward produced a non-finite value";

// An empty span counts as finite, which lets `validate_token_table` pass a table whose dense span
// is empty.
bool all_finite(std::span<const float> values) {
  for (const float v : values) {
    if (!is_finite_f32(v)) return false;
  }
  return true;
}

// Full attention closes each group of `interval` layers: with interval 4, layers 3, 7 and 11 are
// full attention and the rest are DeltaNet. The interval must be non-zero because it is a divisor;
// `create` checks that before `validate_schedule` runs.
bool schedule_says_full_attention(std::uint64_t layer, std::uint64_t interval) { return (layer + 1) % interval == 0; }

// Residual addition in place. The loop is bounded by `x` alone, so `b` must hold at least as many
// values.
void add_into(std::span<float> x, std::span<const float> b) {
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = x[i] + b[i];
}

}  // namespace

// The identity is a fresh heap object held by shared pointer, so its address stays the same when
// the runner is moved and existing caches still match. Nothing is validated here; `create` has to
// do that first.
Qwen35TextRunner::Qwen35TextRunner(const Qwen35TextConfig& config, TokenEmbedding embed_tokens,
                                   std::vector<Qwen35TextLayer> layers, std::vector<float> norm, Projection lm_head,
                                   std::unique_ptr<TernaryBackend> backend, ActivationArithmetic mode)
    : embed_tokens_(std::move(embed_tokens)),
      config_(config),
      layers_(std::move(layers)),
      norm_(std::move(norm)),
      lm_head_(std::move(lm_head)),
      identity_(std::make_shared<const RunnerIdentity>()),
      backend_(std::move(backend)),
      hidden_size_(config.hidden_size),
      intermediate_size_(config.intermediate_size),
      vocab_size_(config.vocab_size),
      max_position_embeddings_(config.max_position_embeddings),
      rms_norm_eps_(static_cast<float>(config.rms_norm_eps)),
      activation_mode_(mode) {
  // Records whether at least one layer is a DeltaNet, so that `forward` can refuse a multi-token
  // continuation without looking through the layers on each call.
  for (const Qwen35TextLayer& layer : layers_) {
    if (std::holds_alternative<Qwen35DeltaNet>(layer.mixer)) has_delta_net_ = true;
  }
}

// Requires the explicit layer list and the interval to tell the same story, so code that reads
// either one gets the same layer kinds. The error names the first layer that disagrees.
Result<void, NnError> Qwen35TextRunner::validate_schedule(const Qwen35TextConfig& config) {
  for (std::size_t j = 0; j < config.layer_types.size(); ++j) {
    const bool full = config.layer_types[j] == Qwen35LayerType::FullAttention;
    if (full != schedule_says_full_attention(j, config.full_attention_interval)) {
      return unexpected(NnError::hf_config_key(format_message("Qwen3.5 layer {} contradicts full_attention_interval", j)));
    }
  }
  return {};
}

Result<void, NnError> Qwen35TextRunner::validate_token_table(const TokenEmbedding& table, std::uint64_t vocab,
                                                             std::uint64_t hidden) {
  if (table.vocab() != vocab) return unexpected(NnError::shape_mismatch(vocab, table.vocab()));
  if (table.hidden() != hidden) return unexpected(NnError::shape_mismatch(hidden, table.hidden()));
  // A packaged table holds trits and finite scales by construction; only dense values are scanned.
  if (!all_finite(table.dense_values())) {
    return unexpected(NnError::backend("Qwen3.5 token embedding contains a non-finite value"));
  }
  return {};
}

Result<void, NnError> Qwen35TextRunner::validate_projection(const Projection& projection, std::uint64_t rows,
                                                            std::uint64_t cols) {
  return projection.validate_shape(rows, cols);
}

Result<void, NnError> Qwen35TextRunner::validate_finite_projection(const Projection& projection,
                                                                   std::string_view label) {
  auto checked = projection.validate_retained_parameters();
  // Only a Backend error is rewritten to carry the label; other kinds pass through unchanged so
  // the caller still sees their original kind and details.
  if (!checked && checked.error().kind == NnError::Kind::Backend) {
    return unexpected(NnError::backend(format_message("Qwen3.5 {}: {}", label, checked.error().text)));
  }
  return checked;
}

// Length is tested before content, so a wrongly sized vector is reported as a shape mismatch even
// if it also holds a NaN. The norm code later indexes these weights by hidden position and relies
// on this length.
Result<void, NnError> Qwen35TextRunner::validate_finite(std::span<const float> values, std::uint64_t length,
                                                        std::string_view label) {
  if (values.size() != length) return unexpected(NnError::shape_mismatch(length, values.size()));
  if (!all_finite(values)) {
    return unexpected(NnError::backend(format_message("Qwen3.5 {} contains a non-finite value", label)));
  }
  return {};
}

Result<std::vector<float>, NnError> Qwen35TextRunner::zeroed_scratch(std::uint64_t n, std::string_view label) {
  return zeroed_f32(n, "allocate Qwen3.5 {} for {} f32 values", label);
}

Result<Qwen35TextRunner, NnError> Qwen35TextRunner::create(const Qwen35TextConfig& config, Qwen35TextWeights weights,
                                                           std::unique_ptr<TernaryBackend> backend) {
  const std::pair<std::uint64_t, std::string_view> required[] = {
      {config.hidden_size, "hidden_size"},
      {config.intermediate_size, "intermediate_size"},
      {config.vocab_size, "vocab_size"},
      {config.max_position_embeddings, "max_position_embeddings"},
      {config.num_hidden_layers, "num_hidden_layers"},
      {config.full_attention_interval, "full_attention_interval"},
  };
  // Zero sizes are refused first because later steps divide by `hidden_size` and take a remainder
  // by `full_attention_interval`.
  QV_TRY(require_non_zero(required, "Qwen3.5 {} must be non-zero"));
  // The test concerns the f32 value because the constructor narrows epsilon to float: 1e-60 is
  // positive as a double but would become zero as a float, leaving an all-zero row with a division
  // by zero in the norm.
  if (!is_positive_f32_value(config.rms_norm_eps)) {
    return unexpected(NnError::hf_config_key("Qwen3.5 text RMSNorm epsilon must be a finite positive f32 value"));
  }
  // Refuses configurations that the fixed graph below does not compute. The head is a separate
  // projection, so tied embeddings do not fit, and `zero_centred_rms` scales by weight + 1, so no
  // other norm convention would give the right numbers.
  if (config.model_type != "qwen3_5_text" || !config.use_cache || config.tied_embeddings ||
      config.full_attention.norm_weight_semantics != Qwen35NormWeightSemantics::ZeroCenteredOnePlusWeight) {
    return unexpected(NnError::hf_config_key("unsupported Qwen3.5 text graph or normalization semantics"));
  }
  const std::uint64_t layer_count = config.num_hidden_layers;
  // Both lists must have `layer_count` entries before the loop below indexes them with the same
  // `j`.
  if (config.layer_types.size() != layer_count) {
    return unexpected(NnError::shape_mismatch(layer_count, config.layer_types.size()));
  }
  if (weights.layers.size() != layer_count) return unexpected(NnError::shape_mismatch(layer_count, weights.layers.size()));
  QV_TRY(validate_schedule(config));
  const std::uint64_t hidden = config.hidden_size;
  const std::uint64_t vocab = config.vocab_size;
  QV_TRY(validate_token_table(weights.embed_tokens, vocab, hidden));
  QV_TRY(validate_projection(weights.lm_head, vocab, hidden));
  QV_TRY(validate_finite_projection(weights.lm_head, "language head"));
  QV_TRY(validate_finite(weights.norm, hidden, "final norm"));
  // The language head sets the reference mode, and each MLP and mixer must match it. It is read
  // here because the head is moved out at the end.
  const ActivationArithmetic mode = weights.lm_head.activation_arithmetic();

  std::vector<Qwen35TextLayer> layers;
  // Reserving up front turns a failed table allocation into an error result, and the `push_back`
  // calls below then stay within capacity.
  if (auto reserved = try_reserve_exact(layers, layer_count); !reserved) {
    return unexpected(NnError::allocation(
        format_message("allocate Qwen3.5 bound layer table for {} layers", layer_count), reserved.error()));
  }
  for (std::size_t j = 0; j < weights.layers.size(); ++j) {
    Qwen35TextLayerWeights& w = weights.layers[j];
    const bool full = config.layer_types[j] == Qwen35LayerType::FullAttention;
    // The weights must hold the alternative that the schedule names. This has to come before the
    // `std::get` calls below, which would throw on the wrong alternative.
    if (full != std::holds_alternative<Qwen35FullAttentionWeights>(w.mixer)) {
      return unexpected(
          NnError::hf_config_key(format_message("Qwen3.5 layer {} mixer contradicts the configured schedule", j)));
    }
    QV_TRY(validate_finite(w.input_layernorm, hidden, "input norm"));
    QV_TRY(validate_finite(w.post_attention_layernorm, hidden, "post-attention norm"));
    QV_ASSIGN_OR_RETURN(const ActivationArithmetic mlp_mode, w.mlp.validate_for_geometry(hidden, config.intermediate_size));
    if (mlp_mode != mode) return unexpected(NnError::hf_config_key(std::string(kOneMode)));
    // Each branch either fills the optional in place or returns an error, so it holds a value by
    // the time it is dereferenced below.
    std::optional<Qwen35TextMixer> mixer;
    if (full) {
      QV_ASSIGN_OR_RETURN(Qwen35FullAttention attention,
                          Qwen35FullAttention::create(config, std::get<Qwen35FullAttentionWeights>(std::move(w.mixer))));
      mixer.emplace(std::in_place_type<Qwen35FullAttention>, std::move(attention));
    } else {
      QV_ASSIGN_OR_RETURN(Qwen35DeltaNet delta_net,
                          Qwen35DeltaNet::create(config, std::get<Qwen35DeltaNetWeights>(std::move(w.mixer))));
      mixer.emplace(std::in_place_type<Qwen35DeltaNet>, std::move(delta_net));
    }
    const ActivationArithmetic mixer_mode =
        std::visit([](const auto& m) { return m.activation_mode(); }, *mixer);
    if (mixer_mode != mode) return unexpected(NnError::hf_config_key(std::string(kOneMode)));
    // The norms, mixer and MLP are moved rather than copied, so `weights.layers[j]` is spent after
    // this step.
    layers.push_back(Qwen35TextLayer{std::move(w.input_layernorm), std::move(w.post_attention_layernorm),
                                     std::move(*mixer), std::move(w.mlp)});
  }
  return Qwen35TextRunner(config, std::move(weights.embed_tokens), std::move(layers), std::move(weights.norm),
                          std::move(weights.lm_head), std::move(backend), mode);
}

Result<Qwen35TextCache, NnError> Qwen35TextRunner::new_cache(std::uint64_t max_context) const {
  if (max_context == 0 || max_context > max_position_embeddings_) {
    return unexpected(NnError::shape_mismatch(max_position_embeddings_, max_context));
  }
  Qwen35TextCache cache;
  if (auto reserved = try_reserve_exact(cache.layers, layers_.size()); !reserved) {
    return unexpected(NnError::allocation(
        format_message("allocate Qwen3.5 cache layer table for {} layers", layers_.size()), reserved.error()));
  }
  for (const Qwen35TextLayer& layer : layers_) {
    if (const auto* attention = std::get_if<Qwen35FullAttention>(&layer.mixer)) {
      const AttentionSpec& spec = attention->spec();
      // The product itself is discarded; only the overflow answer matters, and it is settled
      // before the layer is asked to build its cache.
      if (!checked_mul(spec.num_kv_heads, spec.head_dim)) {
        return unexpected(NnError::backend("KV-cache row-width multiplication overflow"));
      }
      // The attention layer carries its own position limit, so it is checked in addition to the
      // runner's limit above.
      if (max_context > spec.max_position_embeddings) {
        return unexpected(NnError::shape_mismatch(spec.max_position_embeddings, max_context));
      }
      QV_ASSIGN_OR_RETURN(Qwen35FullAttentionCache c, attention->new_cache(max_context));
      cache.layers.emplace_back(std::in_place_type<Qwen35FullAttentionCache>, std::move(c));
    } else {
      QV_ASSIGN_OR_RETURN(Qwen35DeltaNetCache c, std::get<Qwen35DeltaNet>(layer.mixer).new_cache());
      cache.layers.emplace_back(std::in_place_type<Qwen35DeltaNetCache>, std::move(c));
    }
  }
  // Binds the cache to this runner. The shared reference also keeps the identity alive, so its
  // address cannot be reused by another runner while the cache exists.
  cache.runner = identity_;
  cache.position = 0;
  cache.max_context = max_context;
  return cache;
}

// Normalizes each of the `n` rows by its own root mean square, then scales by weight + 1, so a
// stored weight of 0 means a factor of 1. For the row {3, 4} with zero weights, ss is 25 and the
// mean is 12.5, giving about {0.85, 1.13}. The positive epsilon keeps the divisor above zero for
// an all-zero row. `input` and `output` must each hold n × hidden values.
void Qwen35TextRunner::zero_centred_rms(std::span<const float> input, std::span<const float> weight, std::uint64_t n,
                                        std::span<float> output) const {
  const std::uint64_t h = hidden_size_;
  const float count = static_cast<float>(h);
  for (std::uint64_t t = 0; t < n; ++t) {
    const std::span<const float> row = input.subspan(t * h, h);
    const float ss = ops::sum_squares_canonical(row);
    const float inv = 1.0f / std::sqrt(rms_norm_eps_ + ss / count);
    float* out = output.data() + t * h;
    for (std::uint64_t i = 0; i < h; ++i) out[i] = (row[i] * inv) * (weight[i] + 1.0f);
  }
}

Result<Qwen35TextOutput, NnError> Qwen35TextRunner::forward(std::span<const std::uint32_t> tokens,
                                                            Qwen35TextCache& cache) const {
  // Identity is compared by address, so a cache from another runner is refused even if both were
  // built from equal configs and weights.
  if (cache.runner.get() != identity_.get()) {
    return unexpected(NnError::backend("Qwen3.5 text cache belongs to a different runner"));
  }
  const std::uint64_t n = tokens.size();
  if (n == 0) return unexpected(NnError::shape_mismatch(1, 0));
  if (cache.layers.size() != layers_.size()) {
    return unexpected(NnError::backend("Qwen3.5 text cache layer count is inconsistent"));
  }
  const std::uint64_t cursor = cache.position;
  // Each layer cache must have the right kind and stand exactly at the global cursor, and a
  // DeltaNet cache must have no step left staged. Without this, layers could process the same
  // tokens at different positions.
  for (std::size_t j = 0; j < layers_.size(); ++j) {
    const bool full = std::holds_alternative<Qwen35FullAttention>(layers_[j].mixer);
    bool consistent = false;
    if (const auto* kv = std::get_if<Qwen35FullAttentionCache>(&cache.layers[j])) {
      consistent = full && kv->len() == cursor;
    } else {
      const auto& dn = std::get<Qwen35DeltaNetCache>(cache.layers[j]);
      consistent = !full && !dn.is_staged() && dn.position() == cursor;
    }
    if (!consistent) {
      return unexpected(
          NnError::backend(format_message("Qwen3.5 text cache layer {} is inconsistent with the global cursor", j)));
    }
  }
  // A DeltaNet layer accepts many tokens only from an empty cache: 10 tokens at cursor 0 pass, one
  // token at cursor 10 passes, but two at cursor 10 are refused. A model with only full-attention
  // layers has no such limit.
  if (n > 1 && cursor != 0 && has_delta_net_) {
    return unexpected(NnError::hf_config_key("Qwen3.5 cached DeltaNet continuation must contain exactly one token"));
  }
  // Ids are checked before the embedding lookup, since each one selects a row of a table with
  // `vocab_size` rows.
  for (const std::uint32_t id : tokens) {
    if (id >= vocab_size_) return unexpected(NnError::missing_tensor(format_message("token_embd row {}", id)));
  }
  // The end is exclusive: cursor 5 with 3 tokens gives 8, which fits a `max_context` of 8 but not
  // 7. The checked addition stops a wrapped sum from passing the limit test.
  const auto end = checked_add(cursor, n);
  if (!end) return unexpected(NnError::shape_mismatch(cache.max_context, kU64Max));
  if (*end > cache.max_context) return unexpected(NnError::shape_mismatch(cache.max_context, *end));
  const auto extent = checked_mul(n, hidden_size_);
  if (!extent) return unexpected(NnError::backend("Qwen3.5 hidden-state buffer extent overflow"));

  // These buffers, the position list, the token copy and the embedding lookup all come before the
  // first layer runs. A failure among them can return directly because no layer cache has changed
  // yet.
  QV_ASSIGN_OR_RETURN(std::vector<float> hidden, zeroed_scratch(*extent, "hidden-state buffer"));
  QV_ASSIGN_OR_RETURN(std::vector<float> normalized, zeroed_scratch(*extent, "normalized hidden state"));
  QV_ASSIGN_OR_RETURN(std::vector<float> branch, zeroed_scratch(*extent, "decoder branch output"));
  std::vector<std::uint64_t> positions;
  if (auto reserved = try_reserve_exact(positions, n); !reserved) {
    return unexpected(
        NnError::allocation(format_message("allocate Qwen3.5 position vector for {} tokens", n), reserved.error()));
  }
  for (std::uint64_t p = cursor; p < *end; ++p) positions.push_back(p);
  std::vector<std::uint32_t> token_ids;
  if (auto reserved = try_reserve_exact(token_ids, n); !reserved) {
    return unexpected(NnError::allocation(format_message("allocate Qwen3.5 output token provenance for {} tokens", n),
                                          reserved.error()));
  }
  token_ids.assign(tokens.begin(), tokens.end());
  QV_TRY(embed_tokens_.gather(tokens, hidden));

  auto output = forward_provisional(hidden, normalized, branch, positions, std::move(token_ids), n, cache);
  if (!output) {
    // Some layers may have advanced and others not, so all are reset to the old cursor before the
    // error is returned.
    abort_and_rollback(cache, cursor);
    return unexpected(std::move(output).error());
  }
  if (auto ready = preflight_commit(cache, *end); !ready) {
    abort_and_rollback(cache, cursor);
    return unexpected(std::move(ready).error());
  }
  // Commit starts only after the preflight has passed for all layers. Full-attention caches need
  // no action because their rows are already in place; the cursor moves last.
  for (Qwen35TextLayerCache& layer : cache.layers) {
    if (auto* dn = std::get_if<Qwen35DeltaNetCache>(&layer)) dn->commit_staged();
  }
  cache.position = *end;
  return output;
}

// `x` is the running hidden state, `h` its normalized copy and `b` the output of the current
// branch. Each layer does norm, mixer, add, then norm, MLP, add. `b` is reused without clearing,
// so a mixer or MLP must overwrite its whole extent rather than accumulate into it.
Result<Qwen35TextOutput, NnError> Qwen35TextRunner::forward_provisional(std::span<float> x, std::span<float> h,
                                                                        std::span<float> b,
                                                                        std::span<const std::uint64_t> positions,
                                                                        std::vector<std::uint32_t> token_ids,
                                                                        std::uint64_t n, Qwen35TextCache& cache) const {
  const TernaryBackend& backend = *backend_;
  for (std::size_t j = 0; j < layers_.size(); ++j) {
    const Qwen35TextLayer& layer = layers_[j];
    if (layer.input_layernorm.size() != hidden_size_) {
      return unexpected(NnError::shape_mismatch(hidden_size_, layer.input_layernorm.size()));
    }
    zero_centred_rms(x, layer.input_layernorm, n, h);
    if (const auto* delta_net = std::get_if<Qwen35DeltaNet>(&layer.mixer)) {
      auto* layer_cache = std::get_if<Qwen35DeltaNetCache>(&cache.layers[j]);
      // `forward` has already matched the kinds; this check turns a mismatch into an error that
      // rolls back instead of a null dereference.
      if (layer_cache == nullptr) return unexpected(NnError::backend("Qwen3.5 cache layer kind changed after preflight"));
      QV_TRY(delta_net->forward_staged(*layer_cache, backend, h, n, b));
    } else {
      auto* layer_cache = std::get_if<Qwen35FullAttentionCache>(&cache.layers[j]);
      if (layer_cache == nullptr) return unexpected(NnError::backend("Qwen3.5 cache layer kind changed after preflight"));
      QV_TRY(std::get<Qwen35FullAttention>(layer.mixer).forward(backend, h, positions, *layer_cache, b));
    }
    add_into(x, b);
    if (layer.post_attention_layernorm.size() != hidden_size_) {
      return unexpected(NnError::shape_mismatch(hidden_size_, layer.post_attention_layernorm.size()));
    }
    zero_centred_rms(x, layer.post_attention_layernorm, n, h);
    QV_TRY(layer.mlp.forward(backend, h, n, b));
    add_into(x, b);
  }
  // A separate buffer is used because these rows leave with the output, while `x` belongs to the
  // caller's scratch.
  QV_ASSIGN_OR_RETURN(std::vector<float> final_states, zeroed_scratch(x.size(), "final hidden states"));
  if (norm_.size() != hidden_size_) return unexpected(NnError::shape_mismatch(hidden_size_, norm_.size()));
  zero_centred_rms(x, norm_, n, final_states);
  QV_ASSIGN_OR_RETURN(std::vector<float> logits, zeroed_scratch(vocab_size_, "last-token logits"));
  // The head runs on the last row only. With 3 tokens and a hidden size of 4 the offset is 8, so
  // it reads values 8 to 11.
  const auto last_row = checked_mul(n - 1, hidden_size_);
  if (!last_row) return unexpected(NnError::backend("Qwen3.5 last hidden row extent overflow"));
  QV_TRY(lm_head_.forward(backend, std::span<const float>(final_states).subspan(*last_row, hidden_size_), 1, logits));
  // Runs before anything is committed, so a NaN or infinity makes `forward` roll the cache back
  // rather than keep the step.
  if (!all_finite(final_states) || !all_finite(logits)) {
    return unexpected(NnError::backend(std::string(kNonFiniteOutput)));
  }
  // `cache.position` has not moved yet, so it is the position of the first token in this call.
  return Qwen35TextOutput{std::move(token_ids), std::move(final_states), std::move(logits), identity_,
                          cache.position, hidden_size_};
}

// For cursor 5 and 3 tokens, each full-attention cache must hold 8 rows and each DeltaNet cache
// must be staged at 8. It changes nothing, so the caller can still roll back.
Result<void, NnError> Qwen35TextRunner::preflight_commit(const Qwen35TextCache& cache, std::uint64_t end) const {
  for (std::size_t j = 0; j < cache.layers.size(); ++j) {
    bool reached = false;
    if (const auto* kv = std::get_if<Qwen35FullAttentionCache>(&cache.layers[j])) {
      reached = kv->len() == end;
    } else {
      const auto& dn = std::get<Qwen35DeltaNetCache>(cache.layers[j]);
      reached = dn.staged_position() == end;
    }
    if (!reached) {
      return unexpected(NnError::backend(format_message("Qwen3.5 text layer {} failed global commit preflight", j)));
    }
  }
  return {};
}

void Qwen35TextRunner::abort_and_rollback(Qwen35TextCache& cache, std::uint64_t cursor) {
  for (Qwen35TextLayerCache& layer : cache.layers) {
    if (auto* dn = std::get_if<Qwen35DeltaNetCache>(&layer)) {
      dn->discard_staged();
    } else {
      auto& kv = std::get<Qwen35FullAttentionCache>(layer);
      // A layer that never ran is still at `cursor` and loses nothing. The comparison avoids
      // asking a shorter cache to roll back to rows it does not have.
      if (kv.len() >= cursor) kv.rollback_to(cursor);
    }
  }
}

}  // namespace quarvel
