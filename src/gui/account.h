// The website account as the desktop keeps it: the account file
// `vesk-account.json` in the data folder, the choices "use my own API
// provider" and "sign out", and the completion of a sign-in, which switches
// the provider settings to the gateway.
//
// Called on the window thread (the account file is written only there).
// Nothing here touches the window's state: each call returns the record,
// the sign-in error and the chat lines for the caller to apply.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gui/settings.h"
#include "gui/vesk_site.h"
#include "util/error.h"

namespace tarnwick::gui::account {

struct AccountFile {
  std::optional<std::string> account;  // none when signed out
  bool own_api = false;                // the user chose an own API provider
  bool operator==(const AccountFile&) const = default;
};

// The data folder's vesk-account.json.
std::filesystem::path account_file_path();
std::filesystem::path account_file_path(const std::filesystem::path& data_dir);

// The file's record; a missing, unreadable or unparsable file (or a member
// of the wrong kind) counts as no account and no own provider.
AccountFile load_account(const std::filesystem::path& file);

// Writes the record with two-space indentation (0600, atomically, creating
// the folder 0700). Errors: "writing {}: …" or the folder's.
Result<void> save_account(const std::filesystem::path& file, const AccountFile& record);

// The window asks for a sign-in while there is neither an account nor an own
// provider.
bool login_needed(const AccountFile& record);

// The record after "use my own API provider" and after "sign out", saved;
// a failed save is logged ("[gui] could not save the account file: {}") and
// the record is still the new one. The provider settings are not touched.
AccountFile choose_own_api(const std::filesystem::path& file, AccountFile record);
AccountFile sign_out(const std::filesystem::path& file, AccountFile record);

// The settings panel's current values that a sign-in reads.
struct CurrentSettings {
  std::string base_url;
  std::string model;
  std::string reasoning_effort;
};

struct SignInCompletion {
  // Set when the record could not be saved ("Signed in, but this PC could
  // not remember it: {}"); then nothing else changed.
  std::optional<std::string> login_error;
  std::optional<AccountFile> account;  // the new record; the sign-in flags are cleared
  std::vector<ChatLine> lines;  // "Signed in to Vesk Code as …", then the settings save's
  std::optional<settings::SettingsOutcome> settings;
};

// Saves the account, then saves the gateway as the provider (the panel's
// model when the panel already points at the gateway, else
// "deepseek-v4-flash") with the gateway key.
SignInCompletion complete_sign_in(const std::shared_ptr<CoreState>& core, const vesk_site::SignInSuccess& success,
                                  const CurrentSettings& current, const std::filesystem::path& account_file,
                                  const settings::SaveContext& context, settings::CheckPoster post_check);

}  // namespace tarnwick::gui::account
