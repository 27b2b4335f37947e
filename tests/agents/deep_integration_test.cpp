// Deep mode on real git repositories against the fake model server: the
// attempts in their worktrees and isolated states, the checks, the kept
// patch applied after the "pre-deep" snapshot, and the reported cases.
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../engine/core_reads.h"
#include "../engine/test_core.h"
#include "../workspace/test_repo.h"
#include "agents/deep.h"
#include "agents/deep_attempt.h"
#include "agents/run_starters.h"
#include "core/config.h"
#include "core/messages.h"
#include "core/sessions.h"
#include "deep_support.h"
#include "engine/run.h"
#include "platform/fs.h"
#include "support/fake_llm.h"
#include "support/temp_dir.h"
#include "workspace/snapshot.h"
#include "workspace/undo.h"

namespace tarnwick::server::deep {
namespace {

namespace fs = std::filesystem;
namespace fl = fake_llm;
using testing::HasSubstr;

// The reports repeat this text in their first line, so the expected texts below contain it word
// for word.
constexpr const char* kTask = "make result.txt good";
constexpr const char* kCheck = "sh check.sh";
using namespace deep_test;

// Shared setting for the deep mode tests: a committed repository, a running fake model server and
// a configuration that points to it. A test scripts the model's replies, adjusts cfg_ where needed
// and then calls open(), which builds the core from cfg_; settings therefore have to be changed
// before that call.
class DeepRuns : public ::testing::Test {
 protected:
  void SetUp() override {
    repo_.init();
    // Passes when result.txt has a line that is exactly "good". Otherwise it prints one FAILED
    // line and exits with 1, which the reports show as one problem.
    repo_.write("check.sh",
                "grep -qx good result.txt 2>/dev/null && exit 0\necho \"FAILED: result.txt is not good\"\nexit 1\n");
    repo_.write("readme.txt", "a project\n");
    // The script has to be committed: a new git worktree contains the committed files, and the
    // attempts run the check there.
    repo_.commit();
    ASSERT_TRUE(llm_.start());
    cfg_ = config::default_config();
    cfg_.provider.base_url = llm_.base_url() + "/v1";
    cfg_.provider.model = "fake-model";
    // A failed request is final at once, which keeps the unreachable-provider test short.
    cfg_.provider.max_retries = 0;
    cfg_.agent.verify_command = kCheck;
    // Leaves the verify command as the one check, so the result does not depend on a browser being
    // installed.
    cfg_.agent.check_pages = false;
  }
  void TearDown() override { llm_.stop(); }

  // Builds the core, creates the chat session and subscribes last, so events_ starts with what
  // happens after this call. It may be called again to replace all three. An ASSERT that fails in
  // here leaves just this function, not the test that called it.
  void open(const std::string& base_url = {}) {
    auto core = ::testsupport::make_core(cfg_, data(), repo_.dir(), base_url.empty() ? llm_.base_url() + "/v1" : base_url);
    ASSERT_TRUE(core) << core.error().one_line();
    core_ = *core;
    auto s = db::create_session(core_->db, "chat");
    ASSERT_TRUE(s) << s.error().one_line();
    session_ = s->id;
    events_ = core_->events.subscribe();
  }
  fs::path data() const { return repo_.tmp() / "data"; }

  // The flag is local and never set, so a run started through here ends by itself; tests that stop
  // a run use their own way.
  Result<std::string> deep(unsigned count) {
    util::AbortFlag abort;
    return run_deep(*core_, session_, kTask, count, abort);
  }

