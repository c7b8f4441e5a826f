/*
 * Reads and writes JSON text, as whole documents or one value at a time. The reader works from a
 * byte position in the text and a stack of open arrays and objects: peek() finds where the next
 * value starts and tells its type from the first byte, and the lex functions consume it from
 * there. parse() builds its tree by recursion over the same pull calls a caller can make directly.
 * Writing walks a tree the other way and appends to a string. Reading and writing both stop at the
 * first failure and hand it back as a JsonError.
 */
#include "platform/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <numeric>

#include "platform/checked.hpp"
#include "platform/message_table.hpp"
#include "platform/text.hpp"

namespace quarvel {
namespace {

// description() looks a row up by the error's kind, so the rows must follow the order of the
// enumerators, and the number of `{}` in a row must match the arguments description() passes for
// that kind.
constexpr std::string_view kJsonMessages[] = {
    "end of input while parsing a value",
    "end of input while parsing a string",
    "end of input while parsing an array",
    "end of input while parsing an object",
    "expected a value",
    "expected `:`",
    "expected `,` or `]`",
    "expected `,` or `}`",
    "object key must be a string",
    "trailing comma",
    "invalid literal",
    "invalid number",
    "number out of range",
    "invalid escape",
    "invalid \\u escape",
    "unpaired surrogate in \\u escape",
    "control character (\\u0000-\\u001F) found while parsing a string",
    "invalid UTF-8 in string",
    "trailing characters",
    "recursion limit exceeded",
    "missing field `{}`",
    "duplicate field `{}`",
    "unknown field `{}`, expected {}",
    "invalid type: {}, expected {}",
    "invalid value: {}, expected {}",
    "invalid length {}, expected {}",
    "{}",
    "cannot write a non-finite number",
    "cannot write a string that is not UTF-8",
};
static_assert(message_table_covers<JsonError::Kind>(kJsonMessages));

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Length of the well-formed UTF-8 sequence at text[i] (Unicode's table of well-formed
// byte sequences: no overlong forms, no surrogates, nothing beyond U+10FFFF), or 0.
std::size_t utf8_sequence(std::string_view text, std::size_t i) {
  // A byte past the end reads as 0x100, which no range below accepts, so a sequence cut off by the
  // end of the text gives 0 without a length check of its own.
  const auto byte = [&](std::size_t k) -> unsigned {
    return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0x100u;
  };
  const unsigned b0 = byte(0);
  if (b0 < 0x80) return 1;
  const auto cont = [](unsigned b) { return b >= 0x80 && b <= 0xBF; };
  // 0xC0 and 0xC1 are left out because they could only begin overlong forms: C1 BF would spell
  // U+007F, which fits in one byte.
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(byte(1)) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    // After E0 the second byte starts at A0, since E0 9F BF would be U+07FF, which fits in two
    // bytes. After ED it ends at 9F, since ED A0 80 would be U+D800, a surrogate.
    const unsigned lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned hi = b0 == 0xED ? 0x9F : 0xBF;
    const unsigned b1 = byte(1);
    return b1 >= lo && b1 <= hi && cont(byte(2)) ? 3 : 0;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    // After F0 the second byte starts at 90, since F0 8F BF BF would be U+FFFF, which fits in
    // three bytes. After F4 it ends at 8F, since F4 90 80 80 would be U+110000.
    const unsigned lo = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned hi = b0 == 0xF4 ? 0x8F : 0xBF;
    const unsigned b1 = byte(1);
    return b1 >= lo && b1 <= hi && cont(byte(2)) && cont(byte(3)) ? 4 : 0;
  }
  return 0;
}

// Encodes one code point, which must be at most U+10FFFF and no surrogate; lex_string() sees to
// both before it calls. U+20AC, for example, takes the three-byte branch and becomes E2 82 AC.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Whether a decimal literal that the float parser found out of range is too large (as
// opposed to too small): the decimal exponent of its first nonzero digit is positive.
bool overflows(std::string_view lexeme) {
  // The literal has already passed the number grammar, so it is not empty and an exponent mark is
  // followed by at least one digit.
  std::size_t i = lexeme.front() == '-' ? 1 : 0;
  const std::size_t mantissa_end = std::min(lexeme.find_first_of("eE"), lexeme.size());
  const std::string_view mantissa = lexeme.substr(i, mantissa_end - i);
  const auto int_len = static_cast<std::int64_t>(std::min(mantissa.find('.'), mantissa.size()));
  // The power of ten of the first nonzero digit, before the exponent is applied. In 0.0025 the
  // integer part has one digit and the 2 is digit number 3, so lead is 1 - 1 - 3 = -3.
  std::int64_t lead = 0;
  bool found = false;
  std::int64_t index = 0;  // of the digit among all mantissa digits
  for (char c : mantissa) {
    if (c == '.') continue;
    if (c != '0') {
      lead = int_len - 1 - index;
      found = true;
      break;
    }
    ++index;
  }
  // A mantissa of zeros is zero whatever its exponent, so it is never too large.
  if (!found) return false;
  std::int64_t exp = 0;
  if (mantissa_end < lexeme.size()) {
    std::size_t k = mantissa_end + 1;
    bool negative = false;
    if (lexeme[k] == '+' || lexeme[k] == '-') negative = lexeme[k++] == '-';
    // The cap keeps an exponent of very many digits from overflowing the 64-bit sum; a value that
    // big decides the sign of the result for any mantissa of realistic length.
    for (; k < lexeme.size(); ++k) exp = std::min<std::int64_t>(exp * 10 + (lexeme[k] - '0'), std::int64_t{1} << 40);
    if (negative) exp = -exp;
  }
  // The sign is enough, because the limits of a double lie far from 1 on both sides: 0.001e400
  // gives -3 + 400 and is too large, 1e-400 gives -400 and is too small.
  return lead + exp > 0;
}

// Steps from sequence to sequence, so a continuation byte with no lead byte is met as a first byte
// and fails. An empty string passes.
bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = utf8_sequence(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

void indent(std::string& out, std::size_t level) { out.append(2 * level, ' '); }

// Appends `v` at nesting depth `level`, which matters only to the pretty form. A failure leaves
// the text appended so far in `out`; write_to() cuts it off again.
Result<void, JsonError> write_value(std::string& out, const json::Value& v, const json::WriteOptions& opt,
                                    std::size_t level) {
  using json::Type;
  switch (v.type()) {
    case Type::Null: out += "null"; return {};
    case Type::Bool: out += *v.as_bool() ? "true" : "false"; return {};
    case Type::U64: out += std::to_string(*v.as_u64()); return {};
    case Type::I64: out += std::to_string(*v.as_i64()); return {};
    case Type::F64:
      // JSON has no notation for infinity or NaN, so such a number is refused rather than written
      // as something a reader would reject.
      if (!std::isfinite(*v.as_f64())) return unexpected(JsonError{JsonError::Kind::WriteNonFinite, {}, {}});
      out += json::write_f64(*v.as_f64());
      return {};
    case Type::String:
      // The check belongs here because write_string() copies bytes from 0x80 up as they are.
      if (!valid_utf8(*v.as_string())) return unexpected(JsonError{JsonError::Kind::WriteInvalidUtf8, {}, {}});
      json::write_string(out, *v.as_string());
      return {};
    case Type::Array: {
      const auto& a = *v.as_array();
      // An empty array stays `[]` in the pretty form too, without a line break between the
      // brackets.
      if (a.empty()) {
        out += "[]";
        return {};
      }
      out.push_back('[');
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (i > 0) out.push_back(',');
        if (opt.pretty) {
          out.push_back('\n');
          indent(out, level + 1);
        }
        QV_TRY(write_value(out, a[i], opt, level + 1));
      }
      // The closing bracket lines up with the line that opened the array, one level less than its
      // elements.
      if (opt.pretty) {
        out.push_back('\n');
        indent(out, level);
      }
      out.push_back(']');
      return {};
    }
    case Type::Object: {
      const auto& o = *v.as_object();
      if (o.empty()) {
        out += "{}";
        return {};
      }
      // Pointers are sorted in place of the members, so the object keeps its own order and no
      // value is copied.
      std::vector<const json::Member*> members;
      members.reserve(o.size());
      for (const auto& m : o) members.push_back(&m);
      if (opt.order == json::KeyOrder::Sorted) {
        // Byte order puts "10" before "9" and "Z" before "a". The sort need not be stable, as
        // Object::set() and the reader both keep the keys of an object distinct.
        std::sort(members.begin(), members.end(), [](const json::Member* a, const json::Member* b) {
          return a->key < b->key;  // char_traits<char> compares as unsigned bytes
        });
      }
      out.push_back('{');
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (i > 0) out.push_back(',');
        if (opt.pretty) {
          out.push_back('\n');
          indent(out, level + 1);
        }
        // Keys need the same UTF-8 check as string values, for the same reason.
        if (!valid_utf8(members[i]->key)) return unexpected(JsonError{JsonError::Kind::WriteInvalidUtf8, {}, {}});
        json::write_string(out, members[i]->key);
        out += opt.pretty ? ": " : ":";
        QV_TRY(write_value(out, members[i]->value, opt, level + 1));
      }
      if (opt.pretty) {
        out.push_back('\n');
        indent(out, level);
      }
      out.push_back('}');
      return {};
    }
  }
  return {};
}

}  // namespace

