/*
 * Connects sub-agents, the verification chain and company mode to a core and its pipeline hooks.
 * `install_subagents` creates one registry and shares it among the closures of the core's link,
 * through which the engine reaches the agents. Hooks that are already set are kept by the two
 * installers here, so what ran earlier takes precedence. `startup_seam` runs the sub-agent step
 * first because company mode is given the registry it returns.
 */
#include "agents/startup.h"

#include <utility>

#include "agents/agent_actions.h"
#include "agents/company.h"
#include "agents/subagent.h"
#include "agents/verify_hooks.h"
#include "engine/core_state.h"
#include "engine/subagent_link.h"

namespace tarnwick::subagent {

std::shared_ptr<AgentRegistry> install_subagents(const std::shared_ptr<CoreState>& core, server::run::PipelineHooks& hooks,
                                                 AgentSettings settings) {
  auto agents = AgentRegistry::create(core, std::move(settings));
  // The closures hold the registry; the registry holds the core only weakly,
  // so the core and its link never keep each other alive.
  auto link = std::make_shared<SubagentLink>();
  // The core comes in as a parameter and is not captured: a captured `core` would close a ring
  // from core to link to closure and back, and none of them would be freed.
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
  link->registry = agents;
  // The link is handed over only once its members are filled, so the core does not hold a
  // half-built one.
  core->subagents = std::move(link);
  if (!hooks.review_agent_finished)
    hooks.review_agent_finished = [agents](const std::string& session_id, Clock::time_point since) {
      return review_agent_finished(*agents, session_id, since);
    };
  return agents;
}

void install_verify_chain(server::run::PipelineHooks& hooks) {
  server::run::PipelineHooks chain;
  server::verify::fill_verify_hooks(chain);
  // Works member by member on a chain filled separately: with `final_check` already set and
  // `design_review` empty, the first stays and only the second is taken over.
  const auto keep_or_take = [](auto& mine, auto& theirs) {
    if (!mine) mine = std::move(theirs);
  };
  keep_or_take(hooks.write_work_spec, chain.write_work_spec);
  keep_or_take(hooks.check_and_fix, chain.check_and_fix);
  keep_or_take(hooks.final_check, chain.final_check);
  keep_or_take(hooks.design_review, chain.design_review);
  keep_or_take(hooks.review_changes, chain.review_changes);
}

void startup_seam(const std::shared_ptr<CoreState>& core, server::run::PipelineHooks& hooks) {
  auto agents = install_subagents(core, hooks);
  install_verify_chain(hooks);
  company::install_company(agents, hooks);
}

}  // namespace tarnwick::subagent
