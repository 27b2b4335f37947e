/*
 * Tests AbortFlag and the WakeRegistration guards that on_abort returns. Copies of a flag share
 * one state, so tests hand a copy to another thread and abort through the original, then check the
 * waiter's result or the counters its callbacks changed. A guard ties a callback to its scope:
 * dropping it unregisters the callback, or waits if the callback is running on another thread.
 * Flags made with child() follow their parent's abort but do not pass their own upwards.
 */
#include "util/abort.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "util/task.h"

namespace tarnwick::util {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Collects panic messages for the test's lifetime, then puts the old handler back.
class PanicCapture {
 public:
  // The initializer reads the current handler before the body replaces it, and that saved copy is
  // what the destructor restores. The lambda captures this, so the object must stay at one address
  // and outlive any panic reported through it.
  PanicCapture() : previous_(panic_handler()) {
    set_panic_handler([this](std::string_view m) {
      std::lock_guard<std::mutex> lk(mu_);
      messages_.emplace_back(m);
    });
  }
  ~PanicCapture() { set_panic_handler(previous_); }
  std::vector<std::string> messages() {
    // Returns a copy taken under the lock, so the caller can inspect it while another thread may
    // still be appending.
    std::lock_guard<std::mutex> lk(mu_);
    return messages_;
  }

