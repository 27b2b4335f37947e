#include "gui/bridge.h"

namespace tarnwick::gui::bridge {

// The panel's navigation and automation are not built yet: its messages
// and events change nothing.
bool handle_panel_msg(GuiState&, const PageMsg&) { return false; }

bool handle_panel_event(GuiState&, const PanelEvent&) { return false; }

}  // namespace tarnwick::gui::bridge
