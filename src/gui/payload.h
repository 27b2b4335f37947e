// The state JSON (`StatePayload`) that `window.render` receives, and the
// small readings of the view that several parts of the window share.
//
// Window thread only. `build_state` is pure with respect to the view; it
// reads the clock (step start, approval countdown, agent seconds) and tests
// each project root for existence.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "frontend/api_status.h"
#include "gui/state.h"
#include "util/json.h"

namespace tarnwick::gui::payload {

// The state JSON with the transcript lines from index `from` on (none when
// `from` lies beyond the end; `entries_from` is `from` either way).
std::string build_state(const GuiState& state, std::size_t from);
// The same as a JSON value.
ordered_json state_json(const GuiState& state, std::size_t from);

// The title of current_chat from the chat list; "New chat" without one or
// when it is not listed.
std::string chat_title(const GuiState& state);

// The project of current_chat when the chat is listed and has one;
// otherwise new_chat_project.
std::optional<std::string> current_project(const GuiState& state);

// The folder desktop actions on files work in: the root of the current
// project when it is in the project list, else the core's default
// workspace.
std::filesystem::path current_folder(const GuiState& state);

// The website's models and ads as the page's "showModels" and "showAds"
// get them: [{id, name, in, out}] and [{id, title, body, link, slot, image}].
std::string site_models_json(const std::vector<SiteModel>& models);
std::string ads_json(const std::vector<Ad>& ads);

// The office view of one agent row.
ordered_json office_view(const AgentRow& row, const GuiState& state);

}  // namespace tarnwick::gui::payload
