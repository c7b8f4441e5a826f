// Baselines written in Python (numpy, torch), timed in the benchmark's own run by the
// interpreter the build found.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

namespace quarvel::bench {

// Runs `script` (it must not contain a single quote) with `environment` assignments in front,
// and returns the first number it prints, its seconds; 0 when it cannot be run.
inline double python_seconds(const std::string& script, const std::string& environment = "") {
  const std::string cmd = environment + " " + std::string(QUARVEL_BENCH_PYTHON) + " -c '" + script + "' 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return 0;
  char buf[64] = {};
  const bool ok = std::fgets(buf, sizeof buf, p) != nullptr;
  const int rc = ::pclose(p);
  return ok && rc == 0 ? std::atof(buf) : 0;
}

}  // namespace quarvel::bench
