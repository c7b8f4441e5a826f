/*
 * Turns raw bytes and text arguments into typed values, with each failure returned as a raised
 * error instead of a partial result. The numeric decoders share one little-endian template and
 * differ in element type and in the label put into errors. Masks, digests and curvature names have
 * their own strict checks.
 */
#include "drav/kronecker/kronecker_decode.hpp"

namespace quarvel::kronecker {
namespace {

using Raised = KroneckerRaisedError;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// A product that does not fit 64 bits is an error rather than a wrapped count: 2^32 samples of
// width 2^32 would wrap to 0.
Decoded<std::uint64_t> checked_elements(std::string_view label, std::uint64_t samples, std::uint64_t width) {
  const auto n = checked_mul(samples, width);
  if (!n) return unexpected(Raised::of(Raised::Text::ElementCountOverflows, label));
  return *n;
}

Decoded<std::vector<float>> decode_f32le(std::string_view label, std::span<const std::uint8_t> bytes,
                                         std::uint64_t count) {
  return decode_le<float>(label, bytes, count);
}

Decoded<std::vector<double>> decode_f64le(std::span<const std::uint8_t> bytes, std::uint64_t count) {
  return decode_le<double>("token weights", bytes, count);
}

Decoded<std::vector<std::uint64_t>> decode_u64le(std::span<const std::uint8_t> bytes, std::uint64_t count) {
  return decode_le<std::uint64_t>("output indices", bytes, count);
}

// One byte per token, and only 0 and 1 are accepted. Length and values are checked before the
// allocation, so bad input reserves nothing.
Decoded<std::vector<std::uint8_t>> decode_mask(std::span<const std::uint8_t> bytes, std::uint64_t count) {
  if (bytes.size() != count) return unexpected(Raised::of(Raised::Text::Mask));
  for (const std::uint8_t b : bytes) {
    if (b > 1) return unexpected(Raised::of(Raised::Text::Mask));
  }
  std::vector<std::uint8_t> out;
  if (!try_reserve_exact(out, count)) return unexpected(Raised::of(Raised::Text::Allocate, "token mask"));
  out.assign(bytes.begin(), bytes.end());  // within the capacity just reserved
  return out;
}

Decoded<Digest32> parse_digest(std::string_view argument, std::string_view text) {
  Digest32 out{};
  // Checking the exact length first keeps both index reads in the loop within the text.
  if (text.size() != 2 * out.size()) return unexpected(Raised::of(Raised::Text::Digest, argument));
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int high = hex_value(text[2 * i]);
    const int low = hex_value(text[2 * i + 1]);
    if (high < 0 || low < 0) return unexpected(Raised::of(Raised::Text::Digest, argument));
    // The first digit is the high half: "a7" gives 10 << 4 | 7 = 167. Either letter case is
    // accepted.
    out[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return out;
}

namespace {

// Indexed by record kind.
constexpr std::string_view kCurvatureNames[] = {"diagonal-fisher", "input-hessian", "guided-fisher",
                                                "forward-kl-kronecker"};

}  // namespace

Decoded<DravV2Curvature> parse_curvature(std::string_view text) {
  // Starts at 1, so the name at index 0 is rejected here although curvature_name can return it.
  for (std::size_t kind = 1; kind < std::size(kCurvatureNames); ++kind) {
    if (text == kCurvatureNames[kind]) return static_cast<DravV2Curvature>(kind);
  }
  return unexpected(Raised::of(Raised::Text::Curvature));
}

std::string_view curvature_name(DravV2Curvature curvature) {
  const auto kind = static_cast<std::size_t>(curvature);
  // A kind beyond the table falls back to the first name instead of reading out of bounds.
  return kind < std::size(kCurvatureNames) ? kCurvatureNames[kind] : kCurvatureNames[0];
}

}  // namespace quarvel::kronecker