// Appends `s` in quotes with the escapes JSON requires. It does not check UTF-8: bytes from 0x80
// up go through unchanged, so a caller that needs valid output checks first, as write_value()
// does.
void json::write_string(std::string& out, std::string_view s) {
  out.push_back('"');
  // Runs that need no escape (the common case: identifiers, digests, text) go in whole.
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Unsigned, because a plain char may be signed, and then the bytes of a non-ASCII character
    // would count as below 0x20 and be escaped.
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // Everything since the last escape goes in at once, and the next run starts after this
    // character: for a"b, first a, then the escaped quote, and b after the loop.
    out.append(s.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default: {
        static constexpr char kHex[] = "0123456789abcdef";
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
      }
    }
  }
  // When the last character was escaped, `run` equals the size of `s`, which substr accepts and
  // answers with an empty view.
  out.append(s.substr(run));
  out.push_back('"');
}

// Fills the row of this kind with the arguments that belong to it. InvalidLength takes its number
// from `length`, not from `first`; the kinds under default have no placeholder, so their row is
// the text itself.
std::string JsonError::description() const {
  const auto pattern = message_row(kJsonMessages, kind);
  switch (kind) {
    case Kind::MissingField:
    case Kind::DuplicateField:
    case Kind::Custom: return format_message(pattern, first);
    case Kind::UnknownField:
    case Kind::InvalidType:
    case Kind::InvalidValue: return format_message(pattern, first, second);
    case Kind::InvalidLength: return format_message(pattern, length, second);
    default: return std::string(pattern);
  }
}

