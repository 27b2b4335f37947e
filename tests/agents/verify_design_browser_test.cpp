// The design review and the page checks with the real headless browser.
#include <gtest/gtest.h>

#include "agents/verify.h"
#include "provider/attachments.h"
#include "tools/file_tools.h"
#include "tools/pagecheck_browser.h"
#include "verify_support.h"

namespace tarnwick::server::verify {
namespace {

using namespace std::chrono_literals;

class DesignReview : public VerifyCore {
 protected:
  // The base is set up first, then the browser is looked for. A skip inside SetUp keeps the test
  // body from running, so a machine without a browser reports these tests as skipped and not as
  // failed.
  void SetUp() override {
    VerifyCore::SetUp();
    if (!pagecheck::find_browser()) GTEST_SKIP() << "no Chromium on this machine";
  }
  void write(const std::string& path, const std::string& text) {
    // A fatal failure here ends only this helper, not the test that called it.
    ASSERT_TRUE(tools::run_file_tool("write", {{"path", path}, {"content", text}}, ws(), {}));
  }
  util::AbortFlag abort_;
};

TEST_F(DesignReview, TwoScreenshotsOfTheChangedPageReachTheModel) {
  // Set before start(), like check_pages in the next test, so that the core is created with the
  // setting.
  cfg_.provider.images = "on";
  start();
  // One second of slack, so a page written right after this still counts as changed when file
  // times are coarser than the clock.
  const auto since = std::chrono::system_clock::now() - 1s;
  write("index.html", "<!doctype html><title>Cafe</title><h1>Cafe Nord</h1><p>Open daily</p>");
  llm_.add_rule({.response = fake_llm::text_response("Changed the type.\nSEEN\nCLEAR")});

  EXPECT_TRUE(design_review(*core_, session_, "build a page for Cafe Nord", nullptr, since, false,
                            new_extra_pass_budget(), abort_));
  EXPECT_TRUE(has_note("design review — screenshots of index.html at desktop and phone width…")) << all_notes();

  const auto reqs = llm_.requests_to(fake_llm::Endpoint::chat_completions);
  ASSERT_EQ(reqs.size(), 1u);
  const auto& messages = (*reqs[0].body_json)["messages"];
  const auto& last = messages.back();
  ASSERT_EQ(last["role"], "user");
  ASSERT_TRUE(last["content"].is_array()) << last.dump().substr(0, 400);
  std::size_t images = 0;
  std::string text;
  // The content is a list of mixed parts: images are counted and the text parts joined, so the
  // checks do not depend on how the text is split or where the images stand.
  for (const auto& part : last["content"]) {
    if (part["type"] == "image_url") {
      ++images;
      EXPECT_TRUE(part["image_url"]["url"].get<std::string>().starts_with("data:image/png;base64,"));
    }
    if (part["type"] == "text") text += part["text"].get<std::string>();
  }
  EXPECT_EQ(images, 2u);
  EXPECT_NE(text.find("Goal: build a page for Cafe Nord\nDesign brief: none given: choose a direction that fits this "
                      "business and say it"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("-desktop.png]"), std::string::npos);
  EXPECT_NE(text.find("-phone.png]"), std::string::npos);

  // Without a scratch folder the shots were the review's own, in the
  // private temp folder, and are gone after its turn.
  const auto users = user_texts();
  ASSERT_EQ(users.size(), 1u);
  // The stored user message still names the image files, which is how the test knows which paths
  // to look for.
  for (const auto& name : attachments::image_refs(users[0])) EXPECT_FALSE(std::filesystem::exists(name)) << name;
}

TEST_F(DesignReview, APageWithProblemsIsCountedAndReported) {
  cfg_.agent.check_pages = true;
  start();
  const auto since = std::chrono::system_clock::now() - 1s;
  write("index.html", "<!doctype html><title>T</title><h1>Hello</h1>");
  CheckPlan plan;
  plan.targets = plan_page_targets(ws(), since, false, true);
  // The quoted words become a text the page must show. The page says only "Hello", so at least
  // this one problem is certain; the browser checks may add more, hence the lower bound and the
  // count taken from the outcome itself.
  plan.expected = expected_texts("show \"Book a table\" on the page");
  ASSERT_EQ(plan.targets, std::vector<std::string>{"index.html"});
  auto out = run_checks(*core_, session_, plan, abort_);
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->checked);
  EXPECT_GE(out->problems, 1u);
  EXPECT_TRUE(has_note("[verify] opening index.html in a browser at 375px and 1440px…")) << all_notes();
  EXPECT_NE(out->report.find("Book a table"), std::string::npos) << out->report;
  EXPECT_EQ(out->summary(), fmt::format("index.html: {} problem(s)", out->problems));
}

}  // namespace
}  // namespace tarnwick::server::verify
