/*
 * Pins down the JSON reader and writer by exact text: parsed values, fault messages with line and
 * column, and written output byte for byte. Several tests are tables of input and expected result,
 * run through small helpers that reduce a parse or a read to one string. The record tests pull
 * values from a Reader one by one instead of building a document, and call finish() after the last
 * value so that trailing text is noticed. The writer tests build values by hand, and some parse
 * the output again to prove the round trip.
 */
#include "platform/json.hpp"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quarvel {
namespace {

using json::Token;
using json::Type;
using json::Value;

// Gives "ok" for accepted text and the fault's message otherwise, so one table can hold both
// outcomes.
std::string parse_error(std::string_view text) {
  auto r = json::parse(text);
  if (r) return "ok";
  return r.error().message();
}

// Doubles are compared as bits because == treats 0.0 and -0.0 as equal.
std::uint64_t bits(double d) { return std::bit_cast<std::uint64_t>(d); }

// Lines and columns count from 1, and a newline starts the column afresh. Running out of input is
// reported one past the last byte, so three spaces give column 4. Other faults name the byte that
// broke the syntax, except that a number out of range points at its first character and an
// unpaired surrogate at the backslash of its escape.
TEST(JsonSyntax, FaultsNameWhatAndWhere) {
  struct Case {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"", "end of input while parsing a value at line 1 column 1"},
      {"   ", "end of input while parsing a value at line 1 column 4"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "object key must be a string at line 1 column 2"},
      {"[", "end of input while parsing an array at line 1 column 2"},
      {"{\"a\":", "end of input while parsing a value at line 1 column 6"},
      {"{\"a\"", "end of input while parsing an object at line 1 column 5"},
      {"\"abc", "end of input while parsing a string at line 1 column 5"},
      {"nul", "end of input while parsing a value at line 1 column 4"},
      {"nulL", "invalid literal at line 1 column 4"},
      {"True", "expected a value at line 1 column 1"},
      {"NaN", "expected a value at line 1 column 1"},
      {"Infinity", "expected a value at line 1 column 1"},
      {"-Infinity", "invalid number at line 1 column 2"},
      {"01", "invalid number at line 1 column 2"},
      {"1.", "end of input while parsing a value at line 1 column 3"},
      {"1.e5", "invalid number at line 1 column 3"},
      {".5", "expected a value at line 1 column 1"},
      {"+1", "expected a value at line 1 column 1"},
      {"1e", "end of input while parsing a value at line 1 column 3"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"1e400", "number out of range at line 1 column 1"},
      {"[-1e400]", "number out of range at line 1 column 2"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12G4\"", "invalid \\u escape at line 1 column 6"},
      {"\"\\ud800\"", "unpaired surrogate in \\u escape at line 1 column 2"},
      {"\"\\udc00\"", "unpaired surrogate in \\u escape at line 1 column 2"},
      {"\"\\ud800\\u0041\"", "unpaired surrogate in \\u escape at line 1 column 2"},
      {"\"\\ud800x\"", "unpaired surrogate in \\u escape at line 1 column 2"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\xc0\x80\"", "invalid UTF-8 in string at line 1 column 2"},
      {"\"\xed\xa0\x80\"", "invalid UTF-8 in string at line 1 column 2"},
      {"\"\xf4\x90\x80\x80\"", "invalid UTF-8 in string at line 1 column 2"},
      {"\"\xe2\x82\"", "invalid UTF-8 in string at line 1 column 2"},
      {"\"\xff\"", "invalid UTF-8 in string at line 1 column 2"},
      {"\xef\xbb\xbf{}", "expected a value at line 1 column 1"},
      {"\f{}", "expected a value at line 1 column 1"},
      {"{}\v", "trailing characters at line 1 column 3"},
      {"{\n  \"a\": [\n    1,\n    x\n  ]\n}", "expected a value at line 4 column 5"},
      {" \t\r\n{ }\r\n\t ", "ok"},
      {"\"\\u0000\\/\\b\\f\\n\\r\\t\\\"\\\\\"", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.in), c.out) << c.in;
}

