/*
 * Pins, mostly with tables of reply and expected value, how free-form model replies become
 * staffing decisions, work orders and verdicts, and the wording of the texts built from them. The
 * cases follow the life of a plan: parsed orders get waves from their shared files, sit in plan
 * entries, take a state and notes from verdicts, and end up in the QA task and the summary. Bad
 * input is expected to shrink the result or fall back to a default, not to fail. The texts are
 * compared whole, so a change of wording or blank lines must be made here too.
 */
#include "agents/company_orders.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnwick::company {
namespace {

using D = Department;

// Instructions and done_when keep their defaults, so a test that needs them sets them afterwards.
// The default department matches the one the work-order table passes to the parser.
WorkOrder order(std::string title, std::vector<std::string> files, D d = D::engineering) {
  WorkOrder o;
  o.title = std::move(title);
  o.files = std::move(files);
  o.department = d;
  return o;
}

// The default state is reported, the starting point of the verdict tests; an entry that still has
// it afterwards was not touched.
PlanEntry entry(WorkOrder o, OrderState s = OrderState::reported) {
  PlanEntry e;
  e.order = std::move(o);
  e.state = s;
  return e;
}

TEST(CompanyStaffing, DecisionTable) {
  struct Case {
    const char* name;
    std::string reply;
    StaffingDecision want;
  };
  // Each expected list ends with qa, whether or not the reply names it. Without usable JSON the
  // answer is a company of product, engineering and qa; with company false it is engineering and
  // qa. Research alone also brings in engineering, while design alone does not. In the row with
  // six names, " Engineering " is trimmed, "QUALITY" becomes qa, "marketing" is dropped and the
  // second "product" adds nothing, which leaves three departments in the fixed order.
  const std::vector<Case> cases = {
      {"no json", "Sure, let's build it.", {true, {D::product, D::engineering, D::qa}, ""}},
      {"company false with why", R"({"company": false, "departments": [], "why": "  a one-file fix "})",
       {false, {D::engineering, D::qa}, "a one-file fix"}},
      {"only design", R"({"company": true, "departments": ["design"]})", {true, {D::design, D::qa}, ""}},
      {"only research in any case", R"({"departments": ["ReSearch"]})", {true, {D::research, D::engineering, D::qa}, ""}},
      {"names trimmed, quality, unknown dropped, fixed order, no repeats",
       R"(ok {"company": true, "departments": ["qa", " Engineering ", "QUALITY", "marketing", "product", "product"]})",
       {true, {D::product, D::engineering, D::qa}, ""}},
      {"company not a bool counts as true", R"({"company": "no", "departments": ["engineering"]})",
       {true, {D::engineering, D::qa}, ""}},
      {"an object without the keys is skipped", R"({"note": 1} then {"company": false, "why": "small"})",
       {false, {D::engineering, D::qa}, "small"}},
      {"wrapped object: the outer one has neither key", R"({"result":{"company":false}})",
       {false, {D::engineering, D::qa}, ""}},
      {"stray quote before the json", R"(a 5" screen: {"company": false, "why": "tiny"})",
       {false, {D::engineering, D::qa}, "tiny"}},
  };
  // EXPECT lets the remaining rows run after a mismatch, and the streamed name tells which row
  // failed.
  for (const auto& c : cases) EXPECT_EQ(parse_staffing(c.reply), c.want) << c.name;
}

