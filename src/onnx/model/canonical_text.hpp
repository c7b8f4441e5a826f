// Numbers written as text into graphs (metadata values, external-data offsets and lengths)
// have exactly one written form, so a graph's bytes follow from its values and a reader can
// refuse every other spelling of the same number. One writer and one checker per kind.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace quarvel {

// Why a text is not the canonical form of a number.
enum class CanonicalTextFault : std::uint8_t {
  NotANumber,    // not a number of the kind at all (for integers: not a u64)
  NotCanonical,  // a number, but not written the one way
};

// Unsigned decimal: digits only, no sign, no leading zeros, "0" for zero.
std::string canonical_u64_text(std::uint64_t value);

// Reads unsigned decimal text the way a lenient reader would (an optional leading "+",
// then one or more ASCII digits, within 64 bits), so that "+64" and "064" are numbers
// written wrongly while "", "+", "-64" and 2^64 are not numbers at all.
Result<std::uint64_t, CanonicalTextFault> parse_canonical_u64_text(std::string_view text);

// A single-precision value as the shortest decimal that reads back to it, expanded without
// exponent and without a fraction for whole numbers: 1e-6 is "0.000001", 1e7 "10000000",
// f32(3e10) "30000000000" (its exact binary value would print "30000001024").
std::string canonical_f32_text(float value);

// Reads a single-precision number the way a lenient reader would (an optional sign,
// decimal or exponent form, "inf" and "nan"); the value must then be finite, greater than
// 0 and written exactly as `canonical_f32_text` writes it.
Result<float, CanonicalTextFault> parse_canonical_positive_f32_text(std::string_view text);

}  // namespace quarvel
