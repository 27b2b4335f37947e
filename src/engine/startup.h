// Opening the core and the start-up body (`main::run`'s engine side).
#pragma once
#include <filesystem>
#include <memory>

#include "core/cli.h"
#include "engine/core_state.h"

namespace tarnwick::server {

// Opens the store, registers the start folder's project, opens the todo
// store, compiles the policy, checks and builds the provider, makes the bus,
// checks the configured MCP servers and builds the core state.
Result<std::shared_ptr<CoreState>> open_core(const Config& config, const std::filesystem::path& workspace);

// The whole start-up body: open_core, start_api, probes or watcher, the
// start lines, the front end, and ending the jobs.
Result<void> start_up(main::CommandLine command_line);

}  // namespace tarnwick::server
