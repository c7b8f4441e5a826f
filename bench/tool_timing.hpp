// Timing the baselines that benchmarks run as outside tools (b3sum, dd) in the same run.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

namespace quarvel::bench {

inline double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// One run of the shell command `cmd`, in seconds; 0 when it fails (the tool is not
// installed), which benchmarks take as "no baseline".
inline double command_seconds(const std::string& cmd) {
  const auto t0 = std::chrono::steady_clock::now();
  if (std::system(cmd.c_str()) != 0) return 0;
  return seconds_since(t0);
}

// The best of three runs of the shell command `cmd`, in seconds; 0 when a run fails.
inline double best_of_three(const std::string& cmd) {
  double best = 0;
  for (int i = 0; i < 3; ++i) {
    const double s = command_seconds(cmd);
    if (s == 0) return 0;
    best = (i == 0 || s < best) ? s : best;
  }
  return best;
}

// b3sum over `paths` on `threads` threads, its output dropped. b3sum spreads one file over
// threads only through a memory map, which it takes by default for a large file; one thread
// reads instead, as a pass of ours does.
inline std::string b3sum_command(const std::vector<std::string>& paths, int threads) {
  std::string cmd = "b3sum --no-names --num-threads " + std::to_string(threads) + (threads == 1 ? " --no-mmap" : "");
  for (const auto& p : paths) cmd += " '" + p + "'";
  return cmd + " > /dev/null 2>&1";
}

// The best of three b3sum runs over `paths`; 0 when b3sum is missing.
inline double b3sum_seconds(const std::vector<std::string>& paths, int threads) {
  return best_of_three(b3sum_command(paths, threads));
}

// The best of three plain sequential reads of the file at `path` in 64 KiB chunks, in seconds:
// the floor of a pass that reads the file once.
inline double sequential_read_seconds(const std::string& path) {
  double best = 0;
  std::vector<char> buf(65536);
  for (int i = 0; i < 3; ++i) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    const auto t0 = std::chrono::steady_clock::now();
    while (::read(fd, buf.data(), buf.size()) > 0) {
    }
    const double s = seconds_since(t0);
    ::close(fd);
    best = (i == 0 || s < best) ? s : best;
  }
  return best;
}

}  // namespace quarvel::bench
