// Attachments from the page: the `pick_files` and `save_attachment`
// messages.
//
// Window thread only.
#pragma once

#include "gui/protocol.h"
#include "gui/state.h"

namespace tarnwick::gui::attach {

// True when the state must be pushed.
bool handle_attachment_msg(GuiState& state, const PageMsg& message);

}  // namespace tarnwick::gui::attach
