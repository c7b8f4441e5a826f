// Leak checks of the project's own loop, where LeakSanitizer runs (AddressSanitizer builds).
// The inputs since the last check are kept; after every `every` of them, or sooner when they
// hold more than 64 MiB, one recoverable leak check runs if one of them allocated more
// blocks than it freed, and once more at the end of a run. A leak is pinned on its input by
// running the kept inputs again, in order and each followed by a check, in a fresh process
// of this program, which saves that input as <target>-leak-<hash>; either way the run then
// ends with the failure status.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "target.hpp"

namespace quarvel::fuzz::leaks {

// Whether this build can look for leaks at all.
bool available();

struct Settings {
  std::uint64_t every = 1000;  // inputs between checks; 0: no checks
  // The options a replaying process of this program needs besides the inputs: artifacts
  // directory and limits.
  std::vector<std::string> replay_options;
  std::string artifacts;
};

class Window {
 public:
  explicit Window(Settings settings) : settings_(std::move(settings)) {}

  // After each input, with what guard::end_input said of it.
  void after(std::span<const std::uint8_t> input, std::int64_t blocks);
  // The check at the end of a run, whatever the inputs allocated.
  void finish();

 private:
  void check(bool always);
  [[noreturn]] void pin();

  Settings settings_;
  std::vector<Bytes> kept_;
  std::size_t kept_bytes_ = 0;
  bool suspect_ = false;
};

}  // namespace quarvel::fuzz::leaks
