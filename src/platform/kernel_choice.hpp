// The run-time choice among the variants of one kernel family (a portable one and the vector
// ones this build and processor run): the widest, unless a test chose another for the whole
// process. The family lists its variants once; the choice is constant initialised, so that
// loading the library runs no code.
#pragma once

#include <atomic>
#include <cstddef>
#include <span>

namespace quarvel {

// A family's variants, portable first, widest last.
template <class Kernels>
struct KernelList {
  const Kernels* list[4] = {};
  std::size_t count = 0;

  void add(const Kernels& k) { list[count++] = &k; }
  std::span<const Kernels* const> all() const { return {list, count}; }
};

// The family whose variants Detect lists (once, on first use).
template <class Kernels, KernelList<Kernels> (*Detect)()>
class KernelFamily {
 public:
  static std::span<const Kernels* const> available() {
    static const KernelList<Kernels> list = Detect();
    return list.all();
  }
  // The variant in use: from the first call on, the widest available.
  static const Kernels& active() noexcept {
    const Kernels* k = active_.load(std::memory_order_acquire);
    if (k == nullptr) {
      k = available().back();
      active_.store(k, std::memory_order_release);
    }
    return *k;
  }
  // Makes `k` the variant in use; the one it replaces.
  static const Kernels* exchange(const Kernels* k) noexcept {
    const Kernels* previous = &active();
    active_.store(k, std::memory_order_release);
    return previous;
  }

 private:
  static constinit inline std::atomic<const Kernels*> active_{nullptr};
};

// Test hook: while it lives, the family's variant in use is `kernels` for the whole process.
// Exchange is the family's KernelFamily::exchange.
template <class Kernels, const Kernels* (*Exchange)(const Kernels*)>
class ScopedKernelChoice {
 public:
  explicit ScopedKernelChoice(const Kernels& kernels) : previous_(Exchange(&kernels)) {}
  ~ScopedKernelChoice() { Exchange(previous_); }
  ScopedKernelChoice(const ScopedKernelChoice&) = delete;
  ScopedKernelChoice& operator=(const ScopedKernelChoice&) = delete;

 private:
  const Kernels* previous_;
};

}  // namespace quarvel