std::string JsonError::message() const {
  if (line == 0) return description();
  return format_message("{} at line {} column {}", description(), line, column);
}

namespace json {

// ---- document model ----

const Value* Object::find(std::string_view key) const {
  // A linear scan in member order. The pointer leads into the member storage, so adding or erasing
  // a member can leave it dangling.
  for (const auto& m : members_) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

Value* Object::find(std::string_view key) {
  for (auto& m : members_) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

// An existing key keeps its place and gets the new value; a new one goes to the end. The reader
// treats a repeated key the same way.
void Object::set(std::string key, Value value) {
  if (Value* existing = find(key)) {
    *existing = std::move(value);
    return;
  }
  members_.push_back(Member{std::move(key), std::move(value)});
}

// The members after the erased one move up, so the order of the rest is kept. False means the key
// was not there and nothing changed.
bool Object::erase(std::string_view key) {
  const auto it = std::find_if(members_.begin(), members_.end(), [&](const Member& m) { return m.key == key; });
  if (it == members_.end()) return false;
  members_.erase(it);
  return true;
}

// Order does not count. With distinct keys and equal sizes, finding each member of `a` in `b` is
// enough; there is no need to look the other way.
bool operator==(const Object& a, const Object& b) {
  if (a.size() != b.size()) return false;
  for (const auto& m : a) {
    const Value* other = b.find(m.key);
    if (other == nullptr || !(*other == m.value)) return false;
  }
  return true;
}

bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

// Integers above 2^53 may be rounded, as not all of them have an exact double: 9007199254740993
// has none. A value that is not a number gives nothing.
std::optional<double> Value::number_as_f64() const {
  switch (type()) {
    case Type::U64: return static_cast<double>(*as_u64());
    case Type::I64: return static_cast<double>(*as_i64());
    case Type::F64: return *as_f64();
    default: return std::nullopt;
  }
}

// Names the value as the "invalid type" and "invalid value" messages show it. Scalars are quoted
// with their content, arrays and objects only by their sort, so the message does not grow with
// their size.
std::string Value::unexpected() const {
  switch (type()) {
    case Type::Null: return "null";
    case Type::Bool: return *as_bool() ? "boolean `true`" : "boolean `false`";
    case Type::U64: return format_message("integer `{}`", *as_u64());
    case Type::I64: return format_message("integer `{}`", *as_i64());
    case Type::F64: return format_message("floating point `{}`", debug_f64(*as_f64()));
    case Type::String: return "string " + debug_quote(*as_string());
    case Type::Array: return "sequence";
    case Type::Object: return "map";
  }
  return {};
}

// The wording follows the count: `a`, then `a` or `b`, then one of `a`, `b`, `c`. The result is
// meant as the second argument of an UnknownField error.
std::string expected_fields(std::span<const std::string_view> fields) {
  if (fields.empty()) return "there are no fields";
  if (fields.size() == 1) return format_message("`{}`", fields[0]);
  if (fields.size() == 2) return format_message("`{}` or `{}`", fields[0], fields[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ", ";
    out += format_message("`{}`", fields[i]);
  }
  return out;
}

// ---- reader ----

JsonError Reader::error_at(std::size_t offset, JsonError::Kind kind, std::string first, std::string second) const {
  // Clamped so that substr cannot throw and an error at the end of the input points just past the
  // last byte.
  offset = std::min(offset, text_.size());
  const std::string_view before = text_.substr(0, offset);
  // Line and column are worked out here by scanning the text again, so reading itself keeps no
  // count of them.
  const auto lines = static_cast<std::uint64_t>(std::count(before.begin(), before.end(), '\n'));
  const std::size_t last_nl = before.rfind('\n');
  const std::size_t line_start = last_nl == std::string_view::npos ? 0 : last_nl + 1;
  JsonError e{kind, std::move(first), std::move(second)};
  e.line = lines + 1;
  e.column = offset - line_start + 1;
  return e;
}

// For a caller that has read a value or key and finds it unacceptable: the error points at token_,
// where that item started, because pos_ is already past it.
JsonError Reader::fail(std::string text) const { return error_at(token_, JsonError::Kind::Custom, std::move(text)); }

JsonError Reader::fail(JsonError::Kind kind, std::string first, std::string second) const {
  return error_at(token_, kind, std::move(first), std::move(second));
}

void Reader::skip_ws() {
  while (pos_ < text_.size() && is_ws(text_[pos_])) ++pos_;
}

// Skips whitespace but consumes nothing else, so a second call gives the same answer. Only the
// first byte is judged: `nul` passes as Null here and fails in literal().
Result<Token, JsonError> Reader::peek() {
  skip_ws();
  token_ = pos_;
  if (pos_ >= text_.size()) return unexpected(error_at(pos_, JsonError::Kind::EofValue));
  const char c = text_[pos_];
  switch (c) {
    case 'n': return Token::Null;
    case 't':
    case 'f': return Token::Bool;
    case '"': return Token::String;
    case '[': return Token::Array;
    case '{': return Token::Object;
    default:
      if (c == '-' || is_digit(c)) return Token::Number;
      return unexpected(error_at(pos_, JsonError::Kind::ExpectedValue));
  }
}

// Moves pos_ only when the whole word matches, and otherwise reports the first byte that differs.
// What follows the word is left to the next read, so `nullx` fails there, at the x.
Result<void, JsonError> Reader::literal(std::string_view word) {
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (pos_ + i >= text_.size()) return unexpected(error_at(pos_ + i, JsonError::Kind::EofValue));
    if (text_[pos_ + i] != word[i]) return unexpected(error_at(pos_ + i, JsonError::Kind::InvalidLiteral));
  }
  pos_ += word.size();
  return {};
}

// Must start on a `-` or a digit, as peek() found it. A whole number becomes U64, or I64 when
// negative, as long as it fits; any other number, and a whole one too large for those, becomes
// F64.
Result<Value, JsonError> Reader::lex_number() {
  const std::size_t start = pos_;
  const auto at_end = [&] { return pos_ >= text_.size(); };
  const auto fail_here = [&]() {
    return unexpected(error_at(pos_, at_end() ? JsonError::Kind::EofValue : JsonError::Kind::InvalidNumber));
  };
  const bool negative = text_[pos_] == '-';
  if (negative) ++pos_;
  if (at_end()) return fail_here();
  if (text_[pos_] == '0') {
    ++pos_;
    // A zero can only be the whole integer part: `0.5` is fine, `01` is refused at the 1.
    if (!at_end() && is_digit(text_[pos_])) return unexpected(error_at(pos_, JsonError::Kind::InvalidNumber));
  } else if (is_digit(text_[pos_])) {
    while (!at_end() && is_digit(text_[pos_])) ++pos_;
  } else {
    return fail_here();
  }
  // Decided by the spelling, not the value: `1.0` and `1e2` are F64 though both are whole.
  bool integral = true;
  if (!at_end() && text_[pos_] == '.') {
    ++pos_;
    if (at_end() || !is_digit(text_[pos_])) return fail_here();
    while (!at_end() && is_digit(text_[pos_])) ++pos_;
    integral = false;
  }
  if (!at_end() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    ++pos_;
    if (!at_end() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (at_end() || !is_digit(text_[pos_])) return fail_here();
    while (!at_end() && is_digit(text_[pos_])) ++pos_;
    integral = false;
  }
  const std::string_view lexeme = text_.substr(start, pos_ - start);
  if (integral) {
    std::uint64_t magnitude = 0;
    bool overflow = false;
    for (std::size_t i = negative ? 1 : 0; i < lexeme.size(); ++i) {
      const auto digit = static_cast<std::uint64_t>(lexeme[i] - '0');
      // Overflow is no error here. 18446744073709551616, which is 2^64, leaves the loop and is
      // read as a double below.
      if (!checked_mul_into(magnitude, 10u) || !checked_add_into(magnitude, digit)) {
        overflow = true;
        break;
      }
    }
    if (!overflow) {
      if (!negative) return Value(magnitude);
      // An integer zero has no sign, so `-0` becomes a double to keep it.
      if (magnitude == 0) return Value(-0.0);
      // 2^63 itself is allowed, as the lowest int64 is -2^63. The negation is done unsigned, where
      // it wraps instead of overflowing. Anything lower goes on to the double.
      if (magnitude <= (std::uint64_t{1} << 63)) {
        return Value(static_cast<std::int64_t>(0 - magnitude));
      }
    }
  }
  double d = 0;
  // from_chars ignores the locale, so the decimal point is always a dot.
  const auto res = std::from_chars(lexeme.data(), lexeme.data() + lexeme.size(), d, std::chars_format::general);
  if (res.ec == std::errc::result_out_of_range) {
    // The range error is the same for too large and too small. `1e400` is refused, while `1e-400`
    // becomes zero with the sign of the literal.
    if (overflows(lexeme)) return unexpected(error_at(start, JsonError::Kind::NumberOutOfRange));
    return Value(negative ? -0.0 : 0.0);
  }
  if (res.ec != std::errc() || res.ptr != lexeme.data() + lexeme.size() || !std::isfinite(d)) {
    return unexpected(error_at(start, JsonError::Kind::NumberOutOfRange));
  }
  return Value(d);
}

Result<std::uint32_t, JsonError> Reader::lex_hex4() {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    if (pos_ >= text_.size()) return unexpected(error_at(pos_, JsonError::Kind::EofString));
    const char c = text_[pos_];
    std::uint32_t d;
    if (c >= '0' && c <= '9') {
      d = static_cast<std::uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      d = static_cast<std::uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      d = static_cast<std::uint32_t>(c - 'A' + 10);
    } else {
      return unexpected(error_at(pos_, JsonError::Kind::InvalidUnicodeEscape));
    }
    v = v * 16 + d;
    ++pos_;
  }
  return v;
}

// Must start on the opening quote; returns the decoded text with pos_ past the closing one. The
// result is well-formed UTF-8, since raw sequences are checked and an escape cannot leave half a
// surrogate pair.
Result<std::string, JsonError> Reader::lex_string() {
  ++pos_;  // the opening quote
  std::string out;
  while (true) {
    const std::size_t run = pos_;
    while (pos_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[pos_]);
      // Plain ASCII is copied in runs; the loop stops only at a byte that needs a decision: the
      // end, an escape, a control character or the start of a longer sequence.
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++pos_;
    }
    out.append(text_.substr(run, pos_ - run));
    if (pos_ >= text_.size()) return unexpected(error_at(pos_, JsonError::Kind::EofString));
    const auto c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      ++pos_;
      return out;
    }
    if (c < 0x20) return unexpected(error_at(pos_, JsonError::Kind::ControlCharacter));
    if (c >= 0x80) {
      const std::size_t n = utf8_sequence(text_, pos_);
      if (n == 0) return unexpected(error_at(pos_, JsonError::Kind::InvalidUtf8));
      out.append(text_.substr(pos_, n));
      pos_ += n;
      continue;
    }
    // An escape.
    const std::size_t escape = pos_;
    ++pos_;
    if (pos_ >= text_.size()) return unexpected(error_at(pos_, JsonError::Kind::EofString));
    switch (text_[pos_]) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        ++pos_;
        QV_ASSIGN_OR_RETURN(std::uint32_t cp, lex_hex4());
        // A low surrogate has to follow a high one, so one that comes first is refused. These
        // errors point at the backslash of the first escape, not at the place reached.
        if (cp >= 0xDC00 && cp <= 0xDFFF) return unexpected(error_at(escape, JsonError::Kind::LoneSurrogate));
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (pos_ >= text_.size()) return unexpected(error_at(pos_, JsonError::Kind::EofString));
          if (text_[pos_] != '\\') return unexpected(error_at(escape, JsonError::Kind::LoneSurrogate));
          // Input that ends inside a pair is reported as an unfinished string, not as a lone
          // surrogate, because the missing half might still have followed.
          if (pos_ + 1 >= text_.size()) return unexpected(error_at(pos_ + 1, JsonError::Kind::EofString));
          if (text_[pos_ + 1] != 'u') return unexpected(error_at(escape, JsonError::Kind::LoneSurrogate));
          pos_ += 2;
          QV_ASSIGN_OR_RETURN(const std::uint32_t low, lex_hex4());
          if (low < 0xDC00 || low > 0xDFFF) return unexpected(error_at(escape, JsonError::Kind::LoneSurrogate));
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(out, cp);
        continue;  // pos_ is already past the escape
      }
      default: return unexpected(error_at(pos_, JsonError::Kind::InvalidEscape));
    }
    // Steps over the one letter of a short escape.
    ++pos_;
  }
}

