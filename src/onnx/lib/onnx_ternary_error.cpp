/*
 * Builds each kernel error as a kind plus the few fields that kind uses, and turns it into text
 * only when message() is called. The factories decide which field carries which value, and
 * message() must read the same fields back in the order of the placeholders in the table row.
 * Fields a kind does not use keep their defaults, which matters because equality compares every
 * field.
 */
#include "onnx/lib/onnx_ternary_error.hpp"

#include <utility>

#include "platform/message_table.hpp"
#include "platform/text.hpp"

namespace quarvel {
namespace {

// The rows follow the order of the Kind enumerators, because the kind selects the row. A new kind
// needs its row at the same position, and a change to a row's placeholders needs a matching change
// in message().
constexpr std::string_view kOnnxTernaryMessages[] = {
    "quarvel-onnx: unsupported ternary format {}",
    "quarvel-onnx: packed weights len {} != expected {}",
    "quarvel-onnx: activation len {} != expected {} (m*k)",
    "quarvel-onnx: unpack: {}",
    "quarvel-onnx: mpgemm: {}",
    "quarvel-onnx: {} overflows addressable memory",
    "quarvel-onnx: scale {} must be finite and nonnegative",
    "quarvel-onnx: token shape contains {} elements, got {} token IDs",
    "quarvel-onnx: token {} at flat position {} is outside vocabulary 0..{}",
    "quarvel-onnx: invalid KV attention geometry: {}",
    "quarvel-onnx: KV attention {} has {} elements, expected {}",
    "quarvel-onnx: KV attention {}[{}] must be finite",
    "quarvel-onnx: invalid DRAV V2 operand: {}",
    "quarvel-onnx: DRAV V2 activation[{}] must be finite",
};
static_assert(message_table_covers<OnnxTernaryError::Kind>(kOnnxTernaryMessages));

// Shared by the kinds that carry a string. The text is taken by value and moved in, so the error
// owns it and does not depend on the caller's buffer.
OnnxTernaryError with_text(OnnxTernaryError::Kind kind, std::string text) {
  OnnxTernaryError e{kind};
  e.text = std::move(text);
  return e;
}

}  // namespace

OnnxTernaryError OnnxTernaryError::unsupported_format(TernaryFormat format) {
  OnnxTernaryError e{Kind::UnsupportedFormat};
  e.format = format;
  return e;
}
OnnxTernaryError OnnxTernaryError::packed_length(std::uint64_t got, std::uint64_t expected) {
  OnnxTernaryError e{Kind::PackedLength};
  e.got = got;
  e.expected = expected;
  return e;
}
OnnxTernaryError OnnxTernaryError::activation_length(std::uint64_t got, std::uint64_t expected) {
  OnnxTernaryError e{Kind::ActivationLength};
  e.got = got;
  e.expected = expected;
  return e;
}
OnnxTernaryError OnnxTernaryError::unpack(std::string message) { return with_text(Kind::Unpack, std::move(message)); }
OnnxTernaryError OnnxTernaryError::mpgemm(std::string message) { return with_text(Kind::MpGemm, std::move(message)); }
// Copies the quantity's name, so the error may outlive the view it was given.
OnnxTernaryError OnnxTernaryError::overflow(std::string_view quantity) {
  return with_text(Kind::Overflow, std::string(quantity));
}
// Tests whether a value is present, not whether it is nonzero: a computed 0 passes through as 0.
// This lets a kernel turn a checked sum or product into an early return that names the quantity.
Result<std::uint64_t, OnnxTernaryError> OnnxTernaryError::or_overflow(std::optional<std::uint64_t> value,
                                                                      std::string_view quantity) {
  if (!value) return unexpected(overflow(quantity));
  return *value;
}
OnnxTernaryError OnnxTernaryError::invalid_scale(std::uint64_t index) {
  OnnxTernaryError e{Kind::InvalidScale};
  e.index = index;
  return e;
}
// The shape's element count goes into expected and the number of IDs into got. A shape of 6
// elements with 5 IDs reads "token shape contains 6 elements, got 5 token IDs".
OnnxTernaryError OnnxTernaryError::token_shape(std::uint64_t shape_elements, std::uint64_t token_ids) {
  OnnxTernaryError e{Kind::TokenShape};
  e.expected = shape_elements;
  e.got = token_ids;
  return e;
}
// The position is stored in index and the vocabulary size in expected. The token stays signed so
// that a negative ID is reported as it was given.
OnnxTernaryError OnnxTernaryError::token_out_of_range(std::int64_t token, std::uint64_t position,
                                                      std::uint64_t vocabulary) {
  OnnxTernaryError e{Kind::TokenOutOfRange};
  e.token = token;
  e.index = position;
  e.expected = vocabulary;
  return e;
}
OnnxTernaryError OnnxTernaryError::kv_geometry(std::string message) {
  return with_text(Kind::KvGeometry, std::move(message));
}
// The operand's name travels in text beside the two lengths, so one kind serves q, k_cache and
// v_cache.
OnnxTernaryError OnnxTernaryError::kv_length(std::string_view name, std::uint64_t got, std::uint64_t expected) {
  OnnxTernaryError e = with_text(Kind::KvLength, std::string(name));
  e.got = got;
  e.expected = expected;
  return e;
}
OnnxTernaryError OnnxTernaryError::kv_non_finite(std::string_view name, std::uint64_t index) {
  OnnxTernaryError e = with_text(Kind::KvNonFinite, std::string(name));
  e.index = index;
  return e;
}
OnnxTernaryError OnnxTernaryError::drav_operand(std::string message) {
  return with_text(Kind::DravOperand, std::move(message));
}
OnnxTernaryError OnnxTernaryError::drav_activation(std::uint64_t index) {
  OnnxTernaryError e{Kind::DravActivation};
  e.index = index;
  return e;
}

// Picks the row for the kind and fills it with that kind's fields. The switch has no default, so
// compilers that check enum coverage can point out a kind without a case.
std::string OnnxTernaryError::message() const {
  const auto pattern = message_row(kOnnxTernaryMessages, kind);
  switch (kind) {
    case Kind::UnsupportedFormat: return format_message(pattern, ternary_format_debug(format));
    case Kind::PackedLength:
    case Kind::ActivationLength: return format_message(pattern, got, expected);
    case Kind::InvalidScale:
    case Kind::DravActivation: return format_message(pattern, index);
    // This row names the expected count first, the reverse of the length rows above.
    case Kind::TokenShape: return format_message(pattern, expected, got);
    case Kind::TokenOutOfRange: return format_message(pattern, token, index, expected);
    case Kind::KvLength: return format_message(pattern, text, got, expected);
    case Kind::KvNonFinite: return format_message(pattern, text, index);
    case Kind::Unpack:
    case Kind::MpGemm:
    case Kind::Overflow:
    case Kind::KvGeometry:
    case Kind::DravOperand: return format_message(pattern, text);
  }
  // Reached only if kind holds a value outside the enumerators; the result is then an empty
  // string.
  return {};
}

}  // namespace quarvel
