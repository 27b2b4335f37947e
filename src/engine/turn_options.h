// The caller's options for one agent-loop turn, read by every phase of the
// turn (the loop borrows them; the caller owns them). A plain record.
//
// `folder` stays the first field so existing positional initialisers
// (`TurnOptions{worker_dir}`) keep meaning the worker folder. (The empty
// initialisers let callers name only the fields they set without -Wextra
// warnings.)
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick {
struct CoreState;
}

namespace tarnwick::server::agent_loop {

// Who a sub-agent turn runs for.
struct SubagentIdentity {
  std::string agent_id;
  std::string parent_id;  // the parent session
  std::string name;
  std::string task;
  bool operator==(const SubagentIdentity&) const = default;
};

struct TurnOptions {
  // The folder the tools of this turn work in (an isolated worker folder);
  // absent: the session's folder.
  std::optional<std::filesystem::path> folder{};
  // Replaces `agent.max_steps` for this turn.
  std::optional<std::uint32_t> max_steps{};
  // Handed to the message builder at every step.
  std::string system_prompt{};
  // When present: only these tools are offered and any other call is refused.
  std::optional<std::vector<std::string>> allowed_tools{};
  // Present when the turn runs for a sub-agent: no `todo` or `ask_user`,
  // usage booked as "subagent".
  std::optional<SubagentIdentity> agent{};
  // Overrides the provider's model.
  std::optional<std::string> model{};
  // Sends reasoning_delta, tool_started, tool_finished and the loop-guard note.
  bool progress_events = false;
  // Offers and allows the `spawn` and `agent` tools.
  bool subagent_tools = false;
};

// The folder the turn works in: `opts.folder` when the turn has one (a
// worker folder), else the session's folder (`session_view::
// workspace_for_session`: its project folder while that exists, else the
// core's workspace). Every phase of a turn that keys, checks or reports a
// path by folder asks this. Blocking: it may read the database.
std::filesystem::path turn_folder(CoreState& core, const std::string& session_id, const TurnOptions& opts);

}  // namespace tarnwick::server::agent_loop
