/*
 * Connects the window's state to the account file and the website client. Requests run elsewhere
 * and answer through callbacks that only post a task, so the state is changed on the window
 * thread. An accepted sign-in takes two steps: its answer is parked in `sign_in`, and a later call
 * from the event loop saves it and applies the new settings. The functions that return a bool use
 * it to say whether the view needs a push.
 */
#include "gui/account_page.h"

#include <fmt/format.h>

#include "core/core_log.h"
#include "gui/account.h"
#include "gui/dispatch.h"
#include "gui/payload.h"
#include "gui/settings_page.h"

namespace tarnwick::gui::account_page {

namespace {

// The set-up's environment wins when there is one; otherwise the process environment is used.
const config::Env& site_env(const GuiState& state) {
  return state.setup.env != nullptr ? *state.setup.env : config::process_env();
}

account::AccountFile record_of(const GuiState& state) { return {state.account, state.own_api}; }

void keep_record(GuiState& state, const account::AccountFile& record) {
  state.account = record.account;
  state.own_api = record.own_api;
}

bool start_login(GuiState& state, const std::string& code) {
  // One sign-in at a time: `login_busy` stays set until the answer, a sign-out or the own-API
  // choice clears it.
  if (state.login_busy) return false;
  state.login_busy = true;
  state.login_error.reset();
  vesk_site::spawn_login(
      code,
      [tasks = state.ports.tasks](Result<vesk_site::SignInSuccess> result) {
        // The callback does not touch the state it was started from; the posted task receives the
        // state as `s` when the window runs it.
        tasks.post([result = std::move(result)](GuiState& s) { return store_login_result(s, result); });
      },
      site_env(state), state.setup.site);
  return true;
}

bool own_api(GuiState& state) {
  // The returned record is kept even if its save failed, so the window follows the choice either
  // way.
  keep_record(state, account::choose_own_api(state.setup.account_file, record_of(state)));
  state.login_error.reset();
  state.login_needed = false;
  state.login_busy = false;
  return true;
}

bool sign_out(GuiState& state) {
  keep_record(state, account::sign_out(state.setup.account_file, record_of(state)));
  state.login_error.reset();
  state.login_busy = false;
  state.login_needed = true;
  return true;
}

}  // namespace

bool handle_account_msg(GuiState& state, const PageMsg& message) {
  if (const auto* m = std::get_if<msg::AccountLogin>(&message)) return start_login(state, m->code);
  if (std::holds_alternative<msg::AccountOwnApi>(message)) return own_api(state);
  if (std::holds_alternative<msg::AccountLogout>(message)) return sign_out(state);
  return false;
}

bool open_signup(GuiState& state) {
  if (state.signup_url.empty()) {
    // Without a link the reason goes both to the log and to the login box, hence the push.
    corelog::log(fmt::format("[gui] signup link: {}", vesk_site::kSiteNotConfigured));
    state.login_error = std::string(vesk_site::kSiteNotConfigured);
    return true;
  }
  // A link that fails to open is only logged; the view has not changed, so the answer is false.
  if (auto opened = dispatch::open_link(state.signup_url, state.program_path); !opened)
    corelog::log(fmt::format("[gui] signup link: {}", opened.error().one_line()));
  return false;
}

void report_ad(GuiState& state, std::uint64_t id, std::string_view kind) {
  vesk_site::spawn_report_ad_event(id, std::string(kind), site_env(state), state.setup.site);
}

bool store_login_result(GuiState& state, const Result<vesk_site::SignInSuccess>& result) {
  state.login_busy = false;
  // Success only fills the slot. The account and `login_needed` stay as they are until
  // `complete_sign_in` has saved the record.
  if (result)
    state.sign_in = *result;
  else
    state.login_error = result.error().one_line();
  return true;
}

void load_account(GuiState& state) {
  const account::AccountFile record = account::load_account(state.setup.account_file);
  keep_record(state, record);
  state.login_needed = account::login_needed(record);
}

util::TaskHandle start_site_loop(GuiState& state) {
  const TaskSender tasks = state.ports.tasks;
  return vesk_site::spawn_fetch_models_and_ads(
      [tasks](std::vector<SiteModel> models) {
        tasks.post([models = std::move(models)](GuiState& s) { return apply_models(s, models); });
      },
      [tasks](std::vector<Ad> ads) { tasks.post([ads = std::move(ads)](GuiState& s) { return apply_ads(s, ads); }); },
      site_env(state), state.setup.site);
}

bool complete_sign_in(GuiState& state) {
  if (!state.sign_in) return false;
  // The slot is emptied before the work begins, so the event loop's next call finds nothing and
  // the same sign-in is not completed twice.
  const vesk_site::SignInSuccess success = std::move(*state.sign_in);
  state.sign_in.reset();
  const SettingsView& view = state.settings;
  auto done = account::complete_sign_in(state.core, success, {view.base_url, view.model, view.reasoning_effort},
                                        state.setup.account_file, settings_page::save_context(state),
                                        settings_page::check_poster(state));
  // The record was not saved, so the kept account and the settings stay as they were and only the
  // error is shown.
  if (done.login_error) {
    state.login_error = std::move(done.login_error);
    return true;
  }
  if (done.account) {
    keep_record(state, *done.account);
    state.login_error.reset();
    state.login_needed = false;
    state.login_busy = false;
  }
  // The lines are applied in both cases; without a settings outcome no new fields are passed.
  settings_page::apply_saved(state, done.lines, done.settings ? done.settings->fields : std::nullopt);
  return true;
}

bool apply_models(GuiState& state, std::vector<SiteModel> models) {
  if (!vesk_site::replace_if_changed(state.site_models, std::move(models))) return false;
  // Built from the kept list, because `models` has been moved from by now.
  state.pushed.models = payload::site_models_json(state.site_models);
  return true;
}

// A changed ad list also answers true: its page call goes out only with a
// push.
bool apply_ads(GuiState& state, std::vector<Ad> ads) {
  if (!vesk_site::replace_if_changed(state.ads, std::move(ads))) return false;
  state.pushed.ads = payload::ads_json(state.ads);
  return true;
}

}  // namespace tarnwick::gui::account_page
