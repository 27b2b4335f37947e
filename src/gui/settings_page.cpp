/*
 * Turns the settings messages into calls of the `settings` functions and copies their outcomes
 * into the window's state. The saves run to their end here, and their lines are shown whether or
 * not they succeeded, while the settings record changes only when the outcome says something was
 * saved. Slower work hands its result back as a task posted to the window, which then changes the
 * state.
 */
#include "gui/settings_page.h"

#include "gui/connection_check.h"

namespace tarnwick::gui::settings_page {

namespace {

void add_line(GuiState& state, const ChatLine& line) { state::append_line(state, line.kind, line.text); }

bool save_prompt(GuiState& state, const msg::SavePrompt& m) {
  auto out = settings::save_prompt(*state.core, state.setup.config_file, m.text, m.replace);
  add_line(state, out.line);
  if (out.saved) {
    state.settings.system_prompt = std::move(out.saved->text);
    state.settings.prompt_replaces = out.saved->replaces;
  }
  return true;
}

bool save_temperature(GuiState& state, const msg::SaveTemperature& m) {
  const auto value = m.value ? std::optional<double>(*m.value) : std::nullopt;
  auto out = settings::save_temperature(*state.core, state.setup.config_file, value);
  add_line(state, out.line);
  // The record keeps the message's own value, not the `double` made from it for the file.
  if (out.saved) state.settings.temperature = m.value;
  return true;
}

GuiTask set_models_error(std::string text) {
  return [text = std::move(text)](GuiState& s) {
    // Copied, not moved: the lambda is not mutable, so its captured text is const.
    s.settings.models_error = text;
    ++s.settings.models_error_seq;
    return true;
  };
}

}  // namespace

settings::SaveContext save_context(const GuiState& state) {
  return {state.setup.config_file, state.setup.env, state.setup.check};
}

settings::CheckPoster check_poster(const GuiState& state) {
  // The poster holds its own copy of the task channel and no reference to `state`, because the
  // check reports after this call has returned.
  return [tasks = state.ports.tasks](settings::CheckResult r) { tasks.post(state::post_line(r.ok, std::move(r.text))); };
}

void apply_saved(GuiState& state, const std::vector<ChatLine>& lines,
                 const std::optional<settings::SettingsFields>& fields) {
  for (const auto& line : lines) add_line(state, line);
  if (!fields) return;
  SettingsView& view = state.settings;
  view.base_url = fields->base_url;
  view.model = fields->model;
  view.reasoning_effort = fields->reasoning_effort;
  view.has_key = fields->has_key;
  view.needs_setup = false;
}

bool save_settings(GuiState& state, const std::string& base_url, const std::string& model,
                   const std::optional<std::string>& api_key, const std::string& reasoning_effort) {
  auto out = settings::save_settings(state.core, {base_url, model, api_key, reasoning_effort}, save_context(state),
                                     check_poster(state));
  apply_saved(state, out.lines, out.fields);
  return true;
}

bool handle_prompt_msg(GuiState& state, const PageMsg& message) {
  if (const auto* m = std::get_if<msg::SavePrompt>(&message)) return save_prompt(state, *m);
  if (const auto* m = std::get_if<msg::SaveTemperature>(&message)) return save_temperature(state, *m);
  // False means that the message was neither of the two and nothing was changed.
  return false;
}

void fetch_models(GuiState& state, const msg::ListModels& message) {
  // The target is worked out before the task starts, so the task needs nothing from the window's
  // state.
  auto target = settings::models_target(*state.core, message.base_url, message.api_key, state.settings.base_url);
  settings::spawn_fetch_models(state.core, std::move(target),
                               [tasks = state.ports.tasks](std::string text) { tasks.post(set_models_error(std::move(text))); });
}

}  // namespace tarnwick::gui::settings_page
