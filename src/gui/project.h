// The project scan: the git branch and changed-file count in the header,
// and up to four starter cards that an empty chat offers (review the
// uncommitted work, do a TODO found in the code, write AGENTS.md, explain
// the last commit).
//
// `start_scan` is called on the window thread; the scan runs on the
// blocking pool and touches nothing shared, and its result comes back as a
// task. Every failure only leaves out the piece it concerns.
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
  std::optional<GitInfo> git;
  std::vector<Starter> starters;  // at most 4, in the order made
};

// Scans the current folder on the blocking pool; its task replaces the git
// summary and the cards.
void start_scan(GuiState& state);

// The scan itself (blocking).
ScanResult scan_project(const std::filesystem::path& folder);

// The TODO text of a comment line, when the line is one; none otherwise.
std::optional<std::string> todo_text(std::string_view line);

// The text trimmed; longer than `n` characters: its first n-1 and "…".
std::string cut_text(std::string_view text, std::size_t n);

}  // namespace tarnwick::gui::project
