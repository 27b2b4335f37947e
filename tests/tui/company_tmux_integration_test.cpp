// `/company` typed into the whole terminal UI in a real terminal (tmux)
// against the fake model server: the progress lines and the summary reach
// the screen and the run ends.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "support/company_model.h"
#include "support/fake_llm.h"
#include "support/temp_dir.h"
#include "tmux_session.h"

namespace tarnwick::tui {
namespace {

using namespace std::chrono_literals;

TEST(TmuxCompany, TheCompanyCommandShowsItsProgressAndSummary) {
  if (!testsupport::TmuxSession::tmux_installed()) GTEST_SKIP() << "tmux is not installed";
  testsupport::TempDir dir{"tarnwick-company-tui"};
  fake_llm::Script script;
  fake_llm::FakeLlm llm{script};
  company_test::CompanyModel model;
  model.workers_write = false;  // nothing to approve
  llm.set_responder(model);
  ASSERT_TRUE(llm.start());
  testsupport::TmuxSession tmux(dir.path(), {.wait = 60s});
  tmux.start(llm.base_url());

  EXPECT_TRUE(tmux.shows("[boot] ")) << tmux.last();
  tmux.type_line("/company make a.txt");
  EXPECT_TRUE(tmux.shows("[company] staffing: make a.txt")) << tmux.last();
  EXPECT_TRUE(tmux.shows("[company] rework round 2: 1 order(s)")) << tmux.last();
  EXPECT_TRUE(tmux.shows("[company] QA: VERDICT: PASS")) << tmux.last();
  EXPECT_TRUE(tmux.shows("- [open] B: B is missing")) << tmux.last();

  tmux.stop();
  llm.stop();
}

}  // namespace
}  // namespace tarnwick::tui
