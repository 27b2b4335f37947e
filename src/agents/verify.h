// The verification chain after a run's turn: the project's check command and
// the page checks of the changed pages, fix rounds that are taken back when
// they did not help, the lessons file, the final check that makes the agent
// prove the work spec, and the design review of the changed pages.
//
// Every call that runs checks or turns blocks its calling thread (a run
// task, a deep attempt or a mission step) for the whole call; file and
// database work goes to the blocking pool and is waited for, the check
// command and the browser run in child processes. No lock is held across a
// wait. The pure helpers are safe on any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/messages.h"
#include "engine/core_state.h"
#include "engine/extra_pass.h"
#include "engine/work_spec.h"
#include "util/abort.h"
#include "util/error.h"

namespace tarnwick::keepbest {
struct Records;
}

namespace tarnwick::server::verify {

using WallClock = std::chrono::system_clock;

inline constexpr std::uint32_t kCheckWidths[] = {375, 1440};
inline constexpr std::size_t kMaxPageTargets = 3;
inline constexpr std::size_t kMaxExpectedTexts = 5;
inline constexpr std::size_t kScanMaxEntries = 5000;
inline constexpr std::size_t kOutputTailChars = 4000;

// What one check call runs. A command or target that turns out not to run
// leaves the plan, so later rounds skip it.
struct CheckPlan {
  std::optional<std::string> command;
  std::vector<std::string> targets;   // relative to the root, "/" separators, at most 3
  std::vector<std::string> expected;  // at most 5
  std::chrono::seconds limit{600};    // the command's time limit
};

// What the checks found.
struct CheckOutcome {
  std::string report;                      // one section per failed check, for the model
  std::vector<std::string> summary_lines;  // one per check that ran
  std::uint32_t problems = 0;
  bool checked = false;  // true once one check really ran
  // The summary lines joined by ", ".
  std::string summary() const;
};

// How a check-and-fix call ended when a check ran.
struct CheckResult {
  bool passed = false;
  std::string summary;
  bool operator==(const CheckResult&) const = default;
};

// A finished check command: its exit code (none when it was killed or timed
// out) and standard output followed by standard error.
struct CommandRun {
  std::optional<int> exit_code;
  std::string output;
};

// ---- the check command ----

// The command the project's manifest files suggest in `root` (cargo, go,
// npm, pytest), or none. pytest runs through `python3` when no `python` is
// on PATH.
std::optional<std::string> detect_check_command(const std::filesystem::path& root);

// The configured `agent.verify_command`, trimmed; none when unset or blank.
std::optional<std::string> configured_check_command(const Config& config);

// A `bash` deny rule of `policy` blocks `command` whole or one of its parts.
bool denied_by_bash_rules(const PermissionPolicy& policy, const std::string& command);

// The command for this session: the configured `agent.verify_command`, else
// a detected one when `agent.auto_verify` is on; put through the `bash`
// deny rules part by part and, unless it is the configured one, through the
// approval gate. Sends the "skipped" notes; none when nothing may run.
std::optional<std::string> choose_check_command(CoreState& core, const std::string& session_id,
                                                const std::filesystem::path& root, const util::AbortFlag& abort);

// Runs `command` with the shell in `root`, standard input empty, secrets
// stripped, in a job of its own; both pipes are read to their end while it
// runs. At the time limit (0 counts as 1 s) the tree is killed and the
// result has no exit code and the output "(stopped: no result after {s}s)".
// Errors: "starting the verify command: …", "waiting for the verify
// command: …", "aborted" (the tree is killed first).
Result<CommandRun> run_check_command(const std::filesystem::path& root, std::string_view command,
                                     std::chrono::seconds limit, const util::AbortFlag& abort);

// The output says the command is missing here: exit status 127, a line of
// the form "sh: N: name: not found", or, in the first 600 characters
// lower-cased, "command not found", "is not recognized as an internal or
// external command", "no module named pytest" or "missing script: test".
bool says_not_available(std::string_view output, std::optional<int> exit_code = std::nullopt);

// The lines that, lower-cased, contain "error" or "failed" or start with
// "fail"; at least 1, at most 99.
std::uint32_t count_failure_lines(std::string_view output);

// ---- the pages ----

// Page and asset files under `root` last written at or after `since` (an
// explicit-stack walk of at most 5000 entries and 3 folder levels that skips
// hidden and build folders).
std::vector<std::filesystem::path> files_changed_since(const std::filesystem::path& root, WallClock::time_point since);

// The changed files the page checker can open: pages (html, htm) and
// assets (css, js, mjs) that lie under `root` (relative paths count as
// under it), in the given order.
std::vector<std::filesystem::path> page_targets(const std::filesystem::path& root,
                                                const std::vector<std::filesystem::path>& changed);

// The pages to check: the files the file tools wrote since `since` (and,
// with `scan`, the files the time scan finds), pages as themselves and
// assets as their folder's index.html, existing files only, at most 3,
// relative to the root. Nothing when not `enabled`.
std::vector<std::string> plan_page_targets(const std::filesystem::path& root, WallClock::time_point since, bool scan,
                                           bool enabled);

// The quoted pieces of the request the page should show (straight quotes
// first, then typographic), at most 5.
std::vector<std::string> expected_texts(std::string_view request);

// ---- running the checks ----

// Runs the plan's command and page checks (375 and 1440 px), sending the
// progress notes. None when nothing was checked or the run was aborted.
std::optional<CheckOutcome> run_checks(CoreState& core, const std::string& session_id, CheckPlan& plan,
                                       const util::AbortFlag& abort);

// The checks and at most `agent.verify_max_rounds` fix rounds. None when no
// check ran or the run was aborted; else whether the checks pass at the end
// and the summary. `commands_ran` turns on the file-time scan for pages.
std::optional<CheckResult> check_and_fix(CoreState& core, const std::string& session_id, const std::string& request,
                                         WallClock::time_point since, bool commands_ran,
                                         const std::shared_ptr<ExtraPassBudget>& budget, const util::AbortFlag& abort);

// ---- taking a fix round back ----

// What taking a fix round back did.
struct TakeBack {
  struct Left {
    std::string path;  // relative to the workspace
    std::string why;
  };
  std::size_t put_back = 0;  // files the round changed that are as before it again
  std::vector<Left> left;    // files the round changed that are still as it left them
  // Why some of what the round changed could not be seen, so it is still
  // as the round left it; none when every change was seen.
  std::optional<std::string> unseen;
  bool complete() const { return left.empty() && !unseen; }
};

// The note's text after "put back {k} file(s) it changed": what was left
// and why; empty when the take-back was complete.
std::string take_back_note(const TakeBack& back);
// The sentence the next round's prompt carries about the round before it.
std::string take_back_sentence(const TakeBack& back);

// The workspace as it stood before a fix round, read from the tree itself,
// so that a round that did not help is taken back whoever made its changes
// (the file tools, shell commands, sub-agents). In a git work tree it is a
// snapshot of the changed and untracked files in the snapshot store (on no
// stack, labelled "pre-fix-round") with each path's status and content
// fingerprint; elsewhere a walk of the folder (at most 5000 files and 20000
// entries) with copies of its files in a private temp folder, under the
// snapshot store's size limits. Paths git or the ignore files leave out are
// not watched; the round's keep-best records cover what the file tools
// wrote there.
//
// Blocking file and git work: callers use the blocking pool. One owner; the
// snapshot or the copies go with the object.
class RoundBaseline {
 public:
  static RoundBaseline take(const std::filesystem::path& root, const std::filesystem::path& data_dir);
  RoundBaseline(RoundBaseline&&) noexcept;
  RoundBaseline& operator=(RoundBaseline&&) noexcept;
  ~RoundBaseline();