TEST(CompanyOrders, WorkOrderTable) {
  struct Case {
    const char* name;
    std::string reply;
    std::vector<WorkOrder> want;
  };
  // The reply has blanks around the title, before the instructions and after done_when; these
  // expected values have none, so the row also checks the trimming.
  WorkOrder full = order("Add login", {"a.py", "b.py"});
  full.instructions = "do it";
  full.done_when = "tests pass";
  // A title that is not blank is what makes an element an order; the other keys may be missing.
  // Files given as text are split: "a.py, ,b.py" yields "a.py", a blank piece and "b.py", and the
  // blank one is dropped. The bracket cases show that the search must not stop at the first "[":
  // "[1, 2]" holds no objects and "[see:" is not JSON, yet the order after them is found.
  const std::vector<Case> cases = {
      {"full order in prose",
       "Here:\n[{\"title\":\" Add login \",\"files\":[\"a.py\",\"b.py\"],\"instructions\":\" do it\",\"done_when\":"
       "\"tests pass \"}]",
       {full}},
      {"files text split at commas, blank piece dropped", R"([{"title":"t","files":"a.py, ,b.py"}])",
       {order("t", {"a.py", "b.py"})}},
      {"files array skips a number", R"([{"title":"t","files":["a.py",3,"  "]}])", {order("t", {"a.py"})}},
      {"files of another type give none", R"([{"title":"t","files":{"a":1}}])", {order("t", {})}},
      {"untitled and blank-titled elements skipped", R"([{"files":["x"]},{"title":"  "},7,{"title":"k"}])",
       {order("k", {})}},
      {"nested outer array", R"([[{"title":"t"}]])", {order("t", {})}},
      {"an earlier list without objects", R"(Steps [1, 2] then [{"title":"t"}])", {order("t", {})}},
      {"prose inside brackets before the array", R"([see: [{"title":"t"}]])", {order("t", {})}},
      {"stray quote before the json", R"(a 5" screen: [{"title":"t"}])", {order("t", {})}},
      {"no array", "I could not plan.", {}},
  };
  // The replies name no department, so the engineering in each expected order comes from the
  // second argument.
  for (const auto& c : cases) EXPECT_EQ(parse_work_orders(c.reply, D::engineering), c.want) << c.name;
}

TEST(CompanyOrders, EightOrdersKeepTheFirstSixWithTheirDepartment) {
  std::string reply = "[";
  // The doubled braces are fmt's escape for literal ones: i = 1 gives {"title":"o1"}, and from i =
  // 2 on a comma comes first, so the eight pieces form a valid array.
  for (int i = 1; i <= 8; ++i) reply += fmt::format("{}{{\"title\":\"o{}\"}}", i > 1 ? "," : "", i);
  reply += "]";
  const auto orders = parse_work_orders(reply, D::design);
  // This has to be an ASSERT, because back() on an empty vector is undefined. Eight orders in and
  // "o6" last shows that the surplus is cut from the end.
  ASSERT_EQ(orders.size(), 6u);
  EXPECT_EQ(orders.back().title, "o6");
  for (const auto& o : orders) EXPECT_EQ(o.department, D::design);
}

