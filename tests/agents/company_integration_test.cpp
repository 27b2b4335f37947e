// Company mode against the fake model over a real store and real sub-agents:
// the `/company` task and the run pipeline's hand-off of a large build, with
// waves, reviews, two rework rounds, QA and the stored summary.
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../engine/core_reads.h"
#include "../engine/test_core.h"
#include "agents_support.h"
#include "agents/company.h"
#include "agents/registry.h"
#include "agents/startup.h"
#include "support/company_model.h"
#include "core/config.h"
#include "core/messages.h"
#include "core/sessions.h"
#include "engine/pipeline.h"
#include "engine/run.h"
#include "support/fake_llm.h"
#include "support/temp_dir.h"
#include "tools/permissions.h"

namespace tarnwick::company {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace company_test;
using testsupport::TempDir;

// Runs company mode on a real core, store and agent registry in a temporary directory, with the
// fake model answering for every role. A test calls start() first, which brings up the model, the
// core, the agents and one chat session. It then launches a run, either with start_company() or
// through the pipeline's start_run, and blocks in wait_finished(). Events from the core collect in
// `seen_`, from which the text and note helpers read, while other checks look at the stored
// messages, the agent entries and the requests the model received. TearDown stops the agents
// before the model.
class Company : public ::testing::Test {
 protected:
  // The model has to be running before the config is filled in, because its address goes into the
  // config. The tests start no run until this has returned.
  void start(CompanyModel model, const std::function<void(Config&)>& tweak = {}) {
    llm_.set_responder(model);
    ASSERT_TRUE(llm_.start());
    Config cfg = config::default_config();
    cfg.provider.base_url = llm_.base_url() + "/v1";
    cfg.decision.enabled = false;
    // The tweak runs after the defaults above, so it can override them, and before the core is
    // built from the config. The model is already up, so a tweak may also read its address, as the
    // hand-off tests do.
    if (tweak) tweak(cfg);
    auto core = ::testsupport::make_core(cfg, dir_ / "data", ws(), llm_.base_url() + "/v1");
    ASSERT_TRUE(core) << core.error().one_line();
    core_ = *core;
    core_->permissions = permissions::compile_policy(core_->config.permissions);
    core_->permission_mode = static_cast<std::uint8_t>(PermissionMode::turbo);
    subagent::commit_project(ws());
    // commit_project returns nothing and reports a git problem as a test failure, so this check is
    // what stops the setup after one.
    ASSERT_FALSE(HasFailure());

    subagent::AgentSettings settings;
    // The directory lies inside the test's own, so agent roles set up on the machine do not play a
    // part.
    settings.user_roles_dir = dir_ / "user-agents";
    settings.stop_grace = 2s;
    // One hooks object goes through both installers and then to the pipeline, which therefore has
    // to be installed last.
    server::run::PipelineHooks hooks;
    agents_ = subagent::install_subagents(core_, hooks, settings);
    install_company(agents_, hooks);
    server::run::install_pipeline(core_, hooks);
    auto s = db::create_session(core_->db, "chat");
    ASSERT_TRUE(s);
    session_ = s->id;
    // The receiver is in place before any test starts a run, so the first progress lines of the
    // run are not missed.
    events_.emplace(core_->events.subscribe());
  }
  // The framework calls this after a failed assertion too, so replies held back by a test that
  // ended early are still let go.
  void TearDown() override { subagent::stop_agents_then_model(agents_, llm_); }

  fs::path ws() const { return dir_ / "ws"; }

