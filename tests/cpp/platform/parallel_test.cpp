/*
 * Puts the parallel loops, the batched map, the task group and the ordered walk through real
 * threads and checks order, run counts and how they stop. Counters that several tasks touch are
 * atomic, while plain vectors are written only in steps that must not overlap, so a broken
 * guarantee can also show up as a data race. A failure comes back as a TaskError, either returned
 * by a task or built by from_throw from a caught exception. The parameterised tests set the worker
 * count first, for the length of their scope.
 */
#include "platform/parallel.hpp"

#include <atomic>
#include <chrono>
#include <numeric>
#include <optional>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace quarvel {
namespace {

struct TaskError {
  std::string text;
};

TaskError from_throw(std::string_view what) { return {"threw: " + std::string(what)}; }

class Pool : public ::testing::TestWithParam<std::size_t> {};

TEST_P(Pool, MapKeepsIndexOrderAndRunsEveryIndexOnce) {
  ScopedParallelWorkers workers(GetParam());
  EXPECT_EQ(parallel_concurrency(), GetParam());
  std::vector<std::atomic<int>> runs(1000);
  auto out = parallel_map<std::size_t, TaskError>(
      runs.size(),
      [&](std::size_t i) -> Result<std::size_t, TaskError> {
        runs[i].fetch_add(1);
        return i * i;
      },
      from_throw);
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), runs.size());
  for (std::size_t i = 0; i < runs.size(); ++i) {
    EXPECT_EQ((*out)[i], i * i);
    EXPECT_EQ(runs[i].load(), 1);
  }
}

TEST_P(Pool, FailureIsReportedAndStopsTasksNotYetStarted) {
  ScopedParallelWorkers workers(GetParam());
  std::atomic<std::size_t> ran{0};
  auto r = parallel_for_each<TaskError>(
      100000,
      [&](std::size_t i) -> Result<void, TaskError> {
        ran.fetch_add(1);
        if (i % 7 == 3) return unexpected(TaskError{"tile " + std::to_string(i)});
        return {};
      },
      from_throw);
  ASSERT_FALSE(r);
  // Whichever failing task took the slot, its error is a real one.
  EXPECT_EQ(r.error().text.rfind("tile ", 0), 0u);
  // Skips the five characters of "tile " and reads back the failing index. Indices 3, 10, 17 and
  // so on fail, and which of them is reported depends on timing, so only the remainder is checked.
  const std::size_t index = std::stoul(r.error().text.substr(5));
  EXPECT_EQ(index % 7, 3u);
  EXPECT_LT(ran.load(), 100000u);
  // A single worker takes the indices in order: 0, 1 and 2 succeed and 3 fails, so exactly four
  // tasks ran.
  if (GetParam() == 1) {
    EXPECT_EQ(r.error().text, "tile 3");
    EXPECT_EQ(ran.load(), 4u);
  }
}

TEST_P(Pool, ExceptionsBecomeErrorsOnTheWorker) {
  ScopedParallelWorkers workers(GetParam());
  auto r = parallel_for_each<TaskError>(
      64,
      [&](std::size_t i) -> Result<void, TaskError> {
        if (i == 17) throw std::bad_alloc();
        return {};
      },
      from_throw);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "threw: std::bad_alloc");
}

TEST_P(Pool, BatchesAreConsumedInOrderOnTheCallingThread) {
  ScopedParallelWorkers workers(GetParam());
  const auto caller = std::this_thread::get_id();
  std::vector<std::size_t> firsts;
  std::vector<int> seen;
  // Ten items in batches of four arrive as 0..3, 4..7 and a short last batch 8..9. The consumer
  // appends to plain vectors without a lock, which works only while it runs on the calling thread,
  // one batch after another.
  auto r = parallel_map_batches<int, TaskError>(
      10, 4, [](std::size_t i) -> Result<int, TaskError> { return static_cast<int>(i) * 10; }, from_throw,
      [&](std::size_t first, std::span<int> values) -> Result<void, TaskError> {
        EXPECT_EQ(std::this_thread::get_id(), caller);
        firsts.push_back(first);
        seen.insert(seen.end(), values.begin(), values.end());
        return {};
      });
  ASSERT_TRUE(r);
  EXPECT_EQ(firsts, (std::vector<std::size_t>{0, 4, 8}));
  EXPECT_EQ(seen, (std::vector<int>{0, 10, 20, 30, 40, 50, 60, 70, 80, 90}));
}

