// The process-wide work-stealing pool. Callers cut their work into independent tasks by
// index; a call returns only when every started task is done. The first failure that takes
// the call's error slot is its result, and tasks not yet started are skipped once a failure
// is in. The pool (oneTBB's) starts its threads on the first call that actually runs in
// parallel, never at load time. Each task runs under the interrupt scope of the call that
// made it (platform/interrupt.hpp), whichever thread takes it: it stops with that call.
//
// Nothing here decides a result's value: tasks write disjoint outputs and each keeps its
// own fixed order of work, so what a call computes never depends on the schedule. Only
// which error is reported, when several tasks fail, may.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/result.hpp"

namespace quarvel {

namespace parallel_detail {

using TaskFn = void (*)(void* context, std::size_t index) noexcept;

// Runs fn(context, i) for i in [0, count), skipping indices not yet started once `stop` is
// set. False when the pool itself failed to schedule (the tasks that ran are complete).
bool run_indices(std::size_t count, const std::atomic<bool>& stop, TaskFn fn, void* context) noexcept;

// The three steps of parallel_ordered_walk, type-erased.
struct OrderedSteps {
  bool (*prepare)(void* context, std::size_t index) noexcept;
  void (*work)(void* context, std::size_t index) noexcept;
  bool (*finish)(void* context, std::size_t index) noexcept;
};
void run_ordered(std::size_t count, std::size_t in_flight, const OrderedSteps& steps, void* context) noexcept;

// One error slot: the first offer takes it, later offers are dropped.
template <class E>
class FirstError {
 public:
  void offer(E&& error) noexcept {
    bool expected = false;
    if (!taken_.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) return;
    error_.emplace(std::move(error));
    stop_.store(true, std::memory_order_release);
  }
  const std::atomic<bool>& stop() const { return stop_; }
  // Only after the run has joined.
  std::optional<E>& error() { return error_; }

