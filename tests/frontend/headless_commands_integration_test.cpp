// Headless slash commands end to end: the built `tarnwick --headless "/…"`
// in a temporary project against the fake model server: each command's
// lines, on which stream, and the exit status.
#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "agents/team.h"
#include "core/db.h"
#include "core/messages.h"
#include "core/sessions.h"
#include "platform/fs.h"
#include "run_program.h"
#include "support/fake_llm.h"
#include "support/temp_dir.h"
#include "workspace/gitsnap.h"
#include "workspace/snapshot_fixture.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using fake_llm::Endpoint;
using fake_llm::Match;
using fake_llm::Rule;

Rule once(fake_llm::Response r) { return fake_llm::chat_once(std::move(r)); }

// What the command printed after the start-up lines.
std::string after_session_line(const std::string& out) {
  // Output without a session line comes back whole, so a run that failed to start shows its text
  // in the mismatch. A session line that is not ended by a newline gives an empty string.
  const auto at = out.find("[session] ses");
  if (at == std::string::npos) return out;
  const auto nl = out.find('\n', at);
  return nl == std::string::npos ? std::string() : out.substr(nl + 1);
}

// Standard error without the start-up lines every invocation prints.
std::string command_err(const std::string& err) {
  // Lines are dropped by prefix and the rest keep their order. getline removes the newline and the
  // loop puts one back, so a last line without one gains it, and expected texts can end in a
  // newline in either case.
  std::string kept;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("[api] ") || line.starts_with("[brain] ") || line.starts_with("[provider]") ||
        line.starts_with("[probe]"))
      continue;
    kept += line + "\n";
  }
  return kept;
}

// Each test gets its own temporary directory and fake server, while each call of run starts a new
// process. What one run leaves for the next is therefore what it wrote to disk, which the undo,
// redo and /init tests depend on.
class HeadlessCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)testsupport::g_git_isolated;
    project_ = tmp_.path() / "project";
    fs::create_directories(project_);
    // The misspelling is deliberate: the edit and undo tests tell the old file from the changed
    // one by "helo" and "hello". The temporary stream closes at the end of the statement, so the
    // text is on disk before a program starts.
    std::ofstream(project_ / "greet.sh") << "echo helo world\n";
  }
  void TearDown() override { llm_.stop(); }

  // Runs the program once and returns its status and both streams. The server starts at the first
  // call, so a test can add rules or set the model list beforehand, and later calls in the same
  // test reuse the running server with its remaining rules.
  testsupport::Outcome run(std::vector<std::string> args, std::vector<std::string> extra_env = {}) {
    if (!llm_.running()) {
      EXPECT_TRUE(llm_.start());
    }
    // Port 0 lets the system pick a free port, so that tests running side by side do not compete
    // for one.
    args.insert(args.begin(), {"--port", "0"});
    return testsupport::run_program(args, testsupport::program_env(tmp_.path(), llm_.base_url(), extra_env),
                                    project_);
  }
  // A failed assertion returns from this helper alone, so the calling test goes on and its later
  // checks may fail as well.
  void git(const std::vector<std::string>& args) {
    auto r = gitsnap::git(project_, args);
    ASSERT_TRUE(r) << r.error().one_line();
  }
  // Turns the project into a repository with one commit that holds greet.sh. The name, address and
  // signing switch go into the repository's own config, so the commit does not depend on the
  // machine's git settings; they must be set after init and before commit.
  void make_repo() {
    git({"init", "-q", "-b", "main"});
    git({"config", "user.name", "Test User"});
    git({"config", "user.email", "test@example.com"});
    git({"config", "commit.gpgsign", "false"});
    git({"add", "-A"});
    git({"commit", "-q", "-m", "start"});
  }

  testsupport::TempDir tmp_;
  fs::path project_;
  fake_llm::Script script_;
  // Built from script_, which therefore has to be declared before it.
  fake_llm::FakeLlm llm_{script_};
};

