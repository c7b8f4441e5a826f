// Edge coverage and comparison operands from code built with GCC's (or Clang's)
// -fsanitize-coverage=trace-pc,trace-cmp, recorded on the fuzzing thread only, so that a run
// over the same inputs learns the same things whatever the thread pool does. Code built
// without the flag never calls in, and the loop then steers by outcomes alone.
#pragma once

#include <cstddef>
#include <span>

#include "driver/mutate.hpp"

namespace quarvel::fuzz::coverage {

// Clears the edge map and the comparison log and starts recording on this thread.
void begin();
void end();
// Folds the last run's edge counts (bucketed) into what was seen before; the number of new
// (edge, bucket) pairs.
std::size_t merge_new();
// Distinct edges seen so far.
std::size_t edges_seen();
// The comparisons with two different operands made during the last run.
std::span<const Comparison> comparisons();

}  // namespace quarvel::fuzz::coverage
