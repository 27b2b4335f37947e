// The project scan behind the window's header and an empty chat's starter
// cards: the folder's git branch and its number of changed files, and up to
// four one-click prompts (review the uncommitted work, do a TODO found in
// the code, write AGENTS.md, explain the last commit).
//
// A scan is asked for by raising `GuiState::scan_due` (the start, the end of
// a run of the chat on screen, a new branch, a rewind) or by showing
// another folder than the one scanned last; the event loop calls
// `start_scan_if_due` after each item it handles. The scan itself
// (`scan_folder`) blocks on git and the file system and runs on the blocking
// pool; its result comes back as a task. Every failure on the way only
// leaves out the piece it concerns: a scan never reports an error.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gui/state.h"

namespace tarnwick::gui::project {

struct ScanResult {
  std::optional<GitInfo> git;     // none: no git, or not a repository
  std::vector<Starter> starters;  // at most 4, in the order they were made
};

// When a scan is due (the flag is raised, or the current folder is no
// longer the one scanned last): clears the flag and scans the current
// folder on the blocking pool. Window thread.
void start_scan_if_due(GuiState& state);

// Scans `folder` on the blocking pool and posts `apply_scan` with the result.
void scan_project(const std::filesystem::path& folder, const TaskSender& tasks);

// Replaces the git summary and the starter cards with the result of the
// scan of `folder`; a result for a folder that is no longer the current one
// is dropped. True when it was taken.
bool apply_scan(GuiState& state, const std::filesystem::path& folder, ScanResult result);

// The scan itself. Blocking.
ScanResult scan_folder(const std::filesystem::path& folder);

// The text trimmed; when it has more than `n` characters, its first n - 1
// followed by "…".
std::string cut_text(std::string_view text, std::size_t n);

// The task a comment line names after "TODO" or "FIXME", as the TODO card
// quotes it; none when the line is no such comment or the text is shorter
// than 4 characters.
std::optional<std::string> todo_text(std::string_view line);

}  // namespace tarnwick::gui::project
