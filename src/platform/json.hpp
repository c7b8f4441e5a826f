// Strict JSON over UTF-8 bytes: a pull reader, a document model and a writer.
//
// The reader exists because the program's records need faults that name the line and
// column of a *semantic* problem (a repeated key, an unknown field, a missing field, a
// value of the wrong type), not only of a syntax error. It hands object keys to the
// caller one at a time in document order, so a record reader rejects a repeated key
// before its value is read. The document model (`parse`, `Reader::read_value`) keeps the
// last value of a repeated key, which is what free-form objects such as config.json need.
//
// Faults are values of `JsonError`; `message()` ends with " at line L column C" (both
// 1-based; the column counts bytes from the start of the line).
#pragma once

#include <bitset>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/result.hpp"

namespace quarvel {

struct [[nodiscard]] JsonError {
  enum class Kind : std::uint8_t {
    EofValue,
    EofString,
    EofArray,
    EofObject,
    ExpectedValue,
    ExpectedColon,
    ExpectedArrayCommaOrEnd,
    ExpectedObjectCommaOrEnd,
    KeyMustBeString,
    TrailingComma,
    InvalidLiteral,
    InvalidNumber,
    NumberOutOfRange,
    InvalidEscape,
    InvalidUnicodeEscape,
    LoneSurrogate,
    ControlCharacter,
    InvalidUtf8,
    TrailingCharacters,
    RecursionLimit,
    MissingField,
    DuplicateField,
    UnknownField,
    InvalidType,
    InvalidValue,
    InvalidLength,
    Custom,
    // Writer faults carry no position.
    WriteNonFinite,
    WriteInvalidUtf8,
  };
  Kind kind;
  std::string first;   // field name, unexpected value or custom text
  std::string second;  // the expected part
  std::uint64_t length = 0;  // InvalidLength
  std::uint64_t line = 0;    // 0 for writer faults
  std::uint64_t column = 0;

  // The fault without its position: "missing field `dtype`".
  std::string description() const;
  // The fault with its position: "missing field `dtype` at line 1 column 2".
  std::string message() const;
  friend bool operator==(const JsonError&, const JsonError&) = default;
};

namespace json {

// Deepest nesting of arrays and objects accepted, the outermost container counting as
// level 1; one level more fails with "recursion limit exceeded".
inline constexpr std::size_t kMaxDepth = 127;

class Value;
struct Member;
using Array = std::vector<Value>;

// Object members in the order they were built or read (a key read twice keeps the place
// of its first occurrence and the value of its last). Keys are unique.
class Object {
 public:
  Object() = default;
  std::size_t size() const { return members_.size(); }
  bool empty() const { return members_.empty(); }
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  // Replaces the value of an existing key, else appends the member.
  void set(std::string key, Value value);
  // Removes the key if present; returns whether it was.
  bool erase(std::string_view key);
  std::vector<Member>::const_iterator begin() const;
  std::vector<Member>::const_iterator end() const;
  const std::vector<Member>& members() const { return members_; }
  friend bool operator==(const Object&, const Object&);

 private:
  friend class Reader;
  std::vector<Member> members_;
};

enum class Type : std::uint8_t { Null, Bool, U64, I64, F64, String, Array, Object };
// What the next value is, from its first byte.
enum class Token : std::uint8_t { Null, Bool, Number, String, Array, Object };

// One JSON value. Numbers keep the kind they were written as: a non-negative integer is
// U64, a negative one I64, and everything else (a fraction, an exponent, "-0", an
// integer beyond 64 bits) F64.
class Value {
 public:
  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  // Integers of any width; a non-negative value is held as U64, a negative one as I64.
  template <std::integral I>
    requires(!std::same_as<I, bool>)
  Value(I i) {
    if constexpr (std::is_signed_v<I>) {
      if (i < 0) {
        v_ = static_cast<std::int64_t>(i);
        return;
      }
    }
    v_ = static_cast<std::uint64_t>(i);
  }
  Value(double d) : v_(d) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}

  Type type() const { return static_cast<Type>(v_.index()); }
  bool is_null() const { return type() == Type::Null; }
  bool is_bool() const { return type() == Type::Bool; }
  bool is_string() const { return type() == Type::String; }
  bool is_array() const { return type() == Type::Array; }
  bool is_object() const { return type() == Type::Object; }

