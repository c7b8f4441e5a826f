#include "platform/blake3.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>

#include "platform/blake3_kernels.hpp"
#include "platform/cpu_features.hpp"

namespace quarvel {
namespace blake3_detail {
namespace {

inline std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

inline void g(std::uint32_t* v, int a, int b, int c, int d, std::uint32_t mx, std::uint32_t my) {
  v[a] = v[a] + v[b] + mx;
  v[d] = rotr(v[d] ^ v[a], 16);
  v[c] = v[c] + v[d];
  v[b] = rotr(v[b] ^ v[c], 12);
  v[a] = v[a] + v[b] + my;
  v[d] = rotr(v[d] ^ v[a], 8);
  v[c] = v[c] + v[d];
  v[b] = rotr(v[b] ^ v[c], 7);
}

}  // namespace

void compress_portable(const std::uint32_t cv[8], const std::uint8_t block[64], std::uint32_t block_len,
                       std::uint64_t counter, std::uint32_t flags, std::uint32_t out[16]) {
  std::uint32_t m[16];
  for (int i = 0; i < 16; ++i) m[i] = load_le<std::uint32_t>(block + 4 * i);
  std::uint32_t v[16] = {cv[0],  cv[1],  cv[2],  cv[3],
                         cv[4],  cv[5],  cv[6],  cv[7],
                         kIv[0], kIv[1], kIv[2], kIv[3],
                         static_cast<std::uint32_t>(counter), static_cast<std::uint32_t>(counter >> 32),
                         block_len, flags};
  seven_rounds<g>(v, m);
  for (int i = 0; i < 8; ++i) {
    out[i] = v[i] ^ v[i + 8];
    out[i + 8] = v[i + 8] ^ cv[i];
  }
}

void hash_lanes_portable(const LaneJob& job, std::size_t lanes) {
  for (std::size_t l = 0; l < lanes; ++l) {
    const std::uint8_t* in = lane_input(job, l);
    const std::uint64_t counter = job.counter + (job.increment_counter ? l : 0);
    std::uint32_t cv[8];
    std::memcpy(cv, job.key, sizeof cv);
    for (std::size_t b = 0; b < job.blocks; ++b) {
      std::uint32_t flags = job.flags;
      if (b == 0) flags |= job.flags_start;
      if (b + 1 == job.blocks) flags |= job.flags_end;
      std::uint32_t out[16];
      compress_portable(cv, in + 64 * b, b + 1 == job.blocks ? job.last_block_len : 64, counter, flags, out);
      std::memcpy(cv, out, sizeof cv);
    }
    for (int i = 0; i < 8; ++i) store_le<std::uint32_t>(job.out + 32 * l + 4 * i, cv[i]);
  }
}

}  // namespace blake3_detail

using namespace blake3_detail;

namespace {

void run_portable(const LaneJob& job) { hash_lanes_portable(job, 1); }

constexpr Blake3Kernels kPortable{Blake3Path::Portable, 1, run_portable};
#if defined(__x86_64__) && !defined(QUARVEL_PORTABLE_KERNELS)
constexpr Blake3Kernels kSse41{Blake3Path::Sse41, 4, hash4_sse41};
constexpr Blake3Kernels kAvx2{Blake3Path::Avx2, 8, hash8_avx2};
constexpr Blake3Kernels kAvx512{Blake3Path::Avx512, 16, hash16_avx512};
#elif defined(__aarch64__) && defined(__ARM_NEON) && !defined(QUARVEL_PORTABLE_KERNELS)
constexpr Blake3Kernels kNeon{Blake3Path::Neon, 4, hash4_neon};
#endif

// Runs `n` lanes of a job through the path in use: full groups of its width, what is left
// through the narrower paths below it that this processor has (a 16-lane path's last 8 lanes
// through the 8-lane one, and so on), the rest through the portable loop.
void hash_lanes(LaneJob job, std::size_t n) {
  const auto paths = Blake3Family::available();
  const Blake3Kernels* const active = &Blake3Family::active();
  std::size_t top = paths.size() - 1;
  while (top > 0 && paths[top] != active) --top;
  std::size_t done = 0;
  for (std::size_t i = top; i > 0 && n - done > 1; --i) {
    const Blake3Kernels* k = paths[i];
    while (n - done >= k->width) {
      k->run(job);
      done += k->width;
      if (job.lanes != nullptr) {
        job.lanes += k->width;
      } else {
        job.base += k->width * job.stride;
      }
      job.out += 32 * k->width;
      if (job.increment_counter) job.counter += k->width;
    }
  }
  hash_lanes_portable(job, n - done);
}

// The most chaining values fold_run takes: one list of pending chunks.
constexpr std::size_t kFoldChunks = 256;

// Folds `n` (a power of two, at most kFoldChunks) neighbouring chaining values, which together
// make one aligned subtree, into that subtree's. Neighbouring values are exactly the 64-byte
// blocks of their parents, so each level runs as wide as the one below it.
void fold_run(const std::uint8_t* cvs, std::size_t n, const std::uint32_t key[8], std::uint8_t flags,
              std::uint8_t out[32]) {
  std::uint8_t levels[2][kFoldChunks / 2 * 32];
  const std::uint8_t* level = cvs;
  int cur = 0;
  for (std::size_t m = n; m > 1; m /= 2) {
    hash_lanes({level, 64, 1, key, 0, false, static_cast<std::uint8_t>(flags | kParent), 0, 0, levels[cur]}, m / 2);
    level = levels[cur];
    cur ^= 1;
  }
  std::memcpy(out, level, 32);
}

// The pending end of the tree: the last block of the last chunk, or a parent node, whose
// compression is not yet known to be the root.
struct Output {
  std::uint32_t cv[8];
  std::uint8_t block[64];
  std::uint32_t block_len;
  std::uint64_t counter;
  std::uint32_t flags;