 private:
  std::atomic<bool> taken_{false};
  std::atomic<bool> stop_{false};
  std::optional<E> error_;
};

inline std::string_view exception_text(const std::exception_ptr& ptr) noexcept {
  try {
    std::rethrow_exception(ptr);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return "unknown exception";
}

}  // namespace parallel_detail

// Runs body(i) -> Result<void, E> for every i in [0, count). An exception thrown by body
// (memory exhaustion is the one to expect) never leaves the worker: on_throw(what) turns
// its text into the task's error.
template <class E, class Body, class OnThrow>
Result<void, E> parallel_for_each(std::size_t count, Body&& body, OnThrow&& on_throw) {
  struct Context {
    Body& body;
    OnThrow& on_throw;
    parallel_detail::FirstError<E> slot;
  } ctx{body, on_throw, {}};
  const auto task = [](void* raw, std::size_t index) noexcept {
    auto& c = *static_cast<Context*>(raw);
    try {
      Result<void, E> r = c.body(index);
      if (!r) c.slot.offer(std::move(r).error());
    } catch (...) {
      const auto what = parallel_detail::exception_text(std::current_exception());
      try {
        c.slot.offer(c.on_throw(what));
      } catch (...) {
        // Not even the error could be built; the stop flag still has to go up.
        std::terminate();
      }
    }
  };
  const bool scheduled = parallel_detail::run_indices(count, ctx.slot.stop(), task, &ctx);
  if (ctx.slot.error()) return unexpected(std::move(*ctx.slot.error()));
  if (!scheduled) return unexpected(on_throw(std::string_view("thread pool failed to schedule tasks")));
  return {};
}

// A parallel map: body(i) -> Result<T, E>; the values come back in index order.
template <class T, class E, class Body, class OnThrow>
Result<std::vector<T>, E> parallel_map(std::size_t count, Body&& body, OnThrow&& on_throw) {
  std::vector<std::optional<T>> slots(count);
  QV_TRY(parallel_for_each<E>(
      count,
      [&](std::size_t i) -> Result<void, E> {
        QV_ASSIGN_OR_RETURN(T value, body(i));
        slots[i].emplace(std::move(value));
        return {};
      },
      on_throw));
  std::vector<T> out;
  out.reserve(count);
  for (auto& slot : slots) out.push_back(std::move(*slot));
  return out;
}

// The map in batches of at most `batch` indices: each batch is mapped in parallel, then
// consume(first_index, values) -> Result<void, E> runs on the calling thread before the next
// batch starts. The first failure, of a task or of consume, ends the whole call.
template <class T, class E, class Body, class OnThrow, class Consume>
Result<void, E> parallel_map_batches(std::size_t count, std::size_t batch, Body&& body, OnThrow&& on_throw,
                                     Consume&& consume) {
  if (batch == 0) batch = 1;
  for (std::size_t first = 0; first < count; first += batch) {
    const std::size_t len = std::min(batch, count - first);
    QV_ASSIGN_OR_RETURN(std::vector<T> values,
                        (parallel_map<T, E>(
                            len, [&](std::size_t i) { return body(first + i); }, on_throw)));
    QV_TRY(consume(first, std::span<T>(values)));
  }
  return {};
}

// For a caller that reads verdicts in index order and stops at the first failure: runs
// verdict(k) -> bool (true when k failed) for every k in [0, count) on the process-wide
// pool; once some k is known to fail, the tasks after the lowest such k may be skipped.
// Whatever the pool did not run (it failed to schedule) runs here, in order, up to the
// lowest failure; done(k) tells whether k has its verdict. verdict must not throw.
template <class Verdict, class Done>
void parallel_verdicts_until_failure(std::size_t count, Verdict&& verdict, Done&& done) noexcept {
  struct Context {
    Verdict& verdict;
    std::atomic<std::size_t> first_failure{static_cast<std::size_t>(-1)};
  } ctx{verdict};
  const auto task = [](void* raw, std::size_t k) noexcept {
    auto& c = *static_cast<Context*>(raw);
    if (k > c.first_failure.load(std::memory_order_acquire)) return;
    if (!c.verdict(k)) return;
    std::size_t seen = c.first_failure.load(std::memory_order_acquire);
    while (k < seen && !c.first_failure.compare_exchange_weak(seen, k, std::memory_order_acq_rel)) {
    }
  };
  const std::atomic<bool> never{false};
  (void)parallel_detail::run_indices(count, never, task, &ctx);
  for (std::size_t k = 0; k < count; ++k) {
    if (k > ctx.first_failure.load(std::memory_order_acquire)) break;
    if (!done(k)) task(&ctx, k);
  }
}

// What one call made on the pool, kept for the caller's thread: its result (a Result), or
// what it threw.
template <class R>
struct PoolOutcome {
  std::optional<R> result;
  std::exception_ptr thrown;

