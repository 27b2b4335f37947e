// A mission through the whole terminal UI in a real terminal (tmux) against
// the fake model server: "/mission custom …" plans and runs two steps to the
// closing text, and "/mission status" in the same chat shows the checklist
// and the receipts.
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "../agents/mission_support.h"
#include "platform/fs.h"
#include "support/fake_llm.h"
#include "support/shell_run.h"
#include "support/temp_dir.h"

namespace tarnwick::tui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string quote(const std::string& s) { return testsupport::shell_quote(s); }
std::string run(const std::string& cmd) { return testsupport::shell_output(cmd); }

class TmuxMission : public ::testing::Test {
 protected:
  void SetUp() override {
    if (run("command -v tmux").empty()) GTEST_SKIP() << "tmux is not installed";
    llm_.set_responder([this](const fake_llm::RequestRecord& rec) { return server::mission_run::answer(world_, rec); });
    ASSERT_TRUE(llm_.start());
    for (auto d : {"home", "cfg", "data", "proj"}) fs::create_directories(dir_ / d);
    tmux_ = "LC_ALL=C.UTF-8 tmux -u -f /dev/null -S " + quote((dir_ / "sock").string());
  }
  void TearDown() override {
    if (!tmux_.empty()) run(tmux_ + " kill-server 2>/dev/null");
    llm_.stop();
  }
  void start() {
    const std::string env =
        "env HOME=" + quote((dir_ / "home").string()) + " XDG_CONFIG_HOME=" + quote((dir_ / "cfg").string()) +
        " XDG_DATA_HOME=" + quote((dir_ / "data").string()) + " XDG_RUNTIME_DIR=" + quote(dir_.path().string()) +
        " GIT_CONFIG_NOSYSTEM=1 TARNWICK_BASE_URL=" + llm_.base_url() + "/v1 TARNWICK_MODEL=fake-model";
    const std::string cmd = "cd " + quote((dir_ / "proj").string()) + " && " + env + " " +
                            quote(TARNWICK_BINARY_DIR "/tarnwick") + "; sleep 60";
    run(tmux_ + " new-session -d -s t -x 120 -y 50 " + quote("sh -c " + quote(cmd)) + " 2>&1");
  }
  std::string screen() { return run(tmux_ + " capture-pane -p -J -S -200 -t t"); }
  bool shows(const std::string& text, std::chrono::seconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      last_ = screen();
      if (last_.find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(30ms);
    }
    return false;
  }
  void type_line(const std::string& text) {
    run(tmux_ + " send-keys -t t -l " + quote(text));
    run(tmux_ + " send-keys -t t Enter");
  }

  testsupport::TempDir dir_{"tarnwick-tui-mission"};
  server::mission_run::World world_;
  fake_llm::Script script_;
  fake_llm::FakeLlm llm_{script_};
  std::string tmux_;
  std::string last_;
};

TEST_F(TmuxMission, RunsToCompletionThenShowsItsStatus) {
  world_.plan = "1. Write a.txt — check: a.txt exists\n2. Write b.txt — check: b.txt exists\n";
  start();
  ASSERT_TRUE(shows("[boot] ")) << last_;

  type_line("/mission custom write two files");
  ASSERT_TRUE(shows("Mission complete")) << last_;
  EXPECT_EQ(platform::read_file(dir_ / "proj" / "a.txt").value_or(""), "step 1\n");
  EXPECT_EQ(platform::read_file(dir_ / "proj" / "b.txt").value_or(""), "step 2\n");

  type_line("/mission status");
  ASSERT_TRUE(shows("Receipts:")) << last_;
  EXPECT_NE(last_.find("Mission (done): write two files"), std::string::npos) << last_;
  EXPECT_NE(last_.find("- step 1 (done): Step 1 report: wrote the file"), std::string::npos) << last_;
  EXPECT_NE(last_.find("- step 2 (done): Step 2 report: wrote the file"), std::string::npos) << last_;
}

}  // namespace
}  // namespace tarnwick::tui
