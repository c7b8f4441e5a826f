// The strict package reader. It accepts a file only when every rule of the format holds,
// every plane decodes canonically and nothing changed while it was being validated: pass 1
// reads every byte once, front to back, into the package identity while it parses the
// metadata; pass 2 walks the tensors in name order, recomputes their exact lengths from the
// presence map, re-reads them in bounded batches and decodes every plane into the tensor's
// content-only semantic digest. The queries of an open reader re-verify the bytes they
// depend on before they trust them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "format/drav_v2_codec.hpp"
#include "format/drav_v2_error.hpp"
#include "format/drav_v2_index.hpp"
#include "format/drav_v2_layout.hpp"
#include "format/drav_v2_read_error.hpp"
#include "format/drav_v2_writer.hpp"
#include "format/identity.hpp"
#include "platform/alloc.hpp"
#include "platform/blake3.hpp"
#include "platform/checked.hpp"
#include "platform/fs.hpp"
#include "platform/result.hpp"

namespace quarvel {

// Reads and digests never take more than this many bytes at a time.
inline constexpr std::size_t kDravV2ReadChunk = 65536;
// A decoding batch holds at most this many planes and this many payload bytes.
inline constexpr std::size_t kDravV2BatchPlanes = 1024;
inline constexpr std::size_t kDravV2BatchPayloadBytes = 65536;

// The limit error when value > limit.
Result<void, DravV2PackageReadError> enforce_limit(std::string_view what, std::uint64_t value, std::uint64_t limit);

// Grows `bytes` to n zero bytes, or the allocation error for n.
Result<void, DravV2PackageReadError> reserve_and_resize(std::vector<std::uint8_t>& bytes, std::uint64_t n);

// Reserves room for exactly n entries, or the allocation error for n × the entry size.
template <class T>
Result<void, DravV2PackageReadError> reserve_entries(std::vector<T>& v, std::uint64_t n) {
  if (!try_reserve_exact(v, n)) return unexpected(DravV2PackageReadError::allocation(product_or_max(n, sizeof(T))));
  return {};
}

// The package's two presence bits per full tile (bit 2i: plane 2, bit 2i + 1: plane 3),
// with the bits past its whole bytes kept in the header's tail.
class OwnedPresenceMap {
 public:
  OwnedPresenceMap() = default;
  // Checks, in order: F below 2^63, the byte count floor(2F / 8), the tail's unused bits
  // (unless F mod 4 = 3), and that no tile has plane three without plane two.
  static Result<OwnedPresenceMap, DravV2PackageError> create(std::uint8_t tail, std::vector<std::uint8_t> bytes,
                                                             std::uint64_t full_tiles);

  // 1 to 3 planes for tile t (below tensor.tiles) of a tensor indexed against this map.
  std::uint8_t plane_count(const IndexedTensor& tensor, std::uint64_t tile) const;
  // The set bits among bits [first, end) of the map, the header's tail bits following its
  // bytes: a tensor's full tiles hold as many planes beyond their first as their pairs set.
  std::uint64_t set_bits(std::uint64_t first, std::uint64_t end) const;

  std::span<const std::uint8_t> bytes() const { return bytes_; }
  std::uint64_t bit_count() const { return 8 * static_cast<std::uint64_t>(bytes_.size()); }
  std::uint8_t tail() const { return tail_; }

 private:
  bool bit(std::uint64_t b) const;

  std::vector<std::uint8_t> bytes_;
  std::uint8_t tail_ = 0;
};

// The file under validation: its length taken once, the position, and the hashers fed by
// every sequential read (the package identity from the first header byte until it is
// finished; a range hasher while a tensor's metadata is read).
class DravV2BoundedSource {
 public:
  // Takes the length from a seek to the end, then goes back to the start.
  static Result<DravV2BoundedSource, DravV2PackageReadError> open(File file);
  // A second view of an open source's file, for a task of its own: it keeps a position of
  // its own and reads at it (never moving the shared file position), under the same bounds
  // and with the same errors. `of` must outlive it.
  static DravV2BoundedSource positioned_view(const DravV2BoundedSource& of);

