// The presence map of a package and the bounded source every read of the DRAV V2 reader
// goes through (declared in drav_v2_reader.hpp).
#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>

#include "format/drav_v2_read_detail.hpp"
#include "format/drav_v2_reader.hpp"
#include "platform/checked.hpp"
#include "platform/endian.hpp"
#include "platform/parallel.hpp"
#include "platform/text.hpp"

namespace quarvel {

using namespace drav_v2_read;

namespace {

// Labels of the seeks; they are part of the messages.
constexpr std::string_view kSeekSourceEnd = "seek source end";
constexpr std::string_view kSeekSourceStart = "seek source start";

// A seek that the system placed somewhere else than asked.
ReadError seek_mismatch(std::string_view label, std::uint64_t got, std::uint64_t expected) {
  return ReadError::io(label, format_message("seek returned position {}, expected {}", got, expected),
                       IoErrorKind::Other);
}

}  // namespace

// ---- presence map ----

Result<OwnedPresenceMap, DravV2PackageError> OwnedPresenceMap::create(std::uint8_t tail, std::vector<std::uint8_t> bytes,
                                                                      std::uint64_t full_tiles) {
  if (full_tiles >= kFullTileLimit) return unexpected(DravV2PackageError::length_overflow());
  // Only whole bytes are stored in the map; the bits left over live in tail. Five full tiles need
  // 10 bits, so one byte is stored and the low two bits of tail hold tile 4.
  const std::uint64_t want = 2 * full_tiles / 8;
  if (bytes.size() != want) {
    return unexpected(DravV2PackageError::noncanonical_declared(kDravV2DeclaredMapBytes, bytes.size(), want));
  }
  const unsigned used = static_cast<unsigned>((2 * full_tiles) % 8);
  if (full_tiles % 4 != 3 && (tail >> used) != 0) return unexpected(DravV2PackageError::nonzero_map_padding());
  // Plane three without plane two: an odd bit set over a clear even bit. Eight bytes at a time
  // (a pinned model's map is tens of megabytes); the first byte at fault is then found in its word.
  std::size_t clean = 0;
  // Stops at the first word with a fault, or when fewer than eight bytes remain. In both cases
  // clean is where the byte loop below takes over, so that loop finds the fault and also checks
  // the remainder.
  for (; clean + 8 <= bytes.size(); clean += 8) {
    const auto w = load_le<std::uint64_t>(bytes.data() + clean);
    if (((w >> 1) & ~w & 0x5555'5555'5555'5555ull) != 0) break;
  }
  for (std::size_t i = clean; i < bytes.size(); ++i) {
    const unsigned b = bytes[i];
    // Shifting right lines up a tile's odd bit with its even bit, and 0x55 keeps the even places.
    // For b = 0x08, bit 3 is set and bit 2 clear: bad is 4, its lowest set bit is 2, so the fault
    // is tile 4 * i + 1.
    if (const unsigned bad = (b >> 1) & ~b & 0x55u; bad != 0) {
      return unexpected(DravV2PackageError::plane_three_without_two(4 * i + std::countr_zero(bad) / 2));
    }
  }
  // The mask limits the check to the leftover tiles. With no leftover bits it is zero, and the
  // check below passes.
  const unsigned t = tail & ((1u << used) - 1);
  if (const unsigned bad = (t >> 1) & ~t & 0x55u; bad != 0) {
    // The tail's first tile follows four tiles for each stored byte, hence the base of the
    // reported index.
    return unexpected(DravV2PackageError::plane_three_without_two(4 * bytes.size() + std::countr_zero(bad) / 2));
  }
  OwnedPresenceMap map;
  map.bytes_ = std::move(bytes);
  map.tail_ = tail;
  return map;
}

// Bits past the stored bytes come from tail, and bits past the tail read as clear. The t < 8 test
// also keeps the shift in range.
bool OwnedPresenceMap::bit(std::uint64_t b) const {
  if (b < bit_count()) return ((bytes_[b / 8] >> (b % 8)) & 1u) != 0;
  const std::uint64_t t = b - bit_count();
  return t < 8 && ((tail_ >> t) & 1u) != 0;
}

// Counts the set bits in [first, end): single bits up to a byte boundary, then words, then bytes,
// then the rest bit by bit. With 96 stored bits, the range 3 to 100 takes 5 bits, one word, three
// bytes and 4 tail bits. An empty or reversed range gives 0.
std::uint64_t OwnedPresenceMap::set_bits(std::uint64_t first, std::uint64_t end) const {
  std::uint64_t n = 0, b = first;
  // Taking the maximum with first keeps the stored loops idle when the range starts in the tail or
  // is reversed; the last loop then does what work there is.
  const std::uint64_t stored = std::max(first, std::min(end, bit_count()));
  for (; b < stored && b % 8 != 0; ++b) n += bit(b) ? 1 : 0;
  for (; b + 64 <= stored; b += 64) {
    std::uint64_t word;
    // The byte order of the load does not matter, because only the number of set bits is used.
    std::memcpy(&word, bytes_.data() + b / 8, sizeof word);
    n += static_cast<std::uint64_t>(std::popcount(word));
  }
  for (; b + 8 <= stored; b += 8) n += static_cast<std::uint64_t>(std::popcount(bytes_[b / 8]));
  for (; b < end; ++b) n += bit(b) ? 1 : 0;
  return n;
}

std::uint8_t OwnedPresenceMap::plane_count(const IndexedTensor& tensor, std::uint64_t tile) const {
  // An index past the full tiles means the ragged tile, whose plane count is kept in the tensor
  // and not in the map. A tensor without one answers 0.
  if (tile >= tensor.full_tiles) return tensor.ragged != 0 ? tensor.ragged_planes : 0;
  const std::uint64_t b = 2 * (tensor.first_full_tile + tile);
  if (b < bit_count()) {
    // A tile's two bits never straddle a byte: one load serves both.
    const unsigned pair = (bytes_[b / 8] >> (b % 8)) & 3u;
    // The first plane is implied, so the pair adds to 1: 00 gives one plane, 01 two and 11 three.
    // The pair 10 was rejected by create.
    return static_cast<std::uint8_t>(1 + (pair & 1u) + (pair >> 1));
  }
  // The pair lies in the tail, which bit() reads.
  return static_cast<std::uint8_t>(1 + (bit(b) ? 1 : 0) + (bit(b + 1) ? 1 : 0));
}

// ---- bounded source ----

Result<DravV2BoundedSource, DravV2PackageReadError> DravV2BoundedSource::open(File file) {
  // The length is measured once here and then bounds later reads and seeks. The file must be
  // rewound afterwards, since sequential reads start from its own cursor.
  auto end = seek_end(file);
  if (!end) return unexpected(ReadError::io_error(kSeekSourceEnd, end.error()));
  auto start = seek_to(file, 0);
  if (!start) return unexpected(ReadError::io_error(kSeekSourceStart, start.error()));
  if (*start != 0) return unexpected(seek_mismatch(kSeekSourceStart, *start, 0));
  return DravV2BoundedSource(std::move(file), *end);
}

DravV2BoundedSource DravV2BoundedSource::positioned_view(const DravV2BoundedSource& of) {
  DravV2BoundedSource view(File(), of.length_);
  // A view of a view points straight at the owner's file, so the view in between may go away. The
  // owner must outlive the view and stay at the same address.
  view.view_of_ = of.view_of_ != nullptr ? of.view_of_ : &of.file_;
  return view;
}

Result<void, DravV2PackageReadError> DravV2BoundedSource::read_exact(std::span<std::uint8_t> out,
                                                                     std::string_view label) {
  // Hashing comes after the whole read has succeeded, so a failed read adds nothing to a hash.
  QV_TRY(read_unhashed(out, label));
  // A deferred hash takes the place of the package hash, while the range hash below runs alongside
  // either one.
  if (deferred_ != nullptr) {
    deferred_->update(out);
  } else if (package_) {
    // One read can be large: the presence map of a pinned model is tens of megabytes.
    package_->update_parallel(out);
  }
  if (range_active_) range_.update(out);
  return {};
}

template <class Feed>
Result<void, DravV2PackageReadError> DravV2BoundedSource::read_at_through(std::uint64_t offset, std::uint64_t length,
                                                                         std::span<std::uint8_t> slice,
                                                                         std::string_view label,
                                                                         const Feed& feed) const {
  // The private view carries its own position, so this const method leaves the position of the
  // source alone.
  DravV2BoundedSource view = positioned_view(*this);
  view.position_ = offset;
  // The slice is reused for each chunk: 10 bytes through a slice of 4 arrive as 4, 4 and 2, and
  // feed must be done with a chunk before it returns. The slice must not be empty when length is
  // positive, or got would never advance.
  for (std::uint64_t got = 0; got < length;) {
    const std::span<std::uint8_t> chunk = slice.first(static_cast<std::size_t>(std::min<std::uint64_t>(slice.size(), length - got)));
    QV_TRY(view.read_unhashed(chunk, label));
    feed(chunk);
    got += chunk.size();
  }
  return {};
}

Result<void, DravV2PackageReadError> DravV2BoundedSource::read_and_hash_at(std::uint64_t offset, std::uint64_t length,
                                                                          std::span<std::uint8_t> slice,
                                                                          std::string_view label,
                                                                          Blake3Piece& package, Blake3Piece& range) const {
  return read_at_through(offset, length, slice, label, [&](std::span<const std::uint8_t> chunk) {
    package.update(chunk);
    range.update(chunk);
  });
}

Result<void, DravV2PackageReadError> DravV2BoundedSource::read_and_hash_at(std::uint64_t offset, std::uint64_t length,
                                                                          std::span<std::uint8_t> slice,
                                                                          std::string_view label,
                                                                          Blake3Piece& into) const {
  return read_at_through(offset, length, slice, label, [&](std::span<const std::uint8_t> chunk) { into.update(chunk); });
}

// Moves on without reading, so the skipped bytes enter no hash here. The file's own cursor stays
// behind, which is why the source is marked as positioned.
void DravV2BoundedSource::skip_positioned(std::uint64_t bytes) {
  positioned_ = true;
  position_ += bytes;
}

// Alternates between two halves of stage, hashing one while the next piece is read into the other.
// With 10 bytes and a stage of 8, the pieces are 4, 4 and 2; the second is read while the first is
// hashed.
Result<void, DravV2PackageReadError> DravV2BoundedSource::read_range(std::uint64_t bytes, std::span<std::uint8_t> stage,
                                                                     std::string_view label, Blake3Hasher& also) {
  const std::size_t half = std::max<std::size_t>(stage.size() / 2, 1);
  std::span<std::uint8_t> current = stage.first(std::min<std::size_t>(half, stage.size()));
  std::span<std::uint8_t> next = stage.subspan(current.size());
  if (next.empty()) next = current;  // a one-byte stage: nothing to overlap
  const auto piece_of = [&](std::span<std::uint8_t> buffer, std::uint64_t left) {
    return buffer.first(static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size())));
  };
  std::span<std::uint8_t> piece = piece_of(current, bytes);
  std::uint64_t left = bytes - piece.size();
  if (!piece.empty()) QV_TRY(read_unhashed(piece, label));
  while (!piece.empty()) {
    const std::span<std::uint8_t> following = piece_of(next, left);
    // Overlapping needs two distinct buffers, or the read would overwrite bytes still being
    // hashed. Small pieces take the plain path.
    const bool overlap = package_ && piece.size() >= kSideBySideHashBytes && next.data() != current.data();
    if (!overlap) {
      if (package_) package_->update_parallel(piece);
      also.update_parallel(piece);
      // The read must follow both hashes, because following can be the same memory as piece.
      if (!following.empty()) QV_TRY(read_unhashed(following, label));
    } else {
      // The package hash, the range hash and the next read touch disjoint state; a task the
      // pool did not run is run here, in the same order.
      std::optional<DravV2PackageReadError> read_failure;
      std::atomic<bool> done[3] = {false, false, false};
      const auto task = [&](std::size_t i) {
        if (i == 0) {
          package_->update_parallel(piece);
        } else if (i == 1) {
          also.update_parallel(piece);
        } else if (auto r = read_unhashed(following, label); !r) {
          read_failure.emplace(std::move(r).error());
        }
        done[i].store(true, std::memory_order_release);
      };
      // The last piece has nothing after it to read, so only the two hashes run.
      const std::size_t tasks = following.empty() ? 2 : 3;
      (void)parallel_for_each<DravV2PackageReadError>(
          tasks,
          [&](std::size_t i) -> Result<void, DravV2PackageReadError> {
            task(i);
            return {};
          },
          [](std::string_view) { return ReadError::allocation(0); });
      for (std::size_t i = 0; i < tasks; ++i) {
        // The done flags make sure that no piece is hashed twice or left out, either of which
        // would change a digest.
        if (!done[i].load(std::memory_order_acquire)) task(i);
      }
      // By now the package hash and also have taken in the piece although the read failed, so
      // neither can be resumed from the old position.
      if (read_failure) return unexpected(std::move(*read_failure));
    }
    if (range_active_) range_.update(piece);
    // The piece just read becomes the current one, and the buffer already hashed is free for the
    // next read.
    std::swap(current, next);
    piece = following;
    left -= piece.size();
  }
  return {};
}

Result<void, DravV2PackageReadError> DravV2BoundedSource::read_unhashed(std::span<std::uint8_t> out,
                                                                        std::string_view label) {
  const auto end = checked_add(position_, out.size());
  if (!end) return unexpected(overflow());
  if (*end > length_) {
    // position_ can lie past length_, for instance after skip_positioned, and the subtraction
    // would then wrap. At position 90 of 100, a request for 20 reports 10 remaining.
    const std::uint64_t remaining = position_ <= length_ ? length_ - position_ : 0;
    return unexpected(package(DravV2PackageError::truncated(out.size(), remaining)));
  }
  std::size_t done = 0;
  while (done < out.size()) {
    const std::size_t want = std::min(kDravV2ReadChunk, out.size() - done);
    if (const File* at = positioned_file(); at != nullptr) {
      if (auto r = read_exact_at(*at, position_ + done, out.subspan(done, want)); !r) {
        return unexpected(ReadError::io_error(label, r.error()));
      }
    } else {
      // This path reads at the file's own cursor, which must therefore agree with position_.
      auto got = read_up_to(file_, out.subspan(done, want));
      if (!got) return unexpected(ReadError::io_error(label, got.error()));
      if (*got < want) return unexpected(ReadError::io_error(label, IoError::unexpected_eof()));
    }
    done += want;
  }
  // The position advances only once everything has been read. After a failed sequential read the
  // cursor may already have moved, so seek before reading again.
  position_ = *end;
  return {};
}

Result<void, DravV2PackageReadError> DravV2BoundedSource::seek(std::uint64_t offset, std::string_view label) {
  // An offset equal to the length is allowed; a non-empty read from there then fails as truncated.
  if (offset > length_) return unexpected(package(DravV2PackageError::truncated(offset, length_)));
  if (positioned_file() != nullptr) {
    position_ = offset;
    return {};
  }
  auto at = seek_to(file_, offset);
  if (!at) return unexpected(ReadError::io_error(label, at.error()));
  if (*at != offset) return unexpected(seek_mismatch(label, *at, offset));
  position_ = offset;
  return {};
}

// Asks the file again and leaves length_ as it was at opening. It also leaves the position at the
// end, so seek before the next read. It uses file_ directly, which in a view is an empty File.
Result<std::uint64_t, DravV2PackageReadError> DravV2BoundedSource::current_length(std::string_view label) {
  auto end = seek_end(file_);
  if (!end) return unexpected(ReadError::io_error(label, end.error()));
  position_ = *end;
  return *end;
}

void DravV2BoundedSource::start_package_hash() { package_.emplace(); }

// Without a started hash this returns a default PackageId. Dropping the hasher stops later reads
// from being hashed.
PackageId DravV2BoundedSource::finish_package_hash() {
  const PackageId id = package_ ? package_->finalize() : PackageId();
  package_.reset();
  return id;
}

void DravV2BoundedSource::start_range_hash() {
  range_.reset();
  range_active_ = true;
}

Digest32 DravV2BoundedSource::finish_range_hash() {
  range_active_ = false;
  return range_.finalize();
}

// Reads through read_exact, so the bytes also enter any package or range hash in progress. The
// source is left just after the range, and a length of 0 gives the digest of empty input.
Result<Digest32, DravV2PackageReadError> hash_range(DravV2BoundedSource& source, std::uint64_t offset,
                                                    std::uint64_t length, std::string_view label) {
  QV_TRY(source.seek(offset, label));
  std::vector<std::uint8_t> buffer;
  QV_TRY(reserve_and_resize(buffer, std::min<std::uint64_t>(length, kDravV2ReadChunk)));
  Blake3Hasher hasher;
  for (std::uint64_t left = length; left > 0;) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
    const std::span<std::uint8_t> chunk(buffer.data(), n);
    QV_TRY(source.read_exact(chunk, label));
    hasher.update(chunk);
    left -= n;
  }
  return hasher.finalize();
}

Result<bool, DravV2PackageReadError> range_matches(DravV2BoundedSource& source, std::uint64_t offset,
                                                   std::span<const std::uint8_t> expected, std::string_view label) {
  QV_TRY(source.seek(offset, label));
  std::vector<std::uint8_t> buffer;
  QV_TRY(reserve_and_resize(buffer, std::min<std::uint64_t>(expected.size(), kDravV2ReadChunk)));
  bool same = true;
  for (std::size_t at = 0; at < expected.size();) {
    const std::size_t n = std::min(expected.size() - at, buffer.size());
    const std::span<std::uint8_t> chunk(buffer.data(), n);
    QV_TRY(source.read_exact(chunk, label));
    // A mismatch ends the comparing but not the reading, so on success the position and any
    // running hashes are the same whatever the answer.
    same = same && std::equal(chunk.begin(), chunk.end(), expected.begin() + static_cast<std::ptrdiff_t>(at));
    at += n;
  }
  return same;
}

}  // namespace quarvel
