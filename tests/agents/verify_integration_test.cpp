// The checks and fix rounds, the final check and the code review over a real
// core, real child processes and real tools, with the fake model server.
#include <signal.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "agents/review.h"
#include "provider/attachments.h"
#include "agents/startup.h"
#include "agents/verify.h"
#include "engine/agent_loop.h"
#include "engine/instructions.h"
#include "tools/file_tools.h"
#include "tools/keepbest.h"
#include "verify_support.h"
#include "workspace/snapshot.h"
#include "../workspace/test_repo.h"

namespace tarnwick::server::verify {
namespace {

using namespace std::chrono_literals;
using fake_llm::Rule;
using fake_llm::text_response;
using fake_llm::tool_response;

// Fails with one "FAILED" line until f.txt holds "good".
constexpr const char* kCheck = "grep -qx good f.txt || { echo 'FAILED: f.txt is not good'; exit 1; }";

// Each rule answers one request and is then used up, so equal matches are taken in the order they
// were added. Tool results are not user messages, so the prompt stays the last user text for a
// whole turn: a tool call and the closing text need two rules with the same match. The match is on
// a part of the text, not all of it.
Rule on(const std::string& last_user, fake_llm::Response response) {
  return Rule{.match = {.last_user = last_user}, .response = std::move(response), .times = 1};
}
fake_llm::Response write_call(const std::string& path, const std::string& content) {
  return tool_response("write", json{{"path", path}, {"content", content}}.dump());
}
fake_llm::Response bash_call(const std::string& command) {
  return tool_response("bash", json{{"command", command}}.dump());
}
// The note of a round that went from one problem to one.
std::string no_help_note(int round, std::size_t put_back) {
  // Both counts are fixed at 1 because kCheck prints a single FAILED line however wrong f.txt is.
  // A tie counts as no help, so such a round is undone.
  return fmt::format("[verify] round {} did not help (1 → 1 problem(s)); put back {} file(s) it changed", round,
                     put_back);
}

class CheckAndFix : public VerifyCore {
 protected:
  // The default budget is made anew at each call, so two calls in one test do not share passes
  // unless the test hands in its own. The start time lies one second back, so that files the test
  // has just put down fall after it.
  std::optional<CheckResult> run(std::shared_ptr<ExtraPassBudget> budget = new_extra_pass_budget()) {
    return check_and_fix(*core_, session_, "make f.txt good", std::chrono::system_clock::now() - 1s, false, budget,
                         abort_);
  }
  util::AbortFlag abort_;
};

// Trace: the check exits 1, round 1 sends its prompt and gets the write call, the tool runs, a
// second request gets the closing text, and the check then runs again and passes. One of the two
// allowed rounds is used.
TEST_F(CheckAndFix, AFixRoundThatWritesTheRightFilePassesAndWritesTheLesson) {
  cfg_.agent.verify_command = kCheck;
  start();
  put("f.txt", "bad\n");
  llm_.add_rule(on("[verify]", write_call("f.txt", "good\n")));
  llm_.add_rule(on("[verify]", text_response("Wrote good into f.txt.")));

  auto r = run();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->passed);
  EXPECT_EQ(r->summary, fmt::format("`{}` passed (after 1 fix round(s))", kCheck));
  EXPECT_EQ(file("f.txt"), "good\n");
  EXPECT_TRUE(has_note(fmt::format("[verify] `{}` (exit 1) failed — fix round 1 of 2", kCheck))) << all_notes();
  EXPECT_TRUE(has_note(fmt::format("[verify] `{}` passed after 1 fix round(s)", kCheck))) << all_notes();

  // The fix prompt carries the report with the command's output.
  const auto users = user_texts();
  // Two requests were made but they belong to one turn, so the session holds a single user text,
  // the prompt of the round.
  ASSERT_EQ(users.size(), 1u);
  EXPECT_TRUE(users[0].starts_with(fmt::format("[verify] `{}` failed (exit 1). Output (last 4000 chars):\n```\n"
                                               "FAILED: f.txt is not good\n",
                                               kCheck)))
      << users[0];
  EXPECT_TRUE(users[0].ends_with("\nFix these problems, then stop.")) << users[0];