  // Everything the bus has carried since `open`.
  std::vector<ServerEvent> drain() {
    // Takes the events off the receiver, so a second call returns just the newer ones. A lagged
    // result is skipped, because more events can follow it; the first other failure ends the loop.
    std::vector<ServerEvent> out;
    for (;;) {
      auto r = events_.try_recv();
      if (r.ok()) out.push_back(std::move(*r.item));
      else if (!r.is_lagged()) break;
    }
    return out;
  }
  // Works on events already drained, so one drained list can serve several checks.
  std::vector<std::string> notes(const std::vector<ServerEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events)
      if (const auto* n = e.get<ev::Note>()) out.push_back(n->text);
    return out;
  }
  std::vector<std::tuple<std::string, std::string>> usage_rows() { return ::testsupport::usage_rows(*core_); }
  // Counts the entries of git's porcelain list, each of which begins with "worktree ". The main
  // checkout is one of them, so 1 means that no attempt's worktree is left.
  std::size_t worktree_count() {
    const std::string list = repo_.git({"worktree", "list", "--porcelain"});
    std::size_t n = 0;
    for (std::size_t at = list.find("worktree "); at != std::string::npos; at = list.find("worktree ", at + 1)) ++n;
    return n;
  }

  testsupport::TestRepo repo_{"deep"};
  // Declared before llm_, which is constructed from it: members are initialized in the order of
  // declaration.
  fl::Script script_;
  fl::FakeLlm llm_{script_};
  Config cfg_;
  std::shared_ptr<CoreState> core_;
  std::string session_;
  util::BroadcastReceiver<ServerEvent> events_;
};

// Covers a whole successful run: choice, apply, cleanup, bookkeeping, events and undo. Attempt 1
// fails the check, 2 passes with three lines and 3 passes with one, so 3 must win although it is
// neither the first to pass nor the first listed.
TEST_F(DeepRuns, ThreeAttemptsKeepTheBestCheckedOneAndUndoTakesItBack) {
  add_attempt(llm_, kFirst, write("result.txt", "bad\n"), "wrote bad");
  add_attempt(llm_, kSecond, write("result.txt", "good\nand\nmore\n"), "wrote good at length");
  add_attempt(llm_, kThird, write("result.txt", "good\n"), "wrote good");
  open();

  auto report = deep(3);
  ASSERT_TRUE(report) << report.error().one_line();
  EXPECT_EQ(llm_.rules_left(), 0u);
  EXPECT_THAT(*report, testing::StartsWith("**Deep mode** — 3 attempts at: make result.txt good\n\n| Attempt |"));
  // After the check come the numbers of problems, changed files and changed lines: here one FAILED
  // line, one file and one line.
  EXPECT_THAT(*report, HasSubstr("\n| 1 | `sh check.sh` (exit 1) | 1 | 1 | 1 | "));
  EXPECT_THAT(*report, HasSubstr("\n| 2 | passed: `sh check.sh` passed | 0 | 1 | 3 | "));
  EXPECT_THAT(*report, HasSubstr("\n| **3 ← kept** | passed: `sh check.sh` passed | 0 | 1 | 1 | "));
  EXPECT_THAT(*report, HasSubstr("|\n\nKept attempt 3: no problems left, like 1 other(s), and the smallest change (1 "
                                 "lines).\n\nApplied attempt 3 to the project (`/undo` takes it back).\n\nAttempt 3 "
                                 "said:\n\nwrote good"));
  EXPECT_EQ(platform::read_file(repo_.dir() / "result.txt").value_or(""), "good\n");

  // The worktrees and their branches are gone; the patch stays.
  EXPECT_EQ(worktree_count(), 1u);
  EXPECT_EQ(repo_.git({"branch", "--list", "tnwk/*"}), "");
  // The folder may be missing or empty. The exists test comes first because is_empty throws for a
  // path that does not exist.
  EXPECT_FALSE(fs::exists(data() / "workers") && !fs::is_empty(data() / "workers"));
  EXPECT_FALSE(fs::is_empty(data() / "deep-patches"));

  // The user's store: the chat session only, one usage row per attempt.
  auto sessions = db::list_sessions(core_->db);
  ASSERT_TRUE(sessions);
  ASSERT_EQ(sessions->size(), 1u);
  EXPECT_EQ((*sessions)[0].id, session_);
  using Row = std::tuple<std::string, std::string>;
  // The attempts keep their sessions in stores of their own, but their usage is booked in the
  // user's store under the chat session, so that the cost is not lost with them.
  EXPECT_EQ(usage_rows(), (std::vector<Row>(3, Row{"deep attempt", session_})));

  // The statuses and notes on the parent's bus.
  const auto events = drain();
  // A later status overwrites an earlier one, which leaves the final state and detail of each
  // attempt.
  std::map<std::string, std::pair<std::string, std::string>> last;
  bool wrote = false;
  for (const auto& e : events)
    if (const auto* s = e.get<ev::AgentStatus>()) {
      last[s->name] = {s->state, s->detail};
      wrote = wrote || (s->state == "working" && s->detail.starts_with("write "));
      EXPECT_EQ(s->parent_id, session_);
    }
  EXPECT_TRUE(wrote);
  // "done" says that the attempt finished, not that it passed: attempt 1 has this state with a
  // failed check in its detail.
  EXPECT_EQ(last["attempt 1"], (std::pair<std::string, std::string>{"done", "`sh check.sh` (exit 1)"}));
  EXPECT_EQ(last["attempt 3"], (std::pair<std::string, std::string>{"done", "passed: `sh check.sh` passed"}));
  // The attempts run at the same time, so neither the order of their notes nor the absence of
  // others is checked.
  EXPECT_THAT(notes(events), testing::IsSupersetOf({
                                 "deep mode: 3 attempts at the same time, each in its own copy of the project",
                                 "attempt 1: [verify] running `sh check.sh`…",
                                 "attempt 3: [verify] running `sh check.sh`…",
                             }));

  // `/undo` restores the tree as it was before the apply.
  auto undone = gitsnap::undo_redo_task(repo_.dir(), data(), false, false);
  ASSERT_TRUE(undone) << undone.error().one_line();
  EXPECT_FALSE(fs::exists(repo_.dir() / "result.txt"));
  // An empty status also rules out untracked files left behind by the apply or the undo.
  EXPECT_EQ(repo_.git({"status", "--porcelain"}), "");
}

TEST_F(DeepRuns, NoChangesLeaveTheTreeAloneAndTakeNoSnapshot) {
  // Replies without a tool call, so the attempts end at once and write nothing.
  llm_.set_default_reply({.text = "Nothing needs doing."});
  open();
  auto report = deep(2);
  ASSERT_TRUE(report) << report.error().one_line();
  // A dash stands in the problems column, since an attempt without changes has nothing to check; a
  // 0 would read as a passed check.
  EXPECT_THAT(*report, HasSubstr("| 1 | changed no files | – | 0 | 0 | "));
  EXPECT_THAT(*report, testing::EndsWith("|\n\nNo attempt changed any files, so there was nothing to apply.\n\n\n"
                                         "Attempt 1 answered:\n\nNothing needs doing."));
  EXPECT_EQ(repo_.git({"status", "--porcelain"}), "");
  // The snapshot folder is not even created, because the snapshot belongs to the apply step and
  // nothing was applied.
  EXPECT_FALSE(fs::exists(gitsnap::snapshot_root(data(), repo_.dir())));
}

TEST_F(DeepRuns, CountsOutsideOneToFiveAreBroughtInside) {
  // Answers without limit, because the two runs below make different numbers of requests.
  llm_.add_rule(fl::Rule{.response = fl::text_response("ok"), .times = fl::Rule::forever});
  open();
  // Pairs of the count asked for and the count run: 0 is raised to 1, and 9 is lowered to 5.
  for (const auto& [asked, ran] : {std::pair{0u, 1u}, std::pair{9u, 5u}}) {
    auto report = deep(asked);
    ASSERT_TRUE(report) << report.error().one_line();
    EXPECT_THAT(*report, testing::StartsWith(fmt::format("**Deep mode** — {} attempts at:", ran))) << asked;
  }
}

TEST_F(DeepRuns, AnUnreachableProviderGivesTheProviderSentence) {
  // The configured endpoint is down, or the configuration names none and
  // the stub on 127.0.0.1:9 stands in.
  for (const bool stub : {false, true}) {
    SCOPED_TRACE(stub ? "stub" : "closed");
    if (stub) cfg_.provider.base_url = "";
    open();
    // The server is stopped after open(), which still needs its address. It stays stopped for the
    // second pass, where open() makes a new core and session from the emptied base_url.
    if (!stub) llm_.stop();
    auto report = deep(2);
    ASSERT_TRUE(report) << report.error().one_line();
    EXPECT_THAT(*report, HasSubstr("| 1 | did not finish: provider request to "));
    // Matching the end of the report shows that no text about applying an attempt follows the
    // explanation.
    EXPECT_THAT(*report, testing::EndsWith(
                             "\nThe provider could not be reached during the attempts (the network or the endpoint "
                             "was down), so nothing was tried and nothing was applied. Send it again once the header "
                             "says API Connected."));
    // Requests that got no answer must not be booked as usage.
    EXPECT_EQ(usage_rows().size(), 0u);
  }
}

TEST_F(DeepRuns, TheSameDetectedCommandIsAskedAboutOnce) {
  // With no command configured and auto_verify on, the command has to be detected: the test script
  // in package.json leads to "npm test --silent".
  cfg_.agent.verify_command.reset();
  cfg_.agent.auto_verify = true;
  cfg_.permissions.approval_timeout_secs = 0;  // nobody answers: a refusal
  repo_.write("package.json", R"({"scripts": {"test": "node check.js"}})");
  repo_.commit("manifest");
  // The attempts write the same content, so they need the same command and tie in every column
  // that decides.
  for (const char* who : {kFirst, kSecond, kThird}) {
    add_attempt(llm_, who, write("result.txt", "good\n"), "done");
  }
  open();
  auto report = deep(3);
  ASSERT_TRUE(report) << report.error().one_line();
  const auto events = drain();
  std::size_t asked = 0;
  for (const auto& e : events)
    if (const auto* a = e.get<ev::ApprovalNeeded>()) {
      ++asked;
      EXPECT_EQ(a->detail, "npm test --silent");
    }
  // Three attempts need the command, but the user is asked about it once and the answer holds for
  // the others.
  EXPECT_EQ(asked, 1u);
  std::vector<std::string> refused;
  for (const auto& n : notes(events))
    if (n.find("not approved") != std::string::npos) refused.push_back(n);
  // The refusal is noted for the first attempt alone and not repeated for the other two.
  EXPECT_EQ(refused, (std::vector<std::string>{
                         "attempt 1: [verify] skipped `npm test --silent`: running it was not approved"}));
  // A refused check counts as no check, not as a problem. With equal problems and sizes the first
  // attempt is kept.
  EXPECT_THAT(*report, HasSubstr("| **1 ← kept** | no checks to run | 0 | 1 | 1 | "));
}

TEST_F(DeepRuns, AnAttemptCannotWriteOutsideItsFolder) {
  // The path is relative to the attempt's folder, so if the write got through, the file would land
  // beside it, in the workers folder.
  add_attempt(llm_, kFirst, write("../x", "escaped\n"), "could not write it");
  open();
  auto report = deep(1);
  ASSERT_TRUE(report) << report.error().one_line();
  EXPECT_THAT(*report, HasSubstr("No attempt changed any files"));
  EXPECT_FALSE(fs::exists(data() / "workers" / "x"));
  const auto chats = llm_.requests_to(fl::Endpoint::chat_completions);
  // The first request is answered with the write, and the second carries the tool's result back to
  // the model, so the refusal has to appear in its body. The count is asserted first because
  // chats[1] is read next.
  ASSERT_EQ(chats.size(), 2u);
  EXPECT_THAT(chats[1].body, HasSubstr("is outside the workspace"));
}

TEST_F(DeepRuns, PlanModeAndAMissingRepositoryEndTheRun) {
  open();
  // False puts the session into plan mode. True, further down, takes it back to build mode,
  // without which the second run would be refused for its mode and never get to the repository
  // check.
  set_session_mode(*core_, session_, false);
  auto refused = deep(2);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().one_line(), "/deep is not available in plan mode: it edits files. Switch with /build first.");

