#include "gui/read_ahead.h"

namespace tarnwick::gui::read_ahead {

// Read-ahead is not built yet: a draft starts nothing and shows nothing.
bool handle_ghost_msg(GuiState&, const PageMsg&) { return false; }

}  // namespace tarnwick::gui::read_ahead
