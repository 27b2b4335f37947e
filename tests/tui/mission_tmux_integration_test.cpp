// A mission through the whole terminal UI in a real terminal (tmux) against
// the fake model server: "/mission custom …" plans and runs two steps to the
// closing text, and "/mission status" in the same chat shows the checklist
// and the receipts.
#include <string>

#include <gtest/gtest.h>

#include "../agents/mission_support.h"
#include "platform/fs.h"
#include "support/fake_llm.h"
#include "support/temp_dir.h"
#include "tmux_session.h"

namespace tarnwick::tui {
namespace {

class TmuxMission : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::TmuxSession::tmux_installed()) GTEST_SKIP() << "tmux is not installed";
    llm_.set_responder([this](const fake_llm::RequestRecord& rec) { return server::mission_run::answer(world_, rec); });
    ASSERT_TRUE(llm_.start());
  }
  void TearDown() override {
    tmux_.stop();
    llm_.stop();
  }
  void start() { tmux_.start(llm_.base_url()); }

  testsupport::TempDir dir_{"tarnwick-tui-mission"};
  testsupport::TmuxSession tmux_{dir_.path()};
  server::mission_run::World world_;
  fake_llm::Script script_;
  fake_llm::FakeLlm llm_{script_};
};

TEST_F(TmuxMission, RunsToCompletionThenShowsItsStatus) {
  world_.plan = "1. Write a.txt — check: a.txt exists\n2. Write b.txt — check: b.txt exists\n";
  start();
  ASSERT_TRUE(tmux_.shows("[boot] ")) << tmux_.last();

  tmux_.type_line("/mission custom write two files");
  ASSERT_TRUE(tmux_.shows("Mission complete")) << tmux_.last();
  EXPECT_EQ(platform::read_file(dir_ / "proj" / "a.txt").value_or(""), "step 1\n");
  EXPECT_EQ(platform::read_file(dir_ / "proj" / "b.txt").value_or(""), "step 2\n");

  tmux_.type_line("/mission status");
  ASSERT_TRUE(tmux_.shows("Receipts:")) << tmux_.last();
  EXPECT_NE(tmux_.last().find("Mission (done): write two files"), std::string::npos) << tmux_.last();
  EXPECT_NE(tmux_.last().find("- step 1 (done): Step 1 report: wrote the file"), std::string::npos) << tmux_.last();
  EXPECT_NE(tmux_.last().find("- step 2 (done): Step 2 report: wrote the file"), std::string::npos) << tmux_.last();
}

}  // namespace
}  // namespace tarnwick::tui
