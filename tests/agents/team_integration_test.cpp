// The team planner call and worker prompt against the fake model server and a real store.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../engine/test_core.h"
#include "agents/team.h"
#include "core/config.h"
#include "core/db.h"
#include "core/messages.h"
#include "core/sessions.h"
#include "support/fake_llm.h"

namespace tarnwick::team {
namespace {

namespace fl = fake_llm;

class TeamCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    static int counter = 0;
    dir_ = std::filesystem::temp_directory_path() / fmt::format("tarnwick-team-{}-{}", ::getpid(), counter++);
    std::filesystem::create_directories(dir_ / "ws");
    ASSERT_TRUE(llm_.start());
    Config cfg = config::default_config();
    cfg.provider.base_url = llm_.base_url() + "/v1";
    auto core = ::testsupport::make_core(cfg, dir_ / "data", dir_ / "ws", llm_.base_url() + "/v1");
    ASSERT_TRUE(core) << core.error().one_line();
    core_ = *core;
    auto s = db::create_session(core_->db, "chat");
    ASSERT_TRUE(s);
    session_ = s->id;
  }
  void TearDown() override {
    llm_.stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::vector<std::tuple<std::string, std::string>> booked() {
    std::vector<std::tuple<std::string, std::string>> out;
    auto g = db::lock_connection(core_->db);
    SQLite::Statement st(g.get(), "SELECT purpose, session_id FROM usage_log ORDER BY id");
    while (st.executeStep()) out.emplace_back(st.getColumn(0).getString(), st.getColumn(1).getString());
    return out;
  }

  std::filesystem::path dir_;
  fl::Script script_;
  fl::FakeLlm llm_{script_};
  std::shared_ptr<CoreState> core_;
  std::string session_;
};

TEST_F(TeamCalls, AsksWithThePlannerPromptAndBooksUnderTeam) {
  fl::Rule rule;
  rule.match.system = std::string(kPlannerPrompt);
  rule.response = fl::text_response(R"(Sure: [{"title":"api","instructions":"add it"},{"title":"docs"}])");
  rule.response.reply.usage = fl::Usage{5, 1, 0, 0};
  llm_.add_rule(rule);
  util::AbortFlag abort;
  auto plan = request_plan(*core_, session_, "ship the api", abort);
  ASSERT_TRUE(plan) << plan.error().one_line();
  EXPECT_EQ(*plan, (std::vector<Subtask>{{"api", "add it"}, {"docs", ""}}));
  const auto reqs = llm_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_NE(reqs[0].body_json->at("messages").dump().find("ship the api"), std::string::npos);
  EXPECT_EQ(booked(), (std::vector<std::tuple<std::string, std::string>>{{"team", session_}}));
}

TEST_F(TeamCalls, ProviderErrorFailsAndAnUnreadableReplyDoesNot) {
  fl::Rule bad;
  bad.response = fl::status_response(400, R"({"error":{"message":"bad request"}})");
  llm_.add_rule(bad);
  util::AbortFlag abort;
  EXPECT_FALSE(request_plan(*core_, session_, "g", abort));

  fl::Rule prose;
  prose.response = fl::text_response("I would rather not.");
  llm_.add_rule(prose);
  auto plan = request_plan(*core_, session_, "g", abort);
  ASSERT_TRUE(plan) << plan.error().one_line();
  EXPECT_EQ(*plan, (std::vector<Subtask>{{"task", "g"}}));
}

TEST_F(TeamCalls, AbortedRunGivesAborted) {
  fl::Rule rule;
  rule.response = fl::text_response(R"([{"title":"a","instructions":"b"}])");
  rule.times = fl::Rule::forever;
  llm_.add_rule(rule);
  util::AbortFlag abort;
  abort.abort();
  auto plan = request_plan(*core_, session_, "g", abort);
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().message(), "aborted");
}

}  // namespace
}  // namespace tarnwick::team

namespace tarnwick::team {
namespace {

TEST_F(TeamCalls, WorkerPromptCarriesTheProjectInstructions) {
  std::ofstream(dir_ / "ws" / "AGENTS.md") << "\n  Run make check before you finish.\n\n";
  const std::string prompt = worker_system_prompt(*core_, session_, dir_ / "ws");
  EXPECT_EQ(prompt.rfind(worker_prompt_head((dir_ / "ws").string()), 0), 0u) << prompt;
  EXPECT_NE(prompt.find("\n\n## Project instructions (AGENTS.md)\n\nRun make check before you finish."), std::string::npos)
      << prompt;
}

}  // namespace
}  // namespace tarnwick::team

namespace tarnwick::team {
namespace {

TEST_F(TeamCalls, WorkerRunsInAChildSessionWithItsBrief) {
  fl::Rule rule;
  rule.match.system = "You are a focused worker agent in team mode.";
  rule.response = fl::text_response("added the endpoint");
  llm_.add_rule(rule);
  util::AbortFlag abort;
  auto out = run_worker(*core_, session_, {"api", "add it"}, "ship the api", abort);
  ASSERT_TRUE(out) << out.error().one_line();
  EXPECT_EQ(*out, "added the endpoint");

  auto sessions = db::list_sessions(core_->db);
  ASSERT_TRUE(sessions);
  const db::Session* child = nullptr;
  for (const auto& s : *sessions) {
    if (s.parent_id == session_) child = &s;
  }
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(child->title, "api");
  auto messages = db::load_messages(core_->db, child->id);
  ASSERT_TRUE(messages);
  ASSERT_GE(messages->size(), 2u);
  EXPECT_EQ((*messages)[0].role, "user");
  EXPECT_EQ((*messages)[0].parts, (std::vector<db::Part>{db::Part::text("Overall goal: ship the api\n\nYour subtask: api\nadd it")}));
}

TEST_F(TeamCalls, AbortedWorkerGivesAborted) {
  util::AbortFlag abort;
  abort.abort();
  auto out = run_worker(*core_, session_, {"api", "add it"}, "ship the api", abort);
  ASSERT_TRUE(out) << out.error().one_line();
  EXPECT_EQ(*out, "aborted");
  EXPECT_EQ(finished_worker("api", *out).status, "failed: aborted");
}

}  // namespace
}  // namespace tarnwick::team
