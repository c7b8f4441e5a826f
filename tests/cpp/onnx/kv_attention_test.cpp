/*
 * Checks the KV attention kernel called directly on flat float buffers, and the operator that
 * wraps it with shape checks. Seeded random inputs are compared for exact float equality with
 * results that can be derived by hand or recomputed in place. The failure tests feed small
 * constant buffers and compare whole messages, so they fix which check speaks first as well as its
 * wording. The kernel takes its buffers row by row as token, head, element, and the cache holds
 * the past tokens followed by the query tokens.
 */
#include "onnx/lib/kv_attention.hpp"

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/error_text.hpp"

#include "onnx/onnx_op/kv_attention_op.hpp"

namespace quarvel {
namespace {

// The same seed gives the same values, and callers use a different seed for each buffer, so
// reading k where v is meant would change the result.
std::vector<float> normal(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> d;
  std::vector<float> v(n);
  for (auto& x : v) x = d(rng);
  return v;
}

// Without a past, the first query token sees only cache token 0, so each head's output is
// that token's value row of its cache head, exactly.
TEST(KvAttentionKernel, FirstTokenCopiesItsValueRow) {
  // 24 query heads over 4 cache heads means 6 query heads share each cache head.
  const std::uint64_t nq = 3, heads = 24, kv_heads = 4, dim = 8;
  const auto q = normal(nq * heads * dim, 1), k = normal(nq * kv_heads * dim, 2), v = normal(nq * kv_heads * dim, 3);
  // The last argument is the past length. With 0 the cache holds just the 3 query tokens, which is
  // why k and v are sized with nq.
  const auto out = kv_attention_kernel(q, k, v, nq, heads, kv_heads, dim, 0);
  ASSERT_TRUE(out);
  for (std::uint64_t h = 0; h < heads; ++h) {
    const std::uint64_t c = h / 6;  // heads 0-5 read cache head 0, 6-11 head 1, ...
    // Equality can be exact because a softmax over one score gives weight 1. Both indexes lack a
    // token term, since only token 0 is compared.
    for (std::uint64_t d = 0; d < dim; ++d) EXPECT_EQ((*out)[h * dim + d], v[c * dim + d]) << h << " " << d;
  }
}

// The reference arithmetic written out in its own order, for one query over a past of 4.
TEST(KvAttentionKernel, SingleQueryAttendsToTheWholeCache) {
  // The 5 cache tokens are the past of 4 plus the one query token.
  const std::uint64_t heads = 2, kv_heads = 1, dim = 3, nk = 5;
  const auto q = normal(heads * dim, 4), k = normal(nk * dim, 5), v = normal(nk * dim, 6);
  const auto out = kv_attention_kernel(q, k, v, 1, heads, kv_heads, dim, 4);
  ASSERT_TRUE(out);
  for (std::uint64_t h = 0; h < heads; ++h) {
    double s[nk], maximum = -INFINITY, sum = 0.0;
    for (std::uint64_t t = 0; t < nk; ++t) {
      double dot = 0.0;
      // There is one cache head, so both query heads read the same key rows and the index into k
      // has no head term.
      for (std::uint64_t d = 0; d < dim; ++d) dot += double(q[h * dim + d]) * double(k[t * dim + d]);
      // Scaling by the reciprocal of the root can round differently from dividing by it, and the
      // comparison below allows no tolerance, so keep this form.
      s[t] = (1.0 / std::sqrt(3.0)) * dot;
      maximum = std::max(maximum, s[t]);
    }
    // Each score is replaced by its exponential while the sum grows. Taking off the maximum first
    // makes the largest term exp(0) = 1, so nothing overflows and the sum is at least 1.
    for (auto& x : s) sum += (x = std::exp(x - maximum));
    for (std::uint64_t d = 0; d < dim; ++d) {
      double acc = 0.0;
      for (std::uint64_t t = 0; t < nk; ++t) acc += (s[t] / sum) * double(v[t * dim + d]);
      // The sum stays in double and is narrowed once, at the end.
      EXPECT_EQ((*out)[h * dim + d], static_cast<float>(acc));
    }
  }
}

std::string kv(std::vector<std::int64_t> qs, std::vector<std::int64_t> ks, std::vector<std::int64_t> vs,
               KvAttentionConfig config, std::size_t bad_v = SIZE_MAX) {
  auto count = [](const std::vector<std::int64_t>& s) {
    std::int64_t n = 1;
    // A negative dimension counts as 0, so a shape such as [-1, 4, 3] gives an empty buffer, not a
    // huge allocation, and the operator still sees the -1.
    for (auto d : s) n *= std::max<std::int64_t>(d, 0);
    return static_cast<std::size_t>(n);
  };
  std::vector<float> q(count(qs), 0.5f), k(count(ks), 0.25f), v(count(vs), 1.0f);
  // The default index SIZE_MAX is never below the buffer size, so it leaves v finite.
  if (bad_v < v.size()) v[bad_v] = std::numeric_limits<float>::infinity();
  const QuarvelKvAttentionKernel kernel(config);
  return testing::error_text(kernel.run(qs, q, ks, k, vs, v));
}

TEST(QuarvelKvAttentionKernel, ShapesBeforeGeometryBeforeValues) {
  // No declared past: it is inferred as cache tokens minus query tokens, 5 - 1 = 4 in most rows.
  const KvAttentionConfig c{std::nullopt, 4, 2, 3};
  // A declared past of 3 accepts 2 queries over 5 cache tokens and refuses 1 query, which would
  // imply 4.
  const KvAttentionConfig past3{3, 4, 2, 3};
  struct Case {
    std::vector<std::int64_t> q, k, v;
    KvAttentionConfig config;
    std::size_t bad_v = SIZE_MAX;
    const char* text;
  };
  const Case cases[] = {
      {{1, 4}, {5, 2, 3}, {5, 2, 3}, c, SIZE_MAX, "quarvel-onnx: KV attention requires rank-3 Q/K/V, got [1, 4], [5, 2, 3], [5, 2, 3]"},
      {{1, 4, 2}, {5, 2, 3}, {5, 2, 3}, c, SIZE_MAX, "quarvel-onnx: Q tail [4, 2] does not match [4, 3]"},
      {{1, 4, 3}, {5, 1, 3}, {5, 1, 3}, c, SIZE_MAX,
       "quarvel-onnx: K/V shapes [5, 1, 3]/[5, 1, 3] do not match cache tail [2, 3]"},
      {{1, 4, 3}, {5, 2, 3}, {4, 2, 3}, c, SIZE_MAX,
       "quarvel-onnx: K/V shapes [5, 2, 3]/[4, 2, 3] do not match cache tail [2, 3]"},
      {{-1, 4, 3}, {5, 2, 3}, {5, 2, 3}, c, SIZE_MAX, "quarvel-onnx: negative query token count"},
      {{1, 4, 3}, {-5, 2, 3}, {-5, 2, 3}, c, SIZE_MAX, "quarvel-onnx: negative KV cache token count"},
      {{3, 4, 3}, {2, 2, 3}, {2, 2, 3}, c, SIZE_MAX, "quarvel-onnx: cache token count 2 is smaller than query count 3"},
      {{1, 4, 3}, {5, 2, 3}, {5, 2, 3}, past3, SIZE_MAX, "quarvel-onnx: inferred past 4 differs from declared past 3"},
      {{2, 4, 3}, {5, 2, 3}, {5, 2, 3}, past3, SIZE_MAX, "<ok>"},
      // An empty query block is a geometry error, found only after the shapes pass.
      {{0, 4, 3}, {5, 2, 3}, {5, 2, 3}, c, SIZE_MAX,
       "quarvel-onnx: invalid KV attention geometry: query_tokens, n_head, n_kv_head, and head_dim must be positive"},
      {{1, 6, 3}, {5, 4, 3}, {5, 4, 3}, KvAttentionConfig{std::nullopt, 6, 4, 3}, SIZE_MAX,
       "quarvel-onnx: invalid KV attention geometry: n_head 6 is not divisible by n_kv_head 4"},
      {{1, 4, 3}, {5, 2, 3}, {5, 2, 3}, c, 10, "quarvel-onnx: KV attention v_cache[10] must be finite"},
      {{1, 4, 3}, {5, 2, 3}, {5, 2, 3}, c, SIZE_MAX, "<ok>"},
  };
  for (const Case& x : cases) EXPECT_EQ(kv(x.q, x.k, x.v, x.config, x.bad_v), x.text);
}

TEST(KvAttentionKernel, LengthsAndFinitenessInOrder) {
  // One query, 2 heads of 3 and a past of 3 need 1 * 2 * 3 = 6 query values and (3 + 1) * 1 * 3 =
  // 12 in each cache.
  const std::vector<float> q(6, 1.0f), k(12, 1.0f), v(12, 1.0f);
  auto text = [](const auto& r) { return testing::error_text(r); };
  EXPECT_EQ(text(kv_attention_kernel(std::span(q).first(5), k, v, 1, 2, 1, 3, 3)),
            "quarvel-onnx: KV attention q has 5 elements, expected 6");
  EXPECT_EQ(text(kv_attention_kernel(q, std::span(k).first(9), v, 1, 2, 1, 3, 3)),
            "quarvel-onnx: KV attention k_cache has 9 elements, expected 12");
  EXPECT_EQ(text(kv_attention_kernel(q, k, std::span(v).first(9), 1, 2, 1, 3, 3)),
            "quarvel-onnx: KV attention v_cache has 9 elements, expected 12");
  auto bad_q = q;
  auto bad_k = k;
  bad_q[5] = NAN;
  bad_k[0] = NAN;
  // q is tested before the caches.
  EXPECT_EQ(text(kv_attention_kernel(bad_q, bad_k, v, 1, 2, 1, 3, 3)), "quarvel-onnx: KV attention q[5] must be finite");
  EXPECT_EQ(text(kv_attention_kernel(q, bad_k, v, 1, 2, 1, 3, 3)), "quarvel-onnx: KV attention k_cache[0] must be finite");
  // Adding the one query token to this past would wrap to 0.
  EXPECT_EQ(text(kv_attention_kernel(q, k, v, 1, 2, 1, 3, UINT64_MAX)),
            "quarvel-onnx: KV cache token count overflows addressable memory");
  // The cache product would overflow here too, so the message also shows that the query product is
  // checked first.
  EXPECT_EQ(text(kv_attention_kernel(q, k, v, UINT64_MAX / 2, 4, 1, 3, 0)),
            "quarvel-onnx: KV attention query elements overflows addressable memory");
  // The token count itself fits, at 2^62, and so does twice that for the 2 cache heads. The factor
  // 3 is what overflows.
  EXPECT_EQ(text(kv_attention_kernel(q, k, v, 1, 2, 2, 3, UINT64_MAX / 4)),
            "quarvel-onnx: KV attention cache elements overflows addressable memory");
}

}  // namespace
}  // namespace quarvel
