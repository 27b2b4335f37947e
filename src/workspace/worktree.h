// Worker worktrees: a private git worktree for one worker (a sub-agent, a
// team worker, a deep-mode attempt), made from a "worker base" commit that
// holds the workspace exactly as it is (uncommitted and untracked work
// included), whose changes come back as one patch file. Nothing reaches the
// user's workspace until somebody applies the patch.
//
// Layout below the state folder (the data folder): "workers/{name}" is the
// worktree on branch "tnwk/{name}", "workers/{name}.index" the temporary
// index that exists only while the base commit is written,
// "workers/{name}.owner" the owner record (the making process's id and start
// time, the repository top and the prefix), which goes last when the tree is
// removed, and "worker-patches/{name}.patch" the patch.
//
// The process lists every tree it made until its removal ends, so that every
// orderly way out of the program settles them first (`settle_trees`, run by
// the platform's exit path within `kExitSettleLimit`), and a later start
// removes the trees whose owner has gone (`remove_orphaned_trees`): the
// user's `git worktree list` and `git branch` end as they were.
//
// Thread-safety: the synchronous operations block (git) and belong on the
// blocking pool; any number may run at once, each on its own tree (names
// never repeat within a process: label, milliseconds and a process-wide
// counter). A WorkerTree or WorkerIsolation is owned by one thread at a
// time. The asynchronous wrappers run their work as one pool task each and
// wait for it; call them from a task thread, not from the pool (there the
// work runs inline).
//
// `canonical_or_same` comes from core/worktree_paths.h, where the start-up
// code below this module finds it too.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "core/worktree_paths.h"
#include "util/error.h"

namespace tarnwick::util {
class BlockingPool;
}

namespace tarnwick::worktree {

// The author and committer e-mail of the commits the program writes itself.
inline constexpr std::string_view kIdentityEmail = "tarnwick@tarnwick.invalid";

// Runs git in `folder` with GIT_INDEX_FILE = `index_file` and the program's
// own author and committer ("tarnwick", kIdentityEmail), so internal commits
// work on a machine without a git identity and never touch the user's index.
// GIT_OPTIONAL_LOCKS stays unset (this form writes). Errors as gitsnap::git.
Result<std::string> git_with_index(const std::filesystem::path& folder, const std::filesystem::path& index_file,
                                   const std::vector<std::string>& args);

// The handle of one worktree.
struct WorkerTree {
  std::filesystem::path repo_top;  // the user's repository top
  std::filesystem::path dir;       // the worktree folder: {state}/workers/{name}
  std::string prefix;              // the workspace's place in the repository, no final "/"; empty at the top
  std::string base;                // the "worker base" commit
  std::string branch;              // "tnwk/{name}"
  std::string name;                // "{label}-{unix ms}-{counter}"
  bool kept = false;               // the patch could not be saved: never removed
};

// What a worker holds while it runs. Move-only; a moved-from isolation holds
// nothing. Dropping one that still holds a tree saves the patch and removes
// the worktree on the blocking pool without waiting (`cleanup_on_drop`).
class WorkerIsolation {
 public:
  // Nothing: the worker was not isolated.
  struct NotIsolated {};
  using Slot = std::variant<NotIsolated, WorkerTree, std::string>;  // tree, or the setup failure text

  WorkerIsolation() = default;
  WorkerIsolation(std::filesystem::path patches_dir, Slot slot)
      : patches_dir(std::move(patches_dir)), slot(std::move(slot)) {}
  WorkerIsolation(WorkerIsolation&& o) noexcept;
  WorkerIsolation& operator=(WorkerIsolation&& o) noexcept;
  WorkerIsolation(const WorkerIsolation&) = delete;
  WorkerIsolation& operator=(const WorkerIsolation&) = delete;
  ~WorkerIsolation();

  const WorkerTree* tree() const { return std::get_if<WorkerTree>(&slot); }
  const std::string* failure() const { return std::get_if<std::string>(&slot); }
  // Takes the tree out, leaving nothing; none when there was no tree.
  std::optional<WorkerTree> take_tree();

