// What changed in the workspace, answered from git through the one git
// runner. So far: the working-tree fingerprint the run pipeline compares
// before and after a run, and the changed paths the project map favours.
//
// Blocking work without state of its own; callers run it on the blocking
// pool. Nothing here writes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::changes {

// A 64-bit fingerprint of the working tree: SipHash-1-3 with a zero key
// over the output of "git status --porcelain=v1 -uall" and then of
// "git diff --no-ext-diff HEAD", each followed by one 0xFF byte. None when
// the status call fails (not a git work tree, no git); a failed diff counts
// as empty (a repository without commits).
std::optional<std::uint64_t> worktree_fingerprint_task(const std::filesystem::path& root);

// The hash of the two outputs as the fingerprint takes them.
std::uint64_t fingerprint_of(std::string_view status, std::string_view diff);

// The files git reports as changed or untracked under `root`, relative to
// `root` with "/" separators (as the project map's `rel`), in git's order;
// for a rename the new path. Untracked folders are listed file by file.
// Empty when `root` is in no git work tree.
std::vector<std::string> changed_paths_for_map(const std::filesystem::path& root);

// The paths of "git status --porcelain=v1 -z" output that lie under
// `prefix` (the workspace's place in the repository, as
// "git rev-parse --show-prefix" prints it: empty or ending in "/"), with
// the prefix taken off.
std::vector<std::string> parse_status_z(std::string_view out, std::string_view prefix);

}  // namespace tarnwick::changes
