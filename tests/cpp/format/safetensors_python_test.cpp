// The reader over files written by the safetensors library, against what it says they hold
// (tests/data/safetensors/expected.json; the Python tests re-check that table).
#include <bit>

#include <gtest/gtest.h>

#include "format/safetensors.hpp"
#include "platform/json.hpp"
#include "support/file_contents.hpp"

namespace quarvel {
namespace {

using testing::read_text_file;

// Error type for a visitor that has nothing to report: the lambda below returns just success, so a
// failed visit can come from the reader alone.
struct Never {};

TEST(SafeTensorsAgainstLibrary, TablesBytesAndWidenedValues) {
  const std::string dir = std::string(QUARVEL_TEST_DATA_DIR) + "/safetensors/";
  const json::Value expected = *json::parse(read_text_file(dir + "expected.json"));
  // Pins the number of files, so a table that lost an entry cannot pass by looping over less.
  ASSERT_EQ(expected.as_object()->size(), 2u);
  for (const auto& [file, tensors] : *expected.as_object()) {
    SCOPED_TRACE(file);
    auto opened = open_read(dir + file, Follow::Links);
    ASSERT_TRUE(opened);
    auto reader = SafeTensorsReader::from_file(std::move(*opened));
    ASSERT_TRUE(reader) << reader.error().message();
    // The library writes a header padded with blanks and data ordered by dtype, not name.
    ASSERT_EQ(reader->tensors().size(), tensors.as_object()->size());
    for (const auto& [name, entry] : *tensors.as_object()) {
      SCOPED_TRACE(name);
      const auto& e = *entry.as_object();
      const auto it = reader->tensors().find(name);
      ASSERT_NE(it, reader->tensors().end());
      EXPECT_EQ(it->second.dtype, *e.find("dtype")->as_string());
      std::vector<std::uint64_t> shape;
      for (const auto& d : *e.find("shape")->as_array()) shape.push_back(*d.as_u64());
      EXPECT_EQ(it->second.shape, shape);

      std::string hex;
      // Three bytes per chunk split 2-, 4- and 8-byte elements across calls, so joining the chunks
      // shows that they arrive in order with no gap or overlap.
      ASSERT_TRUE(reader->try_visit_tensor_bytes<Never>(name, 3, [&](std::span<const std::uint8_t> c) -> Result<void, Never> {
        hex += hex_lower(c.data(), c.size());
        return {};
      }));
      EXPECT_EQ(hex, *e.find("bytes")->as_string());

      // The table gives `f32_bits` for tensors the reader can widen; where it is absent,
      // tensor_f32 must refuse the tensor instead of converting it.
      if (const json::Value* bits = e.find("f32_bits")) {
        auto values = reader->tensor_f32(name);
        ASSERT_TRUE(values) << values.error().message();
        ASSERT_EQ(values->size(), bits->as_array()->size());
        for (std::size_t i = 0; i < values->size(); ++i) {
          // Bits are compared, not floats, because a NaN is unequal to itself and -0 equals 0.
          EXPECT_EQ(std::bit_cast<std::uint32_t>((*values)[i]), *(*bits->as_array())[i].as_u64()) << i;
        }
      } else {
        EXPECT_FALSE(reader->tensor_f32(name));
      }
    }
  }
}

}  // namespace
}  // namespace quarvel
