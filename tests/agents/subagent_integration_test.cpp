// Sub-agents against the fake model over a real store: foreground and
// background spawns, the per-parent limit, stopping, aborts, restarts
// through `send`, the small model of read-only roles and an isolated
// worker's patch.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../engine/test_core.h"
#include "agents_support.h"
#include "agents/agent_actions.h"
#include "agents/child_run.h"
#include "agents/registry.h"
#include "agents/startup.h"
#include "agents/subagent.h"
#include "core/config.h"
#include "core/messages.h"
#include "core/sessions.h"
#include "engine/http_api.h"
#include "engine/run.h"
#include "engine/subagent_link.h"
#include "support/curl_test_client.h"
#include "support/fake_llm.h"
#include "support/temp_dir.h"
#include "tools/permissions.h"

namespace tarnwick::subagent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using server::tool_exec::run_agent_action;
using testsupport::TempDir;
namespace fl = fake_llm;

// Tests tell who asked by this text: rule_for() puts it in a rule's match, and model_calls() and
// calls_of() look for it in the logged system prompts. If the explore role's prompt lost these
// words, the counts would stay at 0 and the waits on them would time out.
constexpr const char* kExplore = "exploration subagent";  // in the explore role's prompt
constexpr const char* kWorker = "focused worker subagent";

// The default of one use lets a test queue answers for the same role: a quick answer and then a
// held one go to the first and the second request. Rule::forever is for tests where the number of
// requests is not the point.
fl::Rule rule_for(const char* system, fl::Response response, std::size_t times = 1) {
  fl::Rule r;
  r.match.system = system;
  r.response = std::move(response);
  r.times = times;
  return r;
}

// Answers once release_stalls() is called (or the client gives up).
fl::Response held(std::string text) {
  fl::Response r = fl::text_response(std::move(text));
  // Zero puts the stall ahead of the whole reply text, so the request is logged while its agent is
  // still working. Tests use that state to stop, abort or message a running child.
  r.stall_after_bytes = 0;
  return r;
}

