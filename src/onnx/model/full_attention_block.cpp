/*
 * Emits the attention half of a decoder layer as ONNX nodes, then hands over to the feed-forward
 * emitter for the rest. A graph is either dynamic, where token counts are read from tensors at run
 * time, or fixed, where they are written into shapes as constants; a non-null geometry in the spec
 * selects the dynamic form. For a dynamic graph the sequence geometry comes first, the causal mask
 * and rotary tables are built from it, and their tensor names are then shared by the layers. Each
 * layer returns the name of its result, which is the next layer's input.
 */
#include "onnx/model/full_attention_block.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "onnx/model/packed_matrix_initializers.hpp"
#include "platform/alloc.hpp"

namespace quarvel {
namespace {

// Callers have tested that every count of a block fits int64.
std::int64_t i64(std::uint64_t v) { return static_cast<std::int64_t>(v); }

// Past inputs and present outputs share this [rows, key/value heads, head_dim] float layout and
// differ only in the row dimension, so the present of one run can be fed as the past of the next.
ValueInfoProto cache_record(std::string name, TensorDimensionProto rows, const AttentionCacheGeometry& cache) {
  return tensor_value_info(std::move(name), onnx_dtype::kFloat,
                           {std::move(rows), TensorDimensionProto::dim_value(i64(cache.n_kv_head)),
                            TensorDimensionProto::dim_value(i64(cache.head_dim))});
}

// In ONNX, equal symbolic names mean equal sizes, so tensors declared with the same name here must
// agree on that dimension at run time.
TensorDimensionProto symbolic(std::string_view name) { return TensorDimensionProto::dim_param(std::string(name)); }

}  // namespace

// Derives all run-time positions from the token tensor and the past count, which must name an
// int64 scalar because Range takes scalars of one type. With 5 past and 3 new tokens the total is
// 8, the query positions are 5, 6, 7 and the key positions 0 to 7.
DynamicSequenceGeometry CausalGraphBuilder::add_dynamic_sequence_geometry(std::string_view tokens,
                                                                          std::string_view past_tokens,
                                                                          std::string_view prefix) {
  const auto at = [prefix](std::string_view role) { return fmt::format("{}.{}", prefix, role); };
  const std::string past(past_tokens);
  // Scalar, not [1]: a scalar index makes Gather drop the axis, so the token count comes out as a
  // scalar that Range accepts. The same constant is also the start of the key positions.
  add_i64(at("zero"), {}, {0});
  add_i64(at("one"), {}, {1});
  standard(at("token_shape_node"), "Shape", {std::string(tokens)}, at("token_shape"));
  standard(at("token_count_node"), "Gather", {at("token_shape"), at("zero")}, at("token_count"),
           {attribute_int("axis", 0)});
  standard(at("total_count_node"), "Add", {past, at("token_count")}, at("total_count"));
  add_i64(at("vector_axes"), {1}, {0});
  // Slice wants its bounds as one-dimensional tensors, so the scalar count is also offered as a
  // vector of one element.
  standard(at("past_count_vector_node"), "Unsqueeze", {past, at("vector_axes")}, at("past_count_vector"));
  standard(at("positions_node"), "Range", {past, at("total_count"), at("one")}, at("positions"));
  standard(at("key_positions_node"), "Range", {at("zero"), at("total_count"), at("one")}, at("key_positions"));
  return {at("positions"), at("key_positions"), at("past_count_vector")};
}

// Compares every key position with every query position and turns the result into an additive
// mask. With 2 past and 2 new tokens the query at position 2 sees keys 0 to 2 and is blocked from
// key 3, while the query at position 3 sees all four.
std::string CausalGraphBuilder::add_dynamic_causal_mask(std::string_view prefix,
                                                        const DynamicSequenceGeometry& geometry) {
  const auto at = [prefix](std::string_view role) { return fmt::format("{}.{}", prefix, role); };
  add_i64(at("query_axes"), {1}, {1});
  add_i64(at("key_axes"), {1}, {0});
  // Shapes [T, 1] and [1, total] broadcast to a [T, total] grid, one row per query.
  standard(at("query_grid_node"), "Unsqueeze", {geometry.positions, at("query_axes")}, at("query_grid"));
  standard(at("key_grid_node"), "Unsqueeze", {geometry.key_positions, at("key_axes")}, at("key_grid"));
  standard(at("visible_node"), "LessOrEqual", {at("key_grid"), at("query_grid")}, at("visible"));
  add_f32(at("allowed"), {}, {0.0f});
  // The mask is added to the scores before the softmax: 0 leaves a score alone, and -1e9 pushes
  // its probability to zero for scores of ordinary size.
  add_f32(at("blocked"), {}, {-1e9f});
  standard(at("matrix_node"), "Where", {at("visible"), at("allowed"), at("blocked")}, at("matrix"));
  add_i64(at("batch_axes"), {1}, {0});
  // The leading axis of size 1 broadcasts over the heads, so one mask serves them all.
  standard(at("batch_node"), "Unsqueeze", {at("matrix"), at("batch_axes")}, at("output"));
  return at("output");
}

// Computes the inverse frequencies now and emits the nodes that turn run-time positions into
// cosine and sine tables. Every check that can fail here comes before the first emission, so an
// error returned by these checks leaves the graph untouched. The returned state holds tensor names
// for `rotary` to use.
Result<RotaryGraphState, OnnxModelError> CausalGraphBuilder::add_dynamic_rotary_tables(
    std::string_view prefix, const DynamicSequenceGeometry& geometry, std::uint64_t head_dim,
    std::uint64_t rotary_dim, float theta) {
  // Zero would divide by zero in the exponent below, and an odd dimension would leave one channel
  // without a partner to rotate with.
  if (rotary_dim == 0 || rotary_dim % 2 != 0) {
    return unexpected(OnnxModelError::invalid_model("dynamic RoPE dimension must be positive and even"));
  }
  // Testing for finiteness first also rejects NaN.
  if (!(std::isfinite(theta) && theta > 0.0f)) {
    return unexpected(OnnxModelError::invalid_model("dynamic RoPE theta must be finite and positive"));
  }
  const std::uint64_t half = rotary_dim / 2;
  std::vector<float> inv_frequency;
  if (!try_reserve_exact(inv_frequency, half)) {
    return unexpected(OnnxModelError::integer_range("dynamic RoPE frequencies"));
  }
  // The power is taken in double and rounded to f32 once. With theta 10000 and a rotary dimension
  // of 8 the exponents 0, -0.25, -0.5 and -0.75 give the frequencies 1, 0.1, 0.01 and 0.001.
  const double base = theta;
  for (std::uint64_t i = 0; i < half; ++i) {
    const double exponent = (static_cast<double>(i) * -2.0) / static_cast<double>(rotary_dim);
    // A theta this small raises to a power beyond f32; narrowing gives infinity then.
    const auto value = static_cast<float>(std::pow(base, exponent));
    if (!std::isfinite(value)) {
      return unexpected(OnnxModelError::invalid_model("dynamic RoPE frequency is non-finite"));
    }
    inv_frequency.push_back(value);
  }
  // Whether the Slice bounds can be written is known before anything is emitted.
  QV_ASSIGN_OR_RETURN(const std::int64_t rotary_end, onnx_int64(rotary_dim, "RoPE rotary dimension"));
  QV_ASSIGN_OR_RETURN(const std::int64_t head_end, onnx_int64(head_dim, "RoPE head dimension"));

  const auto at = [prefix](std::string_view role) { return fmt::format("{}.{}", prefix, role); };
  // As a [1, half] row it multiplies the [T, 1] position column into a [T, half] table of position
  // times frequency.
  add_f32(at("inv_frequency"), {1, i64(half)}, inv_frequency);
  // MatMul needs both operands in one type, and the positions are int64.
  standard(at("cast_positions"), "Cast", {geometry.positions}, at("positions_float"),
           {attribute_int("to", onnx_dtype::kFloat)});
  add_i64(at("position_axes"), {1}, {1});
  standard(at("position_column_node"), "Unsqueeze", {at("positions_float"), at("position_axes")},
           at("position_column"));
  standard(at("angle_matmul"), "MatMul", {at("position_column"), at("inv_frequency")}, at("half_angles"));
  // Channel i and channel i + half get the same angle, which is the pairing `rotary` uses when it
  // swaps the two halves.
  standard(at("duplicate_angles"), "Concat", {at("half_angles"), at("half_angles")}, at("angles"),
           {attribute_int("axis", 1)});
  add_i64(at("table_axes"), {1}, {1});
  // Makes the tables [T, 1, rotary_dim], so they broadcast over any number of heads and serve both
  // the query and the key.
  standard(at("table_node"), "Unsqueeze", {at("angles"), at("table_axes")}, at("table"));
  standard(at("cos_node"), "Cos", {at("table")}, at("cos"));
  standard(at("sin_node"), "Sin", {at("table")}, at("sin"));
  add_i64(at("first_start"), {1}, {0});
  add_i64(at("first_end"), {1}, {i64(half)});
  add_i64(at("second_start"), {1}, {i64(half)});
  add_i64(at("second_end"), {1}, {rotary_end});
  // The tail covers the channels from rotary_dim to head_dim. When the two are equal it is empty,
  // the state's last field is false and `rotary` leaves the tail out.
  add_i64(at("tail_start"), {1}, {rotary_end});
  add_i64(at("tail_end"), {1}, {head_end});
  add_i64(at("axes"), {1}, {-1});
  add_i64(at("steps"), {1}, {1});
  return RotaryGraphState{at("first_start"), at("first_end"), at("second_start"), at("second_end"),
                          at("tail_start"),  at("tail_end"),  at("axes"),         at("steps"),
                          at("cos"),         at("sin"),       rotary_dim < head_dim};
}

// Rotates each channel pair (a, b), which lies half the rotary dimension apart, into (a cos - b
// sin, b cos + a sin); at 90 degrees (1, 0) becomes (0, 1). The input must be [T, heads, head_dim]
// with T matching the tables' rows. The state is only read, so one state serves many calls as long
// as each has its own prefix.
void CausalGraphBuilder::rotary(std::string_view prefix, std::string_view input, std::string_view output,
                                const RotaryGraphState& state) {
  const auto at = [prefix](std::string_view role) { return fmt::format("{}.{}", prefix, role); };
  const std::string x(input);
  standard(at("slice_first"), "Slice", {x, state.first_start, state.first_end, state.axes, state.steps}, at("first"));
  standard(at("slice_second"), "Slice", {x, state.second_start, state.second_end, state.axes, state.steps},
           at("second"));
  standard(at("negate_second"), "Neg", {at("second")}, at("negated_second"));
  standard(at("rotate_half"), "Concat", {at("negated_second"), at("first")}, at("rotated"),
           {attribute_int("axis", -1)});
  // The halves are joined again instead of using the input directly, because in a partial rotation
  // the input is wider than the cosine table.
  standard(at("unrotated_prefix"), "Concat", {at("first"), at("second")}, at("unrotated"),
           {attribute_int("axis", -1)});
  standard(at("direct_mul"), "Mul", {at("unrotated"), state.cos}, at("direct"));
  standard(at("cross_mul"), "Mul", {at("rotated"), state.sin}, at("crossed"));
  // Only the last node may write the caller's output name, so the sum takes an internal name when
  // a tail is still to be appended.
  standard(at("sum"), "Add", {at("direct"), at("crossed")}, state.partial ? at("rotated_prefix") : std::string(output));
  if (state.partial) {
    // Channels past the rotary dimension go through unrotated and keep their place at the end.
    standard(at("slice_tail"), "Slice", {x, state.tail_start, state.tail_end, state.axes, state.steps}, at("tail"));
    standard(at("append_tail"), "Concat", {at("rotated_prefix"), at("tail")}, std::string(output),
             {attribute_int("axis", -1)});
  }
}

namespace {

// Reshape [S, kv, hd] -> [S, kv, 1, hd], Tile the third axis group-size times, Reshape to
// [S, n_head, hd]: every key/value head repeated in place, so query head h reads h / group.
void expand_groups(CausalGraphBuilder& b, const std::string& prefix, const AttentionCacheGeometry& cache,
                   std::int64_t rows, const std::string& key_shape, const std::string& value_shape,
                   GqaCacheExpansion& out) {
  const auto at = [&prefix](std::string_view role) { return fmt::format("{}.{}", prefix, role); };
  // Works on the present tensors, so past rows are expanded along with the new ones; the caller
  // must have named both presents in `out` first.
  b.standard(at("key_group_reshape"), "Reshape", {out.present_key.name, key_shape}, at("grouped_k"));
  b.standard(at("value_group_reshape"), "Reshape", {out.present_value.name, value_shape}, at("grouped_v"));
  // Repeating along the inserted axis keeps copies adjacent: 2 key/value heads with a group of 3
  // become 0, 0, 0, 1, 1, 1, so query head 4 reads head 1. Tiling the head axis itself would give
  // 0, 1, 0, 1, 0, 1.
  b.add_i64(at("gqa_repeats"), {4}, {1, 1, i64(cache.group_size), 1});
  b.standard(at("key_gqa_tile"), "Tile", {at("grouped_k"), at("gqa_repeats")}, at("tiled_k"));
  b.standard(at("value_gqa_tile"), "Tile", {at("grouped_v"), at("gqa_repeats")}, at("tiled_v"));
  // Folds the repeats into the head axis, which fits only when n_head equals n_kv_head *
  // group_size. A row count of 0 makes Reshape copy the row dimension.
  b.add_i64(at("expanded_kv_shape"), {3}, {rows, i64(cache.n_head), i64(cache.head_dim)});
  b.standard(at("key_gqa"), "Reshape", {at("tiled_k"), at("expanded_kv_shape")}, at("expanded_k"));
  b.standard(at("value_gqa"), "Reshape", {at("tiled_v"), at("expanded_kv_shape")}, at("expanded_v"));
  out.expanded_key = at("expanded_k");
  out.expanded_value = at("expanded_v");
}

}  // namespace

// Joins the valid part of the cache to the new keys and values and expands the result to one
// key/value head per query head. With a capacity of 128 rows, 5 past and 3 new tokens, the slice
// has 5 rows and the present 8: spare capacity is not passed on.
GqaCacheExpansion CausalGraphBuilder::cache_and_expand_gqa_dynamic(std::uint64_t layer_index, std::string_view key,
                                                                   std::string_view value,
                                                                   const AttentionCacheGeometry& cache,
                                                                   const DynamicSequenceGeometry& geometry,
                                                                   std::vector<ValueInfoProto>& graph_inputs) {
  const std::string prefix = fmt::format("layer.{}", layer_index);
  const auto at = [&prefix](std::string_view role) { return fmt::format("{}.{}", prefix, role); };
  const std::string past_k = fmt::format("past_k.{}", layer_index);
  const std::string past_v = fmt::format("past_v.{}", layer_index);
  // The key is declared before the value, and `cache_and_expand_gqa` keeps the same order, so both
  // kinds of graph list a layer's cache inputs alike.
  graph_inputs.push_back(cache_record(past_k, symbolic(kCacheCapacityDim), cache));
  graph_inputs.push_back(cache_record(past_v, symbolic(kCacheCapacityDim), cache));
  add_i64(at("cache_starts"), {1}, {0});
  add_i64(at("cache_axes"), {1}, {0});
  add_i64(at("cache_steps"), {1}, {1});
  // Only the first past_tokens rows of a cache input are valid; its capacity may be larger.
  standard(at("slice_past_k"), "Slice",
           {past_k, at("cache_starts"), geometry.past_count_vector, at("cache_axes"), at("cache_steps")},
           at("sliced_past_k"));
  standard(at("slice_past_v"), "Slice",
           {past_v, at("cache_starts"), geometry.past_count_vector, at("cache_axes"), at("cache_steps")},
           at("sliced_past_v"));
  GqaCacheExpansion out;
  out.present_key = cache_record(fmt::format("present_k.{}", layer_index), symbolic(kTotalTokensDim), cache);
  out.present_value = cache_record(fmt::format("present_v.{}", layer_index), symbolic(kTotalTokensDim), cache);
  // The Concat writes straight to the graph output's name, so attention reads the very tensor the
  // caller gets back as the new cache.
  standard(at("key_concat"), "Concat", {at("sliced_past_k"), std::string(key)}, out.present_key.name,
           {attribute_int("axis", 0)});
  standard(at("value_concat"), "Concat", {at("sliced_past_v"), std::string(value)}, out.present_value.name,
           {attribute_int("axis", 0)});
  // The leading 0 leaves the row count to run time, and since keys and values have the same shape
  // one target serves both.
  add_i64(at("grouped_kv_shape"), {4}, {0, i64(cache.n_kv_head), 1, i64(cache.head_dim)});
  expand_groups(*this, prefix, cache, 0, at("grouped_kv_shape"), at("grouped_kv_shape"), out);
  return out;
}

// The fixed-size counterpart, with every row count a constant. The geometry must have total_tokens
// equal to past_tokens plus the rows of the new key, or the declared shapes and the Concat
// disagree.
GqaCacheExpansion CausalGraphBuilder::cache_and_expand_gqa(std::uint64_t layer_index, std::string_view key,
                                                           std::string_view value, const AttentionCacheGeometry& cache,
                                                           std::vector<ValueInfoProto>& graph_inputs) {
  const std::string prefix = fmt::format("layer.{}", layer_index);
  const auto at = [&prefix](std::string_view role) { return fmt::format("{}.{}", prefix, role); };
  GqaCacheExpansion out;
  const auto total = TensorDimensionProto::dim_value(i64(cache.total_tokens));
  out.present_key = cache_record(fmt::format("present_k.{}", layer_index), total, cache);
  out.present_value = cache_record(fmt::format("present_v.{}", layer_index), total, cache);
  // Without past tokens no cache inputs are declared at all, so such a graph has a different input
  // list from one with a past.
  if (cache.past_tokens > 0) {
    const std::string past_k = fmt::format("past_k.{}", layer_index);
    const std::string past_v = fmt::format("past_v.{}", layer_index);
    const auto past = TensorDimensionProto::dim_value(i64(cache.past_tokens));
    graph_inputs.push_back(cache_record(past_k, past, cache));
    graph_inputs.push_back(cache_record(past_v, past, cache));
    standard(at("key_concat"), "Concat", {past_k, std::string(key)}, out.present_key.name,
             {attribute_int("axis", 0)});
    standard(at("value_concat"), "Concat", {past_v, std::string(value)}, out.present_value.name,
             {attribute_int("axis", 0)});
  } else {
    // Identity gives the current key the output name that the expansion and the graph's output
    // list refer to, just as the Concat does in the other branch.
    standard(at("key_identity"), "Identity", {std::string(key)}, out.present_key.name);
    standard(at("value_identity"), "Identity", {std::string(value)}, out.present_value.name);
  }
  const std::int64_t rows = i64(cache.total_tokens);
  add_i64(at("grouped_k_shape"), {4}, {rows, i64(cache.n_kv_head), 1, i64(cache.head_dim)});
  add_i64(at("grouped_v_shape"), {4}, {rows, i64(cache.n_kv_head), 1, i64(cache.head_dim)});
  expand_groups(*this, prefix, cache, rows, at("grouped_k_shape"), at("grouped_v_shape"), out);
  return out;
}

// Emits one whole decoder layer and returns the name of its output. Cache inputs are appended to
// `graph_inputs` and the presents to `graph_outputs`, so calling the layers in index order gives
// both lists that order. A failing projection returns at once, and if it comes after the cache
// step both lists may already hold this layer's entries.
Result<std::string, OnnxModelError> CausalGraphBuilder::full_attention_block(
    std::uint64_t layer_index, std::string_view input, const CausalLmDecoderLayer& layer,
    const FullAttentionGraphSpec& spec, std::vector<ValueInfoProto>& graph_inputs,
    std::vector<ValueInfoProto>& graph_outputs) {
  const std::string prefix = fmt::format("layer.{}", layer_index);
  const auto at = [&prefix](std::string_view role) { return fmt::format("{}.{}", prefix, role); };
  // Reshape copies the token dimension from its input where the target says 0.
  const std::int64_t tokens = spec.geometry != nullptr ? 0 : i64(spec.fixed_query_tokens);

  // 1. Input norm.
  rms_norm_with_semantics(at("attention_norm"), input, at("attention_input"), layer.attention_norm, spec.epsilon,
                          spec.zero_centered);

  // 2. Query and output gate.
  std::string query;
  // Stays empty when the layer has no output gate, which skips step 10.
  std::optional<std::string> gate;
  if (const auto* fused = std::get_if<FusedQueryGate>(&layer.query_projection)) {
    QV_TRY(projection(at("fused_query_gate_projection"), at("attention_input"), at("fused_query_gate"),
                      at("fused_query_gate"), fused->fused_query_gate));
    // The token count is 0 for a dynamic graph or the fixed query count, so the cast back to
    // unsigned keeps its value.
    auto [q, g] = deinterleave_query_gate(at("query_gate_split"), at("fused_query_gate"),
                                          static_cast<std::uint64_t>(tokens), spec.n_head, spec.head_dim,
                                          spec.query_width);
    query = std::move(q);
    gate = std::move(g);
  } else {
    const auto& separate = std::get<SeparateQueryGate>(layer.query_projection);
    QV_TRY(projection(at("query"), at("attention_input"), at("query_flat"), at("query"), separate.query));
    query = at("query_flat");
    if (separate.attention_gate) {
      QV_TRY(projection(at("attention_gate_projection"), at("attention_input"), at("attention_gate"),
                        at("attention_gate"), *separate.attention_gate));
      gate = at("attention_gate");
    }
  }

  // 3. Key and value.
  QV_TRY(projection(at("key"), at("attention_input"), at("current_k_flat"), at("key"), layer.key));
  QV_TRY(projection(at("value"), at("attention_input"), at("current_v_flat"), at("value"), layer.value));

  // 4. Heads.
  add_i64(at("query_shape"), {3}, {tokens, i64(spec.n_head), i64(spec.head_dim)});
  // Key and value have their own head count, which may be smaller than the query's; the heads are
  // matched up only after the cache, so the cache stores the smaller form.
  add_i64(at("kv_shape"), {3}, {tokens, i64(spec.n_kv_head), i64(spec.head_dim)});
  standard(at("query_reshape"), "Reshape", {query, at("query_shape")}, at("query_tokens"));
  standard(at("key_reshape"), "Reshape", {at("current_k_flat"), at("kv_shape")}, at("current_k"));
  standard(at("value_reshape"), "Reshape", {at("current_v_flat"), at("kv_shape")}, at("current_v"));
  query = at("query_tokens");
  std::string key = at("current_k");

  // 5. Head norms, each head over head_dim.
  if (layer.query_norm) {
    rms_norm_with_semantics(at("query_norm"), query, at("query_norm.output"), *layer.query_norm, spec.epsilon,
                            spec.zero_centered);
    query = at("query_norm.output");
  }
  if (layer.key_norm) {
    rms_norm_with_semantics(at("key_norm"), key, at("key_norm.output"), *layer.key_norm, spec.epsilon,
                            spec.zero_centered);
    key = at("key_norm.output");
  }

  // 6. Rotary embedding of query and key; the value is neither normalised nor rotated.
  if (spec.rotary != nullptr) {
    rotary(at("query_rope"), query, at("query_rope.output"), *spec.rotary);
    query = at("query_rope.output");
    // Keys are rotated before they are cached, so past rows arrive already turned for their own
    // positions and only the new rows are rotated here. Moving this after the cache would rotate
    // the past twice.
    rotary(at("key_rope"), key, at("key_rope.output"), *spec.rotary);
    key = at("key_rope.output");
  }

  // 7. [n_head, T, head_dim].
  standard(at("query_transpose"), "Transpose", {query}, at("query_heads"), {attribute_ints("perm", {1, 0, 2})});

  // 8. Cache and grouped-query expansion; the presents join the outputs at once.
  GqaCacheExpansion kv =
      spec.geometry != nullptr
          ? cache_and_expand_gqa_dynamic(layer_index, key, at("current_v"), spec.cache, *spec.geometry, graph_inputs)
          : cache_and_expand_gqa(layer_index, key, at("current_v"), spec.cache, graph_inputs);
  // Only the two present records are moved out; the expanded names in `kv` are still needed below.
  graph_outputs.push_back(std::move(kv.present_key));
  graph_outputs.push_back(std::move(kv.present_value));

  // 9. softmax(q k^T / sqrt(d) + mask) v per head, back to [T, query width].
  standard(at("key_transpose"), "Transpose", {kv.expanded_key}, at("transposed_k"),
           {attribute_ints("perm", {1, 2, 0})});
  // The value becomes [n_head, total, head_dim], while the key above went to [n_head, head_dim,
  // total], already transposed for the score product.
  standard(at("value_transpose"), "Transpose", {kv.expanded_value}, at("transposed_v"),
           {attribute_ints("perm", {1, 0, 2})});
  // Gives [n_head, T, total]: for each head, one row per query token and one score per cached or
  // new key.
  standard(at("score_matmul"), "MatMul", {at("query_heads"), at("transposed_k")}, at("scores"));
  // Computed once here and stored as a constant factor: a scale dimension of 64 gives 0.125. The
  // dimension must not be zero.
  add_f32(at("attention_scale"), {}, {1.0f / std::sqrt(static_cast<float>(spec.scale_dim))});
  standard(at("score_scale"), "Mul", {at("scores"), at("attention_scale")}, at("scaled_scores"));
  // The mask has to broadcast to [n_head, T, total]; the dynamic one is [1, T, total].
  standard(at("mask"), "Add", {at("scaled_scores"), spec.mask}, at("masked_scores"));
  standard(at("softmax"), "Softmax", {at("masked_scores")}, at("probabilities"), {attribute_int("axis", -1)});
  standard(at("context_matmul"), "MatMul", {at("probabilities"), at("transposed_v")}, at("context_heads"));
  // Tokens must lead again before the Reshape below; otherwise a row would gather several tokens
  // of one head instead of all heads of one token.
  standard(at("context_transpose"), "Transpose", {at("context_heads")}, at("context_tokens"),
           {attribute_ints("perm", {1, 0, 2})});
  add_i64(at("context_shape"), {2}, {tokens, i64(spec.query_width)});
  standard(at("context_reshape"), "Reshape", {at("context_tokens"), at("context_shape")}, at("context"));
  std::string current = at("context");

  // 10. Output gate of the same head and channel.
  if (gate) {
    // The gate comes from the normalised layer input, not from the attention result, and has the
    // same [T, query width] shape, so each channel is scaled by its own factor between 0 and 1.
    standard(at("attention_gate_activation"), "Sigmoid", {*gate}, at("attention_gate_sigmoid"));
    standard(at("attention_gate_multiply"), "Mul", {current, at("attention_gate_sigmoid")}, at("gated_attention"));
    current = at("gated_attention");
  }

  // 11. Attention sub-norm.
  if (layer.attention_sub_norm) {
    // This norm sees the gated context over its full width, before the output projection mixes the
    // heads.
    rms_norm_with_semantics(at("attention_sub_norm"), current, at("attention_sub_norm.output"),
                            *layer.attention_sub_norm, spec.epsilon, spec.zero_centered);
    current = at("attention_sub_norm.output");
  }

  // 12.-14. Output projection, residual, feed-forward.
  QV_TRY(projection(at("output"), current, at("attention_output"), at("attention_output"), layer.attention_output));
  // The residual takes the layer's input from before the norm.
  standard(at("attention_residual"), "Add", {std::string(input), at("attention_output")}, at("post_attention"));
  // Layer 3 writes "layer.4.input". The last layer follows the same pattern, so its returned name
  // is the final hidden state although no layer of that index need exist.
  const std::string next = fmt::format("layer.{}.input", layer_index + 1);
  // The feed-forward block shares the "layer.i" prefix with the attention nodes, so a role name
  // added to one must not occur in the other; that is why the gate here is "attention_gate" and
  // there plain "gate".
  QV_TRY(ffn_block(prefix, at("post_attention"), next, spec.epsilon, layer.feed_forward(), spec.zero_centered));
  return next;
}

}  // namespace quarvel
