// The team planner call, the worker prompt and whole team runs against the
// fake model server and a real store.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../engine/core_reads.h"
#include "support/temp_dir.h"
#include "../engine/test_core.h"
#include "agents/team.h"
#include "core/config.h"
#include "core/db.h"
#include "core/messages.h"
#include "core/sessions.h"
#include "engine/events.h"
#include "engine/run.h"
#include "support/fake_llm.h"

namespace tarnwick::team {
namespace {

namespace fl = fake_llm;

// Each test gets its own fixture object with a fresh folder, fake server, store and chat session.
// The server is started before its base URL is read into the config and the core, so the calls
// under test end at the fake and not at a real provider.
class TeamCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_ / "ws");
    ASSERT_TRUE(llm_.start());
    Config cfg = config::default_config();
    cfg.provider.base_url = llm_.base_url() + "/v1";
    auto core = ::testsupport::make_core(cfg, dir_ / "data", dir_ / "ws", llm_.base_url() + "/v1");
    // A fatal failure in SetUp makes gtest skip the test body, so no test goes on to dereference
    // an empty core_.
    ASSERT_TRUE(core) << core.error().one_line();
    core_ = *core;
    auto s = db::create_session(core_->db, "chat");
    ASSERT_TRUE(s);
    session_ = s->id;
  }
  void TearDown() override { llm_.stop(); }
  std::vector<std::tuple<std::string, std::string>> booked() { return ::testsupport::usage_rows(*core_); }

  // Members are built in this order and destroyed in reverse: dir_ reads tmp_, llm_ is built on
  // script_, and core_ is let go before the server and the folder that holds its data. Moving dir_
  // or llm_ up would make it read a member that is not built yet.
  testsupport::TempDir tmp_{"tarnwick-team"};
  std::filesystem::path dir_ = tmp_.path();
  fl::Script script_;
  fl::FakeLlm llm_{script_};
  std::shared_ptr<CoreState> core_;
  std::string session_;
};

