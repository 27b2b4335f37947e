/*
 * Reads and writes the small JSON record of the signed-in account and the own-provider choice, and
 * carries a sign-in through to the provider settings. Loading falls back to an empty record. The
 * two choices change a copy of the record, save it and hand it back, whereas a sign-in goes on to
 * the settings only after its record is on disk.
 */
#include "gui/account.h"

#include <fmt/format.h>

#include "core/config.h"
#include "core/core_log.h"
#include "core/endpoint.h"
#include "platform/fs.h"
#include "util/json.h"
#include "util/utf8.h"

namespace tarnwick::gui::account {

namespace fs = std::filesystem;

namespace {

// Used after a sign-in when the panel has no model that fits the gateway.
constexpr std::string_view kDefaultGatewayModel = "deepseek-v4-flash";
// The file holds two small members; anything much larger is not ours.
constexpr std::size_t kMaxFileBytes = 64 * 1024;

// A failed save is only logged, so the user's choice still holds in the window; the next load will
// read whatever the file held before.
AccountFile saved_or_logged(const fs::path& file, AccountFile record) {
  if (auto r = save_account(file, record); !r)
    corelog::log(fmt::format("[gui] could not save the account file: {}", r.error().one_line()));
  return record;
}

}  // namespace

fs::path account_file_path(const fs::path& data_dir) { return data_dir / "vesk-account.json"; }
fs::path account_file_path() { return account_file_path(config::data_dir()); }

AccountFile load_account(const fs::path& file) {
  auto text = platform::read_file(file, kMaxFileBytes);
  if (!text) return {};
  auto parsed = util::json::parse(*text);
  if (!parsed || !parsed->is_object()) return {};
  AccountFile out;
  // An absent or null member keeps its default. A member of the wrong type discards the whole
  // record: a valid account beside "own_api": "yes" loads as signed out.
  if (const json* a = util::json::member(*parsed, "account"); a && !a->is_null()) {
    if (!a->is_string()) return {};
    out.account = a->get<std::string>();
  }
  if (const json* o = util::json::member(*parsed, "own_api"); o && !o->is_null()) {
    if (!o->is_boolean()) return {};
    out.own_api = o->get<bool>();
  }
  return out;
}

Result<void> save_account(const fs::path& file, const AccountFile& record) {
  ordered_json body;
  // Signed out is written as an explicit null, which `load_account` reads back as no account.
  body["account"] = record.account ? ordered_json(*record.account) : ordered_json(nullptr);
  body["own_api"] = record.own_api;
  std::error_code ec;
  if (!fs::exists(file.parent_path(), ec)) TRY_VOID(platform::ensure_private_dir(file.parent_path()));
  return platform::write_file_atomic(file, util::json::dump(body, 2));
}

bool login_needed(const AccountFile& record) { return !record.account && !record.own_api; }

AccountFile choose_own_api(const fs::path& file, AccountFile record) {
  record.own_api = true;
  return saved_or_logged(file, std::move(record));
}

AccountFile sign_out(const fs::path& file, AccountFile record) {
  // Both members are cleared, so `login_needed` is true for the returned record.
  record.account.reset();
  record.own_api = false;
  return saved_or_logged(file, std::move(record));
}

SignInCompletion complete_sign_in(const std::shared_ptr<CoreState>& core, const vesk_site::SignInSuccess& success,
                                  const CurrentSettings& current, const fs::path& account_file,
                                  const settings::SaveContext& context, settings::CheckPoster post_check) {
  SignInCompletion out;
  const AccountFile record{success.account, false};
  // The record is saved first: if that fails, the function returns before the provider settings
  // are touched.
  if (auto saved = save_account(account_file, record); !saved) {
    out.login_error = fmt::format("Signed in, but this PC could not remember it: {}", saved.error().one_line());
    return out;
  }
  out.account = record;

  const config::Env& env = context.env ? *context.env : config::process_env();
  const std::string_view panel_model = util::utf8::trim(current.model);
  // The panel's model is kept only when its URL is already the gateway's; a model chosen for
  // another provider may not exist there. " m1 " on the gateway becomes "m1", a blank one the
  // default.
  const std::string model = provider::is_vesk_gateway(current.base_url, env) && !panel_model.empty()
                                ? std::string(panel_model)
                                : std::string(kDefaultGatewayModel);
  // The leading space joins it to the sentence before: 12.5 gives " Balance: Rs 12.50.", and no
  // balance adds nothing.
  const std::string balance = success.balance ? fmt::format(" Balance: Rs {:.2f}.", *success.balance) : "";
  out.lines.push_back(
      {LineKind::note, fmt::format("Signed in to Vesk Code as {}.{}", success.account, balance)});

  auto saved = settings::save_settings(core, {success.base, model, success.key, current.reasoning_effort}, context,
                                       std::move(post_check));
  // Copied before `saved` is moved from below.
  out.lines.insert(out.lines.end(), saved.lines.begin(), saved.lines.end());
  out.settings = std::move(saved);
  return out;
}

}  // namespace tarnwick::gui::account
