// The website account of the window: signing in, the own-API choice,
// signing out, and the reports of the ads shown.
//
// Window thread only; requests to the website run as tasks.
#pragma once

#include <cstdint>
#include <string_view>

#include "gui/protocol.h"
#include "gui/state.h"

namespace tarnwick::gui::account_page {

// `account_login`, `account_own_api` and `account_logout`; true when the
// state must be pushed.
bool handle_account_msg(GuiState& state, const PageMsg& message);

// Reports that ad `id` was shown ("view") or opened ("click").
void report_ad(GuiState& state, std::uint64_t id, std::string_view kind);

}  // namespace tarnwick::gui::account