// Waits for a condition that another thread brings about.
template <class F>
bool eventually(F&& pred, std::chrono::milliseconds limit = 20s) {
  // The predicate is checked before the clock, so it runs at least once and a condition that
  // already holds costs no sleep. Running out of time gives false and records no failure, so
  // callers wrap the call in ASSERT_TRUE or EXPECT_TRUE.
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Takes the first session id in the text, which in a report or a start notice is the one in its
// head line. Text without an id gives an empty string.
std::string id_in(const std::string& text) {
  std::smatch m;
  if (std::regex_search(text, m, std::regex("session (ses_[0-9a-f]+)"))) return m[1];
  return {};
}

// Tests call start() themselves instead of relying on SetUp(), because some must change the config
// before the core is built from it. After that, spawn() and action() play the parent's two tools,
// while entry(), statuses() and notes() observe the result.
class Subagents : public ::testing::Test {
 protected:
  // The model server has to come up first, since its address goes into the config. The tweak runs
  // after the address is set and before make_core(), so whatever it changes is already there when
  // the core, the permission policy and the sub-agents are set up.
  void start(const std::function<void(Config&)>& tweak = {}) {
    ASSERT_TRUE(llm_.start());
    Config cfg = config::default_config();
    cfg.provider.base_url = llm_.base_url() + "/v1";
    if (tweak) tweak(cfg);
    auto core = ::testsupport::make_core(cfg, dir_ / "data", ws(), llm_.base_url() + "/v1");
    ASSERT_TRUE(core) << core.error().one_line();
    core_ = *core;
    core_->permissions = permissions::compile_policy(core_->config.permissions);
    AgentSettings settings;
    settings.user_roles_dir = dir_ / "user-agents";
    server::run::PipelineHooks hooks;
    agents_ = install_subagents(core_, hooks, settings);
    // install_subagents() fills in the hooks, which are a local here, so the one hook the tests
    // ask about is copied out before they go.
    review_finished_ = hooks.review_agent_finished;
    auto parent = db::create_session(core_->db, "parent");
    ASSERT_TRUE(parent);
    parent_ = parent->id;
    // Subscribed before a test can spawn anything, so even the first "queued" status of a child is
    // received.
    events_.emplace(core_->events.subscribe());
  }
  void TearDown() override { stop_agents_then_model(agents_, llm_); }

  fs::path ws() const { return dir_ / "ws"; }

  // Goes through the same entry point as the model's spawn call. The `background` key is left out
  // when false, so foreground tests also cover the default. A foreground call blocks until the
  // child ends or `abort` is set, which is why the abort tests run it on another thread.
  Result<std::string> spawn(const std::string& role, const std::string& task, bool background = false,
                            const util::AbortFlag& abort = util::AbortFlag()) {
    json args = {{"subagent", role}, {"task", task}};
    if (background) args["background"] = true;
    return call_subagent_tool(*core_, *agents_, parent_, args, abort);
  }
  Result<std::string> action(const json& args) {
    return run_agent_action(*core_, *agents_, parent_, args, util::AbortFlag());
  }
  // Counts logged requests, answered or not. A held request therefore counts as soon as it
  // arrives, and tests wait for the count to know that a child is really in the middle of a model
  // call. Role probes are left out, as they are no step of an agent.
  std::size_t model_calls(const char* system) const {
    std::size_t n = 0;
    for (const auto& r : llm_.requests())
      if (!r.role_probe && r.system().find(system) != std::string::npos) ++n;
    return n;
  }
  std::vector<fl::RequestRecord> calls_of(const char* system) const {
    std::vector<fl::RequestRecord> out;
    for (auto& r : llm_.requests())
      if (!r.role_probe && r.system().find(system) != std::string::npos) out.push_back(r);
    return out;
  }
  // Gives a snapshot, so a state read here may be outdated a moment later while the agent runs. An
  // unknown id records a failure and yields an empty entry, and the test carries on.
  AgentEntry entry(const std::string& id) {
    auto e = agents_->copy(id);
    EXPECT_TRUE(e) << id;
    return e.value_or(AgentEntry{});
  }
  // Releases the held answers until the agents end: an answer whose request
  // is logged may reach its stall only after a release.
  void release_until_ended(const std::vector<std::string>& ids) {
    const auto until = std::chrono::steady_clock::now() + 30s;
    // An id the registry does not know counts as not running, so it cannot keep the loop below
    // going.
    auto running = [&] {
      for (const auto& id : ids)
        if (auto e = agents_->copy(id); e && is_running(e->state)) return true;
      return false;
    };
    // One release is not enough, so each round releases and then waits up to 20 ms for the agents.
    // Running past the 30 s limit is not reported here; callers check the states or reports
    // afterwards.
    while (running() && std::chrono::steady_clock::now() < until) {
      llm_.release_stalls();
      agents_->wait_agents_poll(ids, util::deadline_after(20ms), util::AbortFlag());
    }
  }
  // Waits without collecting: the reports stay unread, so a later `wait` action or
  // messages_for_agent() can still hand them over. Tests of the hand-over need this instead of
  // action wait, which would use the report up.
  void wait_ended(const std::vector<std::string>& ids) {
    agents_->wait_agents_poll(ids, util::deadline_after(30s), util::AbortFlag());
  }
  // The agent_status events so far of one agent, as "state: detail".
  std::vector<std::string> statuses(const std::string& id) {
    // The receiver gives an event once, so everything drained is kept in seen_ and the filter runs
    // over the whole history. That makes repeated calls inside eventually() work, and lets
    // statuses() and notes() drain events for each other.
    for (auto r = events_->try_recv(); r.ok(); r = events_->try_recv()) seen_.push_back(*r.item);
    std::vector<std::string> out;
    for (const auto& e : seen_)
      if (const auto* a = e.get<ev::AgentStatus>(); a && a->agent_id == id)
        out.push_back(fmt::format("{}: {}", a->state, a->detail));
    return out;
  }
  // Only notes addressed to the parent session are returned, oldest first, so back() is the latest
  // one received.
  std::vector<std::string> notes() {
    for (auto r = events_->try_recv(); r.ok(); r = events_->try_recv()) seen_.push_back(*r.item);
    std::vector<std::string> out;
    for (const auto& e : seen_)
      if (const auto* n = e.get<ev::Note>(); n && n->session_id == parent_) out.push_back(n->text);
    return out;
  }

  // Members are destroyed in reverse order, so the directory that holds the store and the
  // workspace goes last, after this fixture has let go of the core and the registry.
  TempDir dir_;
  fl::Script script_;  // named, so the server is built from a complete value
  fl::FakeLlm llm_{script_};
  std::shared_ptr<CoreState> core_;
  std::shared_ptr<AgentRegistry> agents_;
  std::function<bool(const std::string&, Clock::time_point)> review_finished_;
  std::string parent_;
  std::optional<util::BroadcastReceiver<ServerEvent>> events_;
  // Shared by statuses() and notes(); it only grows during a test.
  std::vector<ServerEvent> seen_;
};

// Role names are case-sensitive, a task of blanks counts as missing, and so does a task that is
// not a string, such as the number 3.
TEST_F(Subagents, TheErrorsOfASpawnCall) {
  start();
  struct Case {
    json args;
    std::string want;
  };
  const Case cases[] = {
      {{{"task", "t"}}, "missing `subagent` (one of: explore, research, plan, worker, review)"},
      {{{"subagent", "Explore"}, {"task", "t"}},
       "unknown subagent `Explore` (available: explore, research, plan, worker, review)"},
      {{{"subagent", "explore"}, {"task", "   "}}, "missing `task` — give the subagent a complete task"},
      {{{"subagent", "explore"}, {"task", 3}}, "missing `task` — give the subagent a complete task"},
  };
  for (const auto& c : cases) {
    auto out = call_subagent_tool(*core_, *agents_, parent_, c.args, util::AbortFlag());
    ASSERT_FALSE(out) << c.args.dump();
    EXPECT_EQ(out.error().one_line(), c.want);
  }
  // A refused call leaves no trace: the model was not asked at all, and the parent has no agent in
  // its list.
  EXPECT_EQ(llm_.request_count(), 0u);
  EXPECT_TRUE(server::tool_exec::agent_list_lines(*agents_, parent_).empty());
}

TEST_F(Subagents, AForegroundSpawnReturnsTheReportOnce) {
  start();
  llm_.add_rule(rule_for(kExplore, fl::text_response("found it at a.cpp:3")));
  auto out = spawn("explore", "find the parser");
  ASSERT_TRUE(out) << out.error().one_line();
  const std::string id = id_in(*out);
  ASSERT_FALSE(id.empty()) << *out;
  EXPECT_TRUE(out->starts_with(fmt::format("[subagent `explore` → session {} · done · ", id))) << *out;
  EXPECT_NE(out->find("s · 0 tool calls · "), std::string::npos) << *out;
  EXPECT_TRUE(out->ends_with(" tokens]\nfound it at a.cpp:3")) << *out;

  // The child ran in its own session with the role's prompt and tools.
  const auto calls = calls_of(kExplore);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_NE(calls[0].system().find("## Running as a subagent"), std::string::npos);
  EXPECT_EQ(calls[0].last_user(), "find the parser");
  std::vector<std::string> offered;
  for (const auto& t : calls[0].body_json->at("tools")) offered.push_back(t["function"]["name"]);
  // The exact list matters: an explorer is offered neither `write` nor `edit`, and no `spawn`
  // either, so it can start no children of its own.
  EXPECT_EQ(offered, (std::vector<std::string>{"read", "glob", "grep", "webfetch", "list"}));
  auto session = db::get_session(core_->db, id);
  ASSERT_TRUE(session && *session);
  EXPECT_EQ((*session)->title, "sub:explore");
  EXPECT_EQ((*session)->parent_id, parent_);

  // The closing status follows the recorded end, which woke the spawn.
  ASSERT_TRUE(eventually([&] { return statuses(id).size() == 3; })) << statuses(id).size();
  // The detail of the closing event is the child's answer alone, without the bracketed head line
  // that the spawn's result carries.
  EXPECT_EQ(statuses(id), (std::vector<std::string>{"queued: waiting for a free place…", "working: starting…",
                                                    "done: found it at a.cpp:3"}));
  // Collected by the spawn itself: nothing left to wait for or hand over.
  EXPECT_EQ(*action({{"action", "wait"}}), "no agents to wait for: every report has been read");
  EXPECT_EQ(messages_for_agent(*agents_, parent_), std::nullopt);
}

TEST_F(Subagents, AFailedForegroundChildGivesItsReportWithTheResumeHint) {
  start();
  // The rule answers without limit, so the result does not depend on how many times the request is
  // tried before the child gives up.
  llm_.add_rule(rule_for(kExplore, fl::status_response(400, R"({"error":{"message":"bad request"}})"), fl::Rule::forever));
  // A failed child turns the spawn into an error whose text is the full report, head line and hint
  // included. The checks for "\nerror: " and "\n\nThis agent" also show that one_line() keeps the
  // report's line breaks here.
  auto out = spawn("explore", "look");
  ASSERT_FALSE(out);
  const std::string text = out.error().one_line();
  const std::string id = id_in(text);
  EXPECT_NE(text.find("· failed ·"), std::string::npos) << text;
  EXPECT_NE(text.find("\nerror: "), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with(fmt::format(
      "\n\nThis agent did not finish; its work so far is kept. Next: resume it with agent {{\"action\": \"send\", "
      "\"id\": \"{}\", \"message\": \"continue the task\"}}, or do the rest yourself — do not start over.",
      id)))
      << text;
}

TEST_F(Subagents, ABackgroundReportIsHandedOverOnce) {
  start();
  llm_.add_rule(rule_for(kExplore, fl::text_response("first report")));
  auto out = spawn("explore", "one", true);
  ASSERT_TRUE(out) << out.error().one_line();
  const std::string id = id_in(*out);
  // A background spawn returns this notice instead of a report. The id appears twice: once in the
  // head, where id_in() finds it, and once in the ready-made wait call for the model.
  EXPECT_EQ(*out, fmt::format("[subagent `explore` → session {} · started in the background]\nGet its report with "
                              "agent {{\"action\": \"wait\", \"ids\": [\"{}\"]}}.",
                              id, id));
  auto waited = action({{"action", "wait"}, {"ids", {id}}});
  ASSERT_TRUE(waited);
  EXPECT_TRUE(waited->ends_with("]\nfirst report")) << *waited;
  // The wait above marked the report as read, so the other channel to the parent has nothing left
  // to give.
  EXPECT_EQ(messages_for_agent(*agents_, parent_), std::nullopt);
  EXPECT_EQ(*action({{"action", "wait"}}), "no agents to wait for: every report has been read");

  // The other way round: the loop hands it over, and a wait then finds nothing unread.
  llm_.add_rule(rule_for(kExplore, fl::text_response("second report")));
  auto second = spawn("explore", "two", true);
  ASSERT_TRUE(second);
  const std::string id2 = id_in(*second);
  // Must not be action wait: that would collect the report, and the hand-over below would come
  // back empty.
  wait_ended({id2});
  auto handed = messages_for_agent(*agents_, parent_);
  ASSERT_TRUE(handed);
  EXPECT_TRUE(handed->starts_with("Background agents finished:\n\n[subagent `explore` → session " + id2)) << *handed;
  EXPECT_TRUE(handed->ends_with("]\nsecond report")) << *handed;
  EXPECT_EQ(messages_for_agent(*agents_, parent_), std::nullopt);
  EXPECT_EQ(*action({{"action", "wait"}}), "no agents to wait for: every report has been read");
  // The note travels as an event and may arrive after the report could already be read, so it is
  // polled for.
  EXPECT_TRUE(eventually([&] {
    auto n = notes();
    return std::find(n.begin(), n.end(), fmt::format("background agent `explore` ({}) done", id2)) != n.end();
  }));
}

TEST_F(Subagents, NineChildrenUnderALimitOfEightAndAStoppedQueuedOne) {
  start();
  // Eight uses match the eight places: each working child takes one held answer and keeps its
  // place until the release.
  llm_.add_rule(rule_for(kExplore, held("held"), 8));
  std::vector<std::string> ids;
  for (int i = 0; i < 9; ++i) {
    auto out = spawn("explore", fmt::format("part {}", i), true);
    ASSERT_TRUE(out);
    ids.push_back(id_in(*out));
  }
  // Eight logged and unanswered requests prove that the places are full. Looking at the states
  // earlier could catch children that have not started yet.
  ASSERT_TRUE(eventually([&] { return model_calls(kExplore) == 8; }));
  std::vector<std::string> queued;
  std::size_t working = 0;
  for (const auto& id : ids) {
    const AgentEntry e = entry(id);
    if (e.state == AgentState::queued) queued.push_back(id);
    if (e.state == AgentState::working) ++working;
  }
  // Which of the nine is left over depends on timing, so it is found by its state and not assumed
  // to be the last one spawned.
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(working, 8u);
  EXPECT_EQ(statuses(queued[0]), (std::vector<std::string>{"queued: waiting for a free place…"}));

  // Stopping the queued one ends it before it starts.
  EXPECT_EQ(*action({{"action", "stop"}, {"id", queued[0]}}), "stopping " + queued[0]);
  wait_ended({queued[0]});
  const AgentEntry stopped = entry(queued[0]);
  EXPECT_EQ(stopped.state, AgentState::stopped);
  ASSERT_TRUE(stopped.report);
  EXPECT_NE(stopped.report->find("· stopped ·"), std::string::npos) << *stopped.report;
  EXPECT_TRUE(stopped.report->ends_with("]\nstopped before it started")) << *stopped.report;
  ASSERT_TRUE(eventually([&] { return statuses(queued[0]).size() == 2; }));
  // The two views differ in wording: the registry entry says `stopped`, while the status event for
  // the same end says `failed` with the reason as its detail.
  EXPECT_EQ(statuses(queued[0]).back(), "failed: stopped before it started");
  const auto lines = server::tool_exec::agent_list_lines(*agents_, parent_);
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(lines[0].substr(0, ids[0].size()), ids[0]);  // oldest first
  bool listed = false;
  for (const auto& l : lines)
    if (l.starts_with(queued[0] + " · explore · stopped · ")) listed = true;
  EXPECT_TRUE(listed);
  // Stopping an agent that has ended is answered with plain text and is no error; a repeated stop
  // changes nothing.
  EXPECT_EQ(*action({{"action", "stop"}, {"id", queued[0]}}), queued[0] + " is not running");
  // Still eight: the ninth child ended without ever asking the model.
  EXPECT_EQ(model_calls(kExplore), 8u);

  release_until_ended(ids);
  for (const auto& id : ids) EXPECT_FALSE(is_running(entry(id).state)) << id;
}

TEST_F(Subagents, AnAbortedParentStopsItsChildren) {
  start();
  llm_.add_rule(rule_for(kExplore, held("never"), fl::Rule::forever));

  // A foreground child: the aborted spawn stops it and gives it a grace to end.
  util::AbortFlag run;
  // The spawn blocks, so it runs on its own thread while this one aborts it. The flag is set only
  // after the child's request is logged, so the abort meets a child in the middle of its work and
  // not one still being set up.
  auto fut = std::async(std::launch::async, [&] { return spawn("explore", "wait here", false, run); });
  ASSERT_TRUE(eventually([&] { return model_calls(kExplore) == 1; }));
  run.abort();
  auto out = fut.get();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().one_line(), "subagent `explore` was aborted before it finished");
  // The aborted child stays in the parent's list, as stopped.
  const auto lines = server::tool_exec::agent_list_lines(*agents_, parent_);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" · explore · stopped · "), std::string::npos) << lines[0];

  // Background children of the session, stopped by the session's abort.
  auto a = spawn("explore", "bg a", true);
  auto b = spawn("explore", "bg b", true);
  ASSERT_TRUE(a && b);
  // The count covers the whole test: one request from the foreground child before, plus one from
  // each of the two background children.
  ASSERT_TRUE(eventually([&] { return model_calls(kExplore) == 3; }));
  EXPECT_EQ(abort_session_agents(*agents_, "another session"), 0u);
  // The parent has three agents by now, but the foreground one has already ended, so only the two
  // running ones are stopped and counted. The call before it shows that another session's id
  // touches none of them.
  EXPECT_EQ(abort_session_agents(*agents_, parent_), 2u);
  wait_ended({id_in(*a), id_in(*b)});
  for (const auto& id : {id_in(*a), id_in(*b)}) {
    const AgentEntry e = entry(id);
    EXPECT_EQ(e.state, AgentState::stopped);
    EXPECT_TRUE(e.report && e.report->ends_with("]\nstopped before it finished")) << e.report.value_or("");
  }
}

