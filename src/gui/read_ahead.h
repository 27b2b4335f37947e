// Read-ahead while the user types: the `ghost` and `ghost_kind` messages.
//
// Window thread only.
#pragma once

#include "gui/protocol.h"
#include "gui/state.h"

namespace tarnwick::gui::read_ahead {

// True when the state must be pushed.
bool handle_ghost_msg(GuiState& state, const PageMsg& message);

}  // namespace tarnwick::gui::read_ahead