// make_repo is not called here, so /undo, /redo and /deep meet a directory without a repository
// and their expected lines say so. The rows show three statuses: 0 when the command was answered,
// 1 when it failed, and 2 when it needs the TUI.
TEST_F(HeadlessCommands, CommandLinesPrintTheirLinesAndEndWithTheirStatus) {
  struct Case {
    std::string line;
    int status;
    std::string out;  // regular expression over standard output after the session line
    std::string err;  // regular expression over the command's standard error
  };
  // The whole text has to match, so an empty pattern demands empty output. "." does not match a
  // line end in these expressions, which is why longer outputs use [\s\S]*. The /sessions row
  // accepts one or more lines because the runs before it use the same directory and may have left
  // sessions there.
  const Case cases[] = {
      {"/quit", 0, "", ""},
      {"/fork", 2, "", R"(\[headless\] /fork, /resume and /diff need the TUI \(session switching\)\n)"},
      {"/resume 1", 2, "", R"(\[headless\] /fork, /resume and /diff need the TUI \(session switching\)\n)"},
      {"/undo", 0, R"(\[undo\] nothing to undo \(not a git repository\?\)\n)", ""},
      {"/redo", 0, R"(\[redo\] nothing to redo \(not a git repository\?\)\n)", ""},
      {"/plan", 0, R"(\[mode\] plan\n)", ""},
      {"/stop", 0, R"(\[stop\] nothing is running\n)", ""},
      {"/mission stop", 0, "a headless run has no mission running to stop\n", ""},
      {"/new", 0, R"(\[new\] headless runs are one session per invocation\n)", ""},
      {"/todos", 0, "\\[todos\\] none yet — the agent adds them as it plans\n", ""},
      {"/debt", 0,
       "debt this session: \\+0 −0 lines · 0 write\\(s\\) · 0 edit\\(s\\) · 0 bash · 0 reuse hint\\(s\\)\\. The point is "
       "fewer lines, not golf — brivane\\.\n",
       ""},
      {"/sessions", 0, R"((  ses_[0-9a-f]{16}  cli\n)+)", ""},
      {"/turbo", 0, "\\[turbo\\] ON — full access, runs continue on their own\n", ""},
      {"/skills", 0, R"(\[skills\] none found\n)", ""},
      {"/brivane lite", 0,
       R"(\[brivane\] level: \w+\n\[brivane\] not changed: a level lasts one session, and a headless run ends here\. Use the TUI, or turn the rules on/off with `brivane` under \[agent\] in the config\.\n)",
       ""},
      {"/help", 0, R"(Commands\n[\s\S]*  /export \[path\] +[^\n]+\n[\s\S]*\nKeys\n[\s\S]*)", ""},
      {"/usage", 0, R"([\s\S]*Each request of this chat starts with about [^\n]+ tokens before the conversation: [^\n]+\n[\s\S]*)", ""},
      {"/skill install ../x.md", 1, "",
       R"(\[skill\] install failed: a skill file must be inside the workspace: \.\./x\.md\n)"},
      {"/deep 2 try", 1, "\n",
       "\\[error\\] deep mode failed: Deep mode needs a git repository with at least one commit: the workspace is not "
       "a git repository\n"},
  };
  for (const auto& c : cases) {
    // No rules are added to the server in this test, so no row depends on a scripted reply.
    const auto o = run({"--headless", c.line});
    EXPECT_EQ(o.status, c.status) << c.line << "\n" << o.out << "\n--- stderr ---\n" << o.err;
    EXPECT_TRUE(std::regex_match(after_session_line(o.out), std::regex(c.out)))
        << c.line << "\n" << after_session_line(o.out);
    EXPECT_TRUE(std::regex_match(command_err(o.err), std::regex(c.err))) << c.line << "\n" << command_err(o.err);
  }
}

