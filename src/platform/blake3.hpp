// BLAKE3: plain hash, keyed hash and key derivation, one-shot or incremental, with
// extendable output. Whole chunks are compressed many at a time by the widest SIMD path
// the processor offers; every path produces the same bytes as the portable one.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/kernel_choice.hpp"

namespace quarvel {

inline constexpr std::size_t kBlake3OutLen = 32;
inline constexpr std::size_t kBlake3KeyLen = 32;
inline constexpr std::size_t kBlake3BlockLen = 64;
inline constexpr std::size_t kBlake3ChunkLen = 1024;

using Blake3Digest = std::array<std::uint8_t, kBlake3OutLen>;
using Blake3Key = std::array<std::uint8_t, kBlake3KeyLen>;

// The compression paths. Portable exists everywhere; the others exist where the build
// and the processor support them.
enum class Blake3Path : std::uint8_t { Portable, Sse41, Avx2, Neon, Avx512 };

namespace blake3_detail {
struct LaneJob;
}  // namespace blake3_detail

// One compression path: `width` lanes (whole chunks or parents side by side) per call of
// `run`, 1 for the portable loop.
struct Blake3Kernels {
  Blake3Path path;
  std::size_t width;
  void (*run)(const blake3_detail::LaneJob& job);
};

// The paths usable in this process, portable first, widest last. Every hasher of the process
// runs the widest, unless a test or a benchmark forces another through
// ScopedKernelChoice<Blake3Family>; what is left of a job narrower than the path runs on the
// narrower paths below it.
KernelList<Blake3Kernels> detect_blake3_paths();
using Blake3Family = KernelFamily<Blake3Kernels, &detect_blake3_paths>;

// "portable", "sse4.1", "avx2", "neon", "avx512"
std::string_view blake3_path_name(Blake3Path path);
// The path in use.
inline Blake3Path blake3_active_path() { return Blake3Family::active().path; }

class Blake3Piece;

class Blake3Hasher {
 public:
  // Plain (unkeyed) hashing.
  Blake3Hasher();
  static Blake3Hasher keyed(const Blake3Key& key);
  // Key derivation: the context string is hashed first into a context key, under which
  // the key material (what `update` receives) is then hashed.
  static Blake3Hasher derive_key(std::string_view context);
  // That context key, for callers that hash many messages under one context.
  static Blake3Key derive_key_context(std::string_view context);

  // Any split of the input into `update` calls yields the one-shot result.
  Blake3Hasher& update(std::span<const std::uint8_t> bytes);
  Blake3Hasher& update(const void* data, std::size_t len);
  Blake3Hasher& update(std::string_view text);
  // The same result as `update`, but the whole chunks of a large piece (all but the one holding
  // its last byte) are hashed as complete aligned subtrees side by side on the thread pool;
  // their chaining values then join the tree in stream order. A small piece, or a single
  // worker, takes `update` itself. Memory: a few KiB of stack per task, nothing allocated.
  Blake3Hasher& update_parallel(std::span<const std::uint8_t> bytes);
  // The same as `update` with the n bytes write(out) lays out at out (n at most one chunk),
  // written straight into the buffer where there is room: small records need no copy.
  template <class Write>
  void emit(std::size_t n, Write&& write) {
    if (n <= sizeof buf_ - buf_len_) {
      write(buf_ + buf_len_);
      buf_len_ += n;
      return;
    }
    std::uint8_t record[kBlake3ChunkLen];
    write(record);
    update(std::span<const std::uint8_t>(record, n));
  }

  // The first 32 output bytes. The hasher is left as it was and may take more input.
  Blake3Digest finalize() const;
  // `out.size()` bytes of extended output starting `seek` bytes into the output stream.
  void finalize_xof(std::span<std::uint8_t> out, std::uint64_t seek = 0) const;

  // Back to the empty input under the same key and mode.
  void reset();

  // Bytes taken so far.
  std::uint64_t length() const;
  // A piece of this stream starting `offset` bytes into it, under its key and mode, to be
  // hashed apart (on another thread, say) and appended once the stream reaches it.
  Blake3Piece piece(std::uint64_t offset) const;
  // Takes a piece that starts exactly where this stream ends: the same as `update` with the
  // piece's bytes. False, changing nothing, for a piece that starts elsewhere or hashes under
  // another key or mode.
  bool append(const Blake3Piece& piece);

