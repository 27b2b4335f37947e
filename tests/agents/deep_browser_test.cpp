// Deep mode's page checks with the real headless browser: each attempt's
// changed page is opened at both widths with the phrases quoted in the task,
// and the page's problems decide which attempt is kept.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../engine/test_core.h"
#include "../workspace/test_repo.h"
#include "agents/deep.h"
#include "core/config.h"
#include "core/sessions.h"
#include "deep_support.h"
#include "support/fake_llm.h"
#include "tools/pagecheck_browser.h"

namespace tarnwick::server::deep {
namespace {

namespace fl = fake_llm;
using testing::HasSubstr;

using namespace deep_test;

// The two attempts' pages differ in their heading alone, so the quoted phrase is what can tell
// them apart.
fl::Response write_page(const std::string& heading) {
  const std::string page =
      "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
      "content=\"width=device-width, initial-scale=1\"><title>Cafe Nord</title></head><body><h1>" +
      heading + "</h1><p>Open daily.</p></body></html>\n";
  return fl::tool_response("write", json{{"path", "site/index.html"}, {"content", page}}.dump());
}

TEST(DeepPages, ThePageThatShowsTheQuotedPhraseIsKept) {
  // The page check needs a real browser; without one the test is skipped and does not count as
  // failed.
  if (!pagecheck::find_browser()) GTEST_SKIP() << "no Chromium on this machine";
  testsupport::TestRepo repo("deep-pages");
  repo.init();
  repo.write("readme.txt", "a cafe\n");
  repo.commit();
  fl::Script script;
  fl::FakeLlm llm{script};
  // The first page lacks "Book a table" and the second has it as its heading. Both change one file
  // by one line, so size cannot decide between them.
  add_attempt(llm, kFirst, write_page("Welcome"), "made a page");
  add_attempt(llm, kSecond, write_page("Book a table"), "made the booking page");
  ASSERT_TRUE(llm.start());
  Config cfg = config::default_config();
  cfg.provider.base_url = llm.base_url() + "/v1";
  cfg.provider.model = "fake-model";
  cfg.agent.check_pages = true;
  auto core = ::testsupport::make_core(cfg, repo.tmp() / "data", repo.dir(), llm.base_url() + "/v1");
  ASSERT_TRUE(core) << core.error().one_line();
  auto session = db::create_session((*core)->db, "chat");
  ASSERT_TRUE(session);
  // Subscribed before the run, so that the notes counted at the end are received.
  auto events = (*core)->events.subscribe();

  util::AbortFlag abort;
  // The phrase has to stay in quotation marks inside the task, since the quoted text is what the
  // pages are searched for.
  auto report = run_deep(**core, session->id, "a cafe page that says \"Book a table\"", 2, abort);
  llm.stop();
  ASSERT_TRUE(report) << report.error().one_line();
  // The columns after the check are problems, files and lines. The number of problems is left
  // open, but it must not be zero.
  EXPECT_THAT(*report, testing::ContainsRegex("\\| 1 \\| site/index\\.html: [0-9]+ problem\\(s\\) \\| [1-9][0-9]* \\| 1 \\|"));
  EXPECT_THAT(*report, HasSubstr("| **2 ← kept** | passed: site/index.html looks right | 0 | 1 | 1 | "));
  std::size_t opened = 0;
  // A lagged receive means that some events were lost, not that the queue is empty, so the loop
  // goes on; any other failure ends it.
  for (;;) {
    auto r = events.try_recv();
    if (!r.ok() && !r.is_lagged()) break;
    if (r.ok())
      if (const auto* n = r.item->get<ev::Note>(); n && n->text.find("[verify] opening site/index.html in a browser at "
                                                                   "375px and 1440px…") != std::string::npos)
        ++opened;
  }
  // One opening note per attempt, which covers both widths.
  EXPECT_EQ(opened, 2u);
}

}  // namespace
}  // namespace tarnwick::server::deep
