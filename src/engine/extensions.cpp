/*
 * Applies an extension record: its seams to a core and pipeline hooks, its start-up body to a
 * command line.
 */
#include "engine/extensions.h"

#include <utility>

#include "engine/system_prompt.h"

namespace tarnwick::server {

void run_startup_seams(const std::shared_ptr<CoreState>& core, run::PipelineHooks& hooks,
                       const Extensions& extensions) {
  system_prompt::install(*core);
  // Vector order matters, as later seams see what earlier ones set; empty ones are skipped.
  for (const auto& seam : extensions.startup_seams)
    if (seam) seam(core, hooks);
}

main::StartupBody bind_startup_body(Extensions extensions) {
  // Shared ownership keeps the record alive for every copy of the returned function.
  auto record = std::make_shared<const Extensions>(std::move(extensions));
  return [record](main::CommandLine command_line) -> Result<void> {
    if (!record->startup_body) return main::run(std::move(command_line));
    return record->startup_body(std::move(command_line), *record);
  };
}

}  // namespace tarnwick::server