  std::uint64_t length() const { return length_; }
  std::uint64_t position() const { return position_; }
  const File& file() const { return file_; }

  // Exactly out.size() bytes at the position, in chunks of at most 64 KiB: overflow is
  // package error 25, running past the length 37, a failed or empty read the I/O error.
  Result<void, DravV2PackageReadError> read_exact(std::span<std::uint8_t> out, std::string_view label);
  // `bytes` bytes from the position through read_exact's reads, each also fed to `also`. The
  // bytes pass through the two halves of `stage` in turn: while the package hasher and `also`
  // take one half on two threads, the next half is read.
  Result<void, DravV2PackageReadError> read_range(std::uint64_t bytes, std::span<std::uint8_t> stage,
                                                  std::string_view label, Blake3Hasher& also);
  // Positions the source: past the length is package error 37 {offset, length}.
  Result<void, DravV2PackageReadError> seek(std::uint64_t offset, std::string_view label);
  // The file's length now (a seek to its end); the position is then unknown until a seek.
  Result<std::uint64_t, DravV2PackageReadError> current_length(std::string_view label);

  // `length` bytes at `offset`, read through `slice` (64 KiB at a time, at positions of its
  // own: any thread may do this while the source goes on) and fed to both pieces.
  Result<void, DravV2PackageReadError> read_and_hash_at(std::uint64_t offset, std::uint64_t length,
                                                        std::span<std::uint8_t> slice, std::string_view label,
                                                        Blake3Piece& package, Blake3Piece& range) const;
  // The same reads fed to one piece.
  Result<void, DravV2PackageReadError> read_and_hash_at(std::uint64_t offset, std::uint64_t length,
                                                        std::span<std::uint8_t> slice, std::string_view label,
                                                        Blake3Piece& into) const;
  // Moves the position past bytes that tasks read at positions of their own; the source reads
  // at its position from then on.
  void skip_positioned(std::uint64_t bytes);
  // While set, the bytes read go to this piece of the package stream instead of the package
  // hasher (they follow bytes still being hashed elsewhere).
  void defer_package(Blake3Piece* piece) { deferred_ = piece; }
  PackageHasher& package_hasher() { return *package_; }

  void start_package_hash();
  PackageId finish_package_hash();
  void start_range_hash();
  Digest32 finish_range_hash();

 private:
  DravV2BoundedSource(File file, std::uint64_t length) : file_(std::move(file)), length_(length) {}

  Result<void, DravV2PackageReadError> read_unhashed(std::span<std::uint8_t> out, std::string_view label);
  template <class Feed>
  Result<void, DravV2PackageReadError> read_at_through(std::uint64_t offset, std::uint64_t length,
                                                       std::span<std::uint8_t> slice, std::string_view label,
                                                       const Feed& feed) const;

  File file_;
  // The file positioned reads go to: a view's, or the source's own once it reads positioned.
  const File* positioned_file() const { return view_of_ != nullptr ? view_of_ : positioned_ ? &file_ : nullptr; }

