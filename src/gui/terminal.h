// The terminal panel of the window: its page messages and its push.
//
// Window thread only.
#pragma once

#include "gui/protocol.h"
#include "gui/state.h"

namespace tarnwick::gui::terminal {

// Sends the panel to the page when it is open and changed since the last
// send. Called by every state push.
void push_terminal(GuiState& state);

// The `term_open`, `term_run`, `term_stop` and `term_clear` messages; true
// when the state must be pushed.
bool handle_terminal_msg(GuiState& state, const PageMsg& message);

}  // namespace tarnwick::gui::terminal
