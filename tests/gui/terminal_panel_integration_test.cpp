// The terminal panel against a real core and real `/bin/sh` jobs: the
// page's terminal messages through the dispatcher, the folder a "cd" line
// leaves, the panel JSON `window.showTerm` gets, and which jobs it lists.
#include <stdlib.h>

#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gui/gui_fixture.h"
#include "gui/terminal.h"
#include "gui/window.h"
#include "test_access.h"
#include "tools/jobs.h"
#include "tools/shell.h"
#include "util/task.h"

namespace tarnwick::gui {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace jobs = tools::jobs;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The predicate gets one more try after the deadline, so a condition that turns true during the
// last 10 ms sleep still counts. The steady clock keeps a change of the system time from
// stretching or cutting the wait.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

// A job counts as ended once its description carries a status. An id that has no description never
// satisfies the poll, so it costs the full 20 s and then gives false.
bool ended(const std::string& id) {
  return eventually([&] {
    auto d = jobs::describe_job(id, 0);
    return d && d->status;
  });
}

// The job list is reached through free functions and lives outside the fixture, so it is reset
// around each test. Exact ids such as `job2` and `term11` depend on numbering that starts afresh.
class TerminalPanelTest : public ::testing::Test, public testing::GuiFixture {
 protected:
  // The workspace folder has to exist before a test body runs: jobs start in it, and
  // `fs::canonical` throws on a missing path.
  void SetUp() override {
    jobs::detail::reset_for_tests({});
    open();
    fs::create_directories(workspace());
  }
  // Several tests return with a `sleep 300` job still listed, so the reset is repeated here and
  // not left to the next SetUp.
  void TearDown() override { jobs::detail::reset_for_tests({}); }

