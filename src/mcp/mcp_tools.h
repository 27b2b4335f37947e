// MCP tools for the model: model-facing names, tool specs, the two meta
// tools that stand in for many MCP tools, and the call of one tool with its
// time limit, cancellation notice and restart of a crashed server.
//
// Thread-safety: pure functions except `call_tool` (the caller holds the
// transport's slot) and `run_mcp_tool` (any thread; it takes the slot
// itself).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mcp/mcp.h"
#include "provider/chat.h"
#include "util/abort.h"
#include "util/error.h"
#include "util/json.h"

namespace tarnwick::mcp {

inline constexpr std::size_t kToolNameMax = 64;
// More MCP tools than this are offered as `mcp_search` and `mcp_call`.
inline constexpr std::size_t kMetaToolThreshold = 12;
inline constexpr std::size_t kResultMaxBytes = 60'000;

inline constexpr std::string_view kCrashedText =
    "The server crashed during this call and was started again; call it again if needed.";

// "mcp__{server}__{tool}" with the tool name's other characters than ASCII
// letters, digits and "-" replaced by "_"; when anything was replaced, the
// mapped name is empty or the whole is over 64 characters: the prefix, the
// first (55 - prefix length) characters of the mapped name, "_" and the
// 32-bit FNV-1a hash of the tool's own name as 8 lowercase hex digits.
std::string qualified_tool_name(std::string_view server, std::string_view tool);
provider::ToolSpec new_tool_spec(std::string name, std::string description, json parameters);
// The spec the model sees: the qualified name, "[mcp:{server}] {description}"
// ("no description" when empty), the input schema made an object schema.
provider::ToolSpec to_tool_spec(std::string_view server, const McpTool& tool);
// The same with the schema moved out of `tool` into the spec (the tool keeps
// its name and description, its schema is left null): how a connection
// builds its specs, so that each schema is held once.
provider::ToolSpec take_tool_spec(std::string_view server, McpTool& tool);
// Every connected tool's spec, sorted by name in byte order: the registry's
// shared view, not a copy.
ToolSpecList tool_specs(const McpRegistry& registry);
// Up to 12 specs unchanged; more become `mcp_search` and `mcp_call`.
std::vector<provider::ToolSpec> fold_into_meta_tools(const std::vector<provider::ToolSpec>& specs);
// What the model's tool list gets: the folded specs.
std::vector<provider::ToolSpec> model_tools(const McpRegistry& registry);
// The same without waiting for the registry (none while it is written):
// for estimates that must not block.
std::optional<std::vector<provider::ToolSpec>> try_model_tools(const McpRegistry& registry);

// The `isError` flag (JSON true only) and the text parts of `content`
// joined by a line feed.
std::pair<bool, std::string> result_text(const json& result);
// At most 60,000 bytes, cut at a character boundary, with
// "\n… [mcp result truncated: {} bytes in total]".
std::string truncate_result(std::string_view text);

// One `tools/call` under the call limit; the caller holds the slot. A limit
// that fires sends `notifications/cancelled` and fails with "mcp tools/call
// timed out".
McpResult<std::string> call_tool(McpTransport& transport, const std::string& tool, const json& arguments,
                                 const McpLimits& limits, const util::AbortFlag* abort);

// A model call of "mcp__{server}__{tool}": finds the server and the tool's
// own name, restarts a stopped server, calls, and restarts after a crash
// (one retry when the request never reached the server). Fails with
// "`{}` is not an MCP tool", "mcp server `{}` is not connected", "aborted",
// or the call's error.
Result<std::string> run_mcp_tool(const McpRegistry& registry, std::string_view name, const json& arguments,
                                 const util::AbortFlag& abort);

}  // namespace tarnwick::mcp
