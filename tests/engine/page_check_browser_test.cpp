// The dispatcher's `check_page` route with real Chromium: the model's call on
// a fixture project gets the numbered report (and, with look, the two
// screenshots); a worker folder is checked instead of the workspace.
#include <filesystem>
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/config.h"
#include "core/db.h"
#include "engine/agent_loop.h"
#include "engine/tool_exec.h"
#include "provider/provider.h"
#include "support/fake_llm.h"
#include "temp_dir.h"
#include "tools/pagecheck_browser.h"
#include "test_core.h"
#include "test_access.h"

namespace tarnwick::server::tool_exec {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// The page address carries the folder's token, different in every run.
std::string without_token(const std::string& text) {
  // The port is replaced together with the token, while the page name behind them stays, so whole
  // reports can be compared as exact text.
  return std::regex_replace(text, std::regex("http://127\\.0\\.0\\.1:[0-9]+/p/[0-9a-f]{32}/"), "ADDRESS/");
}

// Calls the dispatcher directly, with no model and no provider set up. Two projects with different
// defects lie side by side, so the reported problem tells which folder was checked.
class CheckPageRoute : public testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, but TearDown still runs, so it has to cope
    // with a fixture that was never filled.
    if (!pagecheck::find_browser()) GTEST_SKIP() << "no Chromium on this machine";
    fs::create_directories(temp_.path() / "profiles");
    // This setting lives outside the fixture. TearDown takes it back, otherwise later tests would
    // be pointed at a folder that belonged to this one.
    pagecheck::set_profile_parent_for_tests({}, temp_.path() / "profiles");
    const fs::path pages = fs::path(TARNWICK_FIXTURES_DIR) / "pages";
    // The pages are copied because a check with look writes its screenshots below the project
    // folder; working on the fixtures themselves would change them.
    fs::copy(pages / "broken-image", temp_.path() / "ws", fs::copy_options::recursive);
    fs::copy(pages / "nav-stacked", temp_.path() / "worker", fs::copy_options::recursive);
    core_ = new_core_state(config::default_config());
    core_->workspace = temp_.path() / "ws";
    auto db = db::open_store(temp_.path() / "data");
    ASSERT_TRUE(db) << db.error().one_line();
    core_->db = *db;
  }
  void TearDown() override { pagecheck::set_profile_parent_for_tests({}, std::nullopt); }
  ToolOutcome call(const json& args, agent_loop::TurnOptions opts = {}) {
    return run_tool_call(*core_, "ses_1", opts, "check_page", args, abort_);
  }

  // Declared first and therefore destroyed last, after core_, whose store lies in this folder.
  testsupport::TempDir temp_;
  std::shared_ptr<CoreState> core_;
  util::AbortFlag abort_;
};

TEST_F(CheckPageRoute, TheModelGetsTheNumberedReportOfTheWorkspacePage) {
  // With no arguments the page is index.html of the workspace. One missing image counts as two
  // problems, the image and the failed file, and is reported at each of the two widths, which
  // makes four; the numbering runs on across the widths.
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
  // The folder in the turn options takes the place of the workspace, and the leading slash of the
  // path means the root of that project, so the report names plain index.html.
  const auto out = call(json{{"path", "/index.html"}, {"look", true}}, agent_loop::TurnOptions{temp_.path() / "worker"});
  EXPECT_TRUE(out.ok) << out.text;
  // The screenshots go below the checked folder, here the worker's. Their names come from the
  // page, index.html becoming index-html, plus the kind of screen. The phone shot is 390 wide
  // although the check itself runs at 375.
  const fs::path shots = temp_.path() / "worker" / ".tarnwick" / "scratch" / "shots";
  EXPECT_EQ(without_token(out.text),
            "check_page index.html: 1 problem at 375px and 1440px:\n"
            "1. [1440px] the navigation links are stacked one per line instead of in a row\n"
            "Passed: no sideways scrolling, no script errors.\n"
            "Page address (for the browser tools): ADDRESS/index.html\n"
            "Screenshots (desktop 1440px, phone 390px):\n"
            "[image: " + (shots / "index-html-desktop.png").string() + "]\n"
            "[image: " + (shots / "index-html-phone.png").string() + "]");
  // The report only names the paths; these two lines make sure that the files were really written.
  EXPECT_TRUE(fs::is_regular_file(shots / "index-html-desktop.png"));
  EXPECT_TRUE(fs::is_regular_file(shots / "index-html-phone.png"));
}

TEST_F(CheckPageRoute, FailuresComeBackInTheFullForm) {
  const auto out = call(json{{"path", "nope.html"}});
  EXPECT_FALSE(out.ok);
  // A failure sets ok to false and starts its text with "error: ". It also lists the pages that
  // exist, so the model can correct its next call.
  EXPECT_EQ(out.text, "error: nope.html does not exist. Pages in this project: index.html");
}

