// The process entry, above every module: the one file that sees them all.
// It fills the engine's extension record (`app::extensions`) and hands the
// start-up body bound to it to `main::main`; everything else is in core/cli.
#include <cstdio>

#include "agents/startup.h"
#include "core/cli.h"
#include "engine/extensions.h"
#include "engine/startup.h"
#include "frontend/commands.h"
#include "frontend/headless_commands.h"
#include "gui/desktop.h"
#include "gui/preview.h"
#include "gui/read_ahead.h"
#include "mcp/mcp_startup.h"
#include "mcp/serve.h"
#include "platform/hardening.h"
#include "tools/process.h"
#include "tui/front_end.h"

namespace tarnwick::app {

// The program's extension record. Every module above the engine that is
// built into this program adds its members here, and nowhere else.
server::Extensions extensions() {
  server::Extensions record;
  record.startup_body = &server::start_up;
  record.mcp_server = &mcp_serve::run_front_end;
  record.slash_commands = {
      &commands::usage_message,
      [](std::string_view line) { return commands::parse_command(line).has_value(); },
      [](const bin_cli::headless::SlashRequest& r) { return bin_cli::headless::run(r); },
  };
  record.front_end = &tui::front_end_slot;
  record.desktop = [](const server::FrontEndContext& context) { return gui::run_desktop(context); };
  record.startup_seams.push_back(mcp::startup_seam());
  record.startup_seams.push_back(&subagent::startup_seam);
  record.startup_seams.push_back(&gui::read_ahead::startup_seam);
  return record;
}

}  // namespace tarnwick::app

int main(int argc, char** argv) {
  // First, while this is the only thread (setenv): the secrets keep their
  // values for getenv, but leave the start-up environment block that
  // /proc/<pid>/environ shows, and no other process may read this one's
  // memory or get a core dump of it. Failures leave the secrets where they
  // were and are not worth stopping for: children still never get them.
  (void)tarnwick::platform::hide_env_values(tarnwick::tools::process::kSecretEnv);
  (void)tarnwick::platform::forbid_inspection();
  tarnwick::main::DesktopEntry desktop;
  desktop.preview = [](const tarnwick::main::PreviewArgs& args) {
    return tarnwick::preview::run_preview(args, [](std::string_view line) {
      std::fwrite(line.data(), 1, line.size(), stderr);
      std::fflush(stderr);
    });
  };
  desktop.error_box = &tarnwick::gui::show_error_box;
  return tarnwick::main::main(argc, argv, tarnwick::server::bind_startup_body(tarnwick::app::extensions()),
                              std::move(desktop));
}
