/*
 * Turns one packed matrix into four stored initializers and one operator node that refers to them
 * by name. Both public emitters run the same two steps: the matrix arrays are handed to the
 * builder, which yields a spec of names and attributes, and that spec is then copied into a node.
 * The steps are also linked by the storage result kept in the builder, so the node step has to
 * come second. A count that does not fit ends the first step at once, while a storage error
 * surfaces only in the second.
 */
#include "onnx/model/packed_matrix_initializers.hpp"

#include <cstdint>
#include <optional>

#include <fmt/format.h>

namespace quarvel {
namespace {

Result<void, OnnxModelError> packed_node(CausalGraphBuilder& builder, std::string_view name, std::string_view first,
                                         std::string_view output, std::string_view op_type,
                                         const PackedNodeSpec& spec) {
  // The matrix's storage (or an earlier step's) failed: no node may name its initializers.
  QV_TRY(builder.storage_result());
  // Input order is positional: with prefix "lm_head" the node lists `first`, then
  // lm_head.drav_payload, .drav_scales, .drav_allocation_map and .drav_rank_prefixes.
  NodeProto node;
  node.input = {std::string(first), spec.inputs[0], spec.inputs[1], spec.inputs[2], spec.inputs[3]};
  node.output = {std::string(output)};
  node.name = std::string(name);
  node.op_type = std::string(op_type);
  node.attribute = spec.attributes;
  node.domain = std::string(kQuarvelOpsDomain);
  builder.add_node(std::move(node));
  return {};
}

}  // namespace

// Each count is converted before its array is handed over, but an error return does not take back
// the arrays already stored.
Result<PackedNodeSpec, OnnxModelError> CausalGraphBuilder::add_matrix(std::string_view prefix,
                                                                      const DravV2PackedMatrix& matrix) {
  PackedNodeSpec spec;
  spec.inputs = {fmt::format("{}.drav_payload", prefix), fmt::format("{}.drav_scales", prefix),
                 fmt::format("{}.drav_allocation_map", prefix), fmt::format("{}.drav_rank_prefixes", prefix)};
  // Storage failures are recorded, not returned: the caller asks `storage_result`.
  QV_ASSIGN_OR_RETURN(const std::int64_t payload, onnx_int64(matrix.payload.size(), "DRAV V2 payload bytes"));
  store_bytes(spec.inputs[0], {payload}, onnx_dtype::kUint8, matrix.payload);
  QV_ASSIGN_OR_RETURN(const std::int64_t scales, onnx_int64(matrix.scales.size(), "DRAV V2 scale count"));
  // The dimension counts elements, not bytes: 3 scales give dims [3] and 6 bytes of data.
  add_le_values(spec.inputs[1], {scales}, onnx_dtype::kFloat16, matrix.scales);
  QV_ASSIGN_OR_RETURN(const std::int64_t map, onnx_int64(matrix.allocation_map.size(), "DRAV V2 allocation-map bytes"));
  store_bytes(spec.inputs[2], {map}, onnx_dtype::kUint8, matrix.allocation_map);
  QV_ASSIGN_OR_RETURN(const std::int64_t ranks, onnx_int64(matrix.rank_prefixes.size(), "DRAV V2 rank-prefix count"));
  add_le_values(spec.inputs[3], {ranks}, onnx_dtype::kUint32, matrix.rank_prefixes);

  QV_ASSIGN_OR_RETURN(const std::int64_t columns, onnx_int64(matrix.columns, "DRAV V2 matrix columns"));
  QV_ASSIGN_OR_RETURN(const std::int64_t rows, onnx_int64(matrix.rows, "DRAV V2 matrix rows"));
  QV_ASSIGN_OR_RETURN(const std::int64_t group,
                      onnx_int64(matrix.scale_group_size, "DRAV V2 matrix scale-group size"));
  // Attributes are a repeated field encoded in list order, so reordering them changes the model's
  // bytes and its digest.
  spec.attributes = {
      attribute_int("K", columns),
      attribute_int("rows", rows),
      attribute_int("codec", static_cast<std::int64_t>(static_cast<DravV2Codec::Value>(matrix.codec))),
      attribute_int("scale_group_size", group),
      attribute_int("terminal_map_value", static_cast<std::int64_t>(matrix.terminal_map_value)),
  };
  return spec;
}

Result<void, OnnxModelError> CausalGraphBuilder::projection(std::string_view name, std::string_view input,
                                                            std::string_view output, std::string_view prefix,
                                                            const DravV2PackedMatrix& matrix) {
  QV_ASSIGN_OR_RETURN(const PackedNodeSpec spec, add_matrix(prefix, matrix));
  return packed_node(*this, name, input, output, spec.mpgemm_op, spec);
}

// The prefix is fixed, so a second call on the same builder would store the same four names again.
Result<void, OnnxModelError> CausalGraphBuilder::embedding(std::string_view name, std::string_view tokens,
                                                           std::string_view output, const DravV2PackedMatrix& matrix) {
  QV_ASSIGN_OR_RETURN(const PackedNodeSpec spec, add_matrix(kTokenEmbeddingPrefix, matrix));
  return packed_node(*this, name, tokens, output, spec.embedding_op, spec);
}

}  // namespace quarvel