  set_session_mode(*core_, session_, true);
  core_->workspace = repo_.tmp() / "not-a-repo";
  fs::create_directories(core_->workspace);
  auto no_repo = deep(2);
  ASSERT_FALSE(no_repo);
  EXPECT_THAT(no_repo.error().one_line(),
              testing::StartsWith("Deep mode needs a git repository with at least one commit: "));
}

TEST_F(DeepRuns, AbortingTheRunStopsEveryAttemptAndEndsStopped) {
  auto stalled = fl::text_response("never");
  // The reply's head is held back for 30 seconds, so both attempts are still waiting for the model
  // when the stop arrives.
  stalled.head_delay = std::chrono::seconds(30);
  llm_.add_rule(fl::Rule{.response = stalled, .times = fl::Rule::forever});
  open();
  run::start_deep_run(core_, session_, kTask, 2u);
  // Once both attempts are waiting on the model, stop the run.
  for (std::size_t started = 0; started < 2;) {
    auto r = events_.recv_for(std::chrono::seconds(20));
    ASSERT_TRUE(r.ok() || r.is_lagged());
    if (r.ok())
      if (const auto* s = r.item->get<ev::AgentStatus>(); s && s->detail == "starting…") ++started;
  }
  // The status alone does not show that a request is under way; this waits until both have reached
  // the server, so the stop hits attempts in the middle of a request.
  ASSERT_TRUE(llm_.wait_for_requests(2, std::chrono::seconds(20)));
  run::abort_run(*core_, session_);
  std::optional<ev::RunFinished> finished;
  std::map<std::string, std::string> last;
  // Reads up to the end of the run, so the statuses compared below must have been sent before
  // RunFinished.
  while (!finished) {
    auto r = events_.recv_for(std::chrono::seconds(20));
    ASSERT_TRUE(r.ok() || r.is_lagged());
    if (!r.ok()) continue;
    if (const auto* s = r.item->get<ev::AgentStatus>()) last[s->name] = s->state + ": " + s->detail;
    if (const auto* f = r.item->get<ev::RunFinished>()) finished = *f;
  }
  EXPECT_FALSE(finished->ok);
  EXPECT_EQ(finished->message, "deep mode stopped: aborted");
  // The map is compared as a whole: both attempts must end as stopped, and no other agent may
  // report a status.
  EXPECT_EQ(last, (std::map<std::string, std::string>{{"attempt 1", "failed: stopped"}, {"attempt 2", "failed: stopped"}}));
}

}  // namespace
}  // namespace tarnwick::server::deep

