/*
 * Collects the nodes and initializers of one graph in memory while large initializer bytes go to a
 * shared weight arena. The typed add functions funnel into one template, which first tries to
 * satisfy a request from a pending alias and otherwise appends the bytes and keeps a record
 * holding their offset and length. Nodes and inline i64 tensors bypass the arena. A recorded
 * failure turns the adding calls into no-ops, so a caller can issue a long run of them and look at
 * the error once, before it takes the parts.
 */
#include "onnx/model/graph_builder.hpp"

#include <algorithm>
#include <limits>
#include <type_traits>
#include <utility>

#include "onnx/model/canonical_text.hpp"
#include "platform/alloc.hpp"
#include "platform/checked.hpp"
#include "platform/text.hpp"

namespace quarvel {

TensorProto external_tensor(std::string name, std::int32_t data_type, std::vector<std::int64_t> dims,
                            std::uint64_t offset, std::uint64_t length) {
  TensorProto t;
  t.dims = std::move(dims);
  t.data_type = data_type;
  t.name = std::move(name);
  t.external_data = {{"location", std::string(kExternalWeightsFile)},
                     {"offset", canonical_u64_text(offset)},
                     {"length", canonical_u64_text(length)}};
  t.data_location = onnx_data_location::kExternal;
  return t;
}

TensorProto inline_tensor(std::string name, std::int32_t data_type, std::vector<std::int64_t> dims,
                          std::vector<std::uint8_t> bytes) {
  TensorProto t;
  t.dims = std::move(dims);
  t.data_type = data_type;
  t.name = std::move(name);
  t.raw_data = std::move(bytes);
  t.data_location = onnx_data_location::kDefault;
  return t;
}

Result<std::optional<ExternalAlias>, OnnxModelError> CausalInitializerStorage::take_external_alias(
    std::string_view name, std::int32_t data_type, std::span<const std::int64_t> dims) {
  const auto it = aliases_.find(name);
  if (it == aliases_.end()) return std::nullopt;
  // The range stays empty here and is filled in below, once the element type and dims have
  // matched.
  ExternalAlias alias{std::move(it->second), {}};
  // Erased before the checks, so an alias that is refused is used up as well, and a second request
  // for the name finds nothing.
  aliases_.erase(it);
  // The dims must agree in order as well as in size: {2, 3} does not match {3, 2}, although both
  // hold six elements.
  if (alias.tensor.data_type != data_type || !std::ranges::equal(alias.tensor.dims, dims)) {
    return unexpected(
        OnnxModelError::invalid_model(format_message("shared external initializer {} dtype or shape differs", name)));
  }
  QV_ASSIGN_OR_RETURN(alias.range, encoded_external_range(alias.tensor));
  // The sum is checked so that a huge offset cannot wrap around to a small end and pass the next
  // test. With offset 64 and length 32 the end is 96, which is accepted when 96 bytes are written
  // and refused at 95.
  const auto end = checked_add(alias.range.offset, alias.range.length);
  if (!end) return unexpected(OnnxModelError::integer_range("shared external initializer range"));
  if (*end > arena_.written_len()) {
    return unexpected(OnnxModelError::external_data_mismatch(
        format_message("shared external initializer {} exceeds weight arena", name)));
  }
  return alias;
}

Result<CausalGraphBuilder, OnnxModelError> CausalGraphBuilder::external_file(File weights) {
  // `weights` is closed on both refusals when it goes out of scope.
  auto id = fstat_identity(weights);
  // A failed fstat is reported as an I/O error, while a handle of the wrong kind or size is
  // reported as an invalid model.
  if (!id) return unexpected(OnnxModelError::external_io(id.error()));
  if (!id->is_regular() || id->size != 0) {
    return unexpected(OnnxModelError::invalid_model("seek-backed weights handle must be an empty ordinary file"));
  }
  return CausalGraphBuilder(CausalInitializerStorage(ExternalWeightArena(std::move(weights))));
}

void CausalGraphBuilder::standard(std::string name, std::string_view op_type, std::vector<std::string> inputs,
                                  std::string output, std::vector<AttributeProto> attributes) {
  if (first_error_) return;
  NodeProto node;
  node.input = std::move(inputs);
  node.output.push_back(std::move(output));
  node.name = std::move(name);
  node.op_type = std::string(op_type);
  node.attribute = std::move(attributes);
  nodes_.push_back(std::move(node));
}

void CausalGraphBuilder::add_node(NodeProto node) {
  if (first_error_) return;
  nodes_.push_back(std::move(node));
}

// Writes each value as eight bytes, lowest first, whatever the byte order of the host: 258 becomes
// 02 01 and six zero bytes, and -1 becomes eight FF bytes. The dims are stored as given, so their
// product must match the number of values.
void CausalGraphBuilder::add_i64(std::string_view name, std::vector<std::int64_t> dims,
                                 std::span<const std::int64_t> values) {
  if (first_error_) return;
  std::vector<std::uint8_t> bytes(values.size_bytes());
  for (std::size_t i = 0; i < values.size(); ++i) {
    const auto bits = static_cast<std::uint64_t>(values[i]);
    for (std::size_t b = 0; b < 8; ++b) bytes[i * 8 + b] = static_cast<std::uint8_t>(bits >> (8 * b));
  }
  initializers_.push_back(inline_tensor(std::string(name), onnx_dtype::kInt64, std::move(dims), std::move(bytes)));
}

// T decides how the bytes are produced: u8 spans are used as they are, wider types are converted
// to little-endian. The labels and the pattern only shape the error texts.
template <class T>
void CausalGraphBuilder::store_values(std::string_view name, std::vector<std::int64_t> dims, std::int32_t data_type,
                                      std::span<const T> values, std::string_view allocation_label,
                                      std::string_view differ_pattern, std::string_view offset_label) {
  if (first_error_) return;
  constexpr bool kRaw = std::is_same_v<T, std::uint8_t>;
  // A byte count, not an element count: three f32 values give 12, three u16 values give 6.
  const std::uint64_t n = values.size_bytes();
  // Asked before anything is written, so an initializer that is shared adds no bytes to the arena.
  auto alias = storage_.take_external_alias(name, data_type, dims);
  if (!alias) return record(std::move(alias).error());
  ExternalWeightArena& arena = storage_.arena();
  if (*alias) {
    // The shared range must hold exactly these bytes; the values are compared in the
    // little-endian form they would have been written in.
    std::span<const std::uint8_t> image;
    std::vector<std::uint8_t> owned;
    if constexpr (kRaw) {
      image = values;
    } else {
      // A failed allocation becomes a recorded error like the others, and the builder stays usable
      // for storage_result.
      if (!try_resize(owned, n)) return record(OnnxModelError::integer_range(std::string(allocation_label)));
      to_le_bytes(values, owned);
      image = owned;
    }
    bool equal = false;
    // A different length already means different contents, so the arena is read only when the
    // lengths agree. An alias of 16 bytes against 12 requested bytes ends in the error below.
    if (n == (*alias)->range.length) {
      auto same = arena.range_equals((*alias)->range.offset, image);
      if (!same) return record(std::move(same).error());
      equal = *same;
    }
    if (!equal) return record(OnnxModelError::invalid_model(format_message(differ_pattern, name)));
    // The alias's own record is reused, so the new initializer points at the range written
    // earlier.
    initializers_.push_back(std::move((*alias)->tensor));
    return;
  }
  // The offset is obtained before the append because the record must name where these bytes begin,
  // not where they end.
  auto offset = arena.reserve_range(n);
  if (!offset) return record(std::move(offset).error());
  Result<void, OnnxModelError> written;
  if constexpr (kRaw) {
    written = arena.append(values);
  } else {
    written = arena.append_generated(values);
  }
  if (!written) return record(std::move(written).error());
  // This test follows the append, so on refusal the bytes remain in the arena but no initializer
  // refers to them.
  if (*offset > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return record(OnnxModelError::integer_range(std::string(offset_label)));
  }
  initializers_.push_back(external_tensor(std::string(name), data_type, std::move(dims), *offset, n));
}

void CausalGraphBuilder::add_f32(std::string_view name, std::vector<std::int64_t> dims,
                                 std::span<const float> values) {
  store_values(name, std::move(dims), onnx_dtype::kFloat, values, "f32 alias comparison allocation",
               "shared external initializer {} values differ", "external initializer offset");
}

void CausalGraphBuilder::store_bytes(std::string_view name, std::vector<std::int64_t> dims, std::int32_t data_type,
                                     std::span<const std::uint8_t> bytes) {
  // The allocation label is empty because the u8 path compares the caller's span directly and
  // never allocates.
  store_values(name, std::move(dims), data_type, bytes, {}, "shared external initializer {} bytes differ",
               "external initializer offset");
}

void CausalGraphBuilder::add_le_values(std::string_view name, std::vector<std::int64_t> dims, std::int32_t data_type,
                                       std::span<const std::uint16_t> f16_bits) {
  // The data_type is recorded unchecked, so the caller must pass one that fits 16-bit elements.
  store_values(name, std::move(dims), data_type, f16_bits, "typed alias comparison allocation",
               "shared external initializer {} values differ", "typed external initializer range");
}

void CausalGraphBuilder::add_le_values(std::string_view name, std::vector<std::int64_t> dims, std::int32_t data_type,
                                       std::span<const std::uint32_t> values) {
  store_values(name, std::move(dims), data_type, values, "typed alias comparison allocation",
               "shared external initializer {} values differ", "typed external initializer range");
}

Result<void, OnnxModelError> CausalGraphBuilder::storage_result() const {
  // Returns a copy, so the error stays in place and later adding calls are still ignored.
  if (first_error_) return unexpected(*first_error_);
  return {};
}

void CausalGraphBuilder::record(OnnxModelError error) {
  if (!first_error_) first_error_ = std::move(error);
}

// Moves the recorded error out beside the nodes and initializers, which may be incomplete if it is
// set, so test first_error before using them. The builder is spent afterwards.
CausalGraphBuilder::Parts CausalGraphBuilder::into_parts() && {
  return Parts{std::move(nodes_), std::move(initializers_), std::move(storage_), std::move(first_error_)};
}

}  // namespace quarvel
