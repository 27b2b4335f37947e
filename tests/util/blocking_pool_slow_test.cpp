#include "util/blocking_pool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace tarnwick::util {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The shared pool's real idle timeout: a thread stays for ten seconds of
// idleness, then retires.
TEST(BlockingPoolSlow, SharedPoolThreadsRetireAfterTenIdleSeconds) {
  auto& pool = BlockingPool::shared();
  ASSERT_EQ(run_blocking([] { return 1; }).get(), 1);
  const auto idle_since = Clock::now();
  EXPECT_GE(pool.thread_count(), 1u);

  std::this_thread::sleep_for(3s);
  EXPECT_GE(pool.thread_count(), 1u) << "retired long before the idle timeout";

  while (pool.thread_count() > 0 && Clock::now() - idle_since < 60s) std::this_thread::sleep_for(50ms);
  const auto idle_for = Clock::now() - idle_since;
  EXPECT_EQ(pool.thread_count(), 0u);
  EXPECT_GE(idle_for, 9s);
}

}  // namespace
}  // namespace tarnwick::util
