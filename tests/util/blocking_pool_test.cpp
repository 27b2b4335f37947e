/*
 * Tests how BlockingPool runs jobs and returns their outcome. run and run_blocking give a future
 * that yields the value or rethrows, wait_blocking turns a failure into a Result error, and submit
 * takes raw jobs without a future. Many tests build a private pool with a small thread limit, then
 * hold jobs in place with promises and latches so that thread and queue counts can be checked at a
 * known moment. Jobs started from a pool thread run inline, which keeps nested calls from waiting
 * on their own pool.
 */
#include "util/blocking_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tarnwick::util {
namespace {

using namespace std::chrono_literals;

// Polls `cond` until it holds or a generous deadline passes.
template <class F>
bool eventually(F cond, std::chrono::milliseconds limit = 30s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(2ms);
  }
  // One last check after the deadline, so a condition that became true during the final sleep
  // still counts.
  return cond();
}

TEST(RunBlocking, GivesTheResultOrRethrows) {
  EXPECT_EQ(run_blocking([] { return 6 * 7; }).get(), 42);
  EXPECT_EQ(run_blocking([] { return std::string("text"); }).get(), "text");

  int touched = 0;
  // Capturing a local by reference works because get() returns only after the job has finished,
  // and it also makes the job's write visible here.
  run_blocking([&] { touched = 1; }).get();
  EXPECT_EQ(touched, 1);

  auto failing = run_blocking([]() -> int { throw std::runtime_error("disk full"); });
  try {
    failing.get();
    FAIL() << "expected an exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "disk full");
  }

  auto owned = std::make_unique<int>(5);  // move-only closures are fine
  // The closure owns a unique_ptr and cannot be copied, so the pool cannot keep jobs in a
  // std::function, which requires copyable targets.
  EXPECT_EQ(run_blocking([p = std::move(owned)] { return *p; }).get(), 5);
}

// The wait callers use keeps why a task failed; a closure's own Result
// stays inside, apart from the pool's.
TEST(WaitBlocking, GivesTheValueOrTheReasonTheTaskFailed) {
  EXPECT_EQ(wait_blocking([] { return 7; }), 7);
  auto thrown = wait_blocking([]() -> int { throw std::runtime_error("disk gone"); });
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error().message(), "disk gone");
  // An int carries no what() text, so the error falls back to a fixed message.
  auto odd = wait_blocking([] { throw 42; });
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().message(), "the task ended without a result");
  auto inner = wait_blocking([]() -> Result<int> { return tl::unexpected(Error("no such file")); });
  ASSERT_TRUE(inner);
  ASSERT_FALSE(*inner);
  EXPECT_EQ(inner->error().message(), "no such file");
  // On a pool thread it runs inline and still keeps the reason.
  auto nested = wait_blocking([] { return wait_blocking([]() -> int { throw std::runtime_error("inner"); }); });
  // There are two layers: the outer Result succeeds because the outer closure returned normally,
  // and the inner one holds the failure.
  ASSERT_TRUE(nested);
  ASSERT_FALSE(*nested);
  EXPECT_EQ(nested->error().message(), "inner");
}

TEST(RunBlocking, CarriesTheCallersContextAndLeavesNoTrace) {
  BlockingPool pool(1);  // one thread, so the second job runs where the first did
  TaskContext inside;
  {
    ContextScope scope(TaskContext{.job_owner = "sess-1", .usage_purpose = "title"});
    inside = pool.run([] { return current_context(); }).get();
  }
  EXPECT_EQ(inside.job_owner, "sess-1");
  EXPECT_EQ(inside.usage_purpose, "title");
  // This job is submitted after the scope has ended and runs on the same single thread. An empty
  // context shows that the first job's context was removed from that thread.
  EXPECT_EQ(pool.run([] { return current_context(); }).get(), TaskContext{});
}

