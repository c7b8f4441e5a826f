// The builder of one decoder graph: nodes and initializers in graph order, the weight
// storage they write into, and the first failure.
//
// A builder never stops at a failure. It records the first error and then ignores every
// request (no node, no initializer, no byte of the weight file); callers learn of the
// failure through `storage_result` (the packed-matrix operations ask at once) or when the
// graph function finishes and looks at `first_error`. Bytes already written before the
// failure stay in the weight file, which is then never published.
//
// f32, byte and typed initializers go into the shared weight file; i64 initializers (shape
// and axis constants) stay inline in the graph. Every store into the weight file first
// asks the storage for a pending alias of its name: the MTP graph reuses the language
// graph's ranges for the initializers both graphs share, and an alias is accepted only
// when the bytes are equal.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "onnx/model/external_weights.hpp"
#include "onnx/model/onnx_model_error.hpp"
#include "onnx/model/onnx_proto.hpp"
#include "platform/fs.hpp"
#include "platform/result.hpp"

namespace quarvel {

// The records of the decoder-layer emitters, each in its own header:
// packed_matrix_initializers.hpp, feed_forward_block.hpp, delta_net_block.hpp,
// full_attention_block.hpp.
struct DravV2PackedMatrix;
struct PackedNodeSpec;
struct FeedForwardWeights;
struct QwenDeltaNetDecoderLayer;
struct DeltaNetGraphSpec;
struct DynamicSequenceGeometry;
struct RotaryGraphState;
struct AttentionCacheGeometry;
struct GqaCacheExpansion;
struct FullAttentionGraphSpec;
struct CausalLmDecoderLayer;

// Initializer name -> the tensor that already points into the weight file; keys ordered by
// their bytes.
using ExternalAliasMap = std::map<std::string, TensorProto, std::less<>>;

// A pending alias, taken out of the map, with the range it names.
struct ExternalAlias {
  TensorProto tensor;
  ExternalRange range;
};

// The record of a tensor whose bytes are in the weight file: dims, data_type, name, the
// three external-data entries ("location" = "weights.bin", "offset", "length" in canonical
// decimal) and data_location 1.
TensorProto external_tensor(std::string name, std::int32_t data_type, std::vector<std::int64_t> dims,
                            std::uint64_t offset, std::uint64_t length);
// The record of a tensor whose bytes are held in raw_data, data_location 0.
TensorProto inline_tensor(std::string name, std::int32_t data_type, std::vector<std::int64_t> dims,
                          std::vector<std::uint8_t> bytes);

// The weight arena of a build and the aliases still pending; it moves from the language
// graph's builder to the MTP graph's, so both write one file.
class CausalInitializerStorage {
 public:
  explicit CausalInitializerStorage(ExternalWeightArena arena, ExternalAliasMap aliases = {})
      : arena_(std::move(arena)), aliases_(std::move(aliases)) {}

  ExternalWeightArena& arena() { return arena_; }
  const ExternalWeightArena& arena() const { return arena_; }
  const ExternalAliasMap& aliases() const { return aliases_; }

  // Nothing when `name` has no pending alias. Otherwise the alias is removed (it can be
  // taken once) and checked: its element type and dims must be the requested ones, and its
  // range must lie within the bytes already written.
  Result<std::optional<ExternalAlias>, OnnxModelError> take_external_alias(std::string_view name,
                                                                          std::int32_t data_type,
                                                                          std::span<const std::int64_t> dims);

  // Ends the storage; the pending aliases go with it.
  ExternalWeightArena release_arena() && { return std::move(arena_); }

 private:
  ExternalWeightArena arena_;
  ExternalAliasMap aliases_;
};

class CausalGraphBuilder {
 public:
  // A builder over the new, empty `weights.bin` (a regular file of size 0, opened for
  // reading and writing); anything else is refused and the descriptor closed.
  static Result<CausalGraphBuilder, OnnxModelError> external_file(File weights);
  // A builder over a storage handed on from an earlier graph.
  explicit CausalGraphBuilder(CausalInitializerStorage storage) : storage_(std::move(storage)) {}

  // A node of the standard operator set (empty domain): the inputs in order, one output.
  void standard(std::string name, std::string_view op_type, std::vector<std::string> inputs, std::string output,
                std::vector<AttributeProto> attributes = {});
  // A node of any domain, as given.
  void add_node(NodeProto node);

  // f32 values (data_type 1) into the weight file.
  void add_f32(std::string_view name, std::vector<std::int64_t> dims, std::span<const float> values);
  // i64 values (data_type 7) inline in the graph; the weight file is never touched.
  void add_i64(std::string_view name, std::vector<std::int64_t> dims, std::span<const std::int64_t> values);
  // The same for the few literal constants a block writes (`add_i64("{}.axes", {1}, {-1})`).
  void add_i64(std::string_view name, std::vector<std::int64_t> dims, std::initializer_list<std::int64_t> values) {
    add_i64(name, std::move(dims), std::span<const std::int64_t>(values.begin(), values.size()));
  }
  void add_f32(std::string_view name, std::vector<std::int64_t> dims, std::initializer_list<float> values) {
    add_f32(name, std::move(dims), std::span<const float>(values.begin(), values.size()));
  }
  // Raw bytes of the caller's data_type (u8 for packed-matrix bytes) into the weight file.
  void store_bytes(std::string_view name, std::vector<std::int64_t> dims, std::int32_t data_type,
                   std::span<const std::uint8_t> bytes);
  // f16 bit patterns or u32 values, little-endian, into the weight file.
  void add_le_values(std::string_view name, std::vector<std::int64_t> dims, std::int32_t data_type,
                     std::span<const std::uint16_t> f16_bits);
  void add_le_values(std::string_view name, std::vector<std::int64_t> dims, std::int32_t data_type,
                     std::span<const std::uint32_t> values);

