/*
 * Turns the attributes of a graph node into checked configuration values, with one builder for
 * each kind of kernel. A builder reads its attributes in a fixed order and returns at the first
 * that fails, so a node with several bad attributes reports just the first. Values are
 * range-checked while still signed 64-bit and cast to their unsigned or enum type only afterwards.
 */
#include "onnx/onnx_op/kernel_config.hpp"

namespace quarvel {
namespace {

using Kind = OnnxKernelError::Kind;

// Refuses an absent attribute but returns a present one whatever its sign or size; the range check
// belongs to the caller.
Result<std::int64_t, OnnxKernelError> required(const AttributeSource& attributes, const char* name) {
  const auto value = attributes.i64(name);
  if (!value) return unexpected(OnnxKernelError::of(Kind::MissingAttribute, name));
  return *value;
}

}  // namespace

Result<std::uint64_t, OnnxKernelError> usize_attribute(const AttributeSource& attributes, const char* name) {
  QV_ASSIGN_OR_RETURN(const std::int64_t value, required(attributes, name));
  // Must come before the cast: -1 would otherwise turn into 18446744073709551615 and pass as a
  // huge size.
  if (value <= 0) return unexpected(OnnxKernelError::of(Kind::NonPositiveAttribute, name, value));
  return static_cast<std::uint64_t>(value);
}

Result<TernaryKernelConfig, OnnxKernelError> kernel_config(const AttributeSource& attributes) {
  TernaryKernelConfig c;
  QV_ASSIGN_OR_RETURN(c.k, usize_attribute(attributes, "K"));
  QV_ASSIGN_OR_RETURN(const std::int64_t format, required(attributes, "format"));
  // The two codes are mapped by hand because they run opposite to the enum's own; a cast like the
  // one used for the codec below would swap the formats.
  if (format == 0) {
    c.format = TernaryFormat::Tq2_0;
  } else if (format == 1) {
    c.format = TernaryFormat::Tq1_0;
  } else {
    return unexpected(OnnxKernelError::of(Kind::UnknownFormat, format));
  }
  return c;
}

Result<DravV2KernelConfig, OnnxKernelError> drav_v2_kernel_config(const AttributeSource& attributes) {
  DravV2KernelConfig c;
  QV_ASSIGN_OR_RETURN(c.k, usize_attribute(attributes, "K"));
  QV_ASSIGN_OR_RETURN(c.rows, usize_attribute(attributes, "rows"));
  QV_ASSIGN_OR_RETURN(const std::int64_t codec, required(attributes, "codec"));
  // The codec is cast straight to the enum, so this range check is what keeps a code such as 3
  // from becoming a value without an enumerator.
  if (codec < 0 || codec > 2) return unexpected(OnnxKernelError::of(Kind::UnknownCodec, codec));
  c.codec = DravV2Codec(static_cast<DravV2Codec::Value>(codec));
  // An absent attribute leaves the default of 128 in place, while a present 0 is refused rather
  // than read as "use the default".
  if (const auto group = attributes.i64("scale_group_size")) {
    if (*group != 64 && *group != 128) return unexpected(OnnxKernelError::of(Kind::ScaleGroupSize, *group));
    c.scale_group_size = static_cast<std::uint64_t>(*group);
  }
  QV_ASSIGN_OR_RETURN(const std::int64_t terminal, required(attributes, "terminal_map_value"));
  // The largest accepted value is 4294967295; one more would be cut to 0 by the cast to 32 bits.
  if (terminal < 0 || terminal > 0xFFFFFFFFll) return unexpected(OnnxKernelError::of(Kind::TerminalMapValue));
  c.terminal_map_value = static_cast<std::uint32_t>(terminal);
  return c;
}

Result<KvAttentionConfig, OnnxKernelError> kv_attention_config(const AttributeSource& attributes) {
  KvAttentionConfig c;
  QV_ASSIGN_OR_RETURN(c.n_head, usize_attribute(attributes, "n_head"));
  QV_ASSIGN_OR_RETURN(c.n_kv_head, usize_attribute(attributes, "n_kv_head"));
  QV_ASSIGN_OR_RETURN(c.head_dim, usize_attribute(attributes, "head_dim"));
  // Zero is allowed here, unlike for the head attributes. When absent, the optional stays empty
  // and the kernel has no declared value to compare with the shapes.
  if (const auto past = attributes.i64("past_tokens")) {
    if (*past < 0) return unexpected(OnnxKernelError::of(Kind::AttributeRule, "past_tokens", "nonnegative", *past));
    c.past_tokens = static_cast<std::uint64_t>(*past);
  }
  return c;
}

Result<QwenDeltaNetGeometry, OnnxKernelError> deltanet_geometry_config(const AttributeSource& attributes) {
  QV_ASSIGN_OR_RETURN(const std::uint64_t kernel, usize_attribute(attributes, "conv_kernel_dim"));
  QV_ASSIGN_OR_RETURN(const std::uint64_t nk, usize_attribute(attributes, "num_key_heads"));
  QV_ASSIGN_OR_RETURN(const std::uint64_t nv, usize_attribute(attributes, "num_value_heads"));
  QV_ASSIGN_OR_RETURN(const std::uint64_t dk, usize_attribute(attributes, "key_head_dim"));
  QV_ASSIGN_OR_RETURN(const std::uint64_t dv, usize_attribute(attributes, "value_head_dim"));
  // Each value is already at least 1 here; the rules on how the five fit together are left to
  // create, whose error text is wrapped as a kernel error.
  auto geometry = QwenDeltaNetGeometry::create(kernel, nk, nv, dk, dv);
  if (!geometry) return unexpected(delta_geometry_error(geometry.error()));
  return *geometry;
}

OnnxKernelError delta_geometry_error(const QwenDeltaNetGeometryError& error) {
  return OnnxKernelError::of(Kind::Geometry, error.text());
}

}  // namespace quarvel