// A plain integer becomes U64, or I64 when negative, and turns into F64 once it no longer fits:
// 18446744073709551615 is still U64, one more is not. A fraction or an exponent makes a float even
// for a whole value such as 2e0. The text -0 is a float as well, since an integer could not keep
// its sign.
TEST(JsonNumbers, KindsAndCorrectlyRoundedValues) {
  struct Case {
    // A row fills only the field its type uses; the others stay zero and are not looked at.
    std::string_view in;
    Type type;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    std::uint64_t f = 0;  // bits of the double
  } cases[] = {
      {"64", Type::U64, 64},
      {"0", Type::U64, 0},
      {"18446744073709551615", Type::U64, 18446744073709551615ull},
      {"18446744073709551616", Type::F64, 0, 0, bits(18446744073709551616.0)},
      {"-5", Type::I64, 0, -5},
      {"-9223372036854775808", Type::I64, 0, std::numeric_limits<std::int64_t>::min()},
      {"-9223372036854775809", Type::F64, 0, 0, bits(-9223372036854775808.0)},
      {"-0", Type::F64, 0, 0, bits(-0.0)},
      {"64.0", Type::F64, 0, 0, bits(64.0)},
      {"2e0", Type::F64, 0, 0, bits(2.0)},
      {"1E+2", Type::F64, 0, 0, bits(100.0)},
      {"0.1", Type::F64, 0, 0, 0x3FB999999999999Aull},
      {"1e-6", Type::F64, 0, 0, bits(1e-6)},
      {"5e-324", Type::F64, 0, 0, 1},
      {"2.4703282292062328e-324", Type::F64, 0, 0, 1},  // just above half the smallest subnormal
      {"2.2250738585072011e-308", Type::F64, 0, 0, 0x000FFFFFFFFFFFFFull},
      {"1e-400", Type::F64, 0, 0, bits(0.0)},
      {"-1e-400", Type::F64, 0, 0, bits(-0.0)},
      {"0e999999999999999999999", Type::F64, 0, 0, bits(0.0)},
      {"1.7976931348623157e308", Type::F64, 0, 0, 0x7FEFFFFFFFFFFFFFull},
      {"9007199254740993", Type::U64, 9007199254740993ull},
      {"9007199254740993.0", Type::F64, 0, 0, bits(9007199254740992.0)},
  };
  for (const auto& c : cases) {
    auto r = json::parse(c.in);
    ASSERT_TRUE(r) << c.in << ": " << r.error().message();
    // Must be an ASSERT: the accessors dereferenced below fit only the type checked here.
    ASSERT_EQ(r->type(), c.type) << c.in;
    if (c.type == Type::U64) {
      EXPECT_EQ(*r->as_u64(), c.u) << c.in;
    } else if (c.type == Type::I64) {
      EXPECT_EQ(*r->as_i64(), c.i) << c.in;
    } else {
      EXPECT_EQ(bits(*r->as_f64()), c.f) << c.in;
    }
  }
  // Overflow is a fault, while underflow is not: 1e-400 in the table above quietly becomes zero.
  // The first number lies just past the largest double, which the table accepts as
  // 1.7976931348623157e308.
  EXPECT_EQ(parse_error("1.7976931348623159e308"), "number out of range at line 1 column 1");
  EXPECT_EQ(parse_error("-1e99999999999999999999"), "number out of range at line 1 column 1");
}

// The first text mixes escapes with raw UTF-8. The pair d83d, de00 joins into one code point,
// 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which takes four bytes.
TEST(JsonStrings, EscapesAndUtf8Decode) {
  auto r = json::parse("\"\\u00e9\\u20AC\\ud83d\\ude00\xc3\xa9\\u0000/\"");
  ASSERT_TRUE(r);
  // The length is given because the result contains a NUL, where a plain literal would end: 2 + 3
  // + 4 + 2 bytes of characters, then the NUL and the slash, make 13.
  EXPECT_EQ(*r->as_string(), std::string("\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xc3\xa9\0/", 13));
  // U+10FFFF is the last code point there is; the sequence F4 90 80 80, just beyond it, is among
  // the faults above. DEL needs no escape.
  auto top = json::parse("\"\xf4\x8f\xbf\xbf\xef\xbf\xbf\x7f\"");
  ASSERT_TRUE(top);
  EXPECT_EQ(*top->as_string(), "\xf4\x8f\xbf\xbf\xef\xbf\xbf\x7f");
}

