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
// A stop belongs to one scope, the call it was asked for, and to nothing else: the same
// process may run other calls on other threads, under scopes of their own or under none,
// and they run on. Only the scope's own thread runs the poll, at most once an interval
// (kInterruptPollInterval unless the scope says otherwise); the work it hands to other
// threads (the pool's tasks, platform/parallel.hpp) carries the scope along and sees its
// stop. An inner scope stops with its outer one. Outside any scope nothing is ever
// interrupted.
#pragma once

#include <atomic>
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

  // Whether this scope's call was asked to stop (by its poll, or by an outer scope's).
  bool stopped() const noexcept;

 private:
  friend bool interrupt_requested() noexcept;
  friend class CarriedInterruptScope;

  Poll poll_;
  void* context_;
  // What this thread's work ran under before this scope opened (a scope of its own, or one
  // carried into a pool task), and the innermost scope the thread had opened itself: both
  // come back when this one closes.
  const InterruptScope* outer_;
  InterruptScope* outer_opened_;
  std::chrono::nanoseconds interval_;
  std::chrono::steady_clock::time_point next_poll_{};
  std::atomic<bool> stop_{false};
};

// Whether the call under way was asked to stop: on the scope's thread the poll runs when its
// interval has passed; on a thread working for the scope (a pool task it launched) a yes
// given earlier holds. False outside any scope.
bool interrupt_requested() noexcept;

// The scope the work of this thread runs under, or null: the pool takes it where it makes a
// task, so that the task stops with the call it works for.
const InterruptScope* current_interrupt_scope() noexcept;

// While it lives, the work of this thread runs under `scope` (null: under none), whatever it
// ran under before: a pool task of another call, or of no call at all, never sees this
// thread's own stop, and never polls.
class CarriedInterruptScope {
 public:
  explicit CarriedInterruptScope(const InterruptScope* scope) noexcept;
  ~CarriedInterruptScope();
  CarriedInterruptScope(const CarriedInterruptScope&) = delete;
  CarriedInterruptScope& operator=(const CarriedInterruptScope&) = delete;

 private:
  const InterruptScope* previous_;
};

// The failure of a step that stopped because the call was asked to.
inline IoError interrupted_error() { return IoError::of_kind(IoErrorKind::Interrupted, "stopped at the caller's request"); }

// Whether `error` is that failure, not a failure of the system (an interrupted system call
// the file layer did not retry carries its error number).
inline bool is_interrupted(const IoError& error) { return error.kind == IoErrorKind::Interrupted && error.os_code == 0; }

}  // namespace quarvel
