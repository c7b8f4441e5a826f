// Allocation maps: one plane count (1 to 3) per allocation tile of a campaign, in campaign
// order, packed two bits a tile as planes - 1, least significant pair first, the bits past
// the last tile zero. A map is never held in memory whole: writers stage it in a temporary
// file of a store's `.tmp`, hashed as it is written and then sealed, and readers stream the
// sealed file through a checked cursor that proves, at its end, that the file is the one
// that was sealed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/qwen36_workspace/qwen36_tensor_work_error.hpp"
#include "store/tensor_work_store/tensor_work_store.hpp"
#include "format/identity.hpp"
#include "platform/blake3.hpp"
#include "platform/fs.hpp"
#include "platform/result.hpp"

namespace quarvel {

// Both the staging buffer and the cursor's read buffer hold this much.
inline constexpr std::size_t kPackedMapBufferBytes = 65536;

// (tiles + 3) / 4; more than 2^64 - 4 tiles is Overflow "selected allocation map bytes".
Result<std::uint64_t, Qwen36TensorWorkError> packed_map_bytes(std::uint64_t tiles);

class PackedMapCursor;

// A map staged in a temporary file that this value owns: the file is removed (a failure to
// do so ignored) and closed when the value goes. Open (appending codes or copied bytes)
// until sealed; readable only once sealed. Not to be moved while a cursor reads it.
class StagedPackedMap {
 public:
  // A new, empty temporary "<prefix>.<unique suffix>" in the store's `.tmp`. A failure to
  // create it is Store, one to allocate the buffer Allocation.
  static Result<StagedPackedMap, Qwen36TensorWorkError> create(const TensorWorkStore& store, std::string_view prefix);

  // Appends a plane count of 1 to 3 (Malformed "selected allocation staged count" otherwise,
  // or once sealed); a full buffer is written out.
  Result<void, Qwen36TensorWorkError> push_count(std::uint8_t count);
  // Writes the buffered whole bytes to the file (Io "stage selected allocation map") and
  // hashes them.
  Result<void, Qwen36TensorWorkError> flush_buffer();
  // Appends raw map bytes straight to the file, hashed and counted: how a stored map is
  // copied in. Only with nothing pending or buffered (Malformed "selected allocation staged
  // map state" otherwise, or once sealed).
  Result<void, Qwen36TensorWorkError> append_bytes(std::span<const std::uint8_t> bytes);
  // Completes the file (a partial last byte padded with zero bits) and records its length,
  // which must be `expected_length` and what was written, and its plain BLAKE3 digest.
  Result<void, Qwen36TensorWorkError> seal(std::uint64_t expected_length);
  // A cursor over the sealed map for `tiles` tiles, whose packed length the sealed length
  // and the file's must both be.
  Result<PackedMapCursor, Qwen36TensorWorkError> cursor(std::uint64_t tiles) const;

  bool sealed() const { return sealed_.has_value(); }
  std::uint64_t sealed_length() const { return sealed_ ? sealed_->length : 0; }
  // The plain BLAKE3 digest of the sealed file; all zero bytes before sealing.
  const Digest32& sealed_digest() const { return sealed_ ? sealed_->digest : kUnsealedDigest; }
  std::uint64_t written() const { return written_; }
  const std::string& path() const { return guard_.path(); }
  const File& file() const { return file_; }

 private:
  static constexpr Digest32 kUnsealedDigest{};
  struct Sealed {
    std::uint64_t length = 0;
    Digest32 digest{};
  };
  StagedPackedMap(File file, TemporaryRecordGuard guard, std::vector<std::uint8_t> buffer)
      : guard_(std::move(guard)), file_(std::move(file)), buffer_(std::move(buffer)) {}
  Result<void, Qwen36TensorWorkError> write_hashed(std::span<const std::uint8_t> bytes);

  TemporaryRecordGuard guard_;  // declared first: the file is closed before it is removed
  File file_;
  std::vector<std::uint8_t> buffer_;  // capacity kPackedMapBufferBytes
  Blake3Hasher hasher_;               // plain: every byte written, in order
  std::uint64_t written_ = 0;
  std::optional<Sealed> sealed_;
  std::uint8_t pending_ = 0;
  std::uint8_t pending_count_ = 0;
};

// The checked streaming reader of a sealed staged map, which it borrows.
class PackedMapCursor {
 public:
  // The next tile's plane count (1 to 3), or nothing once every tile was read. A code of 3
  // is Malformed "selected allocation map code"; a file that ends early is Io "read selected
  // allocation staging" (UnexpectedEof).
  Result<std::optional<std::uint8_t>, Qwen36TensorWorkError> next_count();
  // Every tile read and every byte (Mismatch "selected allocation map coverage"), zero
  // padding bits (Malformed "selected allocation map padding"), and the file still the
  // sealed length with the sealed digest (Mismatch "selected allocation staged map changed").
  Result<void, Qwen36TensorWorkError> finish() const;

