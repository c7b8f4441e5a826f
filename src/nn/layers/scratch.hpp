// Per-call f32 buffers of the host layers. Their sizes follow the token count of a call, so
// a buffer that cannot be had is a reported failure naming what it was for, not an abort.
#pragma once

#include <bit>
#include <cstdint>
#include <string_view>
#include <vector>

#include "nn/nn_error.hpp"
#include "nn/zeroed_values.hpp"
#include "platform/result.hpp"

namespace quarvel {

// `count` f32 zeros, or the allocation error naming `pattern` rendered over (label, count).
inline Result<std::vector<float>, NnError> zeroed_f32(std::uint64_t count, std::string_view pattern,
                                                      std::string_view label) {
  return zeroed_values<float>(count, pattern, label);
}

// The layers' shared wording of a failed scratch buffer.
inline constexpr std::string_view kScratchPattern = "allocate {} scratch for {} f32 values";

// Exponent bits not all ones: neither infinite nor NaN.
constexpr bool is_finite_f32(float x) { return (std::bit_cast<std::uint32_t>(x) & 0x7f800000u) != 0x7f800000u; }

}  // namespace quarvel
