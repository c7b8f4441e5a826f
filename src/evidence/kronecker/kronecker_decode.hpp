// The argument decoders of the Kronecker evidence classes: little-endian byte strings into
// owned arrays (so the interpreter lock can be released while the caller's bytes stay
// untouched), hexadecimal digests and curvature names. Sizes are checked before anything
// is reserved and every reservation is fallible. Values pass bit for bit: NaN, infinities
// and negative zero reach the native batch checks unchanged.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "format/identity.hpp"
#include "platform/alloc.hpp"
#include "platform/checked.hpp"
#include "platform/endian.hpp"
#include "platform/result.hpp"
#include "evidence/kronecker/kronecker_error.hpp"
#include "quantize/tensor_fit.hpp"

namespace quarvel::kronecker {

template <class T>
using Decoded = Result<T, KroneckerRaisedError>;

// samples × width, or "{label} element count overflows".
Decoded<std::uint64_t> checked_elements(std::string_view label, std::uint64_t samples, std::uint64_t width);

// Whether `bytes` is exactly count × sizeof(T) long, or the failure.
template <class T>
Decoded<void> check_le_length(std::string_view label, std::span<const std::uint8_t> bytes, std::uint64_t count) {
  using Raised = KroneckerRaisedError;
  const auto length = checked_mul(count, sizeof(T));
  if (!length) return unexpected(Raised::of(Raised::Text::ByteCountOverflows, label));
  if (*length != bytes.size()) return unexpected(Raised::of(Raised::Text::ByteLength, label, *length, bytes.size()));
  return {};
}

// `count` little-endian values of T (4 or 8 bytes wide) from exactly count × sizeof(T) bytes.
template <class T>
  requires(sizeof(T) == 4 || sizeof(T) == 8)
Decoded<std::vector<T>> decode_le(std::string_view label, std::span<const std::uint8_t> bytes, std::uint64_t count) {
  using Raised = KroneckerRaisedError;
  using Bits = std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>;
  QV_TRY(check_le_length<T>(label, bytes, count));
  std::vector<T> out;
  if (!try_reserve_exact(out, count)) return unexpected(Raised::of(Raised::Text::Allocate, label));
  out.resize(static_cast<std::size_t>(count));  // within the capacity just reserved
  if constexpr (std::endian::native == std::endian::little) {
    if (count != 0) std::memcpy(out.data(), bytes.data(), bytes.size());
  } else {
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = std::bit_cast<T>(load_le<Bits>(bytes.data() + i * sizeof(T)));
  }
  return out;
}

Decoded<std::vector<float>> decode_f32le(std::string_view label, std::span<const std::uint8_t> bytes,
                                         std::uint64_t count);
// The same values and failures, read in place when this host is little-endian and the bytes
// sit on an f32 boundary, else decoded into `storage`. The bytes must not change while the
// values are read.
Decoded<std::span<const float>> view_f32le(std::string_view label, std::span<const std::uint8_t> bytes,
                                           std::uint64_t count, std::vector<float>& storage);
Decoded<std::vector<double>> decode_f64le(std::span<const std::uint8_t> bytes, std::uint64_t count);  // "token weights"
Decoded<std::vector<std::uint64_t>> decode_u64le(std::span<const std::uint8_t> bytes,
                                                 std::uint64_t count);  // "output indices"
// Exactly `count` bytes, each 0 (not selected) or 1 (selected).
Decoded<std::vector<std::uint8_t>> decode_mask(std::span<const std::uint8_t> bytes, std::uint64_t count);

// 64 hexadecimal digits of either case, the first pair the first byte.
Decoded<Digest32> parse_digest(std::string_view argument, std::string_view text);
// A curvature kind a record holds and the text the evidence calls name it by.
struct CurvatureText {
  std::string_view text;
  DravV2Curvature kind = DravV2Curvature::InputHessian;
};
// Every such kind, in record order: "input-hessian", "guided-fisher", "forward-kl-kronecker".
std::span<const CurvatureText> record_curvatures();
// One of record_curvatures()'s texts, exactly.
Decoded<DravV2Curvature> parse_curvature(std::string_view text);
// The inverse of parse_curvature for the three record kinds ("diagonal-fisher" for kind 0,
// which no record holds).
std::string_view curvature_name(DravV2Curvature curvature);

}  // namespace quarvel::kronecker