TEST_F(TeamCalls, AsksWithThePlannerPromptAndBooksUnderTeam) {
  fl::Rule rule;
  rule.match.system = std::string(kPlannerPrompt);
  // The reply is loose in two ways that must not cost the plan: words stand before the array, and
  // the second item has no instructions, which comes back as an empty string.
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

// An HTTP 400 leaves request_plan without a value, while a reply with no array in it still gives a
// plan: one subtask titled "task" whose instructions are the whole goal, here "g".
TEST_F(TeamCalls, ProviderErrorFailsAndAnUnreadableReplyDoesNot) {
  fl::Rule bad;
  bad.response = fl::status_response(400, R"({"error":{"message":"bad request"}})");
  llm_.add_rule(bad);
  util::AbortFlag abort;
  EXPECT_FALSE(request_plan(*core_, session_, "g", abort));

  // Added only after the failed call, so that call could meet no rule but the 400.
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
  // A usable plan is on offer for any number of requests, so the error below can only come from
  // the flag set before the call, not from a missing reply.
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
  // rfind with position 0 is a prefix test: the prompt has to begin with the worker head. The
  // file's leading blank line, indent and trailing newlines must be gone once its text stands
  // under the heading.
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
    // This points into *sessions, so that list has to outlive every use of child.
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

// Unlike request_plan, an aborted worker is not an error: run_worker succeeds with the text
// "aborted", and finished_worker turns that text into the failed status. Changing the word on one
// side alone would report a stopped worker as done.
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

namespace tarnwick::team {
namespace {

using namespace std::chrono_literals;

constexpr const char* kWorkerPrompt = "You are a focused worker agent in team mode.";

// What one team run sent on the bus for the chat's session.
struct TeamRun {
  std::string deltas;  // every assistant delta of the session, in order
  std::vector<ev::RunFinished> finished;
};

// Waits (up to 20 s) until `done` holds; whether it did.
bool wait_until(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // The condition is tested before the clock, so one that already holds gives true without a
  // sleep.
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class TeamRuns : public TeamCalls {
 protected:
  // The whole run of `goal` as the session's registered run; `during` runs
  // on the test's thread while the run's own thread works.
  TeamRun run(const std::string& goal, const std::function<void()>& during = {}) {
    // Subscribed before the run starts, since a later subscription could miss its opening lines.
    auto rx = core_->events.subscribe();
    // Registered here rather than on the runner's thread, so that `during` can find and abort the
    // run by its session id from the first moment.
    const util::AbortFlag flag = server::run::register_run(*core_, session_);
    // The lambda borrows goal and flag by reference, which holds because the thread is joined
    // before this function returns.
    std::thread runner([&] {
      server::run::RunGuard guard(core_, session_, flag);
      // The outcome is published while the run is still registered, and the release comes last;
      // the lookup after the join relies on that release.
      server::run::publish_run_outcome(*core_, session_, flag, run_team(core_, session_, goal, flag));
      server::run::release_run(guard);
    });
    if (during) during();
    // Once the runner has ended, its events are already queued, so the loop below can drain
    // without waiting and take an empty queue as the end.
    runner.join();
    EXPECT_FALSE(core_->runs.lookup(session_)) << "the run is released";
    TeamRun out;
    for (;;) {
      auto r = rx.try_recv();
      if (r.is_lagged()) continue;
      if (!r.ok() || !r.item) break;
      // Events of other sessions, such as a worker's child session, must not mix into the chat's
      // deltas.
      if (r.item->session_id() != session_) continue;
      if (const auto* d = r.item->get<ev::AssistantDelta>()) out.deltas += d->text;
      if (const auto* f = r.item->get<ev::RunFinished>()) out.finished.push_back(*f);
    }
    return out;
  }
  void plan_reply(const std::string& reply) {
    fl::Rule rule;
    rule.match.system = std::string(kPlannerPrompt);
    rule.response = fl::text_response(reply);
    rule.response.reply.usage = fl::Usage{7, 2, 0, 0};
    llm_.add_rule(rule);
  }
  void reviewer_reply(const std::string& reply) {
    fl::Rule rule;
    rule.match.system = std::string(kReviewerPrompt);
    rule.response = fl::text_response(reply);
    rule.response.reply.usage = fl::Usage{9, 3, 0, 0};
    llm_.add_rule(rule);
  }
  std::vector<fl::RequestRecord> requests_with(const std::string& system) const {
    std::vector<fl::RequestRecord> out;
    for (auto& r : llm_.requests())
      if (r.system().find(system) != std::string::npos) out.push_back(std::move(r));
    return out;
  }
  std::vector<db::Message> stored() {
    auto messages = db::load_messages(core_->db, session_);
    EXPECT_TRUE(messages);
    return messages ? *messages : std::vector<db::Message>{};
  }
  // The worker's child session titled `title` has stored a reply.
  bool child_replied(const std::string& title) {
    // A failed read counts as "not yet", so a caller that polls simply tries again.
    auto sessions = db::list_sessions(core_->db);
    if (!sessions) return false;
    for (const auto& s : *sessions) {
      if (s.parent_id != session_ || s.title != title) continue;
      auto messages = db::load_messages(core_->db, s.id);
      if (!messages) return false;
      for (const auto& m : *messages)
        if (m.role == "assistant") return true;
    }
    return false;
  }
};

TEST_F(TeamRuns, ThreeWorkersReportInPlanOrderEvenWhenTheLastEndsFirst) {
  const std::string goal = "ship the api";
  // The second and third items are the edge cases of the plan lines: the line break in "do\ntwo"
  // is shown as a space, and blank instructions are replaced by the title, giving "three — three".
  plan_reply(R"(Plan: [{"title":"one","instructions":"do one"},{"title":"two","instructions":"do\ntwo"},)"
             R"({"title":"three","instructions":" "}])");
  reviewer_reply("  VERDICT: PASS\n- all three done\n");
  // Stays false if the workers run one after another: the first would then wait out its 20 seconds
  // for a third that has not started.
  bool three_first = false;
  // Returning nullopt leaves a request to the rules, which is how the planner and the reviewer get
  // their replies; only worker requests are answered here.
  llm_.set_responder([&](const fl::RequestRecord& r) -> std::optional<fl::Response> {
    if (r.system().find(kWorkerPrompt) == std::string::npos) return std::nullopt;
    const std::string user = r.last_user();
    for (const char* title : {"one", "two", "three"}) {
      // The line break in the searched text marks the end of the title, so a title is matched
      // whole and not as the start of a longer one.
      if (user.find(fmt::format("Your subtask: {}\n", title)) == std::string::npos) continue;
      // The first worker answers only after the last one has finished.
      if (std::string(title) == "one") three_first = wait_until([&] { return child_replied("three"); });
      return fl::text_response(fmt::format("did {}", title));
    }
    return std::nullopt;
  });

  const TeamRun ran = run(goal);
  EXPECT_TRUE(three_first);
  const std::vector<WorkerReport> reports = {{"one", WorkerOutcome::Done, "did one"},
                                             {"two", WorkerOutcome::Done, "did two"},
                                             {"three", WorkerOutcome::Done, "did three"}};
  const std::string result = result_text(goal, "VERDICT: PASS\n- all three done", reports);
  // The reviewer's progress line shows only the first line of the verdict, while the result text
  // that follows carries all of it, trimmed.
  EXPECT_EQ(ran.deltas,
            "[team] decomposing goal: ship the api\n"
            "[team] plan: 3 subtask(s)\n"
            "  1. one — do one\n"
            "  2. two — do two\n"
            "  3. three — three\n"
            "[team] worker 1 (one) done\n"
            "[team] worker 2 (two) done\n"
            "[team] worker 3 (three) done\n"
            "[team] reviewer: VERDICT: PASS\n" +
                result);
  ASSERT_EQ(ran.finished.size(), 1u);
  // The closing message is the last line of the result text, hence the third worker's line.
  EXPECT_EQ(ran.finished[0], (ev::RunFinished{session_, true, "- [done] three: did three"}));

  // The chat keeps the command and the result; each worker its own child session.
  const auto messages = stored();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].role, "user");
  EXPECT_EQ(messages[0].parts, (std::vector<db::Part>{db::Part::text("/team ship the api")}));
  EXPECT_EQ(messages[1].role, "assistant");
  EXPECT_EQ(messages[1].parts, (std::vector<db::Part>{db::Part::text(result)}));
  for (const char* title : {"one", "two", "three"}) EXPECT_TRUE(child_replied(title)) << title;

  // The reviewer saw the reports in plan order; planner and reviewer are booked under "team".
  const auto reviewer = requests_with(std::string(kReviewerPrompt));
  ASSERT_EQ(reviewer.size(), 1u);
  EXPECT_EQ(reviewer[0].last_user(), reviewer_user_text(goal, reports));
  std::size_t team_rows = 0;
  for (const auto& [purpose, session] : booked()) {
    if (purpose != "team") continue;
    ++team_rows;
    EXPECT_EQ(session, session_);
  }
  EXPECT_EQ(team_rows, 2u);
}

TEST_F(TeamRuns, PlanModeRefusesBeforeAnythingIsStoredOrAsked) {
  plan_reply(R"([{"title":"a","instructions":"b"}])");
  // The false puts the session in plan mode. The planner rule above would answer a request, so the
  // empty request list shows that the refusal came before the planner call.
  server::set_session_mode(*core_, session_, false);
  const TeamRun ran = run("g");
  EXPECT_EQ(ran.deltas, "");
  ASSERT_EQ(ran.finished.size(), 1u);
  EXPECT_EQ(ran.finished[0], (ev::RunFinished{session_, false,
                                              "team failed: /team is not available in plan mode: team workers can "
                                              "edit files. Switch with /build first."}));
  EXPECT_TRUE(stored().empty());
  EXPECT_TRUE(llm_.requests().empty());
}

TEST_F(TeamRuns, AnAbortDuringTheWorkersSkipsTheReviewerAndStillStoresTheResult) {
  const std::string goal = "ship it";
  plan_reply(R"([{"title":"a","instructions":"do a"},{"title":"b","instructions":"do b"}])");
  reviewer_reply("VERDICT: PASS");
  fl::Rule slow;
  slow.match.system = kWorkerPrompt;
  slow.response = fl::text_response("too late");
  // Far longer than the 20 seconds wait_until allows, so no worker can have its answer before the
  // abort comes.
  slow.response.head_delay = fl::Millis(60000);
  slow.times = fl::Rule::forever;
  llm_.add_rule(slow);

  const TeamRun ran = run(goal, [&] {
    // Waiting for both requests puts both workers in the middle of a call; an earlier abort could
    // stop one before it had asked.
    EXPECT_TRUE(wait_until([&] { return requests_with(kWorkerPrompt).size() == 2; }));
    EXPECT_TRUE(server::run::abort_run(*core_, session_));
  });

  EXPECT_TRUE(requests_with(std::string(kReviewerPrompt)).empty());
  const std::vector<WorkerReport> reports = {{"a", WorkerOutcome::Aborted, "stopped before it finished"},
                                             {"b", WorkerOutcome::Aborted, "stopped before it finished"}};
  const std::string result = result_text(goal, kSkippedVerdict, reports);
  EXPECT_TRUE(ran.deltas.ends_with("[team] worker 1 (a) failed: aborted\n"
                                   "[team] worker 2 (b) failed: aborted\n"
                                   "[team] reviewer: skipped: the run was aborted\n" +
                                   result))
      << ran.deltas;
  const auto messages = stored();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1].parts, (std::vector<db::Part>{db::Part::text(result)}));
  ASSERT_EQ(ran.finished.size(), 1u);
  // An aborted team run still finishes with true, because it produced and stored a result; the
  // abort is told in the worker's line instead. The refusal in plan mode, which has no result,
  // finishes with false.
  EXPECT_EQ(ran.finished[0], (ev::RunFinished{session_, true, "- [aborted] b: stopped before it finished"}));
}

}  // namespace
}  // namespace tarnwick::team