TEST(CompanyOrders, VerdictTable) {
  struct Case {
    const char* name;
    std::string reply;
    std::vector<OrderVerdict> want;
  };
  // The last value of an expected verdict is true for approval and false for rework. The word is
  // compared without regard to case or outer blanks, and a beginning is enough: "Approved." counts
  // as APPROVE. An element with an unknown or missing verdict gives no entry at all, so it is not
  // taken for a rejection.
  const std::vector<Case> cases = {
      {"rework in lower case with blanks", R"([{"title":" a ","verdict":"  rework ","notes":" fix x "}])",
       {{"a", "fix x", false}}},
      {"Approved. begins with APPROVE", R"([{"title":"a","verdict":"Approved."}])", {{"a", "", true}}},
      {"maybe and a missing verdict are skipped",
       R"([{"title":"a","verdict":"maybe"},{"title":"b"},{"title":"c","verdict":"APPROVE"}])", {{"c", "", true}}},
      {"no array", "looks good", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_verdicts(c.reply), c.want) << c.name;
}

TEST(CompanyOrders, DepartmentNames) {
  // Case and outer blanks do not matter, and "quality" is a second name for qa. An unknown name or
  // a JSON value that is not text gives nullopt.
  EXPECT_EQ(department_from_name(json("Engineering")), D::engineering);
  EXPECT_EQ(department_from_name(json(" QUALITY ")), D::qa);
  EXPECT_EQ(department_from_name(json("marketing")), std::nullopt);
  EXPECT_EQ(department_from_name(json(2)), std::nullopt);
  // The input order is deliberately different from the expected one: the result follows the fixed
  // order product, research, engineering, design, qa.
  EXPECT_EQ(departments_from_json(json::array({"qa", "design", "Engineering", "research", "product"})),
            (std::vector<D>{D::product, D::research, D::engineering, D::design, D::qa}));
}

TEST(CompanyWaves, SharedFilesOrderTheWork) {
  struct Case {
    const char* name;
    std::vector<WorkOrder> orders;
    std::vector<std::size_t> want;
  };
  // An order goes one wave after the highest wave among the earlier orders that share a file with
  // it, or into wave 0 if there are none. In the fourth case order 4 shares "x" with order 3 (wave
  // 0) and "a" with order 2 (wave 1), so it lands in wave 2. Paths are compared in a normalized
  // form: "././src\app.JS " and "src/App.js" are the same file.
  const std::vector<Case> cases = {
      {"first and third share a file",
       {order("1", {"a.py"}), order("2", {"b.py"}), order("3", {"a.py"})},
       {0, 0, 1}},
      {"leading ./ (every one), backslashes and case",
       {order("1", {"src/App.js"}), order("2", {"././src\\app.JS "})},
       {0, 1}},
      {"a chain climbs one wave per shared file",
       {order("1", {"a"}), order("2", {"a", "b"}), order("3", {"b"}), order("4", {"c"})},
       {0, 1, 2, 0}},
      {"the highest earlier wave counts",
       {order("1", {"a"}), order("2", {"a"}), order("3", {"x"}), order("4", {"x", "a"})},
       {0, 1, 0, 2}},
      {"no files share nothing", {order("1", {}), order("2", {})}, {0, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(order_waves(c.orders), c.want) << c.name;
}

TEST(CompanyReview, VerdictsByTitleThenByPosition) {
  // The design order in the middle is left out of the positions {0, 2}, so the positions are
  // indexes into the whole plan and not a count of reviewed orders.
  std::vector<PlanEntry> plan = {entry(order("Login", {})), entry(order("Other", {}, D::design)),
                                 entry(order("Signup", {}))};
  // Titles match after trimming and lower-casing; empty notes get the default.
  auto by_title = plan;
  // The return value is the number of orders sent to rework. The verdicts come in the opposite
  // order to the plan, so matching by position would swap the two states; the title has to win.
  EXPECT_EQ(apply_verdicts(by_title, {0, 2}, {{" signup ", "", false}, {"LOGIN", "", true}}), 1u);
  EXPECT_EQ(by_title[0].state, OrderState::approved);
  EXPECT_EQ(by_title[2].state, OrderState::rework);
  EXPECT_EQ(by_title[2].notes, kNoReasonNotes);

  // Unmatched titles, same count: by position.
  auto by_place = plan;
  // Two verdicts for two positions: the first goes to plan[0] and the second to plan[2], past the
  // entry in between.
  EXPECT_EQ(apply_verdicts(by_place, {0, 2}, {{"x", "fix it", false}, {"y", "", true}}), 1u);
  EXPECT_EQ(by_place[0].state, OrderState::rework);
  EXPECT_EQ(by_place[0].notes, "fix it");
  EXPECT_EQ(by_place[2].state, OrderState::approved);

  // A shorter reply leaves the unmatched order not reviewed.
  auto shorter = plan;
  EXPECT_EQ(apply_verdicts(shorter, {0, 2}, {{"login", "", true}}), 0u);
  EXPECT_EQ(shorter[0].state, OrderState::approved);
  EXPECT_EQ(shorter[2].state, OrderState::not_reviewed);
  EXPECT_EQ(shorter[1].state, OrderState::reported);  // not among the positions
}

TEST(CompanyTexts, ReportBodyFirstLineAndCuts) {
  // The bracketed header line and the "Files written:" line are removed and the rest is trimmed. A
  // header with no line break after it leaves nothing.
  EXPECT_EQ(report_body("[subagent `w` → session s · done · 1.0s · 2 tool calls]\nFiles written: a.py\n  did it \n"),
            "did it");
  EXPECT_EQ(report_body("[subagent `w` → session s · done]\nonly this"), "only this");
  EXPECT_EQ(report_body("[subagent `w` no line break"), "");
  EXPECT_EQ(report_body(" plain report "), "plain report");
  // The limit counts characters and not bytes: "é" takes two bytes in UTF-8, so a cut at byte 2
  // would keep just one of them. The ellipsis appears only when something was cut off.
  EXPECT_EQ(cut_chars("ééé", 2), "éé…");
  EXPECT_EQ(cut_chars("éé", 2), "éé");
  // Blank lines are passed over and the line found is trimmed; text with nothing but blanks gives
  // "-". A line of 201 characters becomes 200 plus the ellipsis.
  EXPECT_EQ(first_line("\n  \n  VERDICT: PASS  \n- one"), "VERDICT: PASS");
  EXPECT_EQ(first_line(" \n\t"), "-");
  EXPECT_EQ(first_line(std::string(201, 'x')), std::string(200, 'x') + "…");
  EXPECT_EQ(order_state_name(OrderState::not_reviewed), "not reviewed");
}

TEST(CompanyTexts, PlanAndTaskTexts) {
  // The line break in the title is there for a reason: plan_lines turns it into a space to keep
  // one line per order, while qa_task below prints it as it is.
  std::vector<PlanEntry> plan = {entry(order("Page\nlayout", {"a.html", "b.css"}, D::design)),
                                 entry(order("API", {}))};
  // The wave is set by hand. The "(after the order …)" remark depends on it and not on the files,
  // of which this order has none.
  plan[1].wave = 1;
  EXPECT_EQ(plan_lines(plan),
            "[company] plan: 2 work order(s)\n  1. [design] Page layout — a.html, b.css\n  2. [engineering] API (after "
            "the order that shares its file)\n");

  WorkOrder o = order("API", {"a.py", "b.py"});
  o.instructions = "Write it.";
  o.done_when = "tests pass";
  EXPECT_EQ(worker_task("G", o, "1. works"),
            "The company's task: G\n\nYou work for the engineering department. Your work order: API\n\nWrite it.\n\nYour "
            "files (change only these; other workers own the rest): a.py, b.py\n\nDone when: tests pass\n\n## The whole "
            "task is done when\n\n1. works");
  // Empty parts drop their headings too, so the text ends after the title line and its blank line.
  EXPECT_EQ(worker_task("G", order("t", {}), ""),
            "The company's task: G\n\nYou work for the engineering department. Your work order: t\n\n");
  EXPECT_EQ(planner_task("G", "", "f"),
            std::string("The company's task:\n\nG\n\n## Facts (from the Research director)\n\nf\n\n## Your answer\n\nWrite "
                        "the work orders for your department. ") +
                std::string(kWorkOrderInstruction));
  plan[0].state = OrderState::approved;
  plan[1].state = OrderState::open;
  EXPECT_EQ(qa_task("G", "", plan),
            "The company's task:\n\nG\n\n## The work that was done\n\n- [approved] Page\nlayout (design) — files: a.html, "
            "b.css\n- [open] API (engineering)\n\nCheck the result as a whole, in the project folder.");
  EXPECT_EQ(one_agent_line(""), "[company] one agent is enough for this: running it as a normal message\n");
  EXPECT_EQ(one_agent_line("small"), "[company] one agent is enough for this (small): running it as a normal message\n");
}

TEST(CompanyTexts, SummaryCountsOpenOrdersAndListsEveryDepartment) {
  // One order for each source of the summary's text: A has a report, B has just notes, and C has
  // neither and shows "-". Only B counts as open; not reviewed is a state of its own.
  std::vector<PlanEntry> plan = {entry(order("A", {}), OrderState::approved), entry(order("B\nb", {}), OrderState::open),
                                 entry(order("C", {}), OrderState::not_reviewed)};
  plan[0].report = "[subagent `engineering-worker` → session s · done]\nFiles written: a.py\n\n  made A \nmore";
  plan[1].notes = "The run did not finish. Continue the task.";
  // The first line of the QA text goes to the head of the summary and the rest under "QA notes:".
  // Product has no entry in the token map and is listed with 0.
  const std::string summary =
      summary_text("G", "VERDICT: FAIL\n\n- a.py:3 breaks\n- b.py:1 too", plan, 7,
                   {D::product, D::engineering, D::qa}, {{D::engineering, 120}, {D::qa, 5}});
  EXPECT_EQ(summary,
            "[company] results for: G\n[company] QA: VERDICT: FAIL\n[company] 3 work order(s), 1 open, 7s\n\nproduct — 0 "
            "tokens\n\nengineering — 120 tokens\n- [approved] A: made A\n- [open] B b: The run did not finish. Continue "
            "the task.\n- [not reviewed] C: -\n\nqa — 5 tokens\n\nQA notes:\n- a.py:3 breaks\n- b.py:1 too\n");
  // The message is taken from the summary's own QA line, so the two formats have to change
  // together.
  EXPECT_EQ(finished_message(summary), "[company] QA: VERDICT: FAIL");
  EXPECT_EQ(finished_message("[company] results for: G\nno qa line\n"), "company done");
  EXPECT_EQ(summary_text("G", "", {}, 0, {D::qa}, {}),
            "[company] results for: G\n[company] QA: -\n[company] 0 work order(s), 0 open, 0s\n\nqa — 0 tokens\n");
}

}  // namespace
}  // namespace tarnwick::company
