// What a test compares the outcome of a fallible call with: the error's message, or "<ok>"
// when the call succeeded, so one EXPECT_EQ covers both outcomes and a failing check shows
// what came back instead.
#pragma once

#include <string>

#include "platform/result.hpp"

namespace quarvel::testing {

template <class T, class E>
std::string error_text(const Result<T, E>& r) {
  return r ? std::string("<ok>") : std::string(r.error().message());
}

}  // namespace quarvel::testing