TEST(JsonNesting, OneHundredTwentySevenLevelsAndNoMore) {
  const auto nested = [](std::size_t depth, char open, char close) {
    std::string s(depth, open);
    // Objects need a key before each nested one, so every opener but the innermost carries "k":
    // and the innermost object stays empty.
    if (open == '{') {
      s.clear();
      for (std::size_t i = 0; i < depth; ++i) s += i + 1 < depth ? "{\"k\":" : "{";
    }
    return s + std::string(depth, close);
  };
  EXPECT_EQ(parse_error(nested(127, '[', ']')), "ok");
  EXPECT_EQ(parse_error(nested(128, '[', ']')), "recursion limit exceeded at line 1 column 128");
  EXPECT_EQ(parse_error(nested(127, '{', '}')), "ok");
  // Each of the 127 outer openers is five characters long, so the 128th brace stands at 127 * 5 +
  // 1 = 636.
  EXPECT_EQ(parse_error(nested(128, '{', '}')), "recursion limit exceeded at line 1 column 636");
  // Scalars inside the deepest container are not a level of their own.
  EXPECT_EQ(parse_error(std::string(127, '[') + "1" + std::string(127, ']')), "ok");
  // Far deeper input fails at the same boundary without exhausting the stack.
  EXPECT_EQ(parse_error(std::string(1000000, '[')), "recursion limit exceeded at line 1 column 128");
}

TEST(JsonDocument, RepeatedKeyKeepsFirstPlaceAndLastValue) {
  auto r = json::parse(R"({"a": 1, "b": {"x": true, "x": null}, "a": [2], "c": 3})");
  ASSERT_TRUE(r);
  const auto& o = *r->as_object();
  ASSERT_EQ(o.size(), 3u);
  EXPECT_EQ(o.members()[0].key, "a");
  EXPECT_EQ(o.members()[1].key, "b");
  EXPECT_EQ(o.members()[2].key, "c");
  // The number here is built from a signed int and the parsed one is unsigned; they match because
  // integers compare by numeric value.
  EXPECT_EQ(*o.find("a"), Value(json::Array{Value(2)}));
  EXPECT_TRUE(o.find("b")->as_object()->find("x")->is_null());
  // A missing key gives a null pointer, so a caller must check before dereferencing.
  EXPECT_EQ(o.find("zz"), nullptr);
}

// Equality ignores the sign of zero and the order of an object's members, but never equates an
// integer with a float. A test that cares about the sign or the order has to look at the bits or
// at members() instead.
TEST(JsonDocument, ValuesCompareByKindAndNumericValue) {
  EXPECT_EQ(*json::parse("0.0"), *json::parse("-0.0"));
  EXPECT_FALSE(*json::parse("1") == *json::parse("1.0"));
  EXPECT_EQ(*json::parse(R"({"a":1,"b":2})"), *json::parse(R"({"b":2,"a":1})"));
  EXPECT_FALSE(*json::parse(R"({"a":1})") == *json::parse(R"({"a":1,"b":2})"));
  EXPECT_EQ(Value(std::int64_t{5}), Value(5u));
}

// A record like a safetensors tensor entry.
constexpr std::string_view kTensorFields[] = {"dtype", "shape", "data_offsets"};

struct Tensor {
  std::string dtype;
  std::vector<std::uint64_t> shape;
  std::vector<std::uint64_t> offsets;
};

// next_element() has to be asked before each read: it says whether another element follows, and
// false means the array has ended. A fault in any element returns at once and drops the numbers
// gathered so far.
Result<std::vector<std::uint64_t>, JsonError> read_u64_list(json::Reader& r) {
  std::vector<std::uint64_t> out;
  QV_TRY(r.begin_array());
  while (true) {
    QV_ASSIGN_OR_RETURN(const bool more, r.next_element());
    if (!more) break;
    QV_ASSIGN_OR_RETURN(const std::uint64_t v, r.read_u64());
    out.push_back(v);
  }
  return out;
}

// Returns "ok" or the message of the first fault. The caller's Tensor is written only after the
// whole text has been accepted, so a failed read leaves it untouched.
std::string read_tensor(std::string_view text, bool positional = true, Tensor* out = nullptr) {
  json::Reader r(text);
  Tensor t;
  const json::Record record{"struct RawTensor", kTensorFields, positional};
  // The callback gets the field's index in kTensorFields, not its place in the text: with
  // data_offsets written first, the first call has index 2. Each call reads that field's value
  // from the same reader, so reordering the names means reordering the cases.
  auto result = json::read_record(r, record, [&](std::size_t field) -> Result<void, JsonError> {
    switch (field) {
      case 0: {
        QV_ASSIGN_OR_RETURN(t.dtype, r.read_string());
        return {};
      }
      case 1: {
        QV_ASSIGN_OR_RETURN(t.shape, read_u64_list(r));
        return {};
      }
      // Stands for index 2, the only one left with three fields; as the default it also gives
      // every path of the lambda a return.
      default: {
        QV_ASSIGN_OR_RETURN(t.offsets, read_u64_list(r));
        return {};
      }
    }
  });
  // Runs only after a good record, so that an earlier fault is not replaced by one about trailing
  // text.
  if (result) result = r.finish();
  if (!result) return result.error().message();
  if (out) *out = t;
  return "ok";
}