  void chaining_value(std::uint8_t out[32]) const {
    std::uint32_t words[16];
    compress_portable(cv, block, block_len, counter, flags, words);
    for (int i = 0; i < 8; ++i) store_le<std::uint32_t>(out + 4 * i, words[i]);
  }
};

Output parent_output(const std::uint8_t left[32], const std::uint8_t right[32], const std::uint32_t key[8],
                     std::uint8_t flags) {
  Output o{};
  std::memcpy(o.cv, key, sizeof o.cv);
  std::memcpy(o.block, left, 32);
  std::memcpy(o.block + 32, right, 32);
  o.block_len = 64;
  o.counter = 0;
  o.flags = flags | kParent;
  return o;
}

void key_words(const std::uint8_t* key, std::uint32_t out[8]) {
  for (int i = 0; i < 8; ++i) out[i] = load_le<std::uint32_t>(key + 4 * i);
}

}  // namespace

void blake3_detail::subtree_cv(const std::uint8_t* input, std::size_t chunks, std::uint64_t counter,
                               const std::uint32_t key[8], std::uint8_t flags, std::uint8_t out[32]) {
  std::uint8_t cvs[kFoldChunks][32];
  std::uint8_t tops[kMaxSubtreeChunks / kFoldChunks][32];
  const std::size_t group = std::min(chunks, kFoldChunks);
  for (std::size_t g = 0; g < chunks / group; ++g) {
    hash_lanes({input + g * group * kBlake3ChunkLen, kBlake3ChunkLen, kBlake3ChunkLen / kBlake3BlockLen, key,
                counter + g * group, true, flags, kChunkStart, kChunkEnd, cvs[0]},
               group);
    fold_run(cvs[0], group, key, flags, tops[g]);
  }
  fold_run(tops[0], chunks / group, key, flags, out);
}

KernelList<Blake3Kernels> detect_blake3_paths() {
  return runnable_variants(kPortable, {
#if defined(__x86_64__) && !defined(QUARVEL_PORTABLE_KERNELS)
    {{&CpuFeatures::sse41}, &variant_constant<kSse41>},
    {{&CpuFeatures::avx2}, &variant_constant<kAvx2>},
    {{&CpuFeatures::avx512}, &variant_constant<kAvx512>},
#elif defined(__aarch64__) && defined(__ARM_NEON) && !defined(QUARVEL_PORTABLE_KERNELS)
    {{&CpuFeatures::neon}, &variant_constant<kNeon>},
#endif
  });
}

std::string_view blake3_path_name(Blake3Path path) {
  switch (path) {
    case Blake3Path::Portable: return "portable";
    case Blake3Path::Sse41: return "sse4.1";
    case Blake3Path::Avx2: return "avx2";
    case Blake3Path::Neon: return "neon";
    case Blake3Path::Avx512: return "avx512";
  }
  return "?";
}

Blake3Hasher::Blake3Hasher() : Blake3Hasher(kIv, 0) {}

Blake3Hasher::Blake3Hasher(const std::uint32_t key[8], std::uint8_t flags) : flags_(flags) {
  std::memcpy(key_, key, sizeof key_);
}

Blake3Hasher Blake3Hasher::keyed(const Blake3Key& key) {
  std::uint32_t words[8];
  key_words(key.data(), words);
  return Blake3Hasher(words, kKeyedHash);
}

Blake3Key Blake3Hasher::derive_key_context(std::string_view context) {
  Blake3Hasher context_hasher(kIv, kDeriveKeyContext);
  context_hasher.update(context);
  return context_hasher.finalize();
}

Blake3Hasher Blake3Hasher::derive_key(std::string_view context) {
  const Blake3Key context_key = derive_key_context(context);
  std::uint32_t words[8];
  key_words(context_key.data(), words);
  return Blake3Hasher(words, kDeriveKeyMaterial);
}

void blake3_derive_key_many(const Blake3Key& context_key, const std::uint8_t* data, std::size_t stride,
                            std::size_t length, std::size_t count, Blake3Digest* out) {
  std::uint32_t key[8];
  key_words(context_key.data(), key);
  if (length == 0 || length > kBlake3ChunkLen) {
    for (std::size_t k = 0; k < count; ++k) {
      Blake3Hasher h(key, kDeriveKeyMaterial);
      out[k] = h.update(data + k * stride, length).finalize();
    }
    return;
  }
  // A message of one chunk is its own root: its last block, compressed with the root flag
  // and counter 0, gives the digest as the first eight words, which are what the lanes
  // return as the chaining value.
  const std::size_t blocks = (length + kBlake3BlockLen - 1) / kBlake3BlockLen;
  static_assert(sizeof(Blake3Digest) == 32);
  hash_lanes({data, stride, blocks, key, 0, false, kDeriveKeyMaterial, kChunkStart,
              static_cast<std::uint8_t>(kChunkEnd | kRoot), out[0].data(), nullptr,
              static_cast<std::uint32_t>(length - (blocks - 1) * kBlake3BlockLen)},
             count);
}

void Blake3Hasher::reset() {
  stack_len_ = 0;
  chunks_done_ = 0;
  base_chunks_ = 0;
  buf_len_ = 0;
  pending_len_ = 0;
}

std::uint64_t Blake3Hasher::length() const {
  return (chunks_done_ + pending_len_) * kBlake3ChunkLen + buf_len_;
}

Blake3Piece Blake3Hasher::piece(std::uint64_t offset) const { return Blake3Piece(*this, offset); }

bool Blake3Hasher::append(const Blake3Piece& piece) {
  const Blake3Hasher& body = piece.body_;
  if (piece.offset_ != length() || base_chunks_ != 0 || flags_ != body.flags_ ||
      std::memcmp(key_, body.key_, sizeof key_) != 0) {
    return false;
  }
  update(std::span<const std::uint8_t>(piece.head_, piece.head_len_));
  if (body.chunks_done_ + body.pending_len_ == body.base_chunks_) {
    // Nothing of the body went through the kernels: its bytes are only buffered.
    update(std::span<const std::uint8_t>(body.buf_, body.buf_len_));
    return true;
  }
  // The head ended on the body's first chunk boundary, and more follows what is buffered
  // here, so it all goes into the stack; the body's subtrees then continue it in order.
  flush_to_stack();
  for (std::size_t i = 0; i < body.stack_len_; ++i) {
    // The body's stack is the split of its folded chunks into the largest aligned subtrees.
    unsigned level = 0;
    while (((chunks_done_ >> level) & 1) == 0 &&
           chunks_done_ + (std::uint64_t{2} << level) <= body.chunks_done_) {
      ++level;
    }
    push_subtree_cv(body.stack_[i], level);
  }
  fold_into_stack(body.pending_, body.pending_len_);
  update(std::span<const std::uint8_t>(body.buf_, body.buf_len_));
  return true;
}

Blake3Piece::Blake3Piece(const Blake3Hasher& of, std::uint64_t offset)
    : offset_(offset),
      head_want_(static_cast<std::size_t>((kBlake3ChunkLen - offset % kBlake3ChunkLen) % kBlake3ChunkLen)),
      body_(of.key_, of.flags_) {
  body_.base_chunks_ = body_.chunks_done_ = (offset + head_want_) / kBlake3ChunkLen;
}

Blake3Piece& Blake3Piece::update(std::span<const std::uint8_t> bytes) {
  if (head_len_ < head_want_) {
    const std::size_t take = std::min(bytes.size(), head_want_ - head_len_);
    std::memcpy(head_ + head_len_, bytes.data(), take);
    head_len_ += take;
    bytes = bytes.subspan(take);
  }
  if (!bytes.empty()) body_.update(bytes);
  return *this;
}

Blake3Piece& Blake3Piece::settle(bool more_follows) {
  Blake3Hasher& b = body_;
  if (b.buf_len_ > 0) {
    // Only a chunk known not to be the stream's last may go through the kernels.
    const std::size_t whole = more_follows ? b.buf_len_ / kBlake3ChunkLen : (b.buf_len_ - 1) / kBlake3ChunkLen;
    b.push_chunks(b.buf_, whole);
    b.buf_len_ -= whole * kBlake3ChunkLen;
    std::memmove(b.buf_, b.buf_ + whole * kBlake3ChunkLen, b.buf_len_);
  }
  b.reduce_pending(b.pending_len_);
  return *this;
}

Blake3Piece& Blake3Piece::update(const void* data, std::size_t len) {
  return update(std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(data), len));
}

