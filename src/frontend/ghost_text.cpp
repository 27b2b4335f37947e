/*
 * Shortens a stored text at its first marker: what stands before it is kept, the first word after
 * each "### " is collected as a path, and one line naming those paths replaces the rest.
 */
#include "frontend/ghost_text.h"

#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "util/utf8.h"

namespace tarnwick::ghost {

std::string display_text(std::string_view stored) {
  const std::size_t at = stored.find(kGhostMarker);
  if (at == std::string_view::npos) return std::string(stored);
  const std::string_view after = stored.substr(at + kGhostMarker.size());
  std::vector<std::string> paths;
  std::size_t pos = after.find("### ");
  while (pos != std::string_view::npos) {
    const std::size_t start = pos + 4;
    const std::size_t next = after.find("### ", start);
    std::string_view piece = after.substr(start, next == std::string_view::npos ? std::string_view::npos : next - start);
    piece = util::utf8::trim_left(piece);
    std::size_t end = 0;
    while (end < piece.size()) {
      const auto unit = util::utf8::decode(piece, end);
      if (util::utf8::is_whitespace(unit.cp)) break;
      // A unit of length zero still moves one byte, otherwise this loop would not end.
      end += unit.len == 0 ? 1 : unit.len;
    }
    // A heading with nothing behind it adds no path.
    if (end > 0) paths.emplace_back(piece.substr(0, end));
    pos = next;
  }
  const std::string line =
      fmt::format("[ghost run] The model got {} up front, read when you sent the message.", fmt::join(paths, ", "));
  const std::string_view before = util::utf8::trim_right(stored.substr(0, at));
  // With no text before the marker, the line stands alone, without leading blank lines.
  if (before.empty()) return line;
  return fmt::format("{}\n\n{}", before, line);
}

}  // namespace tarnwick::ghost