// Reads the value that was found, so the message can quote it. If that value is itself malformed,
// its syntax error is returned instead. Arrays and objects are named without being read.
JsonError Reader::invalid_type(std::string_view expected) {
  auto token = peek();
  if (!token) return std::move(token).error();
  // Saved because the lex functions move pos_, and the error has to point at the start of the
  // value.
  const std::size_t start = pos_;
  std::string what;
  switch (*token) {
    case Token::Null: {
      if (auto r = literal("null"); !r) return std::move(r).error();
      what = "null";
      break;
    }
    case Token::Bool: {
      const bool value = text_[pos_] == 't';
      if (auto r = literal(value ? "true" : "false"); !r) return std::move(r).error();
      what = Value(value).unexpected();
      break;
    }
    case Token::Number: {
      auto v = lex_number();
      if (!v) return std::move(v).error();
      what = v->unexpected();
      break;
    }
    case Token::String: {
      auto s = lex_string();
      if (!s) return std::move(s).error();
      what = Value(std::move(*s)).unexpected();
      break;
    }
    case Token::Array: what = "sequence"; break;
    case Token::Object: what = "map"; break;
  }
  return error_at(start, JsonError::Kind::InvalidType, std::move(what), std::string(expected));
}

// peek() went by the first letter alone; literal() then checks the rest of the word.
Result<bool, JsonError> Reader::read_bool(std::string_view expected) {
  QV_ASSIGN_OR_RETURN(const Token token, peek());
  if (token != Token::Bool) return unexpected(invalid_type(expected));
  const bool value = text_[pos_] == 't';
  QV_TRY(literal(value ? "true" : "false"));
  return value;
}

