// The desktop settings' edit of the user configuration file.
//
// A settings save rewrites config.toml whole: the file is parsed into a
// plain TOML table (keys in name order), one table of it is changed, and the
// table is written back, so comments, blank lines and the file's key order
// are lost. Before the rewrite, a backup `config.toml.bak` keeps the file's
// text as it was, with every `api_key` value left out, so a key never lands
// in a second file.
//
// A symbolic link at the configuration path is followed first: the target is
// read, backed up beside itself and replaced there, with its own mode. A
// file that cannot be read, is not UTF-8 or does not parse is never written
// over, and its last good backup stays.
//
// Free functions; the desktop calls them on its window thread, one save at a
// time (two saves at once would each write the whole file).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "util/error.h"

namespace tarnwick::gui::settings {

// A value the settings write: a text or a floating-point number.
using ConfigValue = std::variant<std::string, double>;

// One edit of one top-level table ("provider" or "agent").
struct ConfigEdit {
  std::string table;
  std::vector<std::pair<std::string, ConfigValue>> set;
  std::vector<std::string> remove;
};

// The file edit: reads the file (a missing one counts as empty and gets no
// backup), parses it, writes the backup, gets the table (created when
// absent), applies the edit and writes the file atomically with its former
// mode (0600 when it is new), creating its folder (0700) when missing.
// Errors: "{} is not valid TOML; fix it or delete it first: {parser}",
// "{} is not UTF-8 text; fix it or delete it first", "[{table}] in {} is not
// a table", "reading {}: …", "writing {}: …" and a folder-creation error;
// nothing is written after any of them.
Result<void> edit_config_file(const std::filesystem::path& file, const ConfigEdit& edit);

// The path a save reads and writes: `file` with every symbolic link of its
// last component followed (a relative target counts from the link's folder).
std::filesystem::path resolve_config_path(const std::filesystem::path& file);

// The backup beside `file`: its stem and ".toml.bak" (config.toml →
// config.toml.bak).
std::filesystem::path backup_path(const std::filesystem::path& file);

// The backup's text for a configuration text that parses: every value under
// a key named `api_key`, at any depth and in any form (dotted keys, inline
// tables, arrays), replaced by kLeftOut; then the lines (ended by "\n" or
// "\r\n") joined by "\n", with one "\n" at the end. None when the text does
// not parse.
inline constexpr std::string_view kLeftOut = "\"(left out of this backup)\"";
std::optional<std::string> backup_text(std::string_view text);

// Writes the backup of `file` from its text, with `mode`; a text that does
// not parse gets no backup. Failures are ignored: the backup only helps.
void write_config_backup(const std::filesystem::path& file, std::string_view text, mode_t mode);

// A plain-text key found in the file's [provider] table.
struct PlainKey {
  std::string key;       // trimmed, not empty
  std::string base_url;  // trimmed; empty when the table names none
};

// The [provider] table's string `api_key` when it is not blank. None for a
// missing, unreadable, non-UTF-8 or unparsable file.
std::optional<PlainKey> plain_key_in_file(const std::filesystem::path& file);

}  // namespace tarnwick::gui::settings
