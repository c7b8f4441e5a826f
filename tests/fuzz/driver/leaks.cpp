#include "driver/leaks.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "driver/guard.hpp"
#include "support/sanitizers.hpp"

#ifdef QUARVEL_TESTING_ASAN
#include <sanitizer/lsan_interface.h>
#endif

namespace quarvel::fuzz::leaks {
namespace {

constexpr std::size_t kKeptBytes = std::size_t{64} << 20;

bool leaked() {
#ifdef QUARVEL_TESTING_ASAN
  return __lsan_do_recoverable_leak_check() != 0;
#else
  return false;
#endif
}

}  // namespace

bool available() {
#ifdef QUARVEL_TESTING_ASAN
  return true;
#else
  return false;
#endif
}

void Window::after(std::span<const std::uint8_t> input, std::int64_t blocks) {
  if (!available() || settings_.every == 0) return;
  kept_.emplace_back(input.begin(), input.end());
  kept_bytes_ += input.size();
  suspect_ = suspect_ || blocks > 0;
  if (kept_.size() >= settings_.every || kept_bytes_ >= kKeptBytes) check(false);
}

void Window::finish() {
  if (available() && settings_.every != 0 && !kept_.empty()) check(true);
}

// A check after every input (the replay that pins a leak) runs whatever the input allocated.
void Window::check(bool always) {
  if ((always || suspect_ || settings_.every == 1) && leaked()) pin();
  kept_.clear();
  kept_bytes_ = 0;
  suspect_ = false;
}

// Every check before this one found nothing, so the leak is one of the kept inputs'. The
// process exits with _Exit: at exit the sanitizer would report the same leak once more.
void Window::pin() {
  if (settings_.every == 1) {
    guard::save("leak", kept_.front());
    std::_Exit(guard::kFailureExit);
  }
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path dir = fs::path(settings_.artifacts) / (".leak-replay-" + std::to_string(::getpid()));
  fs::create_directories(dir, ec);
  for (std::size_t i = 0; i < kept_.size(); ++i) {
    char name[24];
    std::snprintf(name, sizeof name, "%012zu", i);  // replayed in name order: the order they ran in
    std::ofstream(dir / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(kept_[i].data()), static_cast<std::streamsize>(kept_[i].size()));
  }
  std::fprintf(stderr, "fuzz: a leak after the last %zu inputs; running them again, one check after each\n",
               kept_.size());
  std::vector<std::string> args{"/proc/self/exe", "--replay", "--leak-check-every", "1"};
  args.insert(args.end(), settings_.replay_options.begin(), settings_.replay_options.end());
  args.push_back(dir.string());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execv(argv[0], argv.data());
    std::_Exit(127);
  }
  int status = 0;
  while (pid > 0 && ::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  fs::remove_all(dir, ec);
  // The replay saved the input it ended on (a leak, or whatever else it met).
  if (pid < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) std::_Exit(guard::kFailureExit);
  std::fprintf(stderr, "fuzz: none of the %zu inputs leaked when run again; no input saved\n", kept_.size());
  std::_Exit(guard::kFailureExit);
}

}  // namespace quarvel::fuzz::leaks
