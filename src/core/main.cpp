// Process entry; everything else is in core/cli. The start-up body lives in
// the engine and the slash-command parser in the terminal UI, both above the
// entry module, so they are handed in here.
#include "core/cli.h"
#include "engine/headless.h"
#include "engine/startup.h"
#include "platform/hardening.h"
#include "tools/process.h"
#include "tui/commands.h"
#include "tui/headless_commands.h"

int main(int argc, char** argv) {
  // First, while this is the only thread (setenv): the secrets keep their
  // values for getenv, but leave the start-up environment block that
  // /proc/<pid>/environ shows, and no other process may read this one's
  // memory or get a core dump of it. Failures leave the secrets where they
  // were and are not worth stopping for: children still never get them.
  (void)tarnwick::platform::hide_env_values(tarnwick::tools::process::kSecretEnv);
  (void)tarnwick::platform::forbid_inspection();
  tarnwick::main::set_startup_body(&tarnwick::server::start_up);
  tarnwick::bin_cli::headless::install_slash_commands(
      {&tarnwick::commands::usage_message,
       [](std::string_view line) { return tarnwick::commands::parse_command(line).has_value(); },
       [](const tarnwick::bin_cli::headless::SlashRequest& r) { return tarnwick::bin_cli::headless::run(r); }});
  return tarnwick::main::main(argc, argv);
}