  bool worker_asked() { return asked_by(kWorker); }
  // Waits until a request with this system text reached the model.
  bool asked_by(const char* system) {
    // The requests arrive on other threads, so they are polled every 5 ms. They are looked at
    // before the clock, so a request that is already there counts at once. After 30 seconds the
    // answer is false and the test's ASSERT_TRUE ends it.
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (asked(system).empty()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  // The `/company` starter's body on a task of its own.
  void start_company(const std::string& goal) {
    // The lambda holds copies of the core pointer, the session id and the goal, because it runs on
    // another task after this function has returned and `goal` is just a reference to the caller's
    // string.
    server::run::spawn_run(core_, session_, "company test",
                           [core = core_, id = session_, goal](const util::AbortFlag& flag) -> std::optional<RunOutcome> {
                             return company_task(core, id, goal, flag);
                           });
  }

  // Takes what is already queued without waiting and stops at the first receive that yields
  // nothing.
  void drain() {
    for (auto r = events_->try_recv(); r.ok(); r = events_->try_recv()) seen_.push_back(*r.item);
  }
  // The session's run_finished event.
  std::optional<ev::RunFinished> wait_finished(std::chrono::seconds limit = 60s) {
    // The deadline is fixed once for the whole wait, so a steady flow of other events cannot
    // stretch it.
    const auto until = util::deadline_after(limit);
    for (;;) {
      // The events already seen are searched before waiting for more, so a finish that drain()
      // picked up earlier is still found. A second call returns the same first finish, not a later
      // one.
      for (const auto& e : seen_)
        if (const auto* f = e.get<ev::RunFinished>(); f && f->session_id == session_) return *f;
      auto r = events_->recv(until);
      // Both a timeout and a closed channel end up here, and the callers treat an empty result as
      // a failed test.
      if (!r.ok()) return std::nullopt;
      seen_.push_back(*r.item);
    }
  }
  // Everything sent to the session as assistant text, in order.
  std::string assistant_text() {
    // Events may have queued up since the last wait, so they are fetched before the text is put
    // together.
    drain();
    std::string out;
    for (const auto& e : seen_)
      if (const auto* d = e.get<ev::AssistantDelta>(); d && d->session_id == session_) out += d->text;
    return out;
  }
  std::vector<std::string> notes() {
    drain();
    std::vector<std::string> out;
    for (const auto& e : seen_)
      if (const auto* n = e.get<ev::Note>(); n && n->session_id == session_) out.push_back(n->text);
    return out;
  }
  // The session's stored messages as (role, text).
  std::vector<std::pair<std::string, std::string>> stored() {
    std::vector<std::pair<std::string, std::string>> out;
    auto messages = db::load_messages(core_->db, session_);
    EXPECT_TRUE(messages);
    // EXPECT_TRUE records a failure but does not leave the function, so this check keeps a failed
    // load from being dereferenced below.
    if (!messages) return out;
    for (const auto& m : *messages) {
      std::string t;
      for (const auto& p : m.parts)
        if (const auto* x = std::get_if<db::Part::Text>(&p.value)) t += x->text;
      out.emplace_back(m.role, t);
    }
    return out;
  }
  // Each row pairs the label a call was booked under with its session id, as in ("company",
  // session_) for the CEO's call.
  std::vector<std::tuple<std::string, std::string>> booked_for_session() {
    return ::testsupport::usage_rows(*core_, session_);
  }
  // The chat requests whose last user message holds `needle`, by system text.
  std::vector<fl::RequestRecord> asked(const char* system, const char* needle = "") {
    std::vector<fl::RequestRecord> out;
    // The fake's own order is kept, and each copied record still carries its index, so tests can
    // compare when two requests arrived. Role probes are left out because they belong to no
    // department's work.
    for (auto& r : llm_.requests_to(fl::Endpoint::chat_completions))
      if (!r.role_probe && has(r.system(), system) && has(r.last_user(), needle)) out.push_back(r);
    return out;
  }

  // Members are destroyed in reverse order, so the directory declared first goes last, after the
  // core and the model that use it.
  TempDir dir_;
  // Has to stay above `llm_`, which is constructed from it.
  fl::Script script_;
  fl::FakeLlm llm_{script_};
  std::shared_ptr<CoreState> core_;
  std::shared_ptr<subagent::AgentRegistry> agents_;
  // The id of the root chat session, set by start(). The event, note and message helpers filter by
  // it, which keeps the agents' own sessions out.
  std::string session_;
  // Optional because there is nothing to subscribe to until start() has built the core.
  std::optional<util::BroadcastReceiver<ServerEvent>> events_;
  // Every event received so far, in order of arrival. Both wait_finished() and drain() append
  // here, so an event taken by one is still visible to the other.
  std::vector<ServerEvent> seen_;
};

// The lines every full run of the model above sends, in this order.
const char* const kProgress[] = {
    "[company] staffing: make a.txt\n",
    "[company] departments: product, engineering, qa\n",
    "[company] product director done\n",
    "[company] engineering director done\n",
    "[company] plan: 2 work order(s)\n  1. [engineering] A — a.txt\n  2. [engineering] B — ./A.TXT (after the order "
    "that shares its file)\n",
    "[company] worker 1 (A) done\n",
    "[company] worker 2 (B) done\n",
    "[company] engineering director reviewed 2 order(s): 1 sent back\n",
    "[company] rework round 1: 1 order(s)\n",
    "[company] worker 2 (B) done\n",
    "[company] engineering director reviewed 1 order(s): 1 sent back\n",
    "[company] rework round 2: 1 order(s)\n",
    "[company] worker 2 (B) done\n",
    "[company] engineering director reviewed 1 order(s): 1 sent back\n",
    "[company] QA is checking the result\n",
};

// Each search starts where the last match ended, so a repeated line needs as many occurrences as
// the list has: "worker 2 (B) done" must appear three times, once for the first try and once per
// rework. Other text may stand between the lines.
void expect_full_run(const std::string& text) {
  std::size_t at = 0;
  for (const char* line : kProgress) {
    const auto found = text.find(line, at);
    ASSERT_NE(found, std::string::npos) << "missing, in order: " << line << "\n--- text ---\n" << text;
    at = found + std::string_view(line).size();
  }
}

// The summary with its seconds replaced by "Ns".
std::string summary_of(const std::string& text) {
  // The result runs from the heading to the end of the text, so anything sent after the summary
  // also breaks a comparison with kSummary. Without a heading it is empty.
  const auto at = text.find("[company] results for: ");
  if (at == std::string::npos) return {};
  // Just the seconds are replaced: "1 open, 3s" becomes "1 open, Ns", while the counts before them
  // stay and are compared.
  return std::regex_replace(text.substr(at), std::regex("open, [0-9]+s\n"), "open, Ns\n");
}

// Per department: product 1 call; engineering 4 director calls (plan, three
// reviews) and 5 worker calls (A: write, report; B: report, two reworks);
// qa 1 call. 110 tokens each.
constexpr const char* kSummary =
    "[company] results for: make a.txt\n"
    "[company] QA: VERDICT: PASS\n"
    "[company] 2 work order(s), 1 open, Ns\n"
    "\nproduct — 110 tokens\n"
    "\nengineering — 990 tokens\n"
    "- [approved] A: wrote A into a.txt\n"
    "- [open] B: B is missing\n"
    "\nqa — 110 tokens\n"
    "\nQA notes:\n- a.txt:1 holds A\n- nothing else broke\n";

class CompanyIsolation : public Company, public ::testing::WithParamInterface<bool> {};

// Runs once per isolation setting with the same expectations, so progress, summary and stored
// messages must not depend on where the workers edit.
TEST_P(CompanyIsolation, TheCompanyCommandRunsWavesReworkTwiceQaAndStoresTheSummary) {
  start(CompanyModel{}, [](Config& cfg) { cfg.agent.isolate_workers = GetParam(); });
  start_company("make a.txt");
  const auto finished = wait_finished();
  ASSERT_TRUE(finished);
  EXPECT_TRUE(finished->ok) << finished->message.value_or("");
  // The finish message is the summary's second line, the QA verdict. B staying open does not make
  // the run fail.
  EXPECT_EQ(finished->message, "[company] QA: VERDICT: PASS");

  const std::string text = assistant_text();
  expect_full_run(text);
  EXPECT_EQ(summary_of(text), kSummary);

  // The workers' change is in the workspace, isolated workers or not.
  std::ifstream in(ws() / "a.txt");
  std::stringstream got;
  got << in.rdbuf();
  EXPECT_EQ(got.str(), "A\n");

  // B ran after A had reported (they share the file).
  const auto a = asked(kWorker, "Your work order: A");
  const auto b = asked(kWorker, "Your work order: B");
  // A needs two calls, one to write the file and one to report. The order check below relies on
  // the last of them being the report.
  ASSERT_EQ(a.size(), 2u);
  ASSERT_FALSE(b.empty());
  EXPECT_GT(b.front().index, a.back().index);
  // Its task names its files and the acceptance list; the rework carries the notes.
  EXPECT_TRUE(has(b.front().last_user(), "Your files (change only these; other workers own the rest): ./A.TXT"));
  EXPECT_TRUE(has(b.front().last_user(), "## The whole task is done when\n\n1. a.txt holds A"));
  // Two matches, one per rework round, and both carry the director's notes word for word.
  EXPECT_EQ(asked(kWorker, "sent it back:\n\nB is missing\n\nFix it").size(), 2u);
  EXPECT_EQ(asked(kQa).size(), 1u);
  EXPECT_TRUE(has(asked(kQa).front().last_user(), "\n- [approved] A (engineering) — files: a.txt"));
  EXPECT_TRUE(has(asked(kQa).front().last_user(), "\n- [open] B (engineering) — files: ./A.TXT"));

  // The session holds the command and the summary; the CEO's call is the one
  // booked in the session, under "company".
  const auto messages = stored();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0], (std::pair<std::string, std::string>{"user", "/company make a.txt"}));
  EXPECT_EQ(messages[1].first, "assistant");
  EXPECT_EQ(summary_of(messages[1].second), kSummary);
  EXPECT_EQ(booked_for_session(), (std::vector<std::tuple<std::string, std::string>>{{"company", session_}}));

