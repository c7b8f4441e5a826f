/*
 * Pins down the safetensors reader from the inside out: header text to a tensor table, the table
 * against the data length, lookup of one tensor, widening to f32, and last the reader over a
 * memory image or a file. The first parts call the free functions on header strings; the reader
 * tests build whole images with image() and sample_image(). check_reads() runs the same
 * expectations on both kinds of reader, so the two must deliver equal chunks, values and errors.
 * Messages are compared in full, which makes their wording and their line and column numbers part
 * of the contract.
 */
#include "format/safetensors.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace quarvel {
namespace {

// Builds a container: an 8-byte little-endian header length, the header, then data_bytes copies of
// fill. For `{}` the prefix is 02 followed by seven zeros. The length written is the true one, so
// tests of a false length edit the result.
std::vector<std::uint8_t> image(std::string_view header, std::size_t data_bytes = 0, std::uint8_t fill = 0) {
  std::vector<std::uint8_t> out(8 + header.size() + data_bytes, fill);
  const std::uint64_t n = header.size();
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(n >> (8 * i));
  std::copy(header.begin(), header.end(), out.begin() + 8);
  return out;
}

// Folds success and failure into one string so that a table row can state either; the parsed table
// is dropped here and checked separately.
std::string header_outcome(std::string_view header) {
  auto r = parse_header(header);
  return r ? "ok" : r.error().message();
}

// Line and column count from 1: in `{} x` the stray x is column 4, and a newline restarts the
// column. A duplicate key is reported at its opening quote, before its value is read, which the
// rows with the invalid value `oops` show. A tensor may be an object with named fields or an array
// in the order dtype, shape, data_offsets.
TEST(SafeTensorsHeader, ParseFaults) {
  struct Case {
    std::string_view header;
    std::string_view out;
  } cases[] = {
      {"", "safetensors: header JSON: header must begin with `{`"},
      {" {}", "safetensors: header JSON: header must begin with `{`"},
      {"[]", "safetensors: header JSON: header must begin with `{`"},
      {"{}", "ok"},
      {"{}    \n\t\r", "ok"},
      {"{} x", "safetensors: header JSON: trailing characters at line 1 column 4"},
      {R"({"__metadata__":{"format":"pt"}})", "ok"},
      {R"({"__metadata__":{"format":1}})",
       "safetensors: header JSON: invalid type: integer `1`, expected a string at line 1 column 27"},
      {R"({"__metadata__":{"format":null}})",
       "safetensors: header JSON: invalid type: null, expected a string at line 1 column 27"},
      {R"({"__metadata__":[]})",
       "safetensors: header JSON: invalid type: sequence, expected a string-to-string metadata object with unique keys at line 1 column 17"},
      {R"({"__metadata__":{"a":"1","a":"2"}})", "safetensors: header JSON: duplicate metadata key `a` at line 1 column 26"},
      {R"({"__metadata__":{},"__metadata__":oops})",
       "safetensors: header JSON: duplicate header key `__metadata__` at line 1 column 20"},
      {R"({"t":{"dtype":"F32","shape":[],"data_offsets":[0,4]},"t":oops})",
       "safetensors: header JSON: duplicate header key `t` at line 1 column 54"},
      {R"({"t":["F32",[],[0,4]]})", "ok"},
      {R"({"t":["F32",[]]})",
       "safetensors: header JSON: invalid length 2, expected struct RawTensor with 3 elements at line 1 column 15"},
      {R"({"t":["F32",[],[0,4],1]})", "safetensors: header JSON: trailing characters at line 1 column 22"},
      {R"({"t":{"shape":[],"data_offsets":[0,4]}})", "safetensors: header JSON: missing field `dtype` at line 1 column 38"},
      {R"({"t":{"dtype":"F32"}})", "safetensors: header JSON: missing field `shape` at line 1 column 20"},
      {R"({"t":{"dtype":"F32","shape":[]}})", "safetensors: header JSON: missing field `data_offsets` at line 1 column 31"},
      {R"({"t":{"dtype":"F32","dtype":"F32"}})", "safetensors: header JSON: duplicate field `dtype` at line 1 column 21"},
      {R"({"t":{"dtype":"F32","offsets":[0,4]}})",
       "safetensors: header JSON: unknown field `offsets`, expected one of `dtype`, `shape`, `data_offsets` at line 1 column 21"},
      {R"({"t":5})", "safetensors: header JSON: invalid type: integer `5`, expected struct RawTensor at line 1 column 6"},
      {R"({"t":{"dtype":"F32","shape":[-1],"data_offsets":[0,4]}})",
       "safetensors: header JSON: invalid value: integer `-1`, expected u64 at line 1 column 30"},
      {R"({"t":{"dtype":"F32","shape":[1.0],"data_offsets":[0,4]}})",
       "safetensors: header JSON: invalid type: floating point `1.0`, expected u64 at line 1 column 30"},
      {R"({"t":{"dtype":"F32","shape":[],"data_offsets":[0]}})",
       "safetensors: header JSON: invalid length 1, expected an array of length 2 at line 1 column 49"},
      {R"({"t":{"dtype":"F32","shape":[],"data_offsets":[0,4,8]}})",
       "safetensors: header JSON: trailing characters at line 1 column 52"},
      {"{\"t\":{\"dtype\":\"F32\",\n\"shape\":[],\"data_offsets\":[0,4]},}",
       "safetensors: header JSON: trailing comma at line 2 column 34"},
  };
  for (const auto& c : cases) EXPECT_EQ(header_outcome(c.header), c.out) << c.header;

  // Mixes both tensor forms and puts `b` first and the metadata last, so neither the form nor the
  // order in the header may matter.
  auto table = parse_header(R"({"b":{"dtype":"BF16","shape":[2,3],"data_offsets":[4,16]},"a\u00e9":["I8",[4],[0,4]],)"
                            R"("__metadata__":{"format":"pt"}})");
  ASSERT_TRUE(table) << table.error().message();
  // `__metadata__` is parsed but is no tensor, so three header keys give two entries.
  ASSERT_EQ(table->size(), 2u);
  EXPECT_EQ(table->begin()->first, "a\xc3\xa9");
  EXPECT_EQ(table->at("a\xc3\xa9"), (RawTensor{"I8", {4}, {0, 4}}));
  EXPECT_EQ(table->at("b"), (RawTensor{"BF16", {2, 3}, {4, 16}}));
}

// A header fault ends the check early and is returned as it is; validate_layout runs on a table
// that parsed.
std::string layout_outcome(std::string_view header, std::uint64_t data_len) {
  auto table = parse_header(header);
  if (!table) return table.error().message();
  auto r = validate_layout(*table, data_len);
  return r ? "ok" : r.error().message();
}

// Tensors must cover the data without gap or overlap in order of their offsets, whatever the
// header order; empty ones may share a boundary. The start is compared before the end is checked:
// with 8 data bytes, [6,14] after [0,4] is a wrong start, while [4,12] is out of bounds. Payloads
// are counted in bits, so three F4 elements make 12 bits and are refused, while four make 2 bytes.
TEST(SafeTensorsLayout, TilingAndPerTensorChecks) {
  struct Case {
    std::string_view header;
    std::uint64_t data_len;
    std::string_view out;
  } cases[] = {
      {"{}", 0, "ok"},
      {"{}", 4, "safetensors: invalid data layout: tensor metadata covers 0 of 4 data bytes"},
      {R"({"A":["F32",[0],[0,0]],"B":["F32",[2],[0,8]]})", 8, "ok"},
      {R"({"B":["F32",[2],[0,8]],"A":["F32",[0],[0,0]]})", 8, "ok"},
      {R"({"A":["F32",[0],[0,0]],"B":["F32",[2],[0,8]],"C":["F32",[0],[8,8]]})", 8, "ok"},
      {R"({"B":["F32",[2],[4,12]]})", 12,
       "safetensors: invalid data layout: tensor `B` starts at 4, expected 0, and ends at 12"},
      {R"({"A":["F32",[1],[0,4]],"B":["F32",[2],[2,10]]})", 10,
       "safetensors: invalid data layout: tensor `B` starts at 2, expected 4, and ends at 10"},
      {R"({"A":["F32",[1],[4,0]]})", 4, "safetensors: invalid data layout: tensor `A` starts at 4, expected 0, and ends at 0"},
      {R"({"A":["F32",[1],[0,4]],"B":["F32",[2],[4,12]]})", 8, "safetensors: tensor `B` offsets out of bounds"},
      {R"({"A":["F32",[1],[0,4]],"B":["F32",[2],[6,14]]})", 8,
       "safetensors: invalid data layout: tensor `B` starts at 6, expected 4, and ends at 14"},
      {R"({"A":["F32",[1],[0,4]]})", 8, "safetensors: invalid data layout: tensor metadata covers 4 of 8 data bytes"},
      {R"({"A":["F4",[3],[0,2]]})", 2, "safetensors: invalid data layout: tensor `A` has a non-byte-aligned 12-bit payload"},
      {R"({"A":["F4",[4],[0,2]]})", 2, "ok"},
      {R"({"A":["F6_E2M3",[4],[0,3]]})", 3, "ok"},
      {R"({"A":["f32",[1],[0,4]]})", 4, "safetensors: tensor `A` has unsupported dtype `f32`"},
      {R"({"A":["F32",[3],[0,8]]})", 8, "safetensors: tensor `A` spans 8 bytes, shape+dtype implies 12"},
      {R"({"A":["I8",[],[0,1]]})", 1, "ok"},
      {R"({"A":["U8",[4294967296,4294967296],[0,0]]})", 0, "safetensors: tensor `A` shape overflows usize"},
      {R"({"A":["U64",[2305843009213693952],[0,0]]})", 0, "safetensors: tensor `A` shape overflows usize"},
      {R"({"A":["BOOL",[2,0,5],[0,0]]})", 0, "ok"},
  };
  // In the overflow rows, 2^32 * 2^32 elements overflow the element count and 2^61 elements of 8
  // bytes overflow the size. Both products would wrap to 0 and so agree with the offsets [0,0],
  // which is why they must be caught and not wrapped.
  for (const auto& c : cases) EXPECT_EQ(layout_outcome(c.header, c.data_len), c.out) << c.header;
}

TEST(SafeTensorsLayout, Lookups) {
  auto table = *parse_header(R"({"a":["I8",[4],[0,4]],"b":["F16",[2],[4,8]],"c":["F32",[0],[8,8]]})");
  // The three numbers are start offset, byte length and element count. The raw lookup takes I8,
  // which the widening lookup below refuses.
  EXPECT_EQ(*raw_tensor_layout(table, "a", 8), (TensorLayout{0, 4, 4}));
  EXPECT_EQ(raw_tensor_layout(table, "z", 8).error().message(), "safetensors: tensor `z` not found");
  EXPECT_EQ(tensor_layout(table, "a", 8).error().message(), "safetensors: tensor `a` has unsupported dtype `I8`");
  auto b = tensor_layout(table, "b", 8);
  ASSERT_TRUE(b);
  // `b` starts at 4, and its 4 bytes hold two 2-byte elements.
  EXPECT_EQ(b->layout, (TensorLayout{4, 4, 2}));
  EXPECT_EQ(b->kind, WideningKind::F16);
  EXPECT_EQ(tensor_layout(table, "c", 8)->layout.element_count, 0u);
  // A layout fault of the named tensor is reported by the lookup, too.
  EXPECT_EQ(tensor_layout(table, "b", 6).error().message(), "safetensors: tensor `b` offsets out of bounds");
  // 2^62 elements of 4 bytes are 2^64 bytes, one more than 64 bits can hold; a product wrapped to
  // 0 would agree with the offsets.
  auto huge = *parse_header(R"({"h":["F32",[4611686018427387904],[0,0]]})");
  EXPECT_EQ(tensor_layout(huge, "h", 0).error().message(), "safetensors: tensor `h` shape overflows usize");
}

// Lays the halves out as little-endian bytes, as a tensor payload has them, and returns the floats
// as bits so that NaN payloads and the sign of zero can be compared.
std::vector<std::uint32_t> widen(WideningKind kind, std::vector<std::uint16_t> halves) {
  std::vector<std::uint8_t> bytes;
  for (auto h : halves) {
    bytes.push_back(static_cast<std::uint8_t>(h));
    bytes.push_back(static_cast<std::uint8_t>(h >> 8));
  }
  std::vector<float> out;
  out.reserve(halves.size());
  append_f32(out, kind, bytes);
  std::vector<std::uint32_t> bits;
  for (float f : out) bits.push_back(std::bit_cast<std::uint32_t>(f));
  return bits;
}

TEST(SafeTensorsWidening, ExactWithQuietNaNs) {
  // BF16 is the upper half of an f32, so widening shifts by 16. A signalling NaN also gets its
  // quiet bit: 0x7F81 becomes 0x7FC1 and then 0x7FC10000. Infinities, -0 and the subnormal 0x0001
  // are just shifted.
  EXPECT_EQ(widen(WideningKind::Bf16, {0x3F80, 0x7F81, 0xFF80, 0x7F80, 0x8000, 0x0001, 0xFFC1, 0x7FFF}),
            (std::vector<std::uint32_t>{0x3F800000, 0x7FC10000, 0xFF800000, 0x7F800000, 0x80000000, 0x00010000,
                                        0xFFC10000, 0x7FFF0000}));
  // F16 subnormals become normal floats: 0x0001 is 2^-24, or 0x33800000. For the NaN 0x7C01 the
  // payload moves up 13 bits to 0x2000 and the quiet bit 0x00400000 is added, giving 0x7FC02000.
  EXPECT_EQ(widen(WideningKind::F16, {0x3C00, 0x7C01, 0xFC00, 0x0001, 0x03FF, 0x8000, 0x7BFF, 0xFE01}),
            (std::vector<std::uint32_t>{0x3F800000, 0x7FC02000, 0xFF800000, 0x33800000, 0x387FC000, 0x80000000,
                                        0x477FE000, 0xFFC02000}));
  std::vector<std::uint8_t> f32{0x01, 0x00, 0x80, 0x7F, 0x00, 0x00, 0x00, 0x80};  // signalling NaN, -0
  std::vector<float> out;
  out.reserve(2);
  append_f32(out, WideningKind::F32, f32);
  // F32 input is copied bit for bit: unlike the halves above, a signalling NaN keeps its clear
  // quiet bit.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(out[0]), 0x7F800001u);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(out[1]), 0x80000000u);
  // No bytes, and no storage behind them, widen to nothing (the sanitizer build checks that
  // no copy is made from the null pointer).
  for (const auto kind : {WideningKind::Bf16, WideningKind::F16, WideningKind::F32}) {
    std::vector<float> none;
    append_f32(none, kind, {});
    EXPECT_TRUE(none.empty());
  }
}

TEST(SafeTensorsErrors, Texts) {
  // Turning the error into the general format error puts the container's name in front and leaves
  // the inner message whole.
  EXPECT_EQ(to_format_error(SafeTensorsError::tensor_not_found("w")).message(),
            "safetensors container: safetensors: tensor `w` not found");
  EXPECT_EQ(SafeTensorsError::short_prefix().message(), "safetensors: buffer shorter than 8-byte prefix");
  EXPECT_EQ(SafeTensorsError::header_exceeds_buffer(9, 3).message(), "safetensors: header len 9 exceeds buffer (3 bytes)");
  EXPECT_EQ(SafeTensorsError::header_too_large(100000001, 100000000).message(),
            "safetensors: header len 100000001 exceeds the 100000000-byte limit");
  // The text joins the operation, the name of the error kind and the system's own wording for the
  // errno value.
  EXPECT_EQ(SafeTensorsError::io_error("read tensor payload", IoError::from_errno(ENOENT)).message(),
            "safetensors: read tensor payload failed (NotFound): No such file or directory (os error 2)");
  EXPECT_EQ(SafeTensorsError::could_not_reserve(12).message(), "safetensors: could not reserve 12 bytes");
  EXPECT_EQ(SafeTensorsError::chunk_size_zero(0).message(),
            "safetensors: raw tensor visitor chunk size must be positive, got 0");
}

TEST(SafeTensorsReader, ImageFraming) {
  const auto outcome = [](std::vector<std::uint8_t> img) -> std::string {
    auto r = SafeTensorsReader::from_image(std::move(img));
    return r ? "ok" : r.error().message();
  };
  EXPECT_EQ(outcome(std::vector<std::uint8_t>(7, 0)), "safetensors: buffer shorter than 8-byte prefix");
  // A zero length gets through the framing checks, since 8 bytes are enough for a prefix; the
  // empty header then fails as JSON.
  EXPECT_EQ(outcome(std::vector<std::uint8_t>(8, 0)), "safetensors: header JSON: header must begin with `{`");
  std::vector<std::uint8_t> too_large(8, 0);
  // One over the limit. No byte follows the prefix, so the header exceeds the buffer as well; the
  // message shows that the limit is checked first.
  const std::uint64_t big = 100000001;
  for (int i = 0; i < 8; ++i) too_large[i] = static_cast<std::uint8_t>(big >> (8 * i));
  EXPECT_EQ(outcome(too_large), "safetensors: header len 100000001 exceeds the 100000000-byte limit");
  // A length exactly at the limit is allowed, so the check goes on to the buffer, which has 0
  // bytes after the prefix.
  std::vector<std::uint8_t> at_limit(8, 0);
  for (int i = 0; i < 8; ++i) at_limit[i] = static_cast<std::uint8_t>(std::uint64_t{100000000} >> (8 * i));
  EXPECT_EQ(outcome(at_limit), "safetensors: header len 100000000 exceeds buffer (0 bytes)");
  // Drops the closing brace: the prefix still says 2, but one byte remains.
  auto exceeds = image("{}");
  exceeds.pop_back();
  EXPECT_EQ(outcome(exceeds), "safetensors: header len 2 exceeds buffer (1 bytes)");
  EXPECT_EQ(outcome(image("{}  ")), "ok");
  // The layout is checked on opening, not at the first read of a tensor.
  EXPECT_EQ(outcome(image("{}", 3)), "safetensors: invalid data layout: tensor metadata covers 0 of 3 data bytes");
}

// A 40,000-element BF16 tensor between an I32 and an empty F32 one.
std::vector<std::uint8_t> sample_image() {
  // The header lists the names in order, while the data starts with `ints` in bytes 0 to 8. `big`
  // follows with 200 * 200 * 2 = 80000 bytes up to 80008, where `empty` sits with no bytes at the
  // very end.
  const std::string header =
      R"({"big":{"dtype":"BF16","shape":[200,200],"data_offsets":[8,80008]},)"
      R"("empty":{"dtype":"F32","shape":[0,3],"data_offsets":[80008,80008]},)"
      R"("ints":{"dtype":"I32","shape":[2],"data_offsets":[0,8]},"__metadata__":{"format":"pt"}})";
  auto img = image(header);
  for (std::uint32_t v : {7u, 0xFFFFFFFFu}) {
    for (int i = 0; i < 4; ++i) img.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  // Element i holds the value i, so a chunk that is dropped, repeated or swapped shows up as a
  // wrong value at a known index.
  for (std::uint32_t i = 0; i < 40000; ++i) {
    const auto h = static_cast<std::uint16_t>(i);
    img.push_back(static_cast<std::uint8_t>(h));
    img.push_back(static_cast<std::uint8_t>(h >> 8));
  }
  return img;
}

// The caller's own error type; the code tells whether the value came back unchanged.
struct Stop {
  int code;
};

// Expectations shared by the image and the file reader. The order matters at the end: the visit
// that is stopped partway comes before a full read, which shows that it leaves no state behind.
void check_reads(SafeTensorsReader& r) {
  EXPECT_EQ(r.tensors().size(), 3u);
  EXPECT_EQ(*r.dtype("ints"), "I32");
  // Unlike the reads, a dtype lookup answers an unknown name with a null pointer and not with an
  // error.
  EXPECT_EQ(r.dtype("nope"), nullptr);
  EXPECT_EQ(r.tensor_f32("nope").error().message(), "safetensors: tensor `nope` not found");
  EXPECT_EQ(r.tensor_f32("ints").error().message(), "safetensors: tensor `ints` has unsupported dtype `I32`");

  std::vector<std::size_t> chunks;
  // The visitor gets the raw BF16 bytes, while the call itself returns the widened floats.
  auto big = r.try_tensor_f32_with_raw_chunks<Stop>("big", [&](std::span<const std::uint8_t> c) -> Result<void, Stop> {
    chunks.push_back(c.size());
    return {};
  });
  ASSERT_TRUE(big);
  // Chunks hold at most 65536 bytes, which leaves 80000 - 65536 = 14464 for the second.
  EXPECT_EQ(chunks, (std::vector<std::size_t>{65536, 14464}));
  ASSERT_EQ(big->size(), 40000u);
  // The step of 997 keeps the check short and still reaches both chunks, which meet at element
  // 32768. Element 997 is 0x03E5 and must read as 0x03E50000.
  for (std::uint32_t i = 0; i < 40000; i += 997) {
    std::uint32_t h = i & 0xFFFF;
    if ((h & 0x7FFF) > 0x7F80) h |= 0x40;
    EXPECT_EQ(std::bit_cast<std::uint32_t>((*big)[i]), h << 16) << i;
  }

  // One counter serves both visits: an empty tensor succeeds without a call, not with one empty
  // chunk.
  int calls = 0;
  auto empty = r.try_tensor_f32_with_raw_chunks<Stop>("empty", [&](auto) -> Result<void, Stop> {
    ++calls;
    return {};
  });
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(calls, 0);
  auto visit_empty = r.try_visit_tensor_bytes<Stop>("empty", 16, [&](auto) -> Result<void, Stop> {
    ++calls;
    return {};
  });
  EXPECT_TRUE(visit_empty);
  EXPECT_EQ(calls, 0);
  // A chunk size of 0 is refused even where no byte would be read.
  auto zero = r.try_visit_tensor_bytes<Stop>("empty", 0, [&](auto) -> Result<void, Stop> { return {}; });
  ASSERT_FALSE(zero);
  // Alternative 0 of the error is the reader's own, alternative 1 the visitor's.
  EXPECT_EQ(std::get<0>(zero.error()).message(), "safetensors: raw tensor visitor chunk size must be positive, got 0");

  const auto visit_sizes = [&](std::string_view name, std::size_t chunk) {
    std::vector<std::size_t> sizes;
    auto v = r.try_visit_tensor_bytes<Stop>(name, chunk, [&](std::span<const std::uint8_t> c) -> Result<void, Stop> {
      sizes.push_back(c.size());
      return {};
    });
    EXPECT_TRUE(v);
    return sizes;
  };
  // A size below the cap is used as given, and the last chunk takes the rest.
  EXPECT_EQ(visit_sizes("big", 30000), (std::vector<std::size_t>{30000, 30000, 20000}));
  // A larger request is cut down to the 65536-byte chunks seen above.
  EXPECT_EQ(visit_sizes("big", 1000000), (std::vector<std::size_t>{65536, 14464}));
  // Chunks follow the byte count and not the 4-byte elements, so a visitor has to join an element
  // that is split across calls.
  EXPECT_EQ(visit_sizes("ints", 3), (std::vector<std::size_t>{3, 3, 2}));
  std::vector<std::uint8_t> ints;
  ASSERT_TRUE(r.try_visit_tensor_bytes<Stop>("ints", 64, [&](std::span<const std::uint8_t> c) -> Result<void, Stop> {
    ints.insert(ints.end(), c.begin(), c.end());
    return {};
  }));
  EXPECT_EQ(ints, (std::vector<std::uint8_t>{7, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}));

  // The caller's failure comes back as its own, after the chunks before it.
  int seen = 0;
  auto stopped = r.try_visit_tensor_bytes<Stop>("big", 1000, [&](auto) -> Result<void, Stop> {
    // Fails on the third of 80 chunks; a count that is still 3 afterwards shows that the visitor
    // is not called again.
    if (++seen == 3) return unexpected(Stop{42});
    return {};
  });
  ASSERT_FALSE(stopped);
  ASSERT_EQ(stopped.error().index(), 1u);
  EXPECT_EQ(std::get<1>(stopped.error()).code, 42);
  EXPECT_EQ(seen, 3);
  // And the reader stays usable.
  EXPECT_EQ(r.tensor_f32("big")->size(), 40000u);
}

TEST(SafeTensorsReader, ReadsFromAnImage) {
  auto r = SafeTensorsReader::from_image(sample_image());
  ASSERT_TRUE(r) << r.error().message();
  // The data length leaves out the prefix and the header: 8 bytes of `ints` and 80000 of `big`.
  EXPECT_EQ(r->data_len(), 80008u);
  check_reads(*r);
}

// Writes the bytes to a file in the temporary directory and removes it on destruction, so the
// object must outlive any use of path(), such as the truncation in the test below.
class TempFile {
 public:
  explicit TempFile(const std::vector<std::uint8_t>& bytes) {
    // The process id keeps parallel test runs apart, and the counter does so for the files of one
    // process.
    path_ = (std::filesystem::temp_directory_path() / ("qv_st_" + std::to_string(::getpid()) + "_" +
                                                       std::to_string(counter_++) + ".safetensors"))
                .string();
    FILE* f = std::fopen(path_.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
  ~TempFile() { std::filesystem::remove(path_); }
  const std::string& path() const { return path_; }
  File open() const { return File(::open(path_.c_str(), O_RDONLY | O_CLOEXEC)); }

 private:
  static inline int counter_ = 0;
  std::string path_;
};

TEST(SafeTensorsReader, ReadsFromAFile) {
  TempFile file(sample_image());
  auto r = SafeTensorsReader::from_file(file.open());
  ASSERT_TRUE(r) << r.error().message();
  check_reads(*r);

  // A failing system read is reported with its own kind and text; the next read works.
  fs_testing::fail_after(FsOp::Read, 0, EIO);
  auto failed = r->tensor_f32("big");
  // Reset comes before the assertions, so a failing one cannot leave the fault armed for what runs
  // next.
  fs_testing::reset();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "safetensors: read tensor payload failed (" + std::string(io_error_kind_name(io_error_kind_from_errno(EIO))) +
                "): Input/output error (os error 5)");
  EXPECT_EQ(r->tensor_f32("big")->size(), 40000u);

  // Truncated after opening: the next read past the new end fails with an early end.
  ASSERT_EQ(::truncate(file.path().c_str(), static_cast<off_t>(r->data_start() + 1000)), 0);
  // The cut leaves 1000 data bytes: the 8 of `ints` and the first 992 of `big`, so this read has
  // some of its bytes and then runs out.
  auto cut = r->tensor_f32("big");
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message(), "safetensors: read tensor payload failed (UnexpectedEof): failed to fill whole buffer");
  EXPECT_EQ(cut.error().io_kind, IoErrorKind::UnexpectedEof);
  // Tensors before the new end still read.
  std::size_t got = 0;
  EXPECT_TRUE(r->try_visit_tensor_bytes<Stop>("ints", 64, [&](std::span<const std::uint8_t> c) -> Result<void, Stop> {
    got += c.size();
    return {};
  }));
  EXPECT_EQ(got, 8u);
}

TEST(SafeTensorsReader, FileFraming) {
  TempFile seven(std::vector<std::uint8_t>(7, 0));
  EXPECT_EQ(SafeTensorsReader::from_file(seven.open()).error().message(), "safetensors: buffer shorter than 8-byte prefix");
  // The header is 22 bytes long, and cutting the file to 12 leaves 4 after the prefix. A short
  // file is thus reported like a short image.
  auto short_header = image(R"({"a":["I8",[1],[0,1]]})", 1);
  short_header.resize(12);
  TempFile truncated(short_header);
  EXPECT_EQ(SafeTensorsReader::from_file(truncated.open()).error().message(),
            "safetensors: header len 22 exceeds buffer (4 bytes)");
  // A default File has no valid descriptor, so the seek that looks for the end of the source fails
  // with EBADF.
  EXPECT_EQ(SafeTensorsReader::from_file(File()).error().message(),
            "safetensors: seek to source end failed (Uncategorized): Bad file descriptor (os error 9)");
}

}  // namespace
}  // namespace quarvel