  // The panel as the page would get it now (a push, then the newest
  // showTerm payload); null when nothing was sent.
  json shown() {
    // A push with no change sends nothing, and then the newest payload is the one from an earlier
    // push, which still describes the panel.
    window::push_state(s());
    auto all = view.payloads("showTerm");
    return all.empty() ? json(nullptr) : all.back();
  }
  // The line is put in through the JSON encoder, so quotes and backslashes, as in `cd "My
  // Folder"`, reach the dispatcher intact.
  bool run(const std::string& line) { return page(json{{"type", "term_run"}, {"command", line}}.dump()); }
  // The id of the job the panel's newest line started.
  std::string last_job() {
    // The walk goes from the newest entry back and passes over text entries, because only a job
    // entry holds an id in `value`. With no job entry the result is an empty string.
    for (auto it = s().terminal.output.rbegin(); it != s().terminal.output.rend(); ++it)
      if (it->kind == TermEntry::Kind::job) return it->value;
    return {};
  }
  // `start_job` has no owner parameter; the owner travels in the task context, so `scope` must
  // still be alive when the job is started. EXPECT is used because ASSERT cannot return from a
  // function that gives a value.
  std::string start_owned(const std::string& owner, const std::string& command, bool terminal = false) {
    util::ContextScope scope(util::TaskContext{.job_owner = owner});
    auto id = jobs::start_job(command, workspace(), terminal);
    EXPECT_TRUE(id) << id.error().one_line();
    return id ? *id : std::string();
  }
  // `pwd -P` prints the path with symbolic links resolved, so output is compared with this form
  // and not with `workspace()` itself.
  fs::path canonical_ws() { return fs::canonical(workspace()); }
};

TEST_F(TerminalPanelTest, CommandsRunInTheFolderOfTheChatAndShowTheirOutput) {
  EXPECT_TRUE(page(R"({"type":"term_open","open":true})"));
  json t = shown();
  ASSERT_TRUE(t.is_object());
  EXPECT_EQ(t["shell"], tools::shell::find_shell().filename().string());
  // Before any "cd" the folder is reported just as it is configured, with links unresolved, hence
  // `workspace()` and not `canonical_ws()`.
  EXPECT_EQ(t["cwd"], workspace().string()) << "a chat without a project works in the default workspace";
  EXPECT_EQ(t["jobs"], json::array());
  EXPECT_EQ(t["text"], "");
  EXPECT_EQ(t["running"], false);

  EXPECT_TRUE(run("pwd -P; echo done"));
  const std::string id = last_job();
  ASSERT_THAT(id, ::testing::StartsWith("term"));
  // Without this wait the next push could still show the job running, with no exit code and only
  // part of its output.
  ASSERT_TRUE(ended(id));
  t = shown();
  ASSERT_EQ(t["jobs"].size(), 1u);
  // The whole object is compared, so a field added to the panel's job JSON fails here too.
  EXPECT_EQ(t["jobs"][0], (json{{"id", id},
                                {"title", "pwd -P; echo done"},
                                {"running", false},
                                {"exit", 0},
                                {"text", canonical_ws().string() + "\ndone\n"}}));
  // The panel's text is a transcript: the command after "$ ", then its output, then a note with
  // the exit code.
  EXPECT_EQ(t["text"], "$ pwd -P; echo done\n" + canonical_ws().string() + "\ndone\n[exited with code 0]\n");

  EXPECT_TRUE(run("printf partial; exit 4"));
  ASSERT_TRUE(ended(last_job()));
  t = shown();
  ASSERT_EQ(t["jobs"].size(), 2u);
  EXPECT_EQ(t["jobs"][1]["exit"], 4);
  // `printf partial` ends without a newline, and the panel adds one so that the exit note starts
  // on its own line. Only the end is compared because the first command is still above it.
  EXPECT_THAT(t["text"].get<std::string>(), ::testing::EndsWith("$ printf partial; exit 4\npartial\n[exited with code 4]\n"));
}

TEST_F(TerminalPanelTest, CdLinesMoveTheWorkingFolder) {
  // A "cd" goes only to a folder that exists, so each target is made first; `nowhere` is left out
  // on purpose for the error case.
  fs::create_directories(workspace() / "a" / "b");
  fs::create_directories(workspace() / "My Folder");
  fs::create_directories(path("home") / "x");
  // The value is copied because `setenv` may invalidate the pointer that `getenv` gave. Afterwards
  // the pointer serves only to tell whether HOME was set at all.
  const char* saved_home = std::getenv("HOME");
  const std::string old_home = saved_home ? saved_home : "";
  ::setenv("HOME", path("home").c_str(), 1);
  const fs::path ws = canonical_ws();
  struct Case {
    std::string line;
    std::string echo;  // what the line adds to the panel's text; empty: it runs as a job
    fs::path cwd;      // the working folder after it
  };
  // The rows run in order and each starts in the folder the row before it left: "cd b" gives `a/b`
  // only because "cd a" came first. Inserting a row also shifts the index 4 used after the loop.
  const std::vector<Case> cases = {
      {"cd a", "$ cd a\n" + (ws / "a").string() + "\n", ws / "a"},
      {"cd b", "$ cd b\n" + (ws / "a/b").string() + "\n", ws / "a/b"},
      {"cd ..", "$ cd ..\n" + (ws / "a").string() + "\n", ws / "a"},
      {"cd..", "", ws / "a"},
      {"cd b && pwd -P", "", ws / "a"},
      {"cd nowhere", "$ cd nowhere\ncd: no such folder: " + (ws / "a/nowhere").string() + "\n", ws / "a"},
      {"cd", "$ cd\n" + ws.string() + "\n", ws},
      {"cd \"My Folder\"", "$ cd \"My Folder\"\n" + (ws / "My Folder").string() + "\n", ws / "My Folder"},
      {"cd ..", "$ cd ..\n" + ws.string() + "\n", ws},
      {"cd 'My Folder'", "$ cd 'My Folder'\n" + (ws / "My Folder").string() + "\n", ws / "My Folder"},
      {"cd ~/x", "$ cd ~/x\n" + fs::canonical(path("home") / "x").string() + "\n", fs::canonical(path("home") / "x")},
      {"cd ~", "$ cd ~\n" + fs::canonical(path("home")).string() + "\n", fs::canonical(path("home"))},
      {"cd /c/Users", "$ cd /c/Users\ncd: no such folder: /c/Users\n", fs::canonical(path("home"))},
  };
  for (const auto& c : cases) {
    // Each line adds exactly one entry, whether it moves the folder, fails or starts a job, so the
    // count before it shows that nothing else was written.
    const std::size_t before = s().terminal.output.size();
    EXPECT_TRUE(run(c.line));
    ASSERT_EQ(s().terminal.output.size(), before + 1) << c.line;
    const TermEntry& added = s().terminal.output.back();
    // For a job the entry's value is an id and not an echo, so only its kind is checked.
    if (c.echo.empty()) {
      EXPECT_EQ(added.kind, TermEntry::Kind::job) << c.line;
    } else {
      EXPECT_EQ(added.kind, TermEntry::Kind::text) << c.line;
      EXPECT_EQ(added.value, c.echo) << c.line;
    }
    EXPECT_EQ(terminal::working_folder(s()), c.cwd) << c.line;
  }
  // The && line ran as one job in the folder the panel was in.
  auto job = jobs::describe_job(s().terminal.output[4].value, 0);
  // Entry 4 is the fifth row, "cd b && pwd -P". The shell got the line unchanged, and its own "cd"
  // moved that shell alone: the panel stayed in `a`.
  ASSERT_TRUE(job);
  EXPECT_EQ(job->command, "cd b && pwd -P");
  EXPECT_EQ(job->cwd, ws / "a");
  // HOME belongs to the whole process, so it is put back for later tests, or removed if it was not
  // set before.
  if (saved_home)
    ::setenv("HOME", old_home.c_str(), 1);
  else
    ::unsetenv("HOME");
}

TEST_F(TerminalPanelTest, LongOutputIsCutAtLineStarts) {
  EXPECT_TRUE(page(R"({"type":"term_open","open":true})"));
  // 300 lines of 97 digits: 29,400 characters.
  EXPECT_TRUE(run("i=0; while [ $i -lt 300 ]; do printf '%097d\\n' $i; i=$((i+1)); done"));
  ASSERT_TRUE(ended(last_job()));
  std::string full;
  for (int i = 0; i < 300; ++i) full += fmt::format("{:097d}\n", i);
  // An exit status is not taken as proof that all output has arrived, so the test also waits until
  // the job's total reaches 29,400.
  ASSERT_TRUE(eventually([&] { return jobs::describe_job(last_job(), 0)->total == full.size(); }));
  const auto tail_from_line = [&](std::size_t chars) {
    std::size_t start = full.size() - chars;
    if (full[start - 1] != '\n') start = full.find('\n', start) + 1;
    return full.substr(start);
  };
  const json t = shown();
  ASSERT_EQ(t["jobs"].size(), 1u);
  const std::string job_text = t["jobs"][0]["text"];
  EXPECT_EQ(job_text, tail_from_line(20'000));
  EXPECT_LE(job_text.size(), 20'000u);
  // Each line takes 98 characters with its newline, so 19,992 / 98 = 204 lines are kept and the
  // first one holds the number 300 - 204 = 96.
  EXPECT_EQ(job_text.substr(0, 97), fmt::format("{:097d}", 300 - job_text.size() / 98));
  const std::string text = t["text"];
  // The transcript keeps a shorter end of the same output: 8,000 characters cut to 81 whole lines,
  // or 7,938. The command line and the exit note come on top of that limit.
  EXPECT_EQ(text, "$ " + t["jobs"][0]["title"].get<std::string>() + "\n" + tail_from_line(8'000) +
                      "[exited with code 0]\n");
}

TEST_F(TerminalPanelTest, ThePanelListsThisChatsJobsInNumberOrder) {
  const std::string chat = add_chat("mine");
  s().current_chat = chat;
  std::vector<std::string> mine;
  for (int n = 1; n <= 10; ++n) {
    // Two of the ten jobs belong to this chat, and they are chosen so that sorting ids as text
    // would put `job10` before `job2`.
    if (n == 2 || n == 10)
      mine.push_back(start_owned(chat, "echo agent", false));  // the agent's bash jobs of this chat
    else
      start_owned("another-chat", "echo other", n == 5);
  }
  // All owners and both kinds of job share one counter, which is why this chat's second job is
  // number 10 and the panel's own command becomes `term11`.
  EXPECT_EQ(mine, (std::vector<std::string>{"job2", "job10"}));
  EXPECT_TRUE(page(R"({"type":"term_open","open":true})"));
  EXPECT_TRUE(run("sleep 300"));
  const std::string sleeper = last_job();
  EXPECT_EQ(sleeper, "term11");
  json t = shown();
  std::vector<std::string> ids;
  for (const auto& j : t["jobs"]) ids.push_back(j["id"]);
  EXPECT_THAT(ids, ElementsAre("job2", "job10", "term11"));
  EXPECT_EQ(t["running"], true);
  // While one of the panel's own commands runs, the panel asks to be woken.
  EXPECT_TRUE(terminal::wants_wakeups(s()));

  // A running agent job does not count as the panel's own.
  ASSERT_TRUE(jobs::stop_job(sleeper));
  start_owned(chat, "sleep 300", false);
  t = shown();
  EXPECT_EQ(t["running"], false);
  // The four are `job2`, `job10`, the stopped `term11` and the new agent job: stopping a job does
  // not take it off the list.
  EXPECT_EQ(t["jobs"].size(), 4u);
}

TEST_F(TerminalPanelTest, StopTakesTheNewestRunningCommandOrTheNamedJob) {
  EXPECT_TRUE(page(R"({"type":"term_open","open":true})"));
  EXPECT_TRUE(run("sleep 300"));
  const std::string first = last_job();
  EXPECT_TRUE(run("sleep 301"));
  const std::string second = last_job();
  // The page call only queues the stop and returns false; the job is stopped and the result line
  // written when `run_next_task` runs that task. The output must not be read before then.
  EXPECT_FALSE(page(R"({"type":"term_stop"})"));
  EXPECT_TRUE(run_next_task(20s));
  EXPECT_EQ(s().terminal.output.back().value, fmt::format("stopped {}\n", second));
  EXPECT_TRUE(jobs::describe_job(second, 0)->status);
  EXPECT_FALSE(jobs::describe_job(first, 0)->status);

  EXPECT_FALSE(page(json{{"type", "term_stop"}, {"id", second}}.dump()));
  EXPECT_TRUE(run_next_task(20s));
  EXPECT_EQ(s().terminal.output.back().value, fmt::format("{} had already ended\n", second));
  EXPECT_FALSE(page(R"({"type":"term_stop","id":"job99"})"));
  EXPECT_TRUE(run_next_task(20s));
  EXPECT_EQ(s().terminal.output.back().value, "no background job `job99`\n");

  // With no id the stop looks for the newest command still running. `second` has ended, so the
  // choice falls back to `first`.
  EXPECT_FALSE(page(R"({"type":"term_stop"})"));
  EXPECT_TRUE(run_next_task(20s));
  EXPECT_EQ(s().terminal.output.back().value, fmt::format("stopped {}\n", first));
  EXPECT_FALSE(page(R"({"type":"term_stop"})")) << "nothing runs: nothing to stop";
  // With nothing running, no task is queued at all, so no result line can follow.
  EXPECT_EQ(queued_tasks(), 0u);
}

TEST_F(TerminalPanelTest, ClearKeepsRunningJobsAndOtherChatsJobs) {
  const std::string chat = add_chat("mine");
  s().current_chat = chat;
  EXPECT_TRUE(page(R"({"type":"term_open","open":true})"));
  EXPECT_TRUE(run("true"));
  const std::string done = last_job();
  EXPECT_TRUE(run("sleep 300"));
  const std::string running = last_job();
  const std::string agent = start_owned(chat, "true", false);
  const std::string other = start_owned("another-chat", "true", true);
  for (const auto& id : {done, agent, other}) ASSERT_TRUE(ended(id));
  EXPECT_TRUE(page(R"({"type":"term_clear"})"));
  EXPECT_TRUE(s().terminal.output.empty());
  // Only `done` goes: it has ended and was started from the panel. `agent` has ended as well and
  // belongs to this chat, but it is not a panel command, so it stays.
  EXPECT_THAT(jobs::job_ids(), ElementsAre(running, agent, other));
  json t = shown();
  EXPECT_EQ(t["text"], "");
  EXPECT_EQ(t["jobs"].size(), 2u);
}

TEST_F(TerminalPanelTest, PushesOnlyWhatChangedAndFollowsTheProject) {
  EXPECT_TRUE(run("true"));  // the panel is closed: nothing is sent
  ASSERT_TRUE(ended(last_job()));
  window::push_state(s());
  EXPECT_TRUE(view.payloads("showTerm").empty());

  EXPECT_TRUE(page(R"({"type":"term_open","open":true})"));
  window::push_state(s());
  window::push_state(s());
  EXPECT_EQ(view.payloads("showTerm").size(), 1u) << "a second push with no change sends nothing";
  EXPECT_TRUE(page(R"({"type":"term_open","open":true})"));
  window::push_state(s());
  EXPECT_EQ(view.payloads("showTerm").size(), 2u) << "opening sends the panel again";

  fs::create_directories(workspace() / "sub");
  // The folder is moved below the default workspace first, so that the switch to the project has a
  // working folder to drop.
  EXPECT_TRUE(run("cd sub"));
  const db::Project project = add_project("proj");
  s().projects = {project};
  s().new_chat_project = project.id;
  // Only the push runs between the project change and these checks, so the push itself notices the
  // change, moves the folder and writes the note.
  const json t = shown();
  EXPECT_EQ(t["cwd"], project.root) << "a working folder outside the new project is dropped";
  EXPECT_THAT(t["text"].get<std::string>(), ::testing::EndsWith("(project changed — now in " + project.root + ")\n"));
}

TEST_F(TerminalPanelTest, ACommandThatCannotStartSaysWhy) {
  fs::create_directories(workspace() / "gone");
  EXPECT_TRUE(run("cd gone"));
  // The panel still holds the removed folder as its working folder, so starting the next command
  // there fails.
  fs::remove(workspace() / "gone");
  EXPECT_TRUE(run("true"));
  const std::string text = s().terminal.output.back().value;
  // The echo and the reason share one text entry. The system's own wording after the last colon is
  // left open.
  EXPECT_THAT(text, ::testing::StartsWith("$ true\ncould not start: starting `true`: "));
  EXPECT_TRUE(jobs::job_ids().empty());
}

}  // namespace
}  // namespace tarnwick::gui
