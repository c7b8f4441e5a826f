// What the sanitizer builds change about the process the tests run in.
#pragma once

namespace quarvel::testing {

#if defined(__SANITIZE_ADDRESS__)
#define QUARVEL_TESTING_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUARVEL_TESTING_ASAN 1
#endif
#endif

// AddressSanitizer ends the process on a request beyond its allocator's limit instead of
// throwing std::bad_alloc, so the steps that make an allocation fail on purpose, to see the
// failure reported as a value, only run where the allocator throws.
#ifdef QUARVEL_TESTING_ASAN
inline constexpr bool kHugeAllocationsThrow = false;
#else
inline constexpr bool kHugeAllocationsThrow = true;
#endif

}  // namespace quarvel::testing
