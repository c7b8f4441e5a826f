// The key/value store of one attention layer for one sequence. Rows are appended as tokens
// are processed; storage grows in whole steps of 64 rows, reserved exactly and fallibly,
// never past `max_tokens` rows.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "nn/nn_error.hpp"
#include "platform/result.hpp"

namespace quarvel {

class KvCache {
 public:
  struct View {
    std::span<const float> keys;    // len × row_width
    std::span<const float> values;  // len × row_width
    std::uint64_t len = 0;
  };

  // An empty cache of rows kv_heads × head_dim wide; reserves nothing.
  static Result<KvCache, NnError> try_new(std::uint64_t max_tokens, std::uint64_t kv_heads, std::uint64_t head_dim);

  // Appends n rows of keys and values. Every check runs before anything is stored: on
  // failure the stored rows and `len` are as they were.
  Result<void, NnError> append(std::span<const float> keys, std::span<const float> values, std::uint64_t n);

  View view() const;

  // Cuts the cache back to its first `rows` rows (no change when it holds no more).
  void truncate(std::uint64_t rows);
  // Forgets every row; the reserved storage is kept for the next sequence.
  void reset();

  std::uint64_t len() const { return len_; }
  std::uint64_t max_tokens() const { return max_tokens_; }
  std::uint64_t row_width() const { return row_width_; }
  // Reserved storage in values, for tests of the growth rule.
  std::size_t key_capacity() const { return keys_.capacity(); }
  std::size_t value_capacity() const { return values_.capacity(); }

 private:
  KvCache(std::uint64_t max_tokens, std::uint64_t row_width) : max_tokens_(max_tokens), row_width_(row_width) {}

  std::vector<float> keys_;
  std::vector<float> values_;
  std::uint64_t len_ = 0;
  std::uint64_t max_tokens_ = 0;
  std::uint64_t row_width_ = 0;
};

}  // namespace quarvel
