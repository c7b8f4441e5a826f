/*
 * Builds small GGUF files in memory and checks what the reader accepts, what it refuses and with
 * which error kind. A byte builder writes the header, the metadata entries and the tensor records
 * in file order, and each case then bends one field or cuts the file short. Length and count
 * limits must be applied before the promised data is read, so several cases declare sizes that the
 * buffer does not hold. The last test damages a valid file at random and requires that any tensor
 * still accepted lies inside the buffer.
 */
#include "format/gguf.hpp"

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quarvel {
namespace {

// Builds GGUF bytes field by field, little-endian.
struct Bytes {
  // The builder methods return the object itself, so fields can be chained in the order in which
  // they appear in the file.
  std::vector<std::uint8_t> b;
  template <class T>
  Bytes& le(T v) {
    std::uint8_t raw[sizeof(T)];
    // This copies the value in host order, so the result is little-endian only on a little-endian
    // machine.
    std::memcpy(raw, &v, sizeof(T));
    b.insert(b.end(), raw, raw + sizeof(T));
    return *this;
  }
  Bytes& str(std::string_view s) {
    // A GGUF string is a 64-bit byte length followed by the bytes, with no terminator.
    le<std::uint64_t>(s.size());
    return raw(s);
  }
  Bytes& raw(std::string_view s) {
    for (char ch : s) b.push_back(static_cast<std::uint8_t>(ch));
    return *this;
  }
  Bytes& pad_to(std::size_t n) {
    // The argument is the final size and not an amount to add. A value below the current size
    // would cut bytes off.
    b.resize(n, 0);
    return *this;
  }
};

Bytes header(std::uint64_t tensors, std::uint64_t metadata, std::uint32_t version = 3) {
  Bytes out;
  out.raw("GGUF").le<std::uint32_t>(version).le<std::uint64_t>(tensors).le<std::uint64_t>(metadata);
  return out;
}

TEST(Gguf, EmptyFileParsesWithDefaultAlignment) {
  auto f = read_gguf(header(0, 0).b);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->version, 3u);
  // The header takes 4 + 4 + 8 + 8 = 24 bytes, and the data section starts at the next multiple of
  // the default alignment, 32.
  EXPECT_EQ(f->data_offset, 32u);
  EXPECT_TRUE(f->tensors.empty());
}

TEST(Gguf, MalformedFilesFailWithTheirKind) {
  using K = GgufError::Kind;
  Bytes three;
  three.raw("GGU");
  Bytes four;
  four.raw("GGUF");
  Bytes magic;
  // Padding to 24 supplies zero counts, so the header is complete and the magic is its only fault.
  magic.raw("GGUX").le<std::uint32_t>(3).pad_to(24);
  Bytes nested = header(0, 1);
  nested.str("k");
  nested.le<std::uint32_t>(9);
  // Each round opens an array whose single element is another array. The eight rounds and the
  // innermost array of type 0 make nine levels, one more than the accepted depth tested below.
  for (int i = 0; i < 8; ++i) nested.le<std::uint32_t>(9).le<std::uint64_t>(1);  // 9 levels of arrays
  nested.le<std::uint32_t>(0).le<std::uint64_t>(0);
  Bytes forged = header(0, 1);
  // No string bytes follow. The expected kind is StringTooLong and not Truncated, so the bound
  // must be tested before the remaining input.
  forged.str("k").le<std::uint32_t>(8).le<std::uint64_t>(kGgufMaxString + 1);
  Bytes huge_array = header(0, 1);
  huge_array.str("k").le<std::uint32_t>(9).le<std::uint32_t>(0).le<std::uint64_t>(kGgufMaxArrayElements + 1);
  // An empty message means that only the error kind is checked for that row.
  struct Case {
    std::string name;
    Bytes bytes;
    K kind;
    std::string message;
  } cases[] = {
      {"three bytes", three, K::Truncated, "buffer truncated: read past end of input"},
      {"magic only", four, K::Truncated, ""},
      {"bad magic", magic, K::BadMagic, "bad GGUF magic (expected 'GGUF')"},
      {"version 1", header(0, 0, 1), K::UnsupportedVersion, "unsupported GGUF version 1"},
      {"tensor count", header((std::uint64_t{1} << 32) + 1, 0), K::CountOverflow, "tensor dimensions or count overflowed"},
      {"bool 2", [] { auto h = header(0, 1); h.str("b").le<std::uint32_t>(7).le<std::uint8_t>(2); return h; }(),
       K::BadBool, "GGUF BOOL byte 2 is not zero or one"},
      {"value type 13", [] { auto h = header(0, 1); h.str("b").le<std::uint32_t>(13); return h; }(),
       K::UnknownValueType, "unknown metadata value type 13"},
      {"nine deep", nested, K::CountOverflow, ""},
      {"forged string length", forged, K::StringTooLong, "GGUF string length exceeds the sane bound"},
      {"array total", huge_array, K::CountOverflow, ""},
      {"bad utf8 key", [] { auto h = header(0, 1); h.str("\xff").le<std::uint32_t>(0).le<std::uint8_t>(0); return h; }(),
       K::InvalidUtf8, "GGUF string was not valid UTF-8"},
      {"alignment u64", [] { auto h = header(0, 1); h.str("general.alignment").le<std::uint32_t>(10).le<std::uint64_t>(32); return h; }(),
       K::BadAlignment, "general.alignment must be a nonzero U32 multiple of eight"},
      {"alignment 4", [] { auto h = header(0, 1); h.str("general.alignment").le<std::uint32_t>(4).le<std::uint32_t>(4); return h; }(),
       K::BadAlignment, ""},
      {"alignment 0", [] { auto h = header(0, 1); h.str("general.alignment").le<std::uint32_t>(4).le<std::uint32_t>(0); return h; }(),
       K::BadAlignment, ""},
      {"nine dims", [] { auto h = header(1, 0); h.str("t").le<std::uint32_t>(9); return h; }(), K::CountOverflow, ""},
      {"tq2 extent 300",
       [] { auto h = header(1, 0); h.str("t").le<std::uint32_t>(1).le<std::uint64_t>(300).le<std::uint32_t>(35).le<std::uint64_t>(0); return h; }(),
       K::IncompatibleShape, "tensor shape or payload length is incompatible with its GGML type"},
      {"one byte past the end",
       [] {
         auto h = header(1, 0);
         h.str("t").le<std::uint32_t>(1).le<std::uint64_t>(4).le<std::uint32_t>(0).le<std::uint64_t>(1);
         // Tensor `t` has four 32-bit floats, 16 bytes, at offset 1, so it would end at byte 17 of
         // a 16-byte section.
         h.pad_to(64 + 16);  // the data section starts at 64 and holds 16 bytes, one short
         return h;
       }(),
       K::TensorOutOfBounds, "tensor offset/size outside the data section"},
  };
  for (const auto& c : cases) {
    auto r = read_gguf(c.bytes.b);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name;
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message(), c.message) << c.name;
    }
  }
  EXPECT_EQ(GgufError{GgufError::Kind::Truncated}.to_format_error().message(),
            "GGUF container: buffer truncated: read past end of input");
}

