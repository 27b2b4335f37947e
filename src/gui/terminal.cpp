#include "gui/terminal.h"

namespace tarnwick::gui::terminal {

// The panel is not built yet: it never opens, so there is nothing to send.
void push_terminal(GuiState&) {}

bool handle_terminal_msg(GuiState&, const PageMsg&) { return false; }

}  // namespace tarnwick::gui::terminal
