// The agent loop: the model/tool cycle of one turn.
//
// A turn repeatedly builds the conversation from the stored session, calls
// the model, streams the reply to the front ends, runs the tool calls the
// reply asks for, stores everything it produces, and decides when the turn
// is over. Every kind of work that talks to the model with tools (a user's
// message, a review, sub-agents, team workers, mission steps) goes through
// `agent_loop`.
//
// The phases live in their own files: reply_stream (reading the streamed
// reply), reply_repair (repair, the assistant message, nudges),
// provider_failures (overflow, fallback, prompt-cache log) and tool_phase
// (the tool calls of a reply).
//
// Threads: `agent_loop` runs on the caller's thread (a run task or a
// sub-agent task) and blocks it for the whole turn; it holds no lock across
// a wait. Several turns of different sessions run at once.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/messages.h"
#include "engine/core_state.h"
#include "engine/turn_options.h"
#include "util/abort.h"
#include "util/error.h"

namespace tarnwick::server::agent_loop {

// The result of one turn: an error, aborted, or the turn's final text.
struct TurnOutcome {
  struct Aborted {
    bool operator==(const Aborted&) const = default;
  };
  std::variant<Error, Aborted, std::string> value;

  static TurnOutcome failure(Error e) { return {std::move(e)}; }
  static TurnOutcome aborted() { return {Aborted{}}; }
  static TurnOutcome final_text(std::string text) { return {std::move(text)}; }

  bool is_error() const { return std::holds_alternative<Error>(value); }
  bool is_aborted() const { return std::holds_alternative<Aborted>(value); }
  bool is_final() const { return std::holds_alternative<std::string>(value); }
  const Error* error() const { return std::get_if<Error>(&value); }
  const std::string* text() const { return std::get_if<std::string>(&value); }
};

// Runs one turn of the session with the caller's options. Blocks until the
// turn ends; `abort` is the run's flag (honoured at the start of every step,
// during the model call and the stream, before each tool call and while an
// approval waits).
TurnOutcome agent_loop(CoreState& core, const std::string& session_id, const TurnOptions& opts,
                       const util::AbortFlag& abort);

// `agent_loop` through `outcome_text`.
Result<std::string> run_to_text(CoreState& core, const std::string& session_id, const TurnOptions& opts,
                                const util::AbortFlag& abort);

// An error stays an error; aborted becomes "aborted"; a final text is given
// as it is.
Result<std::string> outcome_text(const TurnOutcome& outcome);

// Appends one message on the blocking pool and waits for it; a failed
// blocking task becomes an error with the context "database task failed".
// Every store of the loop goes through it.
Result<void> save_message(CoreState& core, const std::string& session_id, const std::string& role,
                          std::vector<db::Part> parts);

// The offered tool list of a turn, in its fixed order (built once per turn).
std::vector<provider::ToolSpec> turn_tools(CoreState& core, const std::string& session_id, const TurnOptions& opts,
                                           bool build_mode);
// The same for an estimate that must not wait (the `/usage` report): the
// MCP tools only when their registry reads without waiting.
std::vector<provider::ToolSpec> estimated_turn_tools(CoreState& core, const std::string& session_id,
                                                     const TurnOptions& opts, bool build_mode);

// The step-limit note, which is also the turn's final text then.
std::string step_limit_text(std::uint32_t max_steps);

// The run body of a core without the run pipeline (`open_core` installs
// the pipeline; bare cores, as tests build them, have none): stores the
// user's message (marker-guarded), runs one turn with the composed system
// prompt in the session's folder and maps its outcome to the run's outcome.
RunOutcome single_turn_body(CoreState& core, const std::string& session_id, const std::string& text,
                            const util::AbortFlag& abort);

}  // namespace tarnwick::server::agent_loop