// Team mode through the real program: a planner, two workers (one writes a
// file through its tools), a reviewer whose FAIL still ends the run well.
TEST_F(HeadlessCommands, TeamRunsItsWorkersAndEndsWithTheStoredResult) {
  // Matches on the system prompt and the last user message together. Planner, workers and reviewer
  // all call the same endpoint, and telling them apart by role and subtask keeps the script valid
  // whichever worker asks first.
  const auto rule = [](std::string system, std::string last_user, fake_llm::Response response) {
    Rule r;
    r.match = Match{.endpoint = Endpoint::chat_completions, .last_user = std::move(last_user), .system = std::move(system)};
    r.response = std::move(response);
    return r;
  };
  const std::string worker = "You are a focused worker agent in team mode.";
  // The plan's titles come back later: in the "Your subtask:" line of each worker's request, in
  // the progress lines and as the titles of the workers' sessions.
  llm_.add_rule(rule(std::string(team::kPlannerPrompt), "write the notes",
                     fake_llm::text_response(R"([{"title":"notes","instructions":"write NOTES.md"},)"
                                             R"({"title":"check","instructions":"read greet.sh"}])")));
  // The notes worker makes two requests that match alike, so the order of these two rules matters:
  // the first reply calls the write tool, the second is the closing text once the tool has run.
  llm_.add_rule(rule(worker, "Your subtask: notes\n",
                     fake_llm::tool_response("write", R"({"path":"NOTES.md","content":"team notes\n"})")));
  llm_.add_rule(rule(worker, "Your subtask: notes\n", fake_llm::text_response("wrote NOTES.md")));
  llm_.add_rule(rule(worker, "Your subtask: check\n", fake_llm::text_response("greet.sh says helo")));
  llm_.add_rule(rule(std::string(team::kReviewerPrompt), "WORKER REPORTS:",
                     fake_llm::text_response("VERDICT: FAIL\n- greet.sh still misspelt")));

  const auto o = run({"--headless", "--yes", "/team write the notes"});
  ASSERT_EQ(o.status, 0) << o.out << "\n--- stderr ---\n" << o.err;
  // All five replies must be used up: one plan, two for notes, one for check and one review. A
  // leftover means that a role did not run or sent a request that its rule did not match.
  EXPECT_EQ(llm_.rules_left(), 0u);
  EXPECT_EQ(platform::read_file(project_ / "NOTES.md").value_or(""), "team notes\n");

  // This text is checked twice: at the end of standard output, followed by one more newline, and
  // further down as the stored assistant message without it. The workers are listed in the order
  // of the plan.
  const std::string result =
      "[team] results for: write the notes\n"
      "[team] reviewer: VERDICT: FAIL\n- greet.sh still misspelt\n"
      "- [done] notes: wrote NOTES.md\n"
      "- [done] check: greet.sh says helo\n";
  EXPECT_TRUE(o.out.ends_with(result + "\n")) << o.out;
  // Each search starts one character past the last hit, so the lines must come in this order,
  // while other output may stand between them.
  std::size_t at = 0;
  for (const char* line : {"[team] decomposing goal: write the notes\n", "[team] plan: 2 subtask(s)\n",
                           "  1. notes — write NOTES.md\n", "  2. check — read greet.sh\n",
                           "[team] worker 1 (notes) done\n", "[team] worker 2 (check) done\n",
                           "[team] reviewer: VERDICT: FAIL\n"}) {
    const auto found = o.out.find(line, at);
    ASSERT_NE(found, std::string::npos) << "in order: " << line << "\n" << o.out;
    at = found + 1;
  }

  // The chat's session holds the command and the result, the workers' sessions hang below it.
  auto store = db::open_store(tmp_.path() / "data" / "tarnwick");
  ASSERT_TRUE(store) << store.error().one_line();
  auto sessions = db::list_sessions(*store);
  ASSERT_TRUE(sessions);
  std::vector<std::string> roots, children;
  // A session with a parent id belongs to a worker; one without is the chat itself.
  for (const auto& s : *sessions) (s.parent_id ? children : roots).push_back(s.title);
  ASSERT_EQ(roots.size(), 1u);
  // Sorted so that the check does not depend on the order in which the two workers' sessions are
  // listed.
  std::sort(children.begin(), children.end());
  EXPECT_EQ(children, (std::vector<std::string>{"check", "notes"}));
  for (const auto& s : *sessions) {
    // There is exactly one session without a parent, as asserted above, so the checks below run
    // once.
    if (s.parent_id) continue;
    auto messages = db::load_messages(*store, s.id);
    ASSERT_TRUE(messages);
    ASSERT_EQ(messages->size(), 2u);
    EXPECT_EQ((*messages)[0].parts, (std::vector<db::Part>{db::Part::text("/team write the notes")}));
    EXPECT_EQ((*messages)[1].role, "assistant");
    EXPECT_EQ((*messages)[1].parts, (std::vector<db::Part>{db::Part::text(result)}));
  }
}

