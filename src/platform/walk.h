// The ignore-aware file walker: one recursive walk of a folder that honours
// .gitignore, .ignore, the repository's info/exclude and the global
// excludes file (see gitignore.h for the rules and their precedence).
//
// - Symlinks are reported as symlinks and never followed; a folder named
//   ".git" is never entered and no entry named ".git" is reported.
// - Order is deterministic: depth first, the entries of each folder sorted
//   by name in byte order, a folder reported before its contents.
// - Names are raw bytes (a name may hold a newline or invalid UTF-8);
//   callers convert `rel` to text for display.
// - Unreadable folders, entries deleted during the walk and the like are
//   counted and passed over, never fatal. Only a root that cannot be
//   opened fails the walk.
// - An excluded folder is not entered, so nothing under it can be
//   re-included (git's rule). The root itself is always walked.
//
// A walk runs on the calling thread and shares nothing; several walks may
// run at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/gitignore.h"
#include "util/error.h"

namespace tarnwick::platform {

enum class EntryType { file, dir, symlink, other };

struct WalkEntry {
  // Relative to the root with "/" separators; empty for a root that is not
  // a folder (the walk then gives that one entry).
  std::string rel;
  EntryType type = EntryType::other;
  std::uint64_t size = 0;      // from lstat; 0 when metadata was not asked for
  std::int64_t mtime_ns = 0;   // modification time, nanoseconds since 1970 (lstat)
  bool has_metadata = false;   // size and mtime_ns are valid
  std::size_t depth = 0;       // 1 for the root's direct entries
  // The open folder holding the entry, for fstatat/openat of name(). Valid
  // only inside the callback; -1 in collected copies and for a file root.
  int parent_fd = -1;

  std::string_view name() const {
    auto slash = rel.rfind('/');
    return slash == std::string::npos ? std::string_view(rel) : std::string_view(rel).substr(slash + 1);
  }
  bool is_dir() const { return type == EntryType::dir; }
  bool is_file() const { return type == EntryType::file; }
};

// Fills size and mtime_ns with an lstat through parent_fd (inside the
// callback, for walks without want_metadata that need it for a few
// entries). False when the entry is gone or parent_fd is not valid.
bool stat_entry(WalkEntry& entry);

struct WalkOptions {
  // Names beginning with "." are reported (and entered) only when true.
  bool include_hidden = true;
  // When false no ignore file of any kind is read.
  bool honour_ignore_files = true;
  // Names that are reported although hidden or ignored, when they are not
  // folders (such a folder is still passed over): callers that tidy their
  // own files up find them in every folder the walk enters.
  std::function<bool(std::string_view name)> always_report;
  // Folders (not symlinks) with one of these exact names are neither
  // reported nor entered.
  std::set<std::string, std::less<>> skip_dir_names;

  // Limits are checked before each walked entry; a walked entry is one that
  // passed the filters above (folder, file, symlink or other) or one that
  // could not be read. Reaching a limit stops the walk.
  std::size_t max_entries = SIZE_MAX;  // at most this many walked entries
  std::size_t max_files = SIZE_MAX;    // stop once this many regular files were reported
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // Entries deeper than this are not reported and folders at this depth
  // are not entered (1: only the root's own entries).
  std::size_t max_depth = SIZE_MAX;

  // lstat every entry for its size and modification time. Without it the
  // type comes from the folder listing where the file system gives it, and
  // the walk is several times faster (see stat_entry for the few entries
  // that need it).
  bool want_metadata = true;

  // Where the global excludes file is looked up; the process environment
  // when absent.
  std::optional<IgnoreEnv> ignore_env;
  // The clock the deadline is compared with (steady_clock::now when empty);
  // tests inject one.
  std::function<std::chrono::steady_clock::time_point()> clock;
};

enum class WalkStop { complete, entry_limit, file_limit, deadline, by_caller };

struct WalkSummary {
  WalkStop stop = WalkStop::complete;
  std::size_t entries = 0;     // walked entries (reported plus unreadable)
  std::size_t files = 0;       // regular files reported
  std::size_t unreadable = 0;  // folders that could not be listed, entries that vanished
};

// Return false from the callback to stop the walk (WalkStop::by_caller).
using WalkCallback = std::function<bool(const WalkEntry&)>;

// Fails only when the root cannot be opened.
Result<WalkSummary> walk(const std::filesystem::path& root, const WalkOptions& options,
                         const WalkCallback& on_entry);

struct WalkResult {
  std::vector<WalkEntry> entries;
  WalkSummary summary;
};
Result<WalkResult> walk_collect(const std::filesystem::path& root, const WalkOptions& options);

}  // namespace tarnwick::platform
