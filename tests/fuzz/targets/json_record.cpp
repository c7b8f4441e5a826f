// The JSON reader in record mode: a fixed record (a string, a list of integers, an
// optional nullable string and a nested record), as an object or positionally. What the
// record reader accepts the document parser accepts too, and holds the same values.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"
#include "support/error_text.hpp"
#include "target.hpp"

namespace quarvel::fuzz {
namespace {

using testing::error_text;

// Reads one input text twice, first as a fixed record through the streaming reader, then as a
// general document, and compares the two field by field. The order of the name arrays ties the
// parts together: the index given to the record callbacks, the optional bit and the places in the
// positional form all count along them, so moving a name means changing the switch and the lookups
// too. A text the record reader refuses ends the run with its error text and never reaches the
// document parser.
constexpr std::string_view kFields[] = {"dtype", "shape", "note", "span"};
constexpr std::string_view kSpanFields[] = {"begin", "end"};

// The two widths differ on purpose of the reads below: begin takes a full 64-bit value, end only
// 32 bits. The third seed sets both to their maximum.
struct Span {
  std::uint64_t begin = 0;
  std::uint32_t end = 0;
};

struct Entry {
  std::string dtype;
  std::vector<std::uint64_t> shape;
  std::optional<std::string> note;  // absent or null
  Span span;
};

Result<Span, JsonError> read_span(json::Reader& r) {
  Span s;
  const json::Record record{"struct Span", kSpanFields};
  QV_TRY(json::read_record(r, record, [&](std::size_t i) -> Result<void, JsonError> {
    if (i == 0) {
      QV_ASSIGN_OR_RETURN(s.begin, r.read_u64());
    } else {
      QV_ASSIGN_OR_RETURN(s.end, r.read_u32());
    }
    return {};
  }));
  return s;
}

Result<Entry, JsonError> read_entry(std::string_view text) {
  json::Reader r(text);
  Entry e;
  json::Record record{"struct Entry", kFields};
  // Bit 2 is the index of "note" in kFields. If the field is missing, the callback is not needed
  // for it and e.note keeps its empty default.
  record.optional.set(2);
  QV_TRY(json::read_record(r, record, [&](std::size_t i) -> Result<void, JsonError> {
    switch (i) {
      case 0: {
        QV_ASSIGN_OR_RETURN(e.dtype, r.read_string());
        break;
      }
      case 1: {
        QV_TRY(r.begin_array());
        // An empty array ends at the first next_element call and leaves shape empty; otherwise
        // each pass must read one integer before asking again.
        while (true) {
          QV_ASSIGN_OR_RETURN(const bool more, r.next_element());
          if (!more) break;
          QV_ASSIGN_OR_RETURN(const std::uint64_t d, r.read_u64());
          e.shape.push_back(d);
        }
        break;
      }
      case 2: {
        // A null leaves e.note empty, just as a missing field does, so the two cases cannot be
        // told apart afterwards and the check has to allow both.
        QV_ASSIGN_OR_RETURN(const bool null, r.read_null_if_present());
        if (!null) {
          QV_ASSIGN_OR_RETURN(auto note, r.read_string());
          e.note = std::move(note);
        }
        break;
      }
      default: {
        QV_ASSIGN_OR_RETURN(e.span, read_span(r));
        break;
      }
    }
    return {};
  }));
  QV_TRY(r.finish());
  return e;
}

// The document's value of field i of a record read from it (object or positional form).
const json::Value* field(const json::Value& v, std::span<const std::string_view> fields, std::size_t i) {
  // An object is searched by name, whatever its order; an array is indexed by position. For a span
  // of [8,16], index 1 gives 16. A short array, or a value that is neither form, gives null.
  if (const auto* o = v.as_object()) return o->find(fields[i]);
  const auto* a = v.as_array();
  return a != nullptr && i < a->size() ? &(*a)[i] : nullptr;
}

void check_against_document(const Entry& e, const json::Value& doc) {
  const auto* dtype = field(doc, kFields, 0);
  require(dtype && dtype->as_string() && *dtype->as_string() == e.dtype, "dtype as the document holds it");
  const auto* shape = field(doc, kFields, 1);
  require(shape && shape->as_array() && shape->as_array()->size() == e.shape.size(), "shape as the document holds it");
  for (std::size_t i = 0; i < e.shape.size(); ++i) {
    // The size comparison above keeps this index within the document's array.
    const auto* d = (*shape->as_array())[i].as_u64();
    require(d && *d == e.shape[i], "shape values as the document holds them");
  }
  const auto* note = field(doc, kFields, 2);
  // With a note read, the document must hold that same string; without one, the field must be
  // missing or null.
  require(e.note ? note && note->as_string() && *note->as_string() == *e.note : !note || note->is_null(),
          "note as the document holds it");
  const auto* span = field(doc, kFields, 3);
  require(span != nullptr, "span present");
  const auto* begin = field(*span, kSpanFields, 0);
  const auto* end = field(*span, kSpanFields, 1);
  require(begin && begin->as_u64() && *begin->as_u64() == e.span.begin, "span begin as the document holds it");
  require(end && end->as_u64() && *end->as_u64() == e.span.end, "span end as the document holds it");
}

std::string run(std::span<const std::uint8_t> input) {
  // The view carries its own length, so zero bytes inside the input do not cut the text short.
  const std::string_view text(reinterpret_cast<const char*>(input.data()), input.size());
  const auto entry = read_entry(text);
  if (!entry) return error_text(entry);
  const auto doc = json::parse(text);
  require(doc.has_value(), "what the record reader accepts parses");
  check_against_document(*entry, *doc);
  return "<ok>";
}

std::vector<Bytes> seeds() {
  const auto bytes = [](std::string_view s) { return Bytes(s.begin(), s.end()); };
  return {
      bytes(R"({"dtype":"F32","shape":[2,3],"note":"x","span":{"begin":0,"end":24}})"),
      bytes(R"({"span":[8,16],"shape":[],"dtype":"BF16"})"),
      bytes(R"(["I32",[4294967296],null,{"end":4294967295,"begin":18446744073709551615}])"),
      bytes("{\n  \"dtype\": \"U8\",\n  \"note\": null,\n  \"shape\": [\n    1\n  ],\n  \"span\": [\n    0,\n    1\n  ]\n}"),
  };
}

constexpr std::string_view kDictionary[] = {
    "\"dtype\"", "\"shape\"", "\"note\"", "\"span\"", "\"begin\"", "\"end\"", "null", "true", "4294967296",
    "18446744073709551616", "-1", "1.0", "[", "]", "{", "}", ":", ",",
};

}  // namespace

const Target& the_target() {
  static const Target target{.name = "json_record", .run = run, .seeds = seeds, .dictionary = kDictionary};
  return target;
}

}  // namespace quarvel::fuzz