  // Null when the value is of another type.
  const bool* as_bool() const { return std::get_if<bool>(&v_); }
  const std::uint64_t* as_u64() const { return std::get_if<std::uint64_t>(&v_); }
  const std::int64_t* as_i64() const { return std::get_if<std::int64_t>(&v_); }
  const double* as_f64() const { return std::get_if<double>(&v_); }
  const std::string* as_string() const { return std::get_if<std::string>(&v_); }
  const Array* as_array() const { return std::get_if<Array>(&v_); }
  const Object* as_object() const { return std::get_if<Object>(&v_); }
  Array* as_array() { return std::get_if<Array>(&v_); }
  Object* as_object() { return std::get_if<Object>(&v_); }
  // Any number as the nearest double; empty for other types.
  std::optional<double> number_as_f64() const;

  // What a type fault calls this value: "integer `5`", "floating point `0.5`",
  // "string \"x\"", "boolean `true`", "null", "sequence", "map".
  std::string unexpected() const;

  // Numbers compare by kind and value (so 1 differs from 1.0); floats by numeric value.
  friend bool operator==(const Value&, const Value&);

 private:
  std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object> v_;
};

struct Member {
  std::string key;
  Value value;
  friend bool operator==(const Member&, const Member&) = default;
};

inline std::vector<Member>::const_iterator Object::begin() const { return members_.begin(); }
inline std::vector<Member>::const_iterator Object::end() const { return members_.end(); }

// The pull reader over one JSON text. Scalars are read by the typed `read_*` calls, arrays
// by `begin_array` and `next_element`, objects by `begin_object` and `next_key` (which also
// consumes the colon); `finish` demands that only white space follows the top value.
// Every read skips the white space (space, tab, line feed, carriage return) before it.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // The kind of the next value, from its first byte, without consuming it.
  Result<Token, JsonError> peek();

  Result<bool, JsonError> read_bool(std::string_view expected = "a boolean");
  // A non-negative integer written without fraction or exponent, at most `max`.
  Result<std::uint64_t, JsonError> read_unsigned(std::uint64_t max, std::string_view expected);
  Result<std::uint64_t, JsonError> read_u64(std::string_view expected = "u64") {
    return read_unsigned(~std::uint64_t{0}, expected);
  }
  Result<std::uint32_t, JsonError> read_u32(std::string_view expected = "u32");
  Result<std::uint8_t, JsonError> read_u8(std::string_view expected = "u8");
  Result<std::string, JsonError> read_string(std::string_view expected = "a string");
  // Consumes a null and returns true, or returns false with nothing consumed.
  Result<bool, JsonError> read_null_if_present();
  // The next value as a document (a repeated key keeps its last value).
  Result<Value, JsonError> read_value();
  // Checks the next value's syntax and passes over it without building it; keys of objects
  // inside it are not compared.
  Result<void, JsonError> skip_value();

  Result<void, JsonError> begin_array(std::string_view expected = "a sequence");
  // True when another element follows (positioned at it); false after the closing bracket.
  Result<bool, JsonError> next_element();
  Result<void, JsonError> begin_object(std::string_view expected = "a map");
  // The next key (its colon consumed), or nothing after the closing brace.
  Result<std::optional<std::string>, JsonError> next_key();

  // Only white space may follow the top value.
  Result<void, JsonError> finish();

  // A fault of the caller's own at the start of the last token read: the key or value,
  // or the closing bracket that ended an array or object.
  JsonError fail(std::string text) const;
  JsonError fail(JsonError::Kind kind, std::string first = {}, std::string second = {}) const;
  // "invalid type: <the next value>, expected <expected>" at the next value, which is
  // consumed to name it; a syntax fault met on the way is returned instead.
  JsonError invalid_type(std::string_view expected);

 private:
  struct Frame {
    bool object;
    bool first;
  };

  void skip_ws();
  JsonError error_at(std::size_t offset, JsonError::Kind kind, std::string first = {}, std::string second = {}) const;
  Result<void, JsonError> enter(std::size_t offset);
  Result<void, JsonError> literal(std::string_view word);
  // Scalar lexing from text_[pos_]; each leaves pos_ after the token.
  Result<Value, JsonError> lex_number();
  Result<std::string, JsonError> lex_string();
  Result<std::uint32_t, JsonError> lex_hex4();

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t token_ = 0;  // start of the last key or value
  std::vector<Frame> stack_;
};

