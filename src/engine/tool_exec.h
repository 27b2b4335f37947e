// The tool-call dispatcher: runs one tool call of the model after the
// approval gate let it through, and turns every outcome into the text the
// model gets back and an ok flag. No failure of a tool ends the run.
//
// Routing looks only at the tool's name: `check_page`, the worker folder's
// file and shell tools, MCP tools, `spawn`, `ask_user`, `mcp_search`,
// `mcp_call`, `agent`, `todo`, the `browser_` tools, and every other name to
// the built-in runner (which is also where unknown names end).
//
// Failures read "error: " and then either the failure's own message (the
// short form, for the built-in runner) or its whole chain joined by ": "
// (the full form, for the page checker, MCP tools and sub-agents).
//
// Thread-safe: calls of different sessions, and several calls of one reply,
// run at the same time. The dispatcher keeps no state; it reads the core
// state fresh on every call and holds no lock while a tool runs.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/core_state.h"
#include "engine/turn_options.h"
#include "provider/chat.h"
#include "util/abort.h"
#include "util/json.h"

namespace tarnwick::server::tool_exec {

struct ToolOutcome {
  std::string text;  // the tool result for the model
  bool ok = false;   // false for every failure text
  bool operator==(const ToolOutcome&) const = default;
};

// Runs one call. Blocks the calling thread while the tool runs.
ToolOutcome run_tool_call(CoreState& core, const std::string& session_id, const agent_loop::TurnOptions& opts,
                          std::string_view name, const json& args, const util::AbortFlag& abort);

// "mcp__{server}__{tool}" split at the first "__" after the prefix; both
// parts non-empty (the tool part may hold "__" itself). None otherwise.
std::optional<std::pair<std::string, std::string>> split_mcp_tool_name(std::string_view name);

// One `ask_user` question: trimmed "question" and "header", up to 6 options
// (a string gives a label; an object its trimmed "label" and
// "description"; other elements and empty labels are skipped), `multi` only
// for "multi_select": true.
AskItem parse_ask_item(const json& obj);
// The questions of an `ask_user` call: the elements of a non-empty
// "questions" array, else the arguments as one item; items without a
// question dropped; at most 4 kept.
std::vector<AskItem> parse_ask_user(const json& args);

// The `mcp_search` answer over the given MCP tool definitions: the best 6
// hits with their arguments, or the "no MCP tool matches" text listing the
// first 40 names.
std::string mcp_search_text(const std::vector<provider::ToolSpec>& defs, const json& args);
// The query's words: lower-cased, cut at every character that is not a
// letter or a digit, pieces of one byte dropped.
std::vector<std::string> query_words(std::string_view query);

// Shows `url` in the preview panel from a background task and returns at
// once; the panel is left alone while any session holds it, and nothing
// happens without a panel. Called after a successful page check with the
// page's address.
void show_in_preview(CoreState& core, const std::string& url);
// The mirror of a `webfetch` address: a background task that opens `url` in
// the panel unless a session other than `session_id` holds it.
void mirror_fetch_in_preview(browser::PanelLink link, std::string url, std::string session_id);

// The two renderings of a failure: "error: " and the outermost text, or
// "error: " and the whole chain joined by ": ". Built-in tools and the
// routed subsystems use the full form.
std::string short_error(const Error& e);
std::string full_error(const Error& e);

// The names the dispatcher routes to code of its own besides the built-in
// catalogue and the browser tools.
inline constexpr std::string_view kDispatchedToolNames[] = {"spawn", "agent", "mcp_search", "mcp_call"};
// Whether some code can run a call of `name`: a built-in tool, a name the
// dispatcher routes, a browser tool, or a tool of a connected MCP server. A
// call of any other name can only fail, so it is refused before any
// approval.
bool is_known_tool(const CoreState& core, std::string_view name);
// The failure of a call whose name no code bears, as the dispatcher gives
// it: "error: unknown tool: {}", for a "browser_" name the browser step's
// texts, for an MCP-form name of a server that is not connected "error: mcp
// server `{}` is not connected".
ToolOutcome unknown_tool(CoreState& core, std::string_view name);

// A browser tool called while the core state holds no panel link.
inline constexpr std::string_view kNoPanelText =
    "error: no preview panel is open — run the desktop app (--gui) and open Preview";
// The text of the routes whose subsystem is not connected in this build.
inline constexpr std::string_view kNoSubagentsText = "sub-agents are not available in this build";

}  // namespace tarnwick::server::tool_exec
