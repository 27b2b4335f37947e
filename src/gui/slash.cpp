#include "gui/slash.h"

namespace tarnwick::gui::slash {

// The window's command table is not built yet: every text goes to the
// agent as it was typed.
std::optional<bool> run_slash_command(GuiState&, const std::string&) { return std::nullopt; }

}  // namespace tarnwick::gui::slash
