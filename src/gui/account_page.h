// The website account of the window: signing in, the own-API choice,
// signing out, the sign-up link, the gateway's models and the ads with
// their reports.
//
// Window thread only. Requests to the website run as tasks and come back as
// `GuiTask`s through the window's task channel; a sign-in the website
// accepted waits in the sign-in slot (`GuiState::sign_in`) until the event
// loop completes it with `complete_sign_in`.
#pragma once

#include <cstdint>
#include <string_view>

#include "gui/protocol.h"
#include "gui/state.h"
#include "util/task.h"

namespace tarnwick::gui::account_page {

// `account_login`, `account_own_api` and `account_logout`; true when the
// state must be pushed. A sign-in while one is running is dropped.
bool handle_account_msg(GuiState& state, const PageMsg& message);

// `open_signup`: opens the website's sign-up page; without a website the
// login box says that it is not configured. True when the state must be
// pushed.
bool open_signup(GuiState& state);

// Reports that ad `id` was shown ("view") or opened ("click").
void report_ad(GuiState& state, std::uint64_t id, std::string_view kind);

// The sign-in task's answer: ends the busy state; an error becomes the login
// error, an accepted sign-in goes into the sign-in slot. True.
bool store_login_result(GuiState& state, const Result<vesk_site::SignInSuccess>& result);

// --- called by the window's start-up and event loop ---

// Start-up: reads the account file into the account record and sets
// `login_needed` while there is neither an account nor an own provider.
void load_account(GuiState& state);

// Start-up, once the task channel exists: starts the website's models and
// ads loop. Each new list replaces the kept one and is queued for the page
// (`showModels`, `showAds`) when it differs. Without a website it logs once
// and ends.
util::TaskHandle start_site_loop(GuiState& state);

// Event loop, after the task channel is drained: when the sign-in slot
// holds a sign-in, empties it and completes it (the account file saved, the
// account record kept, the gateway saved as the provider). True when it
// changed the view.
bool complete_sign_in(GuiState& state);

// The website client's answers applied to the view: true when the list
// changed (its page call is then queued for the next push).
bool apply_models(GuiState& state, std::vector<SiteModel> models);
bool apply_ads(GuiState& state, std::vector<Ad> ads);

}  // namespace tarnwick::gui::account_page
