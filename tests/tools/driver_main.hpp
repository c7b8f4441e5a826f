// The command line of a native test driver: `<driver> DIR` (or another single operand),
// where `run` does the work and returns what failed, or nothing. The exit status is what
// the Python side reads: 0 done, 1 failed (the failure on standard error), 2 misused.
#pragma once

#include <exception>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>

#include "driver_dir.hpp"

namespace quarvel::testing {

// `Input` is made from the operand: the exchange directory by default, or the operand's
// own text for a driver that takes a file.
template <class Input = DriverDir, class Run>
int driver_main(int argc, char** argv, Run run, std::string_view operand = "DIR") {
  if (argc != 2) {
    const std::string name = argc > 0 ? std::filesystem::path(argv[0]).filename().string() : "driver";
    std::cerr << "usage: " << name << " " << operand << "\n";
    return 2;
  }
  // A malformed exchange (a missing key, a short array) surfaces as an exception from the
  // standard library; it ends the run as a failure with its text rather than an abort.
  try {
    const std::string failure = run(Input(argv[1]));
    if (!failure.empty()) {
      std::cerr << failure << "\n";
      return 1;
    }
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace quarvel::testing
