/*
 * Checks the building blocks of a team run without a model server or a store. They follow the path
 * of a run: extract_plan turns the planner's reply into subtasks, a WorkerTask runs one piece of
 * work and await turns its text, error or exception into a report and a status, and the reports
 * feed the reviewer's input, the stored result and the closing message. Texts are compared
 * literally, so a changed word or line break fails here. The last test also swaps the process-wide
 * panic handler and has to put the old one back.
 */
#include "agents/team.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarnwick::team {
namespace {

struct PlanCase {
  const char* name;
  std::string reply;
  std::vector<Subtask> want;
};

// The array that counts is one holding at least one object with a title; without one, the goal
// becomes a single subtask named "task". Items are judged one by one: in the lax case b's numeric
// instructions become empty, while the untitled object and the 7 are dropped, leaving a, b and d.
// Of six good items the first four are kept.
TEST(TeamPlan, ExtractionTable) {
  const std::string goal = "build the thing";
  const std::vector<PlanCase> cases = {
      {"strict", R"([{"title":"a","instructions":"do a"},{"title":"b","instructions":"do b"}])",
       {{"a", "do a"}, {"b", "do b"}}},
      {"prose around the array", "Here is the plan:\n[{\"title\":\"a\",\"instructions\":\"x\"}]\nGood luck.",
       {{"a", "x"}}},
      {"earlier list without titled objects", R"(Steps [1, 2] then [{"title":"a","instructions":"x"}])",
       {{"a", "x"}}},
      {"nested outer array is skipped", R"([[{"title":"a","instructions":"x"}]])", {{"a", "x"}}},
      {"prose inside brackets before the array", R"([see: [{"title":"a","instructions":"x"}]])", {{"a", "x"}}},
      {"stray quote before the json", R"(a 5" screen: [{"title":"a","instructions":"x"}])", {{"a", "x"}}},
      {"brackets inside strings", R"([{"title":"[a]","instructions":"use ] and ["}])", {{"[a]", "use ] and ["}}},
      {"lax: missing or numeric instructions, untitled items skipped",
       R"([{"title":"a"},{"title":"b","instructions":3},{"name":"c"},7,{"title":"d","instructions":"x"}])",
       {{"a", ""}, {"b", ""}, {"d", "x"}}},
      {"no usable array", "I cannot plan this.", {{"task", goal}}},
      {"array of untitled objects", R"([{"name":"a"}])", {{"task", goal}}},
      {"unterminated array", R"([{"title":"a","instructions":"x"})", {{"task", goal}}},
      {"six subtasks keep four",
       R"([{"title":"1","instructions":"x"},{"title":"2","instructions":"x"},{"title":"3","instructions":"x"},)"
       R"({"title":"4","instructions":"x"},{"title":"5","instructions":"x"},{"title":"6","instructions":"x"}])",
       {{"1", "x"}, {"2", "x"}, {"3", "x"}, {"4", "x"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extract_plan(c.reply, goal), c.want) << c.name;
  }
}

TEST(TeamPlan, FallbackTakesTheFirst2000CodePointsOfTheGoal) {
  std::string goal;
  for (int i = 0; i < 2100; ++i) goal += "é";
  const auto plan = extract_plan("no plan", goal);
  ASSERT_EQ(plan.size(), 1u);
  EXPECT_EQ(plan[0].title, "task");
  // The limit counts code points, not bytes: é takes two bytes in UTF-8, so 2100 of them are cut
  // to 2000, which is 4000 bytes. A cut at 2000 bytes would keep only 1000 characters.
  EXPECT_EQ(plan[0].instructions.size(), 2000u * 2);
}

TEST(TeamLines, ProgressLines) {
  EXPECT_EQ(decomposing_line("g"), "[team] decomposing goal: g\n");
  EXPECT_EQ(plan_header_line(3), "[team] plan: 3 subtask(s)\n");
  // An item has to stay on one line, so breaks become spaces. The pair \r\n counts as one break
  // and gives one space, not two.
  EXPECT_EQ(plan_item_line(1, {"a\nb", "line1\r\nline2\rline3"}), "  1. a b — line1 line2 line3\n");
  EXPECT_EQ(plan_item_line(2, {"only title", "  \n "}), "  2. only title — only title\n");
  EXPECT_EQ(worker_line(2, "b", "done"), "[team] worker 2 (b) done\n");
  EXPECT_EQ(reviewer_line("VERDICT: PASS\n- fine"), "[team] reviewer: VERDICT: PASS\n");
  // An empty verdict is shown as a dash, so the line never ends right after its label.
  EXPECT_EQ(reviewer_line(""), "[team] reviewer: -\n");
  EXPECT_EQ(team_user_message("g"), "/team g");
}

TEST(TeamWorkers, OutcomesAndStatusWords) {
  // The text is trimmed before it is compared with "aborted", so blank space around the word does
  // not make it a finished worker.
  const auto aborted = finished_worker("t", "  aborted\n");
  EXPECT_EQ(aborted.report, (WorkerReport{"t", WorkerOutcome::Aborted, "stopped before it finished"}));
  EXPECT_EQ(aborted.status, "failed: aborted");

  const auto done = finished_worker("t", std::string(4100, 'x'));
  EXPECT_EQ(done.report.outcome, WorkerOutcome::Done);
  EXPECT_EQ(done.report.summary.size(), 4000u);
  EXPECT_EQ(done.status, "done");

  // Context goes in front of the message, so the outer step is read first and the cause last.
  const auto failed = failed_worker("t", Error("disk full").context("writing a.txt"));
  EXPECT_EQ(failed.report, (WorkerReport{"t", WorkerOutcome::Failed, "error: writing a.txt: disk full"}));
  EXPECT_EQ(failed.status, "failed: error: writing a.txt: disk full");

  // The report keeps the line break of the exception's text, while the status is folded to one
  // line because it ends up in a progress line.
  const auto crashed = crashed_worker("t", "boom\nagain");
  EXPECT_EQ(crashed.report.summary, "worker crashed: boom\nagain");
  EXPECT_EQ(crashed.status, "failed: worker crashed: boom again");
}

TEST(TeamResult, ReviewerInputAndStoredResult) {
  const std::vector<WorkerReport> reports = {{"a", WorkerOutcome::Done, "did a"},
                                             {"b", WorkerOutcome::Aborted, "stopped before it finished"}};
  // Only the first report is passed, which keeps the expected JSON short; the outcome appears as a
  // lower-case word and the indent is two spaces.
  EXPECT_EQ(reviewer_user_text("g", {reports[0]}),
            "GOAL: g\n\nWORKER REPORTS:\n[\n  {\n    \"subtask\": \"a\",\n    \"outcome\": \"done\",\n"
            "    \"summary\": \"did a\"\n  }\n]");
  const std::string result = result_text("g", "VERDICT: FAIL\n- b stopped", reports);
  EXPECT_EQ(result,
            "[team] results for: g\n[team] reviewer: VERDICT: FAIL\n- b stopped\n- [done] a: did a\n"
            "- [aborted] b: stopped before it finished\n");
  // The last line of the result is taken without its line break. An empty result has no such line
  // and falls back to a fixed text.
  EXPECT_EQ(finished_message(result), "- [aborted] b: stopped before it finished");
  EXPECT_EQ(finished_message(""), "team done");
  EXPECT_EQ(reviewer_unavailable(Error("refused").context("provider")), "reviewer unavailable: provider: refused");
}

TEST(TeamPrompts, WorkerPromptPieces) {
  EXPECT_EQ(worker_brief("g", {"t", "do it"}), "Overall goal: g\n\nYour subtask: t\ndo it");
  EXPECT_EQ(worker_prompt_head("/w"),
            "You are a focused worker agent in team mode. Complete only your subtask.\n\nWorkspace: /w.\nNobody can "
            "answer questions during this run: make reasonable decisions yourself and finish. Report a 1-2 sentence "
            "summary when finished.");
  EXPECT_EQ(project_instructions_section("  be kind \n"), "\n\n## Project instructions (AGENTS.md)\n\nbe kind");
  // Blank instructions give no section at all, so the prompt does not end in a bare heading.
  EXPECT_EQ(project_instructions_section(" \n"), "");
  EXPECT_EQ(skill_section("tdd", "\nbody\n"), "\n\n## Skill: tdd — always active\n\nbody");
}

TEST(TeamWorkerTask, EachWayAWorkerEndsBecomesItsReport) {
  struct Case {
    const char* name;
    std::function<Result<std::string>()> work;
    WorkerResult want;
  };
  const std::vector<Case> cases = {
      {"text", [] { return Result<std::string>("did it"); }, {{"t", WorkerOutcome::Done, "did it"}, "done"}},
      {"aborted", [] { return Result<std::string>(" aborted\n"); },
       {{"t", WorkerOutcome::Aborted, "stopped before it finished"}, "failed: aborted"}},
      {"error", [] { return Result<std::string>(tl::unexpected(Error("refused").context("provider"))); },
       {{"t", WorkerOutcome::Failed, "error: provider: refused"}, "failed: error: provider: refused"}},
      {"exception", []() -> Result<std::string> { throw std::runtime_error("boom"); },
       {{"t", WorkerOutcome::Failed, "worker crashed: boom"}, "failed: worker crashed: boom"}},
  };
  // An escaped exception still reaches the crash log, once.
  std::mutex mu;
  std::vector<std::string> panics;
  const auto previous = util::panic_handler();
  // The handler borrows mu and panics by reference, so it must not stay installed after this test
  // returns. The lock covers calls that arrive on a task's own thread.
  util::set_panic_handler([&](std::string_view m) {
    const std::lock_guard lock(mu);
    panics.emplace_back(m);
  });
  for (const auto& c : cases) {
    const WorkerTask task("team worker 1", c.work);
    const WorkerResult got = task.await("t");
    EXPECT_EQ(got.report, c.want.report) << c.name;
    EXPECT_EQ(got.status, c.want.status) << c.name;
    // The result has to survive the first await: a second one gives the same report and does not
    // wait for new work.
    EXPECT_EQ(task.await("t").report, c.want.report) << c.name << ": awaited twice";
  }
  util::set_panic_handler(previous);
  // Only the "exception" case throws, and awaiting it twice must not report it again, so one entry
  // is expected from all four cases.
  ASSERT_EQ(panics.size(), 1u);
  EXPECT_NE(panics[0].find("boom"), std::string::npos) << panics[0];
}

}  // namespace
}  // namespace tarnwick::team