 private:
  friend class Blake3Piece;
  friend void blake3_derive_key_many(const Blake3Key&, const std::uint8_t*, std::size_t, std::size_t, std::size_t,
                                     Blake3Digest*);
  static constexpr std::size_t kBufferChunks = 16;
  // Chaining values of hashed chunks not yet folded into the stack: 256 make a subtree whose
  // parent levels run as wide as its chunks did. Chunks go to the kernels in lists of up to
  // kListChunks, which may run past the subtree's end; the excess waits for the next one.
  static constexpr std::size_t kPendingChunks = 256;
  static constexpr std::size_t kListChunks = 64;
  static constexpr std::size_t kMaxDepth = 54;  // 2^64 bytes in 2^10-byte chunks

  Blake3Hasher(const std::uint32_t key[8], std::uint8_t flags);
  // Folds `count` chaining values of consecutive chunks, the first at chunks_done_, into the stack.
  void fold_into_stack(const std::uint8_t (*cvs)[32], std::size_t count);
  void push_chunks(const std::uint8_t* input, std::size_t chunks);
  void push_chunk_list(const std::uint8_t* const* chunk_ptrs, std::size_t chunks);
  void reduce_pending(std::size_t count);
  // Tops up a partly filled last chunk from `p` (which holds at least that much); the bytes taken.
  std::size_t fill_partial_chunk(const std::uint8_t* p);
  void flush_to_stack();
  void push_subtree_cv(const std::uint8_t cv[32], unsigned level);

  std::uint32_t key_[8];
  std::uint8_t flags_;
  std::uint8_t stack_len_ = 0;
  std::uint64_t chunks_done_ = 0;  // chunks already folded into the stack
  // The chunk the stack starts at: 0 for a whole stream, later for the body of a piece, whose
  // subtrees never join anything before it.
  std::uint64_t base_chunks_ = 0;
  std::size_t buf_len_ = 0;
  std::size_t pending_len_ = 0;
  std::uint8_t pending_[kPendingChunks + kListChunks][32];
  std::uint8_t stack_[kMaxDepth][32];
  std::uint8_t buf_[kBufferChunks * kBlake3ChunkLen];
};

// A stretch of one BLAKE3 stream, from a known offset on, hashed without the bytes before it:
// the chunks wholly inside it go through the kernels and fold into the aligned subtrees they
// complete; the bytes of the chunk it starts inside and those of its last chunk wait for
// Blake3Hasher::append. So a long stream whose pieces' offsets are known in advance can be
// hashed by many threads and still give the one sequential digest. About 30 KiB.
class Blake3Piece {
 public:
  Blake3Piece& update(std::span<const std::uint8_t> bytes);
  Blake3Piece& update(const void* data, std::size_t len);
  // As Blake3Hasher::emit.
  template <class Write>
  void emit(std::size_t n, Write&& write) {
    if (head_len_ == head_want_) {
      body_.emit(n, write);
      return;
    }
    std::uint8_t record[kBlake3ChunkLen];
    write(record);
    update(record, n);
  }
  // Hashes what the piece can on its own (every whole chunk but its last, and the subtrees
  // they complete), so the append that joins it to its stream has little left to do. With
  // `more_follows` (some byte of the stream comes after what the piece holds now) a last chunk
  // that is whole is hashed too. More updates may follow.
  Blake3Piece& settle(bool more_follows = false);

  std::uint64_t offset() const { return offset_; }
  // The stream offset just past the bytes taken.
  std::uint64_t end() const { return offset_ + head_len_ + (body_.length() - body_.base_chunks_ * kBlake3ChunkLen); }

 private:
  friend class Blake3Hasher;
  Blake3Piece(const Blake3Hasher& of, std::uint64_t offset);

  std::uint64_t offset_;
  std::size_t head_want_;  // bytes from offset_ to the first chunk boundary at or after it
  std::size_t head_len_ = 0;
  std::uint8_t head_[kBlake3ChunkLen];
  Blake3Hasher body_;  // the bytes from that boundary on
};

// A hasher for streams written in many small pieces: they are gathered into a stage and each
// full stage goes to `update_parallel`. The digest is the same as one Blake3Hasher's over the
// same bytes. Without a stage (none asked for, or its memory could not be had) every update
// goes straight to the hasher.
class Blake3StagedHasher {
 public:
  explicit Blake3StagedHasher(Blake3Hasher hasher = Blake3Hasher()) : hasher_(std::move(hasher)) {}
  Blake3StagedHasher(const Blake3StagedHasher&) = default;
  Blake3StagedHasher& operator=(const Blake3StagedHasher&) = default;
  // What was moved from is left unstaged at the empty input, under its key and mode.
  Blake3StagedHasher(Blake3StagedHasher&& other) noexcept
      : hasher_(other.hasher_), stage_(std::move(other.stage_)), staged_(std::exchange(other.staged_, 0)) {
    other.stage_.clear();
    other.hasher_.reset();
  }
  Blake3StagedHasher& operator=(Blake3StagedHasher&& other) noexcept {
    if (this == &other) return *this;
    hasher_ = other.hasher_;
    stage_ = std::move(other.stage_);
    staged_ = std::exchange(other.staged_, 0);
    other.stage_.clear();
    other.hasher_.reset();
    return *this;
  }

