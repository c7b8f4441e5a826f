/*
 * Computes causal grouped-query attention on the host: each query head scores the keys its token
 * may see, turns the scores into softmax weights and writes the weighted sum of the value rows.
 * Both entry points go through one function that checks every extent before a pointer is formed.
 * It then tries the block path if it was given kernels, and runs the plain loops if it was not or
 * if scratch memory is short. Errors are returned before the output is written.
 */
#include "nn/ops/attention.hpp"

#include "nn/ops/attention_kernels.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "nn/zeroed_values.hpp"
#include "platform/alloc.hpp"
#include "platform/checked.hpp"
#include "platform/text.hpp"

namespace quarvel::ops {
namespace {

constexpr std::string_view kScaleNotFinite = "attention score scale must be finite";
constexpr std::string_view kCausalOverflow = "attention causal extent addition overflow";
constexpr std::string_view kQueryWidthOverflow = "attention query row-width multiplication overflow";
constexpr std::string_view kKvWidthOverflow = "attention KV row-width multiplication overflow";
constexpr std::string_view kQueryLenOverflow = "attention query buffer-length multiplication overflow";
constexpr std::string_view kKvLenOverflow = "attention KV buffer-length multiplication overflow";
constexpr std::string_view kExtentNoToken = "attention {} extent has no token";
constexpr std::string_view kTokenOffsetOverflow = "attention {} token-offset multiplication overflow";
constexpr std::string_view kHeadOffsetOverflow = "attention {} head-offset multiplication overflow";
constexpr std::string_view kStartOverflow = "attention {} start-offset addition overflow";
constexpr std::string_view kEndOverflow = "attention {} end-offset addition overflow";
constexpr std::string_view kExtentDisagrees = "attention {} extent {} disagrees with validated length {}";
constexpr std::string_view kAllocScores = "allocate {} for {} f32 values";

constexpr std::uint64_t kDotBlock = 8;
// Value dimensions summed per pass in the plain loops. A head of 80 takes two passes of 32 and
// leaves 16 for the tail loop.
constexpr std::uint64_t kValueChunk = 32;

NnError backend(std::string_view text) { return NnError::backend(std::string(text)); }

Result<std::uint64_t, NnError> mul_or(std::uint64_t a, std::uint64_t b, std::string_view text) {
  if (const auto p = checked_mul(a, b)) return *p;
  return unexpected(backend(text));
}

Result<void, NnError> check_len(std::uint64_t required, std::size_t given) {
  if (required != given) return unexpected(NnError::shape_mismatch(required, given));
  return {};
}

// softmax_valid_row over a score row whose keys from `visible` on are masked (minus
// infinity), without walking the masked keys: each gets expf(−inf − max) × inv, +0.0 (so it
// is skipped, and adding +0.0 to the sum changes nothing) unless the row's sum is NaN, and
// then every weight of the row is NaN and so is every output it makes.
void softmax_visible(float* row, std::uint64_t visible) {
  // Subtracting the maximum makes the largest exponent 0, so its exponential is 1 and large scores
  // cannot overflow. Scores 1 and 3 become about 0.135 and 1, then weights 0.119 and 0.881. A NaN
  // score is never taken as the maximum, but it reaches the sum and through it the whole row.
  float max = -std::numeric_limits<float>::infinity();
  for (std::uint64_t k = 0; k < visible; ++k) {
    if (row[k] > max) max = row[k];
  }
  for (std::uint64_t k = 0; k < visible; ++k) row[k] = std::exp(row[k] - max);
  float sum = 0.0f;
  for (std::uint64_t k = 0; k < visible; ++k) sum = sum + row[k];
  const float inv = 1.0f / sum;
  for (std::uint64_t k = 0; k < visible; ++k) row[k] = row[k] * inv;
}

// Several query tokens read every key: the keys of one KV head are transposed once into
// blocks of `lanes` keys, so a vector of scores is one load per dimension, and the query heads
// of one group run side by side. False when the scratch cannot be had; the caller then runs
// the plain loops, which give the same bits.
bool attention_by_blocks(const AttentionKernels& kernels, std::span<const float> query, std::span<const float> key,
                         std::span<const float> value, std::uint64_t tokens, std::uint64_t kv_rows, float scale,
                         std::uint64_t heads, std::uint64_t kv_heads, std::uint64_t head_dim, std::uint64_t past,
                         std::span<float> output) {
  // With 8 query heads over 2 KV heads, group is 4. With 8 lanes and 10 keys there are 2 blocks,
  // so the key and score buffers are sized for 16 keys.
  const std::uint64_t lanes = kernels.lanes, group = heads / kv_heads;
  const std::uint64_t q_width = heads * head_dim, kv_width = kv_heads * head_dim;
  const std::uint64_t blocks = ceil_div(kv_rows, lanes);
  const auto kt_len = checked_mul(blocks * lanes, head_dim);
  const auto scores_len = checked_mul(group, blocks * lanes);
  if (!kt_len || !scores_len) return false;
  const std::uint64_t chunk = kernels.value_chunk, chunks = ceil_div(head_dim, chunk);
  const auto packed_len = checked_mul(chunks * chunk, kv_rows);
  if (!packed_len) return false;
  std::vector<float> kt, scores, packed;
  // All three buffers are obtained before the output is touched, so returning false leaves nothing
  // half written for the plain loops to undo.
  if (!try_resize(kt, *kt_len) || !try_resize(scores, *scores_len) || !try_resize(packed, *packed_len)) return false;
  std::vector<const float*> q(group);
  std::vector<float*> rows(group), out(group);
  std::vector<const float*> weights(group);
  // Both pointer lists name the same score rows: softmax_visible turns scores into weights in
  // place, and value_rows then reads them as const.
  for (std::uint64_t j = 0; j < group; ++j) weights[j] = rows[j] = scores.data() + j * blocks * lanes;
  for (std::uint64_t h = 0; h < kv_heads; ++h) {
    for (std::uint64_t b = 0; b < blocks; ++b) {
      float* block = kt.data() + b * head_dim * lanes;
      for (std::uint64_t l = 0; l < lanes; ++l) {
        const std::uint64_t k = b * lanes + l;
        // Lanes past the last key are filled with zeros, so the last block is full. With 8 lanes
        // and 10 keys, lanes 2 to 7 of block 1 are padding. Dimension d of a key lies at d * lanes
        // + l within its block.
        const float* kr = k < kv_rows ? key.data() + k * kv_width + h * head_dim : nullptr;
        for (std::uint64_t d = 0; d < head_dim; ++d) block[d * lanes + l] = kr != nullptr ? kr[d] : 0.0f;
      }
    }
    // The head's value rows chunk by chunk, so a pass over the keys reads one run of memory.
    for (std::uint64_t c = 0; c < chunks; ++c) {
      for (std::uint64_t k = 0; k < kv_rows; ++k) {
        // Chunk is the outer index and key the inner one. With head_dim 40 and a chunk of 32, the
        // second chunk copies 8 values per key and pads 24 with zeros.
        float* dst = packed.data() + (c * kv_rows + k) * chunk;
        const float* src = value.data() + k * kv_width + h * head_dim + c * chunk;
        const std::uint64_t dims = std::min(chunk, head_dim - c * chunk);
        std::copy(src, src + dims, dst);
        std::fill(dst + dims, dst + chunk, 0.0f);
      }
    }
    for (std::uint64_t i = 0; i < tokens; ++i) {
      // A token sees the past keys, the keys of the tokens before it and its own: with past 3,
      // token 1 sees keys 0 to 4. The caller has checked that past + tokens fits in kv_rows, so
      // this sum cannot wrap.
      const std::uint64_t visible = std::min(kv_rows, past + i + 1);
      for (std::uint64_t j = 0; j < group; ++j) q[j] = query.data() + i * q_width + (h * group + j) * head_dim;
      // Scoring goes by whole blocks, so the last one may hold keys beyond visible.
      // softmax_visible stops at visible and value_rows is passed the same bound, which keeps
      // those later keys out of the result.
      kernels.score_rows(kt.data(), ceil_div(visible, lanes), head_dim, q.data(), group, scale, rows.data());
      for (std::uint64_t j = 0; j < group; ++j) {
        softmax_visible(rows[j], visible);
        out[j] = output.data() + i * q_width + (h * group + j) * head_dim;
      }
      kernels.value_rows(packed.data(), kv_rows, weights.data(), group, visible, head_dim, out.data());
    }
  }
  return true;
}

}  // namespace

Result<std::vector<float>, NnError> try_zeroed(std::uint64_t count) {
  return zeroed_values<float>(count, kAllocScores, "attention scores");
}

// Works in place over the whole row, masked keys included: their minus infinity becomes weight
// +0.0. At least one score must be above minus infinity, or the subtraction gives NaN for the row;
// attention leaves each token's own key unmasked.
void softmax_valid_row(std::span<float> row) {
  float max = -std::numeric_limits<float>::infinity();
  for (const float x : row) {
    if (x > max) max = x;
  }
  for (float& x : row) x = std::exp(x - max);
  float sum = 0.0f;
  for (const float e : row) sum = sum + e;
  const float inv = 1.0f / sum;
  for (float& x : row) x = x * inv;
}

// Recomputes where the last head of the last row ends, in the same steps the loops use for their
// offsets. For 3 rows of stride 8 with 2 heads of 4, that is 16 + 4 + 4 = 24, which must equal the
// checked buffer length. Since each step is checked for overflow here, the smaller offsets in the
// loops cannot wrap.
Result<void, NnError> preflight_last_head_end(std::uint64_t rows, std::uint64_t row_stride, std::uint64_t heads,
                                              std::uint64_t head_dim, std::uint64_t validated_len,
                                              std::string_view label) {
  if (rows == 0) return unexpected(NnError::backend(format_message(kExtentNoToken, label)));
  const auto token_offset = checked_mul(rows - 1, row_stride);
  if (!token_offset) return unexpected(NnError::backend(format_message(kTokenOffsetOverflow, label)));
  // heads = 0 never reaches here (the caller rejects it); wrapping keeps the check total.
  const auto head_offset = checked_mul(heads - 1, head_dim);
  if (!head_offset) return unexpected(NnError::backend(format_message(kHeadOffsetOverflow, label)));
  const auto start = checked_add(*token_offset, *head_offset);
  if (!start) return unexpected(NnError::backend(format_message(kStartOverflow, label)));
  const auto end = checked_add(*start, head_dim);
  if (!end) return unexpected(NnError::backend(format_message(kEndOverflow, label)));
  if (*end != validated_len) {
    return unexpected(NnError::backend(format_message(kExtentDisagrees, label, *end, validated_len)));
  }
  return {};
}

namespace {

// `kernels` null runs the plain loops.
Result<void, NnError> attention(const AttentionKernels* kernels, std::span<const float> query,
                                std::span<const float> key, std::span<const float> value, std::uint64_t tokens,
                                std::uint64_t kv_rows, float scale, std::uint64_t heads, std::uint64_t kv_heads,
                                std::uint64_t head_dim, std::uint64_t past, std::span<float> output) {
  // Comes first because the code below divides by kv_heads and by the group size, and the
  // preflight subtracts 1 from the head count.
  if (heads == 0 || kv_heads == 0 || head_dim == 0) return unexpected(NnError::shape_mismatch(1, 0));
  if (!std::isfinite(scale)) return unexpected(backend(kScaleNotFinite));
  // The keys must cover the past and all the new tokens: past 4 and 3 tokens need at least 7 rows.
  // More rows are accepted and stay masked.
  if (tokens > 0) {
    const auto visible = checked_add(past, tokens);
    if (!visible) return unexpected(backend(kCausalOverflow));
    if (kv_rows < *visible) return unexpected(NnError::shape_mismatch(kv_rows, *visible));
  }
  // Each KV head must serve the same whole number of query heads, or j / group would run past the
  // last KV head.
  if (heads % kv_heads != 0) return unexpected(NnError::shape_mismatch(kv_heads, heads));
  QV_ASSIGN_OR_RETURN(const std::uint64_t q_width, mul_or(heads, head_dim, kQueryWidthOverflow));
  QV_ASSIGN_OR_RETURN(const std::uint64_t kv_width, mul_or(kv_heads, head_dim, kKvWidthOverflow));
  QV_ASSIGN_OR_RETURN(const std::uint64_t q_len, mul_or(tokens, q_width, kQueryLenOverflow));
  QV_ASSIGN_OR_RETURN(const std::uint64_t kv_len, mul_or(kv_rows, kv_width, kKvLenOverflow));
  QV_TRY(check_len(q_len, query.size()));
  QV_TRY(check_len(kv_len, key.size()));
  QV_TRY(check_len(kv_len, value.size()));
  QV_TRY(check_len(q_len, output.size()));
  // Placed after the length checks, so wrongly sized buffers are still reported for an empty
  // query, and before the preflight, which rejects zero rows.
  if (tokens == 0) return {};
  QV_TRY(preflight_last_head_end(tokens, q_width, heads, head_dim, q_len, "query/output"));
  QV_TRY(preflight_last_head_end(kv_rows, kv_width, kv_heads, head_dim, kv_len, "key/value"));
  if (kernels != nullptr && attention_by_blocks(*kernels, query, key, value, tokens, kv_rows, scale, heads, kv_heads,
                                                head_dim, past, output)) {
    return {};
  }
  // One row of scores serves every token and head in turn, so each pass below must overwrite all
  // kv_rows entries.
  QV_ASSIGN_OR_RETURN(auto scores, try_zeroed(kv_rows));

  const std::uint64_t group = heads / kv_heads;
  for (std::uint64_t i = 0; i < tokens; ++i) {
    const std::uint64_t last_visible = past + i;
    for (std::uint64_t j = 0; j < heads; ++j) {
      const float* q = query.data() + i * q_width + j * head_dim;
      // Neighbouring query heads share a KV head: with 8 heads over 2, heads 0 to 3 read KV head 0
      // and heads 4 to 7 read KV head 1.
      const std::uint64_t kv_head = j / group;
      const std::uint64_t visible = std::min(kv_rows, last_visible + 1);
      const float* kv_base = key.data() + kv_head * head_dim;
      std::uint64_t k = 0;
      // Eight dot products side by side: each is still one sequential sum over d, but the
      // eight chains overlap instead of waiting on one addition at a time.
      for (; k + kDotBlock <= visible; k += kDotBlock) {
        float dot[kDotBlock] = {};
        const float* rows_of_block = kv_base + k * kv_width;
        for (std::uint64_t d = 0; d < head_dim; ++d) {
          const float qd = q[d];
          for (std::uint64_t b = 0; b < kDotBlock; ++b) {
            const float product = qd * rows_of_block[b * kv_width + d];
            dot[b] = dot[b] + product;
          }
        }
        for (std::uint64_t b = 0; b < kDotBlock; ++b) scores[k + b] = scale * dot[b];
      }
      // The keys left over from the blocks of eight: 13 visible keys make one block and 5 single
      // passes. The order of additions per key is the same as in a block.
      for (; k < visible; ++k) {
        const float* kr = kv_base + k * kv_width;
        float dot = 0.0f;
        for (std::uint64_t d = 0; d < head_dim; ++d) {
          const float product = q[d] * kr[d];
          dot = dot + product;
        }
        scores[k] = scale * dot;
      }
      // Besides masking the later keys, this replaces the weights that the previous head left in
      // the shared row.
      for (; k < kv_rows; ++k) scores[k] = -std::numeric_limits<float>::infinity();
      softmax_valid_row(scores);
      float* out = output.data() + i * q_width + j * head_dim;
      const float* value_base = value.data() + kv_head * head_dim;
      // The output head in register-sized chunks: each value still takes its rows in
      // ascending order, but the chunk stays in registers across all rows.
      std::uint64_t d0 = 0;
      for (; d0 + kValueChunk <= head_dim; d0 += kValueChunk) {
        float acc[kValueChunk] = {};
        for (std::uint64_t k = 0; k < kv_rows; ++k) {
          const float weight = scores[k];
          // The skip also keeps infinities and NaNs in masked value rows out of the sum, as 0 ×
          // infinity is NaN. A NaN weight does not compare equal to 0 and so still reaches the
          // output.
          if (weight == 0.0f) continue;  // every masked key, and keys that underflowed
          const float* vr = value_base + k * kv_width + d0;
          for (std::uint64_t d = 0; d < kValueChunk; ++d) {
            const float product = vr[d] * weight;
            acc[d] = acc[d] + product;
          }
        }
        for (std::uint64_t d = 0; d < kValueChunk; ++d) out[d0 + d] = acc[d];
      }
      // The tail adds straight into the output, so it has to be cleared first. With head_dim 80 it
      // covers dimensions 64 to 79; with a multiple of 32 it is empty.
      for (std::uint64_t d = d0; d < head_dim; ++d) out[d] = 0.0f;
      for (std::uint64_t k = 0; k < kv_rows && d0 < head_dim; ++k) {
        const float weight = scores[k];
        if (weight == 0.0f) continue;
        const float* vr = value_base + k * kv_width;
        for (std::uint64_t d = d0; d < head_dim; ++d) {
          const float product = vr[d] * weight;
          out[d] = out[d] + product;
        }
      }
    }
  }
  return {};
}

}  // namespace

// Query and output hold tokens × heads × head_dim values, key and value kv_rows × kv_heads ×
// head_dim, all row by row. The first past rows of key and value belong to earlier tokens, and the
// row of token i is past + i.
Result<void, NnError> gqa_attention(std::span<const float> query, std::span<const float> key,
                                    std::span<const float> value, std::uint64_t tokens, std::uint64_t kv_rows,
                                    float scale, std::uint64_t heads, std::uint64_t kv_heads,
                                    std::uint64_t head_dim, std::uint64_t past, std::span<float> output) {
  // More than one query token reads every key often enough to pay for the transposed keys.
  return attention(tokens > 1 ? &active_attention_kernels() : nullptr, query, key, value, tokens, kv_rows, scale,
                   heads, kv_heads, head_dim, past, output);
}

// Here the caller picks the path whatever the token count: null forces the plain loops, while
// given kernels are tried even for a single token.
Result<void, NnError> attention_with_kernels(const AttentionKernels* kernels, std::span<const float> query,
                                             std::span<const float> key, std::span<const float> value,
                                             std::uint64_t tokens, std::uint64_t kv_rows, float scale,
                                             std::uint64_t heads, std::uint64_t kv_heads, std::uint64_t head_dim,
                                             std::uint64_t past, std::span<float> output) {
  return attention(kernels, query, key, value, tokens, kv_rows, scale, heads, kv_heads, head_dim, past, output);
}

}  // namespace quarvel::ops
