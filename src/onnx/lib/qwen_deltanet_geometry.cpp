/*
 * Checks a mixer's five dimensions and derives the widths and state lengths that follow from them.
 * Both entry points share one path: create() runs dimensions() for its checks alone, and a caller
 * that needs the widths calls dimensions() itself. Each failure carries only a kind, which selects
 * its fixed message.
 */
#include "onnx/lib/qwen_deltanet_geometry.hpp"

#include "platform/checked.hpp"
#include "platform/message_table.hpp"

namespace quarvel {
namespace {

// Rows are in the order of the Kind enumerators, since the kind selects the row.
constexpr std::string_view kGeometryMessages[] = {
    "DeltaNet geometry dimensions must be nonzero",
    "DeltaNet num_value_heads must be divisible by num_key_heads",
    "DeltaNet key width overflow",
    "DeltaNet value width overflow",
    "DeltaNet convolution width overflow",
    "DeltaNet convolution state overflow",
    "DeltaNet recurrent state overflow",
};
static_assert(message_table_covers<QwenDeltaNetGeometryError::Kind>(kGeometryMessages));

using Kind = QwenDeltaNetGeometryError::Kind;

// Gives an overflowed checked operation the kind of the quantity being computed; a present value
// passes through unchanged.
Result<std::uint64_t, QwenDeltaNetGeometryError> or_fail(std::optional<std::uint64_t> v, Kind kind) {
  if (!v) return unexpected(QwenDeltaNetGeometryError{kind});
  return *v;
}

}  // namespace

std::string_view QwenDeltaNetGeometryError::text() const { return message_row(kGeometryMessages, kind); }

// The braces fill the fields by position, so the parameters must keep the order in which the
// struct declares them.
Result<QwenDeltaNetGeometry, QwenDeltaNetGeometryError> QwenDeltaNetGeometry::create(
    std::uint64_t conv_kernel_dim, std::uint64_t num_key_heads, std::uint64_t num_value_heads,
    std::uint64_t key_head_dim, std::uint64_t value_head_dim) {
  const QwenDeltaNetGeometry g{conv_kernel_dim, num_key_heads, num_value_heads, key_head_dim, value_head_dim};
  QV_TRY(g.dimensions());
  return g;
}

// For kernel 4, 2 key heads, 4 value heads, key size 8 and value size 16, the key width is 16, the
// value width 64, the convolution width 2 × 16 + 64 = 96, its state 96 × 4 = 384 and the recurrent
// state 4 × 8 × 16 = 512.
Result<QwenDeltaNetDimensions, QwenDeltaNetGeometryError> QwenDeltaNetGeometry::dimensions() const {
  if (conv_kernel_dim == 0 || num_key_heads == 0 || num_value_heads == 0 || key_head_dim == 0 ||
      value_head_dim == 0) {
    return unexpected(QwenDeltaNetGeometryError{Kind::ZeroDimension});
  }
  // Must follow the zero test, because a remainder by zero key heads is undefined.
  if (num_value_heads % num_key_heads != 0) return unexpected(QwenDeltaNetGeometryError{Kind::HeadGrouping});
  QwenDeltaNetDimensions d;
  QV_ASSIGN_OR_RETURN(d.key_width, or_fail(checked_mul(num_key_heads, key_head_dim), Kind::KeyWidth));
  QV_ASSIGN_OR_RETURN(d.value_width, or_fail(checked_mul(num_value_heads, value_head_dim), Kind::ValueWidth));
  QV_ASSIGN_OR_RETURN(const std::uint64_t doubled, or_fail(checked_mul(d.key_width, 2u), Kind::ConvWidth));
  QV_ASSIGN_OR_RETURN(d.conv_width, or_fail(checked_add(doubled, d.value_width), Kind::ConvWidth));
  QV_ASSIGN_OR_RETURN(d.conv_state_len, or_fail(checked_mul(d.conv_width, conv_kernel_dim), Kind::ConvState));
  // Either of the two multiplications may overflow, and both report the recurrent state.
  QV_ASSIGN_OR_RETURN(const std::uint64_t per_head, or_fail(checked_mul(num_value_heads, key_head_dim),
                                                            Kind::RecurrentState));
  QV_ASSIGN_OR_RETURN(d.recurrent_state_len, or_fail(checked_mul(per_head, value_head_dim), Kind::RecurrentState));
  return d;
}

}  // namespace quarvel