// A child stopped while a parent message waits unread in its inbox still
// ends, stopped, without a run for the message.
TEST_F(Subagents, AStoppedChildWithAnUnreadMessageStillEnds) {
  start();
  llm_.add_rule(rule_for(kExplore, held("busy"), fl::Rule::forever));
  auto busy = spawn("explore", "keep busy", true);
  ASSERT_TRUE(busy);
  const std::string id = id_in(*busy);
  // The child has to be inside its held request first; the message then waits in the inbox,
  // because the child cannot reach its next step.
  ASSERT_TRUE(eventually([&] { return model_calls(kExplore) == 1; }));
  EXPECT_EQ(*action({{"action", "send"}, {"id", id}, {"message", "one more thing"}}),
            fmt::format("sent; {} reads it before its next step", id));
  ASSERT_TRUE(stop_agent(*agents_, id));
  // The limit turns a child that never ends into a failed state check below instead of a test that
  // hangs.
  agents_->wait_agents_poll({id}, util::deadline_after(10s), util::AbortFlag());
  const AgentEntry e = entry(id);
  EXPECT_EQ(e.state, AgentState::stopped);
  EXPECT_TRUE(e.report && e.report->ends_with("]\nstopped before it finished")) << e.report.value_or("");
  // One request in total: the unread message did not start another model call.
  EXPECT_EQ(model_calls(kExplore), 1u);
}

