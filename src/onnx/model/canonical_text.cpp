#include "onnx/model/canonical_text.hpp"

#include <charconv>
#include <cmath>

#include "platform/text.hpp"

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

std::string canonical_f32_text(float value) { return display_f32(value); }

Result<float, CanonicalTextFault> parse_canonical_positive_f32_text(std::string_view text) {
  // from_chars takes no leading "+"; a lenient reader does, and then the text is a number
  // written the wrong way rather than no number at all.
  std::string_view body = text;
  if (body.size() > 1 && body.front() == '+' && body[1] != '+' && body[1] != '-') body.remove_prefix(1);
  float value = 0;
  const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
  if (end != body.data() + body.size() || (ec != std::errc{} && ec != std::errc::result_out_of_range) || body.empty()) {
    return unexpected(CanonicalTextFault::NotANumber);
  }
  // Out of range reads as a value that is not canonical (an infinity or a lost subnormal).
  if (ec == std::errc::result_out_of_range || !std::isfinite(value) || !(value > 0.0f) ||
      canonical_f32_text(value) != text) {
    return unexpected(CanonicalTextFault::NotCanonical);
  }
  return value;
}

}  // namespace quarvel