void Blake3Hasher::push_subtree_cv(const std::uint8_t cv[32], unsigned level) {
  // The stack holds one subtree per set bit of the chunk count; adding an aligned subtree
  // of 2^level chunks carries into the higher bits, and each carry is one parent node.
  // A piece's body merges only with subtrees that start at or after its base.
  std::uint8_t merged[32];
  std::memcpy(merged, cv, 32);
  std::uint64_t at = chunks_done_;
  for (unsigned l = level; ((at >> l) & 1) != 0 && at - (std::uint64_t{1} << l) >= base_chunks_; ++l) {
    const Output p = parent_output(stack_[stack_len_ - 1], merged, key_, flags_);
    p.chaining_value(merged);
    --stack_len_;
    at -= std::uint64_t{1} << l;
  }
  std::memcpy(stack_[stack_len_++], merged, 32);
  chunks_done_ += std::uint64_t{1} << level;
}

void Blake3Hasher::push_chunks(const std::uint8_t* input, std::size_t chunks) {
  const std::uint8_t* ptrs[kListChunks];
  while (chunks > 0) {
    const std::size_t take = std::min(chunks, kListChunks);
    for (std::size_t i = 0; i < take; ++i) ptrs[i] = input + i * kBlake3ChunkLen;
    push_chunk_list(ptrs, take);
    input += take * kBlake3ChunkLen;
    chunks -= take;
  }
}

