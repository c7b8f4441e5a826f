// The reader and writer against Python's json module, through the table that
// tests/data/json/python_reference.py records (and the Python tests keep current).
#include <bit>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/endian.hpp"
#include "platform/json.hpp"
#include "support/file_contents.hpp"
#include "support/hex.hpp"

namespace quarvel {
namespace {

using json::Token;
using json::Type;
using json::Value;

// The table carries inputs and strings as hex, so bytes that are not valid UTF-8 can still travel
// inside a JSON file. Building from iterators keeps embedded NUL bytes.
std::string unhex(std::string_view hex) {
  const std::vector<std::uint8_t> bytes = testing::from_hex(hex);
  return std::string(bytes.begin(), bytes.end());
}

// Spells out the bits instead of the value, which keeps 0.0 and -0.0 apart. For 1.0, bits
// 0x3FF0000000000000, the bytes F0 3F come last.
std::string hex_of_double(double d) {
  // struct.pack('<d') order: least significant byte first.
  std::uint8_t bytes[8];
  store_le(bytes, std::bit_cast<std::uint64_t>(d));
  return testing::hex(bytes);
}

// Whether `ours` is the value Python's tagged tree describes; explains the first difference.
std::string compare(const Value& ours, const Value& tagged) {
  // Each node is an array of a kind name and, except for null, a payload in the second place.
  const auto& t = *tagged.as_array();
  const std::string& kind = *t[0].as_string();
  if (kind == "null") return ours.is_null() ? "" : "expected null";
  if (kind == "bool") return ours.is_bool() && *ours.as_bool() == *t[1].as_bool() ? "" : "expected a bool";
  if (kind == "int") {
    // Digits are kept as a string, so the comparison is exact and never passes through a double.
    const std::string& digits = *t[1].as_string();
    if (const auto* u = ours.as_u64()) return std::to_string(*u) == digits ? "" : "integer " + digits;
    if (const auto* i = ours.as_i64()) return std::to_string(*i) == digits ? "" : "integer " + digits;
    // Reached also when our value is a float of the same magnitude: an integer must have been kept
    // as an integer.
    return "expected integer " + digits;
  }
  if (kind == "float") {
    if (!ours.as_f64()) return "expected a float";
    return hex_of_double(*ours.as_f64()) == *t[1].as_string() ? "" : "float bits differ";
  }
  if (kind == "str") return ours.is_string() && *ours.as_string() == unhex(*t[1].as_string()) ? "" : "string differs";
  if (kind == "arr") {
    const auto* a = ours.as_array();
    const auto& items = *t[1].as_array();
    // Equal lengths are settled first, so one index is valid for both arrays in the loop.
    if (!a || a->size() != items.size()) return "array length differs";
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (auto d = compare((*a)[i], items[i]); !d.empty()) return d;
    }
    return "";
  }
  // Whatever kind is left is taken as an object, whose payload lists pairs of a hex key and a
  // tagged value.
  const auto* o = ours.as_object();
  const auto& members = *t[1].as_array();
  if (!o || o->size() != members.size()) return "object size differs";
  for (std::size_t i = 0; i < members.size(); ++i) {
    const auto& pair = *members[i].as_array();
    // Same member order as Python's dict: first place of a key, last value.
    if (o->members()[i].key != unhex(*pair[0].as_string())) return "member order differs";
    if (auto d = compare(o->members()[i].value, pair[1]); !d.empty()) return d;
  }
  return "";
}

// The strict record mode's duplicate check, over any document.
Result<void, JsonError> walk_strict(json::Reader& r) {
  // Peeking consumes nothing, so the branch chosen below still reads the value from its start.
  QV_ASSIGN_OR_RETURN(const Token token, r.peek());
  if (token == Token::Object) {
    QV_TRY(r.begin_object());
    // The set belongs to one object: a key may appear again in a nested object without being a
    // duplicate.
    std::set<std::string> seen;
    while (true) {
      QV_ASSIGN_OR_RETURN(auto key, r.next_key());
      if (!key) return {};
      // Stops at the second key, before its value is read.
      if (!seen.insert(*key).second) return unexpected(r.fail(JsonError::Kind::DuplicateField, *key));
      QV_TRY(walk_strict(r));
    }
  }
  if (token == Token::Array) {
    QV_TRY(r.begin_array());
    while (true) {
      QV_ASSIGN_OR_RETURN(const bool more, r.next_element());
      if (!more) return {};
      QV_TRY(walk_strict(r));
    }
  }
  QV_TRY(r.read_value());
  return {};
}

TEST(JsonAgainstPython, SameVerdictsValuesDuplicatesAndWrittenForms) {
  const std::string text = testing::test_data_text("json/python_reference.json");
  ASSERT_FALSE(text.empty());
  auto table = json::parse(text);
  ASSERT_TRUE(table) << table.error().message();
  // Guards against a table that parses but holds too few entries to prove anything.
  ASSERT_GT(table->as_array()->size(), 100u);
  for (const Value& entry : *table->as_array()) {
    const auto& e = *entry.as_object();
    const std::string input = unhex(*e.find("input")->as_string());
    SCOPED_TRACE(input);
    auto ours = json::parse(input);
    const Value& expect = *e.find("expect");
    if (expect.is_null()) {
      EXPECT_FALSE(ours) << "accepted what Python rejects";
      // A rejected input has no value to compare or write.
      continue;
    }
    ASSERT_TRUE(ours) << ours.error().message();
    EXPECT_EQ(compare(*ours, expect), "");

    // A second pass over the same text, because parsing to a Value merges repeated keys and hides
    // them. The input has already parsed, so a failure here is expected exactly where the table
    // records duplicates.
    json::Reader strict(input);
    auto walked = walk_strict(strict);
    if (walked) walked = strict.finish();
    EXPECT_EQ(!walked, *e.find("duplicates")->as_bool()) << (walked ? "" : walked.error().message());

    // Entries without a compact form skip both writer checks; one that has it must have a pretty
    // form too.
    if (const Value* compact = e.find("compact")) {
      EXPECT_EQ(*json::write(*ours), unhex(*compact->as_string()));
      EXPECT_EQ(*json::write(*ours, {json::KeyOrder::Sorted, true}), unhex(*e.find("pretty")->as_string()));
    }
  }
}

}  // namespace
}  // namespace quarvel