  // Directors and workers are children of the session, named by department.
  std::vector<std::string> names;
  agents_->with([&](subagent::AgentRegistry::Entries& entries) {
    for (const auto& [id, e] : entries) {
      EXPECT_EQ(e.parent_id, session_);
      EXPECT_FALSE(e.background);
      names.push_back(e.role.name);
    }
    return 0;
  });
  // Five entries cover the whole run although B was worked on three times and the engineering
  // director was called four times, so a rework or a review goes back to an agent that already
  // exists.
  EXPECT_EQ(names, (std::vector<std::string>{"product-director", "engineering-director", "engineering-worker",
                                             "engineering-worker", "qa-director"}));
}

// The generator yields false and true, and the names replace the plain index at the end of each
// test's name.
INSTANTIATE_TEST_SUITE_P(Workers, CompanyIsolation, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "isolate_workers" : "shared"; });

// The CEO's reply has a word before the JSON and lists a department although it declines, so the
// test also shows that the object is found inside prose and that "company": false outweighs the
// list.
TEST_F(Company, NoCompanyNeededRunsTheGoalAsANormalMessage) {
  CompanyModel model;
  model.ceo = R"(Easy: {"company": false, "departments": ["engineering"], "why": "a one-line fix"})";
  start(model);
  start_company("fix the typo");
  const auto finished = wait_finished();
  ASSERT_TRUE(finished);
  EXPECT_TRUE(finished->ok) << finished->message.value_or("");
  const std::string text = assistant_text();
  EXPECT_TRUE(text.starts_with("[company] staffing: fix the typo\n[company] one agent is enough for this (a one-line "
                               "fix): running it as a normal message\n"))
      << text;
  EXPECT_TRUE(has(text, "answered as one agent")) << text;
  EXPECT_TRUE(asked(kProduct).empty());
  // The goal ran as the session's own message; "/company …" was never stored.
  const auto messages = stored();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.front(), (std::pair<std::string, std::string>{"user", "fix the typo"}));
  // The CEO was asked before the normal turn began, so its booking is the first row. The turn's
  // own calls may follow it.
  EXPECT_EQ(std::get<0>(booked_for_session().front()), "company");
}

