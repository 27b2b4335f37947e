// Saved API keys: the keys typed into the desktop settings, one per provider
// endpoint, kept encrypted in api_key.bin in the data folder (never in
// config.toml).
//
// The configuration loader reads them at start-up through load and pick; the
// desktop settings store and read them while the program runs. The file is
// read anew on every use and rewritten whole, atomically, by every store.
//
// Free functions; stores are expected one at a time (the desktop thread).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace tarnwick::gui::settings {

struct SavedKey {
  std::string key;                      // trimmed, never empty
  std::optional<std::string> provider;  // endpoint label; absent only in the oldest form
  bool operator==(const SavedKey&) const = default;
};

// One key the loader may choose, with the endpoint label it belongs to.
struct KeyCandidate {
  std::string key;
  std::string owner;
};

struct KeyChoice {
  std::string key;                              // empty when none fits
  std::optional<std::string> key_origin;        // the label the key was chosen for
  std::optional<std::string> other_key_origin;  // the first non-blank key's label when none fit
  bool operator==(const KeyChoice&) const = default;
};

enum class KeyCipher { encrypt, decrypt };

// The data folder's api_key.bin, and the key file its encryption uses.
std::filesystem::path key_file_path();
std::filesystem::path key_file_path(const std::filesystem::path& data_dir);
std::filesystem::path cipher_key_path(const std::filesystem::path& data_dir);

// Every saved key in file order. Missing, unreadable, undecryptable or
// non-UTF-8 files give an empty list; never fails.
std::vector<SavedKey> load_saved_keys();
std::vector<SavedKey> load_saved_keys(const std::filesystem::path& data_dir);

// Stores `key` for the endpoint label of `address`, replacing that label's
// former key (a blank key only removes it).
Result<void> save_keys(std::string_view key, std::string_view address);
Result<void> save_keys(const std::filesystem::path& data_dir, std::string_view key, std::string_view address);

// An explicit non-blank key wins as it is (trimmed); otherwise the first
// non-blank candidate whose owner equals the address's label; otherwise no
// key, with the first non-blank candidate's owner as the other origin.
KeyChoice pick_saved_key(std::string_view address, std::optional<std::string_view> explicit_key,
                         const std::vector<KeyCandidate>& candidates);

// The text shown when no key was chosen for `address`.
std::string missing_key_message(std::string_view address, const std::optional<std::string>& other_label);

// For "vendor/Name-20240101": "name" (lower-cased last segment without a
// trailing "-" and 4 or 8 digits); none without "/" or for an empty result.
std::optional<std::string> model_base_name(std::string_view model_id);

// Encrypts or decrypts the file's bytes with the per-user key of the data
// folder; errors read "could not {encrypt|decrypt} the key: {}".
Result<std::string> protect(std::string_view bytes, KeyCipher direction, const std::filesystem::path& data_dir);

// The plain-text forms: "vesk-keys-v3" lines (written), "vesk-key-v2" and a
// bare key (read only).
std::vector<SavedKey> parse_saved_keys(std::string_view text);
std::string format_saved_keys(const std::vector<SavedKey>& keys);

}  // namespace tarnwick::gui::settings
