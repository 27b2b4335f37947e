// Guards around the inline edit command ("/edit <file> <what>"): the path
// check that runs before the model is asked, the apply step that refuses to
// overwrite a file changed after its preview was made, and the terminal's
// jump between accepted inline edits.
//
// Functions are safe on any thread; an `AcceptedEdits` value belongs to the
// terminal's view state and is used by its thread only.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace tarnwick::inline_edit {

// The path the user typed, checked and resolved inside the workspace.
// Errors, first failing test wins: "empty path"; "inline edit is limited to
// the workspace (absolute path not allowed)"; "path may not contain `..`";
// "inline edit is limited to the workspace (rooted path not allowed)" for a
// leading backslash or a drive prefix such as "C:"; then the workspace
// resolution's own texts.
Result<std::filesystem::path> check_edit_path(const std::filesystem::path& root, std::string_view path);

// Writes `new_content` to `path` with the edit tool's file writer, but only
// when the file still holds exactly `preview_content`; otherwise "file
// changed since the preview was generated — re-run /edit" and nothing is
// written. Read and write failures carry "reading {}" / "writing {}".
Result<void> apply_previewed_edit(const std::filesystem::path& path, std::string_view preview_content,
                                  std::string_view new_content);

struct AcceptedEdit {
  std::string path;
  std::size_t line = 1;
};

// The accepted inline edits in order and the jump cursor over them.
struct AcceptedEdits {
  std::vector<AcceptedEdit> edits;
  bool cursor_active = false;
  std::size_t cursor = 0;  // meaningful while cursor_active
};

enum class JumpDirection { Previous, Next };

// Moves the cursor (wrapping at both ends; an inactive cursor starts at the
// last edit going back and at the first going forward) and returns the line
// for the transcript: "[jump] {pos}/{n} {path}:{line}", or "[jump] no
// accepted edits yet".
std::string jump_accepted_edit(AcceptedEdits& state, JumpDirection direction);

}  // namespace tarnwick::inline_edit
