#include "agents/startup.h"

#include <utility>

#include "agents/agent_actions.h"
#include "agents/subagent.h"
#include "engine/core_state.h"
#include "engine/subagent_link.h"

namespace tarnwick::subagent {

std::shared_ptr<AgentRegistry> install_subagents(const std::shared_ptr<CoreState>& core, server::run::PipelineHooks& hooks,
                                                 AgentSettings settings) {
  auto agents = AgentRegistry::create(core, std::move(settings));
  // The closures hold the registry; the registry holds the core only weakly,
  // so the core and its link never keep each other alive.
  auto link = std::make_shared<SubagentLink>();
  link->tools = [agents](CoreState& c, const std::string& session_id) {
    return subagent_tools(c, *agents, session_id);
  };
  link->messages_for_agent = [agents](CoreState&, const std::string& session_id) {
    return messages_for_agent(*agents, session_id);
  };
  link->spawn = [agents](CoreState& c, const std::string& session_id, const json& args, const util::AbortFlag& abort) {
    return call_subagent_tool(c, *agents, session_id, args, abort);
  };
  link->agent = [agents](CoreState& c, const std::string& session_id, const json& args, const util::AbortFlag& abort) {
    return server::tool_exec::run_agent_action(c, *agents, session_id, args, abort);
  };
  link->abort_session_agents = [agents](const std::string& session_id) {
    return abort_session_agents(*agents, session_id);
  };
  core->subagents = std::move(link);
  if (!hooks.review_agent_finished)
    hooks.review_agent_finished = [agents](const std::string& session_id, Clock::time_point since) {
      return review_agent_finished(*agents, session_id, since);
    };
  return agents;
}

void startup_seam(const std::shared_ptr<CoreState>& core, server::run::PipelineHooks& hooks) {
  (void)install_subagents(core, hooks);
}

}  // namespace tarnwick::subagent
