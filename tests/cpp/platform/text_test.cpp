/*
 * Pins the exact text that the formatting helpers produce: quoted strings, floats in a display and
 * a debug form, names and descriptions of I/O errors, padded integers and byte lists. The tests
 * are tables or single comparisons without shared state, so a changed character in the output
 * points at the row that differs.
 */
#include "platform/text.hpp"

#include <cerrno>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace quarvel {
namespace {

// Control bytes, the invisible U+200B and bytes that are not UTF-8 are escaped, while a printable
// é passes as it is. The NUL row gives its length, 5, since a view built from the bare literal
// would stop at the zero byte.
TEST(DebugQuote, EscapesLikeMessagesShowThem) {
  struct Case {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"line\nfeed\ttab\rcr", "\"line\\nfeed\\ttab\\rcr\""},
      {std::string_view("nul\0x", 5), "\"nul\\0x\""},
      {"\x1b[0m", "\"\\u{1b}[0m\""},
      {"del\x7f", "\"del\\u{7f}\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"bad\xff", "\"bad\\xFF\""},
      {"\xe2\x80\x8b", "\"\\u{200b}\""},
      {"'single'", "\"'single'\""},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_quote(c.in), c.out) << c.in;
}

TEST(FloatText, DisplayForm) {
  struct Case {
    double in;
    std::string_view out;
  } cases[] = {
      {1.0, "1"},       {0.5, "0.5"},        {-0.0, "-0"},      {0.0, "0"},
      {1e-7, "0.0000001"}, {1e16, "10000000000000000"}, {123.25, "123.25"},
      {0.1, "0.1"},     {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"}, {std::nan(""), "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(display_f64(c.in), c.out);
  // Needs the shortest digits for a float: 0.1f widened to double would print as
  // 0.10000000149011612.
  EXPECT_EQ(display_f32(0.1f), "0.1");
  EXPECT_EQ(display_f32(16777216.0f), "16777216");
  EXPECT_EQ(display_f32(1e-6f), "0.000001");
}

// Unlike in the display form, whole numbers keep ".0" and very small or large values switch to an
// exponent: 1e-4 and 1e15 are still written out, 6e-5 and 1.5e16 are not.
TEST(FloatText, DebugForm) {
  struct Case {
    double in;
    std::string_view out;
  } cases[] = {
      {1.0, "1.0"},   {-0.0, "-0.0"}, {0.5, "0.5"},       {2.0, "2.0"},
      {6e-5, "6e-5"}, {1e-4, "0.0001"}, {1.5e16, "1.5e16"}, {1e15, "1000000000000000.0"},
      {5e-324, "5e-324"}, {std::nan(""), "NaN"}, {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_f64(c.in), c.out);
  EXPECT_EQ(debug_f32(0.1f), "0.1");
  EXPECT_EQ(debug_f32(3.4028235e38f), "3.4028235e38");
}

TEST(IoErrorKinds, MapErrnoByName) {
  EXPECT_EQ(io_error_kind_name(io_error_kind_from_errno(ENOENT)), "NotFound");
  EXPECT_EQ(io_error_kind_description(io_error_kind_from_errno(ENOENT)), "entity not found");
  EXPECT_EQ(io_error_kind_name(io_error_kind_from_errno(EACCES)), "PermissionDenied");
  EXPECT_EQ(io_error_kind_name(io_error_kind_from_errno(EMFILE)), "TooManyOpenFiles");
  EXPECT_EQ(io_error_kind_name(io_error_kind_from_errno(ENAMETOOLONG)), "InvalidFilename");
  EXPECT_EQ(io_error_kind_name(io_error_kind_from_errno(EOPNOTSUPP)), "Unsupported");
  EXPECT_EQ(io_error_kind_name(io_error_kind_from_errno(EIO)), "Uncategorized");
  EXPECT_EQ(io_error_kind_description(IoErrorKind::UnexpectedEof), "unexpected end of file");
  EXPECT_EQ(io_error_kind_name(IoErrorKind::WriteZero), "WriteZero");
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
}

TEST(FormatMessage, RustStyleIntegerForms) {
  // The width counts the prefix: 6 columns for 0x2a are "0x" and four digits.
  EXPECT_EQ(format_message("{:#06x}", 0x2a), "0x002a");
  EXPECT_EQ(format_message("{:#04x}", 7), "0x07");
  EXPECT_EQ(format_message("{:#04b}", 3), "0b11");
  EXPECT_EQ(format_message("{:#010b}", 5), "0b00000101");
}

TEST(HexByteList, TwoDigitsPerByteInBrackets) {
  const std::uint8_t bytes[] = {0x0a, 0xff, 0x00, 0x7};
  // The count, not the array's length, decides how many bytes are listed.
  EXPECT_EQ(hex_byte_list(bytes, 4), "[0a, ff, 00, 07]");
  EXPECT_EQ(hex_byte_list(bytes, 1), "[0a]");
  EXPECT_EQ(hex_byte_list(bytes, 0), "[]");
}

}  // namespace
}  // namespace quarvel
