// The engine's view of the connected MCP servers: what the tool list, the
// `mcp_search` answer, the unknown-tool check and the dispatcher need,
// filled by the MCP client's start-up seam.
//
// Thread-safety: a link is built before the core is shared and never
// changed; every member may be called from any thread. `call` blocks until
// the server answers, its limit passes or `abort` is set.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "provider/chat.h"
#include "util/abort.h"
#include "util/error.h"
#include "util/json.h"

namespace tarnwick::server {

struct McpLink {
  // The model's share of the tool list: every connected tool, folded into
  // `mcp_search` and `mcp_call` above 12 tools.
  std::function<std::vector<provider::ToolSpec>()> model_tools;
  // The same without waiting for the registry: none while it is written.
  std::function<std::optional<std::vector<provider::ToolSpec>>()> try_model_tools;
  // Every connected tool's spec, sorted by name in byte order (what
  // `mcp_search` searches and the unknown-tool check knows): one shared,
  // never changed list, so a search reads it without copying it. Never null.
  std::function<std::shared_ptr<const std::vector<provider::ToolSpec>>()> tool_specs;
  // Whether a server of this registry name is connected.
  std::function<bool(std::string_view server)> connected;
  // One call of "mcp__{server}__{tool}": the tool's text, or the failure
  // ("mcp server `{}` is not connected" for an unknown server, "aborted").
  std::function<Result<std::string>(std::string_view name, const json& arguments, const util::AbortFlag& abort)>
      call;
};

}  // namespace tarnwick::server
