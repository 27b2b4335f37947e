// The snapshot store: byte copies of the files git reports as changed or
// untracked, the paths that did not exist, the commit HEAD named and the
// staged state as a git tree, kept per workspace under the data folder with
// an undo and a redo stack of at most 20 snapshot ids each.
//
// Layout of a store folder ("snaps_" and the workspace's 16-digit key):
//   undo.json, redo.json     the stacks ({"entries": [ids, oldest first]})
//   lock                     the store's flock (see StoreLock)
//   restoring.json           a restore under way (see RestoreJournal)
//   {id}/manifest.json       the snapshot's Manifest
//   {id}/after.json          the AfterRun record of the run that followed it
//   {id}/files/{rel}         the stored copies, with the files' permission bits
//   {id}/index.tmp           a copy of git's index while the snapshot is taken
// The copies live under "files/" so that a workspace's own top-level
// manifest.json or after.json never meets the store's files.
//
// Thread-safety: free functions, callable from any thread; they block on file
// and git work (callers use the blocking pool). `take_snapshot`,
// `take_snapshot_leaving`, `remove_left_snapshots`, `record_after_run`,
// `sweep_unstacked` and `undo_redo_task` (undo.h) each take the store's lock
// once, and `begin_snapshot` takes it for the `PendingSnapshot` it gives
// (held until that is finished or dropped), so snapshots, removals, undo and
// redo of one store run one at a time across threads and processes; the
// other functions take no lock and are meant to be called under it.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fs.h"
#include "util/error.h"
#include "workspace/gitsnap.h"

