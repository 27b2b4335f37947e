/*
 * Settles which folder a turn works in, consulting the core only when the options carry no folder
 * themselves.
 */
#include "engine/turn_options.h"

#include "engine/core_state.h"

namespace tarnwick::server::agent_loop {

std::filesystem::path turn_folder(CoreState& core, const std::string& session_id, const TurnOptions& opts) {
  if (opts.folder) return *opts.folder;
  return session_view::workspace_for_session(core, session_id);
}

}  // namespace tarnwick::server::agent_loop