  const File* view_of_ = nullptr;  // set for a positioned view, which owns no file
  // Set once a read went to tasks of its own: from then on this source, too, reads at its
  // position and its seeks only move that position.
  bool positioned_ = false;
  std::uint64_t length_ = 0;
  std::uint64_t position_ = 0;
  std::optional<PackageHasher> package_;
  Blake3Piece* deferred_ = nullptr;
  bool range_active_ = false;
  Blake3Hasher range_;
};

// Plain BLAKE3 of bytes [offset, offset + length).
Result<Digest32, DravV2PackageReadError> hash_range(DravV2BoundedSource& source, std::uint64_t offset,
                                                    std::uint64_t length, std::string_view label);
// Whether the file holds `expected` at offset.
Result<bool, DravV2PackageReadError> range_matches(DravV2BoundedSource& source, std::uint64_t offset,
                                                   std::span<const std::uint8_t> expected, std::string_view label);

// One plane of a decoding batch.
struct PlaneDescriptor {
  std::uint64_t tile = 0;         // within the tensor
  std::uint64_t plane = 0;        // within the tile
  std::uint64_t tile_planes = 0;  // the tile's plane count
  std::uint64_t tile_len = 0;     // L
  std::uint64_t payload_offset = 0;  // in the batch's payload buffer
  std::uint64_t payload_length = 0;  // codec bytes of L trits
  std::uint64_t scale_offset = 0;    // in the batch's scale buffer
  std::uint64_t scale_length = 0;    // 2 × ceil(L / G)
};

// Re-reads one tensor's payload and scales in batches, decodes every plane, checks its
// scales under the plane rules and hands it to the visitor, tiles ascending and planes in
// order; returns the digests of the two ranges.
Result<TensorSectionDigest, DravV2PackageReadError> scan_tensor(DravV2BoundedSource& source, DravV2Codec codec,
                                                                const OwnedPresenceMap& map,
                                                                const IndexedTensor& tensor,
                                                                DravV2PlaneVisitor& visitor);

// A tensor's resident byte ledger: T, P, Q below 2^32 and S below 2^33, else error 25.
Result<DravV2IndexedRuntimeLedger, DravV2PackageError> indexed_runtime_ledger(const IndexedTensor& tensor,
                                                                              std::uint64_t total_planes);

// One tensor's plane counts, tile by tile; also usable as a plane-count source of a plan.
class TensorPlaneCounts {
 public:
  TensorPlaneCounts(const OwnedPresenceMap& map, const IndexedTensor& tensor) : map_(&map), tensor_(&tensor) {}
  std::optional<std::uint8_t> next() {
    if (next_ >= tensor_->tiles) return std::nullopt;
    return map_->plane_count(*tensor_, next_++);
  }
  std::optional<std::uint8_t> operator()() { return next(); }
  std::uint64_t remaining() const { return tensor_->tiles - next_; }

 private:
  const OwnedPresenceMap* map_;
  const IndexedTensor* tensor_;
  std::uint64_t next_ = 0;
};

// Single-threaded: the queries that read move the file position, so one caller at a time.
class DravV2PackageReader {
 public:
  // The file is the caller's open descriptor; on failure it is closed.
  static Result<DravV2PackageReader, DravV2PackageReadError> new_strict(File file);

  // Binary search by name bytes; a proper prefix of a stored name is absent.
  const IndexedTensor* find_tensor(std::string_view name) const;
  std::optional<SemanticTensor> semantic_tensor(std::string_view name) const;
  Result<TensorPlaneCounts, DravV2PackageReadError> tensor_plane_counts(std::string_view name) const;
  // Re-verifies the header, the tensor's metadata and map bytes, then streams its planes;
  // the scan always runs to the end, and a plane that no longer decodes or digests that
  // no longer match are the tensor-changed error.
  Result<void, DravV2PackageReadError> visit_packed_tensor(std::string_view name, DravV2PlaneVisitor& visitor);
  // Reads the whole file again into a fresh package identity, between two checks of its
  // length. A file of more than a few megabytes is read in windows on the pool, joined in file
  // order; a failure is the one a reading front to back meets first.
  Result<void, DravV2PackageReadError> verify_unchanged();
  // The sum of every tensor's ledger in name order.
  Result<DravV2IndexedRuntimeLedger, DravV2PackageReadError> indexed_runtime_ledger() const;

  // The names in file order.
  auto tensor_names_encoded_order() const {
    return file_order_ | std::views::transform([this](std::size_t i) { return std::string_view(tensors_[i].name); });
  }
  const DravV2PackageLedger& package_ledger() const { return ledger_; }
  const PackageId& package_id() const { return package_id_; }
  DravV2Codec codec() const { return codec_; }
  std::uint16_t version() const { return version_; }
  std::size_t tensor_count() const { return tensors_.size(); }
  // Sorted by name bytes.
  std::span<const IndexedTensor> tensors() const { return tensors_; }
  const OwnedPresenceMap& presence_map() const { return map_; }
  std::uint64_t map_offset() const { return map_offset_; }
  std::span<const std::uint8_t, kDravV2HeaderBytes> header_bytes() const { return header_; }
  std::uint64_t file_length() const { return source_.length(); }

