/*
 * Checks tasks that run on their own threads: the context they inherit, the names they carry, what
 * their handles report, and what happens when an exception escapes. The tests pass data out of a
 * task through captured references, so each waits on the handle before it reads them or lets them
 * go out of scope. The panic handler is shared by the whole process, so a test that replaces it
 * also puts the old one back. Waits have generous time limits, so a stuck task fails the test
 * instead of hanging it.
 */
#include "util/task.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tarnwick::util {
namespace {

using namespace std::chrono_literals;

// Collects panic messages for as long as it lives. The installed handler holds a pointer to this
// object, so a task that may panic must finish before the object is destroyed. The mutex is needed
// because tasks report from their own threads.
class PanicCapture {
 public:
  // The old handler is saved before the new one is installed; the other way round, the destructor
  // would restore a handler that points to a dead object.
  PanicCapture() : previous_(panic_handler()) {
    set_panic_handler([this](std::string_view m) {
      std::lock_guard<std::mutex> lk(mu_);
      messages_.emplace_back(m);
    });
  }
  ~PanicCapture() { set_panic_handler(previous_); }
  // Returns a copy made under the lock, so the caller can read it while tasks still report.
  std::vector<std::string> messages() {
    std::lock_guard<std::mutex> lk(mu_);
    return messages_;
  }