Result<std::uint64_t, JsonError> Reader::read_unsigned(std::uint64_t max, std::string_view expected) {
  QV_ASSIGN_OR_RETURN(const Token token, peek());
  if (token != Token::Number) return unexpected(invalid_type(expected));
  const std::size_t start = pos_;
  QV_ASSIGN_OR_RETURN(const Value v, lex_number());
  if (const auto* u = v.as_u64()) {
    if (*u <= max) return *u;
    return unexpected(error_at(start, JsonError::Kind::InvalidValue, v.unexpected(), std::string(expected)));
  }
  const auto kind = v.as_i64() ? JsonError::Kind::InvalidValue : JsonError::Kind::InvalidType;
  return unexpected(error_at(start, kind, v.unexpected(), std::string(expected)));
}

Result<std::uint32_t, JsonError> Reader::read_u32(std::string_view expected) {
  QV_ASSIGN_OR_RETURN(const std::uint64_t v, read_unsigned(0xFFFFFFFFu, expected));
  // The limit passed above makes this cast lossless.
  return static_cast<std::uint32_t>(v);
}

Result<std::uint8_t, JsonError> Reader::read_u8(std::string_view expected) {
  QV_ASSIGN_OR_RETURN(const std::uint64_t v, read_unsigned(0xFFu, expected));
  return static_cast<std::uint8_t>(v);
}

