#include "platform/parallel.hpp"

#include <atomic>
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
  const std::size_t index = std::stoul(r.error().text.substr(5));
  EXPECT_EQ(index % 7, 3u);
  EXPECT_LT(ran.load(), 100000u);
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
  EXPECT_EQ(consumed, 2u);
  EXPECT_LT(max_index.load(), 30u);
}

TEST_P(Pool, NestedCallsComplete) {
  ScopedParallelWorkers workers(GetParam());
  std::vector<std::atomic<int>> cells(16 * 16);
  auto r = parallel_for_each<TaskError>(
      16,
      [&](std::size_t i) -> Result<void, TaskError> {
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
  const auto fn = [](void* c, std::size_t i) noexcept { static_cast<Cells*>(c)->runs[i].fetch_add(1); };
  for (int round = 0; round < 20; ++round) {
    ParallelGroup group;
    group.start(32, fn, &cells);
    std::uint64_t own = 0;  // the caller's work meanwhile
    for (std::uint64_t k = 0; k < 10000; ++k) own += k;
    EXPECT_EQ(own, 49995000u);
    group.start(32, [](void* c, std::size_t i) noexcept { static_cast<Cells*>(c)->runs[32 + i].fetch_add(1); }, &cells);
    group.join();
    for (auto& r : cells.runs) EXPECT_EQ(r.load(), round + 1);
  }
  std::vector<std::atomic<int>> nested(16 * 8);
  auto r = parallel_for_each<TaskError>(
      16,
      [&](std::size_t i) -> Result<void, TaskError> {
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
