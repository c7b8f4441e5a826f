// The compact CPU float32 ternary linear layer offered to PyTorch, and the process-wide
// cache of its packed weights.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "backend/backend.hpp"
#include "py/boundary.hpp"

namespace quarvel::py {

// One packed weight, shared between its cache entry and every call using it, so an entry
// dropped during a product (which runs without the interpreter lock) stays alive for it.
struct PackedLinear {
  std::vector<float> scales;        // the row scales of every product
  std::vector<std::uint64_t> mask;  // bit i: master element i lies strictly inside its pass-through interval
  std::unique_ptr<DeviceBuffer> buffer;
  std::uint64_t rows = 0;
  std::uint64_t cols = 0;
};

struct CacheEntry {
  PyObject* owner = nullptr;  // owned weak reference to the master's owner
  std::shared_ptr<const PackedLinear> packed;
  std::uint64_t parameter_version = 0;
  std::uint64_t storage_identity = 0;
  std::uint64_t data_address = 0;
  std::uint64_t byte_offset = 0;
};

inline constexpr std::size_t kCacheCapacity = 4096;

// Taken only with the interpreter lock held; never held while Python code can run.
struct PackedLinearCache {
  std::mutex mutex;
  bool poisoned = false;
  std::deque<CacheEntry> entries;  // most recently used first
};

struct PackedLinearCacheStats {
  std::atomic<std::uint64_t> hits{0};
  std::atomic<std::uint64_t> misses{0};
  std::atomic<std::uint64_t> invalidations{0};
};

PackedLinearCache& CACHE();
extern PackedLinearCacheStats CACHE_STATS;

// Their failures are raised once the cache lock is released.

// The strict straight-through mask of a master under its projection scales.
Result<std::vector<std::uint64_t>, Failure> strict_ste_mask_words(std::span<const float> master,
                                                                    std::span<const float> scales,
                                                                    std::uint64_t rows, std::uint64_t cols);

// Ternarises, packs and uploads a master under its projection scales.
Result<std::shared_ptr<const PackedLinear>, Failure> build_packed(std::span<const float> master,
                                                                    std::span<const float> scales,
                                                                    std::uint64_t rows, std::uint64_t cols,
                                                                    const TernaryBackend& backend);

}  // namespace quarvel::py
