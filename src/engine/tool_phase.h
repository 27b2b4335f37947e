// The tool-call phase of one agent-loop step: every tool call of a stored
// reply is answered before the next model call.
//
// Each call passes the same checks in the same order: name aliases, the
// guard against repeated identical calls, `mcp_call` unwrapping, the abort
// flag, the mode and role rules, the session's pins, the approval gate, and
// then the dispatcher that runs the tool. Every call gets exactly one
// result, which the after-tool processing (after_tool.h) reports and stores
// as a "tool" message before the next call starts. `spawn` calls that pass
// every check are set aside and run together after all the other calls;
// their results are stored in call order once all have finished. Read-only
// tools run beside the round's pre-run reads of the tree; the first call
// that may change the tree waits for them (`wait_for_tool_gate`).
//
// Threads: `run_tool_phase` runs on the turn's own thread (a run task or a
// sub-agent task, never a pool thread: an approval may wait minutes) and
// blocks it until every call is answered. It holds no lock across a wait.
// The loop guard belongs to the turn and is only touched from that thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core_state.h"
#include "engine/turn_options.h"
#include "provider/chat.h"
#include "util/abort.h"
#include "util/error.h"
#include "util/json.h"

namespace tarnwick::server::agent_loop {

// The guard against the same call repeated in a row. One per turn; it
// carries over from step to step.
struct LoopGuard {
  std::optional<std::string> last_key;  // key of the last call that was looked at
  std::uint32_t repeats = 0;            // how often that key came in a row
};

// One tool call of the reply, as the model made it.
struct ReplyToolCall {
  std::string id;
  std::string name;
  json input;
};

struct ToolPhaseInput {
  const std::vector<provider::ToolSpec>& tools;  // the turn's offered tool list
  bool build_mode = true;                        // the session's mode, read once per turn
  const std::vector<ReplyToolCall>& calls;       // in call order
  std::string_view reply_text;
  LoopGuard& guard;
};

// A call that passed the loop guard: its name and input after aliasing and
// `mcp_call` unwrapping.
struct PassedCall {
  std::string name;
  json input;
};

// What the loop needs for its end-of-step decisions.
struct ToolPhaseResult {
  std::vector<PassedCall> passed;  // in call order
  // Every passed call was `todo` with "op" "complete", "remove" or "list"
  // (true when none passed).
  bool only_todo_bookkeeping = true;
  // A passed call was `ask_user`; `question` is the "question" text of the
  // first one (empty when it had none).
  bool asked_user = false;
  std::string question;
};

// Answers every call of the reply, in order. Blocks until all are stored.
// An error only when a result could not be stored; the calls after it are
// not run then. No check or tool failure is an error: it is the call's
// result text.
Result<ToolPhaseResult> run_tool_phase(CoreState& core, const std::string& session_id, const TurnOptions& opts,
                                       const util::AbortFlag& abort, const ToolPhaseInput& input);

// ---- the pieces of the phase, for the loop and for tests ----

// Compact JSON with every object's keys in byte order.
std::string canonical_json(const json& value);
// The tool name, a blank, the input in canonical form.
std::string call_key(std::string_view name, const json& input);

// Feeds one call's key to the guard. The new repeat count when the call is
// blocked (from the third identical call in a row on), else none.
std::optional<std::uint32_t> loop_guard_check(LoopGuard& guard, const std::string& key);
// "loop guard: you asked for `{}` with exactly the same arguments {} times in a row, ..."
std::string loop_guard_text(std::string_view tool, std::uint32_t count);

// A `bash` call with a "job" key and no "command" key.
bool is_job_only_bash(std::string_view tool, const json& input);

// The mode/role refusal for a call, or none when it may go on.
std::optional<std::string> mode_block(const TurnOptions& opts, bool build_mode, std::string_view tool);

// What the approval prompt shows: "stop job {}" / "read job {}" for a
// job-only `bash`, else the subject.
std::string approval_detail(std::string_view tool, const json& input, const std::string& subject);
// The preview a `write` or `edit` approval shows; empty for other tools.
std::string approval_preview(std::string_view tool, const json& input);

// Reports a call's start: the agent's status for a sub-agent turn, else
// `tool_started` when the turn sends progress events.
void announce_tool_start(CoreState& core, const std::string& session_id, const TurnOptions& opts,
                         const std::string& call_id, const std::string& tool, const std::string& subject);

// The session and its ancestors (at most 16 ids), from the cached parent
// links, loading the chain from the database when a link is not cached.
std::vector<std::string> keepbest_chain(CoreState& core, const std::string& session_id);

inline constexpr std::string_view kAbortedText = "not run: the run was aborted";
inline constexpr std::string_view kDeniedText = "permission denied by user";
inline constexpr std::string_view kModeBlockedText = "tool blocked: not allowed in this mode/role";

}  // namespace tarnwick::server::agent_loop