// Aborting a session's run sets the run's flag before it stops the
// session's children, so a run waiting on a foreground child sees itself
// aborted when the stopped child hands back. The stop of the children is
// held until the waiting call has returned: had the child been stopped
// first, the call would have read its end as that of a child that finished.
TEST_F(Subagents, AnAbortedRunIsAbortedBeforeItsStoppedChildHandsBack) {
  start();
  llm_.add_rule(rule_for(kExplore, held("never"), fl::Rule::forever));
  // This is the flag that abort_run() sets for the session, so handing it to the spawn makes the
  // call part of the run being aborted.
  const util::AbortFlag run = server::run::register_run(*core_, parent_);
  // Set on the spawn's thread and read inside the replaced hook, hence atomic. It is declared
  // before the future, whose destructor waits for the thread, so the thread cannot outlive it.
  std::atomic<bool> returned{false};
  auto fut = std::async(std::launch::async, [&] {
    auto out = spawn("explore", "wait here", false, run);
    returned = true;
    return out;
  });
  ASSERT_TRUE(eventually([&] { return model_calls(kExplore) == 1; }));
  // A copy of the link is changed and then put in place of the core's own. The lambda keeps the
  // previous function in `stop`; calling through the link instead would make the hook call itself.
  auto link = std::make_shared<SubagentLink>(*core_->subagents);
  link->abort_session_agents = [&returned, stop = link->abort_session_agents](const std::string& session_id) {
    // The hook stops the child and then does not return until the spawn has. If abort_run() set
    // the flag only after this hook, the spawn would already have returned with the flag unset,
    // and the message checked below would be different.
    const std::size_t stopped = stop(session_id);
    EXPECT_TRUE(eventually([&] { return returned.load(); }, 10s));
    return stopped;
  };
  core_->subagents = link;
  EXPECT_TRUE(server::run::abort_run(*core_, parent_));
  auto out = fut.get();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().one_line(), "subagent `explore` was aborted before it finished");
  server::run::unregister_run(*core_, parent_, run);
}

