// Team mode: "/team <goal>" has a planner model split the goal into one to
// four subtasks, one worker per subtask, and a reviewer model that checks the
// workers' reports against the goal.
//
// This header holds the pure parts of that run: reading the plan out of the
// planner's reply, the fixed prompt texts, the "[team] " progress lines, the
// classification of a worker's end into a report, and the stored result
// text. These are pure functions of their arguments; any thread.
// `request_plan` blocks the calling thread (the run's task) for one model
// call; `run_worker` for one worker's whole loop; `run_team` for the whole
// run, its workers each on a thread of their own (`WorkerTask`).
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core_state.h"
#include "engine/run.h"
#include "util/abort.h"
#include "util/error.h"
#include "util/json.h"
#include "util/task.h"

namespace tarnwick::team {

inline constexpr std::size_t kMaxSubtasks = 4;
// The goal's share of the brief of the one fallback subtask (code points).
inline constexpr std::size_t kFallbackInstructionsChars = 2000;
// A worker's reply is cut to this many code points in its report.
inline constexpr std::size_t kSummaryChars = 4000;

inline constexpr std::string_view kPlanModeRefusal =
    "/team is not available in plan mode: team workers can edit files. Switch with /build first.";

inline constexpr std::string_view kPlannerPrompt =
    "You are a planning agent. Decompose the user's goal into 1-4 independent subtasks that can be worked in "
    "parallel. Respond ONLY with a JSON array: [{\"title\": string, \"instructions\": string}]. No prose.";

inline constexpr std::string_view kReviewerPrompt =
    "You are the reviewer agent in team mode. Verify the worker reports against the goal. Start with exactly "
    "\"VERDICT: PASS\" or \"VERDICT: FAIL\", then at most 3 short bullets.";

inline constexpr std::string_view kSkippedVerdict = "skipped: the run was aborted";

struct Subtask {
  std::string title;
  std::string instructions;
  bool operator==(const Subtask&) const = default;
};

enum class WorkerOutcome { Done, Failed, Aborted };

// "done", "failed", "aborted": the word in JSON and in the result text.
std::string_view outcome_word(WorkerOutcome outcome);

struct WorkerReport {
  std::string subtask;  // the subtask's title
  WorkerOutcome outcome = WorkerOutcome::Done;
  std::string summary;
  bool operator==(const WorkerReport&) const = default;
};

// {"subtask", "outcome", "summary"}, in this order.
ordered_json report_json(const WorkerReport& report);

// The end of the JSON value that opens at byte `pos` ('[' or '{'): brackets
// and braces are counted together and ignored inside strings. The span runs
// from `pos` to the closing bracket; none when the text ends first.
std::optional<std::string_view> json_value_span(std::string_view text, std::size_t pos);

// The plan in the planner's reply. The first '[' whose value is an array
// holding at least one object with a text `title` gives the plan's text; it
// is read strictly (every item an object with text `title` and
// `instructions`), else laxly (titled objects only, non-text instructions
// read as empty). Nothing usable gives one subtask "task" with the start of
// the goal as its instructions. At most `kMaxSubtasks` items are kept.
std::vector<Subtask> extract_plan(std::string_view reply, std::string_view goal);

// The planner call: one tool-less completion with the planner prompt and the
// goal, booked under "team" for the session, raced against `abort` (error
// "aborted"). Its reply becomes the plan through `extract_plan`; an
// unreadable reply is the one-task plan, never an error.
Result<std::vector<Subtask>> request_plan(CoreState& core, const std::string& session_id, const std::string& goal,
                                          const util::AbortFlag& abort);

// --- progress lines and stored texts ----------------------------------------

std::string team_user_message(std::string_view goal);          // "/team {goal}"
std::string decomposing_line(std::string_view goal);           // "[team] decomposing goal: …\n"
std::string plan_header_line(std::size_t count);               // "[team] plan: {n} subtask(s)\n"
// "  {k}. {title} — {text}\n", k counted from 1.
std::string plan_item_line(std::size_t k, const Subtask& subtask);
// "[team] worker {i} ({title}) {status}\n", i counted from 1.
std::string worker_line(std::size_t i, std::string_view title, std::string_view status);
// "[team] reviewer: {first line of the verdict, or -}\n"
std::string reviewer_line(std::string_view verdict);

// A worker's report with the status word of its progress line.
struct WorkerResult {
  WorkerReport report;
  std::string status;  // "done", "failed: aborted" or "failed: {summary}"
};

// The worker's task died before it returned.
WorkerResult crashed_worker(std::string_view title, std::string_view join_error);
// The worker returned an error.
WorkerResult failed_worker(std::string_view title, const Error& error);
// The worker returned its final text ("aborted" when the run was aborted).
WorkerResult finished_worker(std::string_view title, std::string_view text);

// The worker's first message in its child session.
std::string worker_brief(std::string_view goal, const Subtask& subtask);
// The head of a worker's system prompt.
std::string worker_prompt_head(std::string_view workspace);
// The project-instructions section of a worker's system prompt ("" for none).
std::string project_instructions_section(std::string_view instructions);
// One always-active skill's section of a worker's system prompt.
std::string skill_section(std::string_view name, std::string_view body);

// A worker's whole system prompt for a workspace: the head, the project
// instructions, the brivane section for the level of `level_session` (the
// chat's session), and every always-active skill in order. Blocking: it
// reads files and the store.
std::string worker_system_prompt(const CoreState& core, const std::string& level_session,
                                 const std::filesystem::path& workspace);

// One worker: a child session of `chat_session` titled after the subtask,
// the brief as its user message, the worker's system prompt, an isolated
// "team" worktree when `agent.isolate_workers` is on (its patch collected,
// or discarded on abort), and the model/tool loop to its end. Gives the
// final text, "aborted", or an error. Blocks its thread for the whole run.
Result<std::string> run_worker(CoreState& core, const std::string& chat_session, const Subtask& subtask,
                               const std::string& goal, const util::AbortFlag& abort);

// One worker on a thread of its own (`util::spawn_task`). An exception that
// escapes `work` is caught on that thread and kept as the worker's crash, so
// it ends only this worker and the run task learns of it when it awaits the
// worker. Copies observe the same worker; `await` may be called from any
// thread, also more than once.
class WorkerTask {
 public:
  WorkerTask(std::string name, std::function<Result<std::string>()> work);
  // Blocks until the worker has ended; its report (titled `title`) and the
  // status word of its progress line.
  WorkerResult await(std::string_view title) const;

 private:
  struct Slot;
  std::shared_ptr<Slot> slot_;
  util::TaskHandle handle_;
};

// The reviewer's user text: the goal and the reports as two-space JSON.
std::string reviewer_user_text(std::string_view goal, const std::vector<WorkerReport>& reports);
// The verdict when the reviewer call fails.
std::string reviewer_unavailable(const Error& error);

// The stored result: header, whole verdict, one line per report.
std::string result_text(std::string_view goal, std::string_view verdict, const std::vector<WorkerReport>& reports);
// The `run_finished` message of a successful run: the result's last line.
std::string finished_message(std::string_view result);

// The whole team run of the session's registered run (whose abort flag is
// `abort`): the plan-mode refusal, the "/team {goal}" user message, the
// planner, one `WorkerTask` per subtask with their "[team] " lines in plan
// order, the reviewer (skipped once the run is aborted), the stored result;
// gives the run's end (the result's last line as its message, or "team
// failed: {error}"). Blocks the calling thread (the run's task) to the end;
// it returns only after every worker it started has ended.
RunOutcome run_team(const std::shared_ptr<CoreState>& core, const std::string& session_id, const std::string& goal,
                    const util::AbortFlag& abort);

}  // namespace tarnwick::team