// The first planning reply holds no orders, and the repeated request gets them. From there the run
// must look exactly like one that was planned at the first try.
TEST_F(Company, APlannerWithoutOrdersIsAskedOnceMore) {
  CompanyModel model;
  model.planner = CompanyModel::Planner::when_asked_again;
  start(model);
  start_company("make a.txt");
  const auto finished = wait_finished();
  ASSERT_TRUE(finished);
  EXPECT_TRUE(finished->ok) << finished->message.value_or("");
  expect_full_run(assistant_text());
  EXPECT_EQ(asked(kEngineering, "Reply ONLY with a JSON array of 1-6 work orders").size(), 2u);  // task, then again
}

// When the second request brings no orders either, the company makes one itself, titled "task",
// with the goal as its instructions.
TEST_F(Company, NoOrdersAtAllGiveOneOrderForTheWholeGoal) {
  CompanyModel model;
  model.planner = CompanyModel::Planner::never;
  start(model);
  start_company("make a.txt");
  const auto finished = wait_finished();
  ASSERT_TRUE(finished);
  EXPECT_TRUE(finished->ok) << finished->message.value_or("");
  const std::string text = assistant_text();
  EXPECT_TRUE(has(text, "[company] engineering director gave no work orders\n[company] plan: 1 work order(s)\n  1. "
                        "[engineering] task\n[company] worker 1 (task) done\n"))
      << text;
  // The review names A and B: neither title nor count fits the one order.
  EXPECT_TRUE(has(text, "[company] engineering director reviewed 1 order(s): 0 sent back\n")) << text;
  // An order that got no matching verdict is not counted as open, so the summary shows 0 open
  // beside a line marked "not reviewed".
  EXPECT_TRUE(has(summary_of(text), "[company] 1 work order(s), 0 open, Ns\n")) << text;
  EXPECT_TRUE(has(summary_of(text), "\n- [not reviewed] task: appended B\n")) << text;
  const auto workers = asked(kWorker);
  // A single worker request shows that a missing verdict does not lead to a rework.
  ASSERT_EQ(workers.size(), 1u);
  EXPECT_TRUE(has(workers[0].last_user(), "Your work order: task\n\nmake a.txt")) << workers[0].last_user();
}

