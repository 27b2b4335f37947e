// One agent turn of a session's message: the request stored (with the
// turn's extra text and a custom command's expansion), the system prompt
// composed, then the agent loop.
//
// Every function blocks the calling thread (a run task or a sub-agent task)
// for the whole turn; the store and the composition run on the blocking pool.
#pragma once

#include <optional>
#include <string>

#include "engine/agent_loop.h"
#include "engine/core_state.h"
#include "util/abort.h"

namespace tarnwick::server {

namespace run {

// Stores `request` as a "user" message and `extra` (when given) as a
// "system" message right after it, expands a custom slash command the
// request names, composes the system prompt and runs the loop with the
// session's folder (when it is not the default workspace), progress events
// and the sub-agent tools. A failed store ends the turn with an error under
// "saving the request and composing the system prompt".
agent_loop::TurnOutcome run_agent_turn(CoreState& core, const std::string& session_id, const std::string& request,
                                       const std::optional<std::string>& extra, const util::AbortFlag& abort);

// `run_agent_turn` without extra text (verification, deep attempts,
// mission steps).
agent_loop::TurnOutcome run_turn(CoreState& core, const std::string& session_id, const std::string& request,
                                 const util::AbortFlag& abort);

}  // namespace run

// `run::run_turn` with its usage booked under `purpose` and the session
// (the scope `scoped_complete_once` sets), for exactly the turn's duration.
agent_loop::TurnOutcome scoped_run_turn(const std::string& purpose, CoreState& core, const std::string& session_id,
                                        const std::string& request, const util::AbortFlag& abort);

}  // namespace tarnwick::server
