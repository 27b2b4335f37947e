// The slash commands typed into the desktop composer: the window's own
// table of 33 commands, with its wording. A text whose first word is in the
// table runs here and answers with one line of the transcript (slow work
// starts a task of slash_tasks.h, which answers with a note); any other
// text goes to the agent, where project commands are expanded.
//
// Window thread only.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gui/state.h"

namespace tarnwick::gui::slash {

// One row of the window's table.
struct CommandRow {
  std::string_view word;
  std::string_view args;  // the argument hint; empty when the command takes none
  std::string_view desc;
};

// The 33 rows, in table order (also the order of /help).
const std::vector<CommandRow>& command_table();

// "Commands:", one line per row, and the line about project commands.
std::string help_text();

// Runs `text` (trimmed, starting with "/") when its first word is a command
// of the window's table; the answer says whether the state must be pushed.
// None when it is no such command: the text then goes to the agent.
std::optional<bool> run_slash_command(GuiState& state, const std::string& text);

}  // namespace tarnwick::gui::slash
