/*
 * Guards an inline edit from typed path to applied change and lets the user step through accepted
 * edits. The path is tested as plain text before the workspace resolver sees it, and a write
 * happens only after the file's content matches the previewed text. Nothing is kept here between
 * calls; the jump cursor lives in the caller's value.
 */
#include "tools/inline_edit.h"

#include <fmt/format.h>

#include "platform/fs.h"
#include "tools/workspace_paths.h"
#include "tools/writer.h"

namespace tarnwick::inline_edit {
namespace {

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Components split at both separators: a path typed on another system must
// not smuggle a ".." past the check.
bool has_parent_component(std::string_view path) {
  std::size_t start = 0;
  // The bound includes size(), where substr yields an empty part, so a trailing separator is
  // harmless. For "a/..", the first part is "a", start becomes 2, and the second part ".." is
  // found.
  while (start <= path.size()) {
    const auto end = path.find_first_of("/\\", start);
    const auto part = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (part == "..") return true;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return false;
}

// A root or drive form: a backslash root ("\x") or a drive letter and
// ":" ("C:x", "C:\x"). Such forms only ever start a path; elsewhere ":"
// is an ordinary file-name character ("logs/12:30.log").
bool has_root_or_drive(std::string_view path) {
  if (!path.empty() && path.front() == '\\') return true;
  return path.size() >= 2 && is_ascii_letter(path[0]) && path[1] == ':';
}

}  // namespace

Result<std::filesystem::path> check_edit_path(const std::filesystem::path& root, std::string_view path) {
  if (path.empty()) return fail("empty path");
  if (path.front() == '/') return fail("inline edit is limited to the workspace (absolute path not allowed)");
  // Runs before the root and drive test, so "C:\..\x" reports the `..` text.
  if (has_parent_component(path)) return fail("path may not contain `..`");
  if (has_root_or_drive(path)) return fail("inline edit is limited to the workspace (rooted path not allowed)");
  return workspace_paths::resolve_in_workspace(root, path);
}

Result<void> apply_previewed_edit(const std::filesystem::path& path, std::string_view preview_content,
                                  std::string_view new_content) {
  const auto shown = workspace_paths::display_path(path);
  auto current = platform::read_file(path);
  if (!current) return fail(std::move(current.error()).context(fmt::format("reading {}", shown)));
  if (*current != preview_content)
    return fail("file changed since the preview was generated \u2014 re-run /edit");
  auto written = tools::edit::write_file(path, new_content);
  if (!written) return fail(std::move(written.error()).context(fmt::format("writing {}", shown)));
  return {};
}

std::string jump_accepted_edit(AcceptedEdits& state, JumpDirection direction) {
  const std::size_t n = state.edits.size();
  if (n == 0) return "[jump] no accepted edits yet";
  // A cursor left beyond a shortened list counts as inactive: with cursor 4 and n 3, Next goes to
  // 0 and Previous to 2.
  const bool active = state.cursor_active && state.cursor < n;
  // With three edits, Previous from 0 wraps to 2 and Next from 2 wraps to 0.
  if (direction == JumpDirection::Previous)
    state.cursor = active && state.cursor > 0 ? state.cursor - 1 : n - 1;
  else
    state.cursor = active && state.cursor + 1 < n ? state.cursor + 1 : 0;
  state.cursor_active = true;
  const auto& edit = state.edits[state.cursor];
  return fmt::format("[jump] {}/{} {}:{}", state.cursor + 1, n, edit.path, edit.line);
}

}  // namespace tarnwick::inline_edit