TEST(RunBlocking, OnAPoolThreadRunsInlineInsteadOfWaitingOnThePool) {
  EXPECT_FALSE(on_blocking_pool());
  BlockingPool pool(1);
  auto outer = pool.run([&pool] {
    const auto self = std::this_thread::get_id();
    // With one thread, waiting on a queued job here would never end.
    auto inner = pool.run([] { return std::make_pair(std::this_thread::get_id(), on_blocking_pool()); });
    // A zero wait finds the future ready because run executed the job before returning.
    EXPECT_EQ(inner.wait_for(0s), std::future_status::ready);
    auto [tid, on_pool] = inner.get();
    return tid == self && on_pool;
  });
  ASSERT_EQ(outer.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(outer.get());
}

TEST(BlockingPool, GrowsToTheLimitThenQueues) {
  constexpr int kMax = 4;
  BlockingPool pool(kMax, 60s);
  std::latch all_running(kMax);
  std::promise<void> release;
  auto gate = release.get_future().share();
  std::vector<std::future<void>> busy;
  // Each job waits for all four to run at once: that only ends if the pool
  // started a thread per job.
  for (int i = 0; i < kMax; ++i)
    busy.push_back(pool.run([&all_running, gate] {
      all_running.count_down();
      all_running.wait();
      gate.wait();
    }));
  // The latch reaches zero only when all four jobs have started, and none can leave before that,
  // so four threads must exist at once.
  ASSERT_TRUE(eventually([&] { return all_running.try_wait(); }));
  EXPECT_EQ(pool.thread_count(), 4u);

  // All four threads are held at the gate and the limit is reached, so this job stays queued: one
  // queued, still four threads.
  auto extra = pool.run([] { return 1; });
  EXPECT_EQ(pool.queued(), 1u);
  EXPECT_EQ(pool.thread_count(), 4u);
  EXPECT_EQ(extra.wait_for(10ms), std::future_status::timeout);

  release.set_value();
  EXPECT_EQ(extra.get(), 1);
  for (auto& f : busy) f.get();
}

TEST(BlockingPool, IdleThreadsRetireAndThePoolStartsAgainOnDemand) {
  BlockingPool pool(8, 20ms);
  for (int i = 0; i < 50; ++i) pool.run([] {}).get();
  // Retirement happens on the pool's own threads some time after 20 ms of idleness, so the count
  // is polled instead of read once.
  ASSERT_TRUE(eventually([&] { return pool.thread_count() == 0; }));
  EXPECT_EQ(pool.run([] { return 3; }).get(), 3);  // and starts again on demand
}

TEST(BlockingPool, ManyConcurrentSubmittersAllGetAnswers) {
  BlockingPool pool(16, 50ms);
  std::atomic<int> sum{0};
  std::vector<std::thread> submitters;
  for (int t = 0; t < 8; ++t)
    submitters.emplace_back([&] {
      std::vector<std::future<int>> fs;
      for (int i = 0; i < 200; ++i) fs.push_back(pool.run([i] { return i; }));
      for (auto& f : fs) sum += f.get();
    });
  for (auto& t : submitters) t.join();
  // Each submitter adds 0 to 199, which is 19,900, and eight of them give 159,200. A lost or
  // repeated job would change the sum.
  EXPECT_EQ(sum.load(), 8 * (199 * 200 / 2));
  EXPECT_LE(pool.thread_count(), 16u);
}

TEST(BlockingPool, DestructionRunsWhatIsQueued) {
  std::atomic<int> ran{0};
  {
    BlockingPool pool(1, 60s);
    std::promise<void> release;
    auto gate = release.get_future().share();
    // This job occupies the only thread until the gate opens, so the ten jobs submitted next pile
    // up behind it. Leaving the block destroys the pool, which has to finish them: 1 + 10 = 11.
    // ran is declared outside the block so that it outlives the jobs.
    pool.submit([gate, &ran] {
      gate.wait();
      ++ran;
    });
    for (int i = 0; i < 10; ++i) pool.submit([&ran] { ++ran; });
    release.set_value();
  }
  EXPECT_EQ(ran.load(), 11);
}

TEST(BlockingPool, RawJobThatThrowsIsReportedAndThePoolGoesOn) {
  std::vector<std::string> messages;
  std::mutex mu;
  auto previous = panic_handler();
  set_panic_handler([&](std::string_view m) {
    std::lock_guard<std::mutex> lk(mu);
    messages.emplace_back(m);
  });
  BlockingPool pool(1, 60s);
  pool.submit([] { throw std::runtime_error("sqlite busy"); });
  // The pool has one thread, so by the time this later job answers, the throwing job has been
  // reported and the thread has survived it.
  EXPECT_EQ(pool.run([] { return 9; }).get(), 9);
  // The handler refers to the local messages and mu, so it has to be replaced before they go out
  // of scope.
  set_panic_handler(previous);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], "panic: sqlite busy");
}

TEST(BlockingPool, RunBlockingUsesTheSharedPoolWithItsLimits) {
  BlockingPool& shared = BlockingPool::shared();
  EXPECT_EQ(shared.max_threads(), 512u);
  // A closure held inside run_blocking keeps one of the shared pool's
  // threads busy, and only while it runs.
  std::promise<void> release;
  std::latch started(1);
  auto held = run_blocking([&started, gate = release.get_future()]() mutable {
    started.count_down();
    gate.wait();
    return on_blocking_pool();
  });
  started.wait();
  // Busy threads are those not idle. started.wait() has confirmed that the closure is running, and
  // the check is "at least one" because the shared pool may have other work.
  EXPECT_GE(shared.thread_count() - shared.idle_count(), 1u);
  release.set_value();
  EXPECT_TRUE(held.get());
  // The future can become ready before the thread has marked itself idle, hence the polling.
  EXPECT_TRUE(eventually([&] { return shared.thread_count() == shared.idle_count(); }));
}

}  // namespace
}  // namespace tarnwick::util
