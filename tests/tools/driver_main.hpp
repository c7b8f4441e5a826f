// The command line of a native test driver: `<driver> DIR` (or another single operand),
// where `run` does the work and returns what failed, or nothing. The exit status is what
// the Python side reads: 0 done, 1 failed (the failure on standard error), 2 misused.
// Drivers of many small questions speak a line protocol instead (line_driver_main).
#pragma once

#include <algorithm>
#include <exception>
#include <filesystem>
#include <iostream>
#include <span>
#include <sstream>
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

// One command of a line driver: its name, the first word of a request line, and the answer
// it makes from the rest of the line.
struct LineCommand {
  std::string_view name;
  std::string (*answer)(std::istream& operands);
};

// Answers each line of standard input with one line of standard output, flushed, until the
// input ends (status 0). A command that throws answers "exception <text>", so one bad
// request does not hide the answers to the others; a line naming no command ends the run
// as misused (status 2).
inline int line_driver_main(std::span<const LineCommand> commands) {
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string command;
    in >> command;
    const auto found = std::ranges::find(commands, std::string_view(command), &LineCommand::name);
    if (found == commands.end()) return 2;
    try {
      std::cout << found->answer(in) << std::endl;
    } catch (const std::exception& e) {
      std::cout << "exception " << e.what() << std::endl;
    }
  }
  return 0;
}

}  // namespace quarvel::testing
