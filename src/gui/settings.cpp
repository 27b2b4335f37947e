/*
 * Saves the settings page's prompt, temperature and provider choices, writing the config file
 * before anything live changes, so a failed write leaves the running values alone. `save_settings`
 * cleans the address and model, then `store_and_build` stores keys, edits the file, picks a key
 * and builds a provider, which goes on to the connection check. The order matters there: keys
 * reach the key store before the edit removes `api_key` from the file. Failures come back as chat
 * lines for the user.
 */
#include "gui/settings.h"

#include <cmath>

#include <fmt/format.h>

#include "core/endpoint.h"
#include "core/saved_keys.h"
#include "gui/settings_file.h"
#include "provider/conncheck.h"
#include "util/utf8.h"

namespace tarnwick::gui::settings {

namespace {

constexpr std::string_view kPromptCleared = "System prompt cleared: Vesk's own instructions are used.";
constexpr std::string_view kPromptReplaces =
    "Your system prompt is now the only one, with the tool guide after it; Vesk's own extra steps (spec, final "
    "check, design review, brivane review) are off. It applies from the next message.";
constexpr std::string_view kPromptAdded = "Your instructions are added after Vesk's. They apply from the next message.";

std::string trimmed(std::string_view s) { return std::string(util::utf8::trim(s)); }

// The result is a view into the argument, so the caller's string must outlive it. The provider and
// the connection check get this form, while the file and the page keep the address with its
// slashes.
std::string_view without_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

ChatLine note(std::string text) { return {LineKind::note, std::move(text)}; }

// The key candidates of a save, in order: the typed key, the running key
// for the endpoint it was chosen for, then the key file's (one without a
// provider counts for the running address).
std::vector<KeyCandidate> key_candidates(const CoreState& core, const std::string& typed_key,
                                         const std::string& address) {
  const ProviderCfg& running = core.config.provider;
  std::vector<KeyCandidate> out;
  if (!typed_key.empty()) out.push_back({typed_key, provider::endpoint_label(address)});
  // A running key without a recorded owner is left out, since nothing tells which endpoint it
  // belongs to.
  if (running.key_owner) out.push_back({running.api_key, *running.key_owner});
  const std::string running_label = provider::endpoint_label(running.base_url);
  // The loop takes each key by move from the temporary list, which lives until the loop ends.
  for (auto& saved : load_saved_keys(core.data_dir))
    out.push_back({std::move(saved.key), saved.provider.value_or(running_label)});
  return out;
}

// The steps of a save that can fail, after the address and model are known.
struct Built {
  provider::Provider provider;
  KeyChoice choice;
};

// `typed_key_stored` is an out parameter because a failed result cannot carry it: the typed key
// may already be stored when a later step fails, and the user is told so.
Result<Built> store_and_build(const CoreState& core, const SettingsRequest& request, const SaveContext& context,
                              const std::string& address, const std::string& model, bool& typed_key_stored) {
  const config::Env& env = context.env ? *context.env : config::process_env();
  // An absent key and a blank one are treated alike: nothing is stored and the other candidates
  // decide.
  const std::string typed_key = trimmed(request.api_key.value_or(""));
  const std::string effort = trimmed(request.effort);

  // A plain key in the file moves to the key store first, so that the typed
  // key stored next wins for the same endpoint. One without an address of
  // its own is kept for the address being saved.
  if (auto plain = plain_key_in_file(context.config_file))
    TRY_VOID(save_keys(core.data_dir, plain->key, plain->base_url.empty() ? address : plain->base_url));
  if (!typed_key.empty()) {
    TRY_VOID(save_keys(core.data_dir, typed_key, address));
    typed_key_stored = true;
  }

  // `api_key` is dropped from the section only now, once the key store has it. Had storing failed,
  // the function would have returned above with the file's key intact.
  ConfigEdit edit{"provider", {{"base_url", address}, {"model", model}}, {"api_key"}};
  if (effort.empty()) {
    // A blank effort removes the entry, so no earlier value lingers in the file.
    edit.remove.emplace_back("reasoning_effort");
  } else {
    edit.set.emplace_back("reasoning_effort", effort);
  }
  TRY_VOID(edit_config_file(context.config_file, edit));

  // `env_key` stays a named local because the view passed to `pick_saved_key` points into it.
  const auto env_key = env.get("TARNWICK_API_KEY");
  KeyChoice choice = pick_saved_key(address, env_key ? std::optional<std::string_view>(*env_key) : std::nullopt,
                                    key_candidates(core, typed_key, address));
  // Starting from a clone carries over the provider settings this page does not edit. The core is
  // const here, so its running configuration stays as it is.
  ProviderCfg cfg = provider::clone_provider_cfg(core.config.provider);
  cfg.base_url = address;
  cfg.model = model;
  cfg.reasoning_effort = effort.empty() ? std::nullopt : std::optional<std::string>(effort);
  cfg.api_key = choice.key;
  // Both origins travel with the key. `key_owner` is what `key_candidates` later reads to tell
  // which endpoint a running key was chosen for.
  cfg.key_owner = choice.key_origin;
  cfg.saved_key_owner = choice.other_key_origin;
  auto handle = provider::from_config(without_trailing_slashes(address), cfg);
  if (!handle) return fail(std::move(handle.error()));
  return Built{std::move(*handle), std::move(choice)};
}

}  // namespace

PromptOutcome save_prompt(CoreState& core, const std::filesystem::path& config_file, std::string_view text,
                          bool replace) {
  // White space alone counts as empty and therefore clears both prompts, whatever `replace` says.
  const std::string prompt = trimmed(text);
  std::optional<std::string> system_prompt, extra_prompt;
  // One prompt at most survives: setting either entry removes the other. Text "x" with `replace`
  // false sets `extra_prompt` to "x" and deletes `system_prompt`.
  ConfigEdit edit{"agent", {}, {}};
  if (prompt.empty()) {
    edit.remove = {"system_prompt", "extra_prompt"};
  } else if (replace) {
    system_prompt = prompt;
    edit.set.emplace_back("system_prompt", prompt);
    edit.remove = {"extra_prompt"};
  } else {
    extra_prompt = prompt;
    edit.set.emplace_back("extra_prompt", prompt);
    edit.remove = {"system_prompt"};
  }
  if (auto r = edit_config_file(config_file, edit); !r)
    return {note(fmt::format("System prompt not saved: {}", r.error().one_line())), std::nullopt};
  {
    // Both values change under one lock, so a reader holding it cannot see the new one beside the
    // old other. The slow file write is done before the lock is taken.
    std::unique_lock lk(core.system_prompt_mu);
    core.system_prompt_override = std::move(system_prompt);
    core.extra_prompt = std::move(extra_prompt);
  }
  const std::string_view line = prompt.empty() ? kPromptCleared : replace ? kPromptReplaces : kPromptAdded;
  return {note(std::string(line)), SavedPrompt{prompt, replace}};
}

TemperatureOutcome save_temperature(CoreState& core, const std::filesystem::path& config_file,
                                    std::optional<double> value) {
  ConfigEdit edit{"provider", {}, {}};
  if (value) {
    // Rounding to two decimals hides float noise in the file: 0.7 widened from a float is about
    // 0.69999999, times 100 rounds to 70, and 0.7 is written.
    edit.set.emplace_back("temperature", std::round(*value * 100.0) / 100.0);
  } else {
    edit.remove = {"temperature"};
  }
  if (auto r = edit_config_file(config_file, edit); !r)
    return {note(fmt::format("Temperature not saved: {}", r.error().one_line())), false};
  // Reached only after the file was written, so a failed save does not alter the live temperature.
  apply_temperature(*core.provider, value ? std::optional<float>(static_cast<float>(*value)) : std::nullopt);
  if (!value) return {note("Temperature: the model's default (none sent)."), true};
  return {note(fmt::format("Temperature set to {:.1f}. It applies from the next message.", *value)), true};
}

void apply_temperature(provider::ProviderSlot& slot, std::optional<float> value) {
  slot.with([&](provider::Provider& p) {
    p.temperature = value;
    // The flag is cleared with each change, so that a rejection recorded for the previous value
    // does not carry over to the new one. The pointer may be null.
    if (p.temperature_rejected) p.temperature_rejected->store(false);
  });
}

SettingsOutcome save_settings(const std::shared_ptr<CoreState>& core, const SettingsRequest& request,
                              const SaveContext& context, CheckPoster post_check) {
  const config::Env& env = context.env ? *context.env : config::process_env();
  SettingsOutcome out;
  const conncheck::CheckedUrl checked = conncheck::check_base_url(request.address);
  if (checked.note) out.lines.push_back(note(*checked.note));
  const std::string address = trimmed(checked.address);
  std::string model = trimmed(request.model);
  // The model name is adapted only for this gateway; at other addresses it is saved as typed,
  // apart from trimming.
  if (provider::is_vesk_gateway(address, env)) {
    if (auto base = model_base_name(model)) {
      out.lines.push_back(
          note(fmt::format("Vesk Code calls this model `{}` (not `{}`): saved as `{}`.", *base, model, *base)));
      // Assigned after the note is made, because the note quotes the typed name too.
      model = *base;
    }
  }
  bool typed_key_stored = false;
  // A blank address or model fails before `store_and_build` runs, so neither the key store nor the
  // file is touched.
  auto built = address.empty() || model.empty()
                   ? fail("the provider address and the model are both needed")
                   : store_and_build(*core, request, context, address, model, typed_key_stored);
  if (!built) {
    std::string line = fmt::format("Settings not saved: {}", built.error().one_line());
    // This half-way state is reported because the typed key stays stored although the settings do
    // not.
    if (typed_key_stored)
      line += fmt::format(". The API key you typed is kept for {}.", provider::endpoint_label(address));
    out.lines.push_back(note(std::move(line)));
    return out;
  }
  const bool has_key = !built->choice.key.empty();
  // A missing key is shown as an error but does not undo the save; the connection check below
  // starts all the same.
  if (!has_key)
    out.lines.push_back({LineKind::error, missing_key_message(address, built->choice.other_key_origin)});
  // The provider is moved away here, so after this line only `built->choice` may still be read.
  out.check = spawn_check_connection(core, std::move(built->provider), std::string(without_trailing_slashes(address)),
                                     model, std::move(post_check), context.check);
  out.fields = SettingsFields{address, model, request.effort, has_key};
  out.lines.push_back(note(fmt::format("Settings saved to {}. The new model is used from the next message; a few "
                                       "options (small model, limits) apply after a restart. Checking the connection…",
                                       context.config_file.string())));
  return out;
}

}  // namespace tarnwick::gui::settings
