/*
 * Runs one task as several parallel attempts, each in its own git worktree, then checks the
 * results and applies the best one to the project. Control goes one way through the run: refusal
 * in plan mode, worktrees, attempts on their own threads, change counts, checks one by one, the
 * choice, the patch, a snapshot, the apply and perhaps a fix round. Identities, inputs, outcomes,
 * changes, rows and worktrees are parallel lists, so position i means the same attempt in each.
 * AttemptTrees owns the worktrees and removes them when it is destroyed, so an early return leaves
 * none behind.
 */
#include "agents/deep.h"

#include <exception>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "agents/deep_attempt.h"
#include "agents/subagent.h"
#include "agents/verify.h"
#include "engine/agent_loop.h"
#include "engine/extra_pass.h"
#include "provider/models.h"
#include "util/blocking_pool.h"
#include "util/ids.h"
#include "util/task.h"
#include "util/utf8.h"
#include "workspace/gitsnap.h"
#include "workspace/snapshot.h"

namespace tarnwick::server::deep {

namespace fs = std::filesystem;

namespace {

// Runs `fn` (which gives a `Result`) on the blocking pool and waits; a task
// that dies gives its failure as the error.
template <class F>
auto on_pool(F&& fn) -> std::invoke_result_t<std::decay_t<F>> {
  // There are two layers of result here: the outer one says whether the task survived, the inner
  // one is what `fn` gave. and_then flattens them, so callers handle one error.
  return util::wait_blocking(std::forward<F>(fn)).and_then([](auto&& r) { return std::move(r); });
}

// One attempt's run on a thread of its own; the slot holds its outcome once
// the task has finished (empty when it died).
struct RunningAttempt {
  util::TaskHandle task;
  // Shared by the thread that fills it and the collector that reads it, so the slot lives as long
  // as either needs it.
  std::shared_ptr<std::optional<AttemptOutcome>> outcome;
};

// Starts every attempt before waiting for the first, so they overlap in time. The outcomes come
// back in the order of the inputs, whichever attempt ends first, because callers pair them by
// position.
std::vector<AttemptOutcome> run_attempts(std::vector<AttemptInputs> inputs) {
  std::vector<RunningAttempt> running;
  running.reserve(inputs.size());
  for (auto& in : inputs) {
    auto slot = std::make_shared<std::optional<AttemptOutcome>>();
    // The name must be built before the next line moves `in` into the closure.
    const std::string name = fmt::format("deep {}", in.identity.name);
    auto task = util::spawn_task(name, [slot, in = std::move(in)] { *slot = attempt_state(in); });
    running.push_back({std::move(task), std::move(slot)});
  }
  std::vector<AttemptOutcome> outcomes;
  for (auto& r : running) {
    // The wait comes before the slot is read: until the task has ended, its thread may still be
    // writing there.
    r.task.wait();
    if (*r.outcome) {
      outcomes.push_back(std::move(**r.outcome));
    } else {
      // A dead attempt still gets an entry; leaving it out would shift every later outcome onto
      // the wrong worktree.
      AttemptOutcome died;
      died.error = "the attempt ended without a result";
      outcomes.push_back(std::move(died));
    }
  }
  return outcomes;
}

// Joins what an attempt said with what it changed. The row ends with either an error or an answer:
// a reported error wins, and having neither counts as "stopped". The changes are kept even for a
// failed attempt.
DeepAttempt row_of(std::size_t number, AttemptOutcome outcome, AttemptChanges changes) {
  DeepAttempt row;
  row.number = number;
  row.files = std::move(changes.files);
  row.lines = changes.lines;
  row.tokens = outcome.tokens;
  row.seconds = outcome.seconds;
  if (outcome.error) {
    row.error = std::move(outcome.error);
  } else if (!outcome.answer) {
    row.error = "stopped";
  } else {
    row.answer = std::move(*outcome.answer);
  }
  return row;
}

}  // namespace

// No value means the command may go on. The run asks this first, so a refusal leaves no saved
// message and no worktree.
std::optional<Error> refuse_in_plan_mode(const CoreState& core, const std::string& session_id,
                                         std::string_view command_word) {
  if (session_is_build_mode(core, session_id)) return std::nullopt;
  return Error(fmt::format("{} is not available in plan mode: it edits files. Switch with /build first.",
                           command_word));
}

// ---- the attempts' worktrees ----

AttemptTrees& AttemptTrees::operator=(AttemptTrees&& o) noexcept {
  if (this != &o) {
    // The trees held so far are removed before the list is replaced, since nothing else would
    // remember them. The exchange empties the source, so its destructor cannot remove the trees
    // that now belong here.
    remove_all();
    trees_ = std::exchange(o.trees_, {});
  }
  return *this;
}

AttemptTrees::~AttemptTrees() { remove_all(); }

void AttemptTrees::remove_all() {
  for (const auto& tree : trees_) worktree::remove_worktree(tree);
  // Clearing the list makes a second call harmless, which matters because the destructor calls
  // this again after an explicit removal.
  trees_.clear();
}

Result<AttemptTrees> create_attempt_trees(const fs::path& workspace, const fs::path& state_dir, unsigned count) {
  AttemptTrees trees;
  for (unsigned n = 1; n <= count; ++n) {
    auto tree = worktree::create_worker_tree(workspace, state_dir, fmt::format("deep{}", n));
    if (!tree) {
      // Returning here destroys the local `trees`, which removes the worktrees already made: if
      // the third fails, the first two go too.
      return fail("Deep mode needs a git repository with at least one commit: {}", tree.error().one_line());
    }
    trees.push_back(std::move(*tree));
  }
  return trees;
}

AttemptChanges changes_of(const worktree::WorkerTree& tree, const std::vector<worktree::NumstatEntry>& numstat) {
  AttemptChanges changes;
  for (const auto& e : numstat) {
    changes.files.push_back(tree.dir / e.path);
    // A binary file counts as one line. For example, a text file with 10 added and 3 deleted lines
    // plus one binary file gives 14.
    changes.lines += e.binary ? 1 : e.added + e.deleted;
  }
  return changes;
}

std::vector<AttemptChanges> count_changes(const AttemptTrees& trees) {
  std::vector<AttemptChanges> out;
  for (const auto& tree : trees.trees()) {
    auto numstat = worktree::numstat_against_base(tree);
    // A tree whose numstat fails gets an empty entry instead of being skipped, which keeps the
    // list in step with the trees.
    out.push_back(numstat ? changes_of(tree, *numstat) : AttemptChanges{});
  }
  return out;
}

Result<std::optional<fs::path>> write_kept_patch(const AttemptTrees& trees, std::size_t kept, const fs::path& patches_dir) {
  // `kept` is the attempt's number, counted from 1. With three trees 1 to 3 pass; 0 must be
  // refused, as `kept - 1` would wrap around.
  if (kept == 0 || kept > trees.trees().size()) return fail("no attempt {}", kept);
  return worktree::write_patch(trees.trees()[kept - 1], patches_dir);
}

Result<void> snapshot_before_apply(const fs::path& snapshot_base, const fs::path& workspace) {
  TRY(gitsnap::take_snapshot(workspace, snapshot_base, kSnapshotLabel));
  return {};
}

Result<void> apply_kept_patch(const AttemptTrees& trees, std::size_t kept, const fs::path& patch) {
  if (kept == 0 || kept > trees.trees().size()) return fail("no attempt {}", kept);
  // Without a reject option, git apply changes nothing when any hunk does not fit, so a failure
  // leaves no half-applied patch.
  TRY(gitsnap::git(trees.trees()[kept - 1].repo_top, {"apply", "--whitespace=nowarn", patch.string()}));
  return {};
}

// Takes ownership and removes the worktrees in the background, so the caller can return at once.
// The shared pointer keeps them alive until the job has run.
void cleanup_attempts(AttemptTrees trees) {
  if (trees.trees().empty()) return;
  auto held = std::make_shared<AttemptTrees>(std::move(trees));
  util::BlockingPool::shared().submit([held]() mutable { held->remove_all(); });
}

// ---- the attempts ----

void new_attempt(std::vector<agent_loop::SubagentIdentity>& attempts, std::uint64_t unix_ms,
                 const std::string& parent_session, const std::string& task, unsigned n) {
  // The time is the same for all attempts of a run and `n` tells them apart: 5000 and 2 give the
  // id "deep-5000-2" and the name "attempt 2".
  attempts.push_back({fmt::format("deep-{}-{}", unix_ms, n), parent_session, fmt::format("attempt {}", n), task});
}

std::string attempt_prompt(std::size_t index, std::string_view task, bool turbo) {
  static constexpr std::string_view kHints[] = {
      "",
      "Aim for the simplest change that fully does it.",
      "Be thorough: handle edge cases and errors.",
      "Read the related code first and follow its patterns closely.",
      "Prefer reusing what the project already has over writing new code.",
  };
  std::string out = fmt::format(
      "{}\n\n(Deep mode: this is one of several attempts at this task, each in its own copy of the project; the app "
      "checks every attempt and keeps the best. Nobody can answer questions during this run: make reasonable "
      "assumptions and finish.",
      task);
  // The index counts from 0, so "attempt 1" works without a hint and "attempt 2" is asked for the
  // simplest change. An index past the table gets no hint either.
  if (index >= 1 && index < std::size(kHints)) out += fmt::format(" {}", kHints[index]);
  // Must agree with attempt_config, which denies bash under the same condition. The parenthesis
  // opened above is closed only after this sentence.
  if (!turbo) out += " Shell commands are not available here; the app runs the project's checks on your result.";
  out += ")";
  return out;
}

Config attempt_config(const Config& shared, std::string_view current_model, bool turbo) {
  // Works on a copy, so the session's own settings stay as they are.
  Config cfg = shared;
  cfg.provider.model = std::string(current_model);
  cfg.permissions.approval_timeout_secs = 0;
  cfg.mcp.servers.clear();
  for (const char* tool : {"write", "edit", "webfetch"}) cfg.permissions.defaults[tool] = "allow";
  // The prompt tells the attempt that nobody can answer, and this holds it to that.
  cfg.permissions.defaults["ask_user"] = "deny";
  if (!turbo) cfg.permissions.defaults["bash"] = "deny";
  return cfg;
}

void attempt_note(const CoreState& core, const std::string& session_id, std::size_t n, std::string_view text) {
  emit_note(core, session_id, fmt::format("attempt {}: {}", n, text));
}

// ---- the run ----

namespace {

// The checks, one attempt after the other. A stop during the checks starts
// no further check: the user asked for the run to end.
void check_attempts(CoreState& core, const std::string& session_id, const std::string& task,
                    std::vector<DeepAttempt>& rows, const std::vector<agent_loop::SubagentIdentity>& identities,
                    const AttemptTrees& trees, const util::AbortFlag& abort) {
  const std::vector<std::string> expected = verify::expected_texts(task);
  // One memo serves the checks of all attempts, so what it holds carries over from one to the
  // next.
  ApprovalMemo memo;
  CheckContext checks{core, session_id, expected, memo, abort};
  for (std::size_t i = 0; i < rows.size() && !abort.aborted(); ++i) {
    DeepAttempt& row = rows[i];
    // The "working" status is shown only when there is a result to check; check_attempt itself is
    // called for the other rows too.
    if (!row.error && !row.files.empty())
      subagent::emit_agent_status(core, identities[i], "working", "checking the result…");
    check_attempt(checks, row, worktree::worker_dir(trees.trees()[i]));
    // Read after the check, so an error that the check put in the row shows as "failed" as well.
    subagent::emit_agent_status(core, identities[i], row.error ? "failed" : "done", row.checks);
  }
}

// The kept attempt's patch, then a snapshot of the project and the apply;
// what came of it is added to the report. True when it was applied (the
// worktrees are still there); otherwise the worktrees are gone already.
Result<bool> apply_kept(CoreState& core, const fs::path& workspace, AttemptTrees& trees, const DeepAttempt& winner,
                        std::string& report) {
  const std::size_t k = winner.number;
  const fs::path patches_dir = core.data_dir / kPatchesFolder;
  // Capturing `trees` by reference is fine because on_pool waits for the closure to end.
  auto patch = on_pool([&trees, k, patches_dir] { return write_kept_patch(trees, k, patches_dir); });
  if (!patch) {
    cleanup_attempts(std::move(trees));
    return tl::unexpected(std::move(patch.error()));
  }
  // Success without a path means there was nothing to write, which is not an error: the report
  // says so and the run ends normally.
  if (!*patch) {
    report += "\nThe kept attempt has no changes after all; nothing was applied.";
    cleanup_attempts(std::move(trees));
    return false;
  }
  (void)on_pool([data_dir = core.data_dir, workspace] { return snapshot_before_apply(data_dir, workspace); });
  auto applied = on_pool([&trees, k, file = **patch] { return apply_kept_patch(trees, k, file); });
  if (!applied) {
    // The patch lies in the data directory, outside the worktrees, so it outlasts the cleanup
    // below and the user can still use it.
    report += fmt::format("\nCould not apply attempt {} ({}); the files changed while it ran. Its changes are saved in {}.",
                          k, applied.error().one_line(), (*patch)->string());
    cleanup_attempts(std::move(trees));
    return false;
  }
  report += fmt::format("\nApplied attempt {} to the project (`/undo` takes it back).\n", k);
  if (!util::utf8::is_blank(winner.answer))
    report += fmt::format("\nAttempt {} said:\n\n{}", k, util::utf8::prefix(winner.answer, 1500));
  return true;
}

}  // namespace

// Gives the report as text for the caller to show, or an empty string when the report was already
// saved and sent here before a fix round. Refusals, failed setup and stops before the apply come
// back as errors.
Result<std::string> run_deep(CoreState& core, const std::string& session_id, const std::string& task,
                             unsigned attempts, const util::AbortFlag& abort) {
  // Plan mode, the count, the workspace.
  if (auto refused = refuse_in_plan_mode(core, session_id, "/deep")) return tl::unexpected(std::move(*refused));
  // Zero is treated as one attempt, and larger requests are capped at kMaxAttempts.
  const unsigned count = attempts == 0 ? 1 : std::min(attempts, kMaxAttempts);
  const fs::path workspace = session_view::workspace_for_session(core, session_id);

  // The user's message; the run's start.
  TRY_VOID(agent_loop::save_message(core, session_id, "user",
                                    {db::Part::text(fmt::format("[deep mode, {} attempts] {}", count, task))}));
  // Taken before any work starts, so files written by the later apply have newer times and the
  // page scan at the end finds them.
  const auto started_wall = verify::WallClock::now();

  // The worktrees.
  AttemptTrees trees = TRY(on_pool([workspace, state_dir = core.data_dir, count]() -> Result<AttemptTrees> {
    return create_attempt_trees(workspace, state_dir, count);
  }));

  // The mode, the attempts' configuration and identities.
  const PermissionMode mode = permission_mode_for_session(core, session_id);
  const bool turbo = mode == PermissionMode::turbo;
  const Config cfg = attempt_config(core.config, session_view::current_model(*core.provider), turbo);
  std::vector<agent_loop::SubagentIdentity> identities;
  // A negative clock value is raised to 0 first; the cast would otherwise turn it into a huge
  // number.
  const auto ms = static_cast<std::uint64_t>(std::max<std::int64_t>(0, db::now_ms()));
  for (unsigned n = 1; n <= count; ++n) new_attempt(identities, ms, session_id, task, n);
  emit_note(core, session_id,
            fmt::format("deep mode: {} attempts at the same time, each in its own copy of the project", count));

  // The attempts, all at once.
  std::vector<AttemptInputs> inputs;
  for (unsigned i = 0; i < count; ++i) {
    inputs.push_back(AttemptInputs{identities[i], attempt_prompt(i, task, turbo), worktree::worker_dir(trees.trees()[i]),
                                   cfg, mode, &core, session_id, abort});
  }
  // Blocks until every attempt has ended, even after a stop, so no attempt is still writing in a
  // worktree when it is removed.
  std::vector<AttemptOutcome> outcomes = run_attempts(std::move(inputs));

  // Abort.
  if (abort.aborted()) {
    for (const auto& id : identities) subagent::emit_agent_status(core, id, "failed", "stopped");
    cleanup_attempts(std::move(trees));
    return fail("aborted");
  }

  // The changes.
  auto changes = on_pool([&trees]() -> Result<std::vector<AttemptChanges>> { return count_changes(trees); });
  if (!changes) {
    cleanup_attempts(std::move(trees));
    return tl::unexpected(std::move(changes.error()));
  }
  std::vector<DeepAttempt> rows;
  for (std::size_t i = 0; i < count; ++i) rows.push_back(row_of(i + 1, std::move(outcomes[i]), std::move((*changes)[i])));

  // The checks, one attempt after the other; after a stop nothing is applied
  // and the files stay as they are.
  check_attempts(core, session_id, task, rows, identities, trees, abort);
  // A stop may leave some rows unchecked, so no choice is made from them.
  if (abort.aborted()) {
    cleanup_attempts(std::move(trees));
    return fail("aborted");
  }

  // The choice and the report.
  const std::optional<std::size_t> kept = choose_kept(rows);
  std::string report = report_table(rows, task, kept);
  if (!kept) {
    report += nothing_kept_text(rows);
    cleanup_attempts(std::move(trees));
    return report;
  }
  const DeepAttempt& winner = rows[*kept];
  report += fmt::format("\n{}\n", verdict_line(rows, *kept));

  // The patch, the snapshot and the apply.
  if (!TRY(apply_kept(core, workspace, trees, winner, report))) return report;

  // The worktrees go, and the run waits for it.
  (void)on_pool([&trees]() -> Result<void> {
    // Empties the list as well, so the destructor finds nothing left to remove when the run
    // returns.
    trees.remove_all();
    return {};
  });
  // A stop after the apply starts no fix round: the report says what was applied.
  if (winner.problems == 0 || abort.aborted()) return report;
  // The report goes into the session before the fix round, so whatever that round adds comes after
  // it.
  TRY_VOID(agent_loop::save_message(core, session_id, "assistant", {db::Part::text(report)}));
  emit_assistant_delta(core, session_id, report);
  // The patch was applied by git, not by the file tools: the page scan by
  // file times is what finds the changed pages.
  (void)verify::check_and_fix(core, session_id, task, started_wall, true, new_extra_pass_budget(), abort);
  // Empty because the report was already saved and sent above; returning it again would hand the
  // caller the same text twice.
  return std::string();
}

}  // namespace tarnwick::server::deep
