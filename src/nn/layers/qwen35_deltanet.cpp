/*
 * Turns a checked configuration and its weights into a linear-attention mixer and runs it one step
 * at a time. Data flows from four input projections through the convolution, the recurrence and
 * the gated norm into the output projection. What one token leaves for the next lives in the
 * cache, not in the mixer. A step reads the committed buffers, advances the staged ones and sets
 * the staged position last, so a failed step leaves the cache idle. The caller has to commit or
 * discard a staged step before the next one is accepted.
 */
#include "nn/layers/qwen35_deltanet.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <string_view>
#include <utility>

#include "nn/layers/config_checks.hpp"
#include "nn/layers/scratch.hpp"
#include "platform/checked.hpp"
#include "platform/text.hpp"

namespace quarvel {
namespace {

constexpr std::string_view kNonZero = "{} must be non-zero";
constexpr std::string_view kRepeatGroups = "DeltaNet value heads must form integral query/key repeat groups";
constexpr std::string_view kSemantics = "unsupported Qwen3.5 DeltaNet numeric or cache semantics";
constexpr std::string_view kEpsilon = "DeltaNet RMSNorm epsilon must be a finite positive f32 value";
constexpr std::string_view kMixedModes = "DeltaNet projections must use one activation arithmetic mode";
constexpr std::string_view kNonFiniteAux = "Qwen3.5 DeltaNet auxiliary weights contain a non-finite value";
constexpr std::string_view kALogOverflow = "Qwen3.5 DeltaNet A_log exponent overflows fp32";
constexpr std::string_view kAllocate = "allocate Qwen3.5 {} for {} f32 values";
constexpr std::string_view kForeignCache = "Qwen3.5 DeltaNet cache belongs to a different mixer";
constexpr std::string_view kAlreadyStaged = "Qwen3.5 DeltaNet cache already has a staged forward";
constexpr std::string_view kOneToken = "DeltaNet cached continuation must contain exactly one token";

// The L2 normalisation of queries and keys, and the softplus cut-over.
constexpr float kL2Eps = 1e-6f;
// At x = 20 the softplus log(1 + exp(x)) exceeds x by about 2e-9, far below the f32 spacing there
// (about 1.9e-6), so returning x loses nothing. It also avoids exp(x), which overflows f32 near
// 88.7.
constexpr float kSoftplusLinear = 20.0f;

Result<void, NnError> check_len(const std::vector<float>& v, std::uint64_t required) {
  if (v.size() != required) return unexpected(NnError::shape_mismatch(required, v.size()));
  return {};
}

// The logistic function: 0 gives 0.5. For very negative x the exponential becomes infinite and the
// result is 0, not NaN.
inline float sigmoid_reciprocal(float x) { return 1.0f / (std::exp(-x) + 1.0f); }

}  // namespace

// The steps depend on each other: the non-zero checks protect the modulo, the derived widths are
// what the weights are measured against, and the mixer is constructed only when nothing has
// failed.
Result<Qwen35DeltaNet, NnError> Qwen35DeltaNet::create(const Qwen35TextConfig& config, Qwen35DeltaNetWeights weights) {
  const auto& dn = config.delta_net;
  const std::pair<std::uint64_t, std::string_view> required[] = {
      {config.hidden_size, "hidden_size"},
      {config.max_position_embeddings, "max_position_embeddings"},
      {dn.conv_kernel_dim, "linear_conv_kernel_dim"},
      {dn.num_key_heads, "linear_num_key_heads"},
      {dn.num_value_heads, "linear_num_value_heads"},
      {dn.key_head_dim, "linear_key_head_dim"},
      {dn.value_head_dim, "linear_value_head_dim"},
  };
  QV_TRY(require_non_zero(required, kNonZero));
  // recurrent_forward lets value head h read key head h / group. With 8 value and 4 key heads the
  // group is 2 and heads 6 and 7 share key head 3; with 6 and 4 the group would truncate to 1 and
  // head 5 would index a key head that does not exist.
  if (dn.num_value_heads % dn.num_key_heads != 0) {
    return unexpected(NnError::hf_config_key(std::string(kRepeatGroups)));
  }
  // The step has these choices built in: f32 state, a SiLU output gate and norm weights multiplied
  // as they are. Any other setting must be refused here, because nothing later looks at these
  // fields.
  if (dn.state_arithmetic_dtype != Qwen35Dtype::Float32 || dn.output_gate != Qwen35OutputGate::Swish ||
      dn.gated_norm_weight_semantics != Qwen35NormWeightSemantics::UnitCenteredDirectWeight || !config.use_cache) {
    return unexpected(NnError::hf_config_key(std::string(kSemantics)));
  }
  if (!is_positive_f32_value(config.rms_norm_eps)) return unexpected(NnError::hf_config_key(std::string(kEpsilon)));
  const float eps = static_cast<float>(config.rms_norm_eps);

  Qwen35DeltaNetGeometry g;
  g.hidden_size = config.hidden_size;
  g.max_position_embeddings = config.max_position_embeddings;
  g.conv_kernel_dim = dn.conv_kernel_dim;
  g.num_key_heads = dn.num_key_heads;
  g.num_value_heads = dn.num_value_heads;
  g.key_head_dim = dn.key_head_dim;
  g.value_head_dim = dn.value_head_dim;
  // Example: 2 key heads of 4 and 4 value heads of 3 give key_dim 8, value_dim 12 and conv_dim 2 ×
  // 8 + 12 = 28; a kernel of 4 makes a window of 112 values. These products later size buffers and
  // pointer offsets, so each one is overflow-checked.
  QV_ASSIGN_OR_RETURN(g.key_dim, config_width(checked_mul(g.num_key_heads, g.key_head_dim), "query/key width"));
  QV_ASSIGN_OR_RETURN(g.value_dim, config_width(checked_mul(g.num_value_heads, g.value_head_dim), "value width"));
  QV_ASSIGN_OR_RETURN(const std::uint64_t qk, config_width(checked_mul(2, g.key_dim), "query plus key width"));
  QV_ASSIGN_OR_RETURN(g.conv_dim, config_width(checked_add(qk, g.value_dim), "QKV convolution width"));
  QV_ASSIGN_OR_RETURN(g.conv_state_len, config_width(checked_mul(g.conv_dim, g.conv_kernel_dim), "convolution state"));
  QV_ASSIGN_OR_RETURN(const std::uint64_t key_state,
                      config_width(checked_mul(g.num_value_heads, g.key_head_dim), "recurrent key state"));
  // Each value head owns a key_head_dim × value_head_dim matrix, so the count is of value heads
  // even where they share keys: 4 × 4 × 3 = 48 in the example above.
  QV_ASSIGN_OR_RETURN(g.recurrent_state_len,
                      config_width(checked_mul(key_state, g.value_head_dim), "recurrent value state"));
  // Kept as a bit pattern so that the defaulted geometry comparison matches epsilon exactly, as an
  // integer.
  g.rms_norm_eps_bits = std::bit_cast<std::uint32_t>(eps);

  // The output width comes first and the input width second, which is why hidden_size changes
  // sides for out_proj.
  QV_TRY(weights.in_proj_qkv.validate_for(g.conv_dim, g.hidden_size));
  QV_TRY(weights.in_proj_z.validate_for(g.value_dim, g.hidden_size));
  QV_TRY(weights.in_proj_b.validate_for(g.num_value_heads, g.hidden_size));
  QV_TRY(weights.in_proj_a.validate_for(g.num_value_heads, g.hidden_size));
  QV_TRY(weights.out_proj.validate_for(g.hidden_size, g.value_dim));
  QV_ASSIGN_OR_RETURN(const ActivationArithmetic mode,
                      shared_activation_arithmetic(
                          weights.in_proj_qkv,
                          {&weights.in_proj_z, &weights.in_proj_b, &weights.in_proj_a, &weights.out_proj}, kMixedModes));

  QV_TRY(check_len(weights.conv1d, g.conv_state_len));
  QV_TRY(check_len(weights.norm, g.value_head_dim));
  QV_TRY(check_len(weights.dt_bias, g.num_value_heads));
  QV_TRY(check_len(weights.A_log, g.num_value_heads));
  // A NaN in the taps, dt_bias or A_log would reach the recurrent state and stay there for later
  // tokens, so it is caught once here and not per step.
  for (const auto* list : {&weights.conv1d, &weights.norm, &weights.dt_bias, &weights.A_log}) {
    if (!std::all_of(list->begin(), list->end(), is_finite_f32)) {
      return unexpected(NnError::backend(std::string(kNonFiniteAux)));
    }
  }
  // A finite A_log can still overflow: exp(89) is beyond f32. An infinite rate times a softplus
  // that has underflowed to 0 would make the decay NaN.
  for (const float a_log : weights.A_log) {
    if (!std::isfinite(std::exp(a_log))) return unexpected(NnError::backend(std::string(kALogOverflow)));
  }
  return Qwen35DeltaNet(std::move(weights), g, eps, mode);
}

// Both copies are allocated at full length here, so a step can copy into the staged one without
// resizing and a commit needs no allocation.
Result<Qwen35DeltaNetCache, NnError> Qwen35DeltaNet::new_cache() const {
  Qwen35DeltaNetCache cache;
  QV_ASSIGN_OR_RETURN(cache.conv_state_,
                      zeroed_f32(geometry_.conv_state_len, kAllocate, "committed convolution state"));
  QV_ASSIGN_OR_RETURN(cache.staged_conv_state_,
                      zeroed_f32(geometry_.conv_state_len, kAllocate, "staged convolution state"));
  QV_ASSIGN_OR_RETURN(cache.recurrent_state_,
                      zeroed_f32(geometry_.recurrent_state_len, kAllocate, "committed recurrent state"));
  QV_ASSIGN_OR_RETURN(cache.staged_recurrent_state_,
                      zeroed_f32(geometry_.recurrent_state_len, kAllocate, "staged recurrent state"));
  // forward_staged compares this by address, so a cache from a separately created mixer is refused
  // even when the two geometries are equal.
  cache.identity_ = identity_;
  cache.geometry_ = geometry_;
  return cache;
}

// After the exchange the staged buffers hold the previous step's values. That is harmless because
// forward_staged refills them from the committed ones before using them.
void Qwen35DeltaNetCache::commit_staged() {
  if (!staged_position_) return;
  std::swap(conv_state_, staged_conv_state_);
  std::swap(recurrent_state_, staged_recurrent_state_);
  position_ = *staged_position_;
  staged_position_.reset();
}

// Checks, scratch allocation and the input projections all come before the first write to the
// cache, and output is written only after the last call that can fail.
Result<void, NnError> Qwen35DeltaNet::forward_staged(Qwen35DeltaNetCache& cache, const TernaryBackend& backend,
                                                     std::span<const float> input, std::uint64_t n,
                                                     std::span<float> output) const {
  const Qwen35DeltaNetGeometry& g = geometry_;
  if (cache.identity_.get() != identity_.get() || cache.geometry_ != g) {
    return unexpected(NnError::backend(std::string(kForeignCache)));
  }
  // Running again would restart from the committed state and overwrite the pending result.
  if (cache.staged_position_) return unexpected(NnError::backend(std::string(kAlreadyStaged)));
  if (n == 0) return unexpected(NnError::shape_mismatch(1, 0));
  if (cache.position_ > 0 && n != 1) return unexpected(NnError::hf_config_key(std::string(kOneToken)));
  // The end may equal the limit: with a limit of 8, position 7 and one token end at 8 and pass,
  // while the next token would end at 9 and is refused.
  const auto end = checked_add(cache.position_, n);
  if (!end) return unexpected(NnError::shape_mismatch(g.max_position_embeddings, kU64Max));
  if (*end > g.max_position_embeddings) return unexpected(NnError::shape_mismatch(g.max_position_embeddings, *end));
  const auto rows = checked_mul(n, g.hidden_size);
  if (!rows) return unexpected(NnError::shape_mismatch(kU64Max, input.size()));
  if (input.size() != *rows) return unexpected(NnError::shape_mismatch(*rows, input.size()));
  if (output.size() != *rows) return unexpected(NnError::shape_mismatch(*rows, output.size()));
  // A wrapped product would allocate a short buffer that the loops below then overrun.
  const auto qkv_len = checked_mul(n, g.conv_dim), value_len = checked_mul(n, g.value_dim),
             head_len = checked_mul(n, g.num_value_heads);
  if (!qkv_len || !value_len || !head_len) return unexpected(NnError::shape_mismatch(kU64Max, input.size()));

  QV_ASSIGN_OR_RETURN(std::vector<float> raw_qkv, zeroed_f32(*qkv_len, kAllocate, "raw QKV projection"));
  QV_ASSIGN_OR_RETURN(std::vector<float> z, zeroed_f32(*value_len, kAllocate, "DeltaNet output gate"));
  QV_ASSIGN_OR_RETURN(std::vector<float> b, zeroed_f32(*head_len, kAllocate, "DeltaNet beta logits"));
  QV_ASSIGN_OR_RETURN(std::vector<float> a, zeroed_f32(*head_len, kAllocate, "DeltaNet decay logits"));
  QV_ASSIGN_OR_RETURN(std::vector<float> convolved, zeroed_f32(*qkv_len, kAllocate, "convolved QKV"));
  QV_ASSIGN_OR_RETURN(std::vector<float> recurrent, zeroed_f32(*value_len, kAllocate, "DeltaNet recurrent output"));
  QV_ASSIGN_OR_RETURN(std::vector<float> gated, zeroed_f32(*value_len, kAllocate, "gated RMSNorm output"));
  QV_ASSIGN_OR_RETURN(std::vector<float> projected, zeroed_f32(*rows, kAllocate, "projected DeltaNet output"));

  QV_TRY(weights_.in_proj_qkv.forward(backend, input, n, raw_qkv));
  QV_TRY(weights_.in_proj_z.forward(backend, input, n, z));
  QV_TRY(weights_.in_proj_b.forward(backend, input, n, b));
  QV_TRY(weights_.in_proj_a.forward(backend, input, n, a));

  // Starting from the committed copies removes whatever a committed, discarded or failed step left
  // in the staged buffers, and keeps the committed ones unchanged.
  std::copy(cache.conv_state_.begin(), cache.conv_state_.end(), cache.staged_conv_state_.begin());
  std::copy(cache.recurrent_state_.begin(), cache.recurrent_state_.end(), cache.staged_recurrent_state_.begin());
  depthwise_causal_conv(raw_qkv, n, cache.staged_conv_state_, convolved);
  recurrent_forward(convolved, z, b, a, n, cache.staged_recurrent_state_, recurrent, gated);
  // The staged buffers have already advanced if this fails, but the staged position is still
  // empty, so a commit does nothing and the step can be repeated.
  QV_TRY(weights_.out_proj.forward(backend, gated, n, projected));

  cache.staged_position_ = *end;
  std::copy(projected.begin(), projected.end(), output.begin());
  return {};
}

// Each channel keeps its last K inputs in a run of its own, oldest first, so a prompt run as one
// step or token by token sees the same windows. From zeros with K = 4, inputs 1 and 2 give [0, 0,
// 0, 1] and then [0, 0, 1, 2].
void Qwen35DeltaNet::depthwise_causal_conv(std::span<const float> fused, std::uint64_t n, std::span<float> window,
                                           std::span<float> convolved) const {
  const std::uint64_t channels = geometry_.conv_dim, K = geometry_.conv_kernel_dim;
  const float* taps = weights_.conv1d.data();
  for (std::uint64_t t = 0; t < n; ++t) {
    for (std::uint64_t c = 0; c < channels; ++c) {
      float* w = window.data() + c * K;
      // Shifting left within one run is valid for std::copy because the destination starts before
      // the source. With K = 1 nothing is moved and the new value simply replaces the old.
      std::copy(w + 1, w + K, w);
      w[K - 1] = fused[t * channels + c];
      float acc = 0.0f;
      for (std::uint64_t j = 0; j < K; ++j) acc = acc + w[j] * taps[c * K + j];
      convolved[t * channels + c] = acc * sigmoid_reciprocal(acc);
    }
  }
}

// For each token and head the order is fixed: decay the state, read it with the key, write the
// correction, then read it with the query. The two output spans double as working storage, so they
// must not overlap each other or the inputs.
void Qwen35DeltaNet::recurrent_forward(std::span<const float> convolved, std::span<const float> z,
                                       std::span<const float> b, std::span<const float> a, std::uint64_t n,
                                       std::span<float> state, std::span<float> recurrent_output,
                                       std::span<float> gated_output) const {
  const Qwen35DeltaNetGeometry& g = geometry_;
  const std::uint64_t dk = g.key_head_dim, dv = g.value_head_dim, nv = g.num_value_heads;
  const std::uint64_t group = nv / g.num_key_heads;
  const float scale = 1.0f / std::sqrt(static_cast<float>(dk));
  const float eps = rms_norm_eps_;
  // Every column m of a head's state is its own sequence of operations, so all columns
  // advance together one key index at a time (contiguous rows, vector-friendly); no value's
  // order of operations changes. The head's slice of the recurrent output holds the kv sums
  // and then y, its slice of the gated output the deltas until the gated norm overwrites them.
  for (std::uint64_t t = 0; t < n; ++t) {
    const float* row = convolved.data() + t * g.conv_dim;
    for (std::uint64_t h = 0; h < nv; ++h) {
      const std::uint64_t kh = h / group;
      // A convolved row holds all queries, then all keys, then all values. With key_dim 8 they
      // start at 0, 8 and 16.
      const float* q = row + kh * dk;
      const float* k = row + g.key_dim + kh * dk;
      const float* v = row + 2 * g.key_dim + h * dv;
      float* acc = recurrent_output.data() + t * g.value_dim + h * dv;
      float* delta = gated_output.data() + t * g.value_dim + h * dv;
      float sq = 0.0f, sk = 0.0f;
      for (std::uint64_t l = 0; l < dk; ++l) sq = sq + q[l] * q[l];
      for (std::uint64_t l = 0; l < dk; ++l) sk = sk + k[l] * k[l];
      // Epsilon sits inside the root, so an all-zero query gets the finite factor 1000 and stays
      // zero.
      const float inv_q = 1.0f / std::sqrt(sq + kL2Eps);
      const float norm_k = std::sqrt(sk + kL2Eps);
      const float inv_k = 1.0f / norm_k;
      const float beta = sigmoid_reciprocal(b[t * nv + h]);
      const float A = std::exp(weights_.A_log[h]);
      const float x = a[t * nv + h] + weights_.dt_bias[h];
      const float sp = x > kSoftplusLinear ? x : std::log1p(std::exp(x));
      // The softplus and A are both non-negative, so the decay lies between 0 and 1 and cannot
      // amplify the state. With A_log = 0 and x = 0 the softplus is 0.693 and the decay is 0.5.
      const float decay = std::exp(sp * (-A));
      const float q_scale = scale * inv_q;

      float* S = state.data() + h * dk * dv;
      for (std::uint64_t i = 0; i < dk * dv; ++i) S[i] = S[i] * decay;
      // kv[m] = Σ_l (inv_k × k[l]) × S[l][m]
      std::fill(acc, acc + dv, 0.0f);
      for (std::uint64_t l = 0; l < dk; ++l) {
        const float* Sl = S + l * dv;
        const float kl = inv_k * k[l];
        for (std::uint64_t m = 0; m < dv; ++m) acc[m] = acc[m] + kl * Sl[m];
      }
      // The delta needs the complete kv sums from the state before it is updated. If a head reads
      // 2 where v is 6 and beta is 0.5, delta is 2, and the same unit-length key then reads about
      // 4.
      for (std::uint64_t m = 0; m < dv; ++m) delta[m] = beta * (v[m] - acc[m]);
      for (std::uint64_t l = 0; l < dk; ++l) {
        float* Sl = S + l * dv;
        const float kl = inv_k * k[l];
        for (std::uint64_t m = 0; m < dv; ++m) Sl[m] = Sl[m] + delta[m] * kl;
      }
      // y[m] = Σ_l ((scale × inv_q) × q[l]) × S[l][m] over the updated columns.
      std::fill(acc, acc + dv, 0.0f);
      for (std::uint64_t l = 0; l < dk; ++l) {
        const float* Sl = S + l * dv;
        const float ql = q_scale * q[l];
        for (std::uint64_t m = 0; m < dv; ++m) acc[m] = acc[m] + ql * Sl[m];
      }
    }
    // y is final for every head by now, so the deltas in gated_output can be overwritten.
    for (std::uint64_t h = 0; h < nv; ++h) {
      const float* y = recurrent_output.data() + t * g.value_dim + h * dv;
      const float* zz = z.data() + t * g.value_dim + h * dv;
      float* out = gated_output.data() + t * g.value_dim + h * dv;
      float ss = 0.0f;
      for (std::uint64_t m = 0; m < dv; ++m) ss = ss + y[m] * y[m];
      // The norm is taken per head, not over the whole row. For y = [3, 4] the mean square is
      // 12.5, r is about 0.283 and the values become about 0.85 and 1.13 before weight and gate.
      const float r = 1.0f / std::sqrt(eps + ss / static_cast<float>(dv));
      for (std::uint64_t m = 0; m < dv; ++m) {
        out[m] = ((y[m] * r) * weights_.norm[m]) * (zz[m] * sigmoid_reciprocal(zz[m]));
      }
    }
  }
}

}  // namespace quarvel
