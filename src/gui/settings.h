// The desktop settings that take effect without a restart: the system
// prompt, the temperature and the provider.
//
// Each save writes the user configuration file (settings_file.h) and then
// changes the running core, so the next message uses the new value; a run
// that is going keeps what it started with. Nothing here touches the
// window's state: each save returns the lines for the chat view and the
// values for the settings panel, and the page-message handler applies them.
//
// Called on the window thread, one save at a time. The core's live prompt
// is changed under `system_prompt_mu`, the provider under its slot's lock;
// `core.config` is never written (it is read without a lock everywhere).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config_env.h"
#include "engine/core_state.h"
#include "gui/connection_check.h"
#include "gui/state.h"
#include "util/task.h"

namespace tarnwick::gui::settings {

// --- system prompt --------------------------------------------------------------

// What the settings record keeps after a saved prompt.
struct SavedPrompt {
  std::string text;  // trimmed
  bool replaces = false;
  bool operator==(const SavedPrompt&) const = default;
};

struct PromptOutcome {
  ChatLine line;                     // always a note
  std::optional<SavedPrompt> saved;  // none when the file edit failed
};

// A blank text removes both prompt keys; otherwise `replace` writes
// agent.system_prompt (the built-in prompt is replaced) and removes
// agent.extra_prompt, or the other way round. On success the core's live
// prompt takes both values.
PromptOutcome save_prompt(CoreState& core, const std::filesystem::path& config_file, std::string_view text,
                          bool replace);

// --- temperature ----------------------------------------------------------------

struct TemperatureOutcome {
  ChatLine line;       // always a note
  bool saved = false;  // the settings record takes `value` as sent only then
};

// Writes provider.temperature rounded to two decimals (or removes it) and
// gives the running provider the value as sent.
TemperatureOutcome save_temperature(CoreState& core, const std::filesystem::path& config_file,
                                    std::optional<double> value);

// Sets the running handle's temperature and clears its mark that the model
// refused one, so the next request sends it again. The slot's lock is held
// only for the change (requests copy the handle first), so the window
// thread may call it directly.
void apply_temperature(provider::ProviderSlot& slot, std::optional<float> value);

// --- provider ----------------------------------------------------------------------

struct SettingsRequest {
  std::string address;
  std::string model;
  std::optional<std::string> api_key;  // typed in the form; none from the model picker
  std::string effort;
};

// What the settings panel shows after a successful save (and `needs_setup`
// is cleared).
struct SettingsFields {
  std::string base_url;  // the normalised address
  std::string model;     // the gateway's short name when that rule applied
  std::string reasoning_effort;  // as sent
  bool has_key = false;  // a key was chosen
  bool operator==(const SettingsFields&) const = default;
};

struct SettingsOutcome {
  std::vector<ChatLine> lines;           // notes and errors, in order, for the current chat
  std::optional<SettingsFields> fields;  // none when the save stopped
  util::TaskHandle check;                // the connection check, when one was started
};

struct SaveContext {
  std::filesystem::path config_file;  // the user configuration file (`subagent::config_file_path`)
  const config::Env* env = nullptr;   // TARNWICK_API_KEY, VESK_GATEWAY; null: the process's
  CheckOptions check;
};

// Saves the provider settings: the address normalised, the gateway's model
// name, a plain key moved from the file into the key store, the typed key
// stored, the file edited, the key chosen, a new handle built and handed to
// the connection check, which installs it and posts its sentence. Every
// failure stops the save with "Settings not saved: {}".
SettingsOutcome save_settings(const std::shared_ptr<CoreState>& core, const SettingsRequest& request,
                              const SaveContext& context, CheckPoster post_check);

}  // namespace tarnwick::gui::settings
