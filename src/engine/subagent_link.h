// The sub-agent link: what the engine calls on the module that runs child
// agents (the `spawn` and `agent` tools, the hand-over of parent messages
// and background reports, stopping a session's children).
//
// The sub-agent module fills one link per core state through its start-up
// seam and keeps its registry inside the closures; the engine reaches it
// only through `CoreState::subagents`. An empty slot means sub-agents are
// not built into this program: the tools are not offered, and the routes
// answer "error: " + `tool_exec::kNoSubagentsText`.
//
// Thread-safety: set once before the core is shared and only read
// afterwards; every member may be called from any thread. `spawn` and
// `agent` may block the calling thread (a task thread, not the blocking
// pool) for as long as the children they wait for run.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "provider/chat.h"
#include "util/abort.h"
#include "util/error.h"
#include "util/json.h"

namespace tarnwick {

struct CoreState;
namespace subagent {
class AgentRegistry;
}

struct SubagentLink {
  // `spawn` (with the roles of the session's folder) and `agent`.
  std::function<std::vector<provider::ToolSpec>(CoreState& core, const std::string& session_id)> tools;
  // What an agent loop stores as a user message before a step: the parent's
  // queued messages, else the finished background reports not yet handed
  // over (each handed over once); none when there is neither.
  std::function<std::optional<std::string>(CoreState& core, const std::string& session_id)> messages_for_agent;
  // One `spawn` call and one `agent` call: the text for the model, or the
  // failure the dispatcher shows.
  using Call = std::function<Result<std::string>(CoreState& core, const std::string& session_id, const json& args,
                                                 const util::AbortFlag& abort)>;
  Call spawn;
  Call agent;
  // Stops every running child of the session; gives how many.
  std::function<std::size_t(const std::string& session_id)> abort_session_agents;
  // The registry behind the closures, for the agents module's own modes
  // that start and wait for a session's children directly (company mode's
  // command). The engine only carries it.
  std::shared_ptr<subagent::AgentRegistry> registry;
};

}  // namespace tarnwick