TEST(Gguf, AcceptedEdgesParse) {
  auto repeated = header(0, 2);
  repeated.str("k").le<std::uint32_t>(4).le<std::uint32_t>(1).str("k").le<std::uint32_t>(4).le<std::uint32_t>(2);
  auto f = read_gguf(repeated.b);
  ASSERT_TRUE(f);
  // When a key is repeated, the later value replaces the earlier one.
  EXPECT_EQ(std::get<std::uint32_t>(f->metadata.at("k").v), 2u);

  auto align64 = header(0, 1);
  align64.str("general.alignment").le<std::uint32_t>(4).le<std::uint32_t>(64);
  EXPECT_EQ(read_gguf(align64.b)->data_offset, 64u);

  auto eight_deep = header(0, 1);
  eight_deep.str("k").le<std::uint32_t>(9);
  // Seven nested arrays and the innermost one make eight levels, the deepest form accepted.
  for (int i = 0; i < 7; ++i) eight_deep.le<std::uint32_t>(9).le<std::uint64_t>(1);
  eight_deep.le<std::uint32_t>(0).le<std::uint64_t>(1).le<std::uint8_t>(5);
  EXPECT_TRUE(read_gguf(eight_deep.b));

  auto tensors = header(2, 0);
  tensors.str("w").le<std::uint32_t>(2).le<std::uint64_t>(512).le<std::uint64_t>(3).le<std::uint32_t>(35).le<std::uint64_t>(0);
  tensors.str("odd").le<std::uint32_t>(1).le<std::uint64_t>(7).le<std::uint32_t>(2).le<std::uint64_t>(400);
  // The records end at byte 100, so the data section starts at 128. `w` takes 396 bytes there, and
  // the section is made 401 long so that offset 400 of `odd` still falls inside it.
  const std::size_t data = (tensors.b.size() + 31) / 32 * 32;
  tensors.pad_to(data + 401);
  auto t = read_gguf(tensors.b);
  ASSERT_TRUE(t) << t.error().message();
  // Type 35 stores 256 values in 66 bytes, so a row of 512 takes two blocks and there are three
  // rows.
  EXPECT_EQ(t->tensors[0].n_bytes, 2u * 66 * 3);
  EXPECT_EQ(t->tensors[1].n_bytes, 0u);  // an unlisted type: only its offset is checked
  EXPECT_EQ(t->data_offset, data);
}