TEST_F(Subagents, TheAbortRouteStopsTheChildrenOfASessionWithoutARun) {
  start();
  llm_.add_rule(rule_for(kExplore, held("never"), fl::Rule::forever));
  server::http::ApiOptions opts;
  opts.env_token = "tok";
  // Port 0 lets the system pick a free port; the request below uses the one reported in api->port.
  auto api = server::http::start_api(core_, 0, opts);
  ASSERT_TRUE(api) << api.error().one_line();

  auto a = spawn("explore", "bg a", true);
  auto b = spawn("explore", "bg b", true);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(eventually([&] { return model_calls(kExplore) == 2; }));
  fake_llm::curl_test::CurlClient client;
  fake_llm::curl_test::FetchOptions post;
  post.method = "POST";
  post.headers = {"Authorization: Bearer tok", "Content-Type: application/json"};
  const auto r = client.request(fmt::format("http://127.0.0.1:{}/api/sessions/{}/abort", api->port, parent_), post);
  // The session has no run of its own: the route still says so, and its
  // children are stopped all the same.
  EXPECT_EQ(r.status, 404) << r.body;
  EXPECT_EQ(r.body, R"({"error":"no run is active in this session"})");
  wait_ended({id_in(*a), id_in(*b)});
  for (const auto& id : {id_in(*a), id_in(*b)}) EXPECT_EQ(entry(id).state, AgentState::stopped) << id;
  api->server->stop();
}