TEST_P(Pool, FailingBatchEndsTheMapBeforeLaterBatches) {
  ScopedParallelWorkers workers(GetParam());
  std::atomic<std::size_t> max_index{0};
  std::size_t consumed = 0;
  auto r = parallel_map_batches<int, TaskError>(
      100, 10,
      [&](std::size_t i) -> Result<int, TaskError> {
        std::size_t prev = max_index.load();
        // Raises the recorded maximum: a failed exchange reloads prev, and the loop ends once
        // another task has stored a value at least as large.
        while (prev < i && !max_index.compare_exchange_weak(prev, i)) {
        }
        if (i == 25) return unexpected(TaskError{"bad tile"});
        return 1;
      },
      from_throw,
      [&](std::size_t, std::span<int>) -> Result<void, TaskError> {
        ++consumed;
        return {};
      });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "bad tile");
  // Index 25 lies in the third batch, 20..29. The batches 0..9 and 10..19 were consumed before it,
  // the failing one is not handed over, and no index from 30 on was started.
  EXPECT_EQ(consumed, 2u);
  EXPECT_LT(max_index.load(), 30u);
}

TEST_P(Pool, NestedCallsComplete) {
  ScopedParallelWorkers workers(GetParam());
  std::vector<std::atomic<int>> cells(16 * 16);
  auto r = parallel_for_each<TaskError>(
      16,
      [&](std::size_t i) -> Result<void, TaskError> {
        // The inner call runs inside a task of the outer one, so a pool whose waiting workers all
        // blocked without helping could never finish here.
        return parallel_for_each<TaskError>(
            16,
            [&](std::size_t j) -> Result<void, TaskError> {
              cells[i * 16 + j].fetch_add(1);
              return {};
            },
            from_throw);
      },
      from_throw);
  ASSERT_TRUE(r);
  for (auto& c : cells) EXPECT_EQ(c.load(), 1);
}

// Tasks started beside the caller run exactly once while it works on, also when started from
// inside a pool task; a join waits for them all, and dropping a group joins it.
TEST_P(Pool, GroupTasksRunBesideTheCallerUntilJoined) {
  ScopedParallelWorkers workers(GetParam());
  struct Cells {
    std::vector<std::atomic<int>> runs = std::vector<std::atomic<int>>(64);
  } cells;
  // A task is a bare function with a context pointer, so the lambda captures nothing and reaches
  // the cells through c; they must outlive the group's tasks.
  const auto fn = [](void* c, std::size_t i) noexcept { static_cast<Cells*>(c)->runs[i].fetch_add(1); };
  for (int round = 0; round < 20; ++round) {
    ParallelGroup group;
    group.start(32, fn, &cells);
    std::uint64_t own = 0;  // the caller's work meanwhile
    for (std::uint64_t k = 0; k < 10000; ++k) own += k;
    EXPECT_EQ(own, 49995000u);
    // A second start on the same group before the join: the first covers cells 0..31, this one
    // 32..63, and the single join has to wait for both.
    group.start(32, [](void* c, std::size_t i) noexcept { static_cast<Cells*>(c)->runs[32 + i].fetch_add(1); }, &cells);
    group.join();
    for (auto& r : cells.runs) EXPECT_EQ(r.load(), round + 1);
  }
  std::vector<std::atomic<int>> nested(16 * 8);
  auto r = parallel_for_each<TaskError>(
      16,
      [&](std::size_t i) -> Result<void, TaskError> {
        // The row has to be declared before the group: locals are destroyed in reverse order, so
        // the group's destructor joins while the tasks' context still exists.
        struct Row {
          std::atomic<int>* cells;
        } row{&nested[i * 8]};
        ParallelGroup group;  // joined when dropped
        group.start(8, [](void* c, std::size_t j) noexcept { static_cast<Row*>(c)->cells[j].fetch_add(1); }, &row);
        return {};
      },
      from_throw);
  ASSERT_TRUE(r);
  for (auto& c : nested) EXPECT_EQ(c.load(), 1);
  ParallelGroup unused;
  unused.join();  // nothing started: returns at once
}

