#include "format/tensor_payload.hpp"

#include <algorithm>

#include "platform/alloc.hpp"
#include "platform/checked.hpp"

namespace quarvel {

Result<void, IoError> MemoryPayloadWriter::write_all(std::span<const std::uint8_t> bytes) {
  const std::uint64_t call = calls_++;
  if (exceeded_) {
    return unexpected(
        IoError::of_kind(IoErrorKind::InvalidData, "tensor work payload already exceeded its declaration"));
  }
  if (injected_ && injected_->call == call) return unexpected(injected_->error);
  const auto sum = checked_add(written_, bytes.size());
  if (!sum) return unexpected(IoError::of_kind(IoErrorKind::InvalidInput, "payload length overflow"));
  const std::uint64_t total = *sum;
  if (total > declared_) {
    exceeded_ = true;
    return unexpected(IoError::of_kind(IoErrorKind::InvalidData, "tensor work payload exceeds declared length"));
  }
  if (total > bytes_.capacity() &&
      !try_reserve_exact(bytes_, std::max<std::size_t>(static_cast<std::size_t>(total), 2 * bytes_.capacity()))) {
    return unexpected(IoError::of_kind(IoErrorKind::OutOfMemory));
  }
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  written_ = total;
  return {};
}

}  // namespace quarvel
