/*
 * Reads fixed-width fields from a borrowed record body. Every read goes through take, which alone
 * checks the bounds and moves the position; the typed reads only interpret the bytes it returns.
 * Callers must therefore read fields in the order the record stores them.
 */
#include "store/qwen36_workspace/qwen36_record_cursor.hpp"

#include <algorithm>

#include "platform/checked.hpp"
#include "platform/endian.hpp"

namespace quarvel {

Result<std::span<const std::uint8_t>, Qwen36TensorWorkError> Qwen36RecordCursor::take(std::uint64_t n) {
  const auto end = checked_add(static_cast<std::uint64_t>(offset_), n);
  // Checked before the bounds, since a wrapped sum could look like a position inside the body.
  if (!end) return unexpected(Qwen36TensorWorkError::overflow(overflow_));
  // The offset has not moved yet, so a failed take consumes nothing: at offset 8 of 10 bytes,
  // take(4) gives end 12, fails, and leaves 8. Ending exactly at the size is allowed.
  if (*end > body_.size()) return unexpected(Qwen36TensorWorkError::malformed(truncated_));
  const auto out = body_.subspan(offset_, static_cast<std::size_t>(n));
  offset_ = static_cast<std::size_t>(*end);
  return out;
}

Result<std::uint8_t, Qwen36TensorWorkError> Qwen36RecordCursor::u8() {
  QV_ASSIGN_OR_RETURN(const auto b, take(1));
  return b[0];
}

Result<std::uint16_t, Qwen36TensorWorkError> Qwen36RecordCursor::u16() {
  QV_ASSIGN_OR_RETURN(const auto b, take(2));
  return load_le<std::uint16_t>(b.data());
}

Result<std::uint32_t, Qwen36TensorWorkError> Qwen36RecordCursor::u32() {
  QV_ASSIGN_OR_RETURN(const auto b, take(4));
  return load_le<std::uint32_t>(b.data());
}

Result<std::uint64_t, Qwen36TensorWorkError> Qwen36RecordCursor::u64() {
  QV_ASSIGN_OR_RETURN(const auto b, take(8));
  return load_le<std::uint64_t>(b.data());
}

Result<Digest32, Qwen36TensorWorkError> Qwen36RecordCursor::digest() {
  QV_ASSIGN_OR_RETURN(const auto b, take(32));
  Digest32 d;
  // Copied out, so the digest does not depend on the record's buffer as take's span does.
  std::ranges::copy(b, d.begin());
  return d;
}

Result<ContentId, Qwen36TensorWorkError> Qwen36RecordCursor::content_id() {
  QV_ASSIGN_OR_RETURN(const Digest32 d, digest());
  return ContentId(d);
}

Result<Qwen36TensorWorkSummary, Qwen36TensorWorkError> Qwen36RecordCursor::summary() {
  Qwen36TensorWorkSummary s;
  // This list is the stored order, 64 bytes in all; reordering it would put totals in the wrong
  // fields. A failure partway returns no summary but leaves the cursor after the fields already
  // read.
  for (std::uint64_t* field : {&s.active_tensors, &s.additive_tensors, &s.deferred_mtp_tensors, &s.preserved_tensors,
                               &s.deferred_vision_tensors, &s.active_coefficients, &s.preserved_coefficients,
                               &s.preserved_payload_bytes}) {
    QV_ASSIGN_OR_RETURN(*field, u64());
  }
  return s;
}

Result<void, Qwen36TensorWorkError> Qwen36RecordCursor::measured_status() {
  QV_ASSIGN_OR_RETURN(const std::uint8_t status, u8());
  // The byte is consumed even when it is rejected.
  if (status != kQwen36MeasuredStatus) return unexpected(Qwen36TensorWorkError::malformed("source identity status"));
  return {};
}

}  // namespace quarvel
