// Zero-filled buffers of the host runtime and its checkpoint loaders. Their sizes come from
// files and from the token count of a call, so a buffer that cannot be had is an NnError
// naming what it was for, never an abort.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "nn/nn_error.hpp"
#include "platform/alloc.hpp"
#include "platform/checked.hpp"
#include "platform/result.hpp"
#include "platform/text.hpp"

namespace quarvel {

// `count` zeros, or the allocation error whose text is `pattern` rendered over (label, count).
// A count above `limit` is refused as CapacityOverflow before anything is allocated.
template <class T>
Result<std::vector<T>, NnError> zeroed_values(std::uint64_t count, std::string_view pattern, std::string_view label,
                                              std::uint64_t limit = kU64Max) {
  std::vector<T> v;
  const auto zeroed = count > limit ? Result<void, AllocFailure>(unexpected(AllocFailure::CapacityOverflow))
                                    : try_zeroed_into(v, count);
  if (!zeroed) return unexpected(NnError::allocation(format_message(pattern, label, count), zeroed.error()));
  return v;
}

}  // namespace quarvel