// A fixed record: its name as type faults expect it ("struct RawTensor"), its fields in
// declaration order, which of them may be absent, and whether it may also be written
// positionally (a JSON array of all its fields in declaration order).
struct Record {
  std::string_view name;
  std::span<const std::string_view> fields;
  bool positional = true;
  std::bitset<64> optional{};
};

// Reads one record, calling `field(index)` for each field present, positioned at its
// value: in document order for an object, in declaration order for an array. Unknown,
// repeated and missing fields fail with the fixed texts, a repeated one before its value
// is read. A positional record shorter than its fields fails with "invalid length", a
// longer one with "trailing characters".
template <class F>
Result<void, JsonError> read_record(Reader& reader, const Record& record, F&& field);

// What "unknown field" lists: "`a` or `b`", "one of `a`, `b`, `c`", "there are no fields".
std::string expected_fields(std::span<const std::string_view> fields);

// One whole JSON text as a document.
Result<Value, JsonError> parse(std::string_view text);

enum class KeyOrder : std::uint8_t {
  Sorted,   // ascending key bytes (a key before its extensions)
  AsBuilt,  // the object's own member order, as the caller built it
};

struct WriteOptions {
  KeyOrder order = KeyOrder::Sorted;
  // Two spaces per level, "{" ending its line, `"key": value`, commas at line ends and
  // the closing bracket on its own line at the enclosing indentation; "{}" and "[]" when
  // empty. Compact writes no white space at all.
  bool pretty = false;
};

// Writes strings with \" \\ \b \t \n \f \r and \u00xx for other control characters,
// everything else as UTF-8; integers in decimal; floats as their shortest round-trip
// digits, plain for exponents -5 to 15 with at least one fraction digit ("1.0",
// "0.00001"), else "2.5e-7" / "1e+16". No trailing newline. Non-finite floats and
// strings that are not UTF-8 fail.
Result<std::string, JsonError> write(const Value& value, const WriteOptions& options = {});
Result<void, JsonError> write_to(std::string& out, const Value& value, const WriteOptions& options = {});
// A finite double in the writer's form.
std::string write_f64(double value);
// Appends `s` as a JSON string in the writer's form: \" \\ \b \t \n \f \r, \u00xx (lowercase
// hex) for the other code points below 0x20, every other byte as it is. `s` is not checked
// for UTF-8; a caller that reserved 6 bytes per input byte plus 2 makes it allocate nothing.
void write_string(std::string& out, std::string_view s);

}  // namespace json

// ---- implementation of the record reader ----

template <class F>
Result<void, JsonError> json::read_record(Reader& reader, const Record& record, F&& field) {
  QV_ASSIGN_OR_RETURN(const Token token, reader.peek());
  const std::size_t n = record.fields.size();
  if (token == Token::Array && record.positional) {
    QV_TRY(reader.begin_array());
    for (std::size_t i = 0; i < n; ++i) {
      QV_ASSIGN_OR_RETURN(const bool more, reader.next_element());
      if (!more) {
        JsonError e = reader.fail(JsonError::Kind::InvalidLength, {},
                                  std::string(record.name) + " with " + std::to_string(n) +
                                      (n == 1 ? " element" : " elements"));
        e.length = i;
        return unexpected(std::move(e));
      }
      QV_TRY(field(i));
    }
    QV_ASSIGN_OR_RETURN(const bool extra, reader.next_element());
    if (extra) return unexpected(reader.fail(JsonError::Kind::TrailingCharacters));
    return {};
  }
  if (token != Token::Object) {
    return unexpected(reader.invalid_type(record.name));
  }
  QV_TRY(reader.begin_object(record.name));
  std::bitset<64> seen;
  while (true) {
    QV_ASSIGN_OR_RETURN(auto key, reader.next_key());
    if (!key) break;
    std::size_t index = n;
    for (std::size_t i = 0; i < n; ++i) {
      if (record.fields[i] == *key) {
        index = i;
        break;
      }
    }
    if (index == n) {
      return unexpected(reader.fail(JsonError::Kind::UnknownField, std::move(*key), expected_fields(record.fields)));
    }
    if (seen[index]) return unexpected(reader.fail(JsonError::Kind::DuplicateField, std::move(*key)));
    seen[index] = true;
    QV_TRY(field(index));
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (!seen[i] && !record.optional[i]) {
      return unexpected(reader.fail(JsonError::Kind::MissingField, std::string(record.fields[i])));
    }
  }
  return {};
}

}  // namespace quarvel