namespace tarnwick::gitsnap {

class TreeStamp;

inline constexpr std::size_t kMaxStackEntries = 20;
inline constexpr std::uint64_t kMaxFileBytes = 8ull << 20;       // a larger file is skipped
inline constexpr std::uint64_t kMaxSnapshotBytes = 64ull << 20;  // stored bytes of one snapshot

struct Manifest {
  std::string id;     // equals the folder name
  std::string label;  // "pre-run", "pre-edit", "pre-deep", "pre-undo", "pre-redo"
  std::uint64_t created_at = 0;  // Unix milliseconds, read after the copies were made
  std::optional<std::string> base_sha;
  // Paths relative to the workspace, "/"-separated, plain relative, in the
  // order git status named them.
  std::vector<std::string> present;  // stored under files/
  std::vector<std::string> absent;   // missing, folders, sources of renames
  std::vector<std::string> links;    // symbolic links; not stored
  std::optional<std::string> index_tree;
  std::vector<std::string> skipped;  // over the size limits
};

// How the changed files looked when a run ended.
struct AfterRun {
  std::optional<std::string> head;
  std::map<std::string, std::string> files;  // rel -> fingerprint, byte order
};

// One path of `git status --porcelain=v1 -z -uall`.
struct StatusEntry {
  std::string code;      // the two status letters, e.g. " M", "R ", "??"
  std::string rel;       // relative to the workspace
  std::string git_path;  // as git printed it, relative to the repository top
  std::filesystem::path full;  // the canonical repository top joined with git_path
  // For a rename or copy whose source lies inside the workspace.
  std::optional<std::string> source_rel;
  std::optional<std::string> source_git_path;
};

// What a snapshot needs to know of the repository, from one rev-parse.
struct RepoFacts {
  std::filesystem::path top;         // canonical
  std::filesystem::path index_file;  // git's index, which may not exist yet
  std::string prefix;                // the workspace below the top: "" or ending in "/"
};

// What git said of a work tree at one moment, asked in one round: the
// pre-run snapshot's reading, and the reading of the tree after a turn.
struct TreeReading {
  RepoFacts facts;
  std::optional<std::string> head;                   // HEAD's commit; none without one
  Result<std::string> status = std::string();        // `status --porcelain=v1 -z -uall`, or why it failed
  std::optional<std::string> diff;                   // `diff --no-ext-diff HEAD` when asked ("" when it failed)
  // The tree as it looked just before this round asked git (the pre-run
  // snapshot's reading only); none where a stamp cannot tell.
  std::shared_ptr<const TreeStamp> stamp;
};

// The store folder: data_dir / "snaps_" + 16 hex digits of the FNV-1a hash of
// the canonical workspace path (invalid UTF-8 replaced). Paths are
// case-sensitive here, so the key is never case-folded.
std::filesystem::path snapshot_root(const std::filesystem::path& data_dir, const std::filesystem::path& workspace);
struct StackFiles {
  std::filesystem::path undo, redo;
};
StackFiles stack_files(const std::filesystem::path& store);
// The folder of snapshot `id` and the folder of its stored copies.
std::filesystem::path snapshot_dir(const std::filesystem::path& store, std::string_view id);
std::filesystem::path copies_dir(const std::filesystem::path& store, std::string_view id);

// Writes a snapshot and pushes it on the undo stack, emptying the redo stack
// (their folders go too). Nothing outside a git work tree. Takes the lock,
// and first finishes a restore that a dead process left under way (undo.h).
Result<std::optional<Manifest>> take_snapshot(const std::filesystem::path& workspace,
                                              const std::filesystem::path& data_dir, std::string_view label);
// The folders of snapshots that left the stacks, still to be removed.
struct LeftSnapshots {
  std::filesystem::path store;
  std::vector<std::string> ids;  // oldest first
};
struct TakenSnapshot {
  std::optional<Manifest> manifest;
  LeftSnapshots left;
};
// `take_snapshot` that leaves the folders of the ids leaving the stacks in
// place and names them (none when a stack could not be written: the file
// still names them). The caller removes them with `remove_left_snapshots`.
Result<TakenSnapshot> take_snapshot_leaving(const std::filesystem::path& workspace,
                                            const std::filesystem::path& data_dir, std::string_view label);

class PendingSnapshot;
// `take_snapshot_leaving` in two steps, so that what git said of the tree
// can be used before the files are copied: `begin_snapshot` takes the
// store's lock (finishing a restore a dead process left under way, as a
// snapshot does), makes the snapshot's folder and reads the tree in one
// round of git; `finish_snapshot` copies the files, writes the manifest and
// stacks it. None outside a git work tree (nothing is made); without
// `wait_for_lock`, `busy` when another holds the lock (nothing is made).
struct BegunSnapshot {
  bool busy = false;
  std::unique_ptr<PendingSnapshot> pending;
};
Result<BegunSnapshot> begin_snapshot(const std::filesystem::path& workspace, const std::filesystem::path& data_dir,
                                     std::string_view label, bool wait_for_lock);
Result<TakenSnapshot> finish_snapshot(PendingSnapshot& pending);
// Removes the folders of `left` (removal errors are ignored, as the stacks
// no longer name them). Takes the lock.
Result<void> remove_left_snapshots(const LeftSnapshots& left);
// Writes a snapshot without touching the stacks; a snapshot that fails
// leaves no folder. Takes no lock.
Result<std::optional<Manifest>> write_snapshot(const std::filesystem::path& workspace,
                                               const std::filesystem::path& data_dir, std::string_view label);
// Writes after.json into the newest undo snapshot; nothing outside a git work
// tree or with an empty undo stack. Takes the lock.
Result<void> record_after_run(const std::filesystem::path& workspace, const std::filesystem::path& data_dir);

// The after-run state read ahead, without the lock, and the newest undo
// snapshot it was read for.
struct AfterRunReading {
  std::string undo_top;
  AfterRun after;
};
// Reads the after-run state now; none outside a git work tree, with an
// empty undo stack or when git failed (the record then reads for itself).
std::optional<AfterRunReading> read_after_run(const std::filesystem::path& workspace,
                                              const std::filesystem::path& data_dir);
// The same from a reading of the tree taken already (no git); none when its
// status failed.
std::optional<AfterRunReading> read_after_run(const std::filesystem::path& workspace,
                                              const std::filesystem::path& data_dir, const TreeReading& now);
// The tree of a work tree whose facts are known, now: HEAD and the status in
// one round, with the diff beside them when `with_diff`.
TreeReading read_tree_now(const std::filesystem::path& workspace, const RepoFacts& facts, bool with_diff);
// The tree now, after `before` was read: `before` itself (its HEAD, status
// and diff), asking git nothing, when its stamp finds the tree, the index
// and HEAD's files unchanged; else `read_tree_now`, the diff asked when
// `with_diff` (a `before` without a diff is then not taken).
TreeReading read_tree_after(const std::filesystem::path& workspace, const TreeReading& before, bool with_diff);
// `record_after_run` that writes `early` when, under the lock, its undo
// snapshot is still the newest (nothing was snapshotted, undone or redone
// since it was read), and reads again otherwise. The caller vouches that the
// tree has not changed since `early` was read.
Result<void> record_after_run(const std::filesystem::path& workspace, const std::filesystem::path& data_dir,
                              const AfterRunReading& early);

// Removes the snapshot folders of `store` that neither stack nor a restore
// under way names (a process that died between writing a snapshot and
// stacking it, or between unstacking one and removing its folder, leaves
// them). Skips a store whose lock is held elsewhere, a missing store, and a
// folder claimed by a process of this program that still lives.
// Gives the number of folders removed.
Result<std::size_t> sweep_unstacked(const std::filesystem::path& store);
// Claims a snapshot folder that this process keeps on no stack while it
// works without the store's lock (a fix round's state before the round):
// the sweep of another process leaves it alone while this one lives.
Result<void> claim_unstacked(const std::filesystem::path& snapshot_folder);
// `sweep_unstacked` for every store of the data folder, on the blocking
// pool; failures are only logged, as nothing depends on the sweep.
void sweep_unstacked_in_background(const std::filesystem::path& data_dir);

// A restore under way (restoring.json): written before a restore touches the
// first file and removed when it has ended, so that under the lock it is
// found only when the restoring process died mid-way. The snapshot of the
// tree from before is on the other stack by then: that way back survives,
// and the next holder of the lock finishes the restore (undo.h).
struct RestoreJournal {
  std::string id;                     // the snapshot being restored
  // "undo.json" and "redo.json", either way round (the store's own stacks,
  // named inside it), or two absolute paths (a caller's private pair).
  std::string from, to;
  std::optional<std::string> before;  // the snapshot of the tree before the restore
};
std::filesystem::path journal_file(const std::filesystem::path& store);
// None when there is no journal or it is not one this store wrote.
std::optional<RestoreJournal> read_journal(const std::filesystem::path& store);
Result<void> write_journal(const std::filesystem::path& store, const RestoreJournal& journal);
void remove_journal(const std::filesystem::path& store);

// Stacks. A missing or broken stack file is empty; invalid ids are dropped.
std::vector<std::string> read_stack(const std::filesystem::path& stack_file);
Result<void> write_stack(const std::filesystem::path& stack_file, const std::vector<std::string>& ids);
// Appends `id`; ids beyond the newest 20 leave the stack and, once the stack
// is written, their folders under `store` are deleted.
Result<void> push_stack(const std::filesystem::path& stack_file, std::string_view id,
                        const std::filesystem::path& store);
// `push_stack` that deletes nothing and gives the ids that left the stack.
Result<std::vector<std::string>> push_stack_leaving(const std::filesystem::path& stack_file, std::string_view id);
// Removes and returns the newest id (the folder stays).
std::optional<std::string> pop_stack(const std::filesystem::path& stack_file);

// The changed paths under the workspace, the data folder left out.
Result<std::vector<StatusEntry>> status_paths(const std::filesystem::path& workspace,
                                              const std::filesystem::path& data_dir);

// Manifests and after-run records: the pretty JSON the store writes, and
// the readers with their rules (required keys, nulls, unknown keys ignored).
std::string manifest_json(const Manifest& m);
Result<Manifest> parse_manifest(std::string_view text);
std::string after_run_json(const AfterRun& a);
Result<AfterRun> parse_after_run(std::string_view text);

// "s", Unix milliseconds, "_", a hex counter: at most 64 bytes of ASCII
// letters, digits and "_" starting with "s".
bool is_snapshot_id(std::string_view id);
// Non-empty, split at "/" (a "\" is an ordinary character of a Linux name),
// no root, and every component an ordinary name: "." inside is ignored, a
// leading "." or any ".." refuses.
bool is_plain_relative(std::string_view path);
// Whether a folder on the way from the workspace to `rel` (the last
// component not included) is a symbolic link. Unreadable folders do not count.
bool in_symlinked_dir(const std::filesystem::path& workspace, std::string_view rel);
// 16 hex digits of the FNV-1a hash of the whole file, or "absent".
std::string file_fingerprint(const std::filesystem::path& file);
std::uint64_t fnv1a64(std::string_view bytes);

// The store's lock: an exclusive flock on {store}/lock, held while the object
// lives. flock locks belong to the open file, so two threads of one process
// exclude each other as two processes do. Move-only.
class StoreLock {
 public:
  // Creates the store folder (0700) when needed.
  static Result<StoreLock> acquire(const std::filesystem::path& store);
  // `acquire` without waiting: none while another holds the lock.
  static Result<std::optional<StoreLock>> try_acquire(const std::filesystem::path& store);
  StoreLock(StoreLock&&) = default;
  StoreLock& operator=(StoreLock&&) = default;
  ~StoreLock();

