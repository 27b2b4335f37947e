// Deep mode's pure parts: the attempt prompts, the attempts' configuration,
// the choice of the kept attempt, the report table, the verdict and the
// progress details.
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agents/deep.h"
#include "agents/deep_attempt.h"
#include "agents/run_starters.h"
#include "core/config.h"

namespace tarnwick::server::deep {
namespace {

// Calls deep mode's functions directly with hand-made values and compares what they return, mostly
// down to the exact text a user reads. The attempt tables come from row(), whose results go to
// choose_kept, verdict_line, report_table and nothing_kept_text. Positions passed between those
// functions count from zero, while the attempt numbers in the text start at one. The tests share
// only constants and helpers, so they can run in any order.
constexpr const char* kParagraph =
    "fix it\n\n(Deep mode: this is one of several attempts at this task, each in its own copy of the project; the app "
    "checks every attempt and keeps the best. Nobody can answer questions during this run: make reasonable "
    "assumptions and finish.";
// The leading space lets this follow either a hint or the paragraph itself. Each case adds the
// closing bracket, because it comes after whichever sentence is last.
constexpr const char* kNoShell = " Shell commands are not available here; the app runs the project's checks on your result.";

// Index 0 adds no hint and indexes 1 to 4 each add their own. The shell sentence comes after the
// hint, and only when turbo is false.
TEST(DeepPrompt, HintsByIndexAndTheShellSentenceOutsideTurbo) {
  struct Case {
    std::size_t index;
    bool turbo;
    std::string want;
  };
  const std::string p = kParagraph;
  const Case cases[] = {
      {0, false, p + kNoShell + ")"},
      {0, true, p + ")"},
      {1, false, p + " Aim for the simplest change that fully does it." + kNoShell + ")"},
      {2, true, p + " Be thorough: handle edge cases and errors.)"},
      {3, true, p + " Read the related code first and follow its patterns closely.)"},
      {4, false, p + " Prefer reusing what the project already has over writing new code." + kNoShell + ")"},
  };
  for (const auto& c : cases) EXPECT_EQ(attempt_prompt(c.index, "fix it", c.turbo), c.want) << c.index << c.turbo;
}

// The shared config starts with values that differ from the ones expected with turbo off: another
// model, write on ask, bash on allow and one MCP server. Each expectation therefore shows that
// attempt_config replaced something.
TEST(DeepConfig, AttemptsAllowFileWorkDenyQuestionsAndShellOutsideTurbo) {
  Config shared = config::default_config();
  shared.provider.model = "configured";
  shared.permissions.defaults["write"] = "ask";
  shared.permissions.defaults["bash"] = "allow";
  shared.mcp.servers.push_back(McpServerCfg{});
  const Config cfg = attempt_config(shared, "live-model", false);
  EXPECT_EQ(cfg.provider.model, "live-model");
  EXPECT_EQ(cfg.permissions.approval_timeout_secs, 0u);
  EXPECT_TRUE(cfg.mcp.servers.empty());
  for (const char* tool : {"write", "edit", "webfetch"}) EXPECT_EQ(cfg.permissions.defaults.at(tool), "allow") << tool;
  EXPECT_EQ(cfg.permissions.defaults.at("ask_user"), "deny");
  EXPECT_EQ(cfg.permissions.defaults.at("bash"), "deny");
  // Only the turbo flag changes the answer for bash here, since the shared config is the same one
  // as above.
  EXPECT_EQ(attempt_config(shared, "m", true).permissions.defaults.at("bash"), "allow");
}

// new_attempt appends to the list it is given. Both ids carry the same milliseconds, so the
// attempt number at the end is what keeps them apart.
TEST(DeepIdentity, NumberedUnderTheRunsMilliseconds) {
  std::vector<agent_loop::SubagentIdentity> ids;
  new_attempt(ids, 1700000000123, "ses_1", "the task", 1);
  new_attempt(ids, 1700000000123, "ses_1", "the task", 2);
  EXPECT_EQ(ids, (std::vector<agent_loop::SubagentIdentity>{{"deep-1700000000123-1", "ses_1", "attempt 1", "the task"},
                                                            {"deep-1700000000123-2", "ses_1", "attempt 2", "the task"}}));
}

// Builds one finished attempt. The file names are fillers, as only their count matters: row(1, 2,
// 10, 1) has files f0 and f1, 10 lines and 1 problem. An error marks the attempt as failed.
DeepAttempt row(std::size_t n, std::size_t files, std::uint64_t lines, std::uint64_t problems,
                std::optional<std::string> error = std::nullopt) {
  DeepAttempt r;
  r.number = n;
  for (std::size_t i = 0; i < files; ++i) r.files.push_back(fmt::format("f{}", i));
  r.lines = lines;
  r.problems = problems;
  r.error = std::move(error);
  r.checks = "passed: ok";
  return r;
}

// Fewer problems win first, then fewer lines, then the lower number. Attempts with an error or
// without changed files are left out before any of that counts.
TEST(DeepChoice, TheKeyDecidesAndOnlyAnAttemptWithChangesIsKept) {
  struct Case {
    const char* name;
    std::vector<DeepAttempt> rows;
    // Position in rows, not the attempt number: 1 stands for attempt 2. It is empty when nothing
    // can be kept.
    std::optional<std::size_t> kept;
    std::string verdict;
  };
  // In "fewest problems" attempt 2 wins with 50 lines against 2 and 1, because its single problem
  // outranks size. In "no changes never beats changes" attempt 1 has no files and attempt 3 has an
  // error, so attempt 2 is kept despite its 4 problems.
  const Case cases[] = {
      {"fewer lines among equal problems",
       {row(1, 1, 9, 0), row(2, 1, 4, 0)},
       1,
       "Kept attempt 2: no problems left, like 1 other(s), and the smallest change (4 lines)."},
      {"equal lines too: the lower number",
       {row(1, 1, 4, 0), row(2, 1, 4, 0)},
       0,
       "Kept attempt 1: no problems left, like 1 other(s), and the smallest change (4 lines)."},
      {"fewest problems",
       {row(1, 1, 2, 3), row(2, 2, 50, 1), row(3, 1, 1, 2)},
       1,
       "Kept attempt 2: 1 problem(s) left, the fewest of the 3 that finished."},
      {"no changes never beats changes",
       {row(1, 0, 0, 0), row(2, 1, 7, 4), row(3, 3, 1, 0, "boom")},
       1,
       "Kept attempt 2: the only one that finished with changes."},
      {"nothing finished with changes", {row(1, 0, 0, 0), row(2, 2, 3, 0, "stopped")}, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(choose_kept(c.rows), c.kept) << c.name;
    // verdict_line needs the position of a kept attempt, so the case that keeps none has no
    // verdict to compare.
    if (c.kept) {
      EXPECT_EQ(verdict_line(c.rows, *c.kept), c.verdict) << c.name;
    }
  }
}

TEST(DeepReport, TheTableKeepsItsShapeWhateverTheChecksSay) {
  std::vector<DeepAttempt> rows = {row(1, 2, 10, 1), row(2, 1, 3, 0), row(3, 0, 0, 0, "provider request to x failed")};
  // A pipe or a line break would split the table row. The pipe becomes a slash, and each break
  // becomes one space, with "\r\n" counting as a single break.
  rows[0].checks = "`make | tee` (exit 2)\r\nsecond line\nthird";
  rows[0].seconds = 61;
  rows[0].tokens = 1200;
  rows[1].seconds = 59;
  // Checks text is cut to 90 characters. This attempt also has an error, so its Problems cell
  // shows a dash instead of 0.
  rows[2].checks = std::string(200, 'x');
  rows[2].seconds = 125;
  const std::string want =
      "**Deep mode** — 3 attempts at: the task\n\n"
      "| Attempt | Checks | Problems | Files | Lines | Time | Tokens |\n"
      "|---|---|---|---|---|---|---|\n"
      "| 1 | `make / tee` (exit 2) second line third | 1 | 2 | 10 | 1m 01s | 1200 |\n"
      "| **2 ← kept** | passed: ok | 0 | 1 | 3 | 59s | 0 |\n"
      "| 3 | " + std::string(90, 'x') + " | – | 0 | 0 | 2m 05s | 0 |\n";
  EXPECT_EQ(report_table(rows, "the task", 1), want);
}

// The provider text needs the phrase "provider request to" in every attempt's error, at any place
// in it, as "x: provider request to b" shows. One "aborted" among them is enough to get the
// general text.
TEST(DeepReport, NothingKeptNamesTheProviderOnlyWhenEveryAttemptHitIt) {
  auto failed = [](std::size_t n, const char* e) { return row(n, 0, 0, 0, std::string(e)); };
  auto answered = [](std::size_t n, std::string a) {
    auto r = row(n, 0, 0, 0);
    r.answer = std::move(a);
    return r;
  };
  const std::string provider =
      "\nThe provider could not be reached during the attempts (the network or the endpoint was down), so nothing was "
      "tried and nothing was applied. Send it again once the header says API Connected.";
  const std::string none = "\nNo attempt changed any files, so there was nothing to apply.";
  EXPECT_EQ(nothing_kept_text({failed(1, "provider request to a failed"), failed(2, "x: provider request to b")}), provider);
  EXPECT_EQ(nothing_kept_text({failed(1, "provider request to a failed"), failed(2, "aborted")}), none);
  // The first answer that is more than white space is quoted: attempt 1 is skipped as blank, and
  // attempt 3 comes too late.
  EXPECT_EQ(nothing_kept_text({answered(1, "  \n"), answered(2, "It is already done."), answered(3, "later")}),
            none + "\n\n\nAttempt 2 answered:\n\nIt is already done.");
  // A quoted answer is cut to 6000 characters.
  EXPECT_EQ(nothing_kept_text({answered(1, std::string(7000, 'a'))}),
            none + "\n\n\nAttempt 1 answered:\n\n" + std::string(6000, 'a'));
}

TEST(DeepProgress, ToolStartsAndNotesBecomeDetailsCutTo120) {
  const std::string long_detail(200, 'd');
  EXPECT_EQ(progress_detail(ServerEvent(ev::ToolStarted{"s", "c", "write", "a.txt"})), "write a.txt");
  EXPECT_EQ(progress_detail(ServerEvent(ev::ToolStarted{"s", "c", "edit", long_detail})),
            "edit " + std::string(115, 'd'));
  // The limit counts characters, not bytes: "über " is 5 characters but 6 bytes in UTF-8, and 115
  // more still fit.
  EXPECT_EQ(progress_detail(ServerEvent(ev::Note{"s", "über " + long_detail})), "über " + std::string(115, 'd'));
  EXPECT_EQ(progress_detail(ServerEvent(ev::AssistantDelta{"s", "hello"})), std::nullopt);
}

// An empty report counts as success but carries no text. The abort flag decides whether an error
// reads as "failed" or "stopped", so it is set last, after the checks that need it clear.
TEST(DeepRunOutcome, AbortedAndFailedRunsAndTheEmptyReport) {
  util::AbortFlag flag;
  const Result<std::string> failed = tl::unexpected(Error("cause").context("outer"));
  EXPECT_EQ(run::deep_outcome(failed, flag).message, "deep mode failed: outer: cause");
  EXPECT_EQ(run::deep_outcome(std::string("report"), flag).text, "report");
  EXPECT_FALSE(run::deep_outcome(std::string(), flag).text);
  EXPECT_TRUE(run::deep_outcome(std::string(), flag).ok);
  flag.abort();
  EXPECT_EQ(run::deep_outcome(tl::unexpected(Error("aborted")), flag).message, "deep mode stopped: aborted");
}

}  // namespace
}  // namespace tarnwick::server::deep
