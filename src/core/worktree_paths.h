// The canonical path form that the start folder's checks, the snapshot
// store, the worktrees and the project map compare paths in.
//
// It lives in the configuration module, the lowest one that compares paths
// this way; the worktree module above re-exports it. Pure; safe on any thread.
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