  bool done() const noexcept { return result.has_value() || thrown != nullptr; }
  // The result as the call itself would have given it: a throw is rethrown here.
  R take() {
    if (thrown) std::rethrow_exception(thrown);
    return std::move(*result);
  }
};

// out[k] = call(k) for every k on the pool, as parallel_verdicts_until_failure: a call that
// returned an error or threw is a failure, and the calls after the lowest known failure may be
// skipped (their outcomes stay not done). Outcome is a PoolOutcome<R>, or a type made from one
// that carries more of what call(k) fills in.
template <class Outcome, class Call>
void parallel_outcomes_until_failure(std::span<Outcome> out, Call&& call) noexcept {
  parallel_verdicts_until_failure(
      out.size(),
      [&](std::size_t k) noexcept {
        Outcome& o = out[k];
        try {
          o.result.emplace(call(k));
          return !*o.result;
        } catch (...) {
          o.thrown = std::current_exception();
          return true;
        }
      },
      [&](std::size_t k) noexcept { return out[k].done(); });
}

// The values of call(k) -> Result<T, E> for every k in [0, count), run on the pool as
// parallel_outcomes_until_failure runs them, in index order; or the failure of the lowest k
// that failed, whatever the schedule: its error, or on_throw(what) for a call that threw.
template <class T, class E, class Call, class OnThrow>
Result<std::vector<T>, E> parallel_map_until_failure(std::size_t count, Call&& call, OnThrow&& on_throw) {
  std::vector<PoolOutcome<Result<T, E>>> outcomes(count);
  parallel_outcomes_until_failure(std::span(outcomes), call);
  std::vector<T> out;
  out.reserve(count);
  for (auto& o : outcomes) {
    // Every call before the lowest failure ran.
    if (o.thrown) return unexpected(on_throw(parallel_detail::exception_text(o.thrown)));
    if (!*o.result) return unexpected(std::move(*o.result).error());
    out.push_back(std::move(**o.result));
  }
  return out;
}

// Tasks that run on the pool beside the caller, which goes on with work of its own and joins
// them later: a stage is hashed while the next one is read. With a single worker, or when
// the pool cannot take a task, the task runs inline when started. Dropping a group joins it.
// Its tasks must not fail: fn is noexcept and reports through its context.
// For a walk over items 0, 1, ..., count - 1 in three steps each: prepare(k) -> bool, one
// item at a time in index order (what has to be read in sequence); work(k), on the pool,
// for items that share nothing; finish(k) -> bool, again one at a time in index order. At most
// `in_flight` items are between their prepare and their finish at once, so what each one
// holds stays bounded. A prepare or finish returning false ends the walk: no item is
// prepared after it, and no item after it is finished (those already prepared may still be
// worked on, their results unused). The in-order steps may run on any thread of the pool;
// two prepares never run at once, nor two finishes, but a prepare may run beside a finish,
// so the two must share nothing but the items they hand on. None of the three may throw.
template <class Prepare, class Work, class Finish>
void parallel_ordered_walk(std::size_t count, std::size_t in_flight, Prepare&& prepare, Work&& work,
                           Finish&& finish) noexcept {
  struct Context {
    Prepare& prepare;
    Work& work;
    Finish& finish;
  } ctx{prepare, work, finish};
  const parallel_detail::OrderedSteps steps{
      [](void* raw, std::size_t k) noexcept -> bool { return static_cast<Context*>(raw)->prepare(k); },
      [](void* raw, std::size_t k) noexcept { static_cast<Context*>(raw)->work(k); },
      [](void* raw, std::size_t k) noexcept -> bool { return static_cast<Context*>(raw)->finish(k); }};
  parallel_detail::run_ordered(count, in_flight, steps, &ctx);
}

class ParallelGroup {
 public:
  ParallelGroup() noexcept;
  ~ParallelGroup();
  ParallelGroup(const ParallelGroup&) = delete;
  ParallelGroup& operator=(const ParallelGroup&) = delete;

  // Starts fn(context, i) for every i in [0, count); the context must live until the join.
  void start(std::size_t count, parallel_detail::TaskFn fn, void* context) noexcept;
  // Returns once every task started so far is done; the caller runs those no thread took yet.
  void join() noexcept;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// How many threads, the caller included, a parallel call made now on this thread may use.
std::size_t parallel_concurrency() noexcept;

// Test hook: while it lives, parallel calls made on the constructing thread run on exactly
// `workers` threads (the caller included) in an arena of their own. Not for production use.
class ScopedParallelWorkers {
 public:
  explicit ScopedParallelWorkers(std::size_t workers);
  ~ScopedParallelWorkers();
  ScopedParallelWorkers(const ScopedParallelWorkers&) = delete;
  ScopedParallelWorkers& operator=(const ScopedParallelWorkers&) = delete;

  struct Arena;

 private:
  std::unique_ptr<Arena> arena_;
  Arena* previous_;
};

}  // namespace quarvel