TEST_F(Company, PlanModeRefusesAndStartsNothing) {
  start(CompanyModel{});
  // Passing false puts the session in plan mode. It needs the session that start() created and has
  // to come before the command.
  server::set_session_mode(*core_, session_, false);
  start_company("make a.txt");
  const auto finished = wait_finished();
  ASSERT_TRUE(finished);
  EXPECT_FALSE(finished->ok);
  EXPECT_EQ(finished->message,
            "company failed: /company is not available in plan mode: workers can edit files. Switch with /build first.");
  // The refusal comes before the CEO is asked and before the command is stored, so neither the
  // model nor the session shows a trace of it.
  EXPECT_TRUE(asked("").empty());
  EXPECT_TRUE(stored().empty());
}

TEST_F(Company, AnAbortDuringTheAdvisersStartsNoPlanner) {
  CompanyModel model;
  model.hold_advisers = true;
  start(model);
  start_company("make a.txt");
  // The abort has to hit a call in progress. Waiting for the product director's request, whose
  // reply is held back, makes sure of that.
  ASSERT_TRUE(asked_by(kProduct));
  ASSERT_TRUE(server::run::abort_run(*core_, session_));
  const auto finished = wait_finished();
  ASSERT_TRUE(finished);
  EXPECT_EQ(finished->message, "company failed: stopped");
  EXPECT_TRUE(has(assistant_text(), "[company] product director failed: aborted\n")) << assistant_text();
  // The stop is noticed between the phases: the adviser's failure is reported, but planning does
  // not go on without its result.
  EXPECT_TRUE(asked(kEngineering).empty());
  const auto names = agents_->with([](subagent::AgentRegistry::Entries& entries) { return entries.size(); });
  EXPECT_EQ(names, 1u);  // the product director only
}

TEST_F(Company, AnAbortDuringTheWorkersFailsTheCommandWithStopped) {
  CompanyModel model;
  model.hold_workers = true;
  start(model);
  start_company("make a.txt");
  ASSERT_TRUE(worker_asked());
  ASSERT_TRUE(server::run::abort_run(*core_, session_));
  const auto finished = wait_finished();
  ASSERT_TRUE(finished);
  EXPECT_FALSE(finished->ok);
  EXPECT_EQ(finished->message, "company failed: stopped");
  EXPECT_TRUE(asked(kQa).empty());
  // The engineering director has already been asked for the plan by now, so the check looks for
  // the phrase of the review request instead of for any call.
  EXPECT_TRUE(asked(kEngineering, "Your workers reported").empty());
}