Result<std::string, JsonError> Reader::read_string(std::string_view expected) {
  QV_ASSIGN_OR_RETURN(const Token token, peek());
  if (token != Token::String) return unexpected(invalid_type(expected));
  return lex_string();
}

// For optional values: a null is consumed and gives true. On anything else only whitespace has
// been passed, and the caller goes on to read the value as usual.
Result<bool, JsonError> Reader::read_null_if_present() {
  QV_ASSIGN_OR_RETURN(const Token token, peek());
  if (token != Token::Null) return false;
  QV_TRY(literal("null"));
  return true;
}

// Called before a frame is pushed, so at most kMaxDepth arrays and objects are open at once. This
// also bounds the recursion of read_value() and skip_value(), which open a frame at each level.
Result<void, JsonError> Reader::enter(std::size_t offset) {
  if (stack_.size() >= kMaxDepth) return unexpected(error_at(offset, JsonError::Kind::RecursionLimit));
  return {};
}

Result<void, JsonError> Reader::begin_array(std::string_view expected) {
  QV_ASSIGN_OR_RETURN(const Token token, peek());
  if (token != Token::Array) return unexpected(invalid_type(expected));
  QV_TRY(enter(pos_));
  ++pos_;
  // Marks the frame as an array with no element read yet, so next_element() will not ask for a
  // comma first.
  stack_.push_back(Frame{false, true});
  return {};
}

Result<void, JsonError> Reader::begin_object(std::string_view expected) {
  QV_ASSIGN_OR_RETURN(const Token token, peek());
  if (token != Token::Object) return unexpected(invalid_type(expected));
  QV_TRY(enter(pos_));
  ++pos_;
  stack_.push_back(Frame{true, true});
  return {};
}

