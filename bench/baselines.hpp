// Baselines the benchmarks time beside their own code in the same run: a plain sequential f32
// matrix product and a Python snippet (numpy, torch) run by the build's interpreter. The best
// of a few runs of a callable is support/bench_support.hpp's best_seconds.
#pragma once

#include <sys/resource.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/bench_support.hpp"

namespace quarvel::bench {

// y (n × rows) = x (n × cols) times the transpose of w (rows × cols), one sequential f32 dot
// per output.
inline void dense_product(const std::vector<float>& w, const std::vector<float>& x, std::uint64_t n,
                          std::uint64_t rows, std::uint64_t cols, std::vector<float>& y) {
  for (std::uint64_t i = 0; i < n; ++i) {
    for (std::uint64_t r = 0; r < rows; ++r) {
      float acc = 0.0f;
      const float* wr = w.data() + r * cols;
      const float* xi = x.data() + i * cols;
      for (std::uint64_t c = 0; c < cols; ++c) acc = acc + wr[c] * xi[c];
      y[i * rows + r] = acc;
    }
  }
}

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

}  // namespace quarvel::bench
