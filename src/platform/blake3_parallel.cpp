// The hasher's parallel entry, the staged hasher and the one that hashes behind a reader:
// what needs the thread pool and fallible allocation, apart from the compression paths,
// which build on their own (the aarch64 check).
#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>
#include <new>

#include "platform/alloc.hpp"
#include "platform/blake3.hpp"
#include "platform/blake3_kernels.hpp"
#include "platform/parallel.hpp"

namespace quarvel {

using namespace blake3_detail;

namespace {

// Below this a piece is not worth the pool's hand-off.
constexpr std::size_t kParallelMinBytes = 128 * 1024;
// Subtrees scheduled per call of the pool, so their chaining values fit on the stack.
constexpr std::size_t kParallelRound = 64;

}  // namespace

Blake3Hasher& Blake3Hasher::update_parallel(std::span<const std::uint8_t> bytes) {
  const std::size_t workers = parallel_concurrency();
  if (bytes.size() < kParallelMinBytes || workers < 2) return update(bytes);
  const std::uint8_t* p = bytes.data();
  std::size_t len = bytes.size();
  // Complete the buffered partial chunk, then fold everything before this point into the
  // stack, which then describes the whole stream so far and takes aligned subtrees as they come.
  const std::size_t taken = fill_partial_chunk(p);
  p += taken;
  len -= taken;
  flush_to_stack();

  // At least one byte is left for `update`, so no subtree below holds the input's last chunk
  // and the root stays with finalize. Subtrees are about one per worker, as large as the
  // piece and the tree's alignment allow (their parent levels then run wide).
  const std::size_t chunks = (len - 1) / kBlake3ChunkLen;
  const std::size_t largest =
      std::clamp<std::size_t>(std::bit_floor(std::max<std::size_t>(chunks / workers, 1)), 16, kMaxSubtreeChunks);
  const std::uint64_t start = chunks_done_;
  struct Subtree {
    std::size_t first, chunks;
  };
  struct Round {
    const std::uint8_t* input;
    std::uint64_t start;
    const std::uint32_t* key;
    std::uint8_t flags;
    Subtree plan[kParallelRound];
    std::uint8_t cvs[kParallelRound][32];
    std::atomic<bool> done[kParallelRound];
    void run(std::size_t i) noexcept {
      subtree_cv(input + plan[i].first * kBlake3ChunkLen, plan[i].chunks, start + plan[i].first, key, flags, cvs[i]);
      done[i].store(true, std::memory_order_release);
    }
  };
  Round round;
  round.input = p;
  round.start = start;
  round.key = key_;
  round.flags = flags_;
  const std::atomic<bool> never{false};
  std::size_t at = 0;
  while (at < chunks) {
    std::size_t n = 0;
    for (; n < kParallelRound && at < chunks; ++n) {
      // The largest subtree that fits and starts on its own alignment in the tree.
      std::size_t size = std::min(std::bit_floor(chunks - at), largest);
      while ((start + at) & (size - 1)) size >>= 1;
      round.plan[n] = {at, size};
      round.done[n].store(false, std::memory_order_relaxed);
      at += size;
    }
    (void)parallel_detail::run_indices(
        n, never, [](void* r, std::size_t i) noexcept { static_cast<Round*>(r)->run(i); }, &round);
    for (std::size_t i = 0; i < n; ++i) {
      if (!round.done[i].load(std::memory_order_acquire)) round.run(i);  // one the pool did not run
      push_subtree_cv(round.cvs[i], static_cast<unsigned>(std::countr_zero(round.plan[i].chunks)));
    }
  }
  return update(std::span<const std::uint8_t>(p + chunks * kBlake3ChunkLen, len - chunks * kBlake3ChunkLen));
}

Blake3StagedHasher staged_for_stream(Blake3Hasher hasher, std::uint64_t bytes) {
  constexpr std::size_t kStage = std::size_t{1} << 20;
  Blake3StagedHasher staged(std::move(hasher));
  if (bytes >= 4 * std::uint64_t{kStage}) (void)staged.stage(kStage);
  return staged;
}

bool Blake3StagedHasher::stage(std::size_t bytes) noexcept {
  if (staged_ != 0 || !stage_.empty()) return false;
  return static_cast<bool>(try_resize(stage_, bytes));
}

Blake3StagedHasher& Blake3StagedHasher::update(std::span<const std::uint8_t> bytes) {
  const std::size_t cap = stage_.size();
  if (cap == 0) {
    hasher_.update(bytes);
    return *this;
  }
  while (!bytes.empty()) {
    if (staged_ == 0 && bytes.size() >= cap) {
      hasher_.update_parallel(bytes);  // already a large piece: no copy
      return *this;
    }
    const std::size_t take = std::min(bytes.size(), cap - staged_);
    std::memcpy(stage_.data() + staged_, bytes.data(), take);
    staged_ += take;
    bytes = bytes.subspan(take);
    if (staged_ == cap) {
      hasher_.update_parallel(stage_);
      staged_ = 0;
    }
  }
  return *this;
}

Blake3StagedHasher& Blake3StagedHasher::update(const void* data, std::size_t len) {
  return update(std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(data), len));
}