// Called after begin_array() and again after each element. True means pos_ is at an element, which
// the caller must consume before the next call; false means the bracket was closed and the frame
// is gone.
Result<bool, JsonError> Reader::next_element() {
  skip_ws();
  if (stack_.empty() || stack_.back().object) return unexpected(error_at(pos_, JsonError::Kind::Custom, "array read outside an array"));
  Frame& frame = stack_.back();
  if (pos_ >= text_.size()) return unexpected(error_at(pos_, JsonError::Kind::EofArray));
  char c = text_[pos_];
  if (c == ']') {
    token_ = pos_++;
    stack_.pop_back();
    return false;
  }
  // Every element but the first needs a comma before it, and a comma must lead to another element:
  // `[]` ends above, `[1,]` is refused here.
  if (!frame.first) {
    if (c != ',') return unexpected(error_at(pos_, JsonError::Kind::ExpectedArrayCommaOrEnd));
    ++pos_;
    skip_ws();
    if (pos_ >= text_.size()) return unexpected(error_at(pos_, JsonError::Kind::EofArray));
    if (text_[pos_] == ']') return unexpected(error_at(pos_, JsonError::Kind::TrailingComma));
  }
  frame.first = false;
  token_ = pos_;
  return true;
}

// The counterpart of next_element() for objects. It consumes the key and its colon, so the
// caller's next read takes the value; an empty result means the object was closed. Repeated keys
// are returned as they come.
Result<std::optional<std::string>, JsonError> Reader::next_key() {
  skip_ws();
  if (stack_.empty() || !stack_.back().object) return unexpected(error_at(pos_, JsonError::Kind::Custom, "object read outside an object"));
  Frame& frame = stack_.back();
  if (pos_ >= text_.size()) return unexpected(error_at(pos_, JsonError::Kind::EofObject));
  if (text_[pos_] == '}') {
    token_ = pos_++;
    stack_.pop_back();
    return std::optional<std::string>();
  }
  if (!frame.first) {
    if (text_[pos_] != ',') return unexpected(error_at(pos_, JsonError::Kind::ExpectedObjectCommaOrEnd));
    ++pos_;
    skip_ws();
    if (pos_ >= text_.size()) return unexpected(error_at(pos_, JsonError::Kind::EofObject));
    if (text_[pos_] == '}') return unexpected(error_at(pos_, JsonError::Kind::TrailingComma));
  }
  if (text_[pos_] != '"') return unexpected(error_at(pos_, JsonError::Kind::KeyMustBeString));
  frame.first = false;
  const std::size_t key_start = pos_;
  QV_ASSIGN_OR_RETURN(std::string key, lex_string());
  skip_ws();
  if (pos_ >= text_.size()) return unexpected(error_at(pos_, JsonError::Kind::EofObject));
  if (text_[pos_] != ':') return unexpected(error_at(pos_, JsonError::Kind::ExpectedColon));
  ++pos_;
  // Points back at the key, so a fail() for an unknown or duplicate field names the key's place
  // and not that of the colon.
  token_ = key_start;
  return std::optional<std::string>(std::move(key));
}

// Only whitespace may follow the last value read.
Result<void, JsonError> Reader::finish() {
  skip_ws();
  if (pos_ < text_.size()) return unexpected(error_at(pos_, JsonError::Kind::TrailingCharacters));
  return {};
}

// Builds the tree for the next value. Each array or object recurses for its items and pops its own
// frame when next_element() or next_key() reports the end.
Result<Value, JsonError> Reader::read_value() {
  QV_ASSIGN_OR_RETURN(const Token token, peek());
  switch (token) {
    case Token::Null: QV_TRY(literal("null")); return Value();
    case Token::Bool: return read_bool();
    case Token::Number: return lex_number();
    case Token::String: {
      QV_ASSIGN_OR_RETURN(std::string s, lex_string());
      return Value(std::move(s));
    }
    case Token::Array: {
      QV_TRY(begin_array());
      Array items;
      while (true) {
        QV_ASSIGN_OR_RETURN(const bool more, next_element());
        if (!more) break;
        QV_ASSIGN_OR_RETURN(Value item, read_value());
        items.push_back(std::move(item));
      }
      return Value(std::move(items));
    }
    case Token::Object: {
      QV_TRY(begin_object());
      // Collected as they come, duplicates included, and sorted out once afterwards; Object::set()
      // would scan all earlier members for each key.
      std::vector<Member> members;
      while (true) {
        QV_ASSIGN_OR_RETURN(auto key, next_key());
        if (!key) break;
        QV_ASSIGN_OR_RETURN(Value item, read_value());
        members.push_back(Member{std::move(*key), std::move(item)});
      }
      // A repeated key keeps the place of its first occurrence and its last value.
      if (members.size() > 1) {
        std::vector<std::size_t> order(members.size());
        std::iota(order.begin(), order.end(), std::size_t{0});
        // Stability matters: equal keys stay in text order, so the first index of a group is the
        // first occurrence and the last index the latest. For {"a":1,"b":2,"a":3} the order is 0,
        // 2, 1.
        std::stable_sort(order.begin(), order.end(),
                         [&](std::size_t a, std::size_t b) { return members[a].key < members[b].key; });
        std::vector<bool> dropped(members.size(), false);
        bool any = false;
        for (std::size_t i = 0; i < order.size();) {
          std::size_t j = i + 1;
          while (j < order.size() && members[order[j]].key == members[order[i]].key) ++j;
          if (j - i > 1) {
            // In that example members[0] takes the 3 and member 2 is dropped, which leaves a:3,
            // b:2.
            members[order[i]].value = std::move(members[order[j - 1]].value);
            for (std::size_t k = i + 1; k < j; ++k) dropped[order[k]] = true;
            any = true;
          }
          i = j;
        }
        if (any) {
          // Closes the gaps in place. `w` never passes `r`, so no member is overwritten before it
          // has been moved, and the test avoids moving one onto itself.
          std::size_t w = 0;
          for (std::size_t r = 0; r < members.size(); ++r) {
            if (!dropped[r]) {
              if (w != r) members[w] = std::move(members[r]);
              ++w;
            }
          }
          members.resize(w);
        }
      }
      Object object;
      // Set directly, as the keys are distinct by now and need no further lookup.
      object.members_ = std::move(members);
      return Value(std::move(object));
    }
  }
  return Value();
}

