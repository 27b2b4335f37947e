// The end-of-run guard: an explicit release, and the drop of a guard that was
// never released, with the registry's lock free and busy.
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "core/config.h"
#include "engine/run.h"

namespace tarnwick::server::run {
namespace {

using namespace std::chrono_literals;

class RunGuardTest : public ::testing::Test {
 protected:
  std::shared_ptr<CoreState> core_ = new_core_state(config::default_config());
  bool gone(const std::string& id, std::chrono::seconds limit = 20s) {
    return core_->runs.wait_gone(id, std::chrono::steady_clock::now() + limit);
  }
};

TEST_F(RunGuardTest, DroppedGuardRemovesOnlyItsOwnEntry) {
  // Lock free: the entry goes at once, and the run-ended waiters wake.
  auto f1 = register_run(*core_, "ses_a");
  auto waiter = std::async(std::launch::async, [&] { return gone("ses_a"); });
  { RunGuard g(core_, "ses_a", f1); }
  EXPECT_FALSE(core_->runs.lookup("ses_a"));
  EXPECT_TRUE(waiter.get());

  // Replaced by a newer run: the older guard's drop leaves the newer entry.
  auto old_flag = register_run(*core_, "ses_b");
  auto new_flag = register_run(*core_, "ses_b");
  { RunGuard g(core_, "ses_b", old_flag); }
  ASSERT_TRUE(core_->runs.lookup("ses_b"));
  EXPECT_TRUE(*core_->runs.lookup("ses_b") == new_flag);
  EXPECT_FALSE(is_superseded(*core_, "ses_b", new_flag));
}

TEST_F(RunGuardTest, ReleasedAndMovedFromGuardsDropWithoutTouchingTheRegistry) {
  auto f1 = register_run(*core_, "ses_a");
  {
    RunGuard g(core_, "ses_a", f1);
    release_run(g);
    EXPECT_FALSE(core_->runs.lookup("ses_a"));
    // A newer run registered after the release must survive the guard's drop.
    auto f2 = register_run(*core_, "ses_a");
    (void)f2;
  }
  EXPECT_TRUE(core_->runs.lookup("ses_a"));

  auto f3 = register_run(*core_, "ses_c");
  {
    RunGuard a(core_, "ses_c", f3);
    RunGuard b(std::move(a));
    { RunGuard dropped(std::move(b)); }  // the last holder removes the entry
    EXPECT_FALSE(core_->runs.lookup("ses_c"));
    auto f4 = register_run(*core_, "ses_c");
    (void)f4;
  }  // a and b hold nothing now
  EXPECT_TRUE(core_->runs.lookup("ses_c"));
}

TEST_F(RunGuardTest, DropWithTheLockBusyNeverWaitsAndRemovesTheEntryLater) {
  auto f1 = register_run(*core_, "ses_a");
  auto held = std::make_unique<std::unique_lock<std::shared_mutex>>(core_->runs.hold());
  auto dropped = std::async(std::launch::async, [&] { RunGuard g(core_, "ses_a", f1); });
  // The drop returns while the lock is still held: it did not wait for it.
  const bool returned = dropped.wait_for(20s) == std::future_status::ready;
  held.reset();  // before any return, so a drop that does wait can finish
  ASSERT_TRUE(returned);
  EXPECT_TRUE(gone("ses_a"));
}

TEST_F(RunGuardTest, DeferredRemovalSparesANewerRun) {
  auto f1 = register_run(*core_, "ses_a");
  auto held = std::make_unique<std::unique_lock<std::shared_mutex>>(core_->runs.hold());
  auto dropped = std::async(std::launch::async, [&] { RunGuard g(core_, "ses_a", f1); });
  if (dropped.wait_for(20s) != std::future_status::ready) {
    held.reset();
    FAIL() << "the drop waited for the lock";
  }
  // A newer run registers as soon as the lock is free; whichever of the two
  // gets the lock first, the newer entry stays.
  auto newer = std::async(std::launch::async, [&] { return register_run(*core_, "ses_a"); });
  held.reset();
  auto f2 = newer.get();
  // The deferred removal has run when its run-ended wake comes, or it found
  // the newer entry and did nothing; wait for the registry to settle.
  for (int i = 0; i < 2000 && core_->runs.superseded(f1); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(core_->runs.superseded(f1));
  ASSERT_TRUE(core_->runs.lookup("ses_a"));
  EXPECT_TRUE(*core_->runs.lookup("ses_a") == f2);
}

}  // namespace
}  // namespace tarnwick::server::run