// The ordered walk: prepares and finishes each one at a time in index order, never more than
// `in_flight` items between the two, work in any order; a refusal on either side ends it
// where the plain loop would, and it behaves the same inside a pool task.
TEST_P(Pool, TheOrderedWalkPreparesAndFinishesInOrderWithinItsBound) {
  ScopedParallelWorkers workers(GetParam());
  struct Case {
    std::size_t count, in_flight;
    std::optional<std::size_t> refuse_prepare, refuse_finish;
  };
  // An unset refusal means that side accepts whatever it is given. {200, 5, 60, 20} is stopped by
  // finish 20, {200, 5, 20, 60} by prepare 20.
  const Case cases[] = {{0, 4, {}, {}},  {1, 4, {}, {}},  {200, 1, {}, {}}, {200, 3, {}, {}},
                        {200, 16, {}, {}}, {200, 16, 37, {}}, {200, 16, {}, 37}, {200, 5, 60, 20},
                        {200, 5, 20, 60}, {200, 16, 0, {}}, {200, 16, {}, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.count << " items, " << c.in_flight << " in flight");
    std::vector<std::size_t> prepared, finished;
    std::vector<std::atomic<int>> worked(c.count);
    std::atomic<std::size_t> held{0}, most{0};
    // A prepare may run beside a finish, never beside another prepare, nor a finish beside a finish.
    std::atomic<bool> preparing{false}, finishing{false}, overlapped{false};
    const auto enter = [&](std::atomic<bool>& step) {
      // exchange returns the old flag: true means that another call of the same step is still
      // between its enter and its reset.
      if (step.exchange(true)) overlapped = true;
    };
    const auto body = [&] {
      parallel_ordered_walk(
          c.count, c.in_flight,
          [&](std::size_t k) noexcept {
            enter(preparing);
            prepared.push_back(k);
            const bool go = c.refuse_prepare != k;
            // Only accepted items count as held, because a refused one never reaches finish to
            // give its place back.
            if (go) {
              const std::size_t now = held.fetch_add(1) + 1;
              std::size_t seen = most.load();
              while (now > seen && !most.compare_exchange_weak(seen, now)) {
              }
            }
            preparing = false;
            return go;
          },
          [&](std::size_t k) noexcept {
            // Later items finish their work first where they can.
            std::this_thread::sleep_for(std::chrono::microseconds(k % 7 == 0 ? 300 : 10));
            worked[k].fetch_add(1);
          },
          [&](std::size_t k) noexcept {
            enter(finishing);
            finished.push_back(k);
            held.fetch_sub(1);
            finishing = false;
            return c.refuse_finish != k;
          });
    };
    body();
    // The plain loop's trace: prepare, work, finish, item after item, until a refusal.
    std::size_t end = c.count;
    if (c.refuse_prepare) end = std::min(end, *c.refuse_prepare);
    // The item whose finish refuses is itself finished, hence the + 1; an item refused by prepare
    // is not. With prepare 60 and finish 20, end is min(200, 60, 21) = 21.
    if (c.refuse_finish) end = std::min(end, *c.refuse_finish + 1);
    std::vector<std::size_t> expected_finished(end);
    std::iota(expected_finished.begin(), expected_finished.end(), 0);
    EXPECT_EQ(finished, expected_finished);
    for (std::size_t k = 0; k < prepared.size(); ++k) EXPECT_EQ(prepared[k], k);
    EXPECT_GE(prepared.size(), end);
    // The prepare refusal is certain to be reached only if no earlier finish stops the walk. The
    // refused item is in the list too: with 37, the entries 0..37 make 38.
    if (c.refuse_prepare && (!c.refuse_finish || *c.refuse_prepare <= *c.refuse_finish)) {
      EXPECT_EQ(prepared.size(), *c.refuse_prepare + 1);
    }
    for (std::size_t k = 0; k < end; ++k) EXPECT_EQ(worked[k].load(), 1) << k;
    for (std::size_t k = prepared.size(); k < c.count; ++k) EXPECT_EQ(worked[k].load(), 0) << k;
    EXPECT_LE(most.load(), std::max<std::size_t>(c.in_flight, 1));
    EXPECT_FALSE(overlapped);
  }
  // Inside a pool task, two walks side by side.
  std::vector<std::atomic<int>> cells(2 * 50);
  auto r = parallel_for_each<TaskError>(
      2,
      [&](std::size_t i) -> Result<void, TaskError> {
        // Plain locals, changed by the finish step without a lock; that works because finishes do
        // not overlap and the walk returns before they are read.
        std::size_t next = 0;
        bool ordered = true;
        parallel_ordered_walk(
            50, 4, [&](std::size_t) noexcept { return true; },
            [&](std::size_t k) noexcept { cells[50 * i + k].fetch_add(1); },
            [&](std::size_t k) noexcept {
              ordered = ordered && k == next++;
              return true;
            });
        if (!ordered || next != 50) return unexpected(TaskError{"out of order"});
        return {};
      },
      from_throw);
  ASSERT_TRUE(r) << r.error().text;
  for (auto& c : cells) EXPECT_EQ(c.load(), 1);
}

INSTANTIATE_TEST_SUITE_P(Workers, Pool, ::testing::Values(1, 2, 8));

TEST(Pool, EmptyCallRunsNothing) {
  bool ran = false;
  auto r = parallel_for_each<TaskError>(
      0,
      [&](std::size_t) -> Result<void, TaskError> {
        ran = true;
        return {};
      },
      from_throw);
  EXPECT_TRUE(r);
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace quarvel
