// Fallible allocation for the host runtime. Buffer sizes come from files and
// configurations, so an allocation that cannot be made is a reported failure that names
// what was being allocated, never an abort.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

namespace quarvel {

enum class AllocFailure : std::uint8_t {
  AllocatorError,    // the allocator had no memory to give
  CapacityOverflow,  // the byte size does not fit the container at all
};

// "memory allocation failed because ...": the text every failed reservation ends with.
constexpr std::string_view alloc_failure_text(AllocFailure failure) {
  return failure == AllocFailure::AllocatorError
             ? "memory allocation failed because the memory allocator returned an error"
             : "memory allocation failed because the computed capacity exceeded the collection's maximum";
}

// Grows the capacity of `v` to exactly `n` elements when it is smaller (libstdc++ reserves
// exactly what is asked); the contents are kept.
template <class T>
[[nodiscard]] std::optional<AllocFailure> try_reserve_exact(std::vector<T>& v, std::size_t n) noexcept {
  if (n > v.max_size()) return AllocFailure::CapacityOverflow;
  try {
    v.reserve(n);
  } catch (const std::length_error&) {
    return AllocFailure::CapacityOverflow;
  } catch (const std::bad_alloc&) {
    return AllocFailure::AllocatorError;
  }
  return std::nullopt;
}

// A vector of `n` value-initialised (zero) elements whose capacity is exactly `n`.
template <class T>
[[nodiscard]] std::optional<AllocFailure> try_zeroed_into(std::vector<T>& out, std::size_t n) noexcept {
  std::vector<T> v;
  if (auto failure = try_reserve_exact(v, n)) return failure;
  v.resize(n);  // within capacity: cannot allocate
  out = std::move(v);
  return std::nullopt;
}

}  // namespace quarvel
