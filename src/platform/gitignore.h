// Ignore-file matching with git's rules, for the walker.
//
// `IgnoreFile` is one parsed .gitignore-style file. `IgnoreMatcher` is the
// stack of files that apply while walking a tree: the user's global excludes
// file, the repository's info/exclude, the ignore files of the folders above
// the walk root, and the .gitignore and .ignore files met on the way down.
//
// Precedence, strongest first (the first source with a matching pattern
// decides, and inside one file the last matching pattern decides, so a `!`
// pattern can re-include what an earlier one excluded):
//   1. the nearest folder's .ignore, then the same folder's .gitignore, then
//      the folder above it, and so on up;
//   2. info/exclude of the repository the path belongs to;
//   3. the global excludes file.
// A folder holding `.git` starts a repository: .gitignore files and the
// exclude file of an enclosing repository do not reach into it (as git
// treats a nested repository), while .ignore files and the global file still
// do. Outside any repository .gitignore files are honoured all the same.
//
// Folders above the walk root: when the root lies inside a repository, the
// ignore files from the repository's top folder down to the root's parent
// apply; outside a repository, those of every folder up to "/". The root
// itself is walked even when those files would exclude it (the caller named
// it); their patterns still apply to what lies below it.
//
// A file cannot be re-included when a folder above it is excluded: the
// walker never enters an excluded folder, and `path_is_ignored` checks every
// folder on the way.
//
// Matching is byte-wise and case-sensitive. Ignore files that are symlinks
// are not read (git does the same for in-tree files).
//
// IgnoreFile is immutable after parse and may be shared between threads;
// an IgnoreMatcher belongs to one walk on one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "util/error.h"

namespace tarnwick::platform {

// git's wildmatch: `?`, `*`, `[...]` (ranges, `!`/`^` negation, `[:class:]`),
// `\` escapes. With `pathname`, `*`, `?` and classes never match "/", and
// `**` between slashes (or at either end) matches any number of folders.
bool wildmatch(std::string_view pattern, std::string_view text, bool pathname);

enum class IgnoreMatch { none, ignored, included };

struct IgnorePattern {
  std::string glob;       // without the leading "!", a leading "/" and the trailing "/"
  bool negated = false;   // "!pattern": re-includes
  bool dir_only = false;  // "pattern/": matches folders only
  bool basename = false;  // no "/" inside: matches the last component at any depth
  bool literal = false;   // no wildcard characters at all
};

class IgnoreFile {
 public:
  IgnoreFile() = default;
  static IgnoreFile parse(std::string_view text);

  bool empty() const { return patterns_.empty(); }
  const std::vector<IgnorePattern>& patterns() const { return patterns_; }

  // `rel` is relative to the file's folder ("/"-separated, no leading "/");
  // `name` is its last component.
  IgnoreMatch match(std::string_view rel, std::string_view name, bool is_dir) const;

 private:
  std::vector<IgnorePattern> patterns_;
  // Literal basename patterns by name (their indexes, ascending) and the
  // indexes of every other pattern: most patterns are plain names, so a
  // lookup replaces most of the scanning.
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, std::vector<uint32_t>, NameHash, std::equal_to<>> by_name_;
  std::vector<uint32_t> others_;
};

// Where the global excludes file comes from. `from_process` reads HOME,
// XDG_CONFIG_HOME and GIT_CONFIG_GLOBAL; tests build one by hand.
struct IgnoreEnv {
  std::string home;
  std::string xdg_config_home;
  std::string git_config_global;  // when set, the only global config file read (as git does)
  static IgnoreEnv from_process();
};

// The last value of `key` in `[section]` of a git config text (section and
// key compared case-insensitively, subsections not matched). Quotes,
// escapes, comments and continuation lines are handled; `include` is not
// followed.
std::optional<std::string> git_config_value(std::string_view text, std::string_view section,
                                            std::string_view key);

// The global excludes file: `core.excludesFile` from the global git config
// ("~/" expanded; a relative path taken from `base`), else
// $XDG_CONFIG_HOME/git/ignore, else ~/.config/git/ignore. Nothing when no
// home is known. The file need not exist.
std::optional<std::filesystem::path> global_excludes_path(const IgnoreEnv& env,
                                                          const std::filesystem::path& base);

// What a folder's listing showed, so the matcher does not probe for files
// that are not there.
struct DirMarkers {
  bool has_git = false;        // a ".git" entry (folder or file)
  bool has_gitignore = false;
  bool has_ignore = false;
};

class IgnoreMatcher {
 public:
  // Loads the global file and, from the folders above `root`, their ignore
  // files and the enclosing repository's exclude file. Never fails: an
  // unreadable file counts as empty.
  IgnoreMatcher(const std::filesystem::path& root, const IgnoreEnv& env);
  ~IgnoreMatcher();
  IgnoreMatcher(const IgnoreMatcher&) = delete;
  IgnoreMatcher& operator=(const IgnoreMatcher&) = delete;

  // Pushes the folder at `rel_dir` (relative to the root; "" for the root)
  // whose open descriptor is `dirfd`. Reads its ignore files as `markers`
  // say. Every enter_dir is paired with a leave_dir.
  void enter_dir(int dirfd, std::string_view rel_dir, const DirMarkers& markers);
  // The same, probing the folder itself for its markers.
  void enter_dir_at(std::string_view rel_dir);
  void leave_dir();

  // Decides `rel` (relative to the root) against the entered folders; its
  // parent folder must be the last one entered. Parent folders' own
  // exclusion is the caller's business (the walker does not enter them).
  bool ignored(std::string_view rel, bool is_dir) const;
  IgnoreMatch decide(std::string_view rel, bool is_dir) const;

 private:
  struct Level;
  struct Repo;
  void push_level(std::optional<IgnoreFile> ignore, std::optional<IgnoreFile> gitignore, size_t base_len,
                  bool starts_repo, const std::filesystem::path& folder);

  std::filesystem::path root_;
  std::string prefix_;  // the root relative to the topmost loaded folder, with a trailing "/" (or "")
  std::vector<Level> levels_;
  std::vector<Repo> repos_;
  std::optional<IgnoreFile> global_;
  mutable std::string scratch_;  // prefix_ + rel, reused between calls
};

// git check-ignore for one path under `root` (relative, "/"-separated):
// true when it or any folder above it (below the root) is excluded.
Result<bool> path_is_ignored(const std::filesystem::path& root, std::string_view rel, bool is_dir,
                             const IgnoreEnv& env);

}  // namespace tarnwick::platform
