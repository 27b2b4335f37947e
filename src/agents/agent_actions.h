// The `agent` tool's actions on a chat's sub-agents: list them, stop one,
// send one a message (restarting it when it has ended), and wait for them
// and collect their reports; and the two registry walks those actions use.
//
// An agent is only ever addressed from the chat that started it: every id
// is checked against the entry's parent session.
//
// Thread-safety: any thread. `run_agent_action`'s wait and
// `send_agent_message` block the calling thread (a task thread, not the
// blocking pool) without holding the registry lock.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agents/registry.h"
#include "util/abort.h"
#include "util/error.h"
#include "util/json.h"

namespace tarnwick {
struct CoreState;
}

namespace tarnwick::server::tool_exec {

// The wait of `wait` when "timeout_secs" is not a non-negative integer.
inline constexpr std::uint64_t kAgentWaitDefaultSecs = 600;
inline constexpr std::uint64_t kAgentWaitMaxSecs = 3600;

// One `agent` call: the text for the model, or the failure (the dispatcher
// shows it in its full form).
Result<std::string> run_agent_action(CoreState& core, subagent::AgentRegistry& agents, const std::string& session_id,
                                     const json& args, const util::AbortFlag& abort);

// Stores `message` as the agent's next user message, puts the ended agent
// back to queued with a fresh stop flag and starts it again. Fails only
// when the message cannot be stored (the agent is then not restarted).
Result<void> send_agent_message(CoreState& core, subagent::AgentRegistry& agents, const std::string& agent_id,
                                const subagent::AgentEntry& entry, const std::string& message);

// A copy of the entry when `agent_id` is an agent of this chat.
std::optional<subagent::AgentEntry> find_agent_in_chat(subagent::AgentRegistry& agents, const std::string& agent_id,
                                                       const std::string& session_id);
// The "id" argument and its entry, or "missing `id`" / the not-in-this-chat text.
Result<std::pair<std::string, subagent::AgentEntry>> agent_for_call(subagent::AgentRegistry& agents, const json& args,
                                                                    const std::string& session_id);

// The ids of the chat's agents that are running or whose report has not
// been collected, in registry order.
std::vector<std::string> agents_to_wait_for(subagent::AgentRegistry& agents, const std::string& session_id);
// "{id} · {name} · {state} · {seconds}s · {task's first 80 characters}" per
// agent of the chat, whole seconds, oldest start first.
std::vector<std::string> agent_list_lines(subagent::AgentRegistry& agents, const std::string& session_id);

// The wait limit from "timeout_secs": 600 unless a non-negative integer;
// above 3600 is 3600 and 0 is 1.
std::uint64_t agent_wait_secs(const json& args);

}  // namespace tarnwick::server::tool_exec