 private:
  std::function<void(std::string_view)> previous_;
  std::mutex mu_;
  std::vector<std::string> messages_;
};

TEST(AbortFlag, CopiesShareStateNewFlagsDoNot) {
  AbortFlag a;
  AbortFlag copy = a;
  AbortFlag other;
  EXPECT_EQ(a, copy);
  EXPECT_EQ(a.id(), copy.id());
  EXPECT_NE(a, other);
  EXPECT_NE(a.id(), other.id());

  AbortFlag moved = std::move(copy);  // a "move" keeps the source usable
  EXPECT_EQ(moved, a);
  EXPECT_FALSE(copy.aborted());

  // Aborting through the moved-from object still reaches a and moved, so the move left it attached
  // to the shared state.
  copy.abort();
  EXPECT_TRUE(a.aborted());
  EXPECT_TRUE(moved.aborted());
  EXPECT_FALSE(other.aborted());
}

TEST(AbortFlag, AbortEndsAFarDeadlineWaitEarly) {
  AbortFlag flag;
  const auto start = Clock::now();
  auto waiter = std::async(std::launch::async, [flag] { return flag.wait_for(std::chrono::minutes(10)); });
  // Gives the waiter time to block. If it is slower than that, it starts waiting on an aborted
  // flag and still returns true, so the result does not depend on the race.
  std::this_thread::sleep_for(20ms);
  flag.abort();
  ASSERT_EQ(waiter.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(waiter.get());
  // The wait allowed ten minutes, so finishing within one shows that the abort ended it and not
  // the deadline.
  EXPECT_LT(Clock::now() - start, std::chrono::minutes(1));
}

TEST(AbortFlag, WaitWithoutDeadlineEndsOnAbort) {
  AbortFlag flag;
  auto waiter = std::async(std::launch::async, [flag] { return flag.wait_until(kNoDeadline); });
  std::this_thread::sleep_for(10ms);
  flag.abort();
  ASSERT_EQ(waiter.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(waiter.get());
}

TEST(AbortFlag, WaitTimesOutWhenNotAborted) {
  AbortFlag flag;
  EXPECT_FALSE(flag.wait_for(5ms));
  EXPECT_FALSE(flag.wait_until(Clock::now() - 1s));  // a past deadline returns at once
  flag.abort();
  // Once the flag is set, even a zero-length wait reports true: the abort counts ahead of the
  // expired time.
  EXPECT_TRUE(flag.wait_for(0ms));
}

TEST(AbortFlag, DeadlineAfterSaturates) {
  EXPECT_EQ(deadline_after(std::chrono::nanoseconds::max()), kNoDeadline);
  // This is 8,760,000 hours, about 3.15e19 ns, while a signed 64-bit count ends near 9.22e18.
  // Adding it to the clock unchecked would overflow, so the result has to clamp to kNoDeadline.
  EXPECT_EQ(deadline_after(std::chrono::hours(24 * 365 * 1000)), kNoDeadline);
  EXPECT_EQ(deadline_after(std::chrono::hours::max()), kNoDeadline);
  const auto before = Clock::now();
  const auto past = deadline_after(-5s);
  // A negative duration is clamped to the present instead of giving a point five seconds ago, so
  // the result lies between the two clock readings.
  EXPECT_GE(past, before);
  EXPECT_LE(past, Clock::now());
  const auto soon = deadline_after(1s);
  EXPECT_GT(soon, before);
  EXPECT_LE(soon, Clock::now() + 1s);
}

TEST(AbortFlag, CallbacksRunOnceEvenWhenAbortedTwice) {
  AbortFlag flag;
  int a = 0, b = 0;
  auto ga = flag.on_abort([&] { ++a; });
  auto gb = flag.on_abort([&] { ++b; });
  EXPECT_TRUE(ga.active());
  flag.abort();
  flag.abort();
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 1);
  // Running the callback ends the registration, even though the guard object is still held.
  EXPECT_FALSE(ga.active());
}

TEST(AbortFlag, CallbackRegisteredAfterAbortRunsAtOnceOnThisThread) {
  AbortFlag flag;
  flag.abort();
  std::thread::id ran_on;
  auto guard = flag.on_abort([&] { ran_on = std::this_thread::get_id(); });
  // The callback has run before on_abort returns; otherwise ran_on would still hold the default
  // id, which matches no running thread.
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  EXPECT_FALSE(guard.active());
}

TEST(AbortFlag, DroppedGuardUnregisters) {
  AbortFlag flag;
  int dropped = 0, kept = 0;
  {
    auto g = flag.on_abort([&] { ++dropped; });
  }
  auto reset_one = flag.on_abort([&] { ++dropped; });
  reset_one.reset();
  reset_one.reset();  // twice is fine
  auto keep = flag.on_abort([&] { ++kept; });
  flag.abort();
  EXPECT_EQ(dropped, 0);
  EXPECT_EQ(kept, 1);
}

TEST(AbortFlag, MovedGuardKeepsTheRegistration) {
  AbortFlag flag;
  int runs = 0;
  WakeRegistration outer;
  {
    auto inner = flag.on_abort([&] { ++runs; });
    // inner is destroyed at the end of this block. Had the move left it owning the registration,
    // its destructor would unregister the callback and runs would stay 0.
    outer = std::move(inner);
  }
  flag.abort();
  EXPECT_EQ(runs, 1);
}

// Once the guard is gone the callback is not running: dropping it while the
// callback runs elsewhere waits for the callback to return.
TEST(AbortFlag, DroppingGuardWaitsForARunningCallback) {
  AbortFlag flag;
  std::promise<void> started, release;
  auto release_f = release.get_future().share();
  std::atomic<bool> callback_done{false};
  // The guard sits in a unique_ptr so that another thread can destroy it at a chosen moment.
  // callback_done is set as the callback's last step, so seeing it true means the body has
  // finished.
  auto guard = std::make_unique<WakeRegistration>(flag.on_abort([&, release_f] {
    started.set_value();
    release_f.wait();
    callback_done = true;
  }));

  std::thread aborter([&] { flag.abort(); });
  started.get_future().wait();

  std::atomic<bool> dropped{false};
  std::thread dropper([&] {
    // Must block until the callback on the aborter thread returns, which is why callback_done has
    // to be true right after it.
    guard.reset();
    dropped = true;
    EXPECT_TRUE(callback_done.load());
  });
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(dropped.load());  // still inside the callback
  release.set_value();
  dropper.join();
  aborter.join();
  EXPECT_TRUE(dropped.load());
}

TEST(AbortFlag, CallbackMayDropItsOwnGuard) {
  AbortFlag flag;
  std::optional<WakeRegistration> guard;
  int runs = 0;
  guard.emplace(flag.on_abort([&] {
    ++runs;
    // The guard is dropped on the thread that is running its callback. Waiting for the callback to
    // return, as a drop from another thread does, would deadlock here.
    guard.reset();
  }));
  flag.abort();
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(guard.has_value());
}

TEST(AbortFlag, CallbackMayAbortAndRegisterReentrantly) {
  AbortFlag flag;
  int inner_runs = 0;
  WakeRegistration inner;
  auto outer = flag.on_abort([&] {
    flag.abort();  // already aborting: returns
    // The flag is already aborted, so this callback runs at once, nested inside the outer one.
    // Both nested calls would hang if callbacks ran under a non-recursive lock that abort or
    // on_abort also takes.
    inner = flag.on_abort([&] { ++inner_runs; });
  });
  flag.abort();
  EXPECT_EQ(inner_runs, 1);
}

TEST(AbortFlag, ThrowingCallbackIsReportedAndOthersStillRun) {
  PanicCapture panics;
  AbortFlag flag;
  int after = 0;
  auto g1 = flag.on_abort([] { throw std::runtime_error("wake failed"); });
  auto g2 = flag.on_abort([&] { ++after; });
  flag.abort();
  EXPECT_EQ(after, 1);
  auto msgs = panics.messages();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_NE(msgs[0].find("wake failed"), std::string::npos) << msgs[0];
  // rfind with position 0 can match only at the start, so this is a prefix check.
  EXPECT_EQ(msgs[0].rfind("panic: ", 0), 0u) << msgs[0];
}

TEST(AbortFlag, ConcurrentAbortsRunEachCallbackOnce) {
  for (int round = 0; round < 20; ++round) {
    AbortFlag flag;
    std::atomic<int> runs{0};
    std::vector<WakeRegistration> guards;
    for (int i = 0; i < 8; ++i) guards.push_back(flag.on_abort([&] { ++runs; }));
    std::vector<std::thread> threads;
    // Each thread aborts through its own copy, and all eight race on the one shared state.
    for (int i = 0; i < 8; ++i) threads.emplace_back([flag]() mutable { flag.abort(); });
    for (auto& t : threads) t.join();
    // The last aborter may return before another thread finished the
    // callbacks; guards wait for any that is still running.
    guards.clear();
    EXPECT_EQ(runs.load(), 8);
  }
}

TEST(AbortFlag, ChildFollowsParentButNotTheOtherWay) {
  AbortFlag parent;
  AbortFlag child = parent.child();
  AbortFlag sibling = parent.child();
  EXPECT_NE(child, parent);
  child.abort();
  EXPECT_FALSE(parent.aborted());
  EXPECT_FALSE(sibling.aborted());

  auto waiter = std::async(std::launch::async, [sibling] { return sibling.wait_for(std::chrono::minutes(10)); });
  parent.abort();
  ASSERT_EQ(waiter.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(waiter.get());

  // A child taken from an aborted parent starts out aborted; there is no later event that could
  // tell it.
  AbortFlag late = parent.child();
  EXPECT_TRUE(late.aborted());
}

TEST(AbortFlag, DroppedChildrenLeaveTheParentUsable) {
  AbortFlag parent;
  // Each pass destroys a child and a grandchild before the next one, so the parent's abort must
  // get past 1000 dead children and still reach kept.
  for (int i = 0; i < 1000; ++i) {
    AbortFlag child = parent.child();
    AbortFlag grandchild = child.child();
  }
  AbortFlag kept = parent.child();
  parent.abort();
  EXPECT_TRUE(kept.aborted());
}

}  // namespace
}  // namespace tarnwick::util