  // The lesson: the report's first line, fixed by the round's reply; 0600.
  const auto lessons = lessons::lessons_path(core_->data_dir, ws());
  // The report's first line ends at "chars):", so the fence and the FAILED line below it stay out
  // of the lesson. The comparison covers the whole file, which also shows that one round adds one
  // line.
  EXPECT_EQ(platform::read_file(lessons).value_or(""),
            fmt::format("- `{}` failed (exit 1). Output (last 4000 chars): → fixed by: Wrote good into f.txt.\n",
                        kCheck));
  // The mask keeps the nine permission bits and drops the file type. 0600 means that group and
  // others can neither read nor write the lessons.
  struct stat st {};
  ASSERT_EQ(::stat(lessons.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The round's keep-best entry went with it.
  EXPECT_EQ(keepbest::records_for(ws(), session_), std::nullopt);
}

// Round 1 leaves the count at 1, so both of its writes are undone: f.txt goes back to "bad" and
// extra.txt, which did not exist before, is deleted. That makes the 2 in the note. Round 2 then
// starts from the same tree as round 1.
TEST_F(CheckAndFix, AWrongRoundIsPutBackAndTheNextPromptSaysSo) {
  cfg_.agent.verify_command = kCheck;
  start();
  put("f.txt", "bad\n");
  // Round 1 makes f.txt worse and adds a file; round 2 writes the right text.
  llm_.add_rule(on("[verify]", write_call("f.txt", "worse\n")));
  llm_.add_rule(on("[verify]", write_call("extra.txt", "junk\n")));
  // The three "[verify]" rules must all be used up in round 1. The prompt of round 2 starts with
  // the same tag, so a leftover rule could answer it in place of the two below.
  llm_.add_rule(on("[verify]", text_response("Tried.")));
  llm_.add_rule(on("did not reduce the problems", write_call("f.txt", "good\n")));
  llm_.add_rule(on("did not reduce the problems", text_response("Fixed.")));

  auto r = run();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->passed) << all_notes();
  EXPECT_TRUE(has_note("[verify] round 1 did not help (1 → 1 problem(s)); put back 2 file(s) it changed"))
      << all_notes();
  EXPECT_EQ(file("f.txt"), "good\n");
  EXPECT_FALSE(std::filesystem::exists(ws() / "extra.txt"));
  const auto users = user_texts();
  ASSERT_EQ(users.size(), 2u);
  // The sentence about the undone attempt belongs to a prompt that follows a failed round, so the
  // first prompt must not have it.
  EXPECT_EQ(users[0].find("did not reduce"), std::string::npos);
  EXPECT_NE(users[1].find("\nYour last fix attempt did not reduce the problems, so its file changes were undone. Try "
                          "a different fix.\nFix these problems, then stop."),
            std::string::npos)
      << users[1];
}

TEST_F(CheckAndFix, AWrongRoundIsPutBackWithWhatItsWorkerChildWrote) {
  cfg_.agent.verify_command = kCheck;
  start();
  server::run::PipelineHooks hooks;
  auto agents = subagent::install_subagents(core_, hooks);
  put("f.txt", "bad\n");
  // Round 1 hands the file to a worker, which makes it worse; round 2 writes
  // the right text itself.
  const fake_llm::Match worker{.system = "focused worker subagent"};
  // Parent and worker talk to the same fake server, so the worker's requests are told apart by
  // their system prompt. Matching on the last user text would depend on how the task is handed
  // over.
  llm_.add_rule(Rule{.match = worker, .response = write_call("f.txt", "worse\n"), .times = 1});
  llm_.add_rule(Rule{.match = worker, .response = text_response("Rewrote f.txt."), .times = 1});
  // The parent's turn makes no write itself: it spawns the worker, which writes and replies, and
  // then closes with its own text. The one file put back can therefore come from the child alone.
  llm_.add_rule(on("[verify]", tool_response("spawn", json{{"subagent", "worker"}, {"task", "rewrite f.txt"}}.dump())));
  llm_.add_rule(on("[verify]", text_response("The worker tried.")));
  llm_.add_rule(on("did not reduce the problems", write_call("f.txt", "good\n")));
  llm_.add_rule(on("did not reduce the problems", text_response("Fixed.")));

  auto r = run();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->passed) << all_notes();
  // The worker's write was in the round's records through the session chain.
  EXPECT_TRUE(has_note("[verify] round 1 did not help (1 → 1 problem(s)); put back 1 file(s) it changed"))
      << all_notes();
  EXPECT_EQ(file("f.txt"), "good\n");
  // With no rule left over, the worker really ran and both rounds happened. Without this, a spawn
  // that failed early could look like a round that changed nothing.
  EXPECT_EQ(llm_.rules_left(), 0u);
  // The child's task must be over before `agents` and `hooks`, both locals of this test, are
  // destroyed.
  EXPECT_TRUE(agents->wait_tasks_ended(util::deadline_after(30s)));
}

// The counts go 2, 1, 0. `test ! -s` fails while problems.txt has any bytes, and `cat` prints one
// problem for each line, so the file is both the input of the check and its report.
TEST_F(CheckAndFix, ARoundThatLowersTheCountIsKeptAndTheNextBuildsOnIt) {
  // One problem per line of problems.txt.
  cfg_.agent.verify_command = "cat problems.txt; test ! -s problems.txt";
  start();
  put("problems.txt", "error one\nerror two\n");
  llm_.add_rule(on("[verify]", write_call("problems.txt", "error two\n")));
  llm_.add_rule(on("[verify]", text_response("Fixed one.")));
  // Round 1 helped, so the second prompt has no sentence about undone changes and its rules match
  // on "[verify]" again. The empty content makes the file zero bytes long, which is what lets the
  // command exit 0.
  llm_.add_rule(on("[verify]", write_call("problems.txt", "")));
  llm_.add_rule(on("[verify]", text_response("Fixed the other.")));

  auto r = run();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->passed);
  EXPECT_EQ(r->summary, "`cat problems.txt; test ! -s problems.txt` passed (after 2 fix round(s))");
  EXPECT_TRUE(has_note("[verify] round 1 helped: 2 → 1 problem(s)")) << all_notes();
  EXPECT_TRUE(has_note("[verify] `cat problems.txt; test ! -s problems.txt` (exit 1) failed — fix round 2 of 2"))
      << all_notes();
  const auto users = user_texts();
  ASSERT_EQ(users.size(), 2u);
  // The second round sees the kept outcome's report, without the "did not help" sentence.
  EXPECT_NE(users[1].find("```\nerror two\n\n```"), std::string::npos) << users[1];
  EXPECT_EQ(users[1].find("did not reduce"), std::string::npos);
  EXPECT_EQ(file("problems.txt"), "");
}

