// The MCP server front end (`--mcp-serve`): the program offers itself to
// another agent as an MCP server over standard input and output.
//
// The other agent writes one JSON-RPC 2.0 request per line to standard input
// and reads one answer per line from standard output. Three tools are
// served: `run_task` (a run in build mode), `ask` (a run in plan mode) and
// `repo_map` (the project map, no model call). Requests are served strictly
// one after another: a run is awaited to its end before the next line is
// read. Standard output carries nothing but answer lines; every log line
// goes to standard error. Each run works in a chat of its own, so it can be
// looked at later in the other front ends.
//
// Answer objects write their members in the byte order of their names
// (plain `json`, sorted keys); the `id` is written as the request wrote it.
//
// Thread-safety: `serve` and `run_front_end` run on the start-up thread, one
// call at a time; the other free functions may be called from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/core_state.h"
#include "engine/extensions.h"
#include "mcp/mcp.h"
#include "util/error.h"
#include "util/json.h"

namespace tarnwick::mcp_serve {

inline constexpr std::string_view kServerName = "tarnwick";
inline constexpr std::string_view kServerVersion = "0.2.5";
inline constexpr std::string_view kDefaultProtocolVersion = "2025-06-18";
inline constexpr std::string_view kStartLine = "[mcp] serving on stdin/stdout: tools run_task, ask, repo_map";
inline constexpr int kParseError = -32700;
inline constexpr int kMethodNotFound = -32601;

// The answers themselves are `result_response` and `error_response`
// (mcp/mcp.h), shared with the client.
// The member `key` of `arguments` when it is a JSON string, trimmed; none
// when it is missing, not a string, or blank.
std::optional<std::string> string_arg(const json& arguments, std::string_view key);

// The `tools/list` result: the three tools with their descriptions and
// input schemas, in the order run_task, ask, repo_map.
json tool_list();

// What a run's follower needs from its surroundings; tests shrink it.
struct AgentToolOptions {
  // After this long without an event of the session or its descendants, a
  // session with no registered run is taken as ended without its result.
  std::chrono::milliseconds quiet{2000};
  // Allow (true) or deny every approval of the run.
  bool allow = false;
};
// The approval policy of this process: TARNWICK_AUTO_APPROVE "1" and
// TARNWICK_AUTO_DENY not "1" (both trimmed).
bool approval_policy_from_env();

// Runs `prompt` in a new chat "mcp: …" (build mode, or plan mode when
// `plan`) to its end and gives the answer: the last assistant reply, then
// what did not go well, the co-change hint and "(chat {} in tarnwick)".
// The answer is the error's text when the run did not finish well.
Result<std::string> run_agent_tool(const std::shared_ptr<CoreState>& core, std::string_view prompt, bool plan,
                                   const AgentToolOptions& options);

// The answer to one input line (already without its line end): none for a
// blank line or a notification.
std::optional<json> answer_line(const std::shared_ptr<CoreState>& core, std::string_view line,
                                const AgentToolOptions& options);

// The loop over the file descriptors `in` and `out`: prints the start line
// on standard error, then answers every line until `in` ends (success).
// A line over 8 MiB is never held whole: it gets one parse error (id null)
// and is dropped up to its line feed. Input that cannot be read or is not
// UTF-8, and an answer that cannot be written, end it with that error.
Result<void> serve(const std::shared_ptr<CoreState>& core, int in, int out, const AgentToolOptions& options);

// The front-end slot's entry: `serve` on standard input and output with this
// process's approval policy.
Result<void> run_front_end(const server::FrontEndContext& context);

}  // namespace tarnwick::mcp_serve
