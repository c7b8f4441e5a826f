/*
 * Holds a payload to its declared length and gathers it in memory. Each write goes through
 * check_open, then admit, and accept commits the new total only after the bytes are stored.
 */
#include "format/tensor_payload.hpp"

#include <algorithm>

#include "platform/alloc.hpp"
#include "platform/checked.hpp"

namespace quarvel {

Result<void, IoError> PayloadDeclaration::check_open() const {
  if (exceeded_) {
    return unexpected(
        IoError::of_kind(IoErrorKind::InvalidData, "tensor work payload already exceeded its declaration"));
  }
  return {};
}

Result<std::uint64_t, IoError> PayloadDeclaration::admit(std::uint64_t n) {
  const auto total = checked_add(written_, n);
  if (!total) return unexpected(IoError::of_kind(IoErrorKind::InvalidInput, "payload length overflow"));
  if (*total > declared_) {
    exceeded_ = true;
    return unexpected(IoError::of_kind(IoErrorKind::InvalidData, "tensor work payload exceeds declared length"));
  }
  return *total;
}

Result<void, IoError> MemoryPayloadWriter::write_all(std::span<const std::uint8_t> bytes) {
  // Counted before any check, so a refused write also uses up an index that fail_on_call can name.
  const std::uint64_t call = calls_++;
  QV_TRY(declaration_.check_open());
  if (injected_ && injected_->call == call) return unexpected(injected_->error);
  QV_ASSIGN_OR_RETURN(const std::uint64_t total, declaration_.admit(bytes.size()));
  // At least doubling spares small writes a reallocation each: at capacity 100, a total of 101
  // reserves room for 200.
  if (total > bytes_.capacity() &&
      !try_reserve_exact(bytes_, std::max<std::size_t>(static_cast<std::size_t>(total), 2 * bytes_.capacity()))) {
    return unexpected(IoError::of_kind(IoErrorKind::OutOfMemory));
  }
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  declaration_.accept(total);
  return {};
}

}  // namespace quarvel
