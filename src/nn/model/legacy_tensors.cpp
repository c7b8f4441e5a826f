/*
 * Turns named tensors of a parsed GGUF file into what the model computes with: float vectors and
 * ternary projections. load_projection and load_vector look a name up with find_tensor, cut its
 * bytes out of the file with payload, and branch on the ggml type. I2_S and TQ tensors are
 * unpacked into one trit per weight and handed to TernaryLinear together with the backend, while
 * Q2_0 blocks are checked and kept packed in a copy of their own. Extent products and file offsets
 * go through checked arithmetic, and failures come back as NnError values.
 */
#include "nn/model/legacy_tensors.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>

#include "format/row_codecs.hpp"
#include "nn/layers/ternary_linear.hpp"
#include "nn/zeroed_values.hpp"
#include "platform/alloc.hpp"
#include "platform/checked.hpp"
#include "platform/endian.hpp"
#include "platform/half.hpp"
#include "platform/text.hpp"

namespace quarvel {
namespace {

// Followed by the full tensor name, e.g. quarvel.i2s_scale.blk.3.attn_q.weight. The lookups are
// made for Q2_0 tensors and for TQ1_0 or TQ2_0 tensors with one uniform scale.
constexpr std::string_view kScaleKeyPrefix = "quarvel.i2s_scale.";
// Arguments in order: tensor name, the row's first non-zero block scale, the scale that differs
// from it, row index, block index.
constexpr std::string_view kNonUniform =
    "{}: non-uniform block scales ({} vs {} within row {} block {}) — not a pure ternary row; refusing to "
    "mis-scale it through the ternary path";
// Arguments in order: tensor name, the override as stored, the override rounded through f16, the
// scale the file's blocks carry.
constexpr std::string_view kStaleScale =
    "{}: quarvel.i2s_scale metadata ({}, f16 {}) disagrees with the file's block scale ({}) — stale metadata "
    "from a different tensor generation; delete the key or re-run `quarvel repack` from the source file";

// Wording borrowed from GgufError, so an overflowing I2_S extent product reads like that error
// kind.
std::string count_overflow_text() { return GgufError{GgufError::Kind::CountOverflow}.message(); }

// The wording of a failed tensor buffer. A count above what the file's bytes can back is
// refused as the allocation it would size, before anything is allocated.
constexpr std::string_view kAllocValues = "allocate {} for {} values";

// How many rows of K columns a file of `file_len` bytes can back. A row with columns takes
// payload bytes, which the payload checks bound before any row is sized; a row of zero
// width takes none, so a file may declare any number of them: it gets at most one per byte
// of the file, which keeps their row scales in proportion to it.
std::uint64_t row_limit(std::uint64_t k, std::uint64_t file_len) { return k == 0 ? file_len : kU64Max; }

// Reinterprets the bit pattern, no numeric conversion: the bytes 00 00 80 3f give 1.0f.
float le_f32(const std::uint8_t* p) { return std::bit_cast<float>(load_le<std::uint32_t>(p)); }

// True for -0.0 as well and false for NaN, so a NaN scale is not taken for an empty block.
bool is_zero(float x) { return x == 0.0f; }

// Q2_0 blocks are kept as they are; they are checked here so the product never meets a
// reserved code, a non-finite scale or a scale that disagrees with the override.
Result<Projection, NnError> load_q2(const GgufFile& file, std::span<const std::uint8_t> bytes, const TensorInfo& t) {
  // load_projection branches here before its own shape checks, so the two-extent rule is repeated.
  if (t.dims.size() != 2) return unexpected(NnError::shape_mismatch(2, t.dims.size()));
  const std::uint64_t k = t.dims[0];
  const std::uint64_t n = t.dims[1];
  QV_ASSIGN_OR_RETURN(const auto raw, payload(file.data_offset, bytes, t));
  // The projection shares ownership of this copy, so it does not depend on the caller keeping the
  // file bytes alive. The size is bounded by the file, because payload has already checked the
  // range.
  auto copied = try_allocate([&] { return std::make_shared<std::vector<std::uint8_t>>(raw.begin(), raw.end()); });
  if (!copied) {
    return unexpected(
        NnError::allocation(format_message("allocate Q2_0 payload for {} bytes", raw.size()), copied.error()));
  }
  const std::shared_ptr<std::vector<std::uint8_t>> shared = std::move(*copied);
  QV_ASSIGN_OR_RETURN(const auto override_scale, exact_scale_metadata(file.metadata, t.name));
  // Rows must be whole blocks and neither extent may be zero: with 64 values a block, K = 100 is
  // refused, since 100 % 64 = 36.
  if (k == 0 || k % kQ2BlockValues != 0 || n == 0) return unexpected(NnError::shape_mismatch(kQ2BlockValues, k));
  // N × 2 × (K/8 + K/64) = N × (K/64) × 18.
  const std::uint64_t expected = product_or_max(product_or_max(n, 2), k / 8 + k / 64);
  // For K = 128 and N = 3 this asks for 3 × 2 × (16 + 2) = 108 bytes, which is six blocks of 18.
  // The match is exact, so the walk below ends on the last byte.
  if (shared->size() != expected) return unexpected(NnError::shape_mismatch(expected, shared->size()));
  std::uint16_t rounded_bits = 0;
  if (override_scale) {
    // All eight exponent bits set means infinity or NaN, refused before the value is rounded for
    // the block comparison.
    if ((std::bit_cast<std::uint32_t>(*override_scale) & 0x7f800000u) == 0x7f800000u) {
      return unexpected(NnError::backend("Q2_0 uniform scale override is non-finite"));
    }
    // Blocks store their scale as f16, so the override is compared in that precision, bit for bit.
    rounded_bits = f32_to_f16_bits(*override_scale);
  }
  const std::uint8_t* p = shared->data();
  const std::uint64_t blocks = shared->size() / kQ2BlockBytes;
  for (std::uint64_t i = 0; i < blocks; ++i, p += kQ2BlockBytes) {
    // Bytes 0 and 1 hold the block's f16 scale; the codes start at byte 2, four to a byte.
    for (std::size_t j = 2; j < kQ2BlockBytes; ++j) {
      // The shift brings each pair's high bit onto its low bit, and 0x55 keeps only the low
      // positions. 0x0c contains a code of 3: 0x0c & 0x06 = 0x04, refused. 0x06 holds codes 2 and
      // 1: 0x06 & 0x03 = 0x02, two neighbouring bits from different pairs, which the mask drops.
      const std::uint8_t b = p[j];
      // A code of 3 has both bits of its pair set.
      if (((b & (b >> 1)) & 0x55u) != 0) {
        return unexpected(NnError::backend(
            format_message("Q2_0 block {}: {}", i, FormatError::decoded_out_of_range(2).message())));
      }
    }
    const std::uint16_t bits = load_le<std::uint16_t>(p);
    if (!f16_bits_is_finite(bits)) {
      return unexpected(NnError::backend(format_message("Q2_0 block {} has non-finite scale bits 0x{:04x}", i, bits)));
    }
    // Masking off the sign lets a block of scale +0 or -0 pass under any override. Other blocks
    // must carry exactly the rounded bits, sign included.
    if (override_scale && (bits & 0x7fffu) != 0 && bits != rounded_bits) {
      return unexpected(NnError::backend(format_message("Q2_0 block {} scale {} disagrees with rounded uniform override {}",
                                                        i, display_f32(f16_bits_to_f32(bits)),
                                                        display_f32(f16_bits_to_f32(rounded_bits)))));
    }
  }
  // The override is passed on unrounded, or empty when the key is absent.
  return Projection(Q2Linear{override_scale, std::move(shared), n, k});
}

// Unpacks the whole tensor in one call into count = n × k trits, with a single scale shared by all
// rows.
Result<Projection, NnError> load_i2s(std::span<const std::uint8_t> raw, const TernaryBackend& backend,
                                     std::uint64_t n, std::uint64_t k, std::uint64_t count, std::uint64_t file_len) {
  QV_ASSIGN_OR_RETURN(auto trits, zeroed_values<Trit>(count, kAllocValues, "I2_S trits"));
  auto scale = unpack_i2s_tensor(raw, count, trits);
  if (!scale) return unexpected(NnError::backend(scale.error().message()));
  // Matters for k = 0: count is then 0 and payload asks for only 32 bytes, so nothing earlier
  // limits n.
  if (n > row_limit(k, file_len)) {
    return unexpected(TernaryLinear::row_scales_unavailable(n, AllocFailure::CapacityOverflow));
  }
  QV_ASSIGN_OR_RETURN(auto linear, TernaryLinear::create(backend, trits, n, k, *scale));
  return Projection(std::move(linear));
}

// Decodes row by row, reduces each row's block scales to one, then picks the form: one scale for
// the tensor when the non-zero rows agree, otherwise one per row. Block scales that differ within
// a row fit neither form and are refused.
Result<Projection, NnError> load_tq(const GgufFile& file, std::span<const std::uint8_t> raw,
                                    const TernaryBackend& backend, const TensorInfo& t, std::uint64_t n,
                                    std::uint64_t k, std::uint64_t count, std::uint64_t file_len) {
  const bool tq1 = t.ggml_type == kGgmlTq1_0;
  const std::uint64_t blocks = ternary_row_blocks(k);
  // Row stride in the file: each row starts on a block boundary.
  QV_ASSIGN_OR_RETURN(const auto row_bytes,
                      checked_product(blocks, tq1 ? kTq1_0BlockBytes : kTq2_0BlockBytes,
                                      format_message("{}: row bytes", t.name)));
  QV_ASSIGN_OR_RETURN(const auto needed, checked_product(n, row_bytes, format_message("{}: payload rows", t.name)));
  // A longer payload is accepted and its tail is not read; a shorter one would make the row slices
  // below run past the end.
  if (raw.size() < needed) {
    return unexpected(NnError::backend(format_message("{}: payload {} B < {} rows × {} B", t.name, raw.size(), n, row_bytes)));
  }
  QV_ASSIGN_OR_RETURN(auto trits, zeroed_values<Trit>(count, kAllocValues, "ternary trits"));
  // One row's block scales, decoded row by row: without rows there is nothing to decode.
  QV_ASSIGN_OR_RETURN(auto scales,
                      zeroed_values<std::uint16_t>(n == 0 ? 0 : blocks, kAllocValues, "ternary block scales"));
  // With k = 0 the payload check above asks for 0 bytes whatever n is, so this buffer is capped at
  // one row per file byte instead.
  QV_ASSIGN_OR_RETURN(auto row_scales,
                      zeroed_values<float>(n, kAllocValues, "ternary row scales", row_limit(k, file_len)));

  for (std::uint64_t r = 0; r < n; ++r) {
    // r < n, while n × row_bytes <= raw.size() and n × k = count were settled before the loop, so
    // both slices stay inside raw and trits.
    QV_ASSIGN_OR_RETURN(const auto byte_at, checked_product(r, row_bytes, "tensor row offset"));
    if (!checked_add(byte_at, row_bytes)) {
      return unexpected(NnError::backend(format_message("{}: row range overflows usize", t.name)));
    }
    QV_ASSIGN_OR_RETURN(const auto trit_at, checked_product(r, k, "tensor trit offset"));
    if (!checked_add(trit_at, k)) {
      return unexpected(NnError::backend(format_message("{}: trit range overflows usize", t.name)));
    }
    const auto row = raw.subspan(byte_at, row_bytes);
    const auto out = std::span<Trit>(trits).subspan(trit_at, k);
    // The scales buffer is reused for each row, so the row's scale has to be worked out before the
    // next pass.
    const auto decoded = tq1 ? unpack_tq1_0_row(row, out, scales) : unpack_tq2_0_row(row, out, scales);
    if (!decoded) return unexpected(NnError::backend(decoded.error().message()));

    // Stays empty until a non-zero block is met, so leading zero blocks do not fix the row's scale
    // at 0.
    std::optional<float> row_scale;
    for (std::uint64_t b = 0; b < blocks; ++b) {
      const float s = f16_bits_to_f32(scales[b]);
      // A block of scale 0 contributes nothing, whatever its trits say. They are cleared because
      // the row ends up with one shared scale, which would otherwise give them weight. If blocks
      // hold 256 trits and k = 300, block 1 clears indices 256 to 299.
      if (is_zero(s)) {
        const std::uint64_t lo = b * kTernaryBlockTrits;
        const std::uint64_t hi = std::min<std::uint64_t>(lo + kTernaryBlockTrits, k);
        std::fill(out.begin() + lo, out.begin() + hi, Trit{0});
      } else if (!row_scale) {
        row_scale = s;
      } else if (!(s == *row_scale)) {
        // Block scales 0, 0.5, 0.5 give a row scale of 0.5; 0.5, 0.25 end here. The test is
        // written as !(a == b) so that a NaN compared here counts as a mismatch too.
        return unexpected(NnError::backend(
            format_message(kNonUniform, t.name, display_f32(*row_scale), display_f32(s), r, b)));
      }
    }
    // A row whose blocks are all zero gets 0, which the passes below treat as having no scale of
    // its own.
    row_scales[r] = row_scale.value_or(0.0f);
  }

  // Rows of scale 0 hold only zero trits; the first non-zero row scale decides uniformity.
  std::optional<float> uniform;
  // Row scales 0.5, 0, 0.5 count as uniform; 0.5, 0, 0.25 do not. This turns false only after
  // uniform has been set, which the dereference in the per-row case relies on.
  bool is_uniform = true;
  for (const float s : row_scales) {
    if (is_zero(s)) continue;
    if (!uniform) {
      uniform = s;
    } else if (!(s == *uniform)) {
      is_uniform = false;
    }
  }
  if (is_uniform) {
    // Read only for a uniform tensor; with per-row scales the key is not consulted.
    QV_ASSIGN_OR_RETURN(const auto override_scale, exact_scale_metadata(file.metadata, t.name));
    float scale = uniform.value_or(0.0f);
    if (override_scale) {
      // The blocks can hold only f16, so the override is rounded for the comparison and then used
      // unrounded, which keeps its f32 precision. For example 0.1 rounds to 0.0999755859375;
      // blocks carrying that value agree with the key, and the scale becomes 0.1. When all rows
      // are zero there is nothing to compare, and the override is taken as it stands.
      const float rounded = f32_round_through_f16(*override_scale);
      if (uniform && !(*uniform == rounded)) {
        return unexpected(NnError::backend(format_message(kStaleScale, t.name, display_f32(*override_scale),
                                                          display_f32(rounded), display_f32(*uniform))));
      }
      scale = *override_scale;
    }
    QV_ASSIGN_OR_RETURN(auto linear, TernaryLinear::create(backend, trits, n, k, scale));
    return Projection(std::move(linear));
  }
  // Zero rows hold only zero trits, so lending them another row's scale changes no product: 0.5,
  // 0, 0.25 becomes 0.5, 0.5, 0.25.
  for (float& s : row_scales) {
    if (is_zero(s)) s = *uniform;
  }
  QV_ASSIGN_OR_RETURN(auto linear, TernaryLinear::with_row_scales(backend, trits, n, k, std::move(row_scales)));
  return Projection(std::move(linear));
}

}  // namespace

std::string_view NameSchema::suffix(LayerSlot slot) {
  switch (slot) {
    case LayerSlot::AttnNorm: return "attn_norm.weight";
    case LayerSlot::Q: return "attn_q.weight";
    case LayerSlot::K: return "attn_k.weight";
    case LayerSlot::V: return "attn_v.weight";
    case LayerSlot::O: return "attn_output.weight";
    case LayerSlot::AttnSubNorm: return "attn_sub_norm.weight";
    case LayerSlot::FfnNorm: return "ffn_norm.weight";
    case LayerSlot::Gate: return "ffn_gate.weight";
    case LayerSlot::Up: return "ffn_up.weight";
    case LayerSlot::Down: return "ffn_down.weight";
    case LayerSlot::FfnSubNorm: return "ffn_sub_norm.weight";
    case LayerSlot::QBias: return "attn_q.bias";
    case LayerSlot::KBias: return "attn_k.bias";
    case LayerSlot::VBias: return "attn_v.bias";
    case LayerSlot::QNorm: return "attn_q_norm.weight";
    case LayerSlot::KNorm: return "attn_k_norm.weight";
  }
  // Reached only for a value that is no enumerator; layer would then build a name ending in a dot,
  // such as "blk.3.".
  return {};
}

std::string NameSchema::layer(std::uint64_t layer, LayerSlot slot) {
  return format_message("blk.{}.{}", layer, suffix(slot));
}

// Scans the list on each call. The pointer refers into file.tensors, so it is valid only while
// that list lives unchanged.
const TensorInfo* find_tensor(const GgufFile& file, std::string_view name) {
  for (const auto& t : file.tensors) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

Result<std::uint64_t, NnError> checked_product(std::uint64_t a, std::uint64_t b, std::string_view label) {
  const auto out = checked_mul(a, b);
  if (!out) return unexpected(NnError::backend(format_message("{} element count overflows usize", label)));
  return *out;
}

// Returns a view, not a copy, so it must not outlive the file bytes.
Result<std::span<const std::uint8_t>, NnError> payload(std::uint64_t data_offset, std::span<const std::uint8_t> bytes,
                                                       const TensorInfo& tensor) {
  const auto start = checked_add(data_offset, tensor.offset);
  if (!start) return unexpected(NnError::backend(format_message("{}: payload offset overflows u64", tensor.name)));
  std::uint64_t size = tensor.n_bytes;
  // A 64 × 4 tensor has 256 elements and takes 256 / 4 + 32 = 96 bytes. Only the product needs an
  // overflow check: a quarter of a 64-bit count leaves room for the 32.
  if (tensor.ggml_type == kGgmlI2s) {
    std::uint64_t elements = 1;
    for (const auto d : tensor.dims) {
      const auto next = checked_mul(elements, d);
      if (!next) return unexpected(NnError::backend(count_overflow_text()));
      elements = *next;
    }
    size = elements / 4 + 32;
  }
  const auto end = checked_add(*start, size);
  if (!end) return unexpected(NnError::backend(format_message("{}: payload range overflows usize", tensor.name)));
  // Neither sum wrapped, so this one comparison bounds start and size as well, and the casts to
  // size_t below lose nothing.
  if (*end > bytes.size()) return unexpected(NnError::missing_tensor(format_message("{} (payload out of bounds)", tensor.name)));
  return bytes.subspan(static_cast<std::size_t>(*start), static_cast<std::size_t>(size));
}

Result<std::optional<float>, NnError> exact_scale_metadata(const GgufMetadataMap& metadata, std::string_view name) {
  std::string key(kScaleKeyPrefix);
  key += name;
  const auto it = metadata.find(key);
  if (it == metadata.end()) return std::optional<float>();
  // The kind must match exactly: a number stored as another type is refused, not converted.
  const auto* x = std::get_if<float>(&it->second.v);
  if (x == nullptr) return unexpected(NnError::backend(format_message("{} must be an F32 GGUF metadata value", key)));
  return std::optional<float>(*x);
}

// The count of values comes from the payload's byte size, not from the extents. A caller that
// depends on the shape passes expected or checks the extents itself, as ModelWeights::load does
// for the token table.
Result<std::vector<float>, NnError> load_vector(const GgufFile& file, std::span<const std::uint8_t> bytes,
                                                std::string_view name, std::optional<std::uint64_t> expected) {
  const TensorInfo* t = find_tensor(file, name);
  if (t == nullptr) return unexpected(NnError::missing_tensor(std::string(name)));
  QV_ASSIGN_OR_RETURN(const auto raw, payload(file.data_offset, bytes, *t));
  std::vector<float> values;
  if (t->ggml_type == kGgmlF32) {
    QV_ASSIGN_OR_RETURN(values, zeroed_values<float>(raw.size() / 4, kAllocValues, "tensor vector"));
    // Four bytes a value: value 3 is read from bytes 12 to 15.
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = le_f32(raw.data() + 4 * i);
  } else if (t->ggml_type == kGgmlF16) {
    QV_ASSIGN_OR_RETURN(values, zeroed_values<float>(raw.size() / 2, kAllocValues, "tensor vector"));
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = f16_bits_to_f32(load_le<std::uint16_t>(raw.data() + 2 * i));
  } else {
    return unexpected(NnError::unsupported_ggml_type(t->ggml_type));
  }
  if (expected && values.size() != *expected) return unexpected(NnError::shape_mismatch(*expected, values.size()));
  return values;
}

Result<Projection, NnError> load_projection(const GgufFile& file, std::span<const std::uint8_t> bytes,
                                            const TernaryBackend& backend, std::string_view name) {
  const TensorInfo* t = find_tensor(file, name);
  if (t == nullptr) return unexpected(NnError::missing_tensor(std::string(name)));
  // Taken before the shared checks because load_q2 makes its own and needs no backend.
  if (t->ggml_type == kGgmlQ2_0) return load_q2(file, bytes, *t);
  if (t->dims.size() != 2) return unexpected(NnError::shape_mismatch(2, t->dims.size()));
  const std::uint64_t k = t->dims[0];
  const std::uint64_t n = t->dims[1];
  // Settled first, since the loaders size and index their trit buffers by n × k.
  QV_ASSIGN_OR_RETURN(const auto count, checked_product(n, k, format_message("{}: tensor shape", t->name)));
  QV_ASSIGN_OR_RETURN(const auto raw, payload(file.data_offset, bytes, *t));
  switch (t->ggml_type) {
    case kGgmlI2s: return load_i2s(raw, backend, n, k, count, bytes.size());
    case kGgmlTq1_0:
    case kGgmlTq2_0: return load_tq(file, raw, backend, *t, n, k, count, bytes.size());
    // Reached only after payload succeeded, so an unsupported tensor lying outside the file
    // reports its range, not its type.
    default: return unexpected(NnError::unsupported_ggml_type(t->ggml_type));
  }
}

}  // namespace quarvel
