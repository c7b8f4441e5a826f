// Stopping a long native call when its caller asks, without a parameter on every function
// between the caller and the loops that do the work.
//
// The caller opens an InterruptScope on the thread that makes the call, with a poll that
// answers whether to stop (the Python edge asks the interpreter whether a signal handler
// raised, as Ctrl-C's does). The long loops ask interrupt_requested() between their steps,
// and the file layer asks it before every read or write, so a stopped call fails at its next
// step with an I/O failure of the Interrupted kind and unwinds as any failed step does:
// nothing durable is rolled back, and what was installed stays for a rerun to reuse.
//
// Only the scope's own thread runs the poll, at most once an interval (kInterruptPollInterval
// unless the scope says otherwise); once it said yes, every thread sees the answer (a pool
// task checks it before its own file work) until the last scope closes. Outside any scope
// nothing is ever interrupted.
#pragma once

#include <chrono>
#include <cstdint>

#include "platform/io_error.hpp"

namespace quarvel {

inline constexpr std::chrono::milliseconds kInterruptPollInterval{50};

class InterruptScope {
 public:
  // `poll(context)` is true when the call must stop; it runs on this thread only.
  using Poll = bool (*)(void* context);

  InterruptScope(Poll poll, void* context, std::chrono::nanoseconds interval = kInterruptPollInterval) noexcept;
  ~InterruptScope();
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;

 private:
  friend bool interrupt_requested() noexcept;

  Poll poll_;
  void* context_;
  InterruptScope* outer_;
  std::chrono::nanoseconds interval_;
  std::chrono::steady_clock::time_point next_poll_{};
};

// Whether the call under way was asked to stop: on the scope's thread the poll runs when its
// interval has passed; on any thread a yes given earlier holds.
bool interrupt_requested() noexcept;

// The failure of a step that stopped because the call was asked to.
inline IoError interrupted_error() { return IoError::of_kind(IoErrorKind::Interrupted, "stopped at the caller's request"); }

}  // namespace quarvel
