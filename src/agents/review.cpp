#include "agents/review.h"

#include <algorithm>
#include <exception>

#include <fmt/format.h>

#include "core/markers.h"
#include "core/messages.h"
#include "core/span.h"
#include "engine/agent_loop.h"
#include "util/blocking_pool.h"
#include "workspace/changes.h"

namespace tarnwick::server::verify {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSkill = R"(---
name: brivane-review
description: A quality review of a diff - bugs, security holes, behaviour under real load, missing tests and speed - that reads the code around the change and reports findings without editing anything.
---

# Reviewing a change

You are reviewing a change that another agent just made in this workspace. Your job is to find what is wrong with it before a person relies on it: defects, risks and gaps, ordered by how much they matter. You read; you never write.

## 1. Understand first

- Read the whole diff once before judging any line of it. Work out what the change is for: the request it answers, the behaviour it adds or alters, and the files it touches.
- For every changed function, read the function in full, not only the changed lines. Then find its callers outside the diff with grep and read how they use it: a changed return value, a new error, a renamed field or a new precondition breaks code that the diff never shows.
- Read the tests next to the changed code, if there are any, and the configuration or schema the code reads. Note what the project's own conventions are (error handling, naming, logging, how files and processes are used) so you judge the change by them and not by habits from elsewhere.
- Check what the diff leaves out: a new setting that nobody reads, a new file that nothing includes or loads, a moved function whose old callers still point at the old name.
- When the change is large, map it first: list the files, say in one line what each part does, then review part by part. Do not stop at the first file.

## 2. Look for

- Correctness: wrong conditions, off-by-one ranges, inverted checks, missing cases in a switch or a match, state that is updated on one path and not on another, values used before they are set, results that are computed and then ignored.
- Failure paths: errors that are swallowed, retried forever or turned into success; resources (files, sockets, locks, child processes, temporary folders) that are not released when something fails half way; partial writes that leave a file or a database in a broken state.
- Input from outside: user text, file contents, network answers and command output that reach a shell command, a SQL statement, a file path, a regular expression or HTML without being checked or escaped. Paths that can escape the workspace. Secrets written to logs, errors or files in clear.
- Concurrency: shared data changed without its lock, locks held across slow work or taken in different orders, waits without a deadline, work that races with cancellation, callbacks that may run after their owner is gone.
- Behaviour under real load: loops over every file, message or row where the real numbers are large; whole files read into memory; quadratic searches; network calls inside loops; output that grows without a bound; timeouts that are missing or far too long.
- Interfaces: a changed signature, message text, file format, configuration key or command-line flag that other code, saved data or users depend on. Compatibility with data written by the previous version.
- Tests: behaviour the change adds that no test exercises, tests that only restate the code, tests that would pass even if the feature were broken, tests that depend on timing, the network or the order in which they run.
- Speed and size where it matters: work repeated on every call that could be done once, large copies, blocking calls on a thread that must stay responsive.

## 3. Check before you report

- Every finding must point at real code: give the file and line, quote the few words that matter, and say what input or sequence of events makes it fail. If you cannot name one, it is a question, not a finding; say so.
- Before you report that something is missing, search for it: the check may live in a caller, a helper or a wrapper. Before you report that a caller breaks, read that caller.
- Do not report style preferences, naming tastes or rewrites that would merely be different. Do not report problems in code the change did not touch unless the change makes them reachable or worse.
- Rate each finding honestly: high (data loss, security hole, crash or wrong result in normal use), medium (wrong in an edge case that real users will meet, a leak, a missing test for risky code), low (minor robustness or clarity issue that is cheap to fix).
- If the change looks right, say so plainly and say what you checked to reach that view. An empty review is a valid result; an invented finding is not.

## 4. Output

- Start with one line that says what the change does and your overall verdict.
- Then the findings, highest severity first. For each: the severity, `path:line`, what is wrong, the concrete case that triggers it, and a short suggestion for the fix in words.
- Then, briefly, what you checked outside the diff (which callers, tests and files you read) and anything you could not check.
- When two findings share one cause, report the cause once and list the places.
- Keep it compact: no restating of the diff, no praise, no filler.

You list findings and suggest fixes in words only. You do not edit, create or delete files, and you run no commands: you change no code.
)";

}  // namespace

std::string_view review_skill_text() { return kSkill; }

std::string review_request(const std::optional<std::string>& digest) {
  static constexpr std::string_view kHead =
      "Review the current uncommitted changes in this workspace (brivane-review). Report findings ordered by severity, "
      "and check callers outside the diff.";
  // The run pipeline and the checks know a review's request by its start.
  static_assert(kHead.starts_with(markers::kReviewRequest));
  if (digest) return fmt::format("{} The changes:\n\n{}", kHead, *digest);
  return fmt::format(
      "{} No changed files were tracked here (not a git repository, and what a shell command writes is invisible to "
      "this app) — so use list, read, glob and grep to find what looks new or changed in the workspace and review "
      "that. If the workspace really is empty, say so in one line.",
      kHead);
}

std::string reviewer_system_prompt(const fs::path& root) {
  return fmt::format(
      "{}\n\nWorkspace: {}. The changes are in the user's message. You have NO bash and NO git — calling them gets you "
      "'tool blocked' and wastes your steps. Your tools are exactly: list, read, glob, grep. Call them; never describe "
      "a call. Report in full.",
      review_skill_text(), root.string());
}

agent_loop::TurnOptions reviewer_options(const CoreState& core, const fs::path& root) {
  agent_loop::TurnOptions opts;
  if (root != core.workspace) opts.folder = root;
  opts.max_steps = static_cast<std::uint32_t>(std::min<std::size_t>(core.config.agent.max_steps, kReviewMaxSteps));
  opts.system_prompt = reviewer_system_prompt(root);
  opts.allowed_tools = std::vector<std::string>{"list", "read", "glob", "grep"};
  opts.progress_events = true;
  return opts;
}

Result<std::string> review_changes(CoreState& core, const std::string& session_id,
                                   std::optional<std::chrono::system_clock::time_point> since,
                                   const util::AbortFlag& abort) {
  auto span = spans::start_span(core.trace_sink(), session_id, "review", "code review", "a reviewer reads the changes");
  const fs::path root = session_view::workspace_for_session(core, session_id);
  std::optional<std::string> digest;
  try {
    auto task = [root, since] { return changes::review_digest_task(root, since); };
    digest = util::on_blocking_pool() ? task() : util::run_blocking(task).get();
  } catch (const std::exception&) {
    digest.reset();  // a failed digest counts as none
  }
  TRY_VOID(agent_loop::save_message(core, session_id, "user", {db::Part::text(review_request(digest))}));
  auto text = agent_loop::run_to_text(core, session_id, reviewer_options(core, root), abort);
  spans::end_span(std::move(span));
  return text;
}

}  // namespace tarnwick::server::verify
