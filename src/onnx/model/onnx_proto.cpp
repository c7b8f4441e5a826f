/*
 * Converts the ONNX message structs to protobuf bytes and back without a generated codec. Encoding
 * walks one `fields` list per message type twice: `Sizer` adds up lengths, then `Writer` emits the
 * bytes, with each embedded message's length put before its body. Decoding drives one `Decoder`
 * cursor through the `Fields` tables, which send known field numbers to typed readers while other
 * numbers are skipped and not kept. Memory and nesting budgets bound what an input can cost. A
 * decode fault collects its member path on the way out and becomes a single `OnnxModelError`.
 */
#include "onnx/model/onnx_proto.hpp"

#include <cstring>
#include <string_view>
#include <utility>

#include "platform/text.hpp"
#include "platform/utf8.hpp"

namespace quarvel {

AttributeProto attribute_int(std::string name, std::int64_t value) {
  AttributeProto a;
  a.name = std::move(name);
  a.value = value;
  // The encoder leaves out a value of 0, so the kind is what still tells a reader that this
  // attribute is an integer.
  a.kind = onnx_attribute_kind::kInt;
  return a;
}

AttributeProto attribute_ints(std::string name, std::vector<std::int64_t> values) {
  AttributeProto a;
  a.name = std::move(name);
  a.ints = std::move(values);
  a.kind = onnx_attribute_kind::kInts;
  return a;
}

ValueInfoProto tensor_value_info(std::string name, std::int32_t elem_type, std::vector<TensorDimensionProto> dims) {
  ValueInfoProto v;
  v.name = std::move(name);
  // Engages the type, its tensor alternative and the shape, even when `dims` is empty. An empty
  // shape states rank 0, which differs from a missing shape, where the rank is unknown.
  v.type.emplace().value.emplace(TensorTypeProto{elem_type, TensorShapeProto{std::move(dims)}});
  return v;
}

namespace {

// ---- encoding ----

enum class Wire : std::uint8_t { Varint = 0, SixtyFourBit = 1, LengthDelimited = 2, StartGroup = 3, EndGroup = 4, ThirtyTwoBit = 5 };

// Seven payload bits go into each byte, and zero still takes one: 127 needs 1 byte, 128 and 300
// need 2, and a value with the top bit set needs 10.
constexpr std::uint64_t varint_len(std::uint64_t v) {
  std::uint64_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// The wire type fills the three low bits and cannot change the length, so it is left out. Fields 1
// to 15 take one byte (15 << 3 is 120); field 16 gives 128 and takes two.
constexpr std::uint64_t tag_len(std::uint32_t field) { return varint_len(std::uint64_t{field} << 3); }

// Negative values are sign-extended to 64 bits, so they take ten bytes; no zig-zag.
constexpr std::uint64_t as_wire(std::int64_t v) { return static_cast<std::uint64_t>(v); }

std::uint64_t packed_body_len(std::span<const std::int64_t> values) {
  std::uint64_t n = 0;
  for (const std::int64_t v : values) n += varint_len(as_wire(v));
  return n;
}

// The field list of every message, walked once by the sizer and once by the writer, so the
// two can never disagree about which fields are written.
struct Sizer {
  std::uint64_t n = 0;

  void scalar(std::uint32_t f, std::int64_t v) {
    // A zero scalar is left out, since a reader takes a missing field as zero. Where presence
    // itself carries meaning, the field list calls `scalar_always` instead.
    if (v != 0) scalar_always(f, v);
  }
  void scalar_always(std::uint32_t f, std::int64_t v) { n += tag_len(f) + varint_len(as_wire(v)); }
  void text(std::uint32_t f, std::string_view s) {
    if (!s.empty()) text_always(f, s);
  }
  void text_always(std::uint32_t f, std::string_view s) { n += tag_len(f) + varint_len(s.size()) + s.size(); }
  void bytes(std::uint32_t f, std::span<const std::uint8_t> b) {
    if (!b.empty()) n += tag_len(f) + varint_len(b.size()) + b.size();
  }
  void packed(std::uint32_t f, std::span<const std::int64_t> values) {
    if (values.empty()) return;
    const std::uint64_t body = packed_body_len(values);
    n += tag_len(f) + varint_len(body) + body;
  }
  template <class M>
  void message(std::uint32_t f, const M& m) {
    // The body has to be measured first because the size of its length prefix depends on it: a
    // body of 127 bytes takes one prefix byte, one of 128 takes two.
    const std::uint64_t body = encoded_len(m);
    n += tag_len(f) + varint_len(body) + body;
  }
};

// Must offer the same calls as `Sizer` and make the same skip decisions. If one of the two wrote a
// field the other leaves out, the length prefixes would no longer match the bodies that follow
// them.
struct Writer {
  std::vector<std::uint8_t>& out;

  // Emits the low seven bits first and sets the high bit on every byte but the last. 300 becomes
  // 0xAC 0x02: 300 | 0x80 cut to a byte is 0xAC, and 300 >> 7 is 2.
  void varint(std::uint64_t v) {
    while (v >= 0x80) {
      out.push_back(static_cast<std::uint8_t>(v | 0x80));
      v >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(v));
  }
  // Field 14 as a length-delimited record is (14 << 3) | 2 = 114, the single byte 0x72.
  void tag(std::uint32_t f, Wire w) { varint((std::uint64_t{f} << 3) | static_cast<std::uint64_t>(w)); }
  void raw(const void* data, std::size_t len) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    out.insert(out.end(), p, p + len);
  }

  void scalar(std::uint32_t f, std::int64_t v) {
    if (v != 0) scalar_always(f, v);
  }
  void scalar_always(std::uint32_t f, std::int64_t v) {
    tag(f, Wire::Varint);
    varint(as_wire(v));
  }
  void text(std::uint32_t f, std::string_view s) {
    if (!s.empty()) text_always(f, s);
  }
  void text_always(std::uint32_t f, std::string_view s) {
    tag(f, Wire::LengthDelimited);
    varint(s.size());
    raw(s.data(), s.size());
  }
  void bytes(std::uint32_t f, std::span<const std::uint8_t> b) {
    if (b.empty()) return;
    tag(f, Wire::LengthDelimited);
    varint(b.size());
    raw(b.data(), b.size());
  }
  void packed(std::uint32_t f, std::span<const std::int64_t> values) {
    if (values.empty()) return;
    tag(f, Wire::LengthDelimited);
    // The prefix counts bytes, not elements. The values {1, 300} in field 1 give 0x0A 0x03 0x01
    // 0xAC 0x02: tag, a body of three bytes, then the two varints. Zeros inside the list are
    // written, as dropping them would change its length.
    varint(packed_body_len(values));
    for (const std::int64_t v : values) varint(as_wire(v));
  }
  template <class M>
  void message(std::uint32_t f, const M& m);
};

template <class E>
void fields(const StringStringEntryProto& m, E& e) {
  e.text(1, m.key);
  e.text(2, m.value);
}

template <class E>
void fields(const OperatorSetIdProto& m, E& e) {
  // The default operator set has the empty string as its domain, so its record carries a version
  // and no domain field.
  e.text(1, m.domain);
  e.scalar(2, m.version);
}

template <class E>
void fields(const TensorDimensionProto& m, E& e) {
  // A dimension with nothing known writes no field at all. A known one uses the `_always` forms,
  // so that a size of 0 or an empty name stays distinct from an unknown dimension after decoding.
  if (!m.value) return;
  if (const auto* v = std::get_if<std::int64_t>(&*m.value)) {
    e.scalar_always(1, *v);
  } else {
    e.text_always(2, std::get<std::string>(*m.value));
  }
}

template <class E>
void fields(const TensorShapeProto& m, E& e) {
  // Each dimension gets a record even if its body is empty, which keeps the rank and the
  // positions. An unknown dimension followed by 3 is 0x0A 0x00 0x0A 0x02 0x08 0x03.
  for (const auto& d : m.dim) e.message(1, d);
}

template <class E>
void fields(const TensorTypeProto& m, E& e) {
  e.scalar(1, m.elem_type);
  // Presence decides, not content: an engaged but empty shape is written as a tag and a zero
  // length, so a rank-0 tensor does not turn into one of unknown rank.
  if (m.shape) e.message(2, *m.shape);
}

template <class E>
void fields(const TypeProto& m, E& e) {
  if (m.value) e.message(1, *m.value);
}

template <class E>
void fields(const ValueInfoProto& m, E& e) {
  e.text(1, m.name);
  if (m.type) e.message(2, *m.type);
}

template <class E>
void fields(const TensorProto& m, E& e) {
  // A scalar tensor has no dims and writes nothing here; a dims list of {0} is written, because
  // only the list's emptiness is tested.
  e.packed(1, m.dims);
  e.scalar(2, m.data_type);
  e.text(8, m.name);
  e.bytes(9, m.raw_data);
  for (const auto& x : m.external_data) e.message(13, x);
  e.scalar(14, m.data_location);
}

template <class E>
void fields(const AttributeProto& m, E& e) {
  e.text(1, m.name);
  e.scalar(3, m.value);
  e.packed(8, m.ints);
  e.scalar(20, m.kind);
}

template <class E>
void fields(const NodeProto& m, E& e) {
  // Inputs and outputs are positional, and ONNX marks an omitted optional one with an empty name.
  // Dropping the empty strings would move the later names into the wrong slots.
  for (const auto& s : m.input) e.text_always(1, s);
  for (const auto& s : m.output) e.text_always(2, s);
  e.text(3, m.name);
  e.text(4, m.op_type);
  for (const auto& a : m.attribute) e.message(5, a);
  e.text(7, m.domain);
}

template <class E>
void fields(const GraphProto& m, E& e) {
  for (const auto& n : m.node) e.message(1, n);
  e.text(2, m.name);
  for (const auto& t : m.initializer) e.message(5, t);
  for (const auto& v : m.input) e.message(11, v);
  for (const auto& v : m.output) e.message(12, v);
  for (const auto& v : m.value_info) e.message(13, v);
}

template <class E>
void fields(const ModelProto& m, E& e) {
  // Fields go out in ascending number and repeated ones in vector order, so equal models encode to
  // equal bytes. Metadata entries come last, in the order they were appended.
  e.scalar(1, m.ir_version);
  e.text(2, m.producer_name);
  e.text(3, m.producer_version);
  e.text(4, m.domain);
  e.scalar(5, m.model_version);
  if (m.graph) e.message(7, *m.graph);
  for (const auto& o : m.opset_import) e.message(8, o);
  for (const auto& p : m.metadata_props) e.message(14, p);
}

template <class M>
void Writer::message(std::uint32_t f, const M& m) {
  tag(f, Wire::LengthDelimited);
  // Runs the sizer over `m` again at each level of nesting instead of caching lengths. The
  // repeated work stays bounded because these message types nest to a fixed depth.
  varint(encoded_len(m));
  fields(m, *this);
}

// Measures by running the real field list against a `Sizer`, so a field added to `fields` is
// counted without any change here.
template <class M>
std::uint64_t body_len(const M& m) {
  Sizer s;
  fields(m, s);
  return s.n;
}

// Appends `m` as one field of an enclosing message: tag, length, body. What `out` already holds is
// kept, so a caller can build the outer message one piece at a time.
template <class M>
void encode_embedded(std::uint32_t field, const M& m, std::vector<std::uint8_t>& out) {
  Writer{out}.message(field, m);
}

}  // namespace

// These overloads give the length of the body alone, without the tag and length prefix that an
// enclosing message adds.
std::uint64_t encoded_len(const ModelProto& m) { return body_len(m); }
std::uint64_t encoded_len(const GraphProto& m) { return body_len(m); }
std::uint64_t encoded_len(const NodeProto& m) { return body_len(m); }
std::uint64_t encoded_len(const AttributeProto& m) { return body_len(m); }
std::uint64_t encoded_len(const TensorProto& m) { return body_len(m); }
std::uint64_t encoded_len(const ValueInfoProto& m) { return body_len(m); }
std::uint64_t encoded_len(const TypeProto& m) { return body_len(m); }
std::uint64_t encoded_len(const TensorTypeProto& m) { return body_len(m); }
std::uint64_t encoded_len(const TensorShapeProto& m) { return body_len(m); }
std::uint64_t encoded_len(const TensorDimensionProto& m) { return body_len(m); }
std::uint64_t encoded_len(const OperatorSetIdProto& m) { return body_len(m); }
std::uint64_t encoded_len(const StringStringEntryProto& m) { return body_len(m); }

Result<std::vector<std::uint8_t>, AllocFailure> encode(const ModelProto& model) {
  std::vector<std::uint8_t> out;
  // Reserves the exact size up front, so a failed allocation comes back as a result here and the
  // appends below never have to grow the buffer. That depends on `Sizer` and `Writer` agreeing to
  // the byte.
  QV_TRY(try_reserve_exact(out, encoded_len(model)));
  Writer w{out};
  fields(model, w);
  return out;
}

// These overloads write a framed field, unlike the one-argument `encode`, which writes the bare
// model body.
void encode(std::uint32_t f, const ModelProto& m, std::vector<std::uint8_t>& out) { encode_embedded(f, m, out); }
void encode(std::uint32_t f, const GraphProto& m, std::vector<std::uint8_t>& out) { encode_embedded(f, m, out); }
void encode(std::uint32_t f, const NodeProto& m, std::vector<std::uint8_t>& out) { encode_embedded(f, m, out); }
void encode(std::uint32_t f, const AttributeProto& m, std::vector<std::uint8_t>& out) { encode_embedded(f, m, out); }
void encode(std::uint32_t f, const TensorProto& m, std::vector<std::uint8_t>& out) { encode_embedded(f, m, out); }
void encode(std::uint32_t f, const ValueInfoProto& m, std::vector<std::uint8_t>& out) { encode_embedded(f, m, out); }
void encode(std::uint32_t f, const TypeProto& m, std::vector<std::uint8_t>& out) { encode_embedded(f, m, out); }
void encode(std::uint32_t f, const TensorTypeProto& m, std::vector<std::uint8_t>& out) {
  encode_embedded(f, m, out);
}
void encode(std::uint32_t f, const TensorShapeProto& m, std::vector<std::uint8_t>& out) {
  encode_embedded(f, m, out);
}
void encode(std::uint32_t f, const TensorDimensionProto& m, std::vector<std::uint8_t>& out) {
  encode_embedded(f, m, out);
}
void encode(std::uint32_t f, const OperatorSetIdProto& m, std::vector<std::uint8_t>& out) {
  encode_embedded(f, m, out);
}
void encode(std::uint32_t f, const StringStringEntryProto& m, std::vector<std::uint8_t>& out) {
  encode_embedded(f, m, out);
}

// ---- decoding ----

namespace {

constexpr std::string_view kWireNames[] = {"Varint", "SixtyFourBit", "LengthDelimited",
                                           "StartGroup", "EndGroup", "ThirtyTwoBit"};

// Nesting of messages and skipped groups below the model itself.
constexpr unsigned kRecursionLimit = 100;

// Decoded values may take at most this many bytes of memory per input byte (plus a fixed
// allowance): a file of empty records would otherwise make a 64 MiB graph cost gigabytes.
// Real graphs stay far below it.
constexpr std::uint64_t kMemoryPerInputByte = 32;
// One MiB on top of the per-byte share, so that small inputs have room for their structs: a
// 100-byte input may use 1048576 + 3200 = 1051776 bytes.
constexpr std::uint64_t kMemoryAllowance = std::uint64_t{1} << 20;

// The description is set where the fault is found; `in_member` adds one path entry for each level
// it passes through on the way out.
struct Fault {
  std::string description;
  // (message, member) per level, innermost first.
  std::vector<std::pair<std::string_view, std::string_view>> path;
};

using Step = Result<void, Fault>;

Fault fault(std::string description) { return Fault{std::move(description), {}}; }

// The input as one cursor: nested messages read from the whole remaining input and are
// checked against their end afterwards, so a field running past its message's end shows as
// "delimited length exceeded" rather than as a short read.
class Decoder {
 public:
  explicit Decoder(std::span<const std::uint8_t> bytes)
      : p_(bytes.data()),
        end_(bytes.data() + bytes.size()),
        memory_left_(kMemoryAllowance + kMemoryPerInputByte * bytes.size()) {}

