// One agent turn over a real store and the fake model server: what it
// stores before the loop, the folder it hands the tools, and its errors.
#include <fstream>

#include <gtest/gtest.h>

#include "core/config.h"
#include "core/db.h"
#include "core/messages.h"
#include "core/sessions.h"
#include "engine/agent_turn.h"
#include "provider/provider.h"
#include "support/fake_llm.h"
#include "support/temp_dir.h"
#include "util/task.h"
#include "test_core.h"

namespace tarnwick::server {
namespace {

using fake_llm::Endpoint;

// Each test gets its own core over a fresh temporary folder, with the provider pointed at the fake
// server. The server starts first because its base URL goes into the core. A test adds the replies
// it wants, runs one turn and compares what `stored` reads back from the database.
class AgentTurnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(llm_.start());
    auto made = ::testsupport::make_core(config::default_config(), tmp_.path() / "data", tmp_.path() / "default", llm_.base_url() + "/v1");
    ASSERT_TRUE(made) << made.error().one_line();
    core_ = *made;
  }
  // Reduces each message to its role and its joined text parts, in the order the store loads them.
  // Parts of other kinds add nothing, so a message made only of those shows up with an empty text.
  std::vector<std::pair<std::string, std::string>> stored(const std::string& id) {
    std::vector<std::pair<std::string, std::string>> out;
    auto ms = db::load_messages(core_->db, id);
    EXPECT_TRUE(ms);
    for (const auto& m : *ms) {
      std::string text;
      for (const auto& p : m.parts)
        if (auto t = std::get_if<db::Part::Text>(&p.value)) text += t->text;
      out.emplace_back(m.role, text);
    }
    return out;
  }

  // The order of the members matters: the script must exist before the server built from it.
  // Destruction runs the other way, so this fixture lets go of the core and the server before the
  // folder is removed.
  testsupport::TempDir tmp_;
  fake_llm::Script script_;  // named, so the server is built from a complete value
  fake_llm::FakeLlm llm_{script_};
  std::shared_ptr<CoreState> core_;
};

TEST_F(AgentTurnTest, StoresRequestAndExtraThenWorksInTheSessionsProjectFolder) {
  const auto project = tmp_.path() / "proj";
  std::filesystem::create_directories(project);
  // The file exists in the project folder alone, so its name in a later request tells which folder
  // the tool listed.
  std::ofstream(project / "only_here.txt") << "x";
  auto p = db::ensure_project(core_->db, project);
  ASSERT_TRUE(p);
  db::set_current_project(core_->db, p->id);
  auto s = db::create_session(core_->db, "t");
  ASSERT_TRUE(s);
  // The first request gets a tool call and the one that carries the tool's result gets the closing
  // text, which makes two requests in all.
  llm_.add_rule({.response = fake_llm::tool_response("list", R"({"path":"."})")});
  llm_.add_rule({.response = fake_llm::text_response("There is one file.")});
  util::AbortFlag abort;
  const auto outcome = run::run_agent_turn(*core_, s->id, "what is here?", std::string("extra words"), abort);
  ASSERT_TRUE(outcome.is_final()) << (outcome.error() ? outcome.error()->one_line() : "aborted");
  EXPECT_EQ(*outcome.text(), "There is one file.");
  const auto ms = stored(s->id);
  // Only the first two messages are fixed here; the loop stores its own tool call and replies
  // after them.
  ASSERT_GE(ms.size(), 2u);
  EXPECT_EQ(ms[0], std::make_pair(std::string("user"), std::string("what is here?")));
  EXPECT_EQ(ms[1], std::make_pair(std::string("system"), std::string("extra words")));
  // The tool listed the project's folder, not the default workspace.
  const auto calls = llm_.requests_to(Endpoint::chat_completions);
  ASSERT_EQ(calls.size(), 2u);
  // The second request repeats the conversation with the tool's output in it, so the listing can
  // be read from its body.
  EXPECT_NE(calls[1].body.find("only_here.txt"), std::string::npos);
  // The composed prompt names the project folder.
  EXPECT_NE(calls[0].system().find(project.string()), std::string::npos);
}

TEST_F(AgentTurnTest, CustomCommandExpansionIsStoredAfterTheRequest) {
  // No project is set in this test, so the command file goes under the core's own workspace.
  std::filesystem::create_directories(core_->workspace / ".tarnwick" / "commands");
  std::ofstream(core_->workspace / ".tarnwick" / "commands" / "greet.md") << "Say hello to $ARGUMENTS.\n";
  auto s = db::create_session(core_->db, "t");
  ASSERT_TRUE(s);
  llm_.add_rule({.response = fake_llm::text_response("Hello Bob!")});
  util::AbortFlag abort;
  const auto outcome = run::run_turn(*core_, s->id, "/greet Bob", abort);
  ASSERT_TRUE(outcome.is_final());
  const auto ms = stored(s->id);
  ASSERT_GE(ms.size(), 2u);
  // The user message keeps the words as typed. The expansion, with "Bob" in place of $ARGUMENTS,
  // is a separate system message after it.
  EXPECT_EQ(ms[0].second, "/greet Bob");
  EXPECT_EQ(ms[1].first, "system");
  EXPECT_NE(ms[1].second.find("Say hello to Bob."), std::string::npos) << ms[1].second;
}

// No session has this id, so saving the request fails and the turn ends before the model is asked.
// The zero request count at the end confirms that.
TEST_F(AgentTurnTest, AFailedStoreEndsTheTurnWithItsContextAndScopesAreUndone) {
  util::AbortFlag abort;
  const auto outcome = scoped_run_turn("verify", *core_, "ses_missing", "check it", abort);
  ASSERT_TRUE(outcome.is_error());
  EXPECT_EQ(outcome.error()->message(), "saving the request and composing the system prompt");
  // The "verify" purpose was set for the length of the call; it must be gone after an error return
  // too, or later work on this thread would be counted under it.
  EXPECT_EQ(util::current_context().usage_purpose, "");
  EXPECT_EQ(llm_.requests_to(Endpoint::chat_completions).size(), 0u);
}

}  // namespace
}  // namespace tarnwick::server
