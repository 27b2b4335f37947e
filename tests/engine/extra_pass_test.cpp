// The extra-pass budget: twelve passes per message, shared by its rounds,
// and one "skipping" note when it runs out.
#include <thread>

#include <gtest/gtest.h>

#include "core/config.h"
#include "engine/core_state.h"
#include "engine/extra_pass.h"

namespace tarnwick::server::verify {
namespace {

using namespace std::chrono_literals;

// Holds the extra-pass budget to twelve grants and one note, whether passes are taken in turn or
// by racing threads, and checks that a null budget refuses nothing. Tests that count notes
// subscribe to the core's bus before they take a pass, then empty the receiver with drain once the
// taking is over. Draining stops at the first read that isn't ok, so it doesn't wait for events
// still to come.
std::vector<ServerEvent> drain(util::BroadcastReceiver<ServerEvent>& rx) {
  std::vector<ServerEvent> out;
  for (;;) {
    auto r = rx.try_recv();
    if (!r.ok()) break;
    out.push_back(std::move(*r.item));
  }
  return out;
}

TEST(ExtraPass, TwelvePassesThenOneNote) {
  auto core = new_core_state(config::default_config());
  auto rx = core->events.subscribe();
  auto budget = new_extra_pass_budget();
  for (int i = 0; i < 12; ++i) EXPECT_TRUE(take_extra_pass(budget, *core, "ses_a", "the final check")) << i;
  EXPECT_TRUE(drain(rx).empty());
  EXPECT_FALSE(take_extra_pass(budget, *core, "ses_a", "another turbo round"));
  EXPECT_FALSE(take_extra_pass(budget, *core, "ses_a", "the design review"));
  // Two refusals have happened by now, yet one event is expected, and its text names the first
  // refused pass, not the design review.
  const auto events = drain(rx);
  ASSERT_EQ(events.size(), 1u);
  const auto j = event_json(events[0]);
  EXPECT_EQ(j["type"], "note");
  EXPECT_EQ(j["session_id"], "ses_a");
  EXPECT_EQ(j["text"],
            "skipping another turbo round: this message already used its 12 extra passes (checks, fix rounds, "
            "reviews, turbo rounds). Send a message to go on.");
  EXPECT_EQ(budget->remaining.load(), 0u);
}

TEST(ExtraPass, NoBudgetAlwaysGrants) {
  auto core = new_core_state(config::default_config());
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(take_extra_pass(nullptr, *core, "s", "the next fix round"));
}

TEST(ExtraPass, ConcurrentTakersShareTwelvePassesAndOneNote) {
  auto core = new_core_state(config::default_config());
  auto rx = core->events.subscribe();
  auto budget = new_extra_pass_budget();
  std::atomic<int> granted{0};
  std::vector<std::thread> ts;
  // Eight threads make 400 attempts on twelve passes, so 388 refusals compete to write the single
  // note.
  for (int t = 0; t < 8; ++t)
    ts.emplace_back([&] {
      for (int i = 0; i < 50; ++i)
        if (take_extra_pass(budget, *core, "s", "the brivane review")) ++granted;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(granted.load(), 12);
  EXPECT_EQ(drain(rx).size(), 1u);
}

}  // namespace
}  // namespace tarnwick::server::verify
