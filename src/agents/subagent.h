// Sub-agents: the `spawn` and `agent` tool definitions and the operations
// on the registry (registry.h) that the engine calls: one `spawn` call,
// queueing a child, stopping, waiting, handing parent messages and finished
// background reports to an agent loop, and stopping a session's children
// when its run is aborted.
//
// A child runs in a child session of its parent (the caller's session), in
// one of the roles of roles.h, on a task thread of its own (child_run.h);
// it is never tied to the parent's run.
//
// Thread-safety: any thread. Calls that wait (`call_subagent_tool`) block
// the calling thread, which must be a task thread, not a blocking-pool
// thread; they hold no lock while they wait.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "agents/registry.h"
#include "agents/roles.h"
#include "engine/turn_options.h"
#include "provider/chat.h"
#include "util/abort.h"
#include "util/error.h"
#include "util/json.h"

namespace tarnwick::subagent {

// ---- tool definitions ----

// `spawn` with the session's roles (their names as the `subagent` enum).
provider::ToolSpec subagent_tool_spec(const std::vector<AgentRole>& roles);
// `agent`: wait, send, stop, list.
provider::ToolSpec agent_tool_spec();
// `spawn` (with the roles of the session's folder, loaded on the blocking
// pool) and `agent`: what a turn that may start sub-agents offers.
std::vector<provider::ToolSpec> subagent_tools(CoreState& core, AgentRegistry& agents, const std::string& session_id);

// ---- the calling session ----

// The session's folder when it differs from the core's default workspace.
std::optional<std::filesystem::path> session_workspace(CoreState& core, const std::string& session_id);
// Gives up the session's hold on the desktop preview panel, so a child may
// take it; nothing when another session (or nobody) holds it.
void release_preview_panel(CoreState& core, const std::string& session_id);

// ---- status ----

server::agent_loop::SubagentIdentity status_head_of(const std::string& agent_id, const AgentEntry& entry);
void emit_agent_status(const CoreState& core, const server::agent_loop::SubagentIdentity& head, std::string_view state,
                       std::string detail);

// ---- the registry's operations ----

// One `spawn` call: the result text for the model, or the failure (the
// dispatcher renders it). Foreground calls wait without a limit; an abort of
// the run stops the child and gives it `stop_grace` to end.
Result<std::string> call_subagent_tool(CoreState& core, AgentRegistry& agents, const std::string& session_id,
                                       const json& args, const util::AbortFlag& abort);

// Makes the child session ("sub:{role}", the task as its first message),
// registers the child as queued and starts it. Gives the agent id.
Result<std::string> enqueue_agent(CoreState& core, AgentRegistry& agents, const AgentRole& role,
                                  const std::string& task, const std::string& parent_id, bool background);

// Starts the child's run on a task thread of its own (holding the core for
// as long as it runs); nothing when the registry's core is gone.
void spawn_agent_task(AgentRegistry& agents, const std::string& agent_id);

// Raises the stop flag of a registered, running agent; true when it did.
bool stop_agent(AgentRegistry& agents, const std::string& agent_id);

// Stops every running child of the session; gives how many. The run
// registry's abort calls it first, also when the session has no run.
std::size_t abort_session_agents(AgentRegistry& agents, const std::string& session_id);

// Empties the agent's inbox: "Message from the parent agent:\n\n" and the
// messages joined by "\n\n"; none when it is empty or the id unknown.
std::optional<std::string> take_parent_messages(AgentRegistry& agents, const std::string& agent_id);

// What an agent loop stores as a user message before a step of the session:
// its parent's messages (`take_parent_messages`), else the reports of its
// finished background children not yet collected, each marked collected
// ("Background agents finished:\n\n" and the reports joined by
// "\n\n---\n\n", in registry order); none when there is neither.
std::optional<std::string> messages_for_agent(AgentRegistry& agents, const std::string& session_id);

// Whether a child named "review" of the session ended done at or after `since`.
bool review_agent_finished(AgentRegistry& agents, const std::string& session_id, Clock::time_point since);

}  // namespace tarnwick::subagent