 private:
  explicit DravV2PackageReader(DravV2BoundedSource source) : source_(std::move(source)) {}
  Result<void, DravV2PackageReadError> pass_one();
  template <class Bodies>
  Result<void, DravV2PackageReadError> pass_one_reads(Bodies& bodies);
  // pass_one_reads's steps, in the file's order. What the records add up to, checked
  // against the limits as they are read:
  struct RecordTotals;
  // The header, checked; the number of tensor records.
  Result<std::uint64_t, DravV2PackageReadError> read_package_header();
  // One record's fields, layout, name and dimensions into `tensor` (`name` is the buffer of
  // its name); its tile word.
  Result<std::uint64_t, DravV2PackageReadError> read_tensor_record(IndexedTensor& tensor, RecordTotals& totals,
                                                                   std::vector<std::uint8_t>& name);
  // The declared counts against the shape: coefficients, tiles, the ragged tile's planes,
  // the geometry's minimum lengths; the tile totals.
  Result<void, DravV2PackageReadError> check_record_geometry(IndexedTensor& tensor, std::uint64_t tile_word,
                                                             RecordTotals& totals);
  // The record's metadata digest and length, and where its body lies, which must fit the file.
  Result<void, DravV2PackageReadError> close_tensor_record(IndexedTensor& tensor, RecordTotals& totals);
  // The body's two sections read here, their identities taken (`buffer` stages the reads).
  Result<void, DravV2PackageReadError> digest_tensor_sections(IndexedTensor& tensor, std::vector<std::uint8_t>& buffer);
  // After the records: the canonical version, the presence map, the alignment padding, the
  // package identity and the ledger.
  Result<void, DravV2PackageReadError> read_map_and_padding(const RecordTotals& totals, std::uint64_t tensors);
  Result<void, DravV2PackageReadError> pass_two();
  Result<DravV2TensorPhysical, DravV2PackageReadError> check_tensor(DravV2BoundedSource& source,
                                                                    IndexedTensor& tensor) const;
  // check_tensor's steps before the scan: exact lengths, plane total, ledger, metadata digest.
  Result<DravV2TensorPhysical, DravV2PackageReadError> prepare_tensor(DravV2BoundedSource& source,
                                                                      IndexedTensor& tensor) const;
  // The scans of a large package, cut into stretches of whole batches checked on the pool;
  // fills `checked` in name order up to the first failure (or as far as it got).
  void check_tensors_in_stretches(
      std::vector<std::optional<Result<DravV2TensorPhysical, DravV2PackageReadError>>>& checked);
  Result<void, DravV2PackageReadError> visit_checked(const IndexedTensor& tensor, DravV2PlaneVisitor& visitor);
  // Every byte of the file, from the source's position 0, into `hasher`.
  Result<void, DravV2PackageReadError> hash_whole_file(PackageHasher& hasher);

  DravV2BoundedSource source_;
  std::array<std::uint8_t, kDravV2HeaderBytes> header_{};
  DravV2Codec codec_ = DravV2Codec::D2;
  std::uint16_t version_ = kDravV2Version1;
  std::uint32_t count_word_ = 0;
  std::vector<IndexedTensor> tensors_;
  std::vector<std::size_t> file_order_;
  OwnedPresenceMap map_;
  std::uint64_t map_offset_ = 0;
  PackageId package_id_;
  DravV2PackageLedger ledger_;
};

// The reader as its consumers see it: the index and a visit whose failure is its message.
class DravV2ReaderTensorSource final : public DravV2PackedTensorSource {
 public:
  explicit DravV2ReaderTensorSource(DravV2PackageReader& reader) : reader_(reader) {}
  DravV2Codec codec() const override { return reader_.codec(); }
  std::span<const IndexedTensor> indexed_tensors() const override { return reader_.tensors(); }
  Result<void, std::string> visit_packed_tensor(std::string_view name, DravV2PlaneVisitor& visitor) override;

 private:
  DravV2PackageReader& reader_;
};

}  // namespace quarvel