  // Gathers up to `bytes` before hashing; only before the first update. False, leaving the
  // hasher unstaged, when the memory cannot be had.
  bool stage(std::size_t bytes) noexcept;

  Blake3StagedHasher& update(std::span<const std::uint8_t> bytes);
  Blake3StagedHasher& update(const void* data, std::size_t len);
  Blake3StagedHasher& update(std::string_view text);
  // As Blake3Hasher::emit.
  template <class Write>
  void emit(std::size_t n, Write&& write) {
    if (stage_.empty()) {
      hasher_.emit(n, write);
      return;
    }
    if (n <= stage_.size() - staged_) {
      write(stage_.data() + staged_);
      staged_ += n;
      return;
    }
    std::uint8_t record[kBlake3ChunkLen];
    write(record);
    update(record, n);
  }

  // As Blake3Hasher's: the stage is hashed into a copy, so this one may take more input.
  Blake3Digest finalize() const;

  // As Blake3Hasher's; an append first hashes what the stage holds.
  std::uint64_t length() const { return hasher_.length() + staged_; }
  Blake3Piece piece(std::uint64_t offset) const { return hasher_.piece(offset); }
  bool append(const Blake3Piece& piece);

 private:
  Blake3Hasher hasher_;
  std::vector<std::uint8_t> stage_;  // its size is the stage
  std::size_t staged_ = 0;           // bytes gathered in it
};

// `hasher` staged for a stream of about `bytes`: a stream of several stages gathers its
// small updates and hashes a megabyte at a time on the thread pool; a shorter one (or one
// whose stage cannot be had) hashes every update as it comes. The digest is the same.
Blake3StagedHasher staged_for_stream(Blake3Hasher hasher, std::uint64_t bytes);

// A hasher for a loop that reads a stream in small pieces and would otherwise hash each one
// between two reads: the pieces are copied into one of two batches, and each full batch is
// hashed on the thread pool (update_parallel) while the caller goes on filling the other.
// One batch is hashed at a time, in stream order, so the digest is the one `update` gives
// over the same bytes. With a single worker, or when the batches' memory cannot be had,
// every update is hashed as it comes. Streams may follow one another through it; the
// batches are kept for the next. Used from one thread; not movable, since a batch in flight
// hashes into it.
class Blake3BackgroundHasher {
 public:
  static constexpr std::size_t kDefaultBatch = std::size_t{4} << 20;

  // Two batches of `batch_bytes`; none (every update inline) for zero.
  explicit Blake3BackgroundHasher(std::size_t batch_bytes = kDefaultBatch) noexcept;
  // Waits for the batch in flight.
  ~Blake3BackgroundHasher();
  Blake3BackgroundHasher(const Blake3BackgroundHasher&) = delete;
  Blake3BackgroundHasher& operator=(const Blake3BackgroundHasher&) = delete;

  // A stream that continues `hasher`; what an unfinished stream before it held is dropped.
  void start(const Blake3Hasher& hasher) noexcept;
  void update(std::span<const std::uint8_t> bytes) noexcept;
  // The stream's hasher, holding every byte given since the start.
  const Blake3Hasher& finish() noexcept;

  // Whether full batches are hashed behind the caller.
  bool batched() const noexcept { return batches_ != nullptr; }

  struct Batches;

 private:
  static void hash_batch(void* self, std::size_t) noexcept;
  // Hands the filled batch to the pool once the one before it is done, and swaps batches.
  void hand_off() noexcept;

  Blake3Hasher hasher_;
  std::unique_ptr<Batches> batches_;  // dropped first: it joins the batch in flight
};

// The derive-key digests of `count` messages of `length` bytes each under one context key
// (Blake3Hasher::derive_key_context), many messages side by side in the widest SIMD lanes
// there are: out[k] is the digest of the message at data + k * stride. A message of 1 to
// 1024 bytes (one chunk) must be followed by zeros up to the next multiple of 64 bytes, which
// the stride leaves room for; longer or empty messages are hashed one by one.
void blake3_derive_key_many(const Blake3Key& context_key, const std::uint8_t* data, std::size_t stride,
                            std::size_t length, std::size_t count, Blake3Digest* out);

Blake3Digest blake3_hash(std::span<const std::uint8_t> bytes);
Blake3Digest blake3_keyed_hash(const Blake3Key& key, std::span<const std::uint8_t> bytes);
Blake3Digest blake3_derive_key(std::string_view context, std::span<const std::uint8_t> material);

}  // namespace quarvel