  // Puts every path the round changed back as it was before it, then every
  // file of `records` the tree did not show that is not as it was, and
  // reads the tree again to say what is back and what is not. Once only.
  TakeBack take_back(const keepbest::Records* records);

 private:
  struct State;
  explicit RoundBaseline(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// ---- the lessons file ----

// The lesson's problem: in the first report, the text after the first ". "
// of the first trimmed line that starts with a digit and has ". ", else the
// first non-empty trimmed line.
std::string lesson_problem(std::string_view report);
// White space runs as one space; more than `n` characters become the first
// `n` and "…".
std::string collapse_and_cut(std::string_view text, std::size_t n);
// The file's new text: its "- " lines without the problem's key, the new
// line appended, the last 8 kept, each ending with a newline. Nothing when
// the problem is empty.
std::optional<std::string> merged_lessons(std::string_view existing, std::string_view problem, std::string_view fix);
// Reads, merges and atomically writes the workspace's lessons file (0600 in
// a 0700 folder) under one process-wide lock.
Result<void> write_lesson(const std::filesystem::path& lessons_file, std::string_view problem, std::string_view fix);

// ---- the session's messages ----

// The last non-empty text part of the session's newest assistant message
// that has one; none when there is none or the store cannot be read.
std::optional<std::string> load_transcript(const db::Db& db, const std::string& session_id);
std::optional<std::string> last_reply(CoreState& core, const std::string& session_id);
// The session's stored messages of role "tool"; 0 when they cannot be read.
std::size_t count_tool_messages(CoreState& core, const std::string& session_id);
// The request the newest run answers: the first text of the newest user
// message that is not one of the chain's own prompts ("[verify]",
// "[final check]", "[design review]", the review request).
std::optional<std::string> request_text_of(const std::vector<db::Message>& messages);
std::string request_text(CoreState& core, const std::string& session_id);

// ---- the final check ----

inline constexpr std::string_view kFinalCheckLabel = "[final check]";
inline constexpr std::uint8_t kFinalNotProven = 0;
inline constexpr std::uint8_t kFinalPassed = 1;
inline constexpr std::uint8_t kFinalSkipped = 2;

struct PassFail {
  std::uint32_t passes = 0;
  std::vector<std::string> fails;
  bool operator==(const PassFail&) const = default;
};
// The PASS and FAIL lines of a reply (list markers, item numbers and stars
// before the word are ignored; the test is case-insensitive).
PassFail parse_pass_fail(std::string_view reply);
// "{n}. {item}" lines joined by newlines.
std::string numbered_items(const std::vector<std::string>& items);

// Makes the agent prove each DONE WHEN item of the spec with tool calls;
// at most one re-ask and one fix round, each turn on its own extra pass.
// 0 not proven, 1 passed, 2 skipped.
std::uint8_t final_check(CoreState& core, const std::string& session_id, const Spec& spec,
                         const std::shared_ptr<ExtraPassBudget>& budget, const util::AbortFlag& abort);

// ---- the design review ----

inline constexpr std::string_view kDesignReviewLabel = "[design review]";
// The seven marks of machine-made pages, "- " each, joined by newlines.
std::string_view design_marks();
// The review prompt for the given goal, brief and screenshot files.
std::string design_review_prompt(std::string_view goal, std::string_view brief,
                                 const std::vector<std::filesystem::path>& images);

// Screenshots of up to two changed pages (desktop and phone) handed to the
// agent in one extra turn. True when the review turn ran.
bool design_review(CoreState& core, const std::string& session_id, const std::string& request, const Spec* spec,
                   WallClock::time_point since, bool commands_ran, const std::shared_ptr<ExtraPassBudget>& budget,
                   const util::AbortFlag& abort);

}  // namespace tarnwick::server::verify