// The run pipeline hands a large build of a root session to the company.
class CompanyHandOff : public Company {
 protected:
  void start_with_decision(CompanyModel model) {
    // Uses the tweak to switch on the decision step that start() turns off by default, with the
    // fake model answering it.
    start(model, [this](Config& cfg) {
      cfg.decision.enabled = true;
      cfg.decision.base_url = llm_.base_url();
      cfg.decision.model = "dm";
      cfg.decision.fallback_models = {};
      cfg.decision.api_key = "dk";
    });
    // Decisions are answered by a rule for their own endpoint, not by the company model. Adding it
    // after start() is early enough, since the tests launch their run later.
    fl::Rule decide;
    decide.match.endpoint = fl::Endpoint::decisions;
    // The two confidences differ on purpose of the check: the note must say "95% sure", which is
    // the size's 0.95 and not the kind's 0.9.
    decide.response.decision = fl::DecisionAnswer{.kind = "build", .kind_confidence = 0.9, .size = "large",
                                                  .size_confidence = 0.95};
    // The rule does not wear out, so the number of decision calls in a run does not matter.
    decide.times = fl::Rule::forever;
    llm_.add_rule(decide);
  }
};

TEST_F(CompanyHandOff, ALargeBuildInARootSessionRunsTheCompany) {
  start_with_decision(CompanyModel{});
  server::run::start_run(core_, session_, "make a.txt");
  const auto finished = wait_finished();
  ASSERT_TRUE(finished);
  EXPECT_TRUE(finished->ok) << finished->message.value_or("");
  // Unlike the `/company` command, which finishes with the QA line as its message, a handed-off
  // run finishes without one.
  EXPECT_EQ(finished->message, std::nullopt);
  const auto n = notes();
  EXPECT_NE(std::find(n.begin(), n.end(),
                      "This looks like a big project (95% sure): running it as a company (a CEO, directors and "
                      "workers). Turn this off with `agent.auto_company = false`."),
            n.end());
  const std::string text = assistant_text();
  expect_full_run(text);
  EXPECT_EQ(summary_of(text), kSummary);
  const auto messages = stored();
  // The user message is the plain text as typed, without a "/company" in front, and the summary
  // takes the place of the assistant's reply.
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0], (std::pair<std::string, std::string>{"user", "make a.txt"}));
  EXPECT_EQ(summary_of(messages[1].second), kSummary);
  // No turn of the session's own: the company's summary is its answer.
  EXPECT_FALSE(has(text, "answered as one agent")) << text;
}

// Here the CEO is asked in the middle of an ordinary run. When it declines, the same run carries
// on with its own turn, so the user's message stays the first one stored.
TEST_F(CompanyHandOff, NoCompanyNeededGoesOnAsANormalTurn) {
  CompanyModel model;
  model.ceo = R"({"company": false, "why": "one file"})";
  start_with_decision(model);
  server::run::start_run(core_, session_, "make a.txt");
  const auto finished = wait_finished();
  ASSERT_TRUE(finished);
  EXPECT_TRUE(finished->ok) << finished->message.value_or("");
  const std::string text = assistant_text();
  EXPECT_TRUE(has(text, "[company] staffing: make a.txt\n[company] one agent is enough for this (one file): running "
                        "it as a normal message\n"))
      << text;
  EXPECT_TRUE(has(text, "answered as one agent")) << text;
  EXPECT_TRUE(asked(kProduct).empty());
  const auto messages = stored();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.front(), (std::pair<std::string, std::string>{"user", "make a.txt"}));
}

TEST_F(CompanyHandOff, AnAbortDuringTheWorkersEndsTheRunStopped) {
  CompanyModel model;
  model.hold_workers = true;
  start_with_decision(model);
  server::run::start_run(core_, session_, "make a.txt");
  ASSERT_TRUE(worker_asked());
  ASSERT_TRUE(server::run::abort_run(*core_, session_));
  const auto finished = wait_finished();
  ASSERT_TRUE(finished);
  EXPECT_FALSE(finished->ok);
  // The abort is reported in the words of an ordinary run, "Stopped.", where the command says
  // "company failed: stopped".
  EXPECT_EQ(finished->message, "Stopped.");
  EXPECT_TRUE(asked(kQa).empty());
}

}  // namespace
}  // namespace tarnwick::company