void Blake3Hasher::push_chunk_list(const std::uint8_t* const* chunk_ptrs, std::size_t chunks) {
  // Every chunk pushed here is followed by more input, so none of them is the root. Chunks
  // hash independently of the tree's shape, so each list goes out whole, in batches as wide
  // as the kernels take; their chaining values wait in `pending_` until they complete an
  // aligned subtree of kPendingChunks, whose parent levels then run just as wide. Folding
  // only whole aligned subtrees keeps every later one aligned too: a fold at any other point
  // would split each following subtree into power-of-two runs with narrow parent levels.
  while (chunks > 0) {
    const std::size_t take = std::min(chunks, kListChunks);
    hash_lanes({chunk_ptrs[0], kBlake3ChunkLen, kBlake3ChunkLen / kBlake3BlockLen, key_, chunks_done_ + pending_len_,
                true, flags_, kChunkStart, kChunkEnd, pending_[pending_len_], chunk_ptrs},
               take);
    pending_len_ += take;
    chunk_ptrs += take;
    chunks -= take;
    const std::size_t to_boundary = kPendingChunks - static_cast<std::size_t>(chunks_done_ % kPendingChunks);
    if (pending_len_ >= to_boundary) reduce_pending(to_boundary);
  }
}

void Blake3Hasher::fold_into_stack(const std::uint8_t (*cvs)[32], std::size_t count) {
  static_assert(kPendingChunks <= kFoldChunks);
  const std::uint8_t* first = cvs[0];
  std::size_t left = count;
  while (left > 0) {
    // The largest power-of-two run of chunks that starts on its own alignment in the tree.
    std::size_t n = std::min(std::bit_floor(left), kFoldChunks);
    while (chunks_done_ & (n - 1)) n >>= 1;
    std::uint8_t cv[32];
    fold_run(first, n, key_, flags_, cv);
    push_subtree_cv(cv, static_cast<unsigned>(std::countr_zero(n)));
    first += 32 * n;
    left -= n;
  }
}

