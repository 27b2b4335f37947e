// What changed in the workspace, answered from git through the one git
// runner and, where git has nothing to say, from the file writer's log: the
// change list of the desktop window, the review digest, the co-change hint
// of the run pipeline, the working-tree fingerprint it compares before and
// after a run, and the changed paths the project map favours.
//
// Paths from git are read with -z (a rename gives the new path first, its
// source as a record of its own); pathspecs made from file names are
// literal, so names with spaces, quotes, non-ASCII bytes or `*?[` work.
//
// Blocking work without state of its own; callers run it on the blocking
// pool. Nothing here writes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/json.h"

namespace tarnwick::changes {

// One changed file. `path` is relative to the repository top as git prints
// it (for a rename the new path); `status` is "new", "added", "modified",
// "renamed" or "deleted".
struct FileChange {
  std::string path;
  std::string status;
  std::string diff;
  bool operator==(const FileChange&) const = default;
};

// {"path", "status", "diff"}, in that order.
ordered_json to_json(const FileChange& change);

// The change list's limits; tests shrink them.
struct ChangeLimits {
  std::size_t max_entries = 60;
  std::size_t max_total_bytes = 300000;  // the list stops growing once the diffs reach this
  std::size_t max_diff_chars = 60000;    // longer diffs are cut, "\n… (diff cut)" added
  std::size_t new_file_lines = 400;      // lines shown of a new file
  std::size_t binary_probe_bytes = 8000; // a zero byte among these marks a binary file
};

inline constexpr std::string_view kNotARepository =
    "this project is not a git repository, so there is nothing to diff against";

// The uncommitted changes under `root` in git's status order, each with its
// diff (against HEAD, or the index in a repository without commits; a
// synthetic one for new files). The program's own `.tarnwick/` folder is
// left out. Errors: kNotARepository, or the status call's error.
Result<std::vector<FileChange>> working_changes(const std::filesystem::path& root, const ChangeLimits& limits = {});

// The synthetic diff of a new file: "(binary file)", or "@@ -0,0 +1,{n} @@"
// and the first lines with "+". A link shows its target as git stores it,
// and is never followed; anything but a regular file or a link, and an
// unreadable file, has an empty diff.
std::string new_file_diff(const std::filesystem::path& file, const ChangeLimits& limits = {});

// The changes for the code review, at most `max_bytes` of sections plus one
// closing line; without git changes, the files the file tools wrote under
// `root` at or after `since` (the epoch when none). None when neither has
// anything.
inline constexpr std::size_t kDigestMaxBytes = 12000;
std::optional<std::string> review_digest_task(const std::filesystem::path& root,
                                              std::optional<std::chrono::system_clock::time_point> since,
                                              std::size_t max_bytes = kDigestMaxBytes);

// Files that git history says usually change with the tracked files this run
// touched (modified at or after `since`) and that were not touched: the note
// text, or none.
std::optional<std::string> co_change_hint_task(const std::filesystem::path& root,
                                               std::chrono::system_clock::time_point since);

// The paths of a `git status --porcelain -z` output (relative to `top`)
// whose file exists and was last written at or after `since`, in order.
std::vector<std::string> touched_paths(const std::filesystem::path& top, std::string_view status_z,
                                       std::chrono::system_clock::time_point since);

// One commit's files as the hint reads them from the log.
using CommitFiles = std::vector<std::string>;
// The commits of `git log --name-only --pretty=format:%x1e` output: split
// at the record separator, each a list of its non-empty trimmed lines (a
// C-quoted name unquoted); commits with no file or more than 40 are dropped.
std::vector<CommitFiles> parse_name_only_log(std::string_view out);
// The hint text for `touched` over `commits`; `exists` says whether a
// partner file is still there (relative to the top).
std::optional<std::string> co_change_hint_text(const std::vector<std::string>& touched,
                                               const std::vector<CommitFiles>& commits,
                                               const std::function<bool(const std::string&)>& exists);

// One record of `git status --porcelain=v1 -z`: the two status letters and
// the path (for a rename or copy the new one, and the old one as `source`:
// git writes it after the path whenever either side found a rename or copy).
struct StatusEntry {
  char x = ' ';
  char y = ' ';
  std::string path;
  std::optional<std::string> source;
};
// The records of `out`, in order; a record too short to hold a path is
// skipped.
std::vector<StatusEntry> parse_status_entries_z(std::string_view out);

// A 64-bit fingerprint of the working tree: SipHash-1-3 with a zero key
// over the output of "git status --porcelain=v1 -uall" and then of
// "git diff --no-ext-diff HEAD", each followed by one 0xFF byte. None when
// the status call fails (not a git work tree, no git); a failed diff counts
// as empty (a repository without commits).
std::optional<std::uint64_t> worktree_fingerprint_task(const std::filesystem::path& root);

// The hash of the two outputs as the fingerprint takes them.
std::uint64_t fingerprint_of(std::string_view status, std::string_view diff);

// The files git reports as changed or untracked under `root`, relative to
// `root` with "/" separators (as the project map's `rel`), in git's order;
// for a rename the new path. Untracked folders are listed file by file.
// Empty when `root` is in no git work tree.
std::vector<std::string> changed_paths_for_map(const std::filesystem::path& root);

// The paths of "git status --porcelain=v1 -z" output that lie under
// `prefix` (the workspace's place in the repository, as
// "git rev-parse --show-prefix" prints it: empty or ending in "/"), with
// the prefix taken off.
std::vector<std::string> parse_status_z(std::string_view out, std::string_view prefix);

}  // namespace tarnwick::changes
