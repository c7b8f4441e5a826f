// Fallible growth of standard containers. Buffer sizes come from files, configurations and
// callers, so an allocation that cannot be made is a reported failure, never an abort: each
// module turns an AllocFailure into its own error, in one place, naming what it allocated.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <span>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/result.hpp"

namespace quarvel {

enum class AllocFailure : std::uint8_t {
  AllocatorError,    // the allocator had no memory to give
  CapacityOverflow,  // the size does not fit the container at all
};

// "memory allocation failed because ...": the text every failed reservation ends with.
constexpr std::string_view alloc_failure_text(AllocFailure failure) {
  return failure == AllocFailure::AllocatorError
             ? "memory allocation failed because the memory allocator returned an error"
             : "memory allocation failed because the computed capacity exceeded the collection's maximum";
}

namespace alloc_detail {

// A failure armed by a test (alloc_testing below); one relaxed load per reservation otherwise.
struct InjectedFailure {
  std::atomic<bool> armed{false};
  std::atomic<long> remaining{0};
  std::atomic<std::uint8_t> failure{0};
};
inline constinit InjectedFailure g_injected;

// Whether the armed failure is due at this reservation, and which it is.
inline bool injected_failure(AllocFailure& failure) noexcept {
  if (!g_injected.armed.load(std::memory_order_relaxed)) return false;
  if (g_injected.remaining.fetch_sub(1, std::memory_order_relaxed) != 0) return false;
  if (!g_injected.armed.exchange(false, std::memory_order_relaxed)) return false;
  failure = static_cast<AllocFailure>(g_injected.failure.load(std::memory_order_relaxed));
  return true;
}

}  // namespace alloc_detail

// Test seam: the next reservations through try_reserve_exact and try_resize succeed `skip`
// times, then one fails with `failure` without asking the allocator. Process-wide.
namespace alloc_testing {
inline void fail_after(unsigned skip, AllocFailure failure) {
  alloc_detail::g_injected.failure.store(static_cast<std::uint8_t>(failure), std::memory_order_relaxed);
  alloc_detail::g_injected.remaining.store(static_cast<long>(skip), std::memory_order_relaxed);
  alloc_detail::g_injected.armed.store(true, std::memory_order_relaxed);
}
inline void reset() { alloc_detail::g_injected.armed.store(false, std::memory_order_relaxed); }
// Whether the armed failure has yet to happen: false once a reservation has taken it.
inline bool pending() { return alloc_detail::g_injected.armed.load(std::memory_order_relaxed); }
}  // namespace alloc_testing

// Runs `grow`, which allocates through the standard library, and reports the throws that
// stand for a failed allocation as AllocFailure; its value, if it has one, is the answer's.
// For growth the helpers below do not cover: a copy, an assign, a shared buffer.
template <class F>
[[nodiscard]] auto try_allocate(F&& grow) -> Result<std::invoke_result_t<F&>, AllocFailure> {
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
      grow();
      return {};
    } else {
      return grow();
    }
  } catch (const std::length_error&) {
    return unexpected(AllocFailure::CapacityOverflow);
  } catch (const std::bad_alloc&) {
    return unexpected(AllocFailure::AllocatorError);
  }
}

// Grows the capacity of `c` to exactly `n` elements when it is smaller (libstdc++ reserves
// exactly what is asked); the contents are kept. On failure `c` is unchanged.
template <class Container>
[[nodiscard]] Result<void, AllocFailure> try_reserve_exact(Container& c, std::uint64_t n) noexcept {
  if (n > c.max_size()) return unexpected(AllocFailure::CapacityOverflow);
  if (AllocFailure f; alloc_detail::injected_failure(f)) return unexpected(f);
  return try_allocate([&c, n] { c.reserve(static_cast<std::size_t>(n)); });
}

// Resizes `c` to `n` elements, new ones value-initialised. On failure `c` is unchanged.
template <class Container>
[[nodiscard]] Result<void, AllocFailure> try_resize(Container& c, std::uint64_t n) noexcept {
  if (n > c.max_size()) return unexpected(AllocFailure::CapacityOverflow);
  if (AllocFailure f; alloc_detail::injected_failure(f)) return unexpected(f);
  return try_allocate([&c, n] { c.resize(static_cast<std::size_t>(n)); });
}

// Replaces `out` by `n` value-initialised (zero) elements whose capacity is exactly `n`.
// On failure `out` is unchanged.
template <class T>
[[nodiscard]] Result<void, AllocFailure> try_zeroed_into(std::vector<T>& out, std::uint64_t n) noexcept {
  std::vector<T> v;
  QV_TRY(try_reserve_exact(v, n));
  v.resize(static_cast<std::size_t>(n));  // within capacity: cannot allocate
  out = std::move(v);
  return {};
}

// An uninitialised byte buffer aligned to a power of two, for data that other code reads in
// place as typed elements (a weight file whose ranges start at multiples of 64, say).
// Movable, not copyable; freed with the alignment it was made with.
class AlignedBytes {
 public:
  AlignedBytes() = default;
  // `n` bytes, or the failure (the test seam of fail_after applies; n == 0 gives an empty
  // buffer without allocating).
  [[nodiscard]] static Result<AlignedBytes, AllocFailure> allocate(std::uint64_t n, std::size_t alignment) noexcept {
    if (n == 0) return AlignedBytes();
    if (n > static_cast<std::uint64_t>(PTRDIFF_MAX)) return unexpected(AllocFailure::CapacityOverflow);
    if (AllocFailure f; alloc_detail::injected_failure(f)) return unexpected(f);
    void* p = ::operator new[](static_cast<std::size_t>(n), std::align_val_t{alignment}, std::nothrow);
    if (p == nullptr) return unexpected(AllocFailure::AllocatorError);
    return AlignedBytes(static_cast<std::uint8_t*>(p), static_cast<std::size_t>(n), alignment);
  }
  AlignedBytes(AlignedBytes&& o) noexcept
      : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)), alignment_(o.alignment_) {}
  AlignedBytes& operator=(AlignedBytes&& o) noexcept {
    if (this != &o) {
      release();
      data_ = std::exchange(o.data_, nullptr);
      size_ = std::exchange(o.size_, 0);
      alignment_ = o.alignment_;
    }
    return *this;
  }
  AlignedBytes(const AlignedBytes&) = delete;
  AlignedBytes& operator=(const AlignedBytes&) = delete;
  ~AlignedBytes() { release(); }

  std::span<std::uint8_t> bytes() { return {data_, size_}; }
  std::span<const std::uint8_t> bytes() const { return {data_, size_}; }
  std::size_t size() const { return size_; }

 private:
  AlignedBytes(std::uint8_t* data, std::size_t size, std::size_t alignment)
      : data_(data), size_(size), alignment_(alignment) {}
  void release() noexcept {
    if (data_ != nullptr) ::operator delete[](data_, std::align_val_t{alignment_});
    data_ = nullptr;
  }

  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t alignment_ = 1;
};

}  // namespace quarvel
