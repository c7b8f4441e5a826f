// The token table: `vocab` rows of `hidden` values, either a dense f32 table or a shared
// packaged host matrix. It serves the token lookup at the start of a model and, for models
// whose output head is tied to it, the exact unembedding at the end.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <variant>
#include <vector>

#include "nn/layers/host_drav_v2_linear.hpp"
#include "nn/nn_error.hpp"
#include "platform/result.hpp"

namespace quarvel {

class TokenEmbedding {
 public:
  // values: vocab × hidden, row-major. Zero vocab or hidden is ShapeMismatch {1, 0}; a value
  // count other than vocab × hidden is ShapeMismatch {vocab × hidden, count}.
  static Result<TokenEmbedding, NnError> dense(std::vector<float> values, std::uint64_t vocab, std::uint64_t hidden);
  // A table over the matrix's rows; a matrix without rows or columns is ShapeMismatch {1, 0}.
  static Result<TokenEmbedding, NnError> packaged(std::shared_ptr<const HostDravV2Linear> matrix);

  // output[i] = row tokens[i], n × hidden values. A token id ≥ vocab is MissingTensor
  // "token_embd row {id}"; the dense form checks every id before it writes anything.
  Result<void, NnError> gather(std::span<const std::uint32_t> tokens, std::span<float> output) const;

  // logits[v] = Σ over ascending k of hidden_state[k] × row v[k], from +0.0, each product
  // rounded: the tied output head. hidden_state: hidden values, logits: vocab values.
  Result<void, NnError> unembed_exact(std::span<const float> hidden_state, std::span<float> logits) const;

  std::uint64_t vocab() const { return vocab_; }
  std::uint64_t hidden() const { return hidden_; }
  // The dense values, empty for a packaged table.
  std::span<const float> dense_values() const;
  // The packaged matrix, null for a dense table.
  const std::shared_ptr<const HostDravV2Linear>* packaged_matrix() const;

 private:
  using Form = std::variant<std::vector<float>, std::shared_ptr<const HostDravV2Linear>>;
  TokenEmbedding(Form form, std::uint64_t vocab, std::uint64_t hidden)
      : form_(std::move(form)), vocab_(vocab), hidden_(hidden) {}

  Form form_;
  std::uint64_t vocab_ = 0;
  std::uint64_t hidden_ = 0;
};

}  // namespace quarvel
