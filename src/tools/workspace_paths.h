// Workspace path resolution: every path the model hands to a tool is checked
// against the run's workspace folder before anything reads or writes it.
//
// The rules keep tools inside the workspace through "..", absolute paths and
// symbolic links, and give the model a message it can act on. Linux paths
// are case-sensitive, so comparison keys are never case-folded, and a ':' in
// a file name is an ordinary character (a file may be named `12:30.log`).
//
// Pure functions of their inputs and of the file system at the moment of the
// call; any thread. A path can change on disk between the check and the use.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace tarnwick::workspace_paths {

// The resolved path: `root` exactly as given joined with the remainder of
// the real path below the canonical root. Fails with the texts the model
// sees ("workspace {} is not accessible", "cannot resolve `{}` (broken
// symlink or unreadable folder)", "`{}` is outside the workspace ({}). ...").
Result<std::filesystem::path> resolve_in_workspace(const std::filesystem::path& root,
                                                   std::string_view tool_path);

// A comparison key for a tool path argument: the path below the workspace
// with "/" separators ("." for the root itself), or "outside:" and the
// canonical path. Only for comparing; never opened. Never fails.
std::string path_key(const std::filesystem::path& root, std::string_view tool_path);

// The canonical form of a path whose last components may not exist yet.
// Never fails (gives the lexically cleaned path when nothing can be
// canonicalised).
std::filesystem::path canonicalize_partial(const std::filesystem::path& path);

// The path as text for messages (invalid UTF-8 replaced).
std::string display_path(const std::filesystem::path& path);

// The drive form of a Git Bash path ("/c/rest" gives "C:/rest"). Kept for
// the desktop front end's pasted paths; the resolution on Linux does not
// apply it, as "/c/x" is an ordinary absolute path here.
std::optional<std::string> msys_drive_path(std::string_view text);

// Whether the text holds ':'.
bool has_colon(std::string_view text);

// The remainder of `path` below `base`, compared component by component;
// none when `path` does not lie under `base`. An empty path for `base`
// itself.
std::optional<std::filesystem::path> relative_below(const std::filesystem::path& path,
                                                    const std::filesystem::path& base);

}  // namespace tarnwick::workspace_paths
