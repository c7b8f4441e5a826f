// What the benchmarks share: a Python child that times torch baselines in the same run
// (bench/support/anchor.py), the machine's read bandwidth, alternated best-of timing, and the
// closing lines every benchmark prints: one "ratio" line per comparison, its target and
// verdict, last of all. A benchmark exits with 1 when it fails (a wrong result, an anchor
// that cannot run); a missed target fails it only when QUARVEL_BENCH_STRICT is set, since
// timings on a shared machine vary.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace quarvel::bench {

inline double now_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Whether best_seconds runs f once, untimed, before the timed runs: a first run that pays
// for page faults and cold caches would otherwise stand for the steady state.
enum class WarmUp : bool { No, Yes };

// The best wall time of `reps` runs of f, after one untimed run when `warm_up` asks for it.
template <class F>
double best_seconds(F&& f, int reps, WarmUp warm_up) {
  if (warm_up == WarmUp::Yes) f();
  double best = std::numeric_limits<double>::infinity();
  for (int r = 0; r < reps; ++r) {
    const double t0 = now_seconds();
    f();
    best = std::min(best, now_seconds() - t0);
  }
  return best;
}

// Ours and the anchor in alternation, `rounds` times, best against best: both see the same
// load from the rest of the machine.
struct Pair {
  double ours = std::numeric_limits<double>::infinity();
  double anchor = std::numeric_limits<double>::infinity();
};

template <class Ours, class Anchor>
Pair alternate(Ours&& ours, Anchor&& anchor, int rounds = 3) {
  Pair p;
  for (int r = 0; r < rounds; ++r) {
    p.ours = std::min(p.ours, ours());
    p.anchor = std::min(p.anchor, anchor());
  }
  return p;
}

// Read bandwidth of `bytes` bytes with `threads` threads, each summing its share of one
// buffer (touched once before): bytes per second, best of `reps`.
inline double read_bandwidth(std::size_t bytes, unsigned threads, int reps = 7) {
  const std::size_t words = bytes / 8;
  std::vector<std::uint64_t> buf(words);
  for (std::size_t i = 0; i < words; ++i) buf[i] = i * 0x9E3779B97F4A7C15ull;
  std::atomic<std::uint64_t> sink{0};
  const auto run = [&] {
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t) {
      pool.emplace_back([&, t] {
        const std::size_t a = words * t / threads, b = words * (t + 1) / threads;
        std::uint64_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
        std::size_t i = a;
        for (; i + 4 <= b; i += 4) {
          s0 += buf[i];
          s1 += buf[i + 1];
          s2 += buf[i + 2];
          s3 += buf[i + 3];
        }
        for (; i < b; ++i) s0 += buf[i];
        sink.fetch_add(s0 + s1 + s2 + s3, std::memory_order_relaxed);
      });
    }
    for (auto& th : pool) th.join();
  };
  return static_cast<double>(words * 8) / best_seconds(run, reps, WarmUp::Yes);
}

// A persistent Python child running bench/support/anchor.py with the build's interpreter.
class PythonAnchor {
 public:
  PythonAnchor() {
    std::string script = __FILE__;
    script = script.substr(0, script.rfind('/')) + "/anchor.py";
    int to_child[2], from_child[2];
    if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    posix_spawn_file_actions_addclose(&actions, to_child[1]);
    posix_spawn_file_actions_addclose(&actions, from_child[0]);
    std::string python = QUARVEL_BENCH_PYTHON;
    char* argv[] = {python.data(), script.data(), nullptr};
    const int rc = ::posix_spawn(&pid_, python.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_child[0]);
    ::close(from_child[1]);
    if (rc != 0) {
      ::close(to_child[1]);
      ::close(from_child[0]);
      pid_ = -1;
      return;
    }
    in_ = ::fdopen(to_child[1], "w");
    out_ = ::fdopen(from_child[0], "r");
    ready_ = read_line() == "ready";
  }
  ~PythonAnchor() {
    if (in_ != nullptr) {
      std::fputs("quit\n", in_);
      std::fclose(in_);
    }
    if (out_ != nullptr) std::fclose(out_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  PythonAnchor(const PythonAnchor&) = delete;
  PythonAnchor& operator=(const PythonAnchor&) = delete;

  bool ready() const { return ready_; }
  // Seconds, or NaN when the anchor could not run (the reason goes to stderr).
  double seconds(const std::string& request) {
    if (!ready_) return std::nan("");
    std::fputs((request + "\n").c_str(), in_);
    std::fflush(in_);
    const std::string line = read_line();
    char* end = nullptr;
    const double v = std::strtod(line.c_str(), &end);
    if (line.empty() || end == line.c_str()) {
      std::fprintf(stderr, "anchor `%s` failed: %s\n", request.c_str(), line.c_str());
      return std::nan("");
    }
    return v;
  }

 private:
  std::string read_line() {
    if (out_ == nullptr) return {};
    std::string line;
    for (int c; (c = std::fgetc(out_)) != EOF && c != '\n';) line.push_back(static_cast<char>(c));
    return line;
  }

  pid_t pid_ = -1;
  FILE* in_ = nullptr;
  FILE* out_ = nullptr;
  bool ready_ = false;
};

// The closing report: every comparison with its target, printed after everything else.
class Report {
 public:
  enum class Want { AtMost, AtLeast, None };

  void ratio(std::string name, double value, Want want = Want::None, double target = 0) {
    rows_.push_back({std::move(name), value, want, target});
  }
  void fail(std::string why) { failures_.push_back(std::move(why)); }

  // Prints the ratios last and returns the process's exit status.
  int finish() const {
    const bool strict = std::getenv("QUARVEL_BENCH_STRICT") != nullptr;
    bool missed = false;
    for (const auto& why : failures_) std::printf("FAILED: %s\n", why.c_str());
    for (const auto& r : rows_) {
      const bool ok = r.want == Want::None || (r.want == Want::AtMost ? r.value <= r.target : r.value >= r.target);
      missed |= !ok;
      if (r.want == Want::None) {
        std::printf("ratio %-60s %8.3f\n", r.name.c_str(), r.value);
      } else {
        std::printf("ratio %-60s %8.3f  (target %s %.2f: %s)\n", r.name.c_str(), r.value,
                    r.want == Want::AtMost ? "<=" : ">=", r.target, ok ? "met" : "missed");
      }
    }
    std::fflush(stdout);
    return !failures_.empty() || (strict && missed) ? 1 : 0;
  }

 private:
  struct Row {
    std::string name;
    double value;
    Want want;
    double target;
  };
  std::vector<Row> rows_;
  std::vector<std::string> failures_;
};

}  // namespace quarvel::bench
