// Headless mode's slash commands: each parsed command goes through the
// command runner every front end uses (headless mode's surface: one session
// per invocation, work waited for) and its answer is printed here. A command
// either prints one result and is done, starts a run of the headless session
// for the wait loop to follow, or prints one error line and ends the
// invocation with status 1 (a failed action) or 2 (a command that cannot be
// honoured here).
//
// Runs on the headless front end's thread. Inline commands that wait on the
// model or the network (/compact, /edit, /skill install, /model) are bounded
// by the invocation's time limit.
#pragma once

#include <functional>
#include <string>

#include "engine/headless.h"
#include "frontend/command_runner.h"
#include "frontend/commands.h"

namespace tarnwick::bin_cli::headless {

// The text `/help` prints: the terminal's reference of commands and keys,
// which the process entry hands in (the terminal owns its key reference).
using HelpText = std::function<std::string()>;

// Parses the request's line and runs it; a line that does not parse ends
// with status 2 (callers only hand in lines that do).
SlashEnd run(const SlashRequest& request, const HelpText& help);
SlashEnd run(const commands::Command& command, const SlashRequest& request, const HelpText& help);

// Headless mode as the command runner sees it, for the request's session
// and time limit; its answers go to `answer`.
frontend::CommandContext command_context(const SlashRequest& request, frontend::AnswerSink answer);

}  // namespace tarnwick::bin_cli::headless
