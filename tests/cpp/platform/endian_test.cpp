/*
 * Checks that integers are stored, loaded and appended least significant byte first, whatever the
 * offset.
 */
#include "platform/endian.hpp"

#include <array>

#include <gtest/gtest.h>

namespace quarvel {
namespace {

TEST(Endian, FieldsAreLeastSignificantByteFirstAtAnyOffset) {
  std::uint8_t buf[11] = {};
  // Offset 3 plus eight bytes ends exactly at the 11-byte buffer's end.
  store_le<std::uint64_t>(buf + 3, 0x0102030405060708u);
  EXPECT_EQ(buf[3], 0x08);
  EXPECT_EQ(buf[10], 0x01);
  EXPECT_EQ(load_le<std::uint64_t>(buf + 3), 0x0102030405060708u);
  store_le<std::uint16_t>(buf + 1, 0xBEEF);
  EXPECT_EQ(buf[1], 0xEF);
  EXPECT_EQ(load_le<std::uint16_t>(buf + 1), 0xBEEF);
  std::vector<std::uint8_t> out = {9};
  append_le<std::uint32_t>(out, 0xFFEE0011u);
  append_le<std::uint8_t>(out, 7);
  EXPECT_EQ(out, (std::vector<std::uint8_t>{9, 0x11, 0x00, 0xEE, 0xFF, 7}));
  // Runs at compile time, so load_le must stay usable in constant expressions.
  static_assert(load_le<std::uint32_t>(std::array<std::uint8_t, 4>{1, 0, 0, 0x80}.data()) == 0x80000001u);
}

}  // namespace
}  // namespace quarvel
