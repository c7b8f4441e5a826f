/*
 * Puts limits around each input and keeps the bytes of one that fails. install sets the limits and
 * hooks signals, sanitizer deaths and allocations, with a watchdog thread for time and memory;
 * begin_input publishes the input and arms the checks, end_input disarms them. Whichever fence
 * trips, the input goes through save, which lets one call per process write a file. The failure
 * paths use atomics, fixed buffers and raw writes, because they can run in a signal handler or
 * inside the allocator, where allocating could deadlock or recurse.
 */
#include "driver/guard.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

#include "driver/common.hpp"
#include "support/sanitizers.hpp"

#ifdef QUARVEL_TESTING_ASAN
#include <sanitizer/common_interface_defs.h>
// The sanitizer runtime's allocation hooks (GCC installs no header that declares them).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*on_malloc)(const volatile void*, std::size_t),
                                                         void (*on_free)(const volatile void*));
#endif

namespace quarvel::fuzz::guard {
namespace {

char g_prefix[4096];  // "<artifacts>/<target>-"
// Borrowed from the caller, and not cleared by end_input: until the next begin_input, save_current
// still refers to the last input.
std::atomic<const std::uint8_t*> g_data{nullptr};
std::atomic<std::size_t> g_size{0};
std::atomic<std::int64_t> g_started_ns{0};  // 0 while no input runs
std::atomic<bool> g_armed{false};
std::atomic<bool> g_saved{false};
std::atomic<std::int64_t> g_blocks{0};  // allocated minus freed while the input runs
std::uint64_t g_timeout_ms = 0;
std::uint64_t g_alloc_limit = 0;
std::uint64_t g_rss_limit = 0;

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void say(const char* text) { (void)!::write(2, text, std::strlen(text)); }

void say_number(std::uint64_t v) {
  char digits[24];
  int n = 0;
  // Digits come out lowest first, so 305 is stored as 5, 0, 3 and reversed below. The do loop
  // makes 0 print one digit; a 64-bit value needs at most 20.
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  char out[24];
  for (int i = 0; i < n; ++i) out[i] = digits[n - 1 - i];
  (void)!::write(2, out, static_cast<std::size_t>(n));
}

void append(char* out, std::size_t cap, const char* text) {
  const std::size_t used = std::strlen(out);
  // strncat's bound does not count the terminator, hence the minus one; text that does not fit is
  // cut short.
  std::strncat(out, text, cap - used - 1);
}

// An allocation above the ceiling is a finding even when the allocator could serve it: a
// small input must not be able to ask for that much.
[[noreturn]] void over_ceiling(std::size_t n) {
  say("fuzz: an input asked for ");
  say_number(n);
  say(" bytes in one allocation, above the per-input ceiling of ");
  say_number(g_alloc_limit);
  say(" bytes\n");
#ifdef QUARVEL_TESTING_ASAN
  __sanitizer_print_stack_trace();
#endif
  save_current("oom");
  ::_exit(kFailureExit);
}

void check_allocation(std::size_t n) {
  // The armed flag is shared by all threads, so a large request from a pool thread counts while an
  // input runs. Outside an input any size passes, which start-up needs: the limit is still 0
  // before install.
  if (n > g_alloc_limit && g_armed.load(std::memory_order_relaxed)) over_ceiling(n);
}

void on_fatal_signal(int sig) {
  // Saves first, then restores the default action and raises the signal again, so the process
  // still dies of it and its parent sees the real cause. The signal is blocked during its own
  // handler, so the second one takes effect on return.
  save_current("crash");
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void on_sanitizer_death() { save_current("crash"); }

#ifdef QUARVEL_TESTING_ASAN
void on_malloc(const volatile void*, std::size_t n) {
  check_allocation(n);
  // Counts every thread's blocks. Freeing a block from before the input lowers the sum, so it can
  // go negative.
  if (g_armed.load(std::memory_order_relaxed)) g_blocks.fetch_add(1, std::memory_order_relaxed);
}
void on_free(const volatile void*) {
  if (g_armed.load(std::memory_order_relaxed)) g_blocks.fetch_sub(1, std::memory_order_relaxed);
}
#endif

// GCC links UndefinedBehaviorSanitizer as a runtime of its own (libubsan) beside
// AddressSanitizer's, with its own copy of the death callback, which the one this program
// links against never sets: a UBSan report would end the process without saving its input.
void on_ubsan_death_too() {
  // RTLD_NOLOAD yields a handle only if the library is already in the process, so other builds
  // stop at the null check.
  void* ubsan = ::dlopen("libubsan.so.1", RTLD_LAZY | RTLD_NOLOAD);
  if (ubsan == nullptr) return;
  using SetDeathCallback = void (*)(void (*)());
  if (auto set = reinterpret_cast<SetDeathCallback>(::dlsym(ubsan, "__sanitizer_set_death_callback"))) {
    set(on_sanitizer_death);
  }
}

// The process's resident bytes, from /proc/self/statm (0 where it cannot be read).
std::uint64_t resident_bytes() {
  const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[128];
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return 0;
  text[n] = '\0';
  const char* p = std::strchr(text, ' ');  // the second field: resident pages
  // A text starting "5000 1200" with 4096-byte pages gives 1200 * 4096 = 4915200.
  return p == nullptr ? 0 : std::strtoull(p + 1, nullptr, 10) * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

void watchdog() {
  // Polls at a quarter of the time limit, kept within 10 to 200 ms: a limit of 400 gives 100, 20
  // gives 5 raised to 10, and 10000 gives 200. With no time limit, 200 serves the memory check.
  const std::uint64_t every = g_timeout_ms == 0 ? 200 : std::min<std::uint64_t>(g_timeout_ms / 4, 200);
  const auto step = std::chrono::milliseconds(std::max<std::uint64_t>(10, every));
  while (true) {
    std::this_thread::sleep_for(step);
    const std::int64_t started = g_started_ns.load();
    if (started == 0) continue;
    if (g_rss_limit != 0) {
      if (const std::uint64_t rss = resident_bytes(); rss > g_rss_limit) {
        say("fuzz: an input grew the process to ");
        say_number(rss);
        say(" resident bytes, above the ceiling of ");
        say_number(g_rss_limit);
        say(" bytes\n");
        save_current("oom");
        ::_exit(kFailureExit);
      }
    }
    // The division rounds down, so at a limit of 100 an input at 100.9 ms still passes.
    if (g_timeout_ms == 0 || static_cast<std::uint64_t>(now_ns() - started) / 1000000 <= g_timeout_ms) continue;
    say("fuzz: an input ran longer than ");
    say_number(g_timeout_ms);
    say(" ms\n");
    save_current("timeout");
    ::_exit(kTimeoutExit);
  }
}

}  // namespace

void install(const std::string& artifacts, const std::string& target, const Limits& limits) {
  g_prefix[0] = '\0';
  append(g_prefix, sizeof g_prefix, artifacts.c_str());
  append(g_prefix, sizeof g_prefix, "/");
  append(g_prefix, sizeof g_prefix, target.c_str());
  append(g_prefix, sizeof g_prefix, "-");
  // The limits are plain variables, so they are set before the hooks and the watchdog that read
  // them exist.
  g_timeout_ms = limits.timeout_ms;
  g_alloc_limit = limits.alloc_limit_bytes;
  g_rss_limit = limits.rss_limit_bytes;

  // AddressSanitizer reports faults and sanitizer findings itself and then calls back; the
  // signals it leaves alone (abort: a broken property, an escaped exception) come here.
  static char alt_stack[1 << 16];
  // A stack overflow leaves the handler no room on the faulting stack, so it gets its own.
  // sigaltstack covers only the calling thread, so install belongs on the thread that runs the
  // inputs.
  stack_t ss{};
  ss.ss_sp = alt_stack;
  ss.ss_size = sizeof alt_stack;
  ::sigaltstack(&ss, nullptr);
  struct sigaction sa{};
  sa.sa_handler = on_fatal_signal;
  sa.sa_flags = SA_ONSTACK;
  ::sigemptyset(&sa.sa_mask);
#ifdef QUARVEL_TESTING_ASAN
  __sanitizer_set_death_callback(on_sanitizer_death);
  __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
  for (const int sig : {SIGABRT}) ::sigaction(sig, &sa, nullptr);
#else
  for (const int sig : {SIGABRT, SIGSEGV, SIGBUS, SIGILL, SIGFPE}) ::sigaction(sig, &sa, nullptr);
#endif
  on_ubsan_death_too();
  // Detached because the watchdog loop never returns to be joined.
  if (g_timeout_ms != 0 || g_rss_limit != 0) std::thread(watchdog).detach();
}

void begin_input(std::span<const std::uint8_t> input) {
  g_data.store(input.data());
  g_size.store(input.size());
  g_blocks.store(0);
  g_armed.store(true);
  // The start time goes last: once it is non-zero the watchdog may act, and by then the pointer
  // and size are this input's.
  g_started_ns.store(now_ns());
}

std::int64_t end_input() {
  g_started_ns.store(0);
  g_armed.store(false);
  return g_blocks.load();
}

void save_current(const char* kind) {
  const std::uint8_t* data = g_data.load();
  const std::size_t size = g_size.load();
  // Null with size 0 is a valid empty input, as an empty vector's data may be null.
  if (data == nullptr && size != 0) return;
  save(kind, {data, size});
}

void save(const char* kind, std::span<const std::uint8_t> input) {
  // Failures can nest or come from two threads; the exchange lets only the first go on.
  if (g_saved.exchange(true)) return;
  const std::uint8_t* data = input.data();
  const std::size_t size = input.size();
  char path[sizeof g_prefix + 64];
  path[0] = '\0';
  append(path, sizeof path, g_prefix);
  append(path, sizeof path, kind);
  append(path, sizeof path, "-");
  char hash[17];
  hex16(input_hash({data, size}), hash);
  append(path, sizeof path, hash);
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    say("fuzz: cannot save the input as ");
    say(path);
    say("\n");
    return;
  }
  // write may take only part of the bytes, so each round continues where the last one stopped.
  for (std::size_t done = 0; done < size;) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  say("fuzz: saved the input as ");
  say(path);
  say("\n");
}

}  // namespace quarvel::fuzz::guard

#ifndef QUARVEL_TESTING_ASAN
// Without the sanitizer's allocator hooks the ceiling sits in the replaceable allocation
// functions: every form checks the size and forwards to malloc, every delete to free.
namespace {

void* checked_malloc(std::size_t n) {
  quarvel::fuzz::guard::check_allocation(n);
  // malloc(0) may return null, which or_throw would take for exhausted memory.
  return std::malloc(n == 0 ? 1 : n);
}

void* checked_aligned(std::size_t n, std::align_val_t align) {
  quarvel::fuzz::guard::check_allocation(n);
  void* p = nullptr;
  // posix_memalign rejects alignments below the pointer size, so on a 64-bit build 4 becomes 8.
  const auto a = std::max(static_cast<std::size_t>(align), sizeof(void*));
  return ::posix_memalign(&p, a, n == 0 ? 1 : n) == 0 ? p : nullptr;
}

template <class P>
P or_throw(P p) {
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

void* operator new(std::size_t n) { return or_throw(checked_malloc(n)); }
void* operator new[](std::size_t n) { return or_throw(checked_malloc(n)); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return checked_malloc(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return checked_malloc(n); }
void* operator new(std::size_t n, std::align_val_t a) { return or_throw(checked_aligned(n, a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return or_throw(checked_aligned(n, a)); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept { return checked_aligned(n, a); }
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept { return checked_aligned(n, a); }
// free releases blocks from both malloc and posix_memalign, so no form needs its size or
// alignment.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
#endif
