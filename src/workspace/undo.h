// Undo and redo over the snapshot store: a restore puts the workspace back
// into the state of the newest snapshot of one stack, after it snapshotted
// the present state onto the other stack, so every undo can be redone and
// every redo undone. The checked undo first refuses, changing nothing, when
// the files or the commit changed since the run it would undo.
//
// A restore puts the snapshot of the tree before on the other stack and
// writes its journal (snapshot.h) before it touches the first file, so a
// process killed mid-way leaves a way back, and the next holder of the lock
// finishes the restore. What stands in the way of a stored copy (a file
// where a folder must go, a link, a folder where the file goes) is removed
// when nothing is lost by that; a copy that still cannot be put back keeps
// its snapshot on its stack.
//
// Thread-safety: free functions, callable from any thread; they block on file
// and git work (callers use the blocking pool). `undo_redo_task` and
// `settle_store_at_start` take the store's lock once, so two restores (or a
// restore and a snapshot) of one store never interleave; the other functions
// take no lock and are meant to run under it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "workspace/snapshot.h"

namespace tarnwick::gitsnap {

// The restored manifest; nothing when the stack to restore from is empty;
// else the refusal or report as an error.
using RestoreResult = Result<std::optional<Manifest>>;
// Texts of what a restore could not do, one per path or step.
using ProblemList = std::vector<std::string>;

// redo: from redo.json to undo.json ("pre-redo"); else force: the unchecked
// undo; else the checked undo. Takes the store's lock. A restore of the same
// direction that a dead process left under way is finished instead, and its
// result is the answer; one of the other direction is finished first.
RestoreResult undo_redo_task(const std::filesystem::path& workspace, const std::filesystem::path& data_dir,
                             bool redo, bool force);
RestoreResult undo(const std::filesystem::path& workspace, const std::filesystem::path& data_dir);
RestoreResult undo_unchecked(const std::filesystem::path& workspace, const std::filesystem::path& data_dir);
RestoreResult restore_from_stack(const std::filesystem::path& workspace, const std::filesystem::path& data_dir,
                                 const std::filesystem::path& take_from, const std::filesystem::path& put_on,
                                 std::string_view label);

// A restore that its process did not live to end, finished.
struct FinishedRestore {
  bool redo = false;  // it restored from redo.json
  RestoreResult result;
};
// Finishes the restore that the store's journal names, if any: the snapshot
// of the tree before goes on its stack if it had not got there, and the
// recorded snapshot is put back. None without a journal, or when the restore
// had got past its end.
std::optional<FinishedRestore> finish_interrupted_restore(const std::filesystem::path& workspace,
                                                          const std::filesystem::path& data_dir);
// What finishing did, as one line for the core log or standard error.
std::string finished_restore_line(const FinishedRestore& finished);
// At start, before a front end can start a restore: finishes a restore of
// the workspace's store that a dead process left under way (saying so on
// standard error and in the core log), then sweeps the snapshot folders on
// no stack of every store on the blocking pool. Skips a store whose lock
// another process holds.
void settle_store_at_start(const std::filesystem::path& workspace, const std::filesystem::path& data_dir);

// The manifest of snapshot `id`, checked: a valid id, the same id inside,
// and only plain relative paths.
Result<Manifest> read_manifest(const std::filesystem::path& store, std::string_view id);

// Puts one path back to its state in `reference` (a tree or commit id), or
// to the index without one; a path the reference does not hold is taken out
// of the index and deleted unless git ignores it. Commands run in `top`.
void restore_to_committed(const std::filesystem::path& top, std::string_view shown, std::string_view git_path,
                          const std::filesystem::path& full, const std::optional<std::string>& reference,
                          ProblemList& problems);
// One path for `restore_all_to_committed`, in the three forms
// `restore_to_committed` takes.
struct CommittedPath {
  std::string shown;
  std::string git_path;
  std::filesystem::path full;
};
// `restore_to_committed` for every path, in order, with the same results and
// the same problems in the same order, in a number of git commands that does
// not grow with the paths: which paths `reference` holds (one cat-file), the
// checkout of those (one), the index removal of the others (one) and their
// ignore check (one). A batch that git refuses is done path by path, so
// each problem still names its own path. A `.gitignore` or `.gitattributes`
// decides how the paths after it are treated, so it goes alone, between the
// batches before and after it.
void restore_all_to_committed(const std::filesystem::path& top, const std::vector<CommittedPath>& paths,
                              const std::optional<std::string>& reference, ProblemList& problems);
// Deletes what is at `full` unless it is a folder; nothing there is fine.
void remove_file_if_present(const std::filesystem::path& full, std::string_view shown, ProblemList& problems);

// Staging is reset with at most this many paths per git command.
inline constexpr std::size_t kResetBatch = 200;

}  // namespace tarnwick::gitsnap
