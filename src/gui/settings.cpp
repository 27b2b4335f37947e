#include "gui/settings.h"

namespace tarnwick::gui::settings {

// The settings page is not built yet: nothing is saved or fetched.
bool save_settings(GuiState&, const std::string&, const std::string&, const std::optional<std::string>&,
                   const std::string&) {
  return false;
}

bool handle_prompt_msg(GuiState&, const PageMsg&) { return false; }

void fetch_models(GuiState&, const msg::ListModels&) {}

}  // namespace tarnwick::gui::settings
