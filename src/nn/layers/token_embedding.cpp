#include "nn/layers/token_embedding.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "platform/checked.hpp"
#include "platform/parallel.hpp"
#include "platform/text.hpp"

namespace quarvel {
namespace {

constexpr std::string_view kTokenRow = "token_embd row {}";
constexpr std::string_view kPoolFailure = "token table worker failed: {}";

// Table rows per unembedding task: whole outputs only, enough of them to outweigh the
// scheduling of the task.
constexpr std::uint64_t kUnembedRowsPerTask = 64;

NnError pool_failure(std::string_view text) { return NnError::backend(format_message(kPoolFailure, text)); }

// logits[v] for v in [first, first + count): one sequential f32 sum per row from +0.0 in
// ascending column order. Four rows run side by side only so that their independent sums
// overlap in the pipeline; no row's order of additions changes.
void unembed_rows_scalar(const float* table, std::uint64_t hidden, const float* x, std::uint64_t first,
                         std::uint64_t count, float* logits) {
  std::uint64_t v = first;
  const std::uint64_t end = first + count;
  for (; v + 4 <= end; v += 4) {
    const float* r0 = table + v * hidden;
    const float* r1 = r0 + hidden;
    const float* r2 = r1 + hidden;
    const float* r3 = r2 + hidden;
    float s0 = 0.0f, s1 = 0.0f, s2 = 0.0f, s3 = 0.0f;
    for (std::uint64_t k = 0; k < hidden; ++k) {
      const float xk = x[k];
      s0 = s0 + xk * r0[k];
      s1 = s1 + xk * r1[k];
      s2 = s2 + xk * r2[k];
      s3 = s3 + xk * r3[k];
    }
    logits[v] = s0;
    logits[v + 1] = s1;
    logits[v + 2] = s2;
    logits[v + 3] = s3;
  }
  for (; v < end; ++v) {
    const float* r = table + v * hidden;
    float s = 0.0f;
    for (std::uint64_t k = 0; k < hidden; ++k) s = s + x[k] * r[k];
    logits[v] = s;
  }
}

// Four-lane vectors of the baseline instruction set (SSE2, NEON); lane l of a sum vector is
// one row's running sum, so a vector addition is one step of four separate sequential sums.
using F32x4 = float __attribute__((vector_size(16)));

inline F32x4 load4(const float* p) {
  F32x4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Eight rows at a time: four columns of four rows are loaded and transposed, so that each
// vector step adds the next column's products, in column order, to four rows' sums.
void unembed_rows(const float* table, std::uint64_t hidden, const float* x, std::uint64_t first, std::uint64_t count,
                  float* logits) {
  constexpr int kGroups = 2;
  std::uint64_t v = first;
  const std::uint64_t end = first + count;
  for (; v + 4 * kGroups <= end; v += 4 * kGroups) {
    F32x4 sums[kGroups] = {};
    std::uint64_t k = 0;
    for (; k + 4 <= hidden; k += 4) {
      const F32x4 x0 = F32x4{} + x[k], x1 = F32x4{} + x[k + 1], x2 = F32x4{} + x[k + 2], x3 = F32x4{} + x[k + 3];
      for (int g = 0; g < kGroups; ++g) {
        const float* r = table + (v + 4 * g) * hidden + k;
        const F32x4 a = load4(r), b = load4(r + hidden), c = load4(r + 2 * hidden), d = load4(r + 3 * hidden);
        const F32x4 ab_lo = __builtin_shufflevector(a, b, 0, 4, 1, 5);
        const F32x4 ab_hi = __builtin_shufflevector(a, b, 2, 6, 3, 7);
        const F32x4 cd_lo = __builtin_shufflevector(c, d, 0, 4, 1, 5);
        const F32x4 cd_hi = __builtin_shufflevector(c, d, 2, 6, 3, 7);
        sums[g] = sums[g] + x0 * __builtin_shufflevector(ab_lo, cd_lo, 0, 1, 4, 5);
        sums[g] = sums[g] + x1 * __builtin_shufflevector(ab_lo, cd_lo, 2, 3, 6, 7);
        sums[g] = sums[g] + x2 * __builtin_shufflevector(ab_hi, cd_hi, 0, 1, 4, 5);
        sums[g] = sums[g] + x3 * __builtin_shufflevector(ab_hi, cd_hi, 2, 3, 6, 7);
      }
    }
    for (int g = 0; g < kGroups; ++g) {
      for (int lane = 0; lane < 4; ++lane) {
        const float* r = table + (v + 4 * g + lane) * hidden;
        float s = sums[g][lane];
        for (std::uint64_t kk = k; kk < hidden; ++kk) s = s + x[kk] * r[kk];
        logits[v + 4 * g + lane] = s;
      }
    }
  }
  unembed_rows_scalar(table, hidden, x, v, end - v, logits);
}

}  // namespace

Result<TokenEmbedding, NnError> TokenEmbedding::dense(std::vector<float> values, std::uint64_t vocab,
                                                      std::uint64_t hidden) {
  if (vocab == 0 || hidden == 0) return unexpected(NnError::shape_mismatch(1, 0));
  const std::uint64_t expected = product_or_max(vocab, hidden);
  if (values.size() != expected) return unexpected(NnError::shape_mismatch(expected, values.size()));
  return TokenEmbedding(Form(std::move(values)), vocab, hidden);
}

Result<TokenEmbedding, NnError> TokenEmbedding::packaged(std::shared_ptr<const HostDravV2Linear> matrix) {
  if (!matrix || matrix->rows() == 0 || matrix->cols() == 0) return unexpected(NnError::shape_mismatch(1, 0));
  const std::uint64_t vocab = matrix->rows(), hidden = matrix->cols();
  return TokenEmbedding(Form(std::move(matrix)), vocab, hidden);
}

std::span<const float> TokenEmbedding::dense_values() const {
  if (const auto* values = std::get_if<std::vector<float>>(&form_)) return *values;
  return {};
}

const std::shared_ptr<const HostDravV2Linear>* TokenEmbedding::packaged_matrix() const {
  return std::get_if<std::shared_ptr<const HostDravV2Linear>>(&form_);
}

Result<void, NnError> TokenEmbedding::gather(std::span<const std::uint32_t> tokens, std::span<float> output) const {
  if (const auto* matrix = packaged_matrix()) return (*matrix)->gather_rows(tokens, output);
  const auto& table = std::get<std::vector<float>>(form_);
  const std::uint64_t expected = product_or_max(tokens.size(), hidden_);
  if (output.size() != expected) return unexpected(NnError::shape_mismatch(expected, output.size()));
  // Every id is proved before the first row is copied, so a bad id leaves the output as it was.
  for (const std::uint32_t token : tokens) {
    if (token >= vocab_) return unexpected(NnError::missing_tensor(format_message(kTokenRow, token)));
  }
  const std::uint64_t hidden = hidden_;
  return parallel_for_each<NnError>(
      tokens.size(),
      [&](std::size_t i) -> Result<void, NnError> {
        std::memcpy(output.data() + i * hidden, table.data() + tokens[i] * hidden, hidden * sizeof(float));
        return {};
      },
      pool_failure);
}

Result<void, NnError> TokenEmbedding::unembed_exact(std::span<const float> hidden_state,
                                                    std::span<float> logits) const {
  if (hidden_state.size() != hidden_) return unexpected(NnError::shape_mismatch(hidden_, hidden_state.size()));
  if (logits.size() != vocab_) return unexpected(NnError::shape_mismatch(vocab_, logits.size()));
  if (const auto* matrix = packaged_matrix()) return (*matrix)->forward(hidden_state, 1, logits);
  const float* table = std::get<std::vector<float>>(form_).data();
  const std::uint64_t vocab = vocab_, hidden = hidden_;
  const std::uint64_t tasks = ceil_div(vocab, kUnembedRowsPerTask);
  return parallel_for_each<NnError>(
      tasks,
      [&](std::size_t t) -> Result<void, NnError> {
        const std::uint64_t first = t * kUnembedRowsPerTask;
        unembed_rows(table, hidden, hidden_state.data(), first, std::min(kUnembedRowsPerTask, vocab - first),
                     logits.data());
        return {};
      },
      pool_failure);
}

}  // namespace quarvel
