// The dispatcher's `check_page` route with real Chromium: the model's call on
// a fixture project gets the numbered report (and, with look, the two
// screenshots); a worker folder is checked instead of the workspace.
#include <filesystem>
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/config.h"
#include "core/db.h"
#include "engine/tool_exec.h"
#include "temp_dir.h"
#include "tools/pagecheck_browser.h"

namespace tarnwick::server::tool_exec {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class CheckPageRoute : public testing::Test {
 protected:
  void SetUp() override {
    if (!pagecheck::find_browser()) GTEST_SKIP() << "no Chromium on this machine";
    fs::create_directories(temp_.path() / "profiles");
    pagecheck::set_profile_parent_for_tests(temp_.path() / "profiles");
    const fs::path pages = fs::path(TARNWICK_FIXTURES_DIR) / "pages";
    fs::copy(pages / "broken-image", temp_.path() / "ws", fs::copy_options::recursive);
    fs::copy(pages / "nav-stacked", temp_.path() / "worker", fs::copy_options::recursive);
    core_ = new_core_state(config::default_config());
    core_->workspace = temp_.path() / "ws";
    auto db = db::open_store(temp_.path() / "data");
    ASSERT_TRUE(db) << db.error().one_line();
    core_->db = *db;
  }
  void TearDown() override { pagecheck::set_profile_parent_for_tests(std::nullopt); }
  ToolOutcome call(const json& args, agent_loop::TurnOptions opts = {}) {
    return run_tool_call(*core_, "ses_1", opts, "check_page", args, abort_);
  }
  // The page address carries the folder's token, different in every run.
  static std::string without_token(std::string text) {
    return std::regex_replace(text, std::regex("http://127\\.0\\.0\\.1:[0-9]+/p/[0-9a-f]{32}/"), "ADDRESS/");
  }

  testsupport::TempDir temp_;
  std::shared_ptr<CoreState> core_;
  util::AbortFlag abort_;
};

TEST_F(CheckPageRoute, TheModelGetsTheNumberedReportOfTheWorkspacePage) {
  const auto out = call(json::object());
  EXPECT_TRUE(out.ok) << out.text;
  EXPECT_EQ(without_token(out.text),
            "check_page index.html: 4 problems at 375px and 1440px:\n"
            "1. [375px] an image does not load: missing.png\n"
            "2. [375px] a file failed to load: missing.png\n"
            "3. [1440px] an image does not load: missing.png\n"
            "4. [1440px] a file failed to load: missing.png\n"
            "Passed: no sideways scrolling, no script errors.\n"
            "Page address (for the browser tools): ADDRESS/index.html");
}

TEST_F(CheckPageRoute, AWorkerFolderIsCheckedInsteadOfTheWorkspaceAndLookAddsScreenshots) {
  const auto out = call(json{{"path", "/index.html"}, {"look", true}}, agent_loop::TurnOptions{temp_.path() / "worker"});
  EXPECT_TRUE(out.ok) << out.text;
  const fs::path shots = temp_.path() / "worker" / ".tarnwick" / "scratch" / "shots";
  EXPECT_EQ(without_token(out.text),
            "check_page index.html: 1 problem at 375px and 1440px:\n"
            "1. [1440px] the navigation links are stacked one per line instead of in a row\n"
            "Passed: no sideways scrolling, no script errors.\n"
            "Page address (for the browser tools): ADDRESS/index.html\n"
            "Screenshots (desktop 1440px, phone 390px):\n"
            "[image: " + (shots / "index-html-desktop.png").string() + "]\n"
            "[image: " + (shots / "index-html-phone.png").string() + "]");
  EXPECT_TRUE(fs::is_regular_file(shots / "index-html-desktop.png"));
  EXPECT_TRUE(fs::is_regular_file(shots / "index-html-phone.png"));
}

TEST_F(CheckPageRoute, FailuresComeBackInTheFullForm) {
  const auto out = call(json{{"path", "nope.html"}});
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.text, "error: nope.html does not exist. Pages in this project: index.html");
}

}  // namespace
}  // namespace tarnwick::server::tool_exec
