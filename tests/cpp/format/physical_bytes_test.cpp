/*
 * Pins the exact debug text of a pair of byte counts, up to the largest 64-bit value, which a
 * signed or narrower conversion would misprint.
 */
#include "format/physical_bytes.hpp"

#include <limits>

#include <gtest/gtest.h>

namespace quarvel {
namespace {

TEST(PhysicalBytes, DebugFormPrintsBothCountsInDecimal) {
  EXPECT_EQ(physical_bytes_debug({4096, 12}), "PhysicalBytes { serialized: 4096, resident: 12 }");
  EXPECT_EQ(physical_bytes_debug({0, std::numeric_limits<std::uint64_t>::max()}),
            "PhysicalBytes { serialized: 0, resident: 18446744073709551615 }");
}

}  // namespace
}  // namespace quarvel