namespace tarnwick::server::deep {
namespace {

TEST_F(DeepRuns, AKeptAttemptWithProblemsLeftGoesOnToTheFixRounds) {
  // The single attempt leaves the check failing, but it has changes, so it is kept and applied,
  // and its remaining problem goes to the fix round.
  add_attempt(llm_, kFirst, write("result.txt", "bad\n"), "wrote bad");
  // The fix round runs in the user's session, on the applied project.
  llm_.add_rule(once("[verify]", write("result.txt", "good\n")));
  // Answers the request after the fix round's write. A reply without a tool call ends the round.
  llm_.add_rule(once("[verify]", fl::text_response("fixed it")));
  cfg_.permissions.defaults["write"] = "allow";  // the fix round's write needs no answer
  open();
  auto report = deep(1);
  ASSERT_TRUE(report) << report.error().one_line();
  // The returned text is empty because the report has already been stored and streamed, before the
  // fix round; returning it again would show it twice.
  EXPECT_EQ(*report, "");
  EXPECT_EQ(llm_.rules_left(), 0u);
  EXPECT_EQ(platform::read_file(repo_.dir() / "result.txt").value_or(""), "good\n");
  auto messages = db::load_messages(core_->db, session_);
  ASSERT_TRUE(messages);
  // Asserted before the first two messages are read by index.
  ASSERT_GE(messages->size(), 2u);
  EXPECT_EQ((*messages)[0].parts, (std::vector<db::Part>{db::Part::text("[deep mode, 1 attempts] make result.txt good")}));
  EXPECT_EQ((*messages)[1].role, "assistant");
  ASSERT_FALSE((*messages)[1].parts.empty());
  const auto* stored = std::get_if<db::Part::Text>(&(*messages)[1].parts[0].value);
  ASSERT_NE(stored, nullptr);
  EXPECT_THAT(stored->text, HasSubstr("| **1 ← kept** | `sh check.sh` (exit 1) | 1 | 1 | 1 | "));
  EXPECT_THAT(stored->text, HasSubstr("\nKept attempt 1: the only one that finished with changes.\n"));
  // The report must arrive as one delta equal to the stored text, so that the live view and a
  // reloaded chat agree.
  bool streamed = false;
  for (const auto& e : drain())
    if (const auto* d = e.get<ev::AssistantDelta>()) streamed = streamed || d->text == stored->text;
  EXPECT_TRUE(streamed);
}

TEST_F(DeepRuns, APatchThatNoLongerAppliesIsReportedAndKept) {
  // The attempt edits readme.txt while the user's copy of it changes.
  add_attempt(llm_, kFirst, write("readme.txt", "an attempt's project\n"), "rewrote the readme");
  open();
  // The user's edit lands while the attempt works: when its second request
  // (the one after the write) arrives.
  llm_.set_responder([this](const fl::RequestRecord& r) -> std::optional<fl::Response> {
    // The index counts from 0, so 1 is the request that follows the write. Returning nullopt
    // leaves the answer to the scripted rules.
    if (r.request_index == 1) repo_.write("readme.txt", "the user's own edit\n");
    return std::nullopt;
  });
  auto report = deep(1);
  ASSERT_TRUE(report) << report.error().one_line();
  EXPECT_THAT(*report, HasSubstr("\nCould not apply attempt 1 (git apply --whitespace=nowarn "));
  EXPECT_THAT(*report, HasSubstr("); the files changed while it ran. Its changes are saved in " + data().string() +
                                 "/deep-patches/"));
  // The failed apply must leave the user's version whole, with no part of the attempt mixed in.
  EXPECT_EQ(platform::read_file(repo_.dir() / "readme.txt").value_or(""), "the user's own edit\n");
  // The patch file is the one remaining copy of the attempt's work, so it has to outlive the run.
  EXPECT_FALSE(fs::is_empty(data() / "deep-patches"));
}

}  // namespace
}  // namespace tarnwick::server::deep