// Faults about the record as a whole, such as a missing field or a short array, point at the
// closing bracket, where the lack becomes certain. A duplicate or unknown field points at its key
// and is reported before the value is read, so the malformed oops is never reached. Type faults
// point at the start of the value and print it as parsed, not as written: 2e0 appears as 2.0.
TEST(JsonRecord, ObjectOrPositionalWithFixedFaults) {
  struct Case {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {R"({"dtype":"F32","shape":[2],"data_offsets":[0,8]})", "ok"},
      {R"({"data_offsets":[0,8],"shape":[2],"dtype":"F32"})", "ok"},
      {R"(["F32",[2],[0,8]])", "ok"},
      {R"(["F32",[2]])", "invalid length 2, expected struct RawTensor with 3 elements at line 1 column 11"},
      {R"([])", "invalid length 0, expected struct RawTensor with 3 elements at line 1 column 2"},
      {R"(["F32",[2],[0,8],1])", "trailing characters at line 1 column 18"},
      {R"({"dtype":"F32","shape":[2]})", "missing field `data_offsets` at line 1 column 27"},
      {R"({"shape":[2]})", "missing field `dtype` at line 1 column 13"},
      {R"({"dtype":"F32","dtype":oops})", "duplicate field `dtype` at line 1 column 16"},
      {R"({"dtype":"F32","extra":1})", "unknown field `extra`, expected one of `dtype`, `shape`, `data_offsets` at line 1 column 16"},
      {R"(5)", "invalid type: integer `5`, expected struct RawTensor at line 1 column 1"},
      {R"("F32")", "invalid type: string \"F32\", expected struct RawTensor at line 1 column 1"},
      {R"(null)", "invalid type: null, expected struct RawTensor at line 1 column 1"},
      {R"({"dtype":7})", "invalid type: integer `7`, expected a string at line 1 column 10"},
      {R"({"shape":{}})", "invalid type: map, expected a sequence at line 1 column 10"},
      {R"({"shape":[-1]})", "invalid value: integer `-1`, expected u64 at line 1 column 11"},
      {R"({"shape":[2.0]})", "invalid type: floating point `2.0`, expected u64 at line 1 column 11"},
      {R"({"shape":[2e0]})", "invalid type: floating point `2.0`, expected u64 at line 1 column 11"},
      {R"({"shape":[18446744073709551616]})", "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 11"},
      {R"({"shape":["2"]})", "invalid type: string \"2\", expected u64 at line 1 column 11"},
      {R"({"shape":[true]})", "invalid type: boolean `true`, expected u64 at line 1 column 11"},
      {R"({"shape":[null]})", "invalid type: null, expected u64 at line 1 column 11"},
      {R"({"shape":[[]]})", "invalid type: sequence, expected u64 at line 1 column 11"},
      {R"({"shape":[-0]})", "invalid type: floating point `-0.0`, expected u64 at line 1 column 11"},
      {R"({"dtype":"F32","shape":[2],"data_offsets":[0,8]} x)", "trailing characters at line 1 column 50"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_tensor(c.in), c.out) << c.in;

  // Messages alone would not show a value landing in the wrong field, so one positional record is
  // checked field by field.
  Tensor t;
  ASSERT_EQ(read_tensor(R"(["BF16",[2,3],[0,12]])", true, &t), "ok");
  EXPECT_EQ(t.dtype, "BF16");
  EXPECT_EQ(t.shape, (std::vector<std::uint64_t>{2, 3}));
  EXPECT_EQ(t.offsets, (std::vector<std::uint64_t>{0, 12}));
  // A record that must be an object names the array as a sequence.
  EXPECT_EQ(read_tensor(R"(["F32",[2],[0,8]])", false),
            "invalid type: sequence, expected struct RawTensor at line 1 column 1");
}

TEST(JsonRecord, OptionalFieldsAndExpectedLists) {
  constexpr std::string_view two[] = {"a", "b"};
  json::Record record{"struct Pair", two, false};
  // The flag is indexed like the names, so this makes "b" optional and leaves "a" required.
  record.optional[1] = true;
  const auto read = [&](std::string_view text) -> std::string {
    json::Reader r(text);
    auto res = json::read_record(r, record, [&](std::size_t) -> Result<void, JsonError> {
      // Absence and null are separate matters: the optional flag allows the field to be left out,
      // while this callback is what accepts a null. When there is no null, the value is still
      // unread and goes to read_u32().
      QV_ASSIGN_OR_RETURN(const bool null, r.read_null_if_present());
      if (!null) QV_TRY(r.read_u32());
      return {};
    });
    if (res) res = r.finish();
    return res ? "ok" : res.error().message();
  };
  EXPECT_EQ(read(R"({"a":1})"), "ok");
  EXPECT_EQ(read(R"({"a":1,"b":null})"), "ok");
  EXPECT_EQ(read(R"({"b":1})"), "missing field `a` at line 1 column 7");
  EXPECT_EQ(read(R"({"c":1})"), "unknown field `c`, expected `a` or `b` at line 1 column 2");
  // 4294967296 is 2^32, the first integer that no longer fits.
  EXPECT_EQ(read(R"({"a":4294967296})"), "invalid value: integer `4294967296`, expected u32 at line 1 column 6");
  // The wording depends on the number of names: none, one, two joined by "or", and "one of" for
  // the three in the test above.
  EXPECT_EQ(json::expected_fields({}), "there are no fields");
  constexpr std::string_view one[] = {"only"};
  EXPECT_EQ(json::expected_fields(one), "`only`");
}

// The reader itself lets a repeated key pass, so a caller that forbids it reports the fault
// through fail(), which places it at the key just read although the reader has moved beyond it.
TEST(JsonReader, CallerFaultsCarryTheKeyPosition) {
  json::Reader r("{\n  \"w\": 1,\n  \"w\": 2\n}");
  ASSERT_TRUE(r.begin_object());
  // The outer dereference unwraps the Result, the inner one the optional key, which is empty at
  // the end of the object.
  ASSERT_EQ(**r.next_key(), "w");
  ASSERT_TRUE(r.read_u64());
  ASSERT_EQ(**r.next_key(), "w");
  EXPECT_EQ(r.fail("duplicate header key `w`").message(), "duplicate header key `w` at line 3 column 3");
}

TEST(JsonWriter, CompactSortedAndAsBuilt) {
  json::Object inner;
  inner.set("z", Value(1));
  inner.set("a", Value(nullptr));
  json::Object o;
  o.set("b", Value(true));
  o.set("ab", Value(json::Array{Value(-1), Value(0.5), Value("s")}));
  o.set("a", Value(std::move(inner)));
  o.set("\xc3\xa9", Value(false));
  const Value v(std::move(o));
  // Sorting is the default and reaches nested objects too, so z and a swap places inside. Keys go
  // in byte order: "a" before its extension "ab", and the non-ASCII key last because its first
  // byte is 0xC3.
  EXPECT_EQ(*json::write(v), "{\"a\":{\"a\":null,\"z\":1},\"ab\":[-1,0.5,\"s\"],\"b\":true,\"\xc3\xa9\":false}");
  EXPECT_EQ(*json::write(v, {json::KeyOrder::AsBuilt, false}),
            "{\"b\":true,\"ab\":[-1,0.5,\"s\"],\"a\":{\"z\":1,\"a\":null},\"\xc3\xa9\":false}");
}

// Each level indents by two spaces, and empty containers stay on one line at any depth. The
// members are set out of order, so the layout is checked together with sorting: "bytes" was added
// after "file" but is written first.
TEST(JsonWriter, PrettyLayout) {
  json::Object profile;
  profile.set("file", Value("compact.qdrav2"));
  profile.set("bytes", Value(std::uint64_t{18446744073709551615ull}));
  json::Object o;
  o.set("list", Value(json::Array{Value(1), Value(json::Array{}), Value(json::Object{})}));
  o.set("empty", Value(json::Object{}));
  o.set("profile", Value(std::move(profile)));
  EXPECT_EQ(*json::write(Value(std::move(o)), {json::KeyOrder::Sorted, true}),
            "{\n"
            "  \"empty\": {},\n"
            "  \"list\": [\n"
            "    1,\n"
            "    [],\n"
            "    {}\n"
            "  ],\n"
            "  \"profile\": {\n"
            "    \"bytes\": 18446744073709551615,\n"
            "    \"file\": \"compact.qdrav2\"\n"
            "  }\n"
            "}");
  EXPECT_EQ(*json::write(Value(json::Array{}), {json::KeyOrder::Sorted, true}), "[]");
}

TEST(JsonWriter, StringEscapes) {
  static constexpr char kRaw[] = "q\" b\\ \b\t\n\f\r \x01\x1f\x7f / \xe2\x82\xac \0";
  // The size drops only the terminator the compiler adds and keeps the NUL written in the literal;
  // constructing from the bare pointer would stop at that NUL and lose the case.
  const std::string s(kRaw, sizeof kRaw - 1);
  // Only the quote, the backslash and control characters below 0x20 are escaped. DEL, the slash
  // and the euro sign go out as they are.
  EXPECT_EQ(*json::write(Value(s)), std::string("\"q\\\" b\\\\ \\b\\t\\n\\f\\r \\u0001\\u001f\x7f / \xe2\x82\xac \\u0000\""));
  auto bad = json::write(Value("\xff"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "cannot write a string that is not UTF-8");
  // Whatever is written reads back to the same value.
  EXPECT_EQ(*json::parse(*json::write(Value(s))), Value(s));
}

// Plain decimals run from 0.00001 up to 1e15, and the exponent form takes over at 1e-6 and 1e16. A
// whole number keeps its ".0": without it, 1.0 would be read back as an integer and no longer
// compare equal.
TEST(JsonWriter, FloatsInShortestForm) {
  struct Case {
    double in;
    std::string_view out;
  } cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {0.5, "0.5"},
      {-2.5, "-2.5"},
      {123.25, "123.25"},
      {0.00001, "0.00001"},
      {0.000012, "0.000012"},
      {1e-6, "1e-6"},
      {2.5e-7, "2.5e-7"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {1.5e16, "1.5e+16"},
      {0.1, "0.1"},
      {3e-5, "0.00003"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {1e21, "1e+21"},
  };
  for (const auto& c : cases) {
    // The direct call and the document writer must agree on the spelling.
    EXPECT_EQ(json::write_f64(c.in), c.out);
    EXPECT_EQ(*json::write(Value(c.in)), c.out);
    // The written form reads back bit for bit.
    EXPECT_EQ(bits(*json::parse(c.out)->as_f64()), bits(c.in)) << c.out;
  }
  // JSON has no spelling for infinity or NaN, so the write fails instead of inventing one.
  // Wrapping the number in an array shows that a fault deep inside reaches the caller.
  for (double d : {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                   std::numeric_limits<double>::quiet_NaN()}) {
    auto r = json::write(Value(json::Array{Value(d)}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "cannot write a non-finite number");
  }
}

// write_to() appends to a buffer that may already hold text. The 1 comes before the NaN, so a
// writer that appends as it goes must cut its partial output off again when it fails.
TEST(JsonWriter, FailedWriteLeavesTheBufferAsItWas) {
  std::string out = "prefix";
  ASSERT_FALSE(json::write_to(out, Value(json::Array{Value(1), Value(std::nan(""))})));
  EXPECT_EQ(out, "prefix");
}

}  // namespace
}  // namespace quarvel

namespace quarvel {
namespace {

// Skipping builds no value, so the repeated "b" passes, but literals, brackets and the nesting
// limit are checked as in a full parse.
TEST(JsonReader, SkipValueChecksSyntaxOnly) {
  const auto skip = [](std::string_view text) -> std::string {
    json::Reader r(text);
    auto s = r.skip_value();
    // skip_value() covers a single value; finish() then makes sure nothing follows it.
    if (s) s = r.finish();
    return s ? "ok" : s.error().message();
  };
  EXPECT_EQ(skip(R"({"a":[1,{"b":null,"b":true}],"c":"d"})"), "ok");
  EXPECT_EQ(skip(R"([1,2,)"), "end of input while parsing an array at line 1 column 6");
  // Column 9 is the closing brace, the first byte that does not continue the literal.
  EXPECT_EQ(skip(R"({"a":tru})"), "invalid literal at line 1 column 9");
  EXPECT_EQ(skip(std::string(128, '[') + std::string(128, ']')), "recursion limit exceeded at line 1 column 128");
}

}  // namespace
}  // namespace quarvel
