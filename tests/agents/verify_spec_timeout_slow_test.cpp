// The spec writer's real time limit: never less than 5 seconds.
#include <gtest/gtest.h>

#include "agents/spec_writer.h"
#include "verify_support.h"

namespace tarnwick::server::verify {
namespace {

class SpecTimeout : public VerifyCore {};

TEST_F(SpecTimeout, ASlowModelCostsFiveSecondsAndANote) {
  cfg_.agent.sharpen = true;
  // The 2 seconds lie under the floor of 5, which is why the expected note says 5 s.
  cfg_.agent.spec_timeout_secs = 2;
  start();
  fake_llm::Response slow = fake_llm::text_response("KIND: task");
  // The headers are held back for 60 seconds, far past the limit, so it's the time limit that ends
  // the call. The test therefore takes about five real seconds.
  slow.head_delay = std::chrono::seconds(60);
  llm_.add_rule({.response = slow});
  util::AbortFlag abort;
  EXPECT_EQ(write_work_spec(*core_, session_, "please build a menu page for the cafe", std::nullopt, abort),
            std::nullopt);
  EXPECT_TRUE(has_note("No plan: the model did not answer in 5 s, so the work starts without one.")) << all_notes();
}

}  // namespace
}  // namespace tarnwick::server::verify
