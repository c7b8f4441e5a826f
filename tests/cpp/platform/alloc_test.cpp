/*
 * Checks the helpers that turn a failed allocation into an AllocFailure value instead of an
 * exception, and that a container whose growth failed keeps its contents. Oversized requests, a
 * real out-of-memory request and injected failures each exercise a different way to fail.
 * Injection is state shared by all the helpers: fail_after arms it, the chosen reservation uses it
 * up, and reset clears it, so a test must not leave it armed for the next one.
 */
#include "platform/alloc.hpp"

#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/sanitizers.hpp"

namespace quarvel {
namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

TEST(Alloc, FailureTextsEndEveryReservationMessage) {
  EXPECT_EQ(alloc_failure_text(AllocFailure::AllocatorError),
            "memory allocation failed because the memory allocator returned an error");
  EXPECT_EQ(alloc_failure_text(AllocFailure::CapacityOverflow),
            "memory allocation failed because the computed capacity exceeded the collection's maximum");
}

// A size no container of the type can hold is refused before the allocator is asked, and
// the container keeps what it had.
TEST(Alloc, SizesPastTheContainersMaximumAreCapacityOverflow) {
  std::vector<float> v{1.0f, 2.0f};
  std::string s = "kept";
  // max_size() + 1 is the smallest count that must be refused, and kU64Max the largest that can be
  // asked for.
  for (const std::uint64_t n : {std::uint64_t{v.max_size()} + 1, kU64Max}) {
    EXPECT_EQ(try_reserve_exact(v, n), unexpected(AllocFailure::CapacityOverflow)) << n;
    EXPECT_EQ(try_resize(v, n), unexpected(AllocFailure::CapacityOverflow)) << n;
    EXPECT_EQ(try_zeroed_into(v, n), unexpected(AllocFailure::CapacityOverflow)) << n;
  }
  for (const std::uint64_t n : {std::uint64_t{s.max_size()} + 1, kU64Max}) {
    EXPECT_EQ(try_reserve_exact(s, n), unexpected(AllocFailure::CapacityOverflow)) << n;
    EXPECT_EQ(try_resize(s, n), unexpected(AllocFailure::CapacityOverflow)) << n;
  }
  // The same vector went through all six refused calls, so this one check covers them all,
  // including try_zeroed_into, which would have replaced the values had it succeeded.
  EXPECT_EQ(v, (std::vector<float>{1.0f, 2.0f}));
  EXPECT_EQ(s, "kept");
}

TEST(Alloc, AnAllocatorWithNoMemoryIsAllocatorError) {
  if (!testing::kHugeAllocationsThrow) GTEST_SKIP() << "the sanitizer's allocator ends the process instead";
  std::vector<float> v{3.0f};
  const std::uint64_t huge = std::uint64_t{1} << 58;  // 2^60 bytes: within max_size, beyond any machine
  // Unlike the sizes in the previous test, this one passes the max_size check, so the allocator
  // itself is asked and its bad_alloc is what gets reported.
  EXPECT_EQ(try_reserve_exact(v, huge), unexpected(AllocFailure::AllocatorError));
  EXPECT_EQ(try_resize(v, huge), unexpected(AllocFailure::AllocatorError));
  EXPECT_EQ(try_zeroed_into(v, huge), unexpected(AllocFailure::AllocatorError));
  EXPECT_EQ(v, std::vector<float>{3.0f});
}

TEST(Alloc, SuccessfulGrowthIsExact) {
  std::vector<std::uint16_t> v{7};
  ASSERT_TRUE(try_reserve_exact(v, 1000));
  // Capacity must equal the request, with no spare room from a growth policy.
  EXPECT_EQ(v.capacity(), 1000u);
  EXPECT_EQ(v, std::vector<std::uint16_t>{7});
  // Shrinks nothing and fits the reserved room: the 7 stays and the two new elements are zero.
  ASSERT_TRUE(try_resize(v, 3));
  EXPECT_EQ(v, (std::vector<std::uint16_t>{7, 0, 0}));

  std::vector<double> z{1.5, 2.5};
  // The old 1.5 and 2.5 must not survive, in contrast to try_resize, which keeps existing
  // elements.
  ASSERT_TRUE(try_zeroed_into(z, 5));
  EXPECT_EQ(z, std::vector<double>(5, 0.0));
  EXPECT_EQ(z.capacity(), 5u);
  ASSERT_TRUE(try_zeroed_into(z, 0));
  EXPECT_TRUE(z.empty());
}

TEST(Alloc, TryAllocateReportsTheStandardLibrarysThrowsAndKeepsValues) {
  EXPECT_EQ(try_allocate([] { throw std::bad_alloc(); }), unexpected(AllocFailure::AllocatorError));
  // The return type is spelled out because a body that only throws would deduce void; this covers
  // a result that would carry a value, where the line above covers void.
  EXPECT_EQ(try_allocate([]() -> int { throw std::length_error("too long"); }),
            unexpected(AllocFailure::CapacityOverflow));
  const auto made = try_allocate([] { return std::make_shared<std::vector<int>>(3, 9); });
  ASSERT_TRUE(made);
  // The first star opens the result and the second the shared pointer.
  EXPECT_EQ(**made, (std::vector<int>{9, 9, 9}));
  int calls = 0;
  EXPECT_TRUE(try_allocate([&] { ++calls; }));
  // The callable runs exactly once, with no second attempt.
  EXPECT_EQ(calls, 1);
  // Any other exception is not an allocation failure and is not swallowed.
  EXPECT_THROW((void)try_allocate([] { throw std::runtime_error("other"); }), std::runtime_error);
}

TEST(Alloc, InjectedFailureHitsTheChosenReservationOnce) {
  std::vector<int> v;
  std::string s;
  // Lets two reservations through and fails the third. The count spans container types: the vector
  // and the string below each use up one.
  alloc_testing::fail_after(2, AllocFailure::AllocatorError);
  EXPECT_TRUE(try_reserve_exact(v, 4));
  EXPECT_TRUE(try_resize(s, 3));
  EXPECT_EQ(try_reserve_exact(v, 8), unexpected(AllocFailure::AllocatorError));
  EXPECT_EQ(v.capacity(), 4u);  // the failed call changed nothing
  // The same request now succeeds, since an injected failure is spent once it has been delivered.
  EXPECT_TRUE(try_reserve_exact(v, 8));
  alloc_testing::fail_after(0, AllocFailure::CapacityOverflow);
  // Two elements already fit the capacity of at least 8, yet the call still fails: injection
  // applies to the request whether or not memory is needed.
  EXPECT_EQ(try_zeroed_into(v, 2), unexpected(AllocFailure::CapacityOverflow));
  alloc_testing::fail_after(0, AllocFailure::AllocatorError);
  // Drops the armed failure before anything meets it; without this the resize below would fail.
  alloc_testing::reset();
  EXPECT_TRUE(try_resize(v, 2));
}

TEST(Alloc, AlignedBytesAreAlignedAndFallible) {
  for (const std::size_t alignment : {std::size_t{64}, std::size_t{4096}}) {
    auto b = AlignedBytes::allocate(100, alignment);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->size(), 100u);
    // The address must be a multiple of the alignment, for a cache-line-sized 64 as well as for
    // 4096.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b->bytes().data()) % alignment, 0u);
    b->bytes()[99] = 7;
    AlignedBytes moved = std::move(*b);
    EXPECT_EQ(moved.bytes()[99], 7);
    // Moving hands the buffer over and leaves the source with size 0, so only one object owns the
    // memory.
    EXPECT_EQ(b->size(), 0u);
  }
  auto empty = AlignedBytes::allocate(0, 64);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->bytes().empty());
  // 2^63 is one more than the largest value of a signed 64-bit size, so it is reported as a
  // capacity overflow.
  EXPECT_EQ(AlignedBytes::allocate(std::uint64_t{1} << 63, 64).error(), AllocFailure::CapacityOverflow);
  // Aligned buffers count against the same injected failure as the containers: the first call
  // passes, the second fails and the third passes again.
  alloc_testing::fail_after(1, AllocFailure::AllocatorError);
  EXPECT_TRUE(AlignedBytes::allocate(8, 64));
  EXPECT_EQ(AlignedBytes::allocate(8, 64).error(), AllocFailure::AllocatorError);
  EXPECT_TRUE(AlignedBytes::allocate(8, 64));
}

}  // namespace
}  // namespace quarvel