TEST_F(HeadlessCommands, ReviewRunsTheReviewerOverTheChanges) {
  make_repo();
  // Written after the commit, so the working tree differs from it and there is a change to review.
  std::ofstream(project_ / "greet.sh") << "echo hello world\n";
  fake_llm::Rule review;
  review.match.last_user = "Review the current uncommitted changes";
  review.response = fake_llm::text_response("REVIEW: greet.sh now prints hello world; no findings.");
  llm_.add_rule(review);

  const auto o = run({"--headless", "/review"});
  EXPECT_EQ(o.status, 0) << o.out << "\n--- stderr ---\n" << o.err;
  EXPECT_NE(o.out.find("REVIEW: greet.sh now prints hello world; no findings."), std::string::npos) << o.out;
  EXPECT_EQ(llm_.rules_left(), 0u);
  // The reviewer may only read.
  for (const auto& r : llm_.requests_to(fake_llm::Endpoint::chat_completions)) {
    // Probes and other chat requests are passed over, since the limit on tools is checked for the
    // review request only.
    if (r.role_probe || r.last_user().find("Review the current uncommitted changes") == std::string::npos) continue;
    // The raw body is searched for the compact JSON form, with no space after the colon, so the
    // check depends on how the request is serialised.
    EXPECT_EQ(r.body.find(R"("name":"write")"), std::string::npos);
    EXPECT_EQ(r.body.find(R"("name":"bash")"), std::string::npos);
  }
}

