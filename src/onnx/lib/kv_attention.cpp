/*
 * Scaled dot-product attention with a causal limit, worked out in f64 and narrowed to f32 only
 * when an output is stored. The geometry is tested first, then the element counts it implies, then
 * the span lengths, then the values, and the first failure is returned. After that the loops index
 * without bounds tests, so they depend on those checks having passed. For each query token and
 * head, one score buffer holds first the scaled dots and then the unnormalized softmax weights
 * that mix the cached values.
 */
#include "onnx/lib/kv_attention.hpp"

#include <cmath>
#include <limits>
#include <string_view>

#include "platform/alloc.hpp"
#include "platform/checked.hpp"
#include "platform/text.hpp"

namespace quarvel {
namespace {

using Error = OnnxTernaryError;

constexpr std::string_view kPositive = "query_tokens, n_head, n_kv_head, and head_dim must be positive";
constexpr std::string_view kNotDivisible = "n_head {} is not divisible by n_kv_head {}";
constexpr std::string_view kTotalTokens = "KV cache token count";
constexpr std::string_view kQueryElements = "KV attention query elements";
constexpr std::string_view kCacheElements = "KV attention cache elements";

// Stops at the first infinity or NaN and reports its position in the flat span, not its token or
// head. An empty span passes.
Result<void, OnnxTernaryError> check_finite(std::span<const float> values, std::string_view name) {
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (!std::isfinite(values[i])) return unexpected(OnnxTernaryError::kv_non_finite(name, i));
  }
  return {};
}

}  // namespace

Result<std::vector<float>, OnnxTernaryError> kv_attention_kernel(std::span<const float> q, std::span<const float> k,
                                                                 std::span<const float> v, std::uint64_t nq,
                                                                 std::uint64_t n_head, std::uint64_t n_kv_head,
                                                                 std::uint64_t head_dim, std::uint64_t past) {
  // Zeros must be refused before the remainder and divisions below, which would otherwise divide
  // by zero.
  if (nq == 0 || n_head == 0 || n_kv_head == 0 || head_dim == 0) {
    return unexpected(OnnxTernaryError::kv_geometry(std::string(kPositive)));
  }
  if (n_head % n_kv_head != 0) {
    return unexpected(OnnxTernaryError::kv_geometry(format_message(kNotDivisible, n_head, n_kv_head)));
  }
  // Since no dimension is zero, a partial product that overflows means the full product would too,
  // so testing each step rejects no representable size.
  QV_ASSIGN_OR_RETURN(const std::uint64_t total, Error::or_overflow(checked_add(nq, past), kTotalTokens));
  QV_ASSIGN_OR_RETURN(const std::uint64_t q_heads, Error::or_overflow(checked_mul(nq, n_head), kQueryElements));
  QV_ASSIGN_OR_RETURN(const std::uint64_t q_len, Error::or_overflow(checked_mul(q_heads, head_dim), kQueryElements));
  QV_ASSIGN_OR_RETURN(const std::uint64_t kv_heads, Error::or_overflow(checked_mul(total, n_kv_head), kCacheElements));
  QV_ASSIGN_OR_RETURN(const std::uint64_t kv_len, Error::or_overflow(checked_mul(kv_heads, head_dim), kCacheElements));
  if (q.size() != q_len) return unexpected(OnnxTernaryError::kv_length("q", q.size(), q_len));
  if (k.size() != kv_len) return unexpected(OnnxTernaryError::kv_length("k_cache", k.size(), kv_len));
  if (v.size() != k.size()) return unexpected(OnnxTernaryError::kv_length("v_cache", v.size(), k.size()));
  // Finite f32 inputs keep every f64 dot finite: a product is at most about 1.2e77, far below the
  // f64 limit near 1.8e308.
  QV_TRY(check_finite(q, "q"));
  QV_TRY(check_finite(k, "k_cache"));
  QV_TRY(check_finite(v, "v_cache"));

  // The lengths above bound every index below, and both buffers are no larger than the
  // inputs they are computed from.
  std::vector<double> score;
  std::vector<float> out;
  // One buffer serves every token and head. It is sized for the last query token, which sees all
  // the cache; earlier tokens use only a prefix of it.
  if (!try_zeroed_into(score, total)) return unexpected(OnnxTernaryError::overflow(kTotalTokens));
  if (!try_zeroed_into(out, q_len)) return unexpected(OnnxTernaryError::overflow(kQueryElements));
  const double scale = 1.0 / std::sqrt(static_cast<double>(head_dim));
  // With 8 query heads and 2 cache heads the group is 4, so query heads 0 to 3 read cache head 0
  // and heads 4 to 7 read cache head 1.
  const std::uint64_t group = n_head / n_kv_head;
  const std::uint64_t kv_stride = n_kv_head * head_dim;
  for (std::uint64_t i = 0; i < nq; ++i) {
    // The + 1 lets a token attend to itself: with past 3, token 0 sees cache tokens 0 to 3.
    const std::uint64_t visible = past + i + 1;
    for (std::uint64_t h = 0; h < n_head; ++h) {
      const std::uint64_t c = h / group;
      const float* qv = q.data() + (i * n_head + h) * head_dim;
      double maximum = -std::numeric_limits<double>::infinity();
      for (std::uint64_t t = 0; t < visible; ++t) {
        const float* kv = k.data() + t * kv_stride + c * head_dim;
        double dot = 0.0;
        for (std::uint64_t d = 0; d < head_dim; ++d) {
          dot = dot + static_cast<double>(qv[d]) * static_cast<double>(kv[d]);
        }
        score[t] = scale * dot;
        // A NaN score (none can arise from finite inputs) never becomes the maximum.
        if (score[t] > maximum) maximum = score[t];
      }
      double sum = 0.0;
      for (std::uint64_t t = 0; t < visible; ++t) {
        // Subtracting the maximum makes the largest weight exp(0) = 1, so nothing overflows and
        // the sum is at least 1. Scores 1000 and 998 become 1 and about 0.135, where exp(1000)
        // would be infinite.
        score[t] = std::exp(score[t] - maximum);
        sum = sum + score[t];
      }
      float* o = out.data() + (i * n_head + h) * head_dim;
      for (std::uint64_t d = 0; d < head_dim; ++d) {
        double acc = 0.0;
        for (std::uint64_t t = 0; t < visible; ++t) {
          acc = acc + (score[t] / sum) * static_cast<double>(v[t * kv_stride + c * head_dim + d]);
        }
        o[d] = static_cast<float>(acc);
      }
    }
  }
  return out;
}

}  // namespace quarvel
