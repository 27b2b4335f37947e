// The bodies of the slash commands every front end shares: `/init`,
// `/export`, `/turbo`, `/todos`, `/debt`, `/sessions`, and the transcript
// lines they and the session views read. They do the work and return a value
// or a text; they send no events, and each front end decides how to show
// the result.
//
// Thread-safety: free functions, callable from any thread. They block on the
// database or the file system; front ends with an event loop call them on
// the blocking pool.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/db.h"
#include "core/todo.h"
#include "engine/core_state.h"
#include "engine/events.h"
#include "util/error.h"

namespace tarnwick::commands {

// The first line of every exported transcript; a file that begins with it is
// an earlier export and may be replaced without "--force".
inline constexpr std::string_view kExportMarker = "<!-- tarnwick transcript export -->";

// The starter AGENTS.md that `/init` writes.
extern const std::string_view kAgentsMdStarter;

// What `/init` did.
struct AgentsMdWritten {
  std::optional<std::filesystem::path> path;  // none: an AGENTS.md was already there
  bool operator==(const AgentsMdWritten&) const = default;
};

// Writes the starter AGENTS.md into the workspace unless an entry of that
// exact name (a file, a folder or a link) is already there; created
// exclusively, never through a link.
Result<AgentsMdWritten> write_agents_md(const std::filesystem::path& workspace);

// Writes the session's transcript as Markdown inside its workspace; `args`
// is the command's argument text ("[--force] [path]"). Gives the full path.
Result<std::filesystem::path> export_transcript(CoreState& core, const std::string& session_id,
                                                const std::optional<std::string>& args);

// Refuses a target that leaves the workspace through a link in its existing
// parent folders, or that is itself a link.
Result<void> check_export_path(const std::filesystem::path& workspace, const std::filesystem::path& target);

// Turbo on when a prompt was given, else flipped; gives whether it is on.
// The mode is server-wide.
bool toggle_turbo(CoreState& core, bool prompt_given);

std::string todos_report(const db::TodoStore& store, const std::string& session_id);
std::string debt_report(const CoreState& core, const std::string& session_id);

// All sessions, most recently updated first; empty when the store fails.
std::vector<SessionInfo> list_sessions(const db::Db& db);

// The session's messages in stored order as role and plain text; a system
// note's text is in its display form.
Result<std::vector<TranscriptLine>> load_transcript_lines(const db::Db& db, const std::string& session_id);

}  // namespace tarnwick::commands