 private:
  std::function<void(std::string_view)> previous_;
  std::mutex mu_;
  std::vector<std::string> messages_;
};

std::string this_thread_name() {
  // Linux limits a thread name to 15 bytes and a terminator, so 32 bytes always hold it.
  char buf[32] = {};
  pthread_getname_np(pthread_self(), buf, sizeof buf);
  return buf;
}

TEST(TaskContext, ScopesReplaceAndRestoreInNestingOrder) {
  // Makes sure no earlier test left a context behind, which the last check would otherwise blame
  // on the scopes here.
  ASSERT_EQ(current_context(), TaskContext{});
  {
    ContextScope outer(TaskContext{.job_owner = "s1", .usage_purpose = "chat"});
    EXPECT_EQ(current_context().job_owner, "s1");
    {
      ContextScope inner(TaskContext{.job_owner = "s2", .keep_best_scope = "attempt-3"});
      EXPECT_EQ(current_context().job_owner, "s2");
      EXPECT_EQ(current_context().keep_best_scope, "attempt-3");
      EXPECT_EQ(current_context().usage_purpose, "");  // replaced whole, not merged
    }
    EXPECT_EQ(current_context().job_owner, "s1");
    EXPECT_EQ(current_context().usage_purpose, "chat");
  }
  EXPECT_EQ(current_context(), TaskContext{});
}

TEST(SpawnTask, RunsWithTheCallersContextAndLeavesTheCallersAlone) {
  TaskContext seen;
  TaskHandle h;
  {
    ContextScope scope(TaskContext{.job_owner = "sess-9",
                                   .keep_best_scope = "kb",
                                   .usage_purpose = "review",
                                   .usage_session = "sess-9",
                                   .chat_scope = "c1"});
    h = spawn_task("ctx", [&] {
      seen = current_context();
      current_context().job_owner = "changed inside";  // must not leak back
    });
    // Waiting inside the scope means the task has made its change before the caller's context is
    // checked again.
    ASSERT_TRUE(h.wait_for(60s));
    EXPECT_EQ(current_context().job_owner, "sess-9");
  }
  EXPECT_EQ(seen.job_owner, "sess-9");
  EXPECT_EQ(seen.keep_best_scope, "kb");
  EXPECT_EQ(seen.usage_purpose, "review");
  EXPECT_EQ(seen.usage_session, "sess-9");
  EXPECT_EQ(seen.chat_scope, "c1");
  EXPECT_EQ(current_context(), TaskContext{});
}

TEST(SpawnTask, NamesTheThreadCutTo15BytesOnACharacterBoundary) {
  struct Case {
    std::string name;
    std::string thread_name;
  };
  // "subagent-0123456789" has 19 bytes and keeps its first 15, while the task name stays uncut in
  // every case.
  const std::vector<Case> cases = {
      {"run", "run"},
      {"exactly-15-byte", "exactly-15-byte"},
      {"subagent-0123456789", "subagent-012345"},
      // "é" is two bytes at offsets 14 and 15: cutting at 15 would split it.
      {"abcdefghijklmn\xC3\xA9xyz", "abcdefghijklmn"},
  };
  for (const auto& c : cases) {
    std::string thread_name, task_name;
    auto h = spawn_task(c.name, [&] {
      thread_name = this_thread_name();
      task_name = current_task_name();
    });
    ASSERT_TRUE(h.wait_for(60s));
    EXPECT_EQ(thread_name, c.thread_name) << c.name;
    EXPECT_EQ(task_name, c.name);
  }
  EXPECT_EQ(current_task_name(), "");
}

TEST(SpawnTask, HandleObservesCompletion) {
  // The task blocks until this promise is set, so the checks for "not finished" cannot race with
  // its end.
  std::promise<void> release;
  auto f = release.get_future().share();
  auto h = spawn_task("waiting", [f] { f.wait(); });
  TaskHandle copy = h;
  EXPECT_FALSE(h.finished());
  EXPECT_FALSE(h.wait_for(5ms));
  release.set_value();
  // Waiting on the copy and then asking the original shows that both handles watch the same task.
  copy.wait();
  EXPECT_TRUE(h.finished());
  EXPECT_FALSE(h.panicked());

  // A handle without a task counts as finished, so waiting on it returns at once.
  TaskHandle none;
  EXPECT_TRUE(none.finished());
  EXPECT_TRUE(none.wait_for(0ms));
  EXPECT_FALSE(none.panicked());
}

TEST(SpawnTask, EscapedExceptionIsReportedAndEndsOnlyThatTask) {
  PanicCapture panics;
  auto bad = spawn_task("worker-7", [] { throw std::runtime_error("index out of range"); });
  auto odd = spawn_task("odd", [] { throw 42; });
  std::atomic<bool> good_ran{false};
  auto good = spawn_task("fine", [&] { good_ran = true; });
  ASSERT_TRUE(bad.wait_for(60s));
  ASSERT_TRUE(odd.wait_for(60s));
  ASSERT_TRUE(good.wait_for(60s));
  EXPECT_TRUE(bad.panicked());
  EXPECT_TRUE(odd.panicked());
  EXPECT_FALSE(good.panicked());
  EXPECT_TRUE(good_ran);

  // Reading right after the waits relies on a panic being reported before its task counts as
  // finished.
  auto msgs = panics.messages();
  ASSERT_EQ(msgs.size(), 2u);
  // The two failing tasks run side by side, so their messages can arrive in either order; sorted,
  // "odd" comes before "worker-7".
  std::sort(msgs.begin(), msgs.end());
  EXPECT_EQ(msgs[0], "panic: task 'odd' panicked: unknown exception");
  EXPECT_EQ(msgs[1], "panic: task 'worker-7' panicked: index out of range");
}

TEST(SpawnTask, FinishedOnlyAfterTheTaskReleasedItsCaptures) {
  auto token = std::make_shared<int>(7);
  std::weak_ptr<int> probe = token;
  // The token is moved into the task, which leaves the test with only a weak pointer. If the wait
  // returned while the closure still lived, the probe would not have expired.
  auto h = spawn_task("holder", [token = std::move(token)] { (void)token; });
  ASSERT_TRUE(h.wait_for(60s));
  EXPECT_TRUE(probe.expired());
}

TEST(Panic, ReportOutsideATaskAndHandlerChaining) {
  PanicCapture panics;
  report_panic("boom");
  EXPECT_EQ(panics.messages(), std::vector<std::string>{"panic: boom"});

  // A front end wraps the installed handler: its own step first, then the
  // previous handler with the same message.
  std::vector<std::string> order;
  auto previous = panic_handler();
  // The old handler is captured by value, since the wrapper must still reach it once it has been
  // replaced. The capture object's destructor later removes the wrapper too.
  set_panic_handler([&, previous](std::string_view m) {
    order.push_back("restore terminal");
    previous(m);
  });
  report_panic("second");
  EXPECT_EQ(order, std::vector<std::string>{"restore terminal"});
  EXPECT_EQ(panics.messages().back(), "panic: second");
}

TEST(Panic, ThrowingHandlerDoesNotEscape) {
  auto previous = panic_handler();
  set_panic_handler([](std::string_view) { throw std::runtime_error("handler broke"); });
  testing::internal::CaptureStderr();
  report_panic("still reported");
  std::string err = testing::internal::GetCapturedStderr();
  set_panic_handler(previous);
  // The exact match shows that the message falls back to standard error and that the handler's own
  // exception text is not printed.
  EXPECT_EQ(err, "panic: still reported\n");
}

TEST(Panic, DefaultHandlerWritesTheMessageToStandardError) {
  auto previous = panic_handler();
  // An empty handler selects the default one.
  set_panic_handler(nullptr);
  testing::internal::CaptureStderr();
  report_panic("to stderr");
  std::string err = testing::internal::GetCapturedStderr();
  set_panic_handler(previous);
  EXPECT_EQ(err, "panic: to stderr\n");
}

}  // namespace
}  // namespace tarnwick::util