 private:
  friend class StagedPackedMap;
  PackedMapCursor(const StagedPackedMap& map, std::vector<std::uint8_t> buffer, std::uint64_t tiles)
      : map_(&map), buffer_(std::move(buffer)), tiles_(tiles) {}

  const StagedPackedMap* map_;
  std::vector<std::uint8_t> buffer_;
  std::size_t position_ = 0;
  std::size_t filled_ = 0;
  Blake3Hasher hasher_;
  std::uint64_t bytes_read_ = 0;
  std::uint64_t tiles_ = 0;
  std::uint64_t yielded_ = 0;
  std::uint8_t current_ = 0;
  std::uint8_t code_index_ = 4;  // a fresh cursor reads a byte first
};

// The counts a cursor yields for the next `tiles` tiles (one tensor's), read ahead so that
// the tensor can be walked apart from the cursor: two bits a tile, as in the map, and how
// the cursor stopped if it stopped early. Memory: a quarter byte a tile of that tensor.
class PlaneCountsAhead {
 public:
  // Reads counts until `tiles` are in or the cursor stops, with nothing left (a short map)
  // or with its failure; either is kept for the tile it came at. Only a failed allocation
  // is returned (Allocation).
  static Result<PlaneCountsAhead, Qwen36TensorWorkError> read(PackedMapCursor& cursor, std::uint64_t tiles);

  // The counts that were read: tiles [0, size()).
  std::uint64_t size() const { return size_; }
  std::uint8_t operator[](std::uint64_t tile) const {
    return static_cast<std::uint8_t>(((packed_[tile / 4] >> (2 * (tile % 4))) & 3) + 1);
  }
  // Whether the cursor stopped at tile size(), short of the tiles asked for; failure() is
  // then its error, or empty when it had no count left.
  bool stopped() const { return stopped_; }
  const std::optional<Qwen36TensorWorkError>& failure() const { return failure_; }

 private:
  std::vector<std::uint8_t> packed_;
  std::uint64_t size_ = 0;
  bool stopped_ = false;
  std::optional<Qwen36TensorWorkError> failure_;
};

// Both profiles' counts of one tensor's tiles, read ahead as a walk that takes the CompactV1
// count and then the NearLosslessV1 count of every tile would read them.
struct ProfileCountsAhead {
  PlaneCountsAhead compact;
  PlaneCountsAhead near_lossless;

  // The near-lossless cursor is read no further than the compact one got: at the tile where
  // the compact cursor stopped, the walk never asks the other.
  static Result<ProfileCountsAhead, Qwen36TensorWorkError> read(PackedMapCursor& compact,
                                                                PackedMapCursor& near_lossless, std::uint64_t tiles);
  // Whether the walk stops at one of these tiles: a walk after it must not read on.
  bool stopped() const { return compact.stopped() || near_lossless.stopped(); }

  struct Pair {
    std::uint8_t compact = 0;
    std::uint8_t near_lossless = 0;
  };
  // Tile t's two counts as the walk meets them: where a cursor stopped, its failure, or for
  // one that had no count left the Mismatch `compact_short` or `near_lossless_short`
  // (compact first). A tile past those read is the compact one's short map.
  Result<Pair, Qwen36TensorWorkError> at(std::uint64_t tile, std::string_view compact_short,
                                         std::string_view near_lossless_short) const {
    if (tile >= compact.size()) return stop(compact, compact_short);
    if (tile >= near_lossless.size()) return stop(near_lossless, near_lossless_short);
    return Pair{compact[tile], near_lossless[tile]};
  }

 private:
  static Result<Pair, Qwen36TensorWorkError> stop(const PlaneCountsAhead& counts, std::string_view short_text) {
    if (counts.failure()) return unexpected(*counts.failure());
    return unexpected(Qwen36TensorWorkError::mismatch(short_text));
  }
};

}  // namespace quarvel
