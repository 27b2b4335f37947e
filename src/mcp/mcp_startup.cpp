/*
 * Connects the configured servers into a registry, then wraps that registry in a set of callbacks
 * stored as the core's link.
 */
#include "mcp/mcp_startup.h"

#include "core/core_log.h"
#include "mcp/mcp_tools.h"

namespace tarnwick::mcp {

std::shared_ptr<const server::McpLink> link_registry(std::shared_ptr<const McpRegistry> registry) {
  auto link = std::make_shared<server::McpLink>();
  // Each callback captures its own shared pointer, so the registry lives as long as the link does.
  link->model_tools = [registry] { return model_tools(*registry); };
  link->try_model_tools = [registry] { return try_model_tools(*registry); };
  link->tool_specs = [registry] { return tool_specs(*registry); };
  link->connected = [registry](std::string_view server) { return registry->contains(server); };
  link->call = [registry](std::string_view name, const json& arguments, const util::AbortFlag& abort) {
    return run_mcp_tool(*registry, name, arguments, abort);
  };
  return link;
}

void connect_configured_servers(const std::shared_ptr<CoreState>& core, const McpOptions& options) {
  const auto& entries = core->config.mcp.servers;
  if (entries.empty()) return;
  auto registry = std::make_shared<McpRegistry>();
  // Fills the registry through a reference, so this must finish before the emptiness test and
  // before the registry is shared as const below.
  for (const auto& line : connect_all(entries, *registry, options)) corelog::log(line);
  if (registry->empty()) return;
  core->mcp = link_registry(std::move(registry));
}

server::StartupSeam startup_seam() {
  // Ignores the pipeline hooks and runs with default options.
  return [](const std::shared_ptr<CoreState>& core, server::run::PipelineHooks&) { connect_configured_servers(core); };
}

}  // namespace tarnwick::mcp
