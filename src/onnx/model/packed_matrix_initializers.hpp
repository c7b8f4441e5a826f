// A weight matrix of an exported graph stays in its packed DRAV V2 form: the graph carries
// the package's payload, scales, allocation map and rank prefixes byte for byte as four
// weight-file initializers, and a quarvel.ops operator decodes them when it runs (the
// kernels read them back as a DravV2PackedMatrix, onnx/lib/drav_v2_packed_matrix.hpp).
//
// For an initializer prefix N, `CausalGraphBuilder::add_matrix` stores, in this order and
// each one-dimensional:
//   "N.drav_payload"         u8  (2)  [payload bytes]
//   "N.drav_scales"          f16 (10) [scale count]        the half bits, little-endian
//   "N.drav_allocation_map"  u8  (2)  [allocation-map bytes]
//   "N.drav_rank_prefixes"   u32 (12) [rank-prefix count]
// An empty map or prefix list still gets its initializer, dims [0] and length "0". The
// operator attributes are INT, always all five and in this order: "K" (the columns),
// "rows", "codec" (0 D2, 1 B3, 2 S34), "scale_group_size" (also at 128, the value the
// kernels assume when it is absent), "terminal_map_value".
//
// `projection` emits QuarvelDravV2MpGemm (activation f32 [M, K], then the four) and
// `embedding` QuarvelDravV2Embedding (token ids first) over the prefix "tok_embeddings",
// the one table the graphs embed. Both ask `storage_result` before adding their node, so
// a node never refers to a half-stored matrix: a storage failure, this matrix's or an
// earlier one, is returned and no node is added. Counts that do not fit int64 are returned
// as IntegerRange, naming the quantity. The matrix is written unchanged: it was validated
// when the package source was mapped, and the kernels validate it again.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "onnx/lib/drav_v2_packed_matrix.hpp"
#include "onnx/model/graph_builder.hpp"
#include "onnx/model/onnx_proto.hpp"
#include "onnx/onnx_op/operator_names.hpp"

namespace quarvel {

// The initializer prefix of the token table; the MTP graph shares its four initializers
// (and those of "lm_head") with the language graph through the weight file's aliases.
inline constexpr std::string_view kTokenEmbeddingPrefix = "tok_embeddings";

// What `add_matrix` stored and what the operator node over it carries.
struct PackedNodeSpec {
  // "{}.drav_payload", "{}.drav_scales", "{}.drav_allocation_map", "{}.drav_rank_prefixes".
  std::array<std::string, 4> inputs;
  // K, rows, codec, scale_group_size, terminal_map_value.
  std::vector<AttributeProto> attributes;
  std::string_view mpgemm_op = kDravV2MpGemmOp;
  std::string_view embedding_op = kDravV2EmbeddingOp;
};

}  // namespace quarvel
