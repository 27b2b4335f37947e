// The preview panel's messages from the page and the panel's own events.
//
// Window thread only.
#pragma once

#include "gui/protocol.h"
#include "gui/state.h"

namespace tarnwick::gui::bridge {

// `browse`, `nav_back`, `nav_fwd`, `nav_reload`, `panel_rect`,
// `panel_visible` and `open_dev_server`; true when the state must be pushed.
bool handle_panel_msg(GuiState& state, const PageMsg& message);

// An event of the preview panel; true when the state must be pushed.
bool handle_panel_event(GuiState& state, const PanelEvent& event);

}  // namespace tarnwick::gui::bridge