namespace tarnwick::server::deep {
namespace {

// Builds an attempt's state directly, without a run, to check what it shares with the parent and
// that it can be destroyed.
TEST_F(DeepRuns, TheAttemptStateIsItsOwnAndGoesWithItsOwner) {
  open();
  AttemptInputs in;
  in.identity = {"deep-1-1", session_, "attempt 1", kTask};
  in.folder = repo_.tmp() / "attempt";
  fs::create_directories(in.folder);
  in.config = attempt_config(core_->config, "fake-model", false);
  in.mode = PermissionMode::manual;
  in.parent = core_.get();
  in.parent_session = session_;
  auto state = build_attempt_state(in);
  ASSERT_TRUE(state) << state.error().one_line();
  CoreState& s = **state;
  EXPECT_EQ(s.workspace, in.folder);
  // Different connections and a different provider show that the attempt does not work through the
  // parent's store or client.
  EXPECT_NE(s.db.conn, core_->db.conn);
  EXPECT_NE(s.todos.conn, core_->todos.conn);
  EXPECT_NE(s.provider, core_->provider);
  EXPECT_FALSE(s.mcp);
  EXPECT_TRUE(s.subagents);
  EXPECT_EQ(permission_mode(s), PermissionMode::manual);
  // The new store has a current project but no sessions, so the parent's chat does not show up in
  // it.
  auto project = s.db.current_project->get();
  ASSERT_TRUE(project);
  auto sessions = db::list_sessions(s.db);
  ASSERT_TRUE(sessions);
  EXPECT_TRUE(sessions->empty());
  // Nothing the installs leave behind keeps the state alive.
  std::weak_ptr<CoreState> weak = *state;
  // Releases the owning pointer, so s dangles from here on and must not be used. If something
  // inside the state still held a shared pointer to it, the weak pointer would not expire.
  state->reset();
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace tarnwick::server::deep

namespace tarnwick::server::deep {
namespace {

// A stop while the first attempt's check runs applies nothing and starts no
// other attempt's check: a command started after the stop could outlive the
// program.
TEST_F(DeepRuns, AStopDuringTheChecksAppliesNothing) {
  // Long enough that the stop arrives while the first check is still running.
  cfg_.agent.verify_command = "sleep 30";
  add_attempt(llm_, kFirst, write("result.txt", "good\n"), "wrote good");
  add_attempt(llm_, kSecond, write("result.txt", "good\n"), "wrote good too");
  open();
  util::AbortFlag abort;
  // Waits for the note that attempt 1's check has begun and then sets the flag. It also sets it
  // when no event comes for 20 seconds, so the run is stopped in either case and the join below
  // returns.
  std::thread stopper([&] {
    for (;;) {
      auto r = events_.recv_for(std::chrono::seconds(20));
      if (!r.ok() && !r.is_lagged()) break;
      if (r.ok())
        if (const auto* n = r.item->get<ev::Note>(); n && n->text == "attempt 1: [verify] running `sleep 30`…") break;
    }
    abort.abort();
  });
  auto report = run_deep(*core_, session_, kTask, 2, abort);
  // The join comes before the first ASSERT, because leaving the test with a joinable thread would
  // end the whole program. It also hands events_ back to this thread for the drain below.
  stopper.join();
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().one_line(), "aborted");
  EXPECT_FALSE(fs::exists(repo_.dir() / "result.txt"));
  EXPECT_FALSE(fs::exists(gitsnap::snapshot_root(data(), repo_.dir())));
  // The stopper has already taken attempt 1's note off the receiver, so another "running" note
  // here would mean that attempt 2's check was started after all.
  for (const auto& note : notes(drain())) EXPECT_THAT(note, testing::Not(HasSubstr("[verify] running"))) << note;
}

}  // namespace
}  // namespace tarnwick::server::deep

namespace tarnwick::server::deep {
namespace {

TEST_F(DeepRuns, AStartWithoutANumberTakesTheConfiguredCount) {
  // Has to be set before open(), and is used because the start below passes no number.
  cfg_.agent.deep_attempts = 2;
  llm_.add_rule(fl::Rule{.response = fl::text_response("ok"), .times = fl::Rule::forever});
  open();
  run::start_deep_run(core_, session_, kTask, std::nullopt);
  // The run answers through events and not through a return value, so the report is put together
  // from its deltas until RunFinished arrives.
  std::string reply;
  std::optional<ev::RunFinished> finished;
  while (!finished) {
    auto r = events_.recv_for(std::chrono::seconds(20));
    ASSERT_TRUE(r.ok() || r.is_lagged());
    if (!r.ok()) continue;
    if (const auto* d = r.item->get<ev::AssistantDelta>()) reply += d->text;
    if (const auto* f = r.item->get<ev::RunFinished>()) finished = *f;
  }
  EXPECT_TRUE(finished->ok);
  EXPECT_THAT(reply, testing::StartsWith("**Deep mode** — 2 attempts at: make result.txt good\n"));
}

}  // namespace
}  // namespace tarnwick::server::deep
