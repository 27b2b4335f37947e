// The MCP client's start-up seam: connects the configured servers and links
// the registry into the core.
//
// Thread-safety: the seam runs on the thread that opens the core, before the
// core is shared.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/extensions.h"
#include "engine/mcp_link.h"
#include "mcp/mcp.h"

namespace tarnwick::mcp {

// The engine's link to a filled registry (shared by every member).
std::shared_ptr<const server::McpLink> link_registry(std::shared_ptr<const McpRegistry> registry);

// Connects the core's `mcp.servers` (`connect_all`), writes each returned
// line to the core log (standard error and core.log) in configuration order,
// and sets `core->mcp` when at least one server connected. Without entries
// it does nothing: the core stays without MCP. A core that must have no MCP
// servers although it runs the seams (a deep-mode attempt state) clears
// `mcp.servers` in its own configuration copy first.
void connect_configured_servers(const std::shared_ptr<CoreState>& core, const McpOptions& options = {});

// `connect_configured_servers` as the extension record's start-up seam.
server::StartupSeam startup_seam();

}  // namespace tarnwick::mcp