TEST_F(Subagents, TheCoresLinkRoutesTheToolsAndTheReviewHook) {
  start();
  llm_.add_rule(rule_for(kExplore, fl::text_response("found it")));
  ASSERT_TRUE(core_->subagents);
  const SubagentLink& link = *core_->subagents;
  const auto tools = link.tools(*core_, parent_);
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools[0].function.name, "spawn");
  EXPECT_EQ(tools[1].function.name, "agent");

  // Taken before any agent runs, so every end in this test falls after it and only the kind of
  // agent decides the hook's answer.
  const auto since = Clock::now();
  EXPECT_FALSE(review_finished_(parent_, since));
  auto started = link.spawn(*core_, parent_, {{"subagent", "explore"}, {"task", "look"}, {"background", true}},
                            util::AbortFlag());
  ASSERT_TRUE(started) << started.error().one_line();
  wait_ended({id_in(*started)});
  // The finished background report is handed to the parent's next step once.
  const auto handed = link.messages_for_agent(*core_, parent_);
  ASSERT_TRUE(handed);
  EXPECT_NE(handed->find("found it"), std::string::npos) << *handed;
  // Asking a second time gives nothing, as the report was marked as read when it was handed over.
  EXPECT_FALSE(link.messages_for_agent(*core_, parent_));
  const auto listed = link.agent(*core_, parent_, {{"action", "list"}}, util::AbortFlag());
  ASSERT_TRUE(listed);
  EXPECT_NE(listed->find(" · explore · done · "), std::string::npos) << *listed;
  EXPECT_EQ(link.agent(*core_, parent_, {{"action", "dance"}}, util::AbortFlag()).error().one_line(),
            "unknown action `dance` (wait, send, stop or list)");
  EXPECT_FALSE(review_finished_(parent_, since));  // an explorer is no review

  llm_.add_rule(rule_for("", fl::text_response("looks right")));
  auto review = link.spawn(*core_, parent_, {{"subagent", "review"}, {"task", "check it"}}, util::AbortFlag());
  ASSERT_TRUE(review) << review.error().one_line();
  EXPECT_TRUE(review_finished_(parent_, since));
  // The same finished review no longer counts once the start time lies after its end; the hook
  // asks for a review since a moment, not for one at some time in the session.
  EXPECT_FALSE(review_finished_(parent_, Clock::now()));
  EXPECT_FALSE(review_finished_("another session", since));
}

