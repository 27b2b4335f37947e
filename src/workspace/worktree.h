// Isolated git worktrees for workers, and the path helper shared by the
// snapshot store, the worktrees and the folder choosers.
//
// Only the path helper exists so far; it is inline so the start-up code below
// the workspace module can use it without linking it.
#pragma once

#include <filesystem>
#include <system_error>

namespace tarnwick::worktree {

// The canonical form of a path (links resolved, absolute), or the path
// unchanged when it has none (for example because it does not exist).
inline std::filesystem::path canonical_or_same(const std::filesystem::path& p) {
  std::error_code ec;
  auto c = std::filesystem::canonical(p, ec);
  return ec ? p : c;
}

}  // namespace tarnwick::worktree
