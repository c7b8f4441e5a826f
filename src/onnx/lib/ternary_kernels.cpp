#include "onnx/lib/ternary_kernels.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string_view>

#include "format/row_codecs.hpp"
#include "format/row_panels.hpp"
#include "onnx/lib/ternary_kernels_simd.hpp"
#include "platform/alloc.hpp"
#include "platform/checked.hpp"
#include "platform/cpu_features.hpp"
#include "platform/endian.hpp"
#include "platform/half.hpp"
#include "platform/text.hpp"

namespace quarvel {
namespace {

constexpr std::string_view kUnitScaleText = "block {} carries internal scale {}; Quarvel ONNX requires unit block scales";
constexpr std::string_view kRowText = "row {}: {}";

constexpr std::string_view kActivationElements = "activation element count";
constexpr std::string_view kPackedBytes = "packed tensor byte count";
constexpr std::string_view kUnpackedElements = "unpacked weight element count";
constexpr std::string_view kOutputElements = "mpGEMM output element count";
constexpr std::string_view kTokenElements = "token element count";
constexpr std::string_view kEmbeddingElements = "embedding output element count";

Result<std::uint64_t, OnnxTernaryError> product(std::uint64_t a, std::uint64_t b, std::string_view quantity) {
  return OnnxTernaryError::or_overflow(checked_mul(a, b), quantity);
}

// A buffer that cannot be had is reported like one whose size cannot be expressed: the
// quantity it was to hold does not fit in memory.
template <class T>
Result<std::vector<T>, OnnxTernaryError> zeroed(std::uint64_t n, std::string_view quantity) {
  std::vector<T> v;
  if (!try_zeroed_into(v, n)) return unexpected(OnnxTernaryError::overflow(quantity));
  return v;
}

// Finite and not below zero; -0.0 and positive subnormals pass.
Result<void, OnnxTernaryError> check_row_scales(std::span<const float> scales) {
  for (std::size_t i = 0; i < scales.size(); ++i) {
    if (!std::isfinite(scales[i]) || scales[i] < 0.0f) return unexpected(OnnxTernaryError::invalid_scale(i));
  }
  return {};
}

// Bytes of one packed row of k coefficients.
Result<std::uint64_t, OnnxTernaryError> row_bytes(std::uint64_t k, TernaryFormat format) {
  switch (format) {
    case TernaryFormat::Tq2_0: return ternary_row_blocks(k) * kTq2_0BlockBytes;
    case TernaryFormat::Tq1_0: return ternary_row_blocks(k) * kTq1_0BlockBytes;
    case TernaryFormat::I2sInt8: break;
  }
  return unexpected(OnnxTernaryError::unsupported_format(format));
}

Result<void, OnnxTernaryError> check_packed(std::span<const std::uint8_t> packed, std::uint64_t rows,
                                            std::uint64_t row_len) {
  QV_ASSIGN_OR_RETURN(const std::uint64_t expected, product(rows, row_len, kPackedBytes));
  if (packed.size() != expected) return unexpected(OnnxTernaryError::packed_length(packed.size(), expected));
  return {};
}

// Only the codec's own failures name the row; a format fault is not about any one row.
Result<void, OnnxTernaryError> unpack_numbered_row(std::uint64_t row, std::span<const std::uint8_t> bytes,
                                                   std::uint64_t k, TernaryFormat format, std::span<Trit> trits,
                                                   std::span<std::uint16_t> block_scales) {
  auto r = unpack_row(bytes, k, format, trits, block_scales);
  if (!r && r.error().kind == OnnxTernaryError::Kind::Unpack) {
    return unexpected(OnnxTernaryError::unpack(format_message(kRowText, row, r.error().text)));
  }
  return r;
}

// Below this many activation rows the packed-row sums serve; from it on, decoding each block
// of rows into panels once for all the rows costs less than walking the codes for each,
// and the packed sums' term vectors (eight floats a value) would outgrow the activations.
constexpr std::size_t kPackedRowsBelow = 8;

// The sums straight from the packed rows, where this processor has a kernel for them, there
// are few activation rows, every one free of NaN (a NaN sum's bits are the panels' to keep) and every block
// carries the unit scale (which the panels would check as they decode). False when it did
// not serve, a reserved code included: the panels then decide.
bool packed_sums_served(const row_panels::PackedRows& rows, std::span<const float* const> xs,
                        std::span<const row_panels::RowValues> values, float* out) {
  const row_panels::PackedSumsFn packed_sums = row_panels::active_packed_sums();
  if (packed_sums == nullptr || xs.size() >= kPackedRowsBelow) return false;
  for (const auto v : values) {
    if (v == row_panels::RowValues::WithNaN) return false;
  }
  const std::size_t block_bytes = rows.tq1 ? kTq1_0BlockBytes : kTq2_0BlockBytes;
  const std::size_t blocks = ternary_row_blocks(rows.k);
  std::uint16_t differs = 0;
  for (std::size_t j = 0; j < rows.count; ++j) {
    const std::uint8_t* row = rows.first + j * rows.row_bytes;
    for (std::size_t b = 0; b < blocks; ++b) {
      const std::uint8_t* s = row + (b + 1) * block_bytes - 2;
      differs |= static_cast<std::uint16_t>(load_le<std::uint16_t>(s) ^ kUnitBlockScaleBits);
    }
  }
  return differs == 0 && packed_sums(rows, xs.data(), xs.size(), out);
}

// The product through the packed-row panels on the calling thread, when every row decodes
// and carries unit block scales (the panels vouch for both as they decode): the reference
// product's bits, since each lane adds the reference's terms in its order. Nothing when
// some row does not pass or a buffer cannot be had; the row-order unpack then names the
// first failure, as the walk of the Part finds it.
std::optional<std::vector<float>> panel_product(std::span<const float> activation, std::span<const std::uint8_t> packed,
                                                std::span<const float> scales, std::uint64_t m, std::uint64_t k,
                                                std::uint64_t row_len, TernaryFormat format) {
  const std::uint64_t n = scales.size();
  const auto out_len = checked_mul(m, n);
  if (m == 0 || n == 0 || k == 0 || !out_len) return std::nullopt;
  std::vector<float> out;
  std::vector<const float*> xs;
  std::vector<row_panels::RowValues> values;
  if (!try_zeroed_into(out, *out_len) || !try_resize(xs, m) || !try_resize(values, m)) return std::nullopt;
  for (std::uint64_t i = 0; i < m; ++i) {
    xs[i] = activation.data() + i * k;
    values[i] = row_panels::classify_row(xs[i], k);
  }
  const row_panels::PackedRows rows{packed.data(), row_len, n, k, format == TernaryFormat::Tq1_0};
  if (!packed_sums_served(rows, xs, values, out.data()) &&
      !row_panels::signed_sums(rows, 0, n, xs, values, row_panels::active_sums(), kUnitBlockScaleBits, out.data())) {
    return std::nullopt;
  }
  for (std::uint64_t i = 0; i < m; ++i) {
    float* y = out.data() + i * n;
    for (std::uint64_t j = 0; j < n; ++j) y[j] = y[j] * scales[j];
  }
  return out;
}

// Row `row` decoded into `trits` through the wide block decoder, when it decodes and every
// block carries the unit scale; false otherwise (unpack_row then names the fault).
bool quick_row(std::span<const std::uint8_t> bytes, std::uint64_t k, TernaryFormat format, std::span<Trit> trits) {
  const bool tq1 = format == TernaryFormat::Tq1_0;
  const std::uint64_t block_bytes = tq1 ? kTq1_0BlockBytes : kTq2_0BlockBytes;
  std::uint8_t bad = 0;
  alignas(16) std::uint8_t codes[kTernaryBlockTrits];
  for (std::uint64_t b = 0; b < ternary_row_blocks(k); ++b) {
    const std::uint8_t* block = bytes.data() + b * block_bytes;
    bad |= row_panels::block_codes(block, tq1, codes);
    const std::uint16_t scale = load_le<std::uint16_t>(block + block_bytes - 2);
    bad |= static_cast<std::uint8_t>(scale != kUnitBlockScaleBits);
    const std::uint64_t len = std::min<std::uint64_t>(kTernaryBlockTrits, k - b * kTernaryBlockTrits);
    for (std::uint64_t t = 0; t < len; ++t) trits[b * kTernaryBlockTrits + t] = static_cast<Trit>(codes[t] - 1);
  }
  return bad == 0;
}

}  // namespace

Result<void, OnnxTernaryError> unpack_row(std::span<const std::uint8_t> row, std::uint64_t k, TernaryFormat format,
                                          std::span<Trit> trits, std::span<std::uint16_t> block_scales) {
  Result<void, FormatError> decoded;
  switch (format) {
    case TernaryFormat::Tq1_0: decoded = unpack_tq1_0_row(row, trits.first(k), block_scales); break;
    case TernaryFormat::Tq2_0: decoded = unpack_tq2_0_row(row, trits.first(k), block_scales); break;
    case TernaryFormat::I2sInt8: return unexpected(OnnxTernaryError::unsupported_format(format));
  }
  if (!decoded) return unexpected(OnnxTernaryError::unpack(decoded.error().message()));
  for (std::size_t b = 0; b < block_scales.size(); ++b) {
    if (block_scales[b] != kUnitBlockScaleBits) {
      return unexpected(OnnxTernaryError::unpack(
          format_message(kUnitScaleText, b, debug_f32(f16_bits_to_f32(block_scales[b])))));
    }
  }
  return {};
}

namespace {

// The matrix product's steps in order; `fast` lets the panels stand in for the row-order
// unpack and the reference product where they can.
Result<std::vector<float>, OnnxTernaryError> mpgemm(std::span<const float> activation,
                                                    std::span<const std::uint8_t> packed, std::span<const float> scales,
                                                    std::uint64_t m, std::uint64_t k, TernaryFormat format, bool fast) {
  QV_ASSIGN_OR_RETURN(const std::uint64_t act_len, product(m, k, kActivationElements));
  if (activation.size() != act_len) {
    return unexpected(OnnxTernaryError::activation_length(activation.size(), act_len));
  }
  QV_TRY(check_row_scales(scales));
  const std::uint64_t n = scales.size();
  QV_ASSIGN_OR_RETURN(const std::uint64_t row_len, row_bytes(k, format));
  QV_TRY(check_packed(packed, n, row_len));
  QV_ASSIGN_OR_RETURN(const std::uint64_t weight_len, product(n, k, kUnpackedElements));
  if (fast) {
    if (auto out = panel_product(activation, packed, scales, m, k, row_len, format)) return std::move(*out);
  }
  QV_ASSIGN_OR_RETURN(std::vector<Trit> trits, zeroed<Trit>(weight_len, kUnpackedElements));
  std::vector<std::uint16_t> block_scales(ternary_row_blocks(k), kUnitBlockScaleBits);
  for (std::uint64_t j = 0; j < n; ++j) {
    QV_TRY(unpack_numbered_row(j, packed.subspan(j * row_len, row_len), k, format,
                               std::span<Trit>(trits).subspan(j * k, k), block_scales));
  }
  QV_ASSIGN_OR_RETURN(const std::uint64_t out_len, product(m, n, kOutputElements));
  QV_ASSIGN_OR_RETURN(std::vector<float> out, zeroed<float>(out_len, kOutputElements));
  if (auto r = reference_mpgemm(activation, trits, scales, GemmShape{m, n, k}, out); !r) {
    return unexpected(OnnxTernaryError::mpgemm(r.error().message()));
  }
  return out;
}

// The embedding's steps in order; `fast` decodes each selected row through the wide block
// decoder first.
Result<std::vector<float>, OnnxTernaryError> embedding(std::span<const std::int64_t> tokens,
                                                       std::span<const std::uint64_t> token_dims,
                                                       std::span<const std::uint8_t> packed,
                                                       std::span<const float> scales, std::uint64_t k,
                                                       TernaryFormat format, bool fast) {
  const auto count = checked_product(token_dims);
  if (!count) return unexpected(OnnxTernaryError::overflow(kTokenElements));
  if (tokens.size() != *count) return unexpected(OnnxTernaryError::token_shape(*count, tokens.size()));
  QV_TRY(check_row_scales(scales));
  const std::uint64_t n = scales.size();
  QV_ASSIGN_OR_RETURN(const std::uint64_t row_len, row_bytes(k, format));
  QV_TRY(check_packed(packed, n, row_len));
  QV_ASSIGN_OR_RETURN(const std::uint64_t out_len, product(*count, k, kEmbeddingElements));
  QV_ASSIGN_OR_RETURN(std::vector<float> out, zeroed<float>(out_len, kEmbeddingElements));
  QV_ASSIGN_OR_RETURN(std::vector<Trit> trits, zeroed<Trit>(k, kEmbeddingElements));
  std::vector<std::uint16_t> block_scales(ternary_row_blocks(k), kUnitBlockScaleBits);
  for (std::uint64_t p = 0; p < tokens.size(); ++p) {
    const std::int64_t t = tokens[p];
    if (t < 0 || static_cast<std::uint64_t>(t) >= n) {
      return unexpected(OnnxTernaryError::token_out_of_range(t, p, n));
    }
    const auto row = static_cast<std::uint64_t>(t);
    if (!fast || !quick_row(packed.subspan(row * row_len, row_len), k, format, trits)) {
      QV_TRY(unpack_numbered_row(row, packed.subspan(row * row_len, row_len), k, format, trits, block_scales));
    }
    scale_trit_row(trits, scales[row], std::span<float>(out).subspan(p * k, k));
  }
  return out;
}

}  // namespace

Result<std::vector<float>, OnnxTernaryError> ternary_mpgemm_kernel(std::span<const float> activation,
                                                                   std::span<const std::uint8_t> packed,
                                                                   std::span<const float> scales, std::uint64_t m,
                                                                   std::uint64_t k, TernaryFormat format) {
  return mpgemm(activation, packed, scales, m, k, format, true);
}

Result<std::vector<float>, OnnxTernaryError> ternary_mpgemm_in_order(std::span<const float> activation,
                                                                     std::span<const std::uint8_t> packed,
                                                                     std::span<const float> scales, std::uint64_t m,
                                                                     std::uint64_t k, TernaryFormat format) {
  return mpgemm(activation, packed, scales, m, k, format, false);
}

Result<std::vector<float>, OnnxTernaryError> ternary_embedding_kernel(std::span<const std::int64_t> tokens,
                                                                      std::span<const std::uint64_t> token_dims,
                                                                      std::span<const std::uint8_t> packed,
                                                                      std::span<const float> scales, std::uint64_t k,
                                                                      TernaryFormat format) {
  return embedding(tokens, token_dims, packed, scales, k, format, true);
}

Result<std::vector<float>, OnnxTernaryError> ternary_embedding_in_order(std::span<const std::int64_t> tokens,
                                                                        std::span<const std::uint64_t> token_dims,
                                                                        std::span<const std::uint8_t> packed,
                                                                        std::span<const float> scales, std::uint64_t k,
                                                                        TernaryFormat format) {
  return embedding(tokens, token_dims, packed, scales, k, format, false);
}

namespace {

void scale_trit_row_scalar(const Trit* trits, float scale, float* out, std::size_t n) {
  for (std::size_t c = 0; c < n; ++c) out[c] = scale * static_cast<float>(trits[c]);
}

constexpr ternary_simd::ScaleTritRowKernel kPortable{"portable", &scale_trit_row_scalar};
#if defined(__x86_64__) && !defined(QUARVEL_PORTABLE_KERNELS)
constexpr ternary_simd::ScaleTritRowKernel kAvx2{"avx2", &ternary_simd::scale_trit_row_avx2};
#elif defined(__aarch64__) && defined(__ARM_NEON) && !defined(QUARVEL_PORTABLE_KERNELS)
constexpr ternary_simd::ScaleTritRowKernel kNeon{"neon", &ternary_simd::scale_trit_row_neon};
#endif

}  // namespace

KernelList<ternary_simd::ScaleTritRowKernel> ternary_simd::detect_scale_trit_rows() {
  return runnable_variants(kPortable, {
#if defined(__x86_64__) && !defined(QUARVEL_PORTABLE_KERNELS)
    {{&CpuFeatures::avx2}, &variant_constant<kAvx2>},
#elif defined(__aarch64__) && defined(__ARM_NEON) && !defined(QUARVEL_PORTABLE_KERNELS)
    {{&CpuFeatures::neon}, &variant_constant<kNeon>},
#endif
  });
}

void scale_trit_row_portable(std::span<const Trit> trits, float scale, std::span<float> out) {
  scale_trit_row_scalar(trits.data(), scale, out.data(), trits.size());
}

void scale_trit_row(std::span<const Trit> trits, float scale, std::span<float> out) {
  ternary_simd::Family::active().run(trits.data(), scale, out.data(), trits.size());
}

}  // namespace quarvel