TEST_F(Subagents, SendRestartsAnEndedAgentAndQueuesForARunningOne) {
  start();
  fl::Rule first = rule_for(kExplore, fl::text_response("first answer"));
  // The two rules differ in the last user message, so each answer can only go to its own turn: the
  // first task or the message sent later.
  first.match.last_user = "look around";
  fl::Rule second = rule_for(kExplore, fl::text_response("second answer"));
  second.match.last_user = "and now this";
  llm_.add_rule(first);
  llm_.add_rule(second);
  auto out = spawn("explore", "look around", true);
  ASSERT_TRUE(out);
  const std::string id = id_in(*out);
  // A wait without ids covers the parent's unread agents. It also makes sure the child has ended,
  // so the send below restarts it instead of landing in the inbox of a running one.
  ASSERT_TRUE(action({{"action", "wait"}}));

  EXPECT_EQ(action({{"action", "send"}, {"id", id}, {"message", "   "}}).error().one_line(), "missing `message`");
  EXPECT_EQ(action({{"action", "send"}, {"id", "ses_nope"}, {"message", "x"}}).error().one_line(),
            "no agent `ses_nope` in this chat — action list shows the ids");
  EXPECT_EQ(*action({{"action", "send"}, {"id", id}, {"message", "and now this"}}),
            fmt::format("sent; {} started again — collect its report with agent wait", id));
  auto again = action({{"action", "wait"}});
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->starts_with(fmt::format("[subagent `explore` → session {} · done · ", id))) << *again;
  EXPECT_TRUE(again->ends_with("]\nsecond answer")) << *again;
  const auto st = statuses(id);
  EXPECT_NE(std::find(st.begin(), st.end(), "queued: new message…"), st.end());

  // A running agent gets the messages in its inbox, read before it ends.
  llm_.add_rule(rule_for(kExplore, held("busy")));
  fl::Rule reply = rule_for(kExplore, fl::text_response("read both"));
  // Both messages arrive as one user message: a single heading, then the texts in the order sent,
  // with blank lines between. The rule answers only if they are joined exactly so.
  reply.match.last_user = "Message from the parent agent:\n\none\n\ntwo";
  llm_.add_rule(reply);
  auto busy = spawn("explore", "keep busy", true);
  ASSERT_TRUE(busy);
  const std::string bid = id_in(*busy);
  // Two requests came from the first agent, one per answer, so the third is the busy one, now
  // held. Both messages are sent before the release and so are read together.
  ASSERT_TRUE(eventually([&] { return model_calls(kExplore) == 3; }));
  EXPECT_EQ(*action({{"action", "send"}, {"id", bid}, {"message", "one"}}),
            fmt::format("sent; {} reads it before its next step", bid));
  ASSERT_TRUE(action({{"action", "send"}, {"id", bid}, {"message", "two"}}));
  release_until_ended({bid});
  auto got = action({{"action", "wait"}, {"ids", {bid}}});
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->ends_with("]\nread both")) << *got;
}

TEST_F(Subagents, WaitForeignIdsAndRunningAgents) {
  start();
  llm_.add_rule(rule_for(kExplore, fl::text_response("quick")));
  llm_.add_rule(rule_for(kExplore, held("slow")));
  auto quick = spawn("explore", "quick one", true);
  ASSERT_TRUE(quick);
  // The quick agent has to finish before the slow one starts, or the slow one could take the first
  // rule and the answers would be swapped.
  wait_ended({id_in(*quick)});
  auto slow = spawn("explore", "slow one", true);
  ASSERT_TRUE(slow);
  ASSERT_TRUE(eventually([&] { return model_calls(kExplore) == 2; }));

  // The id exists, but belongs to another parent. The error is the same as for an id that was
  // never given out.
  auto foreign = run_agent_action(*core_, *agents_, "ses_other", {{"action", "wait"}, {"ids", {id_in(*quick)}}},
                                  util::AbortFlag());
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().one_line(),
            fmt::format("no agent `{}` in this chat — action list shows the ids", id_in(*quick)));
  EXPECT_EQ(action({{"action", "dance"}}).error().one_line(), "unknown action `dance` (wait, send, stop or list)");
  EXPECT_EQ(action(json::object()).error().one_line(), "unknown action `` (wait, send, stop or list)");

  // With a timeout of 0 the call does not wait: it returns the report that is ready and names the
  // agent still running, with its role and state.
  auto got = action({{"action", "wait"}, {"timeout_secs", 0}});
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->find("]\nquick\n\nStill running: " + id_in(*slow) + " (explore, working, ") != std::string::npos)
      << *got;
}

TEST_F(Subagents, ReadOnlyRolesGetTheSmallModel) {
  start([](Config& cfg) { cfg.provider.small_model = "tiny"; });
  // The role file is written after start(), so the spawn below also shows that user roles are
  // picked up without a restart.
  fs::create_directories(dir_ / "user-agents");
  std::ofstream(dir_ / "user-agents/big.md") << "---\nname: big\ntools: read\nmodel: big-1\n---\nBig reader.";
  ASSERT_TRUE(spawn("explore", "e"));
  ASSERT_TRUE(spawn("worker", "w"));
  ASSERT_TRUE(spawn("big", "b"));
  std::vector<std::string> models;
  for (const auto& r : llm_.requests())
    if (!r.role_probe) models.push_back(r.model());
  // The spawns are in the foreground, so the requests come in this order. The explorer gets the
  // small model and the worker the default one. The third role only reads, yet the model named in
  // its file wins over the small one.
  EXPECT_EQ(models, (std::vector<std::string>{"tiny", "fake-model", "big-1"}));
}

