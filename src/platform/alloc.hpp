// Fallible growth of standard containers. File-sized buffers come from sizes that outside
// input declares, so running out of memory there is a reportable failure, not a crash.
#pragma once

#include <cstddef>
#include <new>
#include <stdexcept>

namespace quarvel {

// Reserves capacity for n elements; false when the allocation cannot be made.
template <class Container>
[[nodiscard]] bool try_reserve(Container& c, std::size_t n) noexcept {
  try {
    c.reserve(n);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
}

// Resizes to n value-initialised elements; false when the allocation cannot be made.
template <class Container>
[[nodiscard]] bool try_resize(Container& c, std::size_t n) noexcept {
  try {
    c.resize(n);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
}

}  // namespace quarvel
