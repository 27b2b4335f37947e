// The shared builds of large API answers: requests that come while a build
// runs never take its answer, they share the next one.
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "engine/http_api.h"
#include "util/abort.h"

namespace tarnwick::server::http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

SharedBuilds::Built reply(std::string text) {
  return SharedBuilds::Reply{200, std::make_shared<const net::SharedBody>(std::move(text))};
}

std::string text_of(const std::shared_ptr<const SharedBuilds::Built>& built) {
  return *built ? (*built)->body->bytes() : "error: " + built->error().one_line();
}

TEST(SharedBuilds, RequestsDuringABuildShareTheNextOne) {
  SharedBuilds builds;
  util::AbortFlag started, release;
  auto first = std::async(std::launch::async, [&] {
    return builds.get("k", [&] {
      started.abort();
      release.wait_until(Clock::now() + 30s);
      return reply("before");
    });
  });
  ASSERT_TRUE(started.wait_until(Clock::now() + 30s));
  // Two requests arrive while the first build runs: one build serves both.
  std::atomic<int> later_builds{0};
  const auto later = [&] {
    return builds.get("k", [&] {
      ++later_builds;
      return reply("after");
    });
  };
  auto second = std::async(std::launch::async, later);
  auto third = std::async(std::launch::async, later);
  // Another key is not held up by this one.
  EXPECT_EQ(text_of(builds.get("other", [] { return reply("other"); })), "other");
  const auto deadline = Clock::now() + 30s;
  while (builds.waiting("k") < 2 && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(builds.waiting("k"), 2u);
  release.abort();
  EXPECT_EQ(text_of(first.get()), "before");
  const auto a = second.get(), b = third.get();
  EXPECT_EQ(text_of(a), "after");
  EXPECT_EQ(a, b);  // the very same answer
  EXPECT_EQ(later_builds.load(), 1);
  // Nothing is kept once the answers are out: the next request builds anew.
  EXPECT_EQ(builds.waiting("k"), 0u);
  EXPECT_EQ(text_of(builds.get("k", [] { return reply("fresh"); })), "fresh");
}

TEST(SharedBuilds, AThrowingBuildIsItsWaitersError) {
  SharedBuilds builds;
  auto built = builds.get("k", []() -> SharedBuilds::Built { throw std::runtime_error("disk gone"); });
  ASSERT_FALSE(*built);
  EXPECT_TRUE(built->error().mentions("disk gone")) << built->error().one_line();
  EXPECT_EQ(text_of(builds.get("k", [] { return reply("again"); })), "again");
}

}  // namespace
}  // namespace tarnwick::server::http