TEST(Gguf, StringsAtTheBoundAreRead) {
  auto h = header(0, 1);
  h.str("k").le<std::uint32_t>(8).le<std::uint64_t>(kGgufMaxString);
  // The string has its full length in the buffer, so this case shows that the bound itself is
  // allowed, where one more byte is refused above.
  h.pad_to(h.b.size() + kGgufMaxString);
  std::fill(h.b.end() - static_cast<long>(kGgufMaxString), h.b.end(), 'a');
  auto f = read_gguf(h.b);
  ASSERT_TRUE(f);
  EXPECT_EQ(std::get<std::string>(f->metadata.at("k").v).size(), kGgufMaxString);
}

TEST(Gguf, TwoLargeArraysPassTheElementCapOnlyOnce) {
  auto h = header(0, 2);
  for (const char* key : {"a", "b"}) {
    h.str(key).le<std::uint32_t>(9).le<std::uint32_t>(0).le<std::uint64_t>(10000000);
    // The elements are really present, so the refusal comes from the count, 20,000,000 over the
    // whole file, and not from missing input.
    h.b.resize(h.b.size() + 10000000, 0);
  }
  auto r = read_gguf(h.b);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, GgufError::Kind::CountOverflow);
}

TEST(Gguf, RandomDamageOnlyEverFails) {
  auto good = header(2, 3);
  good.str("general.architecture").le<std::uint32_t>(8).str("bitnet");
  good.str("arr").le<std::uint32_t>(9).le<std::uint32_t>(8).le<std::uint64_t>(2).str("x").str("yz");
  good.str("f").le<std::uint32_t>(6).le<float>(0.5f);
  good.str("w").le<std::uint32_t>(2).le<std::uint64_t>(256).le<std::uint64_t>(2).le<std::uint32_t>(34).le<std::uint64_t>(0);
  good.str("n").le<std::uint32_t>(1).le<std::uint64_t>(4).le<std::uint32_t>(0).le<std::uint64_t>(128);
  // The first tensor takes two 54-byte blocks, 108 bytes, and the second has 16 bytes at offset
  // 128, so the data section needs 144.
  good.pad_to((good.b.size() + 31) / 32 * 32 + 144);
  ASSERT_TRUE(read_gguf(good.b));
  std::mt19937_64 rng(7);
  for (int trial = 0; trial < 3000; ++trial) {
    auto bytes = good.b;
    // Even trials cut the file to a strictly shorter length, possibly zero. Odd trials flip three
    // randomly chosen bits, which can leave a file that still parses, so success is not treated as
    // a failure.
    if (trial % 2 == 0) {
      bytes.resize(rng() % bytes.size());
    } else {
      for (int k = 0; k < 3; ++k) bytes[rng() % bytes.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
    }
    auto r = read_gguf(bytes);  // must return, never crash or allocate without bound
    if (r) {
      // Truncation or a changed offset must not leave a tensor reaching past the buffer.
      for (const auto& t : r->tensors) EXPECT_LE(r->data_offset + t.offset + t.n_bytes, bytes.size());
    }
  }
}

}  // namespace
}  // namespace quarvel
