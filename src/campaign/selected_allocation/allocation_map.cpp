/*
 * Packs plane counts of 1 to 3 into two-bit codes, four tiles to a byte, in a temporary file, and
 * reads them back. A staged map is filled with counts or with bytes already packed, then sealed
 * with its length and digest; only then does it give out cursors. A cursor hashes what it reads,
 * and its finish compares that with the seal. Cursors share the map's one file position, so they
 * must be used one after another.
 */
#include "campaign/selected_allocation/allocation_map.hpp"

#include <algorithm>

#include "platform/alloc.hpp"
#include "platform/checked.hpp"

namespace quarvel {
namespace {

using E = Qwen36TensorWorkError;

Result<std::uint64_t, E> file_length(const File& file, std::string_view action) {
  auto id = fstat_identity(file);
  if (!id) return unexpected(E::work_io(action, id.error()));
  return id->size;
}

Result<void, E> rewind(const File& file) {
  if (auto at = seek_to(file, 0); !at) return unexpected(E::work_io("rewind selected allocation map", at.error()));
  return {};
}

}  // namespace

// Rounds up to whole bytes: 0 tiles take 0 bytes, 4 take 1 and 5 take 2. The guard keeps the + 3
// from wrapping.
Result<std::uint64_t, Qwen36TensorWorkError> packed_map_bytes(std::uint64_t tiles) {
  if (tiles > kU64Max - 3) return unexpected(E::overflow("selected allocation map bytes"));
  return (tiles + 3) / 4;
}

Result<StagedPackedMap, Qwen36TensorWorkError> StagedPackedMap::create(const TensorWorkStore& store,
                                                                        std::string_view prefix) {
  auto temporary = TensorWorkStore::create_temporary_file(store.temporary(), prefix);
  if (!temporary) return unexpected(E::store(std::move(temporary).error()));
  std::vector<std::uint8_t> buffer;
  // Reserved up front so that running out of memory is an error here rather than an exception in
  // push_count.
  QV_TRY_MAP(try_reserve_exact(buffer, kPackedMapBufferBytes), E::from_alloc);
  return StagedPackedMap(std::move(temporary->file), std::move(temporary->guard), std::move(buffer));
}

// The digest and written_ move only after a whole write. Bytes left by a failed write make the
// file longer than written_, and seal refuses it.
Result<void, Qwen36TensorWorkError> StagedPackedMap::write_hashed(std::span<const std::uint8_t> bytes) {
  if (auto r = write_all(file_, bytes); !r) return unexpected(E::work_io("stage selected allocation map", r.error()));
  hasher_.update(bytes);
  if (!checked_add_into(written_, bytes.size())) return unexpected(E::overflow("selected allocation staged map"));
  return {};
}

Result<void, Qwen36TensorWorkError> StagedPackedMap::push_count(std::uint8_t count) {
  // A count of 0 wraps to 255, so the single test against 2 refuses both 0 and anything above 3.
  const auto code = static_cast<std::uint8_t>(count - 1);
  if (sealed_ || code > 2) return unexpected(E::malformed("selected allocation staged count"));
  // The first tile takes the lowest bits: counts 1, 3, 2, 1 become codes 0, 2, 1, 0 and the byte
  // 0x18.
  pending_ = static_cast<std::uint8_t>(pending_ | code << (2 * pending_count_));
  if (++pending_count_ == 4) {
    buffer_.push_back(pending_);  // within the reserved capacity: flushed when full
    pending_ = 0;
    pending_count_ = 0;
    if (buffer_.size() == kPackedMapBufferBytes) return flush_buffer();
  }
  return {};
}

Result<void, Qwen36TensorWorkError> StagedPackedMap::flush_buffer() {
  if (buffer_.empty()) return {};
  QV_TRY(write_hashed(buffer_));
  // Clearing keeps the capacity, so later bytes still fit without a new allocation.
  buffer_.clear();
  return {};
}

// These bytes bypass the buffer, so they are refused while counts wait there; otherwise they would
// land ahead of them. The codes inside are not checked until a cursor reads them.
Result<void, Qwen36TensorWorkError> StagedPackedMap::append_bytes(std::span<const std::uint8_t> bytes) {
  if (sealed_ || pending_count_ != 0 || !buffer_.empty()) {
    return unexpected(E::malformed("selected allocation staged map state"));
  }
  return write_hashed(bytes);
}

Result<void, Qwen36TensorWorkError> StagedPackedMap::seal(std::uint64_t expected_length) {
  if (sealed_) return unexpected(E::malformed("selected allocation staged map reseal"));
  if (pending_count_ != 0) {
    // The codes not given stay zero bits; flush_buffer below writes the byte out.
    buffer_.push_back(pending_);
    pending_ = 0;
    pending_count_ = 0;
  }
  QV_TRY(flush_buffer());
  QV_ASSIGN_OR_RETURN(const std::uint64_t length, file_length(file_, "inspect selected allocation staging"));
  // written_ is what this object wrote and `length` what the file holds; both must equal the
  // caller's figure.
  if (expected_length != length || expected_length != written_) {
    return unexpected(E::mismatch("selected allocation staged map length"));
  }
  QV_TRY(rewind(file_));
  // Set last, so a failed seal leaves the map without cursors. Once set, it stops further counts
  // and bytes.
  sealed_ = Sealed{expected_length, hasher_.finalize()};
  return {};
}

Result<PackedMapCursor, Qwen36TensorWorkError> StagedPackedMap::cursor(std::uint64_t tiles) const {
  if (!sealed_) return unexpected(E::malformed("unsealed selected allocation map"));
  QV_TRY(rewind(file_));
  QV_ASSIGN_OR_RETURN(const std::uint64_t length, file_length(file_, "inspect selected allocation staging"));
  if (length != sealed_->length) return unexpected(E::mismatch("selected allocation staged map length"));
  QV_ASSIGN_OR_RETURN(const std::uint64_t packed, packed_map_bytes(tiles));
  // The length alone cannot fix the tile count: 2 bytes fit 5 to 8 tiles. The padding test in
  // finish refuses leftover codes that are not zero.
  if (sealed_->length != packed) return unexpected(E::mismatch("selected allocation staged map length"));
  std::vector<std::uint8_t> buffer;
  QV_TRY_MAP(try_zeroed_into(buffer, kPackedMapBufferBytes), E::from_alloc);
  return PackedMapCursor(*this, std::move(buffer), tiles);
}

Result<std::optional<std::uint8_t>, Qwen36TensorWorkError> PackedMapCursor::next_count() {
  // Tested before any read, so padding is never returned as a count and calls after the end stay
  // empty.
  if (yielded_ == tiles_) return std::nullopt;
  if (code_index_ == 4) {
    if (position_ == filled_) {
      const std::uint64_t remaining = map_->sealed_length() - bytes_read_;
      if (remaining == 0) return unexpected(E::mismatch("selected allocation map is short"));
      const auto piece = std::span(buffer_).first(
          static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kPackedMapBufferBytes)));
      auto got = read_up_to(map_->file(), piece);
      if (!got) return unexpected(E::work_io("read selected allocation staging", got.error()));
      // The piece never exceeds the sealed length, so a short read means the file has shrunk since
      // then.
      if (*got != piece.size()) return unexpected(E::io("read selected allocation staging", IoErrorKind::UnexpectedEof));
      hasher_.update(piece);
      if (!checked_add_into(bytes_read_, piece.size())) {
        return unexpected(E::overflow("selected allocation staged map"));
      }
      position_ = 0;
      filled_ = piece.size();
    }
    current_ = buffer_[position_++];
    code_index_ = 0;
  }
  // Undoes push_count: 0x18 gives codes 0, 2, 1, 0 and so counts 1, 3, 2, 1. Code 3 stands for no
  // count, and refusing it leaves the cursor where it was.
  const auto code = static_cast<std::uint8_t>((current_ >> (2 * code_index_)) & 3);
  if (code == 3) return unexpected(E::malformed("selected allocation map code"));
  ++code_index_;
  ++yielded_;
  return static_cast<std::uint8_t>(code + 1);
}

