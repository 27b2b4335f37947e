// The run's scratch folder inside the project, and the ways to tell
// whether a run changed the project: the edit journal, a file-time scan.
// Also skill discovery for a workspace and the plain-request test.
//
// The scratch folder is ".tarnwick/scratch" of the workspace. `.tarnwick`
// is project content and may come from a cloned repository, so the folder
// is used only when neither `.tarnwick` nor `.tarnwick/scratch` is a
// symbolic link and both lie inside the workspace; otherwise nothing is
// created, written or removed through them. Registrations are counted per
// workspace root in one process-wide table behind a plain mutex, so runs
// in one workspace may overlap: the folder goes with the last of them. The
// file-system work of a release happens under that mutex, so a new
// registration for the same root waits until the folder is gone.
//
// Everything that touches files blocks; callers run it on the blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "workspace/skills.h"

namespace tarnwick {
struct CoreState;
}

namespace tarnwick::server::run {

// ".tarnwick/scratch" of the workspace.
std::filesystem::path scratch_dir(const std::filesystem::path& root);

// Takes one registration of the root's scratch folder; the first one
// creates the folder (and `.tarnwick` when missing, which is then removed
// again when the last registration ends and it is empty) with a
// ".gitignore" holding "*". File-system failures are ignored.
void ensure_project_dir(const std::filesystem::path& root);

// Releases one registration; the last one removes the scratch folder.
void remove_scratch_dir(const std::filesystem::path& root);

// How many registrations the root holds now (for tests and diagnostics).
unsigned scratch_holders(const std::filesystem::path& root);

// The registration a run holds. Releasing (or destroying) a non-empty
// guard releases the registration once.
class ScratchGuard {
 public:
  ScratchGuard() = default;
  // Takes a registration of `root`.
  static ScratchGuard acquire(const std::filesystem::path& root);
  ScratchGuard(ScratchGuard&& other) noexcept;
  ScratchGuard& operator=(ScratchGuard&& other) noexcept;
  ScratchGuard(const ScratchGuard&) = delete;
  ScratchGuard& operator=(const ScratchGuard&) = delete;
  // Releases on the blocking pool without waiting.
  ~ScratchGuard();

  const std::optional<std::filesystem::path>& root() const { return root_; }
  // Takes the root out; the guard is empty afterwards.
  std::optional<std::filesystem::path> take() { return std::exchange(root_, std::nullopt); }

 private:
  std::optional<std::filesystem::path> root_;
};

// Releases the guard's registration on the blocking pool and waits for it.
void clear_scratch(ScratchGuard& guard);

// One entry of the edit journal: a file the edit tools changed and when.
struct EditStamp {
  std::filesystem::path path;
  std::int64_t sec = 0;   // since the Unix epoch
  std::int64_t nsec = 0;  // 0..999,999,999
};

// The journal's paths edited at or after (sec, nsec) that lie under the
// root (whole components: "/p/app2/x" is not under "/p/app"), newest first,
// each once. `journal` is oldest first, as the edit tools append it.
std::vector<std::filesystem::path> files_edited_since(const std::filesystem::path& root, std::int64_t sec,
                                                      std::int64_t nsec, const std::vector<EditStamp>& journal);

// The working-tree fingerprint of the session's workspace (git status and
// diff, hashed), computed on the blocking pool; none when git gives no
// answer or the task cannot be joined.
std::optional<std::uint64_t> worktree_fingerprint(CoreState& core, const std::string& session_id);

// Whether a file under the root (ignore files honoured; ".git",
// "node_modules", "target" and ".tarnwick" not entered) was modified at or
// after `since_ns` (nanoseconds since the Unix epoch, on the clock the
// kernel stamps files with). Gives up with false after `max_entries`
// walked entries.
bool modified_since_scan(const std::filesystem::path& root, std::int64_t since_ns,
                         std::size_t max_entries = 20000);

// Now on the clock the kernel stamps file modification times with (the
// coarse real-time clock), minus one tick of it, so a file written right
// after the call always compares as at or after it.
std::int64_t file_clock_now_ns();

// The skills of the user-wide folders, then `.tarnwick/skills` of the
// workspace, one per name.
std::vector<Skill> discover_skills(const std::filesystem::path& root);

// A message a person typed: not blank, and not beginning (after trimming)
// with "/", "[" or "TURBO-CONTINUE:".
bool is_plain_request(std::string_view text);

}  // namespace tarnwick::server::run
