// The connection check's real time limit: a server that never answers is
// given up on after 12 s.
#include "gui/connection_check.h"

#include "settings_support.h"

namespace tarnwick::gui::settings {
namespace {

namespace fl = fake_llm;
using namespace std::chrono_literals;

class ConnectionCheckSlowTest : public testing::SettingsCoreTest {};

TEST_F(ConnectionCheckSlowTest, AServerThatNeverAnswersIsGivenUpOnAfterTwelveSeconds) {
  make_core();
  llm_.set_script(fl::Script{.rules = {{fl::Match{.path = "/models"}, {.head_delay = 1min}, fl::Rule::forever}}});
  auto p = provider::new_provider(llm_.base_url(), "k", "m", 600);
  ASSERT_TRUE(p);
  const auto started = std::chrono::steady_clock::now();
  const auto result = check_connection(core_, std::move(*p), llm_.base_url(), "m");
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(result.text, "127.0.0.1 did not answer within 12 s: it is down or very slow right now.");
  EXPECT_FALSE(result.ok);
  EXPECT_GE(took, 12s);
  EXPECT_LT(took, 20s);
}

}  // namespace
}  // namespace tarnwick::gui::settings
