// The safetensors reader over the input as an image and as a file. Both must reach the same
// outcome, the same table and the same bytes; every tensor's raw bytes are the image's own
// slice, and widening them by hand gives what tensor_f32 returns.
#include <algorithm>
#include <bit>
#include <cstring>
#include <string>
#include <vector>

#include "nn/checkpoint_fixture.hpp"
#include "format/safetensors.hpp"
#include "memory_file.hpp"
#include "support/error_text.hpp"
#include "support/le_bytes.hpp"
#include "target.hpp"

namespace quarvel::fuzz {
namespace {

using testing::error_text;

// Error type for the visitor in raw_bytes. That visitor returns success on every call, so it makes
// no value of this type itself.
struct Never {
  std::string message() const { return "never"; }
};

// Relies on the visitor being unable to fail: the error is then the reader's own, taken here as
// alternative 0. A visitor that could return a Never would need the other alternative handled as
// well.
std::string read_error(const SafeTensorsReadError<Never>& e) { return std::get<0>(e).message(); }

// A tensor's raw bytes, in chunks of `chunk`, or the read's error text.
Result<Bytes, std::string> raw_bytes(SafeTensorsReader& reader, std::string_view name, std::size_t chunk) {
  // Chunks are joined here in the order they arrive. If the read fails part way, the bytes
  // gathered so far are dropped and only the error text is returned.
  Bytes out;
  auto r = reader.try_visit_tensor_bytes<Never>(name, chunk, [&](std::span<const std::uint8_t> b) -> Result<void, Never> {
    require(b.size() <= chunk, "a chunk never exceeds the size asked for");
    out.insert(out.end(), b.begin(), b.end());
    return {};
  });
  if (!r) return unexpected(read_error(r.error()));
  return out;
}

// Floats are compared by their bits because == is the wrong test here: a NaN such as the seed's
// BF16 0x7fc1 is unequal to itself, and -0.0 would pass for 0.0.
std::vector<std::uint32_t> bits_of(const std::vector<float>& v) {
  std::vector<std::uint32_t> out;
  for (const float f : v) out.push_back(std::bit_cast<std::uint32_t>(f));
  return out;
}

void check_tensor(SafeTensorsReader& image, SafeTensorsReader& file, std::span<const std::uint8_t> input,
                  const std::string& name, const RawTensor& tensor) {
  require(image.dtype(name) && *image.dtype(name) == tensor.dtype, "dtype lookup finds the table's entry");
  // The two chunk sizes differ on purpose, so agreement also shows that the bytes do not depend on
  // how they are cut. 4099 is odd, so a chunk can end inside a 2-byte or 4-byte element, and
  // chunks of 1 cut at every byte.
  const auto from_image = raw_bytes(image, name, 4099);
  const auto from_file = raw_bytes(file, name, 1);
  require(from_image.has_value() == from_file.has_value(), "raw reads agree on success");
  if (from_image) {
    require(*from_image == *from_file, "raw reads agree on the bytes");
    // data_offsets count from the start of the data section, not of the file. In the padded seed
    // the section starts at 8 + 88 = 96, so offsets [0,4] are input bytes 96 to 99.
    const auto begin = image.data_start() + tensor.data_offsets[0];
    require(std::ranges::equal(*from_image, input.subspan(begin, tensor.data_offsets[1] - tensor.data_offsets[0])),
            "a tensor's raw bytes are its slice of the image");
  }
  const auto wide_image = image.tensor_f32(name);
  const auto wide_file = file.tensor_f32(name);
  require(error_text(wide_image) == error_text(wide_file), "widening agrees on the outcome");
  // Both readers refused to widen, with the same text as required above. That is an allowed
  // outcome, even where the raw bytes were readable.
  if (!wide_image) return;
  require(bits_of(*wide_image) == bits_of(*wide_file), "widening agrees on every bit");
  const auto layout = tensor_layout(image.tensors(), name, image.data_len());
  // Must stay ahead of the widening by hand, which dereferences both the layout and the raw bytes.
  require(layout && from_image, "a widened tensor has a layout and bytes");
  std::vector<float> by_hand;
  by_hand.reserve(layout->layout.element_count);
  append_f32(by_hand, layout->kind, *from_image);
  require(bits_of(by_hand) == bits_of(*wide_image), "tensor_f32 is the widening of the raw bytes");
}

// Gives the outcome as text: the reader's error, or "<ok>" once every check has held. The error
// texts are compared before anything else, so when image holds a reader, file does too and can be
// dereferenced without a test of its own.
std::string run(std::span<const std::uint8_t> input) {
  auto image = SafeTensorsReader::from_image(Bytes(input.begin(), input.end()));
  auto file = SafeTensorsReader::from_file(memory_file(input));
  require(error_text(image) == error_text(file), "image and file readers reach the same outcome");
  if (!image) return error_text(image);
  require(image->tensors() == file->tensors(), "image and file readers build the same table");
  require(image->data_start() == file->data_start() && image->data_len() == file->data_len(),
          "image and file readers place the data section alike");
  require(image->data_start() + image->data_len() == input.size(), "the data section runs to the end");
  for (const auto& [name, tensor] : image->tensors()) check_tensor(*image, *file, input, name, tensor);
  // The guard is needed because the input chooses the tensor names and may well define one called
  // "absent".
  if (!image->tensors().contains("absent")) {
    require(!image->dtype("absent") && !image->tensor_f32("absent"), "an absent name reads nothing");
  }
  return "<ok>";
}

// The first image includes a tensor of shape {0}, which has no data. The second mixes element
// types: its BF16 values are 1.0, -1.0, a NaN with payload bits and the smallest subnormal, its
// F16 values 1.0 and minus infinity.
std::vector<Bytes> seeds() {
  using testing::TensorSpec;
  const auto halves = [](std::initializer_list<std::uint16_t> v) {
    Bytes out;
    for (const auto h : v) testing::append_le(out, h, 2);
    return out;
  };
  std::vector<Bytes> out;
  out.push_back(testing::safetensors_image({testing::f32_tensor("a", {2, 3}), testing::f32_tensor("b", {0})}));
  out.push_back(testing::safetensors_image({TensorSpec{"bf", "BF16", {4}, halves({0x3f80, 0xbf80, 0x7fc1, 0x0001})},
                                            TensorSpec{"h", "F16", {2, 1}, halves({0x3c00, 0xfc00})},
                                            TensorSpec{"i", "I32", {1}, {1, 2, 3, 4}},
                                            TensorSpec{"u", "U8", {3}, {7, 8, 9}}}));
  // A header with free-form metadata, padded with spaces as writers do.
  std::string header = R"({"__metadata__":{"format":"pt"},"x":{"dtype":"F32","shape":[1],"data_offsets":[0,4]}})";
  // Rounds up to a multiple of 8: the 85-byte header gives (85 + 7) / 8 * 8 = 88, so three spaces
  // are added.
  header.resize((header.size() + 7) / 8 * 8, ' ');
  Bytes padded;
  // The prefix counts the padding too, so it is written after the resize and holds 88.
  testing::append_le(padded, header.size(), 8);
  padded.insert(padded.end(), header.begin(), header.end());
  testing::append_le(padded, 0x3f800000, 4);
  out.push_back(std::move(padded));
  return out;
}

// The length prefix is set to where the header's JSON object closes (strings skipped).
void fix(Bytes& input) {
  // Without a ninth byte that opens an object there is no header to measure, and the input stays
  // as it is. The same holds when the object does not close before the input ends.
  if (input.size() < 9 || input[8] != '{') return;
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 8; i < input.size(); ++i) {
    const char c = static_cast<char>(input[i]);
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') in_string = true;
    if (c == '{') ++depth;
    // Depth cannot fall below zero: byte 8 is '{', so the count starts at 1, and the function
    // returns as soon as it is back at 0.
    if (c == '}' && --depth == 0) {
      // Spaces up to the old length are the header's padding and stay in it.
      const std::uint64_t old_end = 8 + testing::get_le(input, 0, 8);
      // In the padded seed the last brace is at byte 92, so end starts at 93, takes the spaces up
      // to old_end = 96 and gives a length of 88 again. An old length close to 2^64 wraps old_end
      // to a small number, and then no padding is kept.
      std::size_t end = i + 1;
      while (end < input.size() && end < old_end && input[end] == ' ') ++end;
      testing::put_le(input, 0, end - 8, 8);
      return;
    }
  }
}

constexpr std::string_view kDictionary[] = {
    R"("dtype")", R"("shape")", R"("data_offsets")", R"("__metadata__")", R"("F32")", R"("F16")", R"("BF16")",
    R"("I32")", R"("U8")", R"("F64")", R"("BOOL")", R"("F8_E4M3")", R"("I64")", "[0,0]", "{}", "[]",
    "18446744073709551615", "4294967296", ":", ",", R"("\u0000")", R"("\ud800")", "[1,1,1,1,1,1,1,1]",
};

}  // namespace

const Target& the_target() {
  static const Target target{
      .name = "safetensors", .run = run, .seeds = seeds, .fix = fix, .max_len = 65536, .dictionary = kDictionary};
  return target;
}

}  // namespace quarvel::fuzz
