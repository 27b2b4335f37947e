// The line diff shown by "/diff" and by the inline edit preview.
//
// Each output line is its input line behind a prefix: " " for a line both
// lists share, "- " for a line only the old list has, "+ " for one only the
// new list has. The common head and tail are matched first; the middle is
// matched by a longest common subsequence when it is small enough (at most
// 1,000,000 cells), and shown as all removed then all added otherwise, so
// memory stays bounded whatever the inputs.
//
// Pure function; safe on any thread.
#pragma once

#include <string>
#include <vector>

namespace tarnwick::sessions {

std::vector<std::string> line_diff(const std::vector<std::string>& old_lines,
                                   const std::vector<std::string>& new_lines);

}  // namespace tarnwick::sessions
