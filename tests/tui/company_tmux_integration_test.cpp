// `/company` typed into the whole terminal UI in a real terminal (tmux)
// against the fake model server: the progress lines and the summary reach
// the screen and the run ends.
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/company_model.h"
#include "support/fake_llm.h"
#include "support/shell_run.h"
#include "support/temp_dir.h"

namespace tarnwick::tui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string quote(const std::string& s) { return testsupport::shell_quote(s); }
std::string run(const std::string& cmd) { return testsupport::shell_output(cmd); }

TEST(TmuxCompany, TheCompanyCommandShowsItsProgressAndSummary) {
  if (run("command -v tmux").empty()) GTEST_SKIP() << "tmux is not installed";
  testsupport::TempDir dir{"tarnwick-company-tui"};
  for (auto d : {"home", "cfg", "data", "proj"}) fs::create_directories(dir / d);
  fake_llm::Script script;
  fake_llm::FakeLlm llm{script};
  company_test::CompanyModel model;
  model.workers_write = false;  // nothing to approve
  llm.set_responder(model);
  ASSERT_TRUE(llm.start());

  const std::string tmux = "LC_ALL=C.UTF-8 tmux -u -f /dev/null -S " + quote((dir / "sock").string());
  const std::string env = "env HOME=" + quote((dir / "home").string()) + " XDG_CONFIG_HOME=" +
                          quote((dir / "cfg").string()) + " XDG_DATA_HOME=" + quote((dir / "data").string()) +
                          " XDG_RUNTIME_DIR=" + quote(dir.path().string()) + " GIT_CONFIG_NOSYSTEM=1 TARNWICK_BASE_URL=" +
                          llm.base_url() + "/v1 TARNWICK_MODEL=fake-model";
  const std::string cmd = "cd " + quote((dir / "proj").string()) + " && " + env + " " +
                          quote(TARNWICK_BINARY_DIR "/tarnwick") + "; sleep 60";
  run(tmux + " new-session -d -s t -x 120 -y 50 " + quote("sh -c " + quote(cmd)) + " 2>&1");

  std::string last;
  const auto shows = [&](const std::string& text) {
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < until) {
      last = run(tmux + " capture-pane -p -J -S -200 -t t");
      if (last.find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(30ms);
    }
    return false;
  };

  EXPECT_TRUE(shows("[boot] ")) << last;
  run(tmux + " send-keys -t t -l " + quote("/company make a.txt"));
  run(tmux + " send-keys -t t Enter");
  EXPECT_TRUE(shows("[company] staffing: make a.txt")) << last;
  EXPECT_TRUE(shows("[company] rework round 2: 1 order(s)")) << last;
  EXPECT_TRUE(shows("[company] QA: VERDICT: PASS")) << last;
  EXPECT_TRUE(shows("- [open] B: B is missing")) << last;

  run(tmux + " kill-server 2>/dev/null");
  llm.stop();
}

}  // namespace
}  // namespace tarnwick::tui