void Blake3Hasher::reduce_pending(std::size_t count) {
  fold_into_stack(pending_, count);
  // What a list brought past the subtree's end starts the next one.
  pending_len_ -= count;
  if (pending_len_ > 0) std::memmove(pending_[0], pending_[count], 32 * pending_len_);
}

Blake3Hasher& Blake3Hasher::update(std::span<const std::uint8_t> bytes) {
  const std::uint8_t* p = bytes.data();
  std::size_t len = bytes.size();
  constexpr std::size_t cap = sizeof buf_;
  if (len <= cap - buf_len_) {
    // Small writes (fields, one plane) only append to the buffer.
    if (len) std::memcpy(buf_ + buf_len_, p, len);
    buf_len_ += len;
    return *this;
  }
  // Complete the buffer's partial chunk; the buffer then holds whole chunks only.
  const std::size_t taken = fill_partial_chunk(p);
  p += taken;
  len -= taken;
  // Every whole chunk but the one holding the last byte hashes now, the buffered ones first,
  // straight from where they lie: batches stay full whatever the caller's piece sizes, and only
  // the last chunk (at most 1 KiB) is copied, for the next call or for finalize.
  const std::size_t buffered = buf_len_ / kBlake3ChunkLen;
  const std::size_t direct = len == 0 ? 0 : (len - 1) / kBlake3ChunkLen;
  if (buffered + direct > 0 && len > 0) {
    const std::uint8_t* ptrs[kListChunks];
    std::size_t i = 0, filled = 0;
    while (i < buffered + direct) {
      ptrs[filled++] = i < buffered ? buf_ + i * kBlake3ChunkLen : p + (i - buffered) * kBlake3ChunkLen;
      ++i;
      if (filled == kListChunks || i == buffered + direct) {
        push_chunk_list(ptrs, filled);
        filled = 0;
      }
    }
    buf_len_ = 0;
    p += direct * kBlake3ChunkLen;
    len -= direct * kBlake3ChunkLen;
  }
  std::memcpy(buf_ + buf_len_, p, len);
  buf_len_ += len;
  return *this;
}

std::size_t Blake3Hasher::fill_partial_chunk(const std::uint8_t* p) {
  const std::size_t part = buf_len_ % kBlake3ChunkLen;
  if (part == 0) return 0;
  const std::size_t take = kBlake3ChunkLen - part;
  std::memcpy(buf_ + buf_len_, p, take);
  buf_len_ += take;
  return take;
}

void Blake3Hasher::flush_to_stack() {
  // Only at a chunk boundary with more input to come: no buffered chunk is then the last.
  push_chunks(buf_, buf_len_ / kBlake3ChunkLen);
  buf_len_ = 0;
  reduce_pending(pending_len_);
}

