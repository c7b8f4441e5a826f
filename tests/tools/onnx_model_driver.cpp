// Puts the ONNX message codec and the graph builder in front of the `onnx` package:
//   onnx_model_driver reencode IN OUT -> decodes IN with our decoder and writes our encoding
//                                       to OUT; prints "ok" or the decode error
//   onnx_model_driver weights DIR     -> builds a graph whose initializers go through the
//                                       builder into DIR/weights.bin, writes DIR/model.onnx
//                                       and prints "<weights length> <weights blake3 hex>"
// The weights command's values follow the formulas in tests/python/test_onnx_model.py.
#include <bit>
#include <cmath>
#include <fstream>
#include <iostream>
#include <limits>
#include <string>
#include <vector>

#include "../cpp/support/file_contents.hpp"
#include "onnx/model/graph_builder.hpp"
#include "onnx/model/onnx_proto.hpp"
#include "platform/text.hpp"

namespace {

using namespace quarvel;
using testing::read_file;

// A file that cannot be opened leaves the stream failed and the write then does nothing, so the
// one test at the end reports that case too.
bool write_file(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

// A model the decoder rejects is a normal answer here: its message goes to standard output with
// status 0. Status 1, with nothing printed, is left for a failure to encode or to write.
int reencode(const std::string& in, const std::string& out) {
  auto model = decode(read_file(in));
  if (!model) {
    std::cout << model.error().message() << "\n";
    return 0;
  }
  auto bytes = encode(*model);
  if (!bytes || !write_file(out, *bytes)) return 1;
  std::cout << "ok\n";
  return 0;
}

int weights(const std::string& dir) {
  auto file = create_new(join_path(dir, "weights.bin"), 0644);
  if (!file) return 1;
  auto built = CausalGraphBuilder::external_file(std::move(*file));
  if (!built) {
    std::cout << built.error().message() << "\n";
    return 1;
  }
  // Refers into `built`, so it must not be used once `into_parts` has moved the builder out below.
  CausalGraphBuilder& b = *built;

  std::vector<float> f32(1000);
  // Steps of one half are exact in a float: element 0 is -3, element 6 is 0 and element 999 is
  // 496.5.
  for (std::size_t i = 0; i < f32.size(); ++i) f32[i] = static_cast<float>(i) * 0.5f - 3.0f;
  // Values that only a comparison of bits can check: -0 equals 0, and a NaN, here with a payload
  // bit set, equals nothing.
  const float special[] = {0.0f, -0.0f, std::numeric_limits<float>::infinity(),
                           -std::numeric_limits<float>::infinity(), std::bit_cast<float>(0x7fc00001u),
                           std::numeric_limits<float>::denorm_min()};
  std::vector<std::uint16_t> f16(500);
  // Raw bit patterns, not converted numbers; the largest, 499 * 37 = 18463, fits 16 bits, so the
  // cast drops nothing.
  for (std::size_t i = 0; i < f16.size(); ++i) f16[i] = static_cast<std::uint16_t>(i * 37);
  std::vector<std::uint32_t> u32(300);
  // The cast keeps the product modulo 2^32: element 2 is 5308871522 - 4294967296 = 1013904226.
  for (std::size_t i = 0; i < u32.size(); ++i) u32[i] = static_cast<std::uint32_t>(i * 2654435761u);
  std::vector<std::uint8_t> u8(5000);
  for (std::size_t i = 0; i < u8.size(); ++i) u8[i] = static_cast<std::uint8_t>(i % 251);
  const std::int64_t i64[] = {-1, 0, std::int64_t{1} << 62};

  // Each shape must multiply out to its element count: 10 * 100 = 1000, 2 * 3 = 6, and 0 for the
  // empty tensor.
  b.add_f32("f32.ramp", {10, 100}, f32);
  b.add_f32("f32.special", {2, 3}, special);
  b.add_f32("f32.empty", {0}, {});
  b.add_le_values("f16.bits", {500}, onnx_dtype::kFloat16, f16);
  b.store_bytes("u8.bytes", {5000}, onnx_dtype::kUint8, u8);
  b.add_le_values("u32.values", {300}, onnx_dtype::kUint32, u32);
  b.add_i64("i64.inline", {3}, i64);
  b.standard("copy", "Identity", {"x"}, "y");
  // The calls above are not checked one by one; a storage failure is asked for once, while the
  // builder is still whole.
  if (auto ok = b.storage_result(); !ok) {
    std::cout << ok.error().message() << "\n";
    return 1;
  }

  auto parts = std::move(*built).into_parts();
  // Moves only `storage` out, so the nodes and initializers can still be taken from `parts` below.
  auto done = std::move(parts.storage).release_arena().finish_file();
  if (!done) {
    std::cout << done.error().message() << "\n";
    return 1;
  }
  ModelProto model;
  model.ir_version = 10;
  model.producer_name = "quarvel-onnx";
  model.opset_import = {{"", 21}};
  GraphProto graph;
  graph.name = "weights";
  graph.node = std::move(parts.nodes);
  graph.initializer = std::move(parts.initializers);
  // Input and output share one type, a float vector of length 4, as Identity requires.
  const auto f32_vector = [](std::string name) {
    return ValueInfoProto{std::move(name), TypeProto{TensorTypeProto{onnx_dtype::kFloat,
                                                                     TensorShapeProto{{TensorDimensionProto::dim_value(4)}}}}};
  };
  graph.input = {f32_vector("x")};
  graph.output = {f32_vector("y")};
  model.graph = std::move(graph);
  auto bytes = encode(model);
  if (!bytes || !write_file(join_path(dir, "model.onnx"), *bytes)) return 1;
  // Comes last, so the length and digest appear only once the model has been written as well.
  std::cout << done->length << " " << hex_lower(done->blake3.data(), done->blake3.size()) << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 3 && args[0] == "reencode") return reencode(args[1], args[2]);
  if (args.size() == 2 && args[0] == "weights") return weights(args[1]);
  std::cerr << "usage: onnx_model_driver reencode IN OUT | weights DIR\n";
  return 2;
}
