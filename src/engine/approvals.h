// The approval gate every tool call passes and the `/permissions` command
// over the remembered answers; the answers front ends give are
// `server::frontend::answer_approval` (frontend_calls.h).
//
// `request_approval` is called on the run's own thread (never on a pool
// thread: an approval may wait minutes). It decides the call on the blocking
// pool, and for an "ask" registers a pending approval in the core state,
// announces it with `approval_needed`, waits for an answer, the time limit
// or the run's abort, and announces the outcome with `approval_resolved`.
// `answer_approval` may be called from any thread (HTTP handler, terminal,
// desktop window); it takes the pending table's lock only briefly and runs
// the remembered-answer insert on the caller's thread.
#pragma once
#include <string>
#include <string_view>

#include "engine/core_state.h"
#include "tools/permission_decision.h"
#include "util/abort.h"

namespace tarnwick {

namespace permissions {

// The full verdict for one call: the call's own decision with the session
// workspace's remembered answers, then the permission mode (global mode,
// turbo sessions and their descendants). Blocking (database reads); the gate
// runs it on the blocking pool.
PermAction check_call_task(CoreState& core, const std::string& session_id, const std::string& tool,
                           const std::string& subject);

// The reply to "/permissions <args>" for the session's workspace: list,
// "revoke <n>" / "remove <n>", "clear", or the usage line. Blocking; runs on
// the calling thread, one statement at a time under the database lock.
std::string run_permissions_command(CoreState& core, const std::string& session_id, std::string_view args);

}  // namespace permissions

namespace server::tool_exec {

// True when the call may run. `detail` is the call's subject; `preview` is
// what a `write` or `edit` would write (empty for other tools).
bool request_approval(CoreState& core, const std::string& session_id, const std::string& tool,
                      const std::string& detail, const std::string& preview, const util::AbortFlag& abort);

}  // namespace server::tool_exec
}  // namespace tarnwick