// The whole way: the model's `check_page` call in the agent loop, the report
// as the tool result of the next request, and the two screenshots attached
// to that request as images.
class CheckPageInTheLoop : public testing::Test {
 protected:
  void SetUp() override {
    if (!pagecheck::find_browser()) GTEST_SKIP() << "no Chromium on this machine";
    fs::create_directories(temp_.path() / "profiles");
    pagecheck::set_profile_parent_for_tests({}, temp_.path() / "profiles");
    fs::copy(fs::path(TARNWICK_FIXTURES_DIR) / "pages" / "nav-bullets", temp_.path() / "ws",
             fs::copy_options::recursive);
    fake_llm::Script script;
    // Answers any request that no rule matches, so a loop that runs too long gets a plain text
    // reply and is then caught by the request count.
    script.default_reply.text = "Done.";
    llm_ = std::make_unique<fake_llm::FakeLlm>(std::move(script), fake_llm::Options{});
    // The server has to be started before the configuration is filled, because its base URL goes
    // into it.
    ASSERT_TRUE(llm_->start());
    Config cfg = config::default_config();
    cfg.provider.base_url = llm_->base_url() + "/v1";
    cfg.provider.model = "fake-model";
    // Images are switched on explicitly, since the test expects the screenshots as image parts and
    // not just as paths in the tool text.
    cfg.provider.images = "on";
    // Retries are set to 0 so that a failed request is not sent again, which would shift the
    // request indexes that the rules rely on.
    auto made = ::testsupport::make_core(cfg, temp_.path() / "data", temp_.path() / "ws", cfg.provider.base_url,
                                         [](provider::Provider& p) { p.max_retries = 0; });
    ASSERT_TRUE(made) << made.error().one_line();
    core_ = *made;
    core_->permission_mode = static_cast<std::uint8_t>(PermissionMode::turbo);
    auto s = db::create_session(core_->db, "t");
    ASSERT_TRUE(s) << s.error().one_line();
    sid_ = s->id;
  }
  void TearDown() override {
    // The pointer is still null when SetUp skipped the test before creating the server.
    if (llm_) llm_->stop();
    pagecheck::set_profile_parent_for_tests({}, std::nullopt);
  }

  testsupport::TempDir temp_;
  std::unique_ptr<fake_llm::FakeLlm> llm_;
  std::shared_ptr<CoreState> core_;
  std::string sid_;
  util::AbortFlag abort_;
};

TEST_F(CheckPageInTheLoop, TheModelGetsTheReportAtBothWidthsAndSeesBothScreenshots) {
  namespace fl = fake_llm;
  // Ties a reply to the position of a request: index 0 gets the tool call, index 1 the closing
  // text, and that text ends the loop.
  const auto at = [](std::size_t index, fl::Response response) {
    fl::Rule rule;
    rule.match.request_index = index;
    rule.response = std::move(response);
    return rule;
  };
  llm_->add_rule(at(0, fl::tool_response("check_page", R"({"look":true})")));
  llm_->add_rule(at(1, fl::text_response("The nav shows bullets.")));
  // The user message has to be stored before the loop starts, because the loop is given only the
  // session id and no message.
  ASSERT_TRUE(agent_loop::save_message(*core_, sid_, "user", {db::Part::text("check my page")}));
  agent_loop::TurnOptions opts;
  opts.system_prompt = "You are a test agent.";
  (void)agent_loop::agent_loop(*core_, sid_, opts, abort_);

  const auto requests = llm_->requests_to(fl::Endpoint::chat_completions);
  // Exactly two: one that brings the tool call and one that carries its result. The report and the
  // images are both read from the second.
  ASSERT_EQ(requests.size(), 2u);
  ASSERT_TRUE(requests[1].body_json);
  std::string tool_text;
  std::vector<std::string> images;
  for (const auto& m : (*requests[1].body_json)["messages"]) {
    // The report is a tool message with plain string content, while the screenshots come in a user
    // message whose content is a list of parts, hence the two type checks.
    if (m.value("role", "") == "tool" && m["content"].is_string()) tool_text = m["content"].get<std::string>();
    if (m.value("role", "") == "user" && m["content"].is_array())
      for (const auto& part : m["content"])
        if (part.value("type", "") == "image_url") images.push_back(part["image_url"].value("url", ""));
  }
  const std::string bullets =
      "the navigation list shows bullet points: give the nav <ul> list-style: none (and no default padding)";
  const fs::path shots = temp_.path() / "ws" / ".tarnwick" / "scratch" / "shots";
  // Only the beginning and the end of the report are compared; the lines between the problems and
  // the page address are left open.
  EXPECT_THAT(without_token(tool_text), ::testing::StartsWith("check_page index.html: 2 problems at 375px and 1440px:\n"
                                                              "1. [375px] " + bullets + "\n"
                                                              "2. [1440px] " + bullets + "\n"));
  EXPECT_THAT(without_token(tool_text),
              HasSubstr("\nPage address (for the browser tools): ADDRESS/index.html\n"
                        "Screenshots (desktop 1440px, phone 390px):\n"
                        "[image: " + (shots / "index-html-desktop.png").string() + "]\n"
                        "[image: " + (shots / "index-html-phone.png").string() + "]"));
  ASSERT_EQ(images.size(), 2u) << tool_text;
  // The pictures are sent inside the request as base64 PNG data, so the model's server needs no
  // access to the files.
  for (const auto& url : images) EXPECT_THAT(url, ::testing::StartsWith("data:image/png;base64,"));
}

}  // namespace
}  // namespace tarnwick::server::tool_exec