  bool at_end() const { return p_ == end_; }
  const std::uint8_t* position() const { return p_; }
  std::size_t remaining() const { return static_cast<std::size_t>(end_ - p_); }

  // Accepts up to ten bytes and fails when the input ends first or the tenth byte still continues.
  // Padded forms are allowed: 0x80 0x00 reads as 0, although the encoder would write one byte.
  Result<std::uint64_t, Fault> varint() {
    std::uint64_t value = 0;
    for (unsigned i = 0; i < 10; ++i) {
      if (p_ == end_) break;
      const std::uint8_t b = *p_++;
      value |= std::uint64_t{b & 0x7fu} << (7 * i);
      if (b < 0x80) {
        // The tenth byte holds only the top bit of a 64-bit value.
        if (i == 9 && b > 1) break;
        return value;
      }
    }
    return unexpected(fault("invalid varint"));
  }

  struct Key {
    std::uint32_t field;
    Wire wire;
  };

  Result<Key, Fault> key() {
    QV_ASSIGN_OR_RETURN(const std::uint64_t k, varint());
    // Keys are limited to 32 bits, which leaves field numbers up to 2^29 - 1. The wire type is
    // checked before the cast below, so a `Wire` built here is always one of the six enumerators.
    if (k > 0xffffffffu) return unexpected(fault(format_message("invalid key value: {}", k)));
    const std::uint64_t wire = k & 7;
    if (wire > 5) return unexpected(fault(format_message("invalid wire type value: {}", wire)));
    const auto field = static_cast<std::uint32_t>(k >> 3);
    if (field == 0) return unexpected(fault("invalid tag value: 0"));
    return Key{field, static_cast<Wire>(wire)};
  }

