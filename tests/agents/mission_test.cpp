// The mission module's pure parts: step lines, the checklist, receipts and
// status text, the coordinator's verdict lines, the planner's step list, the
// goal's spec and the "--deep" word of the starter.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agents/mission_checklist.h"
#include "agents/mission_runner.h"
#include "agents/mission_starter.h"
#include "agents/mission_step.h"

namespace tarnwick::server::mission_run {
namespace {

// Checks the mission functions that turn strings and step records into text or small values,
// without a store or a model. Step titles are split into a head and a check, which the checklist,
// receipts and status text build on; model replies are read into verdicts and plans, and the
// user's text into a goal spec and a deep flag. step fills in just the three fields these texts
// use. The tables print the input with a failed case, so one bad row is easy to find.
MissionStep step(std::string title, std::string status, std::string result = {}) {
  MissionStep s;
  s.title = std::move(title);
  s.status = std::move(status);
  s.result = std::move(result);
  return s;
}

TEST(MissionChecklist, CheckOfStepSplitsTheLine) {
  // The word "check:" is found in either case, and separators before it and closing brackets after
  // it are stripped. In "Ship it,;-– CHECK: make test))" the run ",;-–" goes, leaving "Ship it"
  // and "make test". With nothing before the word, the whole line stays the head and the check is
  // still read. A check that is empty after stripping counts as none.
  const struct {
    const char* title;
    std::string head;
    std::optional<std::string> check;
  } cases[] = {
      {"Add the cart page — check: check_page shows the cart", "Add the cart page", "check_page shows the cart"},
      {"Write the parser (check: node tests/p.mjs passes)", "Write the parser", "node tests/p.mjs passes"},
      {"Polish the styles", "Polish the styles", std::nullopt},
      {"Check: it builds", "Check: it builds", "it builds"},
      {"Ship it,;-– CHECK: make test))", "Ship it", "make test"},
      {"Ship it; - check: x", "Ship it;", "x"},  // a blank stops the strip
      {"Empty check — check:  ) ", "Empty check", std::nullopt},
  };
  for (const auto& c : cases) {
    const StepLine got = check_of_step(c.title);
    EXPECT_EQ(got.head, c.head) << c.title;
    EXPECT_EQ(got.check, c.check) << c.title;
  }
}

TEST(MissionChecklist, MarkersNumbersAndHeadsOnly) {
  const std::vector<MissionStep> steps = {
      step("Build A — check: a.txt exists", "done"),
      step("Build B", "working"),
      step("Build C", "failed"),
      step("Build D", "pending"),
      step("Build E", "weird"),
  };
  // Pending and unknown statuses both get the empty box, so a new status shows as not started
  // until it has a marker of its own. The check part of "Build A" is left out, and no newline
  // follows the last line.
  EXPECT_EQ(plan_checklist(steps), "[x] 1. Build A\n[>] 2. Build B\n[!] 3. Build C\n[ ] 4. Build D\n[ ] 5. Build E");
  EXPECT_EQ(plan_checklist({}), "");
}

TEST(MissionChecklist, ReceiptsKeepNumbersFirstLinesAndCut) {
  const std::string long_line(500, 'r');
  const std::vector<MissionStep> steps = {
      step("one", "done", "made a.txt\r\nFiles changed: a.txt"),
      step("two", "pending", "not yet"),
      step("three", "failed", long_line + "\nsecond"),
      step("four", "done", ""),
      step("five", "working", "busy"),
  };
  // Done and failed steps get a receipt and keep their plan numbers, hence 1, 3, 4 with gaps. The
  // carriage return is dropped with the line end, the 500-character line is cut to 300, and a step
  // with an empty result still gets its line.
  EXPECT_EQ(receipts_text(steps),
            "- step 1 (done): made a.txt\n- step 3 (failed): " + std::string(300, 'r') + "\n- step 4 (done): ");
  EXPECT_EQ(receipts_text({step("a", "pending", "x")}), "nothing yet");
  // Characters, not bytes.
  EXPECT_EQ(receipt_line(1, step("a", "done", std::string(301, 'x') + "é")),
            "- step 1 (done): " + std::string(300, 'x'));
  // "é" takes two bytes in UTF-8, so 299 x's and one "é" are 300 characters but 301 bytes. A cut
  // at 300 bytes would split the letter.
  EXPECT_EQ(receipt_line(2, step("a", "done", std::string(299, 'x') + "éé")),
            "- step 2 (done): " + std::string(299, 'x') + "é");
}

TEST(MissionChecklist, StatusText) {
  EXPECT_EQ(status_text(std::optional<Mission>()), "This chat has no mission. Start one with /mission <goal>.");
  Mission m{"ship the shop",
            "paused",
            true,
            {step("Cart — check: cart opens", "done", "cart built\nmore"), step("Pay", "working", "half"),
             step("Check all — check: every done-when item of the goal", "pending")}};
  // The working step has the result "half" but no receipt, because its work is not finished.
  EXPECT_EQ(status_text(m),
            "Mission (paused, deep): ship the shop\n[x] 1. Cart\n[>] 2. Pay\n[ ] 3. Check all\n\nReceipts:\n"
            "- step 1 (done): cart built");
  m.deep = false;
  m.steps.clear();
  // With no steps the checklist is an empty string but its line remains, which gives three
  // newlines in a row.
  EXPECT_EQ(status_text(m), "Mission (paused): ship the shop\n\n\nReceipts:\nnothing yet");
}

TEST(MissionVerdicts, Table) {
  using K = MissionVerdict::Kind;
  // Markup and blanks before the verdict word are skipped, but marks at the end of the text stay,
  // as in "the tests fail**". REDO counts without a reason, while ADD needs a text to name the new
  // step. The word must end where the verdict ends: "Additionally" and "Redone" do not match, and
  // neither does "REDO_ALL", since an underscore continues the word. Text after NEXT or DONE is
  // dropped.
  const struct {
    const char* reply;
    std::optional<MissionVerdict> want;
  } cases[] = {
      {"NEXT — step 1 is done", MissionVerdict{K::Next, ""}},
      {"next", MissionVerdict{K::Next, ""}},
      {"**REDO: the tests fail**", MissionVerdict{K::Redo, "the tests fail**"}},
      {"REDO:", MissionVerdict{K::Redo, ""}},
      {"REDO", MissionVerdict{K::Redo, ""}},
      {"- `ADD: — * write the docs`", MissionVerdict{K::Add, "write the docs`"}},
      {"ADD:\nDONE", MissionVerdict{K::Done, ""}},  // an empty ADD is skipped
      {"ADD:", std::nullopt},
      {"### DONE — the whole mission goal is reached", MissionVerdict{K::Done, ""}},
      {"Thinking about it.\nNEXT\nDONE", MissionVerdict{K::Next, ""}},  // the earlier line decides
      {"DONE\nNEXT", MissionVerdict{K::Done, ""}},
      {"Additionally, the page needs work.", std::nullopt},
      {"Nextly we go on", std::nullopt},
      {"Redone it all\nDoneness is fine", std::nullopt},
      {"REDO_ALL", std::nullopt},
      {"", std::nullopt},
      {"I think\n  next: go on\n", MissionVerdict{K::Next, ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_verdict(c.reply), c.want) << c.reply;
}

TEST(MissionVerdicts, RestAndDefault) {
  // The second argument is the length of the verdict word: 3 skips "ADD", then the colon, dashes,
  // star and blanks go.
  EXPECT_EQ(verdict_rest("ADD:-—* a step ", 3), "a step");
  EXPECT_EQ(verdict_rest("ADD", 3), "");
  // Without a usable verdict the step's own report decides: a check marked NOT proven means redo,
  // with the given reason in brackets, and a proven one means next.
  const MissionVerdict redo = default_verdict("x\nStep check: NOT proven (y) — see", "the reviewer gave no verdict");
  EXPECT_EQ(redo,
            (MissionVerdict{MissionVerdict::Kind::Redo, "its check is not proven (the reviewer gave no verdict)"}));
  EXPECT_EQ(default_verdict("x\nStep check: proven with tools", "r"), (MissionVerdict{MissionVerdict::Kind::Next, ""}));
  EXPECT_EQ(default_verdict("Step check: NOT proven", "").text, "its check is not proven ()");
}

TEST(MissionPlan, ReadsNumberedAndBulletedLines) {
  const std::string reply =
      "Here is the plan:\n1. Make the page — check: page.html opens\n2) **Add the style** \n3: ok\n"
      "* Write tests — check: `node t.mjs` passes\n- \n12. Check that the whole result works\nplain line\n";
  // "1.", "2)", "*" and a two-digit "12." open a step, while the heading, the empty bullet and the
  // plain line add none. Stars around a whole step are removed, but backticks inside it stay
  // because they are part of the check.
  EXPECT_EQ(
      read_plan(reply, "goal"),
      (std::vector<std::string>{"Make the page — check: page.html opens", "Add the style",
                                "Write tests — check: `node t.mjs` passes", "Check that the whole result works"}));
  std::string many;
  for (int i = 1; i <= 15; ++i) many += std::to_string(i) + ". step number " + std::to_string(i) + "\n";
  const auto kept = read_plan(many, "goal");
  // A plan holds at most 12 steps; with 15 given, the last three are dropped.
  ASSERT_EQ(kept.size(), 12u);
  EXPECT_EQ(kept.back(), "step number 12");
  // A reply without a list still yields a plan of one step, the goal itself, so the result is not
  // empty.
  EXPECT_EQ(read_plan("", "the whole goal"), (std::vector<std::string>{"the whole goal"}));
  EXPECT_EQ(read_plan("no list here", "g"), (std::vector<std::string>{"g"}));
}

TEST(MissionPlan, GoalSpec) {
  EXPECT_EQ(goal_spec("just a goal"), std::nullopt);
  const auto spec = goal_spec("make  a\n  shop\nOutput: shop.html\nDone when:\n- shop.html opens\n- cart works");
  ASSERT_TRUE(spec);
  // Runs of blanks and line breaks become one space, and the goal ends before the "Output:" line.
  EXPECT_EQ(spec->goal, "make a shop");
  EXPECT_EQ(spec->done_when, (std::vector<std::string>{"shop.html opens", "cart works"}));
  EXPECT_EQ(goal_spec("goal\nOutput: nothing else"), std::nullopt);  // no done-when: not a task spec
}

TEST(MissionStarter, DeepWord) {
  using run::MissionGoal;
  // "--deep" counts as the first word, after leading blanks, and must be followed by a blank, a
  // tab or the end. Otherwise the text stays whole as the goal. A lone "--deep" gives an empty
  // goal with the flag set.
  const struct {
    const char* text;
    MissionGoal want;
  } cases[] = {
      {"--deep  build the shop ", {"build the shop", true}},
      {"  --deep\tx", {"x", true}},
      {"--deep", {"", true}},
      {"--deeper build", {"--deeper build", false}},
      {"--deepbuild", {"--deepbuild", false}},
      {"build --deep", {"build --deep", false}},
  };
  for (const auto& c : cases) EXPECT_EQ(run::parse_mission_goal(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace tarnwick::server::mission_run
