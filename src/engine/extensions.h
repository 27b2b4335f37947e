// The extension record: the one way the modules above the engine (the
// terminal UI, the MCP server and client, sub-agents, the desktop window)
// reach it.
//
// The process entry fills one record in one function before start-up and
// hands it to the start-up body; `open_core` runs the record's start-up
// seams on the core it opens, and a deep-mode attempt state runs the same
// seams on its own copy through `run_startup_seams`. An empty member means
// the module is not built into this program: its front end says so in the
// system's own words, and its seams add nothing.
//
// Thread-safety: filled on the main thread before start-up and only read
// afterwards; members may be called from any thread that holds the record.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/cli.h"
#include "engine/core_state.h"
#include "engine/headless.h"
#include "engine/pipeline.h"
#include "util/error.h"

namespace tarnwick::server {

struct Extensions;

// One start-up seam: fills a freshly opened core's slots (`forget_hooks`,
// `run_pipeline` inputs, ...) and members of the run pipeline's hooks. Runs
// on the opening thread before the pipeline is installed, after the engine's
// own seam; a hook member another seam already set is that seam's to keep.
// The core comes as its shared pointer so a slot's owner may keep a weak
// link back to it.
using StartupSeam = std::function<void(const std::shared_ptr<CoreState>& core, run::PipelineHooks& hooks)>;

// What the interactive front end starts from: the opened core, the local
// API's address ("127.0.0.1:port") and the command line (with the start
// folder, the prompt and the start time).
struct FrontEndContext {
  std::shared_ptr<CoreState> core;
  std::string api_address;
  const main::CommandLine* command_line = nullptr;
};
// Runs the interactive front end until the user leaves it.
using FrontEnd = std::function<Result<void>(const FrontEndContext& context)>;

// The start-up body: everything `main::run` does with the parsed command
// line, given the record it belongs to.
using StartupBody = std::function<Result<void>(main::CommandLine command_line, const Extensions& extensions)>;

struct Extensions {
  // The whole start-up body; the product's is `server::start_up`. Empty: the
  // body without an engine (`main::run`), which names the missing front end.
  StartupBody startup_body;
  // The slash-command parser, read by headless mode (and the terminal UI).
  // Empty members: every prompt goes to the agent.
  bin_cli::headless::SlashCommands slash_commands;
  // The front-end slot: the terminal UI, started when no other mode was
  // asked for. Empty: "the terminal UI is not built into this program yet".
  FrontEnd front_end;
  // The MCP server on standard input and output (`--mcp-serve`), run until
  // standard input ends. Empty: "the MCP server front end (--mcp-serve) is
  // not built into this program yet".
  FrontEnd mcp_server;
  // The desktop window (`--gui`), run on the main thread until the window
  // closes. Empty: "the desktop window (--gui) is not built into this
  // program yet".
  FrontEnd desktop;
  // The start-up seams of the modules above the engine, run in this order.
  std::vector<StartupSeam> startup_seams;
};

// Runs the engine's own seam (the file tools' reach into the workspace
// module), then every seam of the record, on `core` and `hooks`. `open_core` calls it; so does anything that
// builds a core of its own that must behave like the opened one.
void run_startup_seams(const std::shared_ptr<CoreState>& core, run::PipelineHooks& hooks, const Extensions& extensions);

// The record's start-up body bound to the record, in the form the process
// entry hands to `main::main`.
main::StartupBody bind_startup_body(Extensions extensions);

}  // namespace tarnwick::server