 private:
  explicit StoreLock(platform::UniqueFd fd) : fd_(std::move(fd)) {}
  platform::UniqueFd fd_;
};

// A snapshot `begin_snapshot` began: the lock held, the tree read, the
// folder made. Dropped unfinished, its folder goes and the lock is released.
// One thread at a time.
class PendingSnapshot {
 public:
  ~PendingSnapshot();
  PendingSnapshot(const PendingSnapshot&) = delete;
  PendingSnapshot& operator=(const PendingSnapshot&) = delete;
  // What git said of the tree, in the round the snapshot is made from.
  const TreeReading& reading() const { return reading_; }

 private:
  friend Result<BegunSnapshot> begin_snapshot(const std::filesystem::path&, const std::filesystem::path&,
                                              std::string_view, bool);
  friend Result<TakenSnapshot> finish_snapshot(PendingSnapshot&);
  explicit PendingSnapshot(StoreLock lock) : lock_(std::move(lock)) {}

  StoreLock lock_;
  std::filesystem::path workspace_, data_dir_, store_, dir_;
  Manifest manifest_;  // id and label
  TreeReading reading_;
  std::optional<std::string> index_tree_;
  bool done_ = false;  // finished, or its folder removed
};

// Removals of the folders that pre-run snapshots left behind, run on the
// blocking pool after the snapshot is published, so the first tool call of a
// run never waits for them. The end of a run settles its store's removals
// before it records, so a finished run leaves the same store as a snapshot
// that removed them itself. Thread-safe; `settle` never waits on a removal
// that has not started (it runs it itself), so it is safe on a pool thread.
class PendingRemovals {
 public:
  PendingRemovals() = default;
  PendingRemovals(const PendingRemovals&) = delete;
  PendingRemovals& operator=(const PendingRemovals&) = delete;