// Passes over a value without building a tree, but with the same checks as read_value(): a bad
// escape or an out-of-range number inside it is still an error.
Result<void, JsonError> Reader::skip_value() {
  QV_ASSIGN_OR_RETURN(const Token token, peek());
  switch (token) {
    case Token::Null: return literal("null");
    case Token::Bool: return literal(text_[pos_] == 't' ? "true" : "false");
    case Token::Number: QV_TRY(lex_number()); return {};
    case Token::String: QV_TRY(lex_string()); return {};
    case Token::Array: {
      QV_TRY(begin_array());
      while (true) {
        QV_ASSIGN_OR_RETURN(const bool more, next_element());
        if (!more) return {};
        QV_TRY(skip_value());
      }
    }
    case Token::Object: {
      QV_TRY(begin_object());
      while (true) {
        QV_ASSIGN_OR_RETURN(auto key, next_key());
        if (!key) return {};
        QV_TRY(skip_value());
      }
    }
  }
  return {};
}

// The text must hold exactly one value, with nothing but whitespace around it. An empty text fails
// with an end-of-input error.
Result<Value, JsonError> parse(std::string_view text) {
  Reader reader(text);
  QV_ASSIGN_OR_RETURN(Value value, reader.read_value());
  QV_TRY(reader.finish());
  return value;
}

// ---- writer ----

std::string write_f64(double value) {
  // Takes a finite number; write_value() refuses the others first. The result contains a point or
  // an exponent, so it reads back as F64 and not as an integer. Zero is handled apart to keep its
  // sign.
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  char buf[64];
  // Without a precision, to_chars gives the fewest digits that read back as the same double. The
  // sign is left out here and added below.
  const auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::scientific);
  const std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
  const std::size_t e = text.find('e');
  std::string digits;
  // Splits the result into bare digits and a power of ten: 1.5e+02 becomes "15" and 2.
  for (char c : text.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exp10 = 0;
  // from_chars accepts a minus sign but not a plus, so the plus is stepped over.
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(), exp10);
  std::string out = value < 0 ? "-" : "";
  const int n = static_cast<int>(digits.size());
  // Plain notation from 1e-5 up to just below 1e16, an exponent outside that.
  if (exp10 >= -5 && exp10 <= 15) {
    if (exp10 >= 0) {
      const int int_len = exp10 + 1;
      if (n <= int_len) {
        // 150 has the digits "15" and three integer places, so one zero is added: 150.0. With more
        // digits than places the point goes between them, as in 1234.5.
        out += digits + std::string(static_cast<std::size_t>(int_len - n), '0') + ".0";
      } else {
        out += digits.substr(0, static_cast<std::size_t>(int_len)) + "." + digits.substr(static_cast<std::size_t>(int_len));
      }
    } else {
      // For 0.0015 the exponent is -3, so two zeros go between the point and the digits.
      out += "0." + std::string(static_cast<std::size_t>(-exp10 - 1), '0') + digits;
    }
  } else {
    out.push_back(digits[0]);
    if (n > 1) out += "." + digits.substr(1);
    out += exp10 < 0 ? "e-" : "e+";
    // to_string drops the padding to_chars adds to a short exponent: 1e-07 is written as 1e-7.
    out += std::to_string(exp10 < 0 ? -exp10 : exp10);
  }
  return out;
}

// Appends to what `out` already holds. On failure `out` is cut back to its old length, so the
// caller never sees half a document.
Result<void, JsonError> write_to(std::string& out, const Value& value, const WriteOptions& options) {
  const std::size_t before = out.size();
  auto r = write_value(out, value, options, 0);
  if (!r) out.resize(before);
  return r;
}

Result<std::string, JsonError> write(const Value& value, const WriteOptions& options) {
  std::string out;
  QV_TRY(write_to(out, value, options));
  return out;
}

}  // namespace json
}  // namespace quarvel
