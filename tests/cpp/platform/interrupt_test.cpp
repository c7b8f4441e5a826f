// Stopping a call at its caller's request: nothing outside a scope, the poll throttled and
// run on the scope's thread only, a yes seen by every thread until the last scope closes,
// and the file layer's reads and writes failing with the Interrupted kind meanwhile.
#include "platform/interrupt.hpp"

#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/file_writer.hpp"
#include "platform/fs.hpp"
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

TEST(Interrupt, ThePollRunsOnceAnIntervalOnTheScopesThreadAndAYesHolds) {
  Asker a{.stop_at = 2};
  {
    InterruptScope scope(&Asker::poll, &a);
    EXPECT_FALSE(interrupt_requested());
    EXPECT_FALSE(interrupt_requested());  // within the interval: no second poll
    EXPECT_EQ(a.polls, 1);
    EXPECT_EQ(a.thread, std::this_thread::get_id());
    // Another thread never polls, and sees no stop before one was asked for.
    bool seen = true;
    std::thread([&] { seen = interrupt_requested(); }).join();
    EXPECT_FALSE(seen);
    EXPECT_EQ(a.polls, 1);
    wait_one_interval();
    EXPECT_TRUE(interrupt_requested());
    EXPECT_EQ(a.polls, 2);
    EXPECT_TRUE(interrupt_requested());  // held, without polling again
    std::thread([&] { seen = interrupt_requested(); }).join();
    EXPECT_TRUE(seen);
    EXPECT_EQ(a.polls, 2);
  }
  EXPECT_FALSE(interrupt_requested());  // the last scope took the answer with it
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
  }
  // Nothing was written while stopped, and everything works again afterwards.
  EXPECT_EQ(lstat_identity(tmp.file("written"))->size, 0U);
  EXPECT_TRUE(read_exact_at(*file, 0, out));
  EXPECT_TRUE(writer->write_all(bytes));
}

}  // namespace
}  // namespace quarvel
