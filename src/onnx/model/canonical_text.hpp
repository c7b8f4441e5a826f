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

}  // namespace quarvel
