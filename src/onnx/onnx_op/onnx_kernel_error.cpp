/*
 * Holds the message texts of the kernel errors and prints shapes for them. OnnxKernelError::of
 * looks up the pattern of a kind here and fills it in at once, so an error carries finished text
 * from then on. Callers turn shapes into text before passing them as arguments.
 */
#include "onnx/onnx_op/onnx_kernel_error.hpp"

#include <iterator>

#include <fmt/format.h>

#include "platform/message_table.hpp"

namespace quarvel {
namespace {

// Rows stand in the order of the Kind enumerators, so a new kind needs its row at the same
// position. The placeholders of a row must agree in number and order with the arguments given to
// of: KvCacheShort takes Nk, then Nq.
constexpr std::string_view kKernelMessages[] = {
    "{}",
    "quarvel-onnx: missing i64 attribute `{}`",
    "quarvel-onnx: attribute `{}` must be positive, got {}",
    "quarvel-onnx: unknown format code {} (expected 0=TQ2_0, 1=TQ1_0)",
    "quarvel-onnx: unknown DRAV V2 codec {}",
    "quarvel-onnx: unsupported DRAV V2 scale_group_size {}",
    "quarvel-onnx: terminal_map_value must fit unsigned 32 bits",
    "quarvel-onnx: attribute `{}` must be {}, got {}",
    "quarvel-onnx: {}",
    "quarvel-onnx: missing input {} ({})",
    "quarvel-onnx: missing output {} ({})",
    "quarvel-onnx: missing output 0",
    "quarvel-onnx: activation must be 2-D [M, K], got shape {}",
    "quarvel-onnx: activation M must be nonnegative, got {}",
    "quarvel-onnx: activation K {} does not match attribute K {}",
    "quarvel-onnx: token dimension {} must be nonnegative, got {}",
    "quarvel-onnx: KV attention requires rank-3 Q/K/V, got {}, {}, {}",
    "quarvel-onnx: Q tail {} does not match {}",
    "quarvel-onnx: K/V shapes {}/{} do not match cache tail {}",
    "quarvel-onnx: negative query token count",
    "quarvel-onnx: negative KV cache token count",
    "quarvel-onnx: cache token count {} is smaller than query count {}",
    "quarvel-onnx: inferred past {} differs from declared past {}",
    "quarvel-onnx: missing DRAV V2 {}",
    "quarvel-onnx: DRAV V2 activation must be [M, {}], got {}",
    "quarvel-onnx: DRAV V2 activation M must be nonnegative",
    "quarvel-onnx: DRAV V2 token dimension {} must be nonnegative",
    "quarvel-onnx: DeltaNet {} shape {} must be [{}, {}]",
    "quarvel-onnx: DeltaNet input length overflow",
    "quarvel-onnx: DeltaNet {} has {} elements, expected {}",
    "quarvel-onnx: DeltaNet {} shape {} must be {}",
    "quarvel-onnx: DeltaNet epsilon must be scalar, got shape {}",
    "quarvel-onnx: DeltaNet RMSNorm epsilon must be finite and positive",
    "quarvel-onnx: DeltaNet {} shape {} must be [tokens, {}]",
    "quarvel-onnx: DeltaNet {} token count must be nonnegative",
    "quarvel-onnx: DeltaNet token count must be positive",
    "quarvel-onnx: DeltaNet preserved parameters must be finite",
    "quarvel-onnx: {} failed inside the kernel: {}",
};
static_assert(message_table_covers<OnnxKernelError::Kind>(kKernelMessages));

}  // namespace

std::string_view OnnxKernelError::pattern(Kind kind) { return message_row(kKernelMessages, kind); }

namespace {

// One template serves both the signed dimensions received from the runtime and the unsigned ones a
// kernel expects, so the two look alike within a message.
template <class T>
std::string bracketed(std::span<const T> shape) {
  fmt::memory_buffer out;
  fmt::format_to(std::back_inserter(out), "[");
  // The separator goes before each dimension but the first, so {2, 3} gives "[2, 3]" and an empty
  // shape gives "[]". A negative dimension keeps its sign, which lets the message show what was
  // wrong.
  for (std::size_t i = 0; i < shape.size(); ++i) fmt::format_to(std::back_inserter(out), "{}{}", i ? ", " : "", shape[i]);
  fmt::format_to(std::back_inserter(out), "]");
  return fmt::to_string(out);
}

}  // namespace

// Two overloads are needed because some messages, such as KvQueryTail, print a signed tail beside
// an unsigned expected one.
std::string OnnxKernelError::shape_text(std::span<const std::int64_t> shape) { return bracketed(shape); }
std::string OnnxKernelError::shape_text(std::span<const std::uint64_t> shape) { return bracketed(shape); }

}  // namespace quarvel
