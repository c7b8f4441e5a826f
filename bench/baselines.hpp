// Baselines the benchmarks time beside their own code in the same run: a Python snippet (numpy,
// torch) run by the build's interpreter. The best of a few runs of a callable is
// support/bench_support.hpp's best_seconds.
#pragma once

#include <sys/resource.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "support/bench_support.hpp"

namespace quarvel::bench {

// One BLAS thread for numpy and torch, the usual setting of a single-thread anchor.
inline constexpr const char* kOneBlasThread = "OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1 MKL_NUM_THREADS=1";

// The first number `script` prints (its seconds), run by the build's Python with the
// `environment` assignments in front; 0 when it cannot be run. The script may not hold a
// single quote.
inline double python_seconds(const std::string& script, const std::string& environment = kOneBlasThread) {
  const std::string cmd = environment + " " + std::string(QUARVEL_BENCH_PYTHON) + " -c '" + script + "' 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return 0;
  char buf[64] = {};
  const bool ok = std::fgets(buf, sizeof buf, p) != nullptr;
  const int rc = ::pclose(p);
  return ok && rc == 0 ? std::atof(buf) : 0;
}

// The process's peak resident set so far, in MiB (ru_maxrss is in KiB on Linux).
inline double peak_rss_mib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// Restarts the peak that peak_rss_mib reports from the current resident set (clear_refs "5"),
// so a benchmark can report the peak of its own runs apart from its setup's; false where the
// kernel refuses, and the peak then still counts from the start.
inline bool reset_peak_rss() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

// The bytes this process has passed through read and write calls so far (rchar and wchar of
// /proc/self/io: page-cache hits included, mapped reads not), {0, 0} where that file is
// missing. The difference over a call says how many times its inputs were read.
struct IoBytes {
  std::uint64_t read = 0;
  std::uint64_t written = 0;
};

inline IoBytes process_io_bytes() {
  IoBytes io;
  std::ifstream in("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (in >> key >> value) {
    if (key == "rchar:") io.read = value;
    if (key == "wchar:") io.written = value;
  }
  return io;
}

}  // namespace quarvel::bench
