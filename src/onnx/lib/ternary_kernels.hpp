// The arithmetic of the two GGUF-row ternary operators: a weight of N packed TQ1_0 or TQ2_0
// rows of K coefficients with one f32 scale per row, decoded on every run. Every block of a
// row must carry the unit scale 1.0; all scaling lives in the row scales.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/trit.hpp"
#include "onnx/lib/onnx_ternary_error.hpp"
#include "platform/result.hpp"

namespace quarvel {

// The exact f16 bit pattern every block scale must hold.
inline constexpr std::uint16_t kUnitBlockScaleBits = 0x3C00;

// Decodes one packed row into `trits` (K of them) and checks its block scales, writing each
// into `block_scales` (one slot per block). A format other than TQ1_0 or TQ2_0 fails.
Result<void, OnnxTernaryError> unpack_row(std::span<const std::uint8_t> row, std::uint64_t k, TernaryFormat format,
                                          std::span<Trit> trits, std::span<std::uint16_t> block_scales);

// M × N values, N = len(scales): out[i][j] = (Σ ascending k of ±act[i][k]) × scale[j]. The
// rows are decoded eight at a time into panels, which also vouch for every block; any row
// that does not pass is reported as ternary_mpgemm_in_order reports it.
Result<std::vector<float>, OnnxTernaryError> ternary_mpgemm_kernel(std::span<const float> activation,
                                                                   std::span<const std::uint8_t> packed,
                                                                   std::span<const float> scales, std::uint64_t m,
                                                                   std::uint64_t k, TernaryFormat format);
// The same steps in their plain form: every row unpacked in order into N × K trits, then
// reference_mpgemm. What the kernel must return, bits and errors alike.
Result<std::vector<float>, OnnxTernaryError> ternary_mpgemm_in_order(std::span<const float> activation,
                                                                     std::span<const std::uint8_t> packed,
                                                                     std::span<const float> scales, std::uint64_t m,
                                                                     std::uint64_t k, TernaryFormat format);

// T × K values, T = the product of `token_dims`: row tokens[p] scaled by its row scale.
Result<std::vector<float>, OnnxTernaryError> ternary_embedding_kernel(std::span<const std::int64_t> tokens,
                                                                      std::span<const std::uint64_t> token_dims,
                                                                      std::span<const std::uint8_t> packed,
                                                                      std::span<const float> scales, std::uint64_t k,
                                                                      TernaryFormat format);
// The same with every selected row through unpack_row; what the kernel must return.
Result<std::vector<float>, OnnxTernaryError> ternary_embedding_in_order(std::span<const std::int64_t> tokens,
                                                                        std::span<const std::uint64_t> token_dims,
                                                                        std::span<const std::uint8_t> packed,
                                                                        std::span<const float> scales, std::uint64_t k,
                                                                        TernaryFormat format);

// out[c] = scale × trits[c] for every c, sixteen at a time where the processor has vectors;
// every copy gives the scalar bits (a product with -1, 0 or +1 is exact).
void scale_trit_row(std::span<const Trit> trits, float scale, std::span<float> out);
void scale_trit_row_portable(std::span<const Trit> trits, float scale, std::span<float> out);

}  // namespace quarvel