Blake3Hasher& Blake3Hasher::update(const void* data, std::size_t len) {
  return update(std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(data), len));
}

Blake3Hasher& Blake3Hasher::update(std::string_view text) { return update(text.data(), text.size()); }

void Blake3Hasher::finalize_xof(std::span<std::uint8_t> out, std::uint64_t seek) const {
  // Work on a copy of what is in use: the buffered chunks before the last one are folded
  // into the stack.
  Blake3Hasher h(key_, flags_);
  h.stack_len_ = stack_len_;
  std::memcpy(h.stack_, stack_, 32 * stack_len_);
  h.chunks_done_ = chunks_done_;
  h.buf_len_ = buf_len_;
  std::memcpy(h.buf_, buf_, buf_len_);
  h.pending_len_ = pending_len_;
  std::memcpy(h.pending_, pending_, 32 * pending_len_);
  const std::size_t buffered_chunks = h.buf_len_ == 0 ? 0 : (h.buf_len_ - 1) / kBlake3ChunkLen;
  h.push_chunks(h.buf_, buffered_chunks);
  h.reduce_pending(h.pending_len_);
  const std::uint8_t* last = h.buf_ + buffered_chunks * kBlake3ChunkLen;
  const std::size_t last_len = h.buf_len_ - buffered_chunks * kBlake3ChunkLen;

  // The last chunk, up to its final block (an empty input is one empty block).
  const std::size_t last_blocks = last_len == 0 ? 1 : (last_len + kBlake3BlockLen - 1) / kBlake3BlockLen;
  Output o{};
  std::memcpy(o.cv, h.key_, sizeof o.cv);
  for (std::size_t b = 0; b + 1 < last_blocks; ++b) {
    std::uint32_t words[16];
    compress_portable(o.cv, last + 64 * b, 64, h.chunks_done_, h.flags_ | (b == 0 ? kChunkStart : 0), words);
    std::memcpy(o.cv, words, sizeof o.cv);
  }
  const std::size_t tail = last_len - (last_blocks - 1) * kBlake3BlockLen;
  std::memcpy(o.block, last + (last_blocks - 1) * kBlake3BlockLen, tail);
  o.block_len = static_cast<std::uint32_t>(tail);
  o.counter = h.chunks_done_;
  o.flags = h.flags_ | kChunkEnd | (last_blocks == 1 ? kChunkStart : 0);

  for (std::size_t i = h.stack_len_; i-- > 0;) {
    std::uint8_t right[32];
    o.chaining_value(right);
    o = parent_output(h.stack_[i], right, h.key_, h.flags_);
  }

  // Root output: block b of the stream is the root compression with counter b.
  std::uint64_t block_index = seek / 64;
  std::size_t skip = static_cast<std::size_t>(seek % 64);
  std::size_t pos = 0;
  while (pos < out.size()) {
    std::uint32_t words[16];
    compress_portable(o.cv, o.block, o.block_len, block_index, o.flags | kRoot, words);
    std::uint8_t bytes[64];
    for (int i = 0; i < 16; ++i) store_le<std::uint32_t>(bytes + 4 * i, words[i]);
    const std::size_t take = std::min<std::size_t>(64 - skip, out.size() - pos);
    std::memcpy(out.data() + pos, bytes + skip, take);
    pos += take;
    skip = 0;
    ++block_index;
  }
}

Blake3Digest Blake3Hasher::finalize() const {
  Blake3Digest d;
  finalize_xof(d);
  return d;
}

Blake3Digest blake3_hash(std::span<const std::uint8_t> bytes) { return Blake3Hasher().update(bytes).finalize(); }

Blake3Digest blake3_keyed_hash(const Blake3Key& key, std::span<const std::uint8_t> bytes) {
  return Blake3Hasher::keyed(key).update(bytes).finalize();
}

Blake3Digest blake3_derive_key(std::string_view context, std::span<const std::uint8_t> material) {
  return Blake3Hasher::derive_key(context).update(material).finalize();
}

}  // namespace quarvel
