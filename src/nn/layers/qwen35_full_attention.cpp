/*
 * Computes grouped-query attention whose query projection also carries an output gate, with
 * per-head RMS normalisation, partial rotary positions and a growing key/value cache. The
 * configuration is first bound to a spec of checked widths; weights are validated against it, and
 * the mixer and its caches each keep it. A forward call projects, splits, normalises and rotates,
 * appends the new keys and values, then attends over the cache and projects the gated result.
 * There is no staging: a successful call has already advanced the cache, and a failure after the
 * append rolls it back.
 */
#include "nn/layers/qwen35_full_attention.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <string_view>

#include "nn/layers/config_checks.hpp"
#include "nn/layers/scratch.hpp"
#include "nn/ops/attention.hpp"
#include "nn/ops/rmsnorm.hpp"
#include "nn/ops/rope.hpp"
#include "platform/checked.hpp"
#include "platform/text.hpp"

namespace quarvel {
namespace {

constexpr std::string_view kNonZero = "{} must be non-zero";
constexpr std::string_view kGqaGroups = "full-attention query heads must form integral GQA groups";
constexpr std::string_view kEvenDims = "head_dim and rotary_dim must be even and rotary_dim must not exceed head_dim";
constexpr std::string_view kSemantics = "unsupported Qwen3.5 full-attention numeric semantics";
constexpr std::string_view kRotaryFactor = "partial_rotary_factor disagrees with the bound rotary dimension";
constexpr std::string_view kThetaEps = "RoPE theta and RMSNorm epsilon must be finite positive f32 values";
constexpr std::string_view kMixedModes = "full-attention projections must use one activation arithmetic mode";
constexpr std::string_view kNonFiniteNorms = "Qwen3.5 Q/K norm weights contain a non-finite value";
constexpr std::string_view kForeignCache = "Qwen3.5 full-attention cache belongs to a different mixer";
constexpr std::string_view kScratch = "allocate Qwen3.5 {} scratch for {} f32 values";

}  // namespace

// The two floats are compared by bit pattern, so the match is exact and no tolerance hides a
// different theta or epsilon.
bool operator==(const AttentionSpec& a, const AttentionSpec& b) {
  return a.hidden_size == b.hidden_size && a.num_heads == b.num_heads && a.num_kv_heads == b.num_kv_heads &&
         a.head_dim == b.head_dim && a.query_width == b.query_width && a.kv_width == b.kv_width &&
         a.fused_width == b.fused_width && a.rotary_dim == b.rotary_dim &&
         a.max_position_embeddings == b.max_position_embeddings &&
         std::bit_cast<std::uint32_t>(a.rope_theta) == std::bit_cast<std::uint32_t>(b.rope_theta) &&
         std::bit_cast<std::uint32_t>(a.rms_norm_eps) == std::bit_cast<std::uint32_t>(b.rms_norm_eps);
}

// Non-zero checks come first because the head count is used as a divisor, and the products are
// formed only after the settings have been accepted.
Result<AttentionSpec, NnError> AttentionSpec::bind(const Qwen35TextConfig& config) {
  const auto& fa = config.full_attention;
  const std::pair<std::uint64_t, std::string_view> required[] = {
      {config.hidden_size, "hidden_size"},
      {fa.num_heads, "num_attention_heads"},
      {fa.num_key_value_heads, "num_key_value_heads"},
      {fa.head_dim, "head_dim"},
      {config.rope.rotary_dim, "rotary_dim"},
      {config.max_position_embeddings, "max_position_embeddings"},
  };
  QV_TRY(require_non_zero(required, kNonZero));
  // Each key/value head serves an equal group of query heads: 8 query and 2 key/value heads make
  // groups of 4, while 6 and 4 are refused.
  if (fa.num_heads % fa.num_key_value_heads != 0) return unexpected(NnError::hf_config_key(std::string(kGqaGroups)));
  const std::uint64_t head_dim = fa.head_dim, rotary_dim = config.rope.rotary_dim;
  // Rotary embedding turns coordinates in pairs, so an odd width would leave one without a
  // partner.
  if (rotary_dim > head_dim || head_dim % 2 != 0 || rotary_dim % 2 != 0) {
    return unexpected(NnError::hf_config_key(std::string(kEvenDims)));
  }
  // The forward path adds no bias, applies no dropout, gates with a sigmoid and adds 1 to the norm
  // weights. A configuration asking for anything else would be computed with the wrong formula, so
  // it stops here.
  if (fa.bias || fa.dropout != 0.0 || fa.output_gate != Qwen35OutputGate::Sigmoid ||
      fa.norm_weight_semantics != Qwen35NormWeightSemantics::ZeroCenteredOnePlusWeight || !config.use_cache) {
    return unexpected(NnError::hf_config_key(std::string(kSemantics)));
  }
  const double factor = config.rope.partial_rotary_factor;
  // The comparison is exact, in double: a factor of 0.25 with head_dim 128 needs rotary_dim 32,
  // and 64 is refused. The negated range test also rejects NaN.
  if (!(std::isfinite(factor) && factor > 0.0 && factor <= 1.0) ||
      factor * static_cast<double>(head_dim) != static_cast<double>(rotary_dim)) {
    return unexpected(NnError::hf_config_key(std::string(kRotaryFactor)));
  }
  if (!is_positive_f32_value(config.rope.theta) || !is_positive_f32_value(config.rms_norm_eps)) {
    return unexpected(NnError::hf_config_key(std::string(kThetaEps)));
  }
  AttentionSpec s;
  s.hidden_size = config.hidden_size;
  s.num_heads = fa.num_heads;
  s.num_kv_heads = fa.num_key_value_heads;
  s.head_dim = head_dim;
  // Example: 8 query heads and 2 key/value heads of 64 give widths 512 and 128, and a fused width
  // of 1024 because every query value has a gate value beside it.
  QV_ASSIGN_OR_RETURN(s.query_width, config_width(checked_mul(s.num_heads, head_dim), "query width"));
  QV_ASSIGN_OR_RETURN(s.kv_width, config_width(checked_mul(s.num_kv_heads, head_dim), "key/value width"));
  QV_ASSIGN_OR_RETURN(s.fused_width, config_width(checked_mul(2, s.query_width), "fused query/gate width"));
  s.rotary_dim = rotary_dim;
  s.max_position_embeddings = config.max_position_embeddings;
  s.rope_theta = static_cast<float>(config.rope.theta);
  s.rms_norm_eps = static_cast<float>(config.rms_norm_eps);
  return s;
}

// The spec must come from bind, whose widths are taken as given here. On success the result is the
// arithmetic mode all four projections share.
Result<ActivationArithmetic, NnError> Qwen35FullAttentionWeights::validate_for_spec(const AttentionSpec& spec) const {
  QV_TRY(q_proj.validate_for(spec.fused_width, spec.hidden_size));
  QV_TRY(k_proj.validate_for(spec.kv_width, spec.hidden_size));
  QV_TRY(v_proj.validate_for(spec.kv_width, spec.hidden_size));
  QV_TRY(o_proj.validate_for(spec.hidden_size, spec.query_width));
  QV_ASSIGN_OR_RETURN(const ActivationArithmetic mode,
                      shared_activation_arithmetic(q_proj, {&k_proj, &v_proj, &o_proj}, kMixedModes));
  if (q_norm.size() != spec.head_dim) return unexpected(NnError::shape_mismatch(spec.head_dim, q_norm.size()));
  // q_norm has just been matched to head_dim, so comparing the two lists is enough to fix both
  // lengths.
  if (k_norm.size() != q_norm.size()) return unexpected(NnError::shape_mismatch(q_norm.size(), k_norm.size()));
  if (!std::all_of(q_norm.begin(), q_norm.end(), is_finite_f32) ||
      !std::all_of(k_norm.begin(), k_norm.end(), is_finite_f32)) {
    return unexpected(NnError::backend(std::string(kNonFiniteNorms)));
  }
  return mode;
}

// Runs the same checks as create without consuming the weights, so a caller can test them first.
Result<ActivationArithmetic, NnError> Qwen35FullAttentionWeights::validate_for_config(
    const Qwen35TextConfig& config) const {
  QV_ASSIGN_OR_RETURN(const AttentionSpec spec, AttentionSpec::bind(config));
  return validate_for_spec(spec);
}

Result<Qwen35FullAttention, NnError> Qwen35FullAttention::create(const Qwen35TextConfig& config,
                                                                 Qwen35FullAttentionWeights weights) {
  QV_ASSIGN_OR_RETURN(const AttentionSpec spec, AttentionSpec::bind(config));
  QV_ASSIGN_OR_RETURN(const ActivationArithmetic mode, weights.validate_for_spec(spec));
  return Qwen35FullAttention(std::move(weights), spec, mode);
}

// max_tokens limits how many tokens the cache holds and is separate from max_position_embeddings;
// forward checks the two limits independently.
Result<Qwen35FullAttentionCache, NnError> Qwen35FullAttention::new_cache(std::uint64_t max_tokens) const {
  QV_ASSIGN_OR_RETURN(KvCache kv, KvCache::try_new(max_tokens, spec_.num_kv_heads, spec_.head_dim));
  return Qwen35FullAttentionCache(std::move(kv), identity_, spec_);
}

// The gate is interleaved head by head, not stored as the second half of the row. Two heads of
// width 2 arrive as q0 q0 g0 g0 q1 q1 g1 g1, so cutting the row in the middle would mix queries
// with gates.
void deinterleave_query_gate(std::span<const float> fused, std::span<float> query, std::span<float> gate,
                             std::uint64_t n, std::uint64_t num_heads, std::uint64_t head_dim) {
  const std::uint64_t q_width = num_heads * head_dim;
  for (std::uint64_t t = 0; t < n; ++t) {
    for (std::uint64_t h = 0; h < num_heads; ++h) {
      // For token 1, head 1 of that layout the source offset is 1 × 2 × 4 + 2 × 1 × 2 = 12, and
      // the destination offset is 1 × 4 + 1 × 2 = 6.
      const float* src = fused.data() + t * 2 * q_width + 2 * h * head_dim;
      std::copy(src, src + head_dim, query.begin() + static_cast<std::ptrdiff_t>(t * q_width + h * head_dim));
      std::copy(src + head_dim, src + 2 * head_dim,
                gate.begin() + static_cast<std::ptrdiff_t>(t * q_width + h * head_dim));
    }
  }
}

// Normalises each run of head_dim values in place with the same weights for every run. A tail
// shorter than head_dim is left as it is.
Result<void, NnError> normalize_heads(std::span<float> values, std::span<const float> weight, std::uint64_t head_dim,
                                      float eps) {
  QV_ASSIGN_OR_RETURN(std::vector<float> scratch, zeroed_f32(head_dim, kScratch, "head normalization"));
  // A zero head_dim would keep the loop below from advancing. This return precedes the weight
  // check, so values too short for one head succeed whatever the weight length.
  if (head_dim == 0 || values.size() < head_dim) return {};
  if (weight.size() != head_dim) return unexpected(NnError::shape_mismatch(head_dim, weight.size()));
  const float count = static_cast<float>(head_dim);
  for (std::uint64_t start = 0; start + head_dim <= values.size(); start += head_dim) {
    const auto run = values.subspan(start, head_dim);
    const float ss = ops::sum_squares_canonical(run);
    const float inv = 1.0f / std::sqrt(eps + ss / count);
    // The stored weights are centred on zero, so 0 means a scale of 1. A run of [3, 4] with
    // weights [0, 0.5] has a mean square of 12.5 and becomes about 0.85 and 1.70.
    for (std::uint64_t i = 0; i < head_dim; ++i) scratch[i] = (run[i] * inv) * (weight[i] + 1.0f);
    std::copy(scratch.begin(), scratch.end(), run.begin());
  }
  return {};
}

// The token count comes from positions, one entry per input row. Everything up to the append
// leaves the cache unchanged.
Result<void, NnError> Qwen35FullAttention::forward(const TernaryBackend& backend, std::span<const float> input,
                                                   std::span<const std::uint64_t> positions,
                                                   Qwen35FullAttentionCache& cache, std::span<float> output) const {
  const AttentionSpec& s = spec_;
  if (cache.identity_.get() != identity_.get() || !(cache.spec_ == s)) {
    return unexpected(NnError::backend(std::string(kForeignCache)));
  }
  const std::uint64_t n = positions.size();
  if (n == 0) return unexpected(NnError::shape_mismatch(1, 0));
  const std::uint64_t rows = product_or_max(n, s.hidden_size);
  if (input.size() != rows) return unexpected(NnError::shape_mismatch(rows, input.size()));
  if (output.size() != input.size()) return unexpected(NnError::shape_mismatch(input.size(), output.size()));
  const std::uint64_t past = cache.kv_.len(), capacity = cache.kv_.max_tokens();
  const auto end = checked_add(past, n);
  if (!end) return unexpected(NnError::shape_mismatch(capacity, kU64Max));
  // With capacity 8 and 6 tokens held, 3 more would end at 9 and are refused, while 2 more fill
  // the cache exactly.
  if (*end > capacity) return unexpected(NnError::shape_mismatch(capacity, *end));
  // Positions are the caller's and are not compared with the cache length; only their upper bound
  // is checked.
  for (const std::uint64_t p : positions) {
    if (p >= s.max_position_embeddings) return unexpected(NnError::shape_mismatch(s.max_position_embeddings, p));
  }
  const auto fused_len = checked_mul(n, s.fused_width), query_len = checked_mul(n, s.query_width),
             kv_len = checked_mul(n, s.kv_width);
  if (!fused_len || !query_len || !kv_len) return unexpected(NnError::shape_mismatch(kU64Max, input.size()));

  QV_ASSIGN_OR_RETURN(std::vector<float> fused, zeroed_f32(*fused_len, kScratch, "fused query/gate"));
  QV_ASSIGN_OR_RETURN(std::vector<float> query, zeroed_f32(*query_len, kScratch, "query"));
  QV_ASSIGN_OR_RETURN(std::vector<float> gate, zeroed_f32(*query_len, kScratch, "attention gate"));
  QV_ASSIGN_OR_RETURN(std::vector<float> key, zeroed_f32(*kv_len, kScratch, "key"));
  QV_ASSIGN_OR_RETURN(std::vector<float> value, zeroed_f32(*kv_len, kScratch, "value"));

  QV_TRY(weights_.q_proj.forward(backend, input, n, fused));
  QV_TRY(weights_.k_proj.forward(backend, input, n, key));
  QV_TRY(weights_.v_proj.forward(backend, input, n, value));
  deinterleave_query_gate(fused, query, gate, n, s.num_heads, s.head_dim);
  // Queries and keys are normalised before they are rotated. The values and the gate go through
  // neither step.
  QV_TRY(normalize_heads(query, weights_.q_norm, s.head_dim, s.rms_norm_eps));
  QV_TRY(normalize_heads(key, weights_.k_norm, s.head_dim, s.rms_norm_eps));
  QV_TRY(ops::rope_apply_partial_neox(query, positions, s.num_heads, s.head_dim, s.rotary_dim, s.rope_theta));
  QV_TRY(ops::rope_apply_partial_neox(key, positions, s.num_kv_heads, s.head_dim, s.rotary_dim, s.rope_theta));

  // Allocated before the append, so running out of memory here cannot leave rows in the cache that
  // no output accounts for.
  QV_ASSIGN_OR_RETURN(std::vector<float> attention, zeroed_f32(*query_len, kScratch, "attention output"));
  QV_ASSIGN_OR_RETURN(std::vector<float> projected, zeroed_f32(rows, kScratch, "projected output"));
  // Keys are stored already rotated by their own positions, so later calls use them as they are
  // and rotate only their new rows.
  QV_TRY(cache.kv_.append(key, value, n));
  // past was read before the append, so rolling back to it drops this call's rows and the same
  // tokens can be submitted again.
  if (auto r = attend_and_project(backend, n, past, cache, query, gate, attention, projected); !r) {
    cache.rollback_to(past);
    return r;
  }
  std::copy(projected.begin(), projected.end(), output.begin());
  return {};
}

// Must run after the append, because the queries also attend to keys and values of their own call.
// Both calls that can fail return to the single rollback in forward.
Result<void, NnError> Qwen35FullAttention::attend_and_project(const TernaryBackend& backend, std::uint64_t n,
                                                              std::uint64_t past,
                                                              const Qwen35FullAttentionCache& cache,
                                                              std::span<const float> query,
                                                              std::span<const float> gate, std::span<float> attention,
                                                              std::span<float> projected) const {
  const AttentionSpec& s = spec_;
  const KvCache::View kv = cache.kv_.view();
  // The usual dot-product scaling: a head_dim of 64 gives 0.125.
  const float scale = 1.0f / std::sqrt(static_cast<float>(s.head_dim));
  // past tells the kernel that query row 0 corresponds to cached row past, not to the start of the
  // cache.
  QV_TRY(ops::gqa_attention(query, kv.keys, kv.values, n, kv.len, scale, s.num_heads, s.num_kv_heads, s.head_dim,
                            past, attention));
  // The gate holds raw logits in the same token, head and coordinate order as the attention
  // output, so one index serves both. A logit of 0 halves its value. Gating has to precede o_proj,
  // which mixes the heads.
  for (std::size_t i = 0; i < attention.size(); ++i) {
    attention[i] = attention[i] * (1.0f / (std::exp(-gate[i]) + 1.0f));
  }
  return weights_.o_proj.forward(backend, attention, n, projected);
}

}  // namespace quarvel
