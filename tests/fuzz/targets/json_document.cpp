// The JSON reader in document mode. The skipping reader accepts exactly what the parser
// accepts, the pull reader's read_value builds the same document, and an accepted document
// writes (sorted or as built, compact or pretty) into text that parses back to it and
// writes again to the same text.
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"
#include "support/error_text.hpp"
#include "target.hpp"

namespace quarvel::fuzz {
namespace {

using testing::error_text;

// Borrows the input without copying, so the bytes must outlive the view. The explicit size keeps
// zero bytes inside the text.
std::string_view as_text(std::span<const std::uint8_t> input) {
  return {reinterpret_cast<const char*>(input.data()), input.size()};
}

// `finish` after the single value makes this a check of the whole text, comparable with `parse`.
Result<void, JsonError> skip_all(std::string_view text) {
  json::Reader r(text);
  QV_TRY(r.skip_value());
  return r.finish();
}

// Takes the same route as `skip_all` but keeps the value, which is returned once `finish` has
// succeeded.
Result<json::Value, JsonError> pull_all(std::string_view text) {
  json::Reader r(text);
  QV_ASSIGN_OR_RETURN(json::Value v, r.read_value());
  QV_TRY(r.finish());
  return v;
}

std::string run(std::span<const std::uint8_t> input) {
  const std::string_view text = as_text(input);
  const auto dom = json::parse(text);
  require(skip_all(text).has_value() == dom.has_value(), "the skipping reader accepts what the parser accepts");
  const auto pulled = pull_all(text);
  // Equal texts mean that both failed alike or both accepted, so `pulled` can be dereferenced
  // below once `dom` is known to hold a value.
  require(error_text(pulled) == error_text(dom), "read_value and parse reach the same outcome");
  if (!dom) return error_text(dom);
  require(*pulled == *dom, "read_value and parse build the same document");
  for (const auto order : {json::KeyOrder::Sorted, json::KeyOrder::AsBuilt}) {
    for (const bool pretty : {false, true}) {
      const json::WriteOptions options{order, pretty};
      const auto written = json::write(*dom, options);
      require(written.has_value(), "a parsed document writes");
      const auto back = json::parse(*written);
      require(back && *back == *dom, "written text parses back to the document");
      // Written from `back` and not from `dom`, so the text comparison also covers differences
      // that value equality might not show.
      const auto again = json::write(*back, options);
      require(again && *again == *written, "writing is stable");
    }
  }
  return "<ok>";
}

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

std::vector<Bytes> seeds() {
  using json::Value;
  json::Object inner;
  inner.set("dtype", Value("BF16"));
  inner.set("shape", Value(json::Array{Value(3), Value(100)}));
  inner.set("ok", Value(true));
  inner.set("none", Value(nullptr));
  json::Object doc;
  doc.set("zeta", Value(-7));
  doc.set("alpha", Value(inner));
  // Small and large exponents, a negative zero and a whole number held as a double test whether
  // the written form reads back as the same value.
  doc.set("floats", Value(json::Array{Value(0.5), Value(1e-7), Value(1e16), Value(-0.0), Value(1.0)}));
  // The control character needs an escape in JSON, and the last three characters take 2, 3 and 4
  // bytes in UTF-8.
  doc.set("text", Value("quote \" backslash \\ tab \t nul \x01 é ☃ 𝄞"));
  doc.set("empty", Value(json::Object{}));
  doc.set("list", Value(json::Array{}));
  doc.set("big", Value(std::uint64_t{18446744073709551615u}));
  std::vector<Bytes> out;
  for (const bool pretty : {false, true}) {
    out.push_back(bytes_of(*json::write(Value(doc), {json::KeyOrder::AsBuilt, pretty})));
  }
  out.push_back(bytes_of(*json::write(Value(json::Array{Value(1), Value("a"), Value(json::Array{Value(2.5)})}))));
  out.push_back(bytes_of("  \"\\u00e9\\ud834\\udd1e\\n\"  "));
  return out;
}

// Some numbers lie just past a limit: 2^64, -2^63 - 1, and 1e309, too large for a double where
// 1e308 still fits.
constexpr std::string_view kDictionary[] = {
    "true", "false", "null", "\\u0000", "\\ud800", "\\udc00", "\\ud834\\udd1e", "1e308", "1e309", "-0", "0.0",
    "18446744073709551616", "-9223372036854775809", "1E+2", "[", "]", "{", "}", ":", ",", "\"", "\\\"",
    "[[[[[[[[[[[[[[[[", "\xc3\xa9", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xef\xbb\xbf",
};

}  // namespace

const Target& the_target() {
  // `fix` stays null, since plain JSON text has no checksum or length prefix to restore.
  static const Target target{.name = "json_document", .run = run, .seeds = seeds, .dictionary = kDictionary};
  return target;
}

}  // namespace quarvel::fuzz
