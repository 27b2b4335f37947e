// What every front end (the terminal UI, headless mode, the MCP server mode,
// the desktop window) and the local HTTP API ask of the engine besides
// starting and stopping runs (run.h): answering approvals, switching the
// permission mode, re-reading the pending approvals, dropping a deleted
// session's state. Each says which event, if any, answers it on the core's
// bus.
//
// Thread-safety: callable from any thread. Each takes the core's locks only
// briefly and never waits for a run.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "engine/core_state.h"

namespace tarnwick::server::frontend {

// Answers a pending approval. True when it was pending and its gate was
// still waiting to receive the answer; the gate then announces the outcome
// with `approval_resolved` (reason "user", or "always" for a remembered
// allow). False: nothing was pending under that id, and no event follows.
// "Always" with allow stores the (tool, detail) pair for the session's
// workspace. Defined with the approval gate (approvals.cpp), whose table it
// answers.
bool answer_approval(CoreState& core, const std::string& approval_id, bool allow, bool always);

// Stores the server-wide permission mode; no event announces it. A switch to
// turbo answers every pending approval "allow" with reason "turbo" and gives
// their ids; each waiting gate then announces its `approval_resolved`.
std::vector<std::string> set_permission_mode(CoreState& core, PermissionMode mode);

// A fresh copy of the `approval_needed` event of every pending approval, in
// the order they were raised, for a reader that lost events (it sends them
// itself; nothing is emitted).
std::vector<ServerEvent> pending_approval_events(const CoreState& core);

// Drops what the core keeps per session for a session that is gone (see
// `CoreState::forget_session_state`); no event.
void forget_session(CoreState& core, const std::string& session_id);

// Deletes a chat that has no run, the way every front end does: its stored
// records (`db::delete_session` on `db`, the caller's connection to the
// store), then everything the core keeps for it (`forget_session`) and its
// todos. A todos failure does not fail the delete; it is appended to the
// core log as "{log_area} deleting the todos of {id} failed: {why}". False
// when there was no such chat; no event. Blocking.
Result<bool> delete_chat(CoreState& core, const db::Db& db, const std::string& session_id, std::string_view log_area);

}  // namespace tarnwick::server::frontend