  // The length of a length-delimited field, which must fit the rest of the input.
  Result<std::size_t, Fault> length() {
    QV_ASSIGN_OR_RETURN(const std::uint64_t len, varint());
    if constexpr (sizeof(std::size_t) < sizeof(std::uint64_t)) {
      if (len > SIZE_MAX) return unexpected(fault("length delimiter exceeds maximum usize value"));
    }
    // Compared with the rest of the whole input, not with the enclosing message; crossing that
    // message's end is found later by the limit checks.
    if (len > remaining()) return unexpected(fault("buffer underflow"));
    return static_cast<std::size_t>(len);
  }

  Step advance(std::uint64_t len) {
    // Tested as a 64-bit number before the pointer moves, so a huge declared length can neither
    // wrap nor carry the cursor past the end.
    if (len > remaining()) return unexpected(fault("buffer underflow"));
    p_ += len;
    return {};
  }

  // Does no bounds check: `len` must come from `length()`, with nothing read in between. The span
  // points into the input and is valid only as long as the input is.
  std::span<const std::uint8_t> take(std::size_t len) {
    const std::span<const std::uint8_t> out(p_, len);
    p_ += len;
    return out;
  }

  // Charges `bytes` of decoded memory against the input's allowance.
  Step charge(std::uint64_t bytes) {
    // The allowance only shrinks. A string that is read twice into the same member is charged
    // twice, though the second value replaces the first.
    if (bytes > memory_left_) return unexpected(fault("decoded message exceeds its memory limit"));
    memory_left_ -= bytes;
    return {};
  }