  // Queues the removal of `left` on the shared blocking pool; nothing when
  // it names no folder.
  void start(LeftSnapshots left);
  // Runs or waits for every removal of `store` started before; gives the
  // first failure among them.
  Result<void> settle(const std::filesystem::path& store);

 private:
  struct Job;
  std::mutex mutex_;
  std::vector<std::shared_ptr<Job>> jobs_;
};

namespace detail {
using gitsnap::RepoFacts;
// The facts of the repository around `workspace`; nothing outside a git
// work tree.
std::optional<RepoFacts> repo_facts(const std::filesystem::path& workspace);
// Where the work tree's top and its git folder lie by the folders above the
// workspace (a `.git` folder, or the `gitdir:` a `.git` file names), without
// asking git; none without one, or when the environment points git elsewhere.
struct GitLayout {
  std::filesystem::path top;      // canonical
  std::filesystem::path git_dir;  // holds the index
};
std::optional<GitLayout> guess_git_layout(const std::filesystem::path& workspace);
// The index of `guess_git_layout`.
std::optional<std::filesystem::path> guess_index_file(const std::filesystem::path& workspace);
// The question `repo_facts` asks, for `git_all`, and its answer read from
// that call's result.
GitCall repo_facts_call();
std::optional<RepoFacts> repo_facts_of(const std::filesystem::path& workspace, const Result<std::string>& answer);
// Writes after.json of snapshot `id` from the tree as it is now; the caller
// holds the lock.
Result<void> write_after_run(const std::filesystem::path& workspace, const std::filesystem::path& data_dir,
                             std::string_view id);
// Writes a snapshot (off the stacks) from one round of git: with `known`
// facts, or asking them in the same round with the index where
// `index_guess` says (asked again from git's index when the guess missed).
// None when git finds no work tree. The caller holds the lock when there is
// a store.
Result<std::optional<Manifest>> write_snapshot_asking(const std::filesystem::path& workspace,
                                                      const std::filesystem::path& data_dir, std::string_view label,
                                                      const std::optional<RepoFacts>& known,
                                                      const std::optional<std::filesystem::path>& index_guess);
// The working-tree fingerprint's diff, for `git_all`, and asked now ("" when
// git fails, as for a repository without commits).
GitCall diff_call();
std::string diff_now(const std::filesystem::path& workspace);
// The question `status_paths` asks, for `git_all`, and its entries read
// from that call's output.
GitCall status_call();
std::vector<StatusEntry> status_entries_of(std::string_view out, const std::filesystem::path& workspace,
                                           const std::filesystem::path& top,
                                           const std::filesystem::path& data_dir);
// status_paths with the repository's canonical top already known.
Result<std::vector<StatusEntry>> status_paths_in(const std::filesystem::path& workspace,
                                                 const std::filesystem::path& top,
                                                 const std::filesystem::path& data_dir);
// The next snapshot id (the counter belongs to the process).
std::string next_snapshot_id();
// Opens a regular file for reading without following a link at its last
// component; `st` gets what fstat said. The error is the system's text.
Result<platform::UniqueFd> open_regular_nofollow(const std::filesystem::path& file, struct stat* st);
// Copies everything from `in` to `out` (kernel-side where the file systems
// allow, else through `buffer`) and gives the number of bytes. A failure
// says which side failed, with the system's text.
struct CopyFailure {
  bool reading = false;
  Error error;
};
tl::expected<std::uint64_t, CopyFailure> copy_fd(int in, int out, std::string& buffer);
// in_symlinked_dir for many paths of one workspace, each folder looked at
// once. One thread at a time.
class LinkedDirCache {
 public:
  explicit LinkedDirCache(std::filesystem::path workspace) : workspace_(std::move(workspace)) {}
  bool in_symlinked_dir(std::string_view rel);

 private:
  std::filesystem::path workspace_;
  std::map<std::string, bool> known_;  // folder below the workspace -> is a symbolic link
};
// file_fingerprint of every file, in order, spread over a few threads: a
// run's end and the checked undo hash every changed file whole.
std::vector<std::string> file_fingerprints(const std::vector<std::filesystem::path>& files);
}  // namespace detail

}  // namespace tarnwick::gitsnap
