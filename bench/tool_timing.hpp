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

// The best of three runs of the shell command `cmd`, in seconds; 0 when a run fails (the
// tool is not installed), which benchmarks take as "no baseline".
inline double best_of_three(const std::string& cmd) {
  double best = 0;
  for (int i = 0; i < 3; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    if (std::system(cmd.c_str()) != 0) return 0;
    const double s = seconds_since(t0);
    best = (i == 0 || s < best) ? s : best;
  }
  return best;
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
