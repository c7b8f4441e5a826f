#include "platform/parallel.hpp"

#include <new>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/parallel_pipeline.h>
#include <oneapi/tbb/partitioner.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>

#include "platform/interrupt.hpp"

namespace quarvel {

struct ScopedParallelWorkers::Arena {
  explicit Arena(std::size_t workers) : arena(static_cast<int>(workers)), workers(workers) {}
  tbb::task_arena arena;
  std::size_t workers;
};

namespace {

// The test arena of the calling thread, if a test asked for a fixed worker count.
thread_local ScopedParallelWorkers::Arena* t_arena = nullptr;

// How many pool tasks the calling thread is inside of (a waiting thread may run a task of
// another call on its stack); nonzero means a parallel call made now is nested.
thread_local unsigned t_task_depth = 0;

struct TaskDepth {
  TaskDepth() noexcept { ++t_task_depth; }
  ~TaskDepth() { --t_task_depth; }
  TaskDepth(const TaskDepth&) = delete;
  TaskDepth& operator=(const TaskDepth&) = delete;
};

// What a task's body runs inside, on whichever thread takes it: one task deeper, and under
// the interrupt scope of the call that made it (taken on the caller's thread), so that it
// stops with that call and with no other. A waiting thread may take a task of another call;
// the task brings that call's scope, or none.
struct InsideTask {
  explicit InsideTask(const InterruptScope* scope) noexcept : carried(scope) {}
  TaskDepth depth;
  CarriedInterruptScope carried;
};

// Runs `algorithm(group)` (one pool algorithm) in the calling thread's test arena, if it has
// one, under a context of its own: a failure elsewhere in an enclosing algorithm does not
// cancel this call's tasks behind its back. A call made inside a task (a master verified on
// the pool hashing its stages on it) waits in isolation: its thread then runs only that
// call's tasks and never stacks another task of the enclosing call. The outermost call's
// thread may run any task, the nested calls' included, so it helps whatever is left.
template <class Algorithm>
void run_on_pool(const Algorithm& algorithm) {
  const auto loop = [&] {
    tbb::task_group_context group(tbb::task_group_context::isolated);
    const auto run = [&] { algorithm(group); };
    if (t_task_depth > 0) {
      tbb::this_task_arena::isolate(run);
    } else {
      run();
    }
  };
  if (t_arena != nullptr) {
    t_arena->arena.execute(loop);
  } else {
    loop();
  }
}

}  // namespace

namespace parallel_detail {

bool run_indices(std::size_t count, const std::atomic<bool>& stop, TaskFn fn, void* context) noexcept {
  if (count == 0) return true;
  // A single task, or a single worker, runs inline: no thread is started for it.
  if (count == 1 || parallel_concurrency() <= 1) {
    for (std::size_t i = 0; i < count; ++i) {
      if (stop.load(std::memory_order_acquire)) break;
      fn(context, i);
    }
    return true;
  }
  const InterruptScope* scope = current_interrupt_scope();
  try {
    run_on_pool([&](tbb::task_group_context& group) {
      tbb::parallel_for(
          tbb::blocked_range<std::size_t>(0, count, 1),
          [&](const tbb::blocked_range<std::size_t>& range) {
            const InsideTask inside(scope);
            for (std::size_t i = range.begin(); i != range.end(); ++i) {
              if (stop.load(std::memory_order_acquire)) return;
              fn(context, i);
            }
          },
          tbb::simple_partitioner{}, group);
    });
    return true;
  } catch (...) {
    return false;
  }
}

void run_ordered(std::size_t count, std::size_t in_flight, const OrderedSteps& steps, void* context) noexcept {
  // Items [0, finished) are finished and [finished, prepared) prepared; once `ended`, nothing
  // more is prepared, and once `refused` (a finish said no) nothing more is finished either.
  std::size_t prepared = 0;
  std::size_t finished = 0;
  // Read by the steps of other threads: the pool's filters order only their own calls.
  std::atomic<bool> ended{false};
  std::atomic<bool> refused{false};
  const auto prepare_next = [&]() -> bool {
    if (ended.load(std::memory_order_acquire) || prepared == count || !steps.prepare(context, prepared)) {
      ended.store(true, std::memory_order_release);
      return false;
    }
    ++prepared;
    return true;
  };
  const auto finish = [&](std::size_t k) {
    if (refused.load(std::memory_order_acquire)) return;
    if (!steps.finish(context, k)) {
      refused.store(true, std::memory_order_release);
      ended.store(true, std::memory_order_release);
    }
    finished = k + 1;
  };
  // The plain loop: all of the walk without other threads, and whatever a pool that failed
  // left of it (an item it prepared may have been worked on already; work is redone, since
  // each item's work starts from what its prepare left).
  const auto plain = [&] {
    for (std::size_t k = finished; k < prepared && !refused.load(std::memory_order_acquire); ++k) {
      steps.work(context, k);
      finish(k);
    }
    while (!refused.load(std::memory_order_acquire) && prepare_next()) {
      steps.work(context, prepared - 1);
      finish(prepared - 1);
    }
  };
  if (count <= 1 || in_flight <= 1 || parallel_concurrency() <= 1) return plain();
  // Every step may run on any thread of the pool, the in-order ones too.
  const InterruptScope* scope = current_interrupt_scope();
  try {
    run_on_pool([&](tbb::task_group_context& group) {
      tbb::parallel_pipeline(
          in_flight,
          tbb::make_filter<void, std::size_t>(tbb::filter_mode::serial_in_order,
                                              [&](tbb::flow_control& fc) -> std::size_t {
                                                const CarriedInterruptScope carried(scope);
                                                if (!prepare_next()) {
                                                  fc.stop();
                                                  return 0;
                                                }
                                                return prepared - 1;
                                              }) &
              tbb::make_filter<std::size_t, std::size_t>(tbb::filter_mode::parallel,
                                                         [&](std::size_t k) {
                                                           if (!refused.load(std::memory_order_acquire)) {
                                                             const InsideTask inside(scope);
                                                             steps.work(context, k);
                                                           }
                                                           return k;
                                                         }) &
              tbb::make_filter<std::size_t, void>(tbb::filter_mode::serial_in_order,
                                                  [&](std::size_t k) {
                                                    const CarriedInterruptScope carried(scope);
                                                    finish(k);
                                                  }),
          group);
    });
  } catch (...) {
    plain();
  }
}

}  // namespace parallel_detail

struct ParallelGroup::State {
  tbb::task_group group;
  ScopedParallelWorkers::Arena* arena = nullptr;  // the test arena the group was made under
  bool started = false;
};

ParallelGroup::ParallelGroup() noexcept {
  if (parallel_concurrency() <= 1) return;
  state_.reset(new (std::nothrow) State);
  if (state_) state_->arena = t_arena;
}

ParallelGroup::~ParallelGroup() { join(); }

void ParallelGroup::start(std::size_t count, parallel_detail::TaskFn fn, void* context) noexcept {
  std::size_t i = 0;
  if (state_) {
    try {
      const InterruptScope* scope = current_interrupt_scope();
      const auto spawn = [&] {
        // A pool call the task makes is nested: it waits in isolation, as inside any other task.
        for (; i < count; ++i) {
          state_->group.run([fn, context, i, scope] {
            const InsideTask inside(scope);
            fn(context, i);
          });
        }
      };
      if (state_->arena != nullptr) {
        state_->arena->arena.execute(spawn);
      } else {
        spawn();
      }
    } catch (...) {
      // Task i was not taken; it and those after it run here.
    }
    state_->started = state_->started || i > 0;
  }
  for (; i < count; ++i) fn(context, i);
}

void ParallelGroup::join() noexcept {
  if (!state_ || !state_->started) return;
  try {
    if (state_->arena != nullptr) {
      state_->arena->arena.execute([&] { state_->group.wait(); });
    } else {
      state_->group.wait();
    }
  } catch (...) {
    // The tasks cannot throw; a failure of the wait itself leaves nothing to recover.
  }
  state_->started = false;
}

std::size_t parallel_concurrency() noexcept {
  if (t_arena != nullptr) return t_arena->workers;
  const int current = tbb::this_task_arena::max_concurrency();
  return current > 0 ? static_cast<std::size_t>(current) : 1;
}

ScopedParallelWorkers::ScopedParallelWorkers(std::size_t workers)
    : arena_(std::make_unique<Arena>(workers == 0 ? 1 : workers)), previous_(t_arena) {
  t_arena = arena_.get();
}

ScopedParallelWorkers::~ScopedParallelWorkers() { t_arena = previous_; }

}  // namespace quarvel
