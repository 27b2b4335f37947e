// Deep mode: "/deep [n] <task>" gives one task to up to five attempts at
// once, each in its own git worktree with its own isolated core state. The
// attempts' changes are counted and checked one attempt after the other, the
// best one is kept, and its patch is applied to the project after a
// "pre-deep" snapshot.
//
// `run_deep` blocks the calling thread (the deep run's task) until the
// attempts, the checks and the apply are done; the attempts run on their own
// threads. `refuse_in_plan_mode` is a pure read of the session's mode. The
// git operations below block (git) and belong on the blocking pool; the
// report helpers are pure and safe on any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/core_state.h"
#include "engine/turn_options.h"
#include "util/abort.h"
#include "util/error.h"
#include "workspace/worktree.h"

namespace tarnwick::server::deep {

inline constexpr unsigned kMaxAttempts = 5;
inline constexpr std::string_view kSnapshotLabel = "pre-deep";
inline constexpr std::string_view kPatchesFolder = "deep-patches";
inline constexpr std::string_view kProviderMark = "provider request to";

// None in build mode (or without a mode); else "{word} is not available in
// plan mode: it edits files. Switch with /build first."
std::optional<Error> refuse_in_plan_mode(const CoreState& core, const std::string& session_id,
                                         std::string_view command_word);

// The whole deep run for the session's task: the report text (may be empty,
// when the report was stored and a fix round followed) or the error that
// ended the run ("aborted" after an abort).
Result<std::string> run_deep(CoreState& core, const std::string& session_id, const std::string& task,
                             unsigned attempts, const util::AbortFlag& abort);

// ---- the attempts' worktrees ----

// The attempts' worktrees, in attempt order. Move-only; dropping a list
// that still holds trees removes every worktree on the dropping thread (so
// drop it on the blocking pool: `cleanup_attempts`).
class AttemptTrees {
 public:
  AttemptTrees() = default;
  explicit AttemptTrees(std::vector<worktree::WorkerTree> trees) : trees_(std::move(trees)) {}
  AttemptTrees(AttemptTrees&& o) noexcept : trees_(std::exchange(o.trees_, {})) {}
  AttemptTrees& operator=(AttemptTrees&& o) noexcept;
  AttemptTrees(const AttemptTrees&) = delete;
  AttemptTrees& operator=(const AttemptTrees&) = delete;
  ~AttemptTrees();

  const std::vector<worktree::WorkerTree>& trees() const { return trees_; }
  void push_back(worktree::WorkerTree tree) { trees_.push_back(std::move(tree)); }
  // Removes every worktree now (an empty list afterwards).
  void remove_all();

 private:
  std::vector<worktree::WorkerTree> trees_;
};

// Creates the trees for n = 1 to `count` ("deep{n}") in order; the first
// error is "Deep mode needs a git repository with at least one commit: {}"
// and the trees made before it are removed.
Result<AttemptTrees> create_attempt_trees(const std::filesystem::path& workspace,
                                          const std::filesystem::path& state_dir, unsigned count);

// One attempt's changes: the changed files (the worktree folder joined with
// each numstat path) and the changed lines (added plus deleted, a binary
// file counting as one added line).
struct AttemptChanges {
  std::vector<std::filesystem::path> files;
  std::uint64_t lines = 0;
  bool operator==(const AttemptChanges&) const = default;
};
// Per tree: `git add -A`, then the numstat against the base. A git failure
// gives no files and 0 lines for that attempt.
std::vector<AttemptChanges> count_changes(const AttemptTrees& trees);
AttemptChanges changes_of(const worktree::WorkerTree& tree, const std::vector<worktree::NumstatEntry>& numstat);

// The kept attempt's patch (1-based `kept`) in `patches_dir`; none when it
// changed nothing.
Result<std::optional<std::filesystem::path>> write_kept_patch(const AttemptTrees& trees, std::size_t kept,
                                                              const std::filesystem::path& patches_dir);
// The "pre-deep" snapshot of the workspace.
Result<void> snapshot_before_apply(const std::filesystem::path& snapshot_base, const std::filesystem::path& workspace);
// `git apply --whitespace=nowarn {patch}` in the kept tree's repository top.
Result<void> apply_kept_patch(const AttemptTrees& trees, std::size_t kept, const std::filesystem::path& patch);
// Hands the list to the blocking pool, which drops it there (removing the
// worktrees); returns at once.
void cleanup_attempts(AttemptTrees trees);

// ---- the attempts ----

// Appends the identity of attempt `n` ("deep-{ms}-{n}", "attempt {n}").
void new_attempt(std::vector<agent_loop::SubagentIdentity>& attempts, std::uint64_t unix_ms,
                 const std::string& parent_session, const std::string& task, unsigned n);
// The prompt of the attempt with the 0-based `index`.
std::string attempt_prompt(std::size_t index, std::string_view task, bool turbo);
// The attempts' configuration: the shared one with the shared provider's
// current `model`, approvals that stop waiting at once, no MCP servers, and
// write, edit and webfetch allowed, ask_user denied, and bash denied unless
// `turbo`.
Config attempt_config(const Config& shared, std::string_view current_model, bool turbo);
// The note "attempt {n}: {text}" on the session.
void attempt_note(const CoreState& core, const std::string& session_id, std::size_t n, std::string_view text);

// ---- the comparison ----

struct DeepAttempt {
  std::size_t number = 0;  // 1-based
  std::vector<std::filesystem::path> files;
  std::uint64_t lines = 0;
  std::uint64_t problems = 0;
  std::string checks;
  std::string answer;
  std::optional<std::string> error;
  std::uint64_t tokens = 0;
  std::uint64_t seconds = 0;

  bool finished_with_changes() const { return !error && !files.empty(); }
};

// The check command decisions of one deep run: command text -> may it run.
using ApprovalMemo = std::map<std::string, bool>;

// What the deep run's checks need besides the attempt.
struct CheckContext {
  CoreState& core;                    // the shared state (its policy, settings and approvals)
  const std::string& session_id;      // the deep run's session
  const std::vector<std::string>& expected;  // the phrases quoted in the task
  ApprovalMemo& memo;
  const util::AbortFlag& abort;
};
// Runs the checks on the attempt's folder and fills its `problems` and
// `checks` (an attempt with an error or without changes is not checked).
void check_attempt(CheckContext& context, DeepAttempt& attempt, const std::filesystem::path& folder);

// The index of the kept row, or none.
std::optional<std::size_t> choose_kept(const std::vector<DeepAttempt>& rows);
// "59s", "1m 01s".
std::string duration_text(std::uint64_t seconds);
// The title, the table and one row per attempt.
std::string report_table(const std::vector<DeepAttempt>& rows, std::string_view task, std::optional<std::size_t> kept);
// The verdict line for the kept row (without the line breaks around it).
std::string verdict_line(const std::vector<DeepAttempt>& rows, std::size_t kept);
// What follows the table when nothing is kept.
std::string nothing_kept_text(const std::vector<DeepAttempt>& rows);

}  // namespace tarnwick::server::deep
