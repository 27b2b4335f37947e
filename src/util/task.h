// Tasks: named long-lived threads and the task-local context they carry.
//
// There is no coroutine runtime. Long-lived work (a run, a sub-agent, a team
// worker, a deep attempt, an MCP reader, a job pump) gets its own thread from
// `spawn_task`; short blocking closures go to the `BlockingPool`
// (blocking_pool.h). Both capture the submitting thread's `TaskContext` and
// restore it in the worker, so the few task-local values follow the work.
//
// A panic is an exception that escapes a task's function. It is caught,
// handed to the panic handler as "panic: ..." text and ends only that task.
//
// Thread-safety: `current_context()` is per thread; everything else here may
// be called from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tarnwick::util {

// Task-local values, captured by spawn_task and run_blocking at submit time
// and restored in the worker.
struct TaskContext {
  std::string job_owner{};        // who owns background jobs started here (a session id); empty: none
  std::string keep_best_scope{};  // keep-best (deep mode) scope; empty: none
  std::string usage_purpose{};    // usage scope purpose label; empty: none
  std::string usage_session{};    // usage scope session id
  std::string chat_scope{};       // chat scope; empty: none
  // (The empty initializers let callers name only the fields they set,
  // `TaskContext{.job_owner = id}`, without -Wextra warnings.)

  bool operator==(const TaskContext&) const = default;
};

// This thread's context (thread_local). Prefer `ContextScope` to writing it.
TaskContext& current_context();

// RAII: replaces this thread's context for the guard's lifetime and restores
// the previous one after. Guards nest; destroy them in reverse order (the
// natural order for scoped objects). Not copyable or movable.
class ContextScope {
 public:
  explicit ContextScope(TaskContext ctx);
  ~ContextScope();
  ContextScope(const ContextScope&) = delete;
  ContextScope& operator=(const ContextScope&) = delete;

 private:
  TaskContext saved_;
};

namespace detail {
struct TaskState;
}

// A handle on a spawned task. The thread is detached; the handle only
// observes completion. Copies observe the same task. A default-constructed
// handle observes nothing and counts as finished.
class TaskHandle {
 public:
  TaskHandle() = default;

  bool finished() const;
  void wait() const;
  // True when the task finished within `d`.
  bool wait_for(std::chrono::milliseconds d) const;
  bool wait_until(std::chrono::steady_clock::time_point deadline) const;
  // True when the task's function ended by an escaped exception (after
  // `finished()`), or the thread could not be started at all.
  bool panicked() const;

 private:
  friend TaskHandle spawn_task(std::string name, std::function<void()> fn);
  explicit TaskHandle(std::shared_ptr<detail::TaskState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::TaskState> state_;
};

// A named long-lived thread (thread name set with pthread_setname_np, cut to
// 15 bytes). The caller's TaskContext is captured and restored inside. An
// exception that escapes `fn` is caught and reported through the panic
// handler as "panic: <what>" text, ending only that task. When the system
// cannot start another thread, that too is reported as a panic and the
// returned handle is finished (and panicked) at once.
TaskHandle spawn_task(std::string name, std::function<void()> fn);

// The name given to `spawn_task` for the current thread; empty on threads
// not started by it (the main thread, pool threads).
const std::string& current_task_name();

// The panic handler receives the whole message ("panic: ..."); the default
// writes it and a line feed to standard error; the process entry's crash
// handling installs one that appends to the crash log. The handler may be called from
// any thread, also concurrently; it must not throw. An empty function
// restores the default.
void set_panic_handler(std::function<void(std::string_view message)> handler);
// The handler now installed (never empty), so a front end can wrap it: take
// the previous handler, install one that restores the terminal and calls it.
std::function<void(std::string_view message)> panic_handler();

// Formats the message and calls the handler: "panic: <what>" on threads
// without a task name, "panic: task '<name>' panicked: <what>" on a task's
// thread.
void report_panic(std::string_view what);

}  // namespace tarnwick::util