  std::filesystem::path patches_dir;  // {state}/worker-patches
  Slot slot;
  // Where the drop's clean-up runs; null is the shared pool. Tests give a
  // pool of their own so they can wait for it.
  util::BlockingPool* drop_pool = nullptr;
};

// ---- synchronous (blocking pool) ----

// Makes the base commit through a temporary index and adds the worktree on
// its own branch. Errors: "the workspace is not a git repository", "the
// repository has no commit yet", "the state dir {} is inside the
// repository", or git's own error.
Result<WorkerTree> create_worker_tree(const std::filesystem::path& workspace, const std::filesystem::path& state_dir,
                                      std::string_view label);

// Where the worker works: the worktree folder joined with the prefix.
std::filesystem::path worker_dir(const WorkerTree& tree);
std::optional<std::filesystem::path> worker_dir_of(const WorkerIsolation& isolation);

// The system-prompt section that sends the worker to `worker_dir`.
std::string isolated_copy_prompt(const std::filesystem::path& worker_dir);

// `git diff --cached {extra} {base} [-- {prefix}]` in the worktree folder.
Result<std::string> diff_against_base(const WorkerTree& tree, const std::vector<std::string>& extra);

// One path of `git diff --numstat -z`: the path relative to the repository
// top (a rename's destination), and its line counts; a binary file has none.
struct NumstatEntry {
  std::string path;
  std::uint64_t added = 0;
  std::uint64_t deleted = 0;
  bool binary = false;
  bool operator==(const NumstatEntry&) const = default;
};

// The entries of `git diff --numstat -z` output: "{a}\t{d}\t{path}\0", or
// for a rename or copy "{a}\t{d}\t\0{from}\0{to}\0"; "-" counts mark a
// binary file. Malformed records end the list.
std::vector<NumstatEntry> parse_numstat(std::string_view z_output);

// Stages everything in the worktree (`git add -A`), then the numstat of the
// staged tree against the base (`diff_against_base` with "--numstat -z").
Result<std::vector<NumstatEntry>> numstat_against_base(const WorkerTree& tree);

// Stages everything in the worktree and writes "{name}.patch" under
// `patches_dir` (git diff --cached --binary against the base, limited to the
// prefix, paths relative to the repository top). None when nothing changed
// (no file is left then).
Result<std::optional<std::filesystem::path>> write_patch(const WorkerTree& tree,
                                                         const std::filesystem::path& patches_dir);

// Writes the patch and says what happened; when it cannot be saved the tree
// is marked kept and the text names where the changes stay.
std::string save_patch_report(WorkerTree& tree, const std::filesystem::path& patches_dir);

// Removes the worktree folder, its registration, its branch, its project-map
// cache and its owner record; a kept tree stays (only its record goes, so no
// later start removes it). When another thread is removing the same tree
// already, waits for it to end. Every failure is ignored.
void remove_worktree(const WorkerTree& tree);

// ---- asynchronous wrappers (one pool task each, waited for) ----

// Always gives the patches folder; the slot holds the tree, or the setup
// failure with its whole context chain, or "worktree setup crashed: {}".
WorkerIsolation create_for_worker(const std::filesystem::path& workspace, const std::filesystem::path& state_dir,
                                  std::string_view label);
// Saves the patch and removes the worktree (a kept one stays); gives the
// report, the not-isolated text for a setup failure, or "" for nothing.
std::string collect_and_remove(WorkerIsolation& isolation);
// Removes the worktree without saving anything.
void discard(WorkerIsolation& isolation);
// What dropping an isolation does: when it holds a tree, the collect work is
// posted to `drop_pool` (or the shared pool) without waiting, its report
// dropped. Never runs git on the caller's thread.
void cleanup_on_drop(WorkerIsolation& isolation);

// ---- the ways out ----

// How long the exit path waits for the worktrees to be settled.
inline constexpr std::chrono::seconds kExitSettleLimit{10};

// Settles the trees of this process: the removals under way and those handed
// to the pool end, and the trees still held by a worker are removed without
// saving a patch (a worker cut by the program's end is stopped, as a stopped
// sub-agent's tree is discarded). Gives up at `deadline`; true when no tree
// is left. Blocks (git); the exit path runs it, tests may.
bool settle_trees(std::chrono::steady_clock::time_point deadline);

// The start-up sweep: every tree under {state}/workers whose owner record
// names a process that has ended (or a pid now used by another process) is
// removed as `remove_worktree` removes it, its leftover index file too. Trees
// of live processes, kept trees and folders without a record stay. Blocks
// (git): run it on the blocking pool.
void remove_orphaned_trees(const std::filesystem::path& state_dir);

// ---- pieces, exposed for tests ----

// "workers/{name}.owner" beside the tree.
std::filesystem::path owner_record_path(const WorkerTree& tree);

// The label as it may appear in paths, branch names and GIT_INDEX_FILE:
// every character outside [A-Za-z0-9_-] becomes "_", at most 40 are kept,
// an empty label becomes "worker".
std::string sanitize_label(std::string_view label);
// `text` inside a double-quoted shell word: `"`, `$`, "`" and `\` escaped.
std::string shell_double_quoted(std::string_view text);

}  // namespace tarnwick::worktree
