// The agents module's start-up seam: what it adds to a freshly opened core
// state and its run pipeline (sub-agents, the verification chain and company
// mode). The process entry registers it in the extension record; deep mode's
// attempt states run it on their own cores.
//
// Thread-safety: runs on the opening thread before the core is shared.
#pragma once

#include <memory>

#include "agents/registry.h"
#include "engine/pipeline.h"

namespace tarnwick {
struct CoreState;
}

namespace tarnwick::subagent {

// Makes the core's agent registry (with `settings`) and fills the core's
// sub-agent link with it, and the pipeline's `review_agent_finished`. Gives
// the registry (tests keep it to wait for the children's tasks).
std::shared_ptr<AgentRegistry> install_subagents(const std::shared_ptr<CoreState>& core, server::run::PipelineHooks& hooks,
                                                 AgentSettings settings = {});

// Sets the verification chain's members of `hooks` (verify_hooks.h) that no
// earlier seam set: the work spec, the checks and fix rounds, the final
// check, the design review and the code review.
void install_verify_chain(server::run::PipelineHooks& hooks);

// The seam itself: `install_subagents` with the default settings, then
// `install_verify_chain`, then company mode's hand-off (company.h).
void startup_seam(const std::shared_ptr<CoreState>& core, server::run::PipelineHooks& hooks);

}  // namespace tarnwick::subagent
