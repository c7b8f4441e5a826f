#include "onnx/model/canonical_text.hpp"

#include <charconv>

namespace quarvel {

std::string canonical_u64_text(std::uint64_t value) { return std::to_string(value); }

Result<std::uint64_t, CanonicalTextFault> parse_canonical_u64_text(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return unexpected(CanonicalTextFault::NotANumber);
  for (const char c : digits) {
    if (c < '0' || c > '9') return unexpected(CanonicalTextFault::NotANumber);
  }
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc{} || end != digits.data() + digits.size()) return unexpected(CanonicalTextFault::NotANumber);
  if (canonical_u64_text(value) != text) return unexpected(CanonicalTextFault::NotCanonical);
  return value;
}

}  // namespace quarvel
