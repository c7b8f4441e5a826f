// Running independent tools (b3sum, the Python interpreter of the build) from C++ tests,
// so results can be checked against code nobody here wrote.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/temp_dir.hpp"

namespace quarvel::testing {

// Runs argv[0] (searched in PATH) with `input` on its standard input; returns its standard
// output when it exits with status 0.
inline std::optional<std::string> run_command(const std::vector<std::string>& argv, const std::string& input = {}) {
  int in_pipe[2], out_pipe[2];
  if (pipe(in_pipe) != 0) return std::nullopt;
  if (pipe(out_pipe) != 0) return std::nullopt;
  const pid_t pid = fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    close(in_pipe[0]);
    close(in_pipe[1]);
    close(out_pipe[0]);
    close(out_pipe[1]);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(in_pipe[0]);
  close(out_pipe[1]);
  // Inputs here are small enough for the pipe buffer, or the tool reads all before writing.
  std::size_t off = 0;
  while (off < input.size()) {
    const ssize_t n = write(in_pipe[1], input.data() + off, input.size() - off);
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  close(in_pipe[1]);
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(out_pipe[0], buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  close(out_pipe[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

// The first whitespace-separated word of a tool's output ("<hex>  <name>").
inline std::string first_word(const std::string& s) {
  const auto end = s.find_first_of(" \t\n");
  return s.substr(0, end);
}

// b3sum --derive-key CONTEXT over `bytes` (through a scratch file): the 64 hex digits, or
// nothing when b3sum is missing or fails.
inline std::optional<std::string> b3sum_derive_key(std::string_view context, std::span<const std::uint8_t> bytes) {
  TempDir dir;
  const auto out = run_command({"b3sum", "--no-names", "--derive-key", std::string(context), dir.write("input", bytes)});
  if (!out) return std::nullopt;
  return first_word(*out);
}

inline bool have_b3sum() { return run_command({"b3sum", "--version"}).has_value(); }

inline std::string test_python() {
#ifdef QUARVEL_TEST_PYTHON
  return QUARVEL_TEST_PYTHON;
#else
  return "python3";
#endif
}

}  // namespace quarvel::testing
