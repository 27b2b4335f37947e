// The settings page's messages: provider settings, the prompt and
// temperature, and the model list of a provider.
//
// Window thread only. The saves edit the configuration file there (it is
// small); the connection check and the model list run as tasks and come
// back as `GuiTask`s through the window's task channel.
#pragma once

#include <optional>
#include <string>

#include "gui/protocol.h"
#include "gui/settings.h"
#include "gui/state.h"

namespace tarnwick::gui::settings_page {

// Saves the provider settings: the save's lines go into the transcript and,
// when it succeeded, its values into the settings record (`needs_setup`
// cleared); the connection check posts its sentence as a note, or as an
// error line when it found a fault. True: the state must be pushed.
bool save_settings(GuiState& state, const std::string& base_url, const std::string& model,
                   const std::optional<std::string>& api_key, const std::string& reasoning_effort);

// `save_prompt` and `save_temperature`: the save's note goes into the
// transcript; what was saved into the settings record. True: the state must
// be pushed.
bool handle_prompt_msg(GuiState& state, const PageMsg& message);

// Starts fetching the model list of the settings page. The list arrives as
// the core's `model_info` event; a failure text becomes `models_error`, with
// `models_error_seq` one higher, so the page shows it even when unchanged.
void fetch_models(GuiState& state, const msg::ListModels& message);

// --- shared with the website sign-in, which saves the gateway as the provider ---

// The save's files, environment and check limits, from the state's setup.
settings::SaveContext save_context(const GuiState& state);

// The connection check's poster: its sentence comes back as a task that adds
// it as a note when `ok`, else as an error line.
settings::CheckPoster check_poster(const GuiState& state);

// Applies a provider save to the view: its lines into the transcript, its
// fields (when it succeeded) into the settings record.
void apply_saved(GuiState& state, const std::vector<ChatLine>& lines,
                 const std::optional<settings::SettingsFields>& fields);

}  // namespace tarnwick::gui::settings_page
