// Stopping a call at its caller's request: nothing outside a scope, the poll throttled and
// run on the scope's thread only, a yes seen by the scope's call alone (its own thread and the
// pool tasks it launched) until the scope closes, never by another thread's call, and the
// file layer's reads and writes failing with the Interrupted kind meanwhile.
#include "platform/interrupt.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <latch>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/file_writer.hpp"
#include "platform/fs.hpp"
#include "platform/parallel.hpp"
#include "support/temp_dir.hpp"

namespace quarvel {
namespace {

struct Asker {
  int polls = 0;
  int stop_at = -1;  // the poll that says stop (counted from 1), or never
  std::thread::id thread{};

  static bool poll(void* self) {
    auto* a = static_cast<Asker*>(self);
    a->thread = std::this_thread::get_id();
    return ++a->polls == a->stop_at;
  }
};

void wait_one_interval() { std::this_thread::sleep_for(kInterruptPollInterval + std::chrono::milliseconds(10)); }

TEST(Interrupt, NothingIsInterruptedOutsideAScope) {
  EXPECT_FALSE(interrupt_requested());
  Asker a{.stop_at = 1};
  { InterruptScope scope(&Asker::poll, &a); }
  EXPECT_FALSE(interrupt_requested());
  EXPECT_EQ(a.polls, 0);
}

// How many of `count` pool tasks, run on four threads, saw the call asked to stop.
std::size_t tasks_seeing_stop(std::size_t count) {
  const ScopedParallelWorkers workers(4);
  std::atomic<std::size_t> seen{0};
  const auto done = parallel_for_each<int>(
      count,
      [&](std::size_t) -> Result<void, int> {
        if (interrupt_requested()) seen.fetch_add(1);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        return {};
      },
      [](std::string_view) { return 0; });
  EXPECT_TRUE(done);
  return seen.load();
}

TEST(Interrupt, ThePollRunsOnceAnIntervalOnTheScopesThreadAndAYesHoldsForItsCallAlone) {
  Asker a{.stop_at = 2};
  bool seen = true;
  {
    InterruptScope scope(&Asker::poll, &a);
    EXPECT_FALSE(interrupt_requested());
    EXPECT_FALSE(interrupt_requested());  // within the interval: no second poll
    EXPECT_EQ(a.polls, 1);
    EXPECT_EQ(a.thread, std::this_thread::get_id());
    // Another thread never polls, and sees no stop before one was asked for.
    std::thread([&] { seen = interrupt_requested(); }).join();
    EXPECT_FALSE(seen);
    EXPECT_EQ(a.polls, 1);
    EXPECT_EQ(tasks_seeing_stop(64), 0U);
    wait_one_interval();
    EXPECT_TRUE(interrupt_requested());
    EXPECT_EQ(a.polls, 2);
    EXPECT_TRUE(scope.stopped());
    EXPECT_TRUE(interrupt_requested());  // held, without polling again
    // The pool tasks of the call, on whichever thread, see it; a thread of its own does not.
    EXPECT_EQ(tasks_seeing_stop(64), 64U);
    std::thread([&] { seen = interrupt_requested(); }).join();
    EXPECT_FALSE(seen);
    EXPECT_EQ(a.polls, 2);
  }
  EXPECT_FALSE(interrupt_requested());  // the scope took the answer with it
  EXPECT_EQ(tasks_seeing_stop(8), 0U);
}

// Two calls at once, each under its own scope on its own thread: a stop asked for one ends
// that call's steps and its pool tasks' only, while the other one and a call outside any
// scope run on, before, during and after the stop, and a scope opened meanwhile starts
// afresh.
TEST(Interrupt, AStopEndsTheCallItWasAskedForAndNoOtherThreadsCall) {
  std::atomic<bool> stop_main{false};
  struct Flag {
    static bool poll(void* self) { return static_cast<std::atomic<bool>*>(self)->load(); }
  };
  std::latch other_running(2);
  std::atomic<bool> finished{false};
  std::atomic<int> other_stops{0}, other_steps{0}, outside_stops{0};
  std::thread other([&] {
    std::atomic<bool> never{false};
    InterruptScope scope(&Flag::poll, &never, std::chrono::nanoseconds(0));
    other_running.count_down();
    while (!finished.load()) {
      if (interrupt_requested()) other_stops.fetch_add(1);
      if (tasks_seeing_stop(16) != 0) other_stops.fetch_add(1);
      other_steps.fetch_add(1);
    }
    // A fresh scope on this thread while the main call is stopped.
    InterruptScope fresh(&Flag::poll, &never, std::chrono::nanoseconds(0));
    if (interrupt_requested() || scope.stopped()) other_stops.fetch_add(1);
  });
  std::thread outside([&] {
    other_running.count_down();
    while (!finished.load()) {
      if (interrupt_requested() || tasks_seeing_stop(16) != 0) outside_stops.fetch_add(1);
    }
  });
  other_running.wait();
  {
    InterruptScope scope(&Flag::poll, &stop_main, std::chrono::nanoseconds(0));
    EXPECT_FALSE(interrupt_requested());
    stop_main.store(true);
    EXPECT_TRUE(interrupt_requested());
    const int steps = other_steps.load();
    // The main call stays stopped while the other call goes on with its own steps.
    while (other_steps.load() < steps + 20) EXPECT_EQ(tasks_seeing_stop(16), 16U);
  }
  finished.store(true);
  other.join();
  outside.join();
  EXPECT_EQ(other_stops.load(), 0);
  EXPECT_EQ(outside_stops.load(), 0);
}

// A thread's work carried under another scope (a pool task of another call that a waiting
// thread took) sees that scope's stop, never its own thread's, and runs no poll meanwhile.
TEST(Interrupt, AThreadWorkingForAnotherCallSeesThatCallsStopAlone) {
  Asker stopping{.stop_at = 1};
  Asker running;
  InterruptScope mine(&Asker::poll, &running, std::chrono::nanoseconds(0));
  EXPECT_FALSE(interrupt_requested());
  std::latch asked(1), done(1);
  const InterruptScope* theirs = nullptr;
  std::thread stopped([&] {
    InterruptScope scope(&Asker::poll, &stopping, std::chrono::nanoseconds(0));
    EXPECT_TRUE(interrupt_requested());
    theirs = &scope;
    asked.count_down();
    done.wait();
    {
      const CarriedInterruptScope carried(&mine);
      EXPECT_FALSE(interrupt_requested());
    }
    EXPECT_TRUE(interrupt_requested());
  });
  asked.wait();
  {
    const CarriedInterruptScope carried(theirs);
    EXPECT_EQ(current_interrupt_scope(), theirs);
    EXPECT_TRUE(interrupt_requested());
  }
  {
    const CarriedInterruptScope carried(nullptr);
    EXPECT_FALSE(interrupt_requested());
  }
  EXPECT_EQ(current_interrupt_scope(), &mine);
  EXPECT_FALSE(interrupt_requested());
  done.count_down();
  stopped.join();
  EXPECT_EQ(stopping.polls, 1);
  EXPECT_EQ(running.polls, 2);
}

TEST(Interrupt, AnInnerScopePollsUntilItClosesAndTheOuterOneAfter) {
  Asker outer, inner;
  InterruptScope a(&Asker::poll, &outer);
  {
    InterruptScope b(&Asker::poll, &inner);
    EXPECT_FALSE(interrupt_requested());
  }
  wait_one_interval();
  EXPECT_FALSE(interrupt_requested());
  EXPECT_EQ(inner.polls, 1);
  EXPECT_EQ(outer.polls, 1);
}

TEST(Interrupt, AnInnerScopeStopsWithItsOuterOne) {
  Asker outer{.stop_at = 1}, inner;
  InterruptScope a(&Asker::poll, &outer, std::chrono::nanoseconds(0));
  EXPECT_TRUE(interrupt_requested());
  InterruptScope b(&Asker::poll, &inner, std::chrono::nanoseconds(0));
  EXPECT_TRUE(interrupt_requested());
  EXPECT_TRUE(b.stopped());
  EXPECT_EQ(inner.polls, 0);
}

TEST(Interrupt, ReadsAndWritesOfAStoppedCallFailAsInterrupted) {
  testing::TempDir tmp;
  const std::vector<std::uint8_t> bytes(100, 7);
  auto file = create_new(tmp.file("data"), 0600);
  ASSERT_TRUE(file);
  ASSERT_TRUE(write_all(*file, bytes));
  auto writer = FileWriter::create_new(tmp.file("written"));
  ASSERT_TRUE(writer);
  Asker a{.stop_at = 1};
  std::vector<std::uint8_t> out(10);
  {
    InterruptScope scope(&Asker::poll, &a);
    EXPECT_EQ(write_all(*file, bytes).error().kind, IoErrorKind::Interrupted);
    EXPECT_EQ(read_exact_at(*file, 0, out).error().kind, IoErrorKind::Interrupted);
    EXPECT_EQ(read_up_to(*file, out).error().kind, IoErrorKind::Interrupted);
    EXPECT_EQ(writer->write_all(bytes).error().kind, IoErrorKind::Interrupted);
    EXPECT_EQ(writer->write_all_from(0, bytes).error().kind, IoErrorKind::Interrupted);
    EXPECT_EQ(interrupted_error().message(), "stopped at the caller's request");
    EXPECT_TRUE(is_interrupted(read_up_to(*file, out).error()));
  }
  // An interrupted system call the file layer reports is the system's failure, not a stop.
  EXPECT_FALSE(is_interrupted(IoError::from_errno(EINTR)));
  // Nothing was written while stopped, and everything works again afterwards.
  EXPECT_EQ(lstat_identity(tmp.file("written"))->size, 0U);
  EXPECT_TRUE(read_exact_at(*file, 0, out));
  EXPECT_TRUE(writer->write_all(bytes));
}

}  // namespace
}  // namespace quarvel
