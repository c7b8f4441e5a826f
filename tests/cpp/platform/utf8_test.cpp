#include "platform/utf8.hpp"

#include <string>

#include <gtest/gtest.h>

namespace quarvel {
namespace {

TEST(Utf8, AcceptsWellFormedAndRejectsEveryIllFormedClass) {
  struct Case {
    std::string bytes;
    bool ok;
  } cases[] = {
      {"", true},
      {"plain ascii, longer than eight bytes", true},
      {std::string("nul\0inside", 10), true},
      {"\xc2\x80", true},                       // U+0080, smallest two-byte
      {"\xdf\xbf", true},                       // U+07FF
      {"\xe0\xa0\x80", true},                   // U+0800
      {"\xed\x9f\xbf", true},                   // U+D7FF, last before surrogates
      {"\xee\x80\x80", true},                   // U+E000
      {"\xef\xbf\xbf", true},                   // U+FFFF
      {"\xf0\x90\x80\x80", true},               // U+10000
      {"\xf4\x8f\xbf\xbf", true},               // U+10FFFF
      {"abcdefg\xc3\xa9", true},                // multibyte after the ASCII fast path
      {"\x80", false},                          // lone continuation
      {"\xc0\x80", false},                      // overlong NUL
      {"\xc1\xbf", false},                      // overlong
      {"\xe0\x9f\xbf", false},                  // overlong three-byte
      {"\xed\xa0\x80", false},                  // surrogate U+D800
      {"\xed\xbf\xbf", false},                  // surrogate U+DFFF
      {"\xf0\x8f\xbf\xbf", false},              // overlong four-byte
      {"\xf4\x90\x80\x80", false},              // U+110000
      {"\xf5\x80\x80\x80", false},              // lead byte past the range
      {"\xff", false},
      {"\xe2\x82", false},                      // truncated at the end
      {"abcdefgh\xe2\x82", false},              // truncated after the fast path
      {"\xe2\x28\xa1", false},                  // bad second byte
      {"\xf0\x90\x28\xbc", false},              // bad third byte
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.ok) << testing::PrintToString(c.bytes);
}

TEST(Utf8, AgreesWithADecoderOnEveryTwoAndThreeByteSequence) {
  // Reference: decode by the definition, sequence after sequence, and check each code
  // point's range and minimal length.
  auto reference = [](const std::uint8_t* p, std::size_t n) {
    std::size_t i = 0;
    while (i < n) {
      std::uint32_t cp;
      std::size_t len;
      if (p[i] < 0x80) {
        ++i;
        continue;
      }
      if ((p[i] & 0xe0) == 0xc0) cp = p[i] & 0x1f, len = 2;
      else if ((p[i] & 0xf0) == 0xe0) cp = p[i] & 0x0f, len = 3;
      else return false;
      if (n - i < len) return false;
      for (std::size_t k = 1; k < len; ++k) {
        if ((p[i + k] & 0xc0) != 0x80) return false;
        cp = cp << 6 | (p[i + k] & 0x3f);
      }
      if (len == 2 && cp < 0x80) return false;
      if (len == 3 && (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff))) return false;
      i += len;
    }
    return true;
  };
  for (std::uint32_t a = 0xc0; a < 0xf0; ++a) {
    for (std::uint32_t b = 0; b < 256; ++b) {
      const std::uint8_t two[2] = {static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b)};
      ASSERT_EQ(is_valid_utf8(std::span(two)), reference(two, 2)) << a << " " << b;
      for (std::uint32_t c = 0x70; c < 0xd0; ++c) {
        const std::uint8_t three[3] = {two[0], two[1], static_cast<std::uint8_t>(c)};
        ASSERT_EQ(is_valid_utf8(std::span(three)), reference(three, 3)) << a << " " << b << " " << c;
      }
    }
  }
}

}  // namespace
}  // namespace quarvel