  // Passes over one field whose key has already been read. Nothing is stored, so nothing is
  // charged; only the budget limits nested groups.
  Step skip(Wire wire, std::uint32_t field, unsigned budget) {
    if (budget == 0) return unexpected(fault("recursion limit reached"));
    switch (wire) {
      case Wire::Varint: {
        QV_TRY(varint());
        return {};
      }
      case Wire::SixtyFourBit: return advance(8);
      case Wire::ThirtyTwoBit: return advance(4);
      case Wire::LengthDelimited: {
        QV_ASSIGN_OR_RETURN(const std::uint64_t len, varint());
        return advance(len);
      }
      case Wire::StartGroup:
        // A group has no length, so its fields are skipped one at a time until an end key with the
        // same field number appears. Each inner field runs with one less budget, which bounds the
        // recursion on nested groups.
        while (true) {
          QV_ASSIGN_OR_RETURN(const Key inner, key());
          if (inner.wire == Wire::EndGroup) {
            if (inner.field != field) return unexpected(fault("unexpected end group tag"));
            return {};
          }
          QV_TRY(skip(inner.wire, inner.field, budget - 1));
        }
      case Wire::EndGroup: return unexpected(fault("unexpected end group tag"));
    }
    return {};
  }

 private:
  const std::uint8_t* p_;
  const std::uint8_t* end_;
  std::uint64_t memory_left_;
};

// Indexing the name table is in range because `Decoder::key` lets only wire types 0 to 5 through.
Step expect_wire(Wire actual, Wire expected) {
  if (actual == expected) return {};
  return unexpected(fault(format_message("invalid wire type: {} (expected {})",
                                         kWireNames[static_cast<std::size_t>(actual)],
                                         kWireNames[static_cast<std::size_t>(expected)])));
}

Step read_int64(Decoder& d, Wire wire, std::int64_t& out) {
  QV_TRY(expect_wire(wire, Wire::Varint));
  QV_ASSIGN_OR_RETURN(const std::uint64_t v, d.varint());
  // Reinterprets the bits, reversing `as_wire`: ten bytes holding 2^64 - 1 read back as -1.
  out = static_cast<std::int64_t>(v);
  return {};
}

// An int32 field keeps the low 32 bits of its varint, as protobuf decoders do.
Step read_int32(Decoder& d, Wire wire, std::int32_t& out) {
  QV_TRY(expect_wire(wire, Wire::Varint));
  QV_ASSIGN_OR_RETURN(const std::uint64_t v, d.varint());
  // A negative value arrives sign-extended to 64 bits, and its low half is the same negative
  // int32. Larger values lose their high bits without an error: 2^32 + 1 reads as 1.
  out = static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
  return {};
}

Step read_bytes(Decoder& d, Wire wire, std::vector<std::uint8_t>& out) {
  QV_TRY(expect_wire(wire, Wire::LengthDelimited));
  QV_ASSIGN_OR_RETURN(const std::size_t len, d.length());
  // Charged before the copy, so an input over its limit fails without allocating. The copy
  // replaces any earlier value, so the last occurrence of the field wins.
  QV_TRY(d.charge(len));
  const auto bytes = d.take(len);
  out.assign(bytes.begin(), bytes.end());
  return {};
}

Step read_string(Decoder& d, Wire wire, std::string& out) {
  QV_TRY(expect_wire(wire, Wire::LengthDelimited));
  QV_ASSIGN_OR_RETURN(const std::size_t len, d.length());
  const auto bytes = d.take(len);
  // Checked on the input's own bytes, before anything is charged or copied; `out` is untouched on
  // failure.
  if (!is_valid_utf8(bytes)) return unexpected(fault("invalid string value: data is not UTF-8 encoded"));
  QV_TRY(d.charge(len));
  out.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return {};
}

// Repeated elements are decoded in place; a failure abandons the whole model, so a
// half-read last element never escapes.
Step push_string(Decoder& d, Wire wire, std::vector<std::string>& out) {
  // Pays for the string object itself before its contents, so a long run of empty names still uses
  // up the allowance.
  QV_TRY(d.charge(sizeof(std::string)));
  return read_string(d, wire, out.emplace_back());
}

// Packed (one length-delimited record of varints) or unpacked (one varint per record).
Step read_int64_list(Decoder& d, Wire wire, std::vector<std::int64_t>& out) {
  if (wire == Wire::LengthDelimited) {
    QV_ASSIGN_OR_RETURN(const std::size_t len, d.length());
    // Only a count of bytes is known, so elements are read until the cursor reaches this point.
    // The last varint can run past it, which the comparison after the loop catches. Values are
    // appended, so several records, packed or not, join into one list.
    const std::uint8_t* limit = d.position() + len;
    while (d.position() < limit) {
      QV_ASSIGN_OR_RETURN(const std::uint64_t v, d.varint());
      QV_TRY(d.charge(sizeof(std::int64_t)));
      out.push_back(static_cast<std::int64_t>(v));
    }
    if (d.position() != limit) return unexpected(fault("delimited length exceeded"));
    return {};
  }
  std::int64_t v = 0;
  QV_TRY(read_int64(d, wire, v));
  QV_TRY(d.charge(sizeof(std::int64_t)));
  out.push_back(v);
  return {};
}

// Each message type's field table: what `merge_field` does with one known field number,
// or false for a number outside the subset.
template <class M>
struct Fields;

template <class M>
Step merge_message(Decoder& d, Wire wire, M& m, unsigned budget);

template <class M>
Step merge_fields(Decoder& d, M& m, unsigned budget, const std::uint8_t* limit) {
  // Stops at or beyond `limit` without telling which; `merge_message` checks for the overshoot.
  // For the model itself the limit is the end of the input, which the cursor cannot pass.
  while (d.position() < limit) {
    QV_ASSIGN_OR_RETURN(const Decoder::Key k, d.key());
    // True means the field was consumed, false that the number is not in the table and nothing
    // past the key was read. That is why `skip` can still start at the field's value.
    QV_ASSIGN_OR_RETURN(const bool known, Fields<M>::merge(d, k.field, k.wire, m, budget));
    if (!known) QV_TRY(d.skip(k.wire, k.field, budget));
  }
  return {};
}

// An embedded message; a second occurrence of a singular one merges into the first.
template <class M>
Step merge_message(Decoder& d, Wire wire, M& m, unsigned budget) {
  QV_TRY(expect_wire(wire, Wire::LengthDelimited));
  if (budget == 0) return unexpected(fault("recursion limit reached"));
  QV_ASSIGN_OR_RETURN(const std::size_t len, d.length());
  const std::uint8_t* limit = d.position() + len;
  // The model starts with 100 and its graph is read with 99. The known messages go at most six
  // levels below the model (graph, value info, type, tensor type, shape, dimension), so only
  // skipped groups can use up the limit.
  QV_TRY(merge_fields(d, m, budget - 1, limit));
  if (d.position() != limit) return unexpected(fault("delimited length exceeded"));
  return {};
}

template <class M>
Step merge_optional(Decoder& d, Wire wire, std::optional<M>& m, unsigned budget) {
  // Charged and created on the first occurrence only. An empty record still engages the optional,
  // so presence survives a round trip.
  if (!m) {
    QV_TRY(d.charge(sizeof(M)));
    m.emplace();
  }
  return merge_message(d, wire, *m, budget);
}

template <class M>
Step push_message(Decoder& d, Wire wire, std::vector<M>& out, unsigned budget) {
  // Each element pays for its full struct, even when its record is only a tag and a zero length.
  // This is what bounds a file made of empty records.
  QV_TRY(d.charge(sizeof(M)));
  return merge_message(d, wire, out.emplace_back(), budget);
}

// Names the member a fault happened in, as the path's next outer level.
Result<bool, Fault> in_member(Step step, std::string_view message, std::string_view member) {
  // Faults pass through here from the innermost member outward, so appending keeps the path
  // innermost first. Success becomes true, the "known field" answer that `merge_fields` expects.
  if (!step) {
    Fault f = std::move(step).error();
    f.path.emplace_back(message, member);
    return unexpected(std::move(f));
  }
  return true;
}

template <>
struct Fields<StringStringEntryProto> {
  // Like the other tables, it must accept the field numbers its `fields` overload writes; a number
  // missing here would be skipped silently and its value lost.
  static Result<bool, Fault> merge(Decoder& d, std::uint32_t f, Wire w, StringStringEntryProto& m, unsigned) {
    constexpr std::string_view n = "StringStringEntryProto";
    switch (f) {
      case 1: return in_member(read_string(d, w, m.key), n, "key");
      case 2: return in_member(read_string(d, w, m.value), n, "value");
      default: return false;
    }
  }
};

template <>
struct Fields<OperatorSetIdProto> {
  static Result<bool, Fault> merge(Decoder& d, std::uint32_t f, Wire w, OperatorSetIdProto& m, unsigned) {
    constexpr std::string_view n = "OperatorSetIdProto";
    switch (f) {
      case 1: return in_member(read_string(d, w, m.domain), n, "domain");
      case 2: return in_member(read_int64(d, w, m.version), n, "version");
      default: return false;
    }
  }
};

template <>
struct Fields<TensorDimensionProto> {
  // The one-of: the last alternative read wins.
  static Result<bool, Fault> merge(Decoder& d, std::uint32_t f, Wire w, TensorDimensionProto& m, unsigned) {
    constexpr std::string_view n = "TensorDimensionProto";
    switch (f) {
      case 1: {
        std::int64_t v = 0;
        auto step = read_int64(d, w, v);
        // Set only after a successful read, which also drops a name read earlier. A size of 0 on
        // the wire engages the value, so it is not mistaken for an unknown dimension.
        if (step) m.value = v;
        return in_member(std::move(step), n, "value");
      }
      case 2: {
        std::string s;
        auto step = read_string(d, w, s);
        if (step) m.value = std::move(s);
        return in_member(std::move(step), n, "value");
      }
      default: return false;
    }
  }
};

template <>
struct Fields<TensorShapeProto> {
  static Result<bool, Fault> merge(Decoder& d, std::uint32_t f, Wire w, TensorShapeProto& m, unsigned budget) {
    if (f != 1) return false;
    return in_member(push_message(d, w, m.dim, budget), "TensorShapeProto", "dim");
  }
};

template <>
struct Fields<TensorTypeProto> {
  static Result<bool, Fault> merge(Decoder& d, std::uint32_t f, Wire w, TensorTypeProto& m, unsigned budget) {
    constexpr std::string_view n = "TensorTypeProto";
    switch (f) {
      case 1: return in_member(read_int32(d, w, m.elem_type), n, "elem_type");
      case 2: return in_member(merge_optional(d, w, m.shape, budget), n, "shape");
      default: return false;
    }
  }
};

template <>
struct Fields<TypeProto> {
  static Result<bool, Fault> merge(Decoder& d, std::uint32_t f, Wire w, TypeProto& m, unsigned budget) {
    if (f != 1) return false;
    return in_member(merge_optional(d, w, m.value, budget), "TypeProto", "value");
  }
};

template <>
struct Fields<ValueInfoProto> {
  static Result<bool, Fault> merge(Decoder& d, std::uint32_t f, Wire w, ValueInfoProto& m, unsigned budget) {
    constexpr std::string_view n = "ValueInfoProto";
    switch (f) {
      case 1: return in_member(read_string(d, w, m.name), n, "name");
      case 2: return in_member(merge_optional(d, w, m.type, budget), n, "type");
      default: return false;
    }
  }
};

template <>
struct Fields<TensorProto> {
  static Result<bool, Fault> merge(Decoder& d, std::uint32_t f, Wire w, TensorProto& m, unsigned budget) {
    constexpr std::string_view n = "TensorProto";
    switch (f) {
      // `dims` accumulates over repeated records, while the singular members below keep their last
      // value.
      case 1: return in_member(read_int64_list(d, w, m.dims), n, "dims");
      case 2: return in_member(read_int32(d, w, m.data_type), n, "data_type");
      case 8: return in_member(read_string(d, w, m.name), n, "name");
      case 9: return in_member(read_bytes(d, w, m.raw_data), n, "raw_data");
      case 13: return in_member(push_message(d, w, m.external_data, budget), n, "external_data");
      case 14: return in_member(read_int32(d, w, m.data_location), n, "data_location");
      default: return false;
    }
  }
};

template <>
struct Fields<AttributeProto> {
  static Result<bool, Fault> merge(Decoder& d, std::uint32_t f, Wire w, AttributeProto& m, unsigned) {
    constexpr std::string_view n = "AttributeProto";
    switch (f) {
      case 1: return in_member(read_string(d, w, m.name), n, "name");
      // Only integer and integer-list payloads are kept. An attribute of another type has its
      // payload skipped, but still keeps its name and kind.
      case 3: return in_member(read_int64(d, w, m.value), n, "value");
      case 8: return in_member(read_int64_list(d, w, m.ints), n, "ints");
      case 20: return in_member(read_int32(d, w, m.kind), n, "kind");
      default: return false;
    }
  }
};

template <>
struct Fields<NodeProto> {
  static Result<bool, Fault> merge(Decoder& d, std::uint32_t f, Wire w, NodeProto& m, unsigned budget) {
    constexpr std::string_view n = "NodeProto";
    switch (f) {
      // Empty names are pushed like the rest, so positions match those the encoder wrote.
      case 1: return in_member(push_string(d, w, m.input), n, "input");
      case 2: return in_member(push_string(d, w, m.output), n, "output");
      case 3: return in_member(read_string(d, w, m.name), n, "name");
      case 4: return in_member(read_string(d, w, m.op_type), n, "op_type");
      case 5: return in_member(push_message(d, w, m.attribute, budget), n, "attribute");
      case 7: return in_member(read_string(d, w, m.domain), n, "domain");
      default: return false;
    }
  }
};

template <>
struct Fields<GraphProto> {
  static Result<bool, Fault> merge(Decoder& d, std::uint32_t f, Wire w, GraphProto& m, unsigned budget) {
    constexpr std::string_view n = "GraphProto";
    switch (f) {
      case 1: return in_member(push_message(d, w, m.node, budget), n, "node");
      case 2: return in_member(read_string(d, w, m.name), n, "name");
      case 5: return in_member(push_message(d, w, m.initializer, budget), n, "initializer");
      case 11: return in_member(push_message(d, w, m.input, budget), n, "input");
      case 12: return in_member(push_message(d, w, m.output, budget), n, "output");
      case 13: return in_member(push_message(d, w, m.value_info, budget), n, "value_info");
      default: return false;
    }
  }
};

template <>
struct Fields<ModelProto> {
  static Result<bool, Fault> merge(Decoder& d, std::uint32_t f, Wire w, ModelProto& m, unsigned budget) {
    constexpr std::string_view n = "ModelProto";
    switch (f) {
      case 1: return in_member(read_int64(d, w, m.ir_version), n, "ir_version");
      case 2: return in_member(read_string(d, w, m.producer_name), n, "producer_name");
      case 3: return in_member(read_string(d, w, m.producer_version), n, "producer_version");
      case 4: return in_member(read_string(d, w, m.domain), n, "domain");
      case 5: return in_member(read_int64(d, w, m.model_version), n, "model_version");
      // A second graph record does not replace the first: its nodes and other repeated members are
      // appended, and its name, if it has one, overwrites.
      case 7: return in_member(merge_optional(d, w, m.graph, budget), n, "graph");
      case 8: return in_member(push_message(d, w, m.opset_import, budget), n, "opset_import");
      case 14: return in_member(push_message(d, w, m.metadata_props, budget), n, "metadata_props");
      default: return false;
    }
  }
};

}  // namespace

Result<ModelProto, OnnxModelError> decode(std::span<const std::uint8_t> bytes) {
  Decoder d(bytes);
  ModelProto model;
  // Empty input succeeds and gives a default model without a graph, since no field is required at
  // this level. Whether the content makes sense is for the caller to check.
  auto step = merge_fields(d, model, kRecursionLimit, bytes.data() + bytes.size());
  if (!step) {
    const Fault& f = step.error();
    std::string message = "failed to decode Protobuf message: ";
    // The path prints innermost first. Bad text in a node's name reads "NodeProto.name:
    // GraphProto.node: ModelProto.graph: " and then the description.
    for (const auto& [name, member] : f.path) {
      message += name;
      message += '.';
      message += member;
      message += ": ";
    }
    message += f.description;
    return unexpected(OnnxModelError::invalid_model(std::move(message)));
  }
  return model;
}

bool dimensions_equal(std::span<const TensorDimensionProto> a, std::span<const TensorDimensionProto> b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // An unknown dimension equals nothing, not even another unknown one. A size and a name never
    // match either, so 1 differs from "1". Two empty lists are equal.
    if (!a[i].value || !b[i].value || *a[i].value != *b[i].value) return false;
  }
  return true;
}

}  // namespace quarvel
