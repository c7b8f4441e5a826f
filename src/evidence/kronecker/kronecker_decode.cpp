/*
 * Turns raw bytes and text arguments into typed values, reporting each refusal as a
 * KroneckerRaisedError. The numeric decoders are thin wrappers that fix the element type, and for
 * two of them the label, before handing over to the shared decode_le template. Curvature names
 * come from one table indexed by kind, from which the parsing rows are derived at compile time, so
 * parsing and naming cannot drift apart.
 */
#include "evidence/kronecker/kronecker_decode.hpp"

#include <array>

#include "platform/hex.hpp"

namespace quarvel::kronecker {
namespace {

using Raised = KroneckerRaisedError;

}  // namespace

// 3 samples of width 4 give 12; a product beyond 64 bits is an error instead of a wrapped, too
// small count.
Decoded<std::uint64_t> checked_elements(std::string_view label, std::uint64_t samples, std::uint64_t width) {
  const auto n = checked_mul(samples, width);
  if (!n) return unexpected(Raised::of(Raised::Text::ElementCountOverflows, label));
  return *n;
}

Decoded<std::vector<float>> decode_f32le(std::string_view label, std::span<const std::uint8_t> bytes,
                                         std::uint64_t count) {
  return decode_le<float>(label, bytes, count);
}

// The returned span points either into bytes or into storage, so both must outlive it. Storage is
// left untouched when the bytes are viewed in place.
Decoded<std::span<const float>> view_f32le(std::string_view label, std::span<const std::uint8_t> bytes,
                                           std::uint64_t count, std::vector<float>& storage) {
  if constexpr (std::endian::native == std::endian::little) {
    // A float pointer needs a 4-byte boundary: an address ending in 0x4 can be viewed, one ending
    // in 0x2 goes through the copy below.
    if (reinterpret_cast<std::uintptr_t>(bytes.data()) % alignof(float) == 0) {
      // The view skips decode_le and its length check, so the check has to run here before count
      // is trusted as the span's size.
      QV_TRY(check_le_length<float>(label, bytes, count));
      return std::span<const float>(reinterpret_cast<const float*>(bytes.data()), static_cast<std::size_t>(count));
    }
  }
  QV_ASSIGN_OR_RETURN(storage, decode_f32le(label, bytes, count));
  return std::span<const float>(storage);
}

Decoded<std::vector<double>> decode_f64le(std::span<const std::uint8_t> bytes, std::uint64_t count) {
  return decode_le<double>("token weights", bytes, count);
}

Decoded<std::vector<std::uint64_t>> decode_u64le(std::span<const std::uint8_t> bytes, std::uint64_t count) {
  return decode_le<std::uint64_t>("output indices", bytes, count);
}

Decoded<std::vector<std::uint8_t>> decode_mask(std::span<const std::uint8_t> bytes, std::uint64_t count) {
  // One byte per element, so count is compared directly, with no multiplication that could
  // overflow.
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
  // Digests handed to the evidence classes may be written in either case.
  if (!parse_hex_bytes(text, out, HexLetters::EitherCase)) return unexpected(Raised::of(Raised::Text::Digest, argument));
  return out;
}

namespace {

// Indexed by kind byte, one row a kind.
constexpr std::string_view kCurvatureNames[kDravV2CurvatureKinds] = {"diagonal-fisher", "input-hessian",
                                                                     "guided-fisher", "forward-kl-kronecker"};
// An array with too few initialisers is filled up with empty views, so this stops the build when a
// kind is added without a name.
static_assert([] {
  for (const std::string_view name : kCurvatureNames) {
    if (name.empty()) return false;
  }
  return true;
}());

// The kinds a record holds (all but the first), in record order.
constexpr auto kRecordCurvatures = [] {
  std::array<CurvatureText, kDravV2CurvatureKinds - 1> rows{};
  for (std::size_t kind = 1; kind < kDravV2CurvatureKinds; ++kind) {
    // Shifted by one because kind 0 is left out: kind 1, "input-hessian", lands in row 0 and kind
    // 3 in row 2.
    rows[kind - 1] = {kCurvatureNames[kind], static_cast<DravV2Curvature>(kind)};
  }
  return rows;
}();

}  // namespace

std::span<const CurvatureText> record_curvatures() { return kRecordCurvatures; }

// The comparison is exact and case-sensitive, and "diagonal-fisher" is refused because its kind
// has no row here.
Decoded<DravV2Curvature> parse_curvature(std::string_view text) {
  for (const CurvatureText& row : kRecordCurvatures) {
    if (text == row.text) return row.kind;
  }
  return unexpected(Raised::of(Raised::Text::Curvature));
}

std::string_view curvature_name(DravV2Curvature curvature) {
  const auto kind = static_cast<std::size_t>(curvature);
  // A value past the table falls back to row 0, so the lookup never reads out of bounds.
  return kind < std::size(kCurvatureNames) ? kCurvatureNames[kind] : kCurvatureNames[0];
}

}  // namespace quarvel::kronecker
