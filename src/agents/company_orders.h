// Company mode's building blocks that are plain values and texts: the
// departments and their directors' prompts and tools, work orders and their
// states, the readers of the CEO's staffing reply, of a director's work
// orders and of its review verdicts, the order waves, and every "[company] "
// progress line and task text the main body sends.
//
// JSON in a model's reply is found by trying each opening bracket in order:
// the value's end is found by a string-aware matcher started fresh at that
// bracket and only that span is parsed strictly; a failed or unqualified
// candidate lets the search go on from the next bracket.
//
// Pure functions of their arguments; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"

namespace tarnwick::company {

// ---- departments ----

enum class Department : std::uint8_t { product = 0, research = 1, engineering = 2, design = 3, qa = 4 };

// Every department in the fixed order.
inline constexpr std::array<Department, 5> kDepartments = {Department::product, Department::research,
                                                           Department::engineering, Department::design, Department::qa};

// "product", "research", "engineering", "design", "qa".
std::string_view department_name(Department d);
// A text value whose trimmed, ASCII lower-cased text is one of the names, or
// "quality" for qa; anything else gives none.
std::optional<Department> department_from_name(const json& value);
// The director's system prompt.
std::string_view director_prompt(Department d);
// The director's tools.
std::vector<std::string> director_tools(Department d);
// Product and research answer with findings.
inline bool gives_findings(Department d) { return static_cast<std::uint8_t>(d) < 2; }
// Engineering and design write work orders.
inline bool writes_work_orders(Department d) { return d == Department::engineering || d == Department::design; }
bool holds(const std::vector<Department>& list, Department d);

// ---- work orders ----

inline constexpr std::size_t kMaxOrdersPerDirector = 6;
inline constexpr std::size_t kMaxOrders = 12;
inline constexpr std::size_t kFallbackInstructionsChars = 2000;
inline constexpr std::size_t kFindingsChars = 1500;   // acceptance list, facts, QA text, reports in reviews
inline constexpr std::size_t kSummaryLineChars = 200;  // one order's line in the summary

struct WorkOrder {
  std::string title;               // trimmed, never empty
  std::vector<std::string> files;  // the paths the worker may change
  std::string instructions;        // trimmed
  std::string done_when;           // trimmed
  Department department = Department::engineering;  // whose director wrote it
  bool operator==(const WorkOrder&) const = default;
};

enum class OrderState : std::uint8_t { reported = 0, approved = 1, rework = 2, not_reviewed = 3, open = 4 };

// "reported", "approved", "rework", "not reviewed", "open".
std::string_view order_state_name(OrderState s);

// One work order as the run keeps it.
struct PlanEntry {
  WorkOrder order;
  std::size_t wave = 0;              // 0 runs first
  std::optional<std::string> agent;  // the worker's agent id, once one was started
  std::string report;                // the worker's last report
  std::string notes;                 // why it was sent back or failed
  OrderState state = OrderState::open;
};

struct OrderVerdict {
  std::string title;
  std::string notes;
  bool approved = false;  // APPROVE; false is REWORK
  bool operator==(const OrderVerdict&) const = default;
};

struct StaffingDecision {
  bool company = true;
  std::vector<Department> departments;  // fixed order, no repeats, engineering or design and qa always there
  std::string why;                      // trimmed
  bool operator==(const StaffingDecision&) const = default;
};

// ---- readers ----

// The CEO's reply: the first object after a '{' with a `company` or a
// `departments` key; none gives company true with product, engineering and
// qa. Departments are completed as the staffing rule says.
StaffingDecision parse_staffing(std::string_view reply);
// The recognised names in fixed order without repeats (nothing added).
std::vector<Department> departments_from_json(const json& names);
// Engineering added when neither engineering nor design is there, qa added
// when missing; the fixed order kept.
std::vector<Department> complete_departments(std::vector<Department> list);

// The first JSON array found after a '[' in the reply that holds an object:
// an array of plain values or of arrays (a wrapper around the list) is no
// candidate, so the search goes on inside it.
std::optional<json> parse_json_list(std::string_view reply);
// The work orders of a JSON array: titled elements only, at most `most`.
std::vector<WorkOrder> work_order_from_json(const json& array, Department department, std::size_t most);
// The work orders in a director's reply (at most six).
std::vector<WorkOrder> parse_work_orders(std::string_view reply, Department department);
// The APPROVE and REWORK elements of a JSON array.
std::vector<OrderVerdict> verdicts_from_json(const json& array);
// The verdicts in a director's review reply.
std::vector<OrderVerdict> parse_verdicts(std::string_view reply);

// The texts that are not blank, trimmed.
std::vector<std::string> first_nonblank(const std::vector<std::string>& texts);

// ---- waves ----

// A file as waves compare it: trimmed, '\' turned into '/', every leading
// "./" removed, lower-cased. It only orders work; it is no file key.
std::string wave_file_key(std::string_view file);
// Whether the two orders name the same file (compared by `wave_file_key`).
bool orders_share_file(const WorkOrder& a, const WorkOrder& b);
// Each order's wave: 0 when it shares no file with an earlier order, else one
// above the highest wave of the earlier orders it shares a file with.
std::vector<std::size_t> order_waves(const std::vector<WorkOrder>& orders);

// ---- review ----

// Sets the states and notes of the department's orders at `positions` (in
// plan order) from a director's verdicts: by title (trimmed, lower-cased),
// else by position when the counts match, else not reviewed. Gives the number
// of REWORK verdicts applied.
std::size_t apply_verdicts(std::vector<PlanEntry>& plan, const std::vector<std::size_t>& positions,
                           const std::vector<OrderVerdict>& verdicts);

// ---- texts ----

// A sub-agent report without its "[subagent …]" header line and its
// "Files written:" line, trimmed.
std::string report_body(std::string_view report);
// The text cut to `n` characters, "…" after it when it was longer.
std::string cut_chars(std::string_view text, std::size_t n);
// The first non-blank line, trimmed, cut to 200 characters ("…" when cut);
// "-" when every line is blank.
std::string first_line(std::string_view text);
// The lines after the first non-blank one that are not blank.
std::vector<std::string> lines_after_first(std::string_view text);

inline constexpr std::string_view kPlanModeRefusal =
    "/company is not available in plan mode: workers can edit files. Switch with /build first.";
inline constexpr std::string_view kCeoPrompt =
    "You are the CEO of a small software company. Decide how to staff the user's task. Reply ONLY with JSON: "
    "{\"company\": true or false, \"departments\": [names], \"why\": \"one line\"}.\ncompany is false when one agent "
    "can do it in one go: a question, a small fix, a change to one file. Departments: \"product\" (says what done "
    "means; for almost every task), \"research\" (only when facts from documentation or the web are needed), "
    "\"engineering\" (code), \"design\" (only when the task has a page or a screen), \"qa\" (always).";
inline constexpr std::string_view kWorkOrderInstruction =
    "Reply ONLY with a JSON array of 1-6 work orders: [{\"title\": string, \"files\": [paths the worker may change], "
    "\"instructions\": string, \"done_when\": string}]. One worker does one order and cannot see this chat: put "
    "everything it needs in the instructions. Keep orders independent. Never put one file in two orders unless the "
    "second must follow the first. Fewer, complete orders beat many small ones.";
inline constexpr std::string_view kReviewInstruction =
    "Reply ONLY with a JSON array, one entry per work order: [{\"title\": the order's title, \"verdict\": \"APPROVE\" "
    "or \"REWORK\", \"notes\": what to fix (for REWORK)}]. APPROVE when the order's done_when holds; REWORK only for a "
    "real problem.";
inline constexpr std::string_view kNotFinishedNotes = "The run did not finish. Continue the task.";
inline constexpr std::string_view kNoReasonNotes =
    "The director sent it back without saying why: check it against the work order.";

std::string company_user_message(std::string_view goal);  // "/company {goal}"
std::string staffing_line(std::string_view goal);
std::string departments_line(const std::vector<Department>& departments);
std::string one_agent_line(std::string_view why);  // "[company] one agent is enough for this…"

// "The company's task:\n\n{goal}"
std::string adviser_task(std::string_view goal);
std::string planner_task(std::string_view goal, std::string_view acceptance, std::string_view facts);
std::string plan_lines(const std::vector<PlanEntry>& plan);
std::string worker_task(std::string_view goal, const WorkOrder& order, std::string_view acceptance);
std::string review_message(const std::vector<PlanEntry>& plan, const std::vector<std::size_t>& positions);
std::string rework_message(std::string_view notes);
std::string qa_task(std::string_view goal, std::string_view acceptance, const std::vector<PlanEntry>& plan);

// Tokens per department, in the fixed order of the staffed departments.
struct DepartmentTokens {
  Department department;
  std::uint64_t tokens = 0;
};
std::string summary_text(std::string_view goal, std::string_view qa_text, const std::vector<PlanEntry>& plan,
                         std::uint64_t seconds, const std::vector<Department>& staffed,
                         const std::vector<DepartmentTokens>& tokens);
// The `run_finished` message of the `/company` task: the summary's first
// line beginning with "[company] QA:", else "company done".
std::string finished_message(std::string_view summary);

}  // namespace tarnwick::company
