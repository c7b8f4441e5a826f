// The run-time choice among the variants of one kernel family (a portable one and the vector
// ones this build and processor run): the widest, unless a test chose another for the whole
// process. The family lists its variants once; the choice is constant initialised, so that
// loading the library runs no code. Every family of the tree chooses this way, and
// ScopedKernelChoice is the one way a test or a benchmark forces a variant.
#pragma once

#include <atomic>
#include <cstddef>
#include <initializer_list>
#include <span>

#include "platform/cpu_features.hpp"

namespace quarvel {

// A family's variants, portable first, widest last. Four is the most any family has (the
// BLAKE3 compressions of x86-64: portable, SSE4.1, AVX2, AVX-512).
template <class Kernels>
struct KernelList {
  const Kernels* list[4] = {};
  std::size_t count = 0;

  void add(const Kernels& k) { list[count++] = &k; }
  std::span<const Kernels* const> all() const { return {list, count}; }
};

// A vector variant of a family: the processor features it needs (every one named) and the
// function that gives it. The function is called only on a processor with those features, since
// a variant built in a file of that instruction set may use it in any code of that file.
template <class Kernels>
struct VectorVariant {
  bool CpuFeatures::* needs[2] = {};
  const Kernels& (*get)() = nullptr;
};

// A family's Detect: the portable variant, then each vector one the processor runs, in the
// order given (narrowest first).
template <class Kernels>
KernelList<Kernels> runnable_variants(const Kernels& portable,
                                      std::initializer_list<VectorVariant<Kernels>> vector = {}) {
  const CpuFeatures& cpu = cpu_features();
  KernelList<Kernels> out;
  out.add(portable);
  for (const VectorVariant<Kernels>& v : vector) {
    bool runs = true;
    for (bool CpuFeatures::* need : v.needs) runs = runs && (need == nullptr || cpu.*need);
    if (runs) out.add(v.get());
  }
  return out;
}

// The getter of a variant kept as a constant beside its family's Detect.
template <const auto& Kernels>
const auto& variant_constant() {
  return Kernels;
}

// The family whose variants Detect lists (once, on first use).
template <class Kernels, KernelList<Kernels> (*Detect)()>
class KernelFamily {
 public:
  using Variant = Kernels;

  static std::span<const Kernels* const> available() {
    static const KernelList<Kernels> list = Detect();
    return list.all();
  }
  static const Kernels& portable() { return *available().front(); }
  // The widest vector variant, or null where the build or the processor has none.
  static const Kernels* widest_vector() {
    const auto list = available();
    return list.size() > 1 ? list.back() : nullptr;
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

// Test and benchmark hook: while it lives, Family's variant in use is `kernels` (one of
// Family::available()) for the whole process; it gives back the one it replaced. Nested
// choices unwind in order.
template <class Family>
class ScopedKernelChoice {
 public:
  using Variant = typename Family::Variant;
  explicit ScopedKernelChoice(const Variant& kernels) : previous_(Family::exchange(&kernels)) {}
  ~ScopedKernelChoice() { Family::exchange(previous_); }
  ScopedKernelChoice(const ScopedKernelChoice&) = delete;
  ScopedKernelChoice& operator=(const ScopedKernelChoice&) = delete;

 private:
  const Variant* previous_;
};

}  // namespace quarvel
