// Opening the core and the start-up body (`main::run`'s engine side).
// Both run on the main thread at start-up.
#pragma once
#include <filesystem>
#include <memory>

#include "core/cli.h"
#include "engine/core_state.h"
#include "engine/extensions.h"

namespace tarnwick::server {

// Opens the store, registers the start folder's project, opens the todo
// store, makes the key choice when `key_choice` is given (`config`'s key is
// then still to be chosen), compiles the policy, checks and builds the
// provider, makes the bus, checks the configured MCP servers, runs the
// start-up seams (the engine's and the record's) and installs the run
// pipeline with the hooks they set.
Result<std::shared_ptr<CoreState>> open_core(const Config& config, const std::filesystem::path& workspace,
                                             const Extensions& extensions = {},
                                             const config::KeyChoiceInputs* key_choice = nullptr);

// The whole start-up body: open_core, start_api, probes or watcher, the
// start lines, the front end, and ending the jobs. The record's front-end
// slot and slash commands are the front ends' own parts.
Result<void> start_up(main::CommandLine command_line, const Extensions& extensions);

}  // namespace tarnwick::server
