// The slash commands typed into the desktop composer.
//
// Window thread only.
#pragma once

#include <optional>
#include <string>

#include "gui/state.h"

namespace tarnwick::gui::slash {

// Runs `text` (trimmed, starting with "/") when its first word is a command
// of the window's table; the answer says whether the state must be pushed.
// None when it is no such command: the text then goes to the agent.
std::optional<bool> run_slash_command(GuiState& state, const std::string& text);

}  // namespace tarnwick::gui::slash
