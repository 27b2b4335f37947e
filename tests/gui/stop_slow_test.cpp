// The Stop button with its real timing: with no run to find, it asks ten
// times, 100 ms apart, before it sends the synthetic end.
#include <gtest/gtest.h>

#include "gui/gui_fixture.h"

namespace tarnwick::gui {
namespace {

using namespace std::chrono_literals;

class StopTiming : public ::testing::Test, public testing::GuiFixture {
 protected:
  void SetUp() override { open(); }
};

TEST_F(StopTiming, GivesUpAfterTenAttemptsAHundredMillisecondsApart) {
  s().timings = GuiTimings{};
  ASSERT_TRUE(page(R"({"type":"new"})"));
  const std::string chat = *s().current_chat;
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(page(R"({"type":"stop"})"));
  auto stopped = run_finished(chat);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->message, "Stopped.");
  EXPECT_GE(std::chrono::steady_clock::now() - started, 900ms);
}

}  // namespace
}  // namespace tarnwick::gui
