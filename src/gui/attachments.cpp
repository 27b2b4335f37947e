#include "gui/attachments.h"

namespace tarnwick::gui::attach {

// Attachments are not built yet: nothing is picked or saved.
bool handle_attachment_msg(GuiState&, const PageMsg&) { return false; }

}  // namespace tarnwick::gui::attach