// What the shell of a round changes outside a repository goes back too:
// a rewritten file (with its mode), a new file and a new folder with a file.
TEST_F(CheckAndFix, ARoundMadeWorseWithBashIsPutBackOutsideGit) {
  cfg_.agent.verify_command = kCheck;
  start();
  put("f.txt", "bad\n");
  put("keep/old.txt", "old\n");
  // The mode is set by hand to 0640 so that the test can tell a restored mode from one that a
  // newly written file would happen to get. The round changes it to 0755.
  ASSERT_EQ(::chmod((ws() / "f.txt").c_str(), 0640), 0);
  // Four files are touched: f.txt rewritten, made.txt and out/y.txt added, keep/old.txt removed.
  // The folder `out` is not in the count, yet it must disappear too.
  llm_.add_rule(on("[verify]", bash_call("echo worse > f.txt; chmod 0755 f.txt; echo junk > made.txt; "
                                         "mkdir -p out && echo x > out/y.txt; rm keep/old.txt")));
  llm_.add_rule(on("[verify]", text_response("Tried with the shell.")));
  llm_.add_rule(on("its file changes were undone", text_response("Gave up.")));

  // Neither round lowers the count and the limit is two, so the result is a failure. It carries
  // the plain exit code text without a number of rounds.
  EXPECT_EQ(run(), (CheckResult{false, fmt::format("`{}` (exit 1)", kCheck)}));
  EXPECT_TRUE(has_note(no_help_note(1, 4))) << all_notes();
  // Round 2 answers with text and calls no tool, so there is nothing to put back. It still counts
  // as a round that did not help.
  EXPECT_TRUE(has_note(no_help_note(2, 0))) << all_notes();
  const auto users = user_texts();
  ASSERT_EQ(users.size(), 2u);
  EXPECT_TRUE(users[1].ends_with("\nYour last fix attempt did not reduce the problems, so its file changes were "
                                 "undone. Try a different fix.\nFix these problems, then stop."))
      << users[1];
  EXPECT_EQ(file("f.txt"), "bad\n");
  struct stat st {};
  ASSERT_EQ(::stat((ws() / "f.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(file("keep/old.txt"), "old\n");
  EXPECT_FALSE(std::filesystem::exists(ws() / "made.txt"));
  EXPECT_FALSE(std::filesystem::exists(ws() / "out"));
}

// In a repository the round's shell changes a tracked file, stages it,
// makes a file and deletes the user's untracked one: all of it goes back,
// the index too, and the next prompt's report matches the tree again.
TEST_F(CheckAndFix, ARoundMadeWorseWithBashIsPutBackInARepository) {
  cfg_.agent.verify_command = kCheck;
  start();
  testsupport::TestRepo repo(ws());
  repo.init();
  repo.write("f.txt", "bad\n");
  repo.commit();
  put("notes.txt", "mine\n");
  // The status is the witness for the index. If f.txt were restored in the folder but stayed
  // staged as "worse", git would print "MM f.txt" here, although the file itself reads "bad"
  // again.
  const std::string status_before = repo.git({"status", "--porcelain"});
  // The second round looks at the tree before it answers.
  llm_.add_rule(on("[verify]", bash_call("echo worse > f.txt; git add f.txt; echo junk > made.txt; rm notes.txt")));
  llm_.add_rule(on("[verify]", text_response("Tried with the shell.")));
  llm_.add_rule(on("its file changes were undone", bash_call("cat f.txt notes.txt; git status --porcelain")));
  llm_.add_rule(on("its file changes were undone", text_response("Looked.")));

  EXPECT_EQ(run(), (CheckResult{false, fmt::format("`{}` (exit 1)", kCheck)}));
  // The three are f.txt, made.txt and notes.txt. The last one is untracked, so git has no copy of
  // it and its text must come from what was saved before the round.
  EXPECT_TRUE(has_note(no_help_note(1, 3))) << all_notes();
  EXPECT_EQ(file("f.txt"), "bad\n");
  EXPECT_EQ(file("notes.txt"), "mine\n");
  EXPECT_FALSE(std::filesystem::exists(ws() / "made.txt"));
  EXPECT_EQ(repo.git({"status", "--porcelain"}), status_before);
  // This checks the starting point itself: f.txt is committed and unchanged, and notes.txt is the
  // single untracked file. Without it, two equally wrong statuses would compare as equal.
  EXPECT_EQ(status_before, "?? notes.txt\n");

  // What the second round saw: the tree as the kept check left it.
  const auto reqs = llm_.requests_to(fake_llm::Endpoint::chat_completions);
  // Requests 0 and 1 are round 1, its shell call and its closing text. Request 2 opens round 2,
  // and request 3 carries the result of that round's shell call as its last message.
  ASSERT_GE(reqs.size(), 4u);
  const auto& seen = (*reqs[3].body_json)["messages"].back();
  ASSERT_EQ(seen["role"], "tool");
  const std::string output = seen["content"].get<std::string>();
  EXPECT_NE(output.find("bad\nmine\n?? notes.txt\n"), std::string::npos) << output;
  EXPECT_NE(reqs[2].last_user().find("FAILED: f.txt is not good"), std::string::npos) << reqs[2].last_user();
  // No snapshot of the rounds is left in the store, and the stacks never saw one.
  const auto store = gitsnap::snapshot_root(core_->data_dir, ws());
  // Rounds keep their snapshots apart from the user's undo history. An entry on this stack would
  // let an undo go back to a state from the middle of a check.
  EXPECT_TRUE(gitsnap::read_stack(gitsnap::stack_files(store).undo).empty());
  std::vector<std::string> left;
  std::error_code ec;
  // The error code form does not throw when the store does not exist: the loop then has no entries
  // and `left` stays empty, which is a pass as well. Plain files in the store are ignored.
  for (const auto& e : std::filesystem::directory_iterator(store, ec))
    if (e.is_directory()) left.push_back(e.path().filename().string());
  EXPECT_TRUE(left.empty()) << testing::PrintToString(left);
}

// A change that cannot be put back is named in the note and in the next
// prompt, never reported as undone.
TEST_F(CheckAndFix, WhatCannotBePutBackIsSaidInTheNoteAndThePrompt) {
  cfg_.agent.verify_command = kCheck;
  start();
  put("f.txt", "bad\n");
  // One byte over the limit is enough for no copy to be kept. The round appends to the file, so it
  // can be seen to have changed but its old text cannot be brought back.
  put("big.bin", std::string(gitsnap::kMaxFileBytes + 1, 'a'));
  llm_.add_rule(on("[verify]", bash_call("echo more >> big.bin; echo junk > made.txt")));
  llm_.add_rule(on("[verify]", text_response("Tried.")));
  llm_.add_rule(on("were undone where they could be", text_response("Gave up.")));

  // This says that there was a result, not that the check passed: an optional holding a failed
  // CheckResult is true as well. The command fails here, since f.txt stays "bad".
  EXPECT_TRUE(run());
  // One file is put back, the new made.txt, which only has to be deleted. big.bin is counted apart
  // and named with its reason.
  EXPECT_TRUE(
      has_note(no_help_note(1, 1) + "; 1 could not be put back (big.bin: too big to keep a copy of, left as it is)"))
      << all_notes();
  EXPECT_FALSE(std::filesystem::exists(ws() / "made.txt"));
  const auto users = user_texts();
  ASSERT_EQ(users.size(), 2u);
  EXPECT_NE(users[1].find("\nYour last fix attempt did not reduce the problems, so its file changes were undone "
                          "where they could be; these are still as it left them: big.bin. Try a different fix.\n"),
            std::string::npos)
      << users[1];
  EXPECT_EQ(users[1].find("so its file changes were undone. "), std::string::npos);
}

// Two ways to end without a turn: a limit of zero rounds, and a limit of two with an empty budget.
// They leave different notes, so the user can tell which one stopped the work.
TEST_F(CheckAndFix, NoRoundsAllowedOrNoPassLeftEndsFailing) {
  cfg_.agent.verify_command = kCheck;
  cfg_.agent.verify_max_rounds = 0;
  start();
  put("f.txt", "bad\n");
  auto r = run();
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->passed);
  EXPECT_TRUE(has_note(fmt::format("[verify] `{}` (exit 1) still failing after 0 fix round(s) — over to you", kCheck)));

  // Rounds allowed, but the message has used its 12 passes: one note, no turn.
  core_->config.agent.verify_max_rounds = 2;
  // The core is already running, so the new limit goes into its own configuration and not into
  // cfg_. A budget of 0 has no pass to give, so the very first round is refused.
  auto spent = std::make_shared<ExtraPassBudget>(0);
  r = run(spent);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->passed);
  EXPECT_EQ(r->summary, fmt::format("`{}` (exit 1)", kCheck));
  EXPECT_TRUE(has_note(extra_pass_note("the next fix round"))) << all_notes();
  // The count covers both runs above, so neither of them asked the model.
  EXPECT_EQ(llm_.requests_to(fake_llm::Endpoint::chat_completions).size(), 0u);
}

// No result is not the same as a failed one. A tool that is not installed says nothing about the
// work, so no round is started for it.
TEST_F(CheckAndFix, AMissingTestToolIsNotAvailableAndNothingIsChecked) {
  cfg_.agent.verify_command = "tnwk-no-such-tool --run";
  start();
  EXPECT_EQ(run(), std::nullopt);
  EXPECT_TRUE(has_note("[verify] running `tnwk-no-such-tool --run`…")) << all_notes();
  EXPECT_TRUE(has_note("[verify] skipped `tnwk-no-such-tool --run`: it is not available here")) << all_notes();
}

TEST_F(CheckAndFix, APassingCommandSaysSoWithoutARound) {
  cfg_.agent.verify_command = kCheck;
  start();
  put("f.txt", "good\n");
  auto r = run();
  ASSERT_EQ(r, (CheckResult{true, fmt::format("`{}` passed", kCheck)}));
  EXPECT_TRUE(has_note(fmt::format("[verify] `{}` passed", kCheck)));
}

// The rule names rm, but the command starts with make. The parts joined by && are matched one by
// one, and a single denied part blocks the whole command, so `make test` is not run either.
TEST_F(CheckAndFix, ADenyRuleSkipsTheConfiguredCommand) {
  cfg_.agent.verify_command = "make test && rm -rf build";
  cfg_.permissions.rules.push_back({"bash", "rm *", "deny"});
  start();
  EXPECT_EQ(run(), std::nullopt);
  EXPECT_TRUE(has_note("[verify] skipped: a deny rule blocks `make test && rm -rf build`")) << all_notes();
}

// ---- the check command ----

bool gone(pid_t pid) {
  // The process name stands in parentheses and may itself hold spaces or parentheses, so the
  // search is for the last one. The state letter is two places on: in "4211 (sleep) Z 1" the
  // parenthesis is at 11 and the Z at 13. A zombie counts as gone, since it was killed and just
  // waits to be reaped.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

TEST_F(CheckAndFix, TheTimeLimitKillsTheWholeTree) {
  // `wait` keeps the shell alive past the limit of one second. Killing the shell alone would leave
  // the sleep running for a minute, which is what the pid in gc.pid is there to show.
  start();
  // The shell starts a grandchild that would outlive it, then waits.
  auto r = run_check_command(ws(), "sleep 60 & echo $! > gc.pid; wait", 1s, abort_);
  ASSERT_TRUE(r) << r.error().one_line();
  // A stopped command has no exit code of its own, so it must not look like an exit with 0 or with
  // an error number.
  EXPECT_EQ(r->exit_code, std::nullopt);
  EXPECT_EQ(r->output, "(stopped: no result after 1s)");
  const pid_t grandchild = std::stoi(file("gc.pid"));
  EXPECT_TRUE(gone(grandchild));
  // If the expectation failed, the sleep is still there and is ended here, so that the test leaves
  // no process behind.
  if (!gone(grandchild)) ::kill(grandchild, SIGKILL);
}

TEST_F(CheckAndFix, AnAbortKillsTheCommandAndEndsWithNothing) {
  cfg_.agent.verify_command = "sleep 60 & echo $! > gc.pid; wait";
  start();
  // Aborts once the command has started its grandchild.
  auto rx = core_->events.subscribe();
  // The subscription exists before run() starts, so the note cannot be missed. echo writes the
  // newline last, so once it is there the pid is whole. Both waits share one deadline of 30
  // seconds and the abort follows in any case, so a lost event does not block the test for good.
  std::thread stopper([&] {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    for (;;) {
      auto r = rx.recv(deadline);
      if (!r.ok()) break;
      auto n = r.item->get<ev::Note>();
      if (n && n->text.starts_with("[verify] running")) break;
    }
    while (!file("gc.pid").ends_with("\n") && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    abort_.abort();
  });
  // An abort gives no result at all, unlike the time limit. The join comes next so that the thread
  // has finished with the event stream before the test reads the pid.
  EXPECT_EQ(run(), std::nullopt);
  stopper.join();
  const pid_t grandchild = std::stoi(file("gc.pid"));
  EXPECT_TRUE(gone(grandchild));
  if (!gone(grandchild)) ::kill(grandchild, SIGKILL);
}

TEST_F(CheckAndFix, OutputIsStdoutThenStderrAndTheExitCodeIsKept) {
  start();
  auto r = run_check_command(ws(), "echo out; echo err >&2; exit 3", 10s, abort_);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_EQ(r->output, "out\nerr\n");
  // The program's secrets never reach the command.
  ::setenv("TARNWICK_API_KEY", "sk-secret", 1);
  // The child shell expands the variable, not this program. An empty value after "key=" shows that
  // it was missing from the child's environment while it was set in the parent's.
  r = run_check_command(ws(), "echo \"key=${TARNWICK_API_KEY}\"", 10s, abort_);
  ::unsetenv("TARNWICK_API_KEY");
  // A failed ASSERT leaves the test at once, so it stands below the unsetenv. Otherwise the
  // variable could stay set for later tests in the same process.
  ASSERT_TRUE(r);
  EXPECT_EQ(r->output, "key=\n");
}

// ---- the final check ----

class FinalCheck : public VerifyCore {
 protected:
  // The core is started here, so a test of this class that needs another configuration must change
  // core_->config. The two done_when entries are the "2 item(s)" in the notes below.
  void SetUp() override {
    VerifyCore::SetUp();
    start();
    put("f.txt", "good\n");
    spec_.goal = "make f.txt good";
    spec_.output = "f.txt";
    spec_.done_when = {"f.txt says good", "nothing else changed"};
  }
  std::uint8_t run(std::shared_ptr<ExtraPassBudget> budget = new_extra_pass_budget()) {
    return final_check(*core_, session_, spec_, budget, abort_);
  }
  fake_llm::Response read_call() { return tool_response("read", json{{"path", "f.txt"}}.dump()); }
  Spec spec_;
  util::AbortFlag abort_;
};

TEST_F(FinalCheck, ProvenItemsPass) {
  llm_.add_rule(on("prove each item below NOW", read_call()));
  // The lines are read loosely: a list mark, a number, bold marks and lower case are all accepted.
  // The second line does not repeat the text of its item and still counts as proof for it.
  llm_.add_rule(on("prove each item below NOW", text_response("- 1. **PASS**: f.txt says good — read it\npass: rest")));
  EXPECT_EQ(run(), kFinalPassed);
  EXPECT_TRUE(has_note("final check — proving 2 item(s) with tools…"));
  EXPECT_TRUE(has_note("final check passed — 2 item(s) proven")) << all_notes();
  const auto users = user_texts();
  ASSERT_EQ(users.size(), 1u);
  EXPECT_EQ(users[0],
            "[final check] Before this is handed back, prove each item below NOW with tool calls (read or run what you "
            "made, check_page a page, list the output folder). Do not answer from memory.\nGoal: make f.txt "
            "good\nOutput: f.txt\n1. f.txt says good\n2. nothing else changed\n\nThen reply with one line per item: "
            "`PASS: <item> — <the evidence you saw>` or `FAIL: <item> — <what is wrong>`. If an item fails, fix it "
            "and check it again before you reply.");
}

// The second turn calls no tool. It passes because the read of the first turn still counts, so the
// model has to supply just the missing lines.
TEST_F(FinalCheck, ARepliedWithoutLinesIsAskedOnceAndTheEarlierToolCallsCount) {
  llm_.add_rule(on("prove each item below NOW", read_call()));
  llm_.add_rule(on("prove each item below NOW", text_response("All good, I checked.")));
  llm_.add_rule(on("Your reply had no PASS/FAIL lines", text_response("PASS: one\nPASS: two")));
  EXPECT_EQ(run(), kFinalPassed);
  EXPECT_TRUE(has_note("final check: the reply had no PASS/FAIL lines — asking for them")) << all_notes();
  const auto users = user_texts();
  ASSERT_EQ(users.size(), 2u);
  EXPECT_TRUE(users[1].ends_with("Call a tool again only for an item you did not check.\n1. f.txt says good\n2. "
                                 "nothing else changed"))
      << users[1];
}

TEST_F(FinalCheck, AFailLineGetsOneFixRound) {
  llm_.add_rule(on("prove each item below NOW", read_call()));
  // The stray "**:" after the mark is dropped, so the note and the next prompt both show "two —
  // not done". One failed line is enough to fail the whole reply, even with the other item proven.
  llm_.add_rule(on("prove each item below NOW", text_response("PASS: one\nFAIL: **: two — not done")));
  llm_.add_rule(on("Not done yet", read_call()));
  llm_.add_rule(on("Not done yet", text_response("PASS: one\nPASS: two")));
  EXPECT_EQ(run(), kFinalPassed);
  EXPECT_TRUE(has_note("final check: not proven yet (two — not done) — one fix round")) << all_notes();
  EXPECT_TRUE(has_note("final check passed — 2 item(s) proven after a fix round")) << all_notes();
  const auto users = user_texts();
  ASSERT_EQ(users.size(), 2u);
  EXPECT_EQ(users[1],
            "[final check] Not done yet: two — not done\nFix it, prove every item again with tool calls, and reply "
            "with the PASS/FAIL lines.");
}

// Both replies claim everything and call nothing. The first one earns the single extra round, and
// the second ends the check as not proven instead of asking a third time.
TEST_F(FinalCheck, ClaimsWithoutToolCallsAreNotProven) {
  llm_.add_rule(on("prove each item below NOW", text_response("PASS: one\nPASS: two")));
  llm_.add_rule(on("Not done yet", text_response("PASS: one\nPASS: two")));
  EXPECT_EQ(run(), kFinalNotProven);
  EXPECT_TRUE(has_note("final check: not proven yet (you answered without calling a tool, so nothing was proven) — "
                       "one fix round"))
      << all_notes();
  EXPECT_TRUE(has_note("final check: some items are still not proven — see the last reply")) << all_notes();
}

// A skipped check has its own code, so a caller can tell "not looked at" from "looked at and not
// proven".
TEST_F(FinalCheck, NoPassLeftSkipsWithoutATurn) {
  EXPECT_EQ(run(std::make_shared<ExtraPassBudget>(0)), kFinalSkipped);
  EXPECT_EQ(llm_.requests_to(fake_llm::Endpoint::chat_completions).size(), 0u);
}

// ---- the design review without images ----

TEST_F(CheckAndFix, TheDesignReviewSaysWhenTheModelGetsNoImages) {
  cfg_.provider.api = ApiKind::anthropic;
  cfg_.provider.images = "on";
  start();
  const auto since = std::chrono::system_clock::now() - 1s;
  // The page goes through the file tool and not through put(), because a file from put() is not
  // tracked as a change, as the code review tests below show. It is also newer than `since`.
  ASSERT_TRUE(tools::run_file_tool("write", {{"path", "index.html"}, {"content", "<h1>x</h1>"}}, ws(), {}));
  EXPECT_FALSE(design_review(*core_, session_, "a page", nullptr, since, false, new_extra_pass_budget(), abort_));
  EXPECT_TRUE(has_note("design review skipped: fake-model gets no images here (set provider.images = \"on\" if it "
                       "takes them)"))
      << all_notes();
  EXPECT_EQ(llm_.request_count(), 0u);

  // Turned off: no note at all.
  core_->config.agent.design_review = false;
  // The earlier note is still in the list, so the test compares the number of notes and does not
  // search for the text.
  const auto before = notes().size();
  EXPECT_FALSE(design_review(*core_, session_, "a page", nullptr, since, false, new_extra_pass_budget(), abort_));
  EXPECT_EQ(notes().size(), before);
}

// ---- two design reviews at once ----

// A browser that saves a PNG signature wherever it is asked to shoot.
std::filesystem::path fake_browser(const std::filesystem::path& dir) {
  // The script takes the path out of each --screenshot= argument and writes the eight signature
  // bytes there, the backslash numbers being octal. The temporary stream closes at the end of its
  // statement, so the script is complete on disk before it is made executable.
  const auto p = dir / "browser";
  std::ofstream(p) << "#!/bin/sh\nfor a in \"$@\"; do case \"$a\" in --screenshot=*) "
                      "printf '\\211PNG\\r\\n\\032\\n' > \"${a#--screenshot=}\" ;; esac; done\n";
  std::filesystem::permissions(p, std::filesystem::perms::owner_all);
  return p;
}

// The images every request sent to the model.
std::size_t images_in(const fake_llm::RequestRecord& r) {
  // A message's content is either a plain string or a list of parts, and just the list form can
  // hold images. The sum runs over all messages of the request, so images resent from earlier in
  // the turn count too.
  std::size_t n = 0;
  for (const auto& m : (*r.body_json)["messages"])
    if (m["content"].is_array())
      for (const auto& part : m["content"]) n += part["type"] == "image_url" ? 1 : 0;
  return n;
}

// Two sessions review the same page at once without a scratch folder: B's
// turn is still under way (its second request loads its shots again) when
// A's review has ended and removed what it made. Each keeps all its shots.
TEST_F(CheckAndFix, TwoDesignReviewsAtOnceEachShowAllTheirShots) {
  cfg_.provider.images = "on";
  start();
  ::setenv("TARNWICK_BROWSER", fake_browser(tmp_.path()).c_str(), 1);
  const auto since = std::chrono::system_clock::now() - 1s;
  ASSERT_TRUE(tools::run_file_tool("write", {{"path", "index.html"}, {"content", "<h1>x</h1>"}}, ws(), {}));
  auto other = db::create_session(core_->db, "other", std::nullopt);
  ASSERT_TRUE(other);
  // With a stall at byte 0 the server takes B's first request but sends nothing back, which holds
  // B in the middle of its turn until release_stalls().
  fake_llm::Response held = tool_response("read", json{{"path", "index.html"}}.dump());
  held.stall_after_bytes = 0;
  llm_.add_rule(on("Goal: page B", held));
  llm_.add_rule(on("Goal: page B", text_response("B reviewed.")));
  llm_.add_rule(on("Goal: page A", text_response("A reviewed.")));

  // A plain bool is enough: thread b writes it, and the test reads it after the join, which puts
  // the two in order.
  bool b_reviewed = false;
  std::thread b([&] {
    b_reviewed = design_review(*core_, other->id, "page B", nullptr, since, false, new_extra_pass_budget(), abort_);
  });
  auto asked = [&](const char* goal) {
    std::size_t n = 0;
    for (const auto& r : llm_.requests_to(fake_llm::Endpoint::chat_completions))
      n += r.last_user().find(goal) != std::string::npos ? 1 : 0;
    return n;
  };
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (asked("Goal: page B") == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(asked("Goal: page B"), 1u);
  // A runs from start to end on this thread, its cleanup included, while B is held. Once released,
  // B gets its read call and must load its shots again for the second request.
  EXPECT_TRUE(design_review(*core_, session_, "page A", nullptr, since, false, new_extra_pass_budget(), abort_));
  llm_.release_stalls();
  b.join();
  ::unsetenv("TARNWICK_BROWSER");
  EXPECT_TRUE(b_reviewed);

  const auto reqs = llm_.requests_to(fake_llm::Endpoint::chat_completions);
  // The three are B's first request, A's one request and B's second. Had A's cleanup removed B's
  // shots, the last of them would carry fewer than two images.
  ASSERT_EQ(reqs.size(), 3u);
  for (const auto& r : reqs) EXPECT_EQ(images_in(r), 2u) << r.last_user();
  // Each review's folder went with it.
  for (const auto& r : reqs)
    for (const auto& name : attachments::image_refs(r.last_user()))
      EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(name).parent_path())) << name;
}

// ---- the code review ----

// The review request without a change digest, word for word as the system
// gives it.
constexpr std::string_view kReviewWithoutDigest =
    "Review the current uncommitted changes in this workspace (brivane-review). Report findings ordered "
    "by severity, and check callers outside the diff. No changed files were tracked here (not a git "
    "repository, and what a shell command writes is invisible to this app) — so use list, read, glob and "
    "grep to find what looks new or changed in the workspace and review that. If the workspace really is "
    "empty, say so in one line.";

class CodeReview : public VerifyCore {
 protected:
  // The reviewer loops on `read` until its step limit ends the turn.
  void review_with(std::size_t max_steps, std::size_t want_calls) {
    // The default reply asks for `read` for up to 1000 steps, far beyond either limit used below,
    // so the model does not end the turn by itself. The number of requests is then the step limit
    // that really applied.
    cfg_.agent.max_steps = max_steps;
    llm_.set_default_reply({.steps = 1000, .tool = "read", .arguments = R"({"path":"a.txt"})", .text = "done"});
    start();
    put("a.txt", "new\n");

    auto r = review_changes(*core_, session_, std::nullopt, util::AbortFlag());
    ASSERT_TRUE(r) << r.error().one_line();
    // The review returns the step limit text as its answer and not as an error, so a caller gets a
    // value even when the reviewer did not finish.
    EXPECT_EQ(*r, agent_loop::step_limit_text(static_cast<std::uint32_t>(want_calls)));
    const auto reqs = llm_.requests_to(fake_llm::Endpoint::chat_completions);
    ASSERT_EQ(reqs.size(), want_calls);
    std::vector<std::string> tools;
    for (const auto& t : (*reqs[0].body_json)["tools"]) tools.push_back(t["function"]["name"]);
    // Sorting leaves the order of the tools out of the comparison. The whole list must be equal,
    // so one extra tool, such as write or bash, would fail the test.
    std::sort(tools.begin(), tools.end());
    EXPECT_EQ(tools, (std::vector<std::string>{"glob", "grep", "list", "read"}));
    EXPECT_NE(reqs[0].system().find("name: brivane-review"), std::string::npos);
    EXPECT_NE(reqs[0].system().find("Your tools are exactly: list, read, glob, grep."), std::string::npos);
    // Not a git repository and nothing written by the file tools: the second form.
    EXPECT_EQ(reqs[0].last_user(), kReviewWithoutDigest);
    EXPECT_EQ(user_texts(), (std::vector<std::string>{std::string(kReviewWithoutDigest)}));
  }
};

// The configuration allows 40 steps but the reviewer stops at 10, its own ceiling. The smaller of
// the two numbers holds.
TEST_F(CodeReview, TheReviewerGetsFourReadToolsAndTenSteps) { review_with(40, 10); }
// Here the configured 4 lies below the reviewer's 10, so the ceiling must not raise it.
TEST_F(CodeReview, AShorterStepLimitOfTheConfigurationHolds) { review_with(4, 4); }

}  // namespace
}  // namespace tarnwick::server::verify
