// Process entry; everything else is in core/cli. The start-up body lives in
// the engine and the slash-command parser in the terminal UI, both above the
// entry module, so they are handed in here.
#include "core/cli.h"
#include "engine/headless.h"
#include "engine/startup.h"
#include "tui/commands.h"

int main(int argc, char** argv) {
  tarnwick::main::set_startup_body(&tarnwick::server::start_up);
  tarnwick::bin_cli::headless::install_slash_commands(
      {&tarnwick::commands::usage_message,
       [](std::string_view line) { return tarnwick::commands::parse_command(line).has_value(); }});
  return tarnwick::main::main(argc, argv);
}
