// The two projections that quantize their activations to int8 before the product:
// `TernaryLinear`, whose TQ1_0 / TQ2_0 rows live in a compute backend and are multiplied
// there, and `Q2Linear`, 2-bit blocks of 64 weights with an f16 scale each, multiplied on the
// host. Weights stay packed in both; nothing is ever expanded to an f32 matrix.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "backend/backend.hpp"
#include "core/trit.hpp"
#include "nn/nn_error.hpp"
#include "platform/alloc.hpp"
#include "platform/result.hpp"

namespace quarvel {

// The packed row format of every TernaryLinear built from now on, from QUARVEL_WEIGHTS:
// "tq1" is TQ1_0; unset, empty or "tq2" is TQ2_0; anything else is an error. Read afresh on
// every call, never cached.
Result<TernaryFormat, NnError> weights_format();

class TernaryLinear {
 public:
  // trits: rows × cols, row-major; one scale for every row.
  static Result<TernaryLinear, NnError> create(const TernaryBackend& backend, std::span<const Trit> trits,
                                               std::uint64_t rows, std::uint64_t cols, float scale);
  // As create, with one scale per row; the scale count is checked before the environment is read.
  static Result<TernaryLinear, NnError> with_row_scales(const TernaryBackend& backend, std::span<const Trit> trits,
                                                        std::uint64_t rows, std::uint64_t cols,
                                                        std::vector<float> row_scales);
  // Assembles a linear from pieces already held, checking nothing: validate_retained_geometry
  // is what decides whether they fit together.
  static TernaryLinear from_parts(std::vector<float> row_scales, std::unique_ptr<DeviceBuffer> buffer,
                                  std::uint64_t rows, std::uint64_t cols, TernaryFormat format);

  // The error create and with_row_scales return when `rows` row scales cannot be reserved.
  // A caller that knows what bounds the rows (the bytes of the file they were read from)
  // refuses with it before anything is allocated.
  static NnError row_scales_unavailable(std::uint64_t rows, AllocFailure failure);

  // The rows packed as `format` with every block scale 1.0 (the row scales are applied
  // outside the packed bytes), rows × ceil(cols / 256) blocks, row after row. No rows pack
  // into no bytes, whatever the width.
  static Result<std::vector<std::uint8_t>, NnError> pack_rows(std::span<const Trit> trits, std::uint64_t rows,
                                                              std::uint64_t cols, TernaryFormat format);

  // Scale count, packed format and buffer length agree with rows × cols.
  Result<void, NnError> validate_retained_geometry() const;
  // The geometry, then every row scale finite.
  Result<void, NnError> validate_retained_parameters() const;

  // output[i][j] = (row_scale[j] × Σ ±q[i][k]) × act_scale[i], each product rounded, where q
  // is input row i quantized to int8 levels; the sum runs in the backend in ascending k.
  // input: n × cols, output: n × rows.
  Result<void, NnError> forward(const TernaryBackend& backend, std::span<const float> input, std::uint64_t n,
                                std::span<float> output) const;

  std::span<const float> row_scales() const { return row_scales_; }
  const DeviceBuffer* buffer() const { return buffer_.get(); }
  std::uint64_t rows() const { return rows_; }
  std::uint64_t cols() const { return cols_; }
  TernaryFormat format() const { return format_; }

 private:
  TernaryLinear(std::vector<float> row_scales, std::unique_ptr<DeviceBuffer> buffer, std::uint64_t rows,
                std::uint64_t cols, TernaryFormat format)
      : row_scales_(std::move(row_scales)), buffer_(std::move(buffer)), rows_(rows), cols_(cols), format_(format) {}

  static Result<TernaryLinear, NnError> build(const TernaryBackend& backend, std::span<const Trit> trits,
                                              std::uint64_t rows, std::uint64_t cols,
                                              std::optional<std::vector<float>> row_scales, float scale);

  std::vector<float> row_scales_;
  std::unique_ptr<DeviceBuffer> buffer_;
  std::uint64_t rows_ = 0;
  std::uint64_t cols_ = 0;
  TernaryFormat format_ = TernaryFormat::Tq2_0;
};

inline constexpr std::uint64_t kQ2BlockValues = 64;
inline constexpr std::uint64_t kQ2BlockBytes = 18;

// 2-bit weight blocks: per 64 values an f16 scale (bytes 0-1) and 16 bytes of codes, value e
// at bits 2(e mod 4) of byte 2 + e/4, code c meaning c - 1. Block b of row j sits at block
// index j × ceil(cols / 64) + b. The loader that fills the record guarantees finite scales,
// no code 3 and, with `uniform_scale`, every nonzero block scale equal to it rounded to f16.
struct Q2Linear {
  std::optional<float> uniform_scale;
  std::shared_ptr<const std::vector<std::uint8_t>> blocks;
  std::uint64_t rows = 0;
  std::uint64_t cols = 0;

  std::span<const std::uint8_t> block_bytes() const {
    return blocks ? std::span<const std::uint8_t>(*blocks) : std::span<const std::uint8_t>();
  }

  // The stored bytes number rows × ceil(cols / 64) × 18.
  Result<void, NnError> validate_retained_geometry() const;

  // Per output: block sums Σ q × (code - 1) over ascending columns, blocks whose scale is ±0
  // skipped; the row total is Σ block sum × scale, or (Σ block sums) × uniform_scale; the
  // output is row total × act_scale. Outputs of one activation row are spread over the pool,
  // one whole output per task. input: n × cols, output: n × rows.
  Result<void, NnError> forward(std::span<const float> input, std::uint64_t n, std::span<float> output) const;

  // The same product written out one operation at a time on the calling thread, the
  // definition the fast path is held to.
  Result<void, NnError> forward_reference(std::span<const float> input, std::uint64_t n,
                                          std::span<float> output) const;
};

}  // namespace quarvel