TEST_F(Subagents, AnIsolatedWorkerBringsItsPatchAsANote) {
  start([](Config& cfg) { cfg.agent.isolate_workers = true; });
  core_->permission_mode = static_cast<std::uint8_t>(PermissionMode::turbo);
  commit_project(ws());
  // A fatal check inside a helper leaves only the helper, so the test stops here itself if the
  // project could not be committed.
  ASSERT_FALSE(HasFailure());
  // The two rules are one turn of the worker: the first answer makes it write the file, the second
  // closes the turn. This gives the single tool call counted in the report.
  llm_.add_rule(rule_for(kWorker, fl::tool_response("write", R"({"path":"new.txt","content":"hi\n"})")));
  llm_.add_rule(rule_for(kWorker, fl::text_response("wrote new.txt")));

  auto out = spawn("worker", "add new.txt");
  ASSERT_TRUE(out) << out.error().one_line();
  const std::string id = id_in(*out);
  EXPECT_NE(out->find(" · 1 tool call · "), std::string::npos) << *out;
  EXPECT_NE(out->find("]\nFiles written: new.txt\nwrote new.txt\n\n"), std::string::npos) << *out;
  EXPECT_FALSE(fs::exists(ws() / "new.txt"));  // the change stays in the patch
  const auto n = notes();
  ASSERT_FALSE(n.empty());
  const std::string prefix = fmt::format("worker {}: ", id);
  ASSERT_TRUE(n.back().starts_with(prefix)) << n.back();
  // What follows the prefix in the note must be the very text that closes the report, so the user
  // and the parent read the same account of the patch.
  const std::string collected = n.back().substr(prefix.size());
  EXPECT_TRUE(out->ends_with("\n\n" + collected)) << *out;
  bool patch = false;
  for (const auto& f : fs::directory_iterator(dir_ / "data/worker-patches"))
    if (f.path().extension() == ".patch") patch = true;
  EXPECT_TRUE(patch);
}

TEST_F(Subagents, TheReportCountsCallsAndListsWrittenFilesOnce) {
  start();
  // No agent runs here: the child's history is written straight into the store, and
  // finish_report() builds the report from it.
  auto child = db::create_session(core_->db, "sub:worker", parent_);
  ASSERT_TRUE(child);
  const std::string id = child->id;
  using P = db::Part;
  auto put = [&](const std::string& role, std::vector<db::Part> parts) {
    ASSERT_TRUE(db::append_message(core_->db, id, role, parts));
  };
  put("assistant", {P::tool_call("c1", "write", {{"path", "bad.txt"}}), P::tool_call("c2", "edit", {{"path", "a.txt"}}),
                    P::tool_call("c3", "edit", {{"path", "a.txt"}}), P::tool_call("c4", "write", {{"path", "e.txt"}}),
                    P::tool_call("c5", "read", {{"path", "r.txt"}})});
  // Of the five calls only a.txt is listed. c1 is marked as an error and c4 has a result that
  // starts with "error:", so neither file counts as written; c2 and c3 edit the same file, listed
  // once; c5 only reads. All five still count as tool calls.
  put("tool", {P::tool_result("c1", "wrote it", true), P::tool_result("c2", "edited", false),
               P::tool_result("c3", "edited", false), P::tool_result("c4", "error: disk full", false),
               P::tool_result("c5", "text", false)});
  AgentEntry e;
  // Index 3 is the worker, in the order explore, research, plan, worker, review; the head line
  // checked below depends on it.
  e.role = builtin_roles()[3];
  e.parent_id = parent_;
  e.started = Clock::now();
  auto report = finish_report(*core_, id, e, "failed", "half done");
  ASSERT_TRUE(report) << report.error().one_line();
  const std::string head = fmt::format("[subagent `worker` → session {} · failed · ", id);
  ASSERT_TRUE(report->starts_with(head)) << *report;
  // The seconds vary, so they are matched by a pattern. The head ends right after the call count,
  // with no token figure, as this history was written without any model use.
  EXPECT_TRUE(std::regex_search(
      report->substr(head.size()),
      std::regex(R"(^[0-9]+\.[0-9]s · 5 tool calls\]\nFiles written: a\.txt\nhalf done\n\nThis agent did not finish)")))
      << *report;
  // A stopped agent gets no hint to resume: the report ends with its text, while the failed one
  // above goes on with the advice.
  auto done = finish_report(*core_, id, e, "stopped", "x");
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->ends_with("]\nFiles written: a.txt\nx")) << *done;
}

TEST_F(Subagents, AnEmptyReplyIsDoneWithoutASummary) {
  start();
  llm_.add_rule(rule_for(kExplore, fl::text_response("")));
  // An empty answer is a success, not a failure; the report has a placeholder where the text would
  // be, so the parent still sees that the child ended.
  auto out = spawn("explore", "say nothing");
  ASSERT_TRUE(out) << out.error().one_line();
  EXPECT_TRUE(out->ends_with("]\n(no summary)")) << *out;
}

}  // namespace
}  // namespace tarnwick::subagent
