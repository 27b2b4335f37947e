// Company mode end to end: the built `tarnwick --headless "/company …"` in a
// small project against the fake model server.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "support/company_model.h"
#include "core/db.h"
#include "core/messages.h"
#include "core/sessions.h"
#include "run_program.h"
#include "support/fake_llm.h"
#include "support/temp_dir.h"

namespace tarnwick {
namespace {

using namespace company_test;

TEST(CompanyHeadless, TheCompanyCommandEndsWithTheStoredSummaryAndStatusZero) {
  testsupport::TempDir tmp;
  const auto project = tmp.path() / "project";
  std::filesystem::create_directories(project);
  std::ofstream(project / "README.md") << "a tiny project\n";

  fl::Script script;
  fl::FakeLlm llm{script};
  llm.set_responder(CompanyModel{});
  ASSERT_TRUE(llm.start());
  const auto env = testsupport::program_env(tmp.path(), llm.base_url());
  const auto o = testsupport::run_program({"--port", "0", "--headless", "--yes", "/company make a.txt"}, env, project);
  llm.stop();
  ASSERT_EQ(o.status, 0) << o.out << "\n--- stderr ---\n" << o.err;

  for (const char* line : {"[company] staffing: make a.txt\n", "[company] rework round 2: 1 order(s)\n",
                           "[company] QA: VERDICT: PASS\n", "- [approved] A: wrote A into a.txt\n",
                           "- [open] B: B is missing\n"})
    EXPECT_NE(o.out.find(line), std::string::npos) << line << "\n" << o.out;
  EXPECT_EQ(platform::read_file(project / "a.txt").value_or(""), "A\n");

  // The chat (the one session without a parent) holds the command and the summary.
  auto store = db::open_store(tmp.path() / "data" / "tarnwick");
  ASSERT_TRUE(store) << store.error().one_line();
  auto sessions = db::list_sessions(*store);
  ASSERT_TRUE(sessions);
  std::vector<std::string> roots;
  for (const auto& s : *sessions)
    if (!s.parent_id) roots.push_back(s.id);
  ASSERT_EQ(roots.size(), 1u);
  auto messages = db::load_messages(*store, roots.front());
  ASSERT_TRUE(messages);
  std::vector<std::pair<std::string, std::string>> texts;
  for (const auto& m : *messages) {
    std::string t;
    for (const auto& p : m.parts)
      if (const auto* x = std::get_if<db::Part::Text>(&p.value)) t += x->text;
    texts.emplace_back(m.role, t);
  }
  ASSERT_EQ(texts.size(), 2u) << o.out;
  EXPECT_EQ(texts[0], (std::pair<std::string, std::string>{"user", "/company make a.txt"}));
  EXPECT_EQ(texts[1].first, "assistant");
  EXPECT_TRUE(texts[1].second.starts_with("[company] results for: make a.txt\n[company] QA: VERDICT: PASS\n"))
      << texts[1].second;
  EXPECT_NE(texts[1].second.find("\nengineering — 990 tokens\n"), std::string::npos) << texts[1].second;
}

}  // namespace
}  // namespace tarnwick
