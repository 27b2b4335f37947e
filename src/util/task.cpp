#include "util/task.h"

#include <pthread.h>

#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "util/abort.h"

namespace tarnwick::util {

namespace detail {

struct TaskState {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;      // guarded by mu
  bool panicked = false;  // guarded by mu; meaningful once done
};

}  // namespace detail

namespace {

thread_local TaskContext t_context;
thread_local std::string t_task_name;

using PanicHandler = std::function<void(std::string_view)>;

void default_panic_handler(std::string_view message) {
  std::string line(message);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

std::mutex g_panic_mu;
// Swapped whole under g_panic_mu and called outside it, so a handler that
// takes long (or installs another handler) blocks nobody.
std::shared_ptr<const PanicHandler> g_panic_handler;  // null: the default

std::shared_ptr<const PanicHandler> installed_handler() {
  std::lock_guard<std::mutex> lk(g_panic_mu);
  return g_panic_handler;
}

// Linux thread names hold 15 bytes; cut at a code point boundary so a tool
// that shows the name never sees half a character.
std::string thread_name_for(std::string_view name) {
  if (name.size() <= 15) return std::string(name);
  size_t n = 15;
  while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
  return std::string(name.substr(0, n));
}

void finish(detail::TaskState& st, bool panicked) {
  {
    std::lock_guard<std::mutex> lk(st.mu);
    st.done = true;
    st.panicked = panicked;
  }
  st.cv.notify_all();
}

}  // namespace

// --- context ----------------------------------------------------------------

TaskContext& current_context() { return t_context; }

ContextScope::ContextScope(TaskContext ctx) : saved_(std::move(t_context)) {
  t_context = std::move(ctx);
}

ContextScope::~ContextScope() { t_context = std::move(saved_); }

// --- TaskHandle -------------------------------------------------------------

bool TaskHandle::finished() const {
  if (!state_) return true;
  std::lock_guard<std::mutex> lk(state_->mu);
  return state_->done;
}

void TaskHandle::wait() const {
  if (!state_) return;
  std::unique_lock<std::mutex> lk(state_->mu);
  state_->cv.wait(lk, [&] { return state_->done; });
}

bool TaskHandle::wait_for(std::chrono::milliseconds d) const {
  return wait_until(deadline_after(d));
}

bool TaskHandle::wait_until(std::chrono::steady_clock::time_point deadline) const {
  if (!state_) return true;
  std::unique_lock<std::mutex> lk(state_->mu);
  if (deadline == std::chrono::steady_clock::time_point::max()) {
    state_->cv.wait(lk, [&] { return state_->done; });
    return true;
  }
  return state_->cv.wait_until(lk, deadline, [&] { return state_->done; });
}

bool TaskHandle::panicked() const {
  if (!state_) return false;
  std::lock_guard<std::mutex> lk(state_->mu);
  return state_->done && state_->panicked;
}

// --- spawn ------------------------------------------------------------------

TaskHandle spawn_task(std::string name, std::function<void()> fn) {
  auto st = std::make_shared<detail::TaskState>();
  std::string short_name = thread_name_for(name);
  try {
    std::thread thread([st, name, short_name, fn = std::move(fn), ctx = t_context]() mutable {
      pthread_setname_np(pthread_self(), short_name.c_str());
      t_task_name = std::move(name);
      t_context = std::move(ctx);
      bool panicked = false;
      try {
        if (fn) fn();
      } catch (const std::exception& e) {
        panicked = true;
        report_panic(e.what());
      } catch (...) {
        panicked = true;
        report_panic("unknown exception");
      }
      // Release what the task holds before anyone sees it finished.
      try {
        fn = nullptr;
      } catch (...) {
        panicked = true;
        report_panic("a task's resources threw while being released");
      }
      finish(*st, panicked);
    });
    thread.detach();
  } catch (const std::exception& e) {
    report_panic(fmt::format("could not start task '{}': {}", name, e.what()));
    finish(*st, true);
  }
  return TaskHandle(std::move(st));
}

const std::string& current_task_name() { return t_task_name; }

// --- panics -----------------------------------------------------------------

void set_panic_handler(std::function<void(std::string_view message)> handler) {
  std::shared_ptr<const PanicHandler> next;
  if (handler) next = std::make_shared<const PanicHandler>(std::move(handler));
  std::shared_ptr<const PanicHandler> old;  // destroyed after the lock is released
  std::lock_guard<std::mutex> lk(g_panic_mu);
  old = std::exchange(g_panic_handler, std::move(next));
}

std::function<void(std::string_view message)> panic_handler() {
  auto h = installed_handler();
  if (!h) return default_panic_handler;
  // The returned function keeps the handler alive even if it is replaced.
  return [h](std::string_view m) { (*h)(m); };
}

void report_panic(std::string_view what) {
  std::string message = t_task_name.empty()
                            ? fmt::format("panic: {}", what)
                            : fmt::format("panic: task '{}' panicked: {}", t_task_name, what);
  auto h = installed_handler();
  try {
    if (h)
      (*h)(message);
    else
      default_panic_handler(message);
  } catch (...) {
    // A panic handler must not throw; if it does, still leave a trace.
    default_panic_handler(message);
  }
}

}  // namespace tarnwick::util
