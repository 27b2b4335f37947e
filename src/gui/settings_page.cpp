#include "gui/settings_page.h"

namespace tarnwick::gui::settings_page {

// Not wired to the settings code yet: nothing is saved or fetched.
bool save_settings(GuiState&, const std::string&, const std::string&, const std::optional<std::string>&,
                   const std::string&) {
  return false;
}

bool handle_prompt_msg(GuiState&, const PageMsg&) { return false; }

void fetch_models(GuiState&, const msg::ListModels&) {}

}  // namespace tarnwick::gui::settings
