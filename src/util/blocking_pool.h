// The blocking pool: threads for short blocking closures (SQLite, file and
// git work).
//
// Elastic: a submit that finds no idle thread starts a new one, up to
// `max_threads`; beyond that, closures queue (unbounded, first in first out).
// A thread that has been idle for `idle_timeout` exits. The shared pool
// allows 512 threads with a 10 s idle timeout; tests make their own pools
// with small values.
//
// Rules for callers:
//  - Never submit-and-wait from inside the pool: that can exhaust it. To make
//    this safe anyway, `run_blocking` called on a pool thread runs the closure
//    inline on that thread.
//  - Long waits (approvals, agent waits, browser runs) never occupy pool
//    threads; they get their own task (task.h).
//
// Thread-safe. The shared pool is never destroyed (the process exits without
// running destructors under live threads). Destroying a private pool stops new
// submits, runs what is already queued, and waits for its threads to exit.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <type_traits>
#include <utility>

#include "util/error.h"
#include "util/task.h"

namespace tarnwick::util {

namespace detail {
struct PoolState;
}

class BlockingPool {
 public:
  static BlockingPool& shared();

  explicit BlockingPool(size_t max_threads = 512,
                        std::chrono::milliseconds idle_timeout = std::chrono::seconds(10));
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues `job` (raw form: no context capture, no result). An exception that
  // escapes `job` is reported as a panic. When no thread can be started and
  // none is alive, and after the pool began shutting down, the job runs
  // inline on the caller's thread instead, so it is never lost.
  void submit(std::function<void()> job);

  // Runs `fn` on this pool with the caller's TaskContext and gives its result;
  // the future's get() rethrows what fn threw. Inline when already on a pool
  // thread (of any pool).
  template <class F>
  auto run(F&& fn) -> std::future<std::invoke_result_t<std::decay_t<F>>>;

  // Observers, for tests and diagnostics.
  size_t thread_count() const;  // threads alive now
  size_t idle_count() const;    // of those, waiting for work
  size_t queued() const;        // closures waiting for a thread
  size_t max_threads() const;

 private:
  std::shared_ptr<detail::PoolState> state_;
};

// Runs fn on the shared pool with the caller's TaskContext; the future's get()
// rethrows what fn threw.
template <class F>
auto run_blocking(F&& fn) -> std::future<std::invoke_result_t<std::decay_t<F>>>;

// True on a pool thread.
bool on_blocking_pool();

// Waits for a task of the pool: its value, or why it failed (what it threw;
// "the task ended without a result" for anything that is no exception) as
// the error.
template <class R>
Result<R> await_task(std::future<R>&& fut);

// Runs `fn` on the shared pool and waits for it (inline when already on a
// pool thread). The one wait on the pool callers use, so none drops why a
// task failed. A closure that gives a `Result` keeps its own error inside,
// apart from the pool's (`.and_then` flattens them where one error will do).
template <class F>
auto wait_blocking(F&& fn) -> Result<std::invoke_result_t<std::decay_t<F>>>;

// What `await_task` says of a task that threw no exception.
inline constexpr std::string_view kNoTaskResult = "the task ended without a result";

// ---------------------------------------------------------------------------
// Implementation.

template <class F>
auto BlockingPool::run(F&& fn) -> std::future<std::invoke_result_t<std::decay_t<F>>> {
  using R = std::invoke_result_t<std::decay_t<F>>;
  if (on_blocking_pool()) {
    // Inline: a pool thread waiting on the pool could starve it.
    std::packaged_task<R()> task(std::forward<F>(fn));
    auto fut = task.get_future();
    task();
    return fut;
  }
  auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(fn));
  auto fut = task->get_future();
  submit([task, ctx = current_context()]() mutable {
    ContextScope scope(std::move(ctx));
    (*task)();
  });
  return fut;
}

template <class F>
auto run_blocking(F&& fn) -> std::future<std::invoke_result_t<std::decay_t<F>>> {
  return BlockingPool::shared().run(std::forward<F>(fn));
}

template <class R>
Result<R> await_task(std::future<R>&& fut) {
  try {
    if constexpr (std::is_void_v<R>) {
      fut.get();
      return {};
    } else {
      return fut.get();
    }
  } catch (...) {
    return tl::unexpected(from_current_exception(kNoTaskResult));
  }
}

template <class F>
auto wait_blocking(F&& fn) -> Result<std::invoke_result_t<std::decay_t<F>>> {
  std::future<std::invoke_result_t<std::decay_t<F>>> fut;
  try {
    fut = run_blocking(std::forward<F>(fn));
  } catch (...) {
    return tl::unexpected(from_current_exception(kNoTaskResult));
  }
  return await_task(std::move(fut));
}

}  // namespace tarnwick::util