TEST_F(HeadlessCommands, ModelWithoutAListShowsTheActiveModelAndTheEmptyListLine) {
  // The list can be changed between runs because the server keeps running while each run is a new
  // process. The active model is shown even when the list is empty or does not contain it.
  llm_.set_models({});
  const auto o = run({"--headless", "/model"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(after_session_line(o.out), "[model] active: fake-model\n  (endpoint listed no models)\n");
  llm_.set_models({{"alpha"}, {"beta"}});
  const auto listed = run({"--headless", "/model"});
  EXPECT_EQ(after_session_line(listed.out), "[model] active: fake-model\n  alpha\n  beta\n");
  // With an argument the answer is the chosen name alone, without the "active:" line or the list.
  const auto set = run({"--headless", "/model beta"});
  EXPECT_EQ(after_session_line(set.out), "[model] beta\n");
}

TEST_F(HeadlessCommands, InitWritesTheStarterOnceAndThenLeavesItAlone) {
  const auto first = run({"--headless", "/init"});
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(after_session_line(first.out), "[init] wrote a starter " + (project_ / "AGENTS.md").string() + "\n");
  const std::string text = platform::read_file(project_ / "AGENTS.md").value_or("");
  // The length is pinned together with the start and the end, so a change in the middle that
  // alters the size is noticed too. Any edit of the starter text has to update this number.
  EXPECT_EQ(text.size(), 396u);
  EXPECT_TRUE(text.starts_with("# AGENTS.md\n\nProject instructions"));
  EXPECT_TRUE(text.ends_with("- <what NOT to change without asking>\n"));
  // Replaces the starter with other text, so that a second write by /init would show. With the
  // starter still in place, rewriting the same bytes would go unnoticed.
  std::ofstream(project_ / "AGENTS.md") << "mine\n";
  const auto second = run({"--headless", "/init"});
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(after_session_line(second.out), "[init] AGENTS.md already exists - left untouched\n");
  EXPECT_EQ(platform::read_file(project_ / "AGENTS.md").value_or(""), "mine\n");
}

TEST_F(HeadlessCommands, InitTreatsADanglingLinkAsExistingAndWritesNothingThroughIt) {
  // The target does not exist, so a check that follows links would report AGENTS.md as missing,
  // and writing through the link would create elsewhere.md outside the project. The last line of
  // the test looks for that file.
  fs::create_symlink(tmp_.path() / "elsewhere.md", project_ / "AGENTS.md");
  const auto o = run({"--headless", "/init"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(after_session_line(o.out), "[init] AGENTS.md already exists - left untouched\n");
  EXPECT_FALSE(fs::exists(tmp_.path() / "elsewhere.md"));
}

TEST_F(HeadlessCommands, ExportWritesTheDefaultNameAndRefusesToLeaveTheWorkspace) {
  const auto o = run({"--headless", "/export"});
  EXPECT_EQ(o.status, 0) << o.err;
  // The first group is the path of the written file, the second the session id inside its name.
  // The id is needed again below, because the transcript must contain the same one.
  const std::regex wrote(R"(\[export\] wrote transcript to (.*/tarnwick-transcript-(ses_[0-9a-f]{16})\.md)\n)");
  std::smatch m;
  const std::string tail = after_session_line(o.out);
  ASSERT_TRUE(std::regex_match(tail, m, wrote)) << tail;
  const std::string text = platform::read_file(m[1].str()).value_or("");
  // The session has no messages yet, so the transcript is just the marker, the title and the id.
  EXPECT_EQ(text, "<!-- tarnwick transcript export -->\n# cli\n\n`" + m[2].str() + "`\n\n");
  const auto up = run({"--headless", "/export ../x.md"});
  EXPECT_EQ(up.status, 1);
  EXPECT_EQ(command_err(up.err), "[export] failed: export path must stay inside the workspace (no `..`): ../x.md\n");
  // Seen from the project directory, ../x.md is this path.
  EXPECT_FALSE(fs::exists(tmp_.path() / "x.md"));
}

TEST_F(HeadlessCommands, EditPreviewsWithoutYesAndAppliesWithASnapshotThatUndoRestores) {
  make_repo();
  // One reply serves one run. The preview's answer is not kept for the run with --yes, which asks
  // the model again and needs the second rule below.
  llm_.add_rule(once(fake_llm::text_response("echo hello world\n")));
  const auto preview = run({"--headless", "/edit greet.sh fix the typo"});
  // A preview ends with 2, which tells a script that nothing was applied although nothing failed.
  EXPECT_EQ(preview.status, 2) << preview.out << preview.err;
  // The last line is a single space, the mark of an unchanged line, with nothing after it.
  EXPECT_EQ(after_session_line(preview.out), "- echo helo world\n+ echo hello world\n \n");
  EXPECT_EQ(command_err(preview.err),
            "[edit] preview only, nothing written. Re-run with --yes (or set TARNWICK_AUTO_APPROVE=1) to apply it.\n");
  EXPECT_EQ(platform::read_file(project_ / "greet.sh").value_or(""), "echo helo world\n");

  llm_.add_rule(once(fake_llm::text_response("echo hello world\n")));
  const auto applied = run({"--headless", "--yes", "/edit greet.sh fix the typo"});
  EXPECT_EQ(applied.status, 0) << applied.out << applied.err;
  // The number after the file name is the first changed line. The count of 2 takes in both sides
  // of the change: one line removed and one added, as in the preview.
  EXPECT_TRUE(after_session_line(applied.out).ends_with("[edit] applied greet.sh:1 (2 line(s) changed)\n"))
      << applied.out;
  EXPECT_EQ(platform::read_file(project_ / "greet.sh").value_or(""), "echo hello world\n");

  const auto undo = run({"--headless", "/undo"});
  EXPECT_EQ(undo.status, 0) << undo.err;
  // The snapshot's id differs from run to run, so any text without spaces is accepted. The label
  // pre-edit tells this snapshot from the pre-run one taken for an ordinary run.
  EXPECT_TRUE(std::regex_match(after_session_line(undo.out),
                               std::regex(R"(\[undo\] restored snapshot \S+ \(pre-edit, 0 file\(s\)\)\n)")))
      << undo.out;
  EXPECT_EQ(platform::read_file(project_ / "greet.sh").value_or(""), "echo helo world\n");
}

TEST_F(HeadlessCommands, UndoAfterARunPutsTheFilesBack) {
  make_repo();
  // The first reply calls the edit tool and the second ends the run, so the two rules must be
  // added in this order.
  llm_.add_rule(once(fake_llm::tool_response("edit", R"({"path":"greet.sh","old_str":"helo","new_str":"hello"})")));
  llm_.add_rule(once(fake_llm::text_response("Fixed.")));
  // There is no leading slash, so these words are a prompt for the agent and not a command.
  const auto ran = run({"--headless", "--yes", "fix", "the", "greeting"});
  ASSERT_EQ(ran.status, 0) << ran.out << ran.err;
  // The file must really have changed first; otherwise finding the old text after /undo would
  // prove nothing.
  ASSERT_EQ(platform::read_file(project_ / "greet.sh").value_or(""), "echo hello world\n");
  const auto undo = run({"--headless", "/undo"});
  EXPECT_EQ(undo.status, 0) << undo.err;
  EXPECT_TRUE(std::regex_match(after_session_line(undo.out),
                               std::regex(R"(\[undo\] restored snapshot \S+ \(pre-run, \d+ file\(s\)\)\n)")))
      << undo.out;
  EXPECT_EQ(platform::read_file(project_ / "greet.sh").value_or(""), "echo helo world\n");
  // Undo and redo are separate processes, so what redo brings back must have been kept on disk by
  // the undo before it.
  const auto redo = run({"--headless", "/redo"});
  EXPECT_EQ(redo.status, 0) << redo.err;
  EXPECT_EQ(platform::read_file(project_ / "greet.sh").value_or(""), "echo hello world\n");
}

}  // namespace
}  // namespace tarnwick
