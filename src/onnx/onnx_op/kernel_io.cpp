/*
 * Carries values between the ONNX Runtime context and the kernels, and checks tensor shapes for
 * them. A kernel first fetches an input, which yields a non-null value or an error, then reads
 * that value with the element type it expects, and writes its output last. Failures reported by
 * the runtime access layer keep their own text, while a value that is simply not supplied gets the
 * error described by MissingValue. The shape checks compare dimensions first and the element count
 * second.
 */
#include "onnx/onnx_op/kernel_io.hpp"

#include <algorithm>
#include <cstring>

#include "platform/checked.hpp"

namespace quarvel {
namespace {

using Kind = OnnxKernelError::Kind;

}  // namespace

// The arguments given must fit the placeholders in the message of each kind: index and name for
// the first two, the name alone for DravMissing, none for the rest. Index 1 with name k_cache
// gives "missing input 1 (k_cache)". A new kind whose message has placeholders needs its own case.
OnnxKernelError MissingValue::error() const {
  switch (kind) {
    case Kind::MissingInput:
    case Kind::MissingNamedOutput: return OnnxKernelError::of(kind, index, name);
    case Kind::DravMissing: return OnnxKernelError::of(kind, name);
    default: return OnnxKernelError::of(kind);
  }
}

Result<const OrtValue*, OnnxKernelError> fetch_input(const ort::KernelContext& context, std::size_t index,
                                                     const MissingValue& missing) {
  auto value = context.input(index);
  // A failed call and a null value are different outcomes: the first passes on the runtime's
  // message, the second means the call worked but the node has no such input.
  if (!value) return unexpected(OnnxKernelError::from(value.error()));
  if (*value == nullptr) return unexpected(missing.error());
  return *value;
}

Result<ort::InputTensor, OnnxKernelError> read_input_raw(const ort::KernelContext& context, const OrtValue* value,
                                                         ONNXTensorElementDataType type) {
  auto tensor = context.tensor(value, type);
  if (!tensor) return unexpected(OnnxKernelError::from(tensor.error()));
  return std::move(*tensor);
}

Result<ort::InputTensor, OnnxKernelError> read_flat_input_raw(const ort::KernelContext& context, const OrtValue* value,
                                                              ONNXTensorElementDataType type,
                                                              const std::optional<ort::ConstantInput>& known) {
  auto tensor = context.flat_tensor(value, type, known);
  if (!tensor) return unexpected(OnnxKernelError::from(tensor.error()));
  return std::move(*tensor);
}

Result<void, OnnxKernelError> write_output(const ort::KernelContext& context, std::size_t index,
                                           std::span<const std::int64_t> shape, std::span<const float> values,
                                           const MissingValue& missing) {
  // The runtime sizes the output from the shape alone; values of another count would be
  // copied past its end, so such a pairing (a fault of ours) is refused before the request.
  const auto elements = checked_product(shape);
  // Refuses a product that cannot be computed as well as one that differs: shape [2, 3] needs
  // exactly 6 values, so 5 or 7 stop here.
  if (!elements || *elements != values.size()) {
    return unexpected(OnnxKernelError::of(Kind::Internal, "an output request",
                                          format_message("{} values do not fill shape {}", values.size(),
                                                         OnnxKernelError::shape_text(shape))));
  }
  auto out = context.output(index, shape);
  if (!out) return unexpected(OnnxKernelError::from(out.error()));
  // The request can succeed and still yield no value, which is reported as the caller's missing
  // output.
  if (out->value == nullptr) return unexpected(missing.error());
  // memcpy needs valid pointers even for a length of zero, so an empty result skips the copy.
  if (!values.empty() && out->data != nullptr) std::memcpy(out->data, values.data(), values.size_bytes());
  return {};
}

std::vector<std::int64_t> signed_shape(std::initializer_list<std::uint64_t> dims) {
  std::vector<std::int64_t> out;
  for (const std::uint64_t d : dims) out.push_back(static_cast<std::int64_t>(d));
  return out;
}

// Appends one dimension to a copy of the prefix: [5, 7] with last 16 gives [5, 7, 16].
std::vector<std::int64_t> signed_shape(std::span<const std::int64_t> prefix, std::uint64_t last) {
  std::vector<std::int64_t> out(prefix.begin(), prefix.end());
  out.push_back(static_cast<std::int64_t>(last));
  return out;
}

Result<const OrtValue*, OnnxKernelError> required_input(const ort::KernelContext& context, std::size_t index) {
  // The name lookup has no bounds check, so index must be below 11, the number of names in the
  // table.
  return fetch_input(context, index, {Kind::MissingInput, index, kDeltaNetInputNames[index]});
}

// Valid for indexes 0 to 2, since the name table is read without a bounds check.
MissingValue missing_output(std::size_t index) { return {Kind::MissingNamedOutput, index, kDeltaNetOutputNames[index]}; }

Result<void, OnnxKernelError> require_matrix(std::span<const std::int64_t> shape, std::uint64_t elements,
                                             std::uint64_t rows, std::uint64_t cols, std::string_view name) {
  // The rank test must stay first so that both dimensions exist when read, and the sign tests must
  // precede the casts so that a negative dimension cannot match a huge unsigned one.
  if (shape.size() != 2 || shape[0] < 0 || shape[1] < 0 || static_cast<std::uint64_t>(shape[0]) != rows ||
      static_cast<std::uint64_t>(shape[1]) != cols) {
    return unexpected(OnnxKernelError::of(Kind::DeltaMatrixShape, name, OnnxKernelError::shape_text(shape), rows, cols));
  }
  // Matching dimensions can still have a product beyond 64 bits: 2^32 by 2^32 would wrap to 0 and
  // agree with an empty tensor, so overflow is an error of its own.
  const auto expected = checked_mul(rows, cols);
  if (!expected) return unexpected(OnnxKernelError::of(Kind::DeltaLengthOverflow));
  if (elements != *expected) return unexpected(OnnxKernelError::of(Kind::DeltaElements, name, elements, *expected));
  return {};
}

Result<void, OnnxKernelError> require_shaped(std::span<const std::int64_t> shape, std::uint64_t elements,
                                             std::span<const std::uint64_t> expected, std::string_view name) {
  // Comparing the ranks first keeps std::equal inside expected, because only the range of shape is
  // given an end.
  const bool same = shape.size() == expected.size() &&
                    std::equal(shape.begin(), shape.end(), expected.begin(), [](std::int64_t d, std::uint64_t e) {
                      return d >= 0 && static_cast<std::uint64_t>(d) == e;
                    });
  if (!same) {
    return unexpected(OnnxKernelError::of(Kind::DeltaShape, name, OnnxKernelError::shape_text(shape),
                                          OnnxKernelError::shape_text(expected)));
  }
  // The count is checked apart from the dimensions, so expected [2, 3, 4] also requires 24
  // elements to be present.
  const auto product = checked_product(expected);
  if (!product) return unexpected(OnnxKernelError::of(Kind::DeltaLengthOverflow));
  if (elements != *product) return unexpected(OnnxKernelError::of(Kind::DeltaElements, name, elements, *product));
  return {};
}

}  // namespace quarvel
