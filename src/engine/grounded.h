// The grounding note: when the agent answers a question about the project in
// a long text that names project files but cites no line, the user is told
// that the answer was not checked against the code.
//
// `check_answer` is blocking (it scans the project); the run pipeline calls
// it on the blocking pool. The line-reference expression is compiled once
// per process. Safe on any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::grounded {

// Answers shorter than this (in characters) never get a note.
inline constexpr std::size_t kMinAnswerChars = 300;

// Scans the workspace (the project map's scan, cached under `data_dir`) and
// returns the note for `answer`, or none.
std::optional<std::string> check_answer(const std::filesystem::path& workspace, const std::filesystem::path& data_dir,
                                        std::string_view answer);

// The same decision over given project paths (relative, "/" separators, in
// scan order).
std::optional<std::string> note_for_paths(const std::vector<std::string>& paths, std::string_view answer);

// True when the text cites a file with ":{line}" or "#L{line}".
bool has_line_reference(std::string_view text);

}  // namespace tarnwick::grounded
