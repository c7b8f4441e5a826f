// Tables of injected file-system failures: each case arms one failure of the durable-file
// layer, runs the operation and compares what comes back, so every failing step of an
// operation is seen to name its own action.
#pragma once

#include <string_view>

#include <gtest/gtest.h>

#include "platform/fs.hpp"
#include "support/error_text.hpp"

namespace quarvel::testing {

struct FsFault {
  FsOp op;
  unsigned skip;  // calls of `op` that still succeed first
  int errnum;
  std::string_view expected;  // the operation's error text
};

// Runs `call` (-> a Result) once per fault, with only that fault armed.
template <class Call, std::size_t N>
void expect_each_fault(const FsFault (&faults)[N], Call&& call) {
  for (const FsFault& f : faults) {
    fs_testing::reset();
    fs_testing::fail_after(f.op, f.skip, f.errnum);
    EXPECT_EQ(error_text(call()), f.expected);
    fs_testing::reset();
  }
}

}  // namespace quarvel::testing