Blake3StagedHasher& Blake3StagedHasher::update(std::string_view text) { return update(text.data(), text.size()); }

bool Blake3StagedHasher::append(const Blake3Piece& piece) {
  if (piece.offset() != length()) return false;
  if (staged_ != 0) {
    hasher_.update_parallel(std::span<const std::uint8_t>(stage_.data(), staged_));
    staged_ = 0;
  }
  return hasher_.append(piece);
}

Blake3Digest Blake3StagedHasher::finalize() const {
  if (staged_ == 0) return hasher_.finalize();
  Blake3Hasher h = hasher_;
  h.update(std::span<const std::uint8_t>(stage_.data(), staged_));
  return h.finalize();
}

struct Blake3BackgroundHasher::Batches {
  AlignedBytes memory;  // both batches, one after the other
  std::size_t size = 0;  // of one batch
  std::uint8_t* filling = nullptr;
  std::size_t filled = 0;
  std::span<const std::uint8_t> hashing;  // the batch in flight; only its task reads it
  ParallelGroup group;  // declared last: dropped first, it joins before the memory goes
};

Blake3BackgroundHasher::Blake3BackgroundHasher(std::size_t batch_bytes) noexcept {
  // A single worker would hash the batch on this thread anyway, after a copy for nothing.
  if (batch_bytes == 0 || batch_bytes > PTRDIFF_MAX / 2 || parallel_concurrency() < 2) return;
  auto memory = AlignedBytes::allocate(2 * std::uint64_t{batch_bytes}, 64);
  if (!memory) return;
  std::unique_ptr<Batches> batches(new (std::nothrow) Batches);
  if (!batches) return;
  batches->memory = std::move(*memory);
  batches->size = batch_bytes;
  batches->filling = batches->memory.bytes().data();
  batches_ = std::move(batches);
}

Blake3BackgroundHasher::~Blake3BackgroundHasher() {
  if (batches_) batches_->group.join();
}

void Blake3BackgroundHasher::start(const Blake3Hasher& hasher) noexcept {
  if (batches_) {
    batches_->group.join();
    batches_->filled = 0;
  }
  hasher_ = hasher;
}

void Blake3BackgroundHasher::update(std::span<const std::uint8_t> bytes) noexcept {
  if (!batches_) {
    hasher_.update(bytes);
    return;
  }
  Batches& b = *batches_;
  while (!bytes.empty()) {
    const std::size_t take = std::min(bytes.size(), b.size - b.filled);
    std::memcpy(b.filling + b.filled, bytes.data(), take);
    b.filled += take;
    bytes = bytes.subspan(take);
    if (b.filled == b.size) hand_off();
  }
}

void Blake3BackgroundHasher::hand_off() noexcept {
  Batches& b = *batches_;
  // The batch before this one is hashed first: the stream keeps its order, and the batch
  // filled next is the one it held.
  b.group.join();
  b.hashing = std::span<const std::uint8_t>(b.filling, b.filled);
  b.group.start(1, &Blake3BackgroundHasher::hash_batch, this);
  std::uint8_t* const first = b.memory.bytes().data();
  b.filling = b.filling == first ? first + b.size : first;
  b.filled = 0;
}

void Blake3BackgroundHasher::hash_batch(void* self, std::size_t) noexcept {
  auto& h = *static_cast<Blake3BackgroundHasher*>(self);
  h.hasher_.update_parallel(h.batches_->hashing);
}

const Blake3Hasher& Blake3BackgroundHasher::finish() noexcept {
  if (batches_) {
    Batches& b = *batches_;
    b.group.join();
    hasher_.update_parallel(std::span<const std::uint8_t>(b.filling, b.filled));
    b.filled = 0;
  }
  return hasher_;
}

}  // namespace quarvel
