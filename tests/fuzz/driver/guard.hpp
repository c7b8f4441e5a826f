// The fences the project's own loop puts around each input: a time limit, a ceiling on any
// single allocation and one on the whole process's resident memory, and the saving of the
// input that broke one, crashed, tripped a sanitizer or broke a property, under a name that
// says the target and the kind of failure.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace quarvel::fuzz::guard {

// The exit statuses the run script tells apart (libFuzzer's own for a timeout).
inline constexpr int kFailureExit = 1;
inline constexpr int kTimeoutExit = 70;

struct Limits {
  std::uint64_t timeout_ms = 10000;
  std::uint64_t alloc_limit_bytes = std::uint64_t{64} << 20;
  std::uint64_t rss_limit_bytes = 0;  // 0: none
};

// Once, before any input runs: failing inputs go to <artifacts>/<target>-<kind>-<hash>.
void install(const std::string& artifacts, const std::string& target, const Limits& limits);

// The limits hold between these two calls; `input` must stay alive and unchanged until end.
// end_input returns how many more blocks the input allocated than it freed, where the
// sanitizer's allocator reports them (0 elsewhere): a sign that it may have leaked.
void begin_input(std::span<const std::uint8_t> input);
std::int64_t end_input();

// Saves the current input as <target>-<kind>-<hash> once per process; async-signal-safe.
void save_current(const char* kind);
// The same for an input that is not the current one.
void save(const char* kind, std::span<const std::uint8_t> input);

}  // namespace quarvel::fuzz::guard
