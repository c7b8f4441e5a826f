// One-block ONNX models written with the graph builder and the message encoder, for the
// tests and the native driver that run emitted blocks in ONNX Runtime: the builder over
// DIR/weights.bin, then DIR/model.onnx with the exported graphs' header (IR 10, opset 21
// and quarvel.ops 2) around the builder's nodes and initializers. Free of GoogleTest.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "onnx/model/graph_builder.hpp"
#include "onnx/model/onnx_proto.hpp"
#include "platform/fs.hpp"

namespace quarvel::testing {

inline Result<CausalGraphBuilder, std::string> block_builder(const std::string& dir) {
  auto file = create_new(dir + "/weights.bin", 0644);
  if (!file) return unexpected("create weights.bin: " + file.error().message());
  auto builder = CausalGraphBuilder::external_file(std::move(*file));
  if (!builder) return unexpected(builder.error().message());
  return std::move(*builder);
}

// A graph output of `rank` dimensions whose extents the runtime infers (dimensions with
// neither a value nor a name).
inline ValueInfoProto inferred_output(std::string name, std::size_t rank, std::int32_t elem_type = onnx_dtype::kFloat) {
  return tensor_value_info(std::move(name), elem_type, std::vector<TensorDimensionProto>(rank));
}

// Finishes the weight file and writes the graph; the builder's first error, if any, is
// the failure.
inline Result<void, std::string> write_block_model(const std::string& dir, CausalGraphBuilder builder,
                                                   std::vector<ValueInfoProto> inputs,
                                                   std::vector<ValueInfoProto> outputs) {
  auto parts = std::move(builder).into_parts();
  if (parts.first_error) return unexpected(parts.first_error->message());
  auto finished = std::move(parts.storage).release_arena().finish_file();
  if (!finished) return unexpected(finished.error().message());
  ModelProto model;
  model.ir_version = 10;
  model.producer_name = "quarvel-onnx";
  model.domain = "quarvel.ops";
  model.model_version = 3;
  model.opset_import = {{"", 21}, {"quarvel.ops", 2}};
  GraphProto& graph = model.graph.emplace();
  graph.name = "quarvel.block";
  graph.node = std::move(parts.nodes);
  graph.initializer = std::move(parts.initializers);
  graph.input = std::move(inputs);
  graph.output = std::move(outputs);
  auto bytes = encode(model);
  if (!bytes) return unexpected(std::string("encode model: allocation failed"));
  std::ofstream out(dir + "/model.onnx", std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
  if (!out) return unexpected(std::string("write model.onnx failed"));
  return {};
}

}  // namespace quarvel::testing
