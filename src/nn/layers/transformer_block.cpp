/*
 * Runs one decoder layer over t tokens. The input is normalised and projected to queries, keys and
 * values. The queries and keys are then normalised per head and rotated, the keys and values join
 * the cache, and attention over the cache is projected back and added to the input. The
 * feed-forward half repeats the pattern of norm, transform and add on that sum. The steps hand
 * rows to each other through the caller's BlockScratch, whose `normed` buffer serves both halves
 * in turn.
 */
#include "nn/layers/transformer_block.hpp"

#include <algorithm>
#include <cmath>

#include "nn/layers/scratch.hpp"
#include "nn/ops/attention.hpp"
#include "nn/ops/rmsnorm.hpp"
#include "nn/ops/rope.hpp"
#include "platform/checked.hpp"

namespace quarvel {
namespace {

// t rows of w values each normalised with `weight`.
Result<void, NnError> rmsnorm_rows(std::span<const float> input, std::span<const float> weight,
                                   std::span<float> output, std::uint64_t t, std::uint64_t w, float eps) {
  const std::uint64_t need = product_or_max(t, w);
  // subspan does not check its range, so both lengths are proved before the first row is cut.
  // Longer spans are accepted and their tail is left alone.
  if (input.size() < need) return unexpected(NnError::shape_mismatch(need, input.size()));
  if (output.size() < need) return unexpected(NnError::shape_mismatch(need, output.size()));
  for (std::uint64_t r = 0; r < t; ++r) {
    QV_TRY(ops::rmsnorm(input.subspan(r * w, w), weight, output.subspan(r * w, w), eps));
  }
  return {};
}

}  // namespace

Result<BlockScratch, NnError> BlockScratch::create(std::uint64_t t, std::uint64_t w, std::uint64_t q_width,
                                                   std::uint64_t kv_width) {
  const std::uint64_t tw = product_or_max(t, w);
  const std::uint64_t tq = product_or_max(t, q_width);
  const std::uint64_t tkv = product_or_max(t, kv_width);
  BlockScratch s;
  // The first buffer that fails ends the call, and those already made are freed with `s`. With t =
  // 2, w = 8, q_width = 8 and kv_width = 4 the seven buffers hold 2·16 + 3·16 + 2·8 = 96 floats.
  QV_ASSIGN_OR_RETURN(s.normed, zeroed_f32(tw, kScratchPattern, "block normed input"));
  QV_ASSIGN_OR_RETURN(s.q, zeroed_f32(tq, kScratchPattern, "block query"));
  QV_ASSIGN_OR_RETURN(s.k, zeroed_f32(tkv, kScratchPattern, "block key"));
  QV_ASSIGN_OR_RETURN(s.v, zeroed_f32(tkv, kScratchPattern, "block value"));
  QV_ASSIGN_OR_RETURN(s.attention, zeroed_f32(tq, kScratchPattern, "block attention output"));
  QV_ASSIGN_OR_RETURN(s.sub_normed, zeroed_f32(tq, kScratchPattern, "block attention sub-norm"));
  QV_ASSIGN_OR_RETURN(s.ffn, zeroed_f32(tw, kScratchPattern, "block feed-forward output"));
  return s;
}

Result<void, NnError> add_bias(std::span<float> values, std::uint64_t t, std::span<const float> bias) {
  if (bias.empty()) return {};
  // The row stride is the bias's own length, so a bias must be exactly as wide as the projection
  // row. With t = 2 and 3 bias values, elements 0 to 5 are updated.
  const std::uint64_t need = product_or_max(t, bias.size());
  if (values.size() < need) return unexpected(NnError::shape_mismatch(need, values.size()));
  for (std::uint64_t r = 0; r < t; ++r) {
    float* row = values.data() + r * bias.size();
    for (std::size_t i = 0; i < bias.size(); ++i) row[i] = row[i] + bias[i];
  }
  return {};
}

Result<void, NnError> qk_norm(std::span<float> values, std::uint64_t t, std::uint64_t heads, std::uint64_t head_dim,
                              std::span<const float> weights, float eps) {
  if (weights.empty() || heads == 0) return {};
  if (weights.size() != head_dim) return unexpected(NnError::shape_mismatch(head_dim, weights.size()));
  const std::uint64_t need = product_or_max(product_or_max(t, heads), head_dim);
  if (values.size() < need) return unexpected(NnError::shape_mismatch(need, values.size()));
  // One buffer serves all heads: each head is copied out so that rmsnorm reads from memory it is
  // not writing to.
  std::vector<float> head(head_dim);
  // Heads of a token lie side by side, so one running index covers every token and head. With
  // heads = 4 and head_dim = 8, h = 5 is token 1, head 1, starting at value 40.
  for (std::uint64_t h = 0; h < t * heads; ++h) {
    const auto slot = values.subspan(h * head_dim, head_dim);
    std::copy(slot.begin(), slot.end(), head.begin());
    QV_TRY(ops::rmsnorm(head, weights, slot, eps));
  }
  return {};
}

Result<void, NnError> TransformerBlock::forward_inner(const TernaryBackend& backend, std::span<const float> x,
                                                      std::span<const std::uint64_t> positions, KvCache& cache,
                                                      const ModelConfig& config, std::span<float> out,
                                                      BlockScratch& scratch) const {
  const std::uint64_t w = attn_norm.size();
  // The zero test must stay first, because a remainder by zero is undefined.
  if (w == 0 || x.size() % w != 0) return unexpected(NnError::shape_mismatch(w, x.size()));
  const std::uint64_t t = x.size() / w;
  if (positions.size() != t) return unexpected(NnError::shape_mismatch(t, positions.size()));
  if (out.size() != x.size()) return unexpected(NnError::shape_mismatch(x.size(), out.size()));
  const float eps = config.rms_eps;
  const std::uint64_t heads = config.n_head;
  const std::uint64_t kv_heads = config.n_head_kv;
  const std::uint64_t d = config.head_dim;
  const std::uint64_t q_width = heads * d;  // both bounded by the configuration check
  const std::uint64_t kv_width = kv_heads * d;
  // Views of the scratch for this call's t tokens; a scratch sized for fewer tokens yields
  // short views, which the projections refuse by their own length checks.
  const auto prefix = [t](std::vector<float>& v, std::uint64_t width) {
    return std::span<float>(v).first(std::min<std::uint64_t>(product_or_max(t, width), v.size()));
  };
  const auto normed = prefix(scratch.normed, w);
  const auto q_rows = prefix(scratch.q, q_width);
  const auto k_rows = prefix(scratch.k, kv_width);
  const auto v_rows = prefix(scratch.v, kv_width);
  const auto attention = prefix(scratch.attention, q_width);
  const auto sub_normed = prefix(scratch.sub_normed, q_width);
  const auto ffn = prefix(scratch.ffn, w);

  QV_TRY(rmsnorm_rows(x, attn_norm, normed, t, w, eps));
  QV_TRY(q.forward(backend, normed, t, q_rows));
  QV_TRY(k.forward(backend, normed, t, k_rows));
  QV_TRY(v.forward(backend, normed, t, v_rows));
  // Bias comes before the per-head norm and the norm before the rotation; swapping them changes
  // the result. Values take only the bias, since position and head scaling matter only for
  // matching queries to keys.
  QV_TRY(add_bias(q_rows, t, q_bias));
  QV_TRY(add_bias(k_rows, t, k_bias));
  QV_TRY(add_bias(v_rows, t, v_bias));
  QV_TRY(qk_norm(q_rows, t, heads, d, q_norm, eps));
  QV_TRY(qk_norm(k_rows, t, kv_heads, d, k_norm, eps));
  // Keys are rotated before they are cached, so rows from earlier calls already carry their
  // positions and are not rotated again.
  QV_TRY(ops::rope_apply(q_rows, positions, heads, d, config.rope_theta));
  QV_TRY(ops::rope_apply(k_rows, positions, kv_heads, d, config.rope_theta));

  // Read before the append, which lengthens the cache. With 10 rows cached and t = 3, `past` is 10
  // while the view taken afterwards spans 13 rows, the new ones included.
  const std::uint64_t past = cache.len();
  QV_TRY(cache.append(k_rows, v_rows, t));
  const auto view = cache.view();
  // Keeps the dot products from growing with the head width: d = 64 gives 0.125.
  const float scale = 1.0f / std::sqrt(static_cast<float>(d));
  QV_TRY(ops::gqa_attention(q_rows, view.keys, view.values, t, view.len, scale, heads, kv_heads, d, past, attention));

  std::span<const float> attended = attention;
  // A sub-norm of any other length, an empty one included, is skipped without an error, and the
  // output projection then reads the raw attention rows.
  if (attn_sub_norm.size() == q_width) {
    QV_TRY(rmsnorm_rows(attention, attn_sub_norm, sub_normed, t, q_width, eps));
    attended = sub_normed;
  }
  // The projection overwrites `out` before `x` is added, so the two spans must not overlap or the
  // residual input would be lost.
  QV_TRY(o.forward(backend, attended, t, out));
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = out[i] + x[i];

  // `normed` can be overwritten here because the query, key and value projections are done with
  // it. The feed-forward result goes to its own buffer, since `out` still holds the first residual
  // sum that it is added to.
  QV_TRY(rmsnorm_rows(out, ffn_norm, normed, t, w, eps));
  QV_TRY(mlp.forward(backend, normed, t, ffn));
  const std::size_t n = std::min(out.size(), ffn.size());
  for (std::size_t i = 0; i < n; ++i) out[i] = out[i] + ffn[i];
  return {};
}

}  // namespace quarvel