Result<void, Qwen36TensorWorkError> PackedMapCursor::finish() const {
  if (yielded_ != tiles_ || bytes_read_ != map_->sealed_length()) {
    return unexpected(E::mismatch("selected allocation map coverage"));
  }
  // After 5 tiles code_index_ is 1, so the upper six bits of the last byte must be zero. One list
  // of counts thus has just one packed form.
  if (code_index_ < 4 && (current_ >> (2 * code_index_)) != 0) {
    return unexpected(E::malformed("selected allocation map padding"));
  }
  QV_ASSIGN_OR_RETURN(const std::uint64_t length, file_length(map_->file(), "reinspect selected allocation staging"));
  if (length != map_->sealed_length() || hasher_.finalize() != map_->sealed_digest()) {
    return unexpected(E::mismatch("selected allocation staged map changed"));
  }
  return {};
}

// A cursor that fails or ends early is not an error of this call: the counts before that point are
// kept, stopped_ is set, and failure_ holds the error if there was one.
Result<PlaneCountsAhead, Qwen36TensorWorkError> PlaneCountsAhead::read(PackedMapCursor& cursor, std::uint64_t tiles) {
  PlaneCountsAhead out;
  QV_ASSIGN_OR_RETURN(const std::uint64_t bytes, packed_map_bytes(tiles));
  if (!try_zeroed_into(out.packed_, bytes)) return unexpected(E::allocation());
  for (; out.size_ < tiles; ++out.size_) {
    auto next = cursor.next_count();
    if (!next || !*next) {
      out.stopped_ = true;
      if (!next) out.failure_.emplace(std::move(next).error());
      break;
    }
    // Relies on the zeroed bytes: a count of 3 for tile index 5 sets code 2 at bit 2 of byte 1.
    out.packed_[out.size_ / 4] |= static_cast<std::uint8_t>((**next - 1) << (2 * (out.size_ % 4)));
  }
  return out;
}

Result<ProfileCountsAhead, Qwen36TensorWorkError> ProfileCountsAhead::read(PackedMapCursor& compact,
                                                                          PackedMapCursor& near_lossless,
                                                                          std::uint64_t tiles) {
  QV_ASSIGN_OR_RETURN(PlaneCountsAhead c, PlaneCountsAhead::read(compact, tiles));
  // Asks only for as many counts as the compact map gave, so if that stops at 100 of 200 tiles,
  // the near-lossless cursor goes no further than 100.
  QV_ASSIGN_OR_RETURN(PlaneCountsAhead n, PlaneCountsAhead::read(near_lossless, c.size()));
  return ProfileCountsAhead{std::move(c), std::move(n)};
}

}  // namespace quarvel
