// The settings page's messages: provider settings, the prompt and
// temperature, and the model list of a provider.
//
// Window thread only; slow work runs as tasks.
#pragma once

#include <optional>
#include <string>

#include "gui/protocol.h"
#include "gui/state.h"

namespace tarnwick::gui::settings_page {

// Saves the provider settings; true when the state must be pushed.
bool save_settings(GuiState& state, const std::string& base_url, const std::string& model,
                   const std::optional<std::string>& api_key, const std::string& reasoning_effort);

// `save_prompt` and `save_temperature`; true when the state must be pushed.
bool handle_prompt_msg(GuiState& state, const PageMsg& message);

// Starts fetching the model list of the settings page.
void fetch_models(GuiState& state, const msg::ListModels& message);

}  // namespace tarnwick::gui::settings