  // ---- Decoder-layer emitters. They describe the computation and compute nothing; every
  // name they make is the caller's prefix, a dot and a fixed role. Those that return nothing
  // record their failures; the others return the first failure of a packed projection (or
  // of an argument test) at once. Nothing emitted before a failure is removed: the caller
  // abandons the graph. Contracts and emission orders are documented in the record headers.

  // packed_matrix_initializers.hpp: the four initializers of one packed matrix and its
  // operator attributes; a QuarvelDravV2MpGemm node over them; the token-table lookup.
  Result<PackedNodeSpec, OnnxModelError> add_matrix(std::string_view prefix, const DravV2PackedMatrix& matrix);
  Result<void, OnnxModelError> projection(std::string_view name, std::string_view input, std::string_view output,
                                          std::string_view prefix, const DravV2PackedMatrix& matrix);
  Result<void, OnnxModelError> embedding(std::string_view name, std::string_view tokens, std::string_view output,
                                         const DravV2PackedMatrix& matrix);

  // feed_forward_block.hpp: the RMS norm over the last axis, the per-head query/gate split
  // of a fused projection ("{}.query", "{}.gate"), the pre-normed feed-forward block with
  // its residual.
  void rms_norm_with_semantics(std::string_view prefix, std::string_view input, std::string_view output,
                               std::span<const float> weight, float epsilon, bool zero_centered);
  std::pair<std::string, std::string> deinterleave_query_gate(std::string_view prefix, std::string_view fused,
                                                              std::uint64_t tokens, std::uint64_t n_head,
                                                              std::uint64_t head_dim, std::uint64_t query_width);
  Result<void, OnnxModelError> ffn_block(std::string_view layer_prefix, std::string_view input,
                                         std::string_view output, float epsilon, const FeedForwardWeights& weights,
                                         bool zero_centered);

  // delta_net_block.hpp: one Gated DeltaNet decoder layer; returns "layer.{}.input" of the
  // next index. Its state inputs and outputs are appended to the two lists.
  Result<std::string, OnnxModelError> delta_net_block(std::uint64_t layer_index, std::string_view input,
                                                      const QwenDeltaNetDecoderLayer& layer,
                                                      const DeltaNetGraphSpec& spec,
                                                      std::vector<ValueInfoProto>& graph_inputs,
                                                      std::vector<ValueInfoProto>& graph_outputs);

  // full_attention_block.hpp: the per-graph sequence geometry, causal mask and rotary
  // tables; the rotary step; one gated full-attention decoder layer (returns the next
  // layer's input name); the key/value cache with its grouped-query expansion.
  DynamicSequenceGeometry add_dynamic_sequence_geometry(std::string_view tokens, std::string_view past_tokens,
                                                        std::string_view prefix);
  std::string add_dynamic_causal_mask(std::string_view prefix, const DynamicSequenceGeometry& geometry);
  Result<RotaryGraphState, OnnxModelError> add_dynamic_rotary_tables(std::string_view prefix,
                                                                     const DynamicSequenceGeometry& geometry,
                                                                     std::uint64_t head_dim,
                                                                     std::uint64_t rotary_dim, float theta);
  void rotary(std::string_view prefix, std::string_view input, std::string_view output,
              const RotaryGraphState& state);
  Result<std::string, OnnxModelError> full_attention_block(std::uint64_t layer_index, std::string_view input,
                                                           const CausalLmDecoderLayer& layer,
                                                           const FullAttentionGraphSpec& spec,
                                                           std::vector<ValueInfoProto>& graph_inputs,
                                                           std::vector<ValueInfoProto>& graph_outputs);
  GqaCacheExpansion cache_and_expand_gqa_dynamic(std::uint64_t layer_index, std::string_view key,
                                                 std::string_view value, const AttentionCacheGeometry& cache,
                                                 const DynamicSequenceGeometry& geometry,
                                                 std::vector<ValueInfoProto>& graph_inputs);
  GqaCacheExpansion cache_and_expand_gqa(std::uint64_t layer_index, std::string_view key, std::string_view value,
                                         const AttentionCacheGeometry& cache,
                                         std::vector<ValueInfoProto>& graph_inputs);

  // Success, or a copy of the first recorded error.
  Result<void, OnnxModelError> storage_result() const;
  // Records `error` unless one is recorded already.
  void record(OnnxModelError error);
  const std::optional<OnnxModelError>& first_error() const { return first_error_; }

  const std::vector<NodeProto>& nodes() const { return nodes_; }
  const std::vector<TensorProto>& initializers() const { return initializers_; }
  CausalInitializerStorage& storage() { return storage_; }

  // What a graph function takes apart when it finishes.
  struct Parts {
    std::vector<NodeProto> nodes;
    std::vector<TensorProto> initializers;
    CausalInitializerStorage storage;
    std::optional<OnnxModelError> first_error;
  };
  Parts into_parts() &&;

 private:
  template <class T>
  void store_values(std::string_view name, std::vector<std::int64_t> dims, std::int32_t data_type,
                    std::span<const T> values, std::string_view allocation_label, std::string_view differ_pattern,
                    std::string_view offset_label);

  std::vector<NodeProto> nodes_;
  std::vector<TensorProto> initializers_;
  std::optional<OnnxModelError> first_error_;
  CausalInitializerStorage storage_;
};

}  // namespace quarvel
