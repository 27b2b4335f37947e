/*
 * Turns one queued item from the page or the preview panel into changes of the view state.
 * handle_page_msg hands panel events to the bridge and visits page messages: a type with an
 * overload in Arms runs there, and the others go through delegated to the part of the window that
 * owns them. The bool an arm returns passes unchanged to the caller. Slow work, such as answering
 * an approval, exporting or stopping a run, leaves the calling thread with copies of what it
 * needs. Answers and exports come back as closures posted to the loop, while a stop without a run
 * reports through a core event.
 */
#include "gui/dispatch.h"

#include <algorithm>

#include <fmt/format.h>

#include "agents/subagent.h"
#include "core/core_log.h"
#include "core/usage.h"
#include "engine/approvals.h"
#include "engine/frontend_calls.h"
#include "engine/run.h"
#include "gui/account_page.h"
#include "gui/actions.h"
#include "gui/attachments.h"
#include "gui/bridge.h"
#include "gui/chats.h"
#include "gui/composer.h"
#include "gui/payload.h"
#include "gui/read_ahead.h"
#include "gui/settings_page.h"
#include "gui/terminal.h"
#include "gui/window.h"
#include "platform/process.h"
#include "tools/process.h"
#include "frontend/command_bodies.h"
#include "util/blocking_pool.h"
#include "util/task.h"
#include "engine/http_api.h"
#include "util/utf8.h"

namespace tarnwick::gui {

void start_run_task(const std::shared_ptr<CoreState>& core, const std::string& chat, const std::string& prompt) {
  server::run::start_run(core, chat, prompt);
}

// The log line is written before the box is asked for, so the error is on record whatever happens
// to the window. With a null window the log is the only report.
void log_error(WindowOps* window, std::string_view what, std::string_view error) {
  corelog::log(fmt::format("[gui] {}: {}", what, error));
  if (window != nullptr) window->error_box(std::string(what), std::string(error));
}

namespace app {

// Sets the exit flag at once when nothing is working, or when there is no window to ask through.
// Otherwise the flag changes only on a yes, and a no leaves the loop running.
void confirm_close(GuiState& state, LoopControl& control) {
  // Three sources count as work: the view's busy flag, a run in any chat, and a sub-agent that is
  // queued or working. A single queued agent with no run in progress is therefore enough to bring
  // up the question.
  const bool working = state.busy || !state.running.empty() ||
                       std::any_of(state.agents.begin(), state.agents.end(),
                                   [](const AgentRow& a) { return dispatch::is_agent_active(a.state); });
  if (!working || state.ports.window == nullptr) {
    control.exit = true;
    return;
  }
  // The loop owns `control` for as long as it runs, so the answer may set it.
  state.ports.window->ask_yes_no("Vesk Code", "An agent is still working. Close anyway? Its run will stop.",
                                 [&control](bool yes) {
                                   if (yes) control.exit = true;
                                 });
}

}  // namespace app

namespace dispatch {

namespace {

void note(GuiState& state, std::string text) { state::append_line(state, LineKind::note, std::move(text)); }

// The switch has no default label, so a compiler can warn when a mode is added without a line
// here. The default mode breaks out to the last return, which also catches a value outside the
// enumeration.
std::string_view mode_line(PermissionMode mode) {
  switch (mode) {
    case PermissionMode::manual: return "mode: manual — every tool call waits for your approval";
    case PermissionMode::turbo: return "mode: turbo — full access, no prompts; I'll keep working on my own";
    case PermissionMode::default_mode: break;
  }
  return "mode: default — reads run, writes and commands ask first";
}


// The page sends a signed id while the list is searched by an unsigned one. A negative id is
// turned away before the cast, since -1 would become 18446744073709551615. Callers must be ready
// for null.
const Ad* find_ad(const GuiState& state, std::int64_t id) {
  return id < 0 ? nullptr : vesk_site::find_ad(state.ads, static_cast<std::uint64_t>(id));
}

// Serves both Ready and Resync. The record of the sent transcript is dropped and the ad and model
// payloads are rebuilt from the state, so a page that has lost its content does not depend on
// earlier pushes.
bool resync(GuiState& state) {
  window::forget_sent_transcript(state);
  state.pushed.ads = payload::ads_json(state.ads);
  state.pushed.models = payload::site_models_json(state.site_models);
  return true;
}

// Asking for the chat that is already open changes nothing, so a pending question survives. For
// another chat the question is cleared first, because it belongs to the chat being left.
bool load(GuiState& state, const std::string& id) {
  if (state::is_current_chat(state, id)) return true;
  state.question.reset();
  chats::load_chat(state, id);
  chats::reload_chat_list(state);
  return true;
}

// The click is reported only after the link was opened. An unknown ad or a failed open ends
// earlier, and the latter leaves just a log line.
bool ad_click(GuiState& state, std::int64_t id) {
  const Ad* ad = find_ad(state, id);
  if (ad == nullptr) return false;
  if (auto opened = open_link(ad->link, state.program_path); !opened) {
    corelog::log(fmt::format("[gui] ad link: {}", opened.error().one_line()));
    return false;
  }
  account_page::report_ad(state, ad->id, "click");
  return false;
}

// Accepts only ids in the website's list, so the page cannot set an arbitrary model by this route.
// Picking the model in use saves nothing. Otherwise the base URL and reasoning effort are passed
// back as they stand, with no API key supplied.
bool pick_model(GuiState& state, const std::string& id) {
  const SiteModel* listed = find_listed_model(state.site_models, id);
  if (listed == nullptr) {
    corelog::log("[gui] pick_model: not a listed model, ignored");
    return false;
  }
  if (listed->id == state.settings.model) return false;
  settings_page::save_settings(state, state.settings.base_url, listed->id, std::nullopt, state.settings.reasoning_effort);
  return true;
}

// The core's answer waits on the shared connection (an "always" stores the
// answer), so it is asked on the blocking pool; the view settles when it
// comes back.
bool answer_approval(GuiState& state, const std::string& id, bool allow, bool always) {
  (void)util::run_blocking([core = state.core, id, allow, always, tasks = state.ports.tasks] {
    // This part runs off the loop's thread, so it works on captured copies and does not touch the
    // view state. The closure posted below gets the state from the loop and does the view's share
    // there.
    const bool found = server::frontend::answer_approval(*core, id, allow, always);
    tasks.post([id, found](GuiState& s) {
      settle_approval_view(s, id, found);
      return true;
    });
  });
  // Nothing in the view has changed yet; the posted closure returns true once the approval is
  // settled.
  return false;
}

// A note is added on each call, even when the mode was already set: choosing turbo twice leaves
// two lines.
bool set_mode(GuiState& state, PermissionMode mode) {
  switch_permission_mode(state, mode);
  note(state, std::string(mode_line(mode)));
  return true;
}

// The note appears before the stop is attempted, so the user sees a response at once. It is
// skipped when the last line already says so: two presses in a row give one line, but a line
// arriving between them allows a second.
bool stop(GuiState& state) {
  if (!state.current_chat) return false;
  if (state.lines.empty() || state.lines.back().text != "Stopping…") note(state, "Stopping…");
  const std::string& chat = *state.current_chat;
  // The open chat can be a sub-agent's own, in which case its id matches an agent row. Only a
  // queued or working agent is stopped through the registry; a finished one falls through to the
  // ordinary stop, as does a missing registry.
  const bool sub_agent = std::any_of(state.agents.begin(), state.agents.end(), [&](const AgentRow& a) {
    return a.id == chat && is_agent_active(a.state);
  });
  if (sub_agent && state.core->subagents && state.core->subagents->registry) {
    subagent::stop_agent(*state.core->subagents->registry, chat);
    return true;
  }
  stop_task(state.core, chat, state.timings);
  return true;
}

// Stops an agent by its id whichever chat is open, and does nothing when there is no registry.
void agent_stop(GuiState& state, const std::string& id) {
  if (state.core->subagents && state.core->subagents->registry)
    (void)subagent::stop_agent(*state.core->subagents->registry, id);
}

// The export writes inside the chat's workspace and reads the shared
// connection: it runs on the blocking pool and reports as a line.
bool export_chat(GuiState& state) {
  if (!state.current_chat) return false;
  (void)util::run_blocking([core = state.core, chat = *state.current_chat, tasks = state.ports.tasks] {
    // Success and failure both end as a posted line, so the user hears of either outcome.
    auto path = commands::export_transcript(*core, chat, std::nullopt);
    tasks.post(path ? state::post_line(true, fmt::format("Chat exported to {}", path->string()))
                    : state::post_line(false, fmt::format("Export failed: {}", path.error().one_line())));
  });
  return false;
}

// Uses the day range last stored by the LoadUsage arm, so a price change refreshes the same period
// the user was looking at.
void queue_usage(GuiState& state) {
  state.pushed.usage = util::json::dump(usage::usage_panel_json(state.db, state.usage_days, db::now_ms()));
}

// The figures are rebuilt even when saving failed, so the panel shows what the database gives
// beside the error line.
bool set_price(GuiState& state, const msg::SetPrice& m) {
  if (auto saved = usage::set_price(state.db, m.model, usage::Price{m.input, m.cached, m.output}); !saved)
    state::append_line(state, LineKind::error, fmt::format("saving the price failed: {}", saved.error().one_line()));
  queue_usage(state);
  return true;
}

// Refused while the view is busy or the open chat has a run, since a run could still be adding to
// the transcript being cut back. A run listed only for another chat does not block it. With no
// open chat an empty id is passed on.
bool rewind(GuiState& state, const msg::Rewind& m) {
  if (state.busy || (state.current_chat && state.running.count(*state.current_chat) != 0)) {
    note(state, "Stop the run first, then rewind.");
    return true;
  }
  actions::start_rewind(state, state.current_chat.value_or(""), m.text, m.skip);
  return false;
}

// One arm per message type, in the union's order.
struct Arms {
  // Both members refer to the arguments of handle_page_msg, so an Arms object must not outlive
  // that call. Only the Close arm uses the loop control.
  GuiState& s;
  LoopControl& control;

  bool operator()(const msg::Send& m) { return send(s, m.text); }
  bool operator()(const msg::New&) {
    new_chat(s, payload::current_project(s));
    return true;
  }
  bool operator()(const msg::Load& m) { return load(s, m.id); }
  bool operator()(const msg::Ready&) { return resync(s); }
  bool operator()(const msg::AccountLogin& m) { return account_page::handle_account_msg(s, m); }
  bool operator()(const msg::AccountOwnApi& m) { return account_page::handle_account_msg(s, m); }
  bool operator()(const msg::AccountLogout& m) { return account_page::handle_account_msg(s, m); }
  bool operator()(const msg::AdView& m) {
    if (const Ad* ad = find_ad(s, m.id)) account_page::report_ad(s, ad->id, "view");
    return false;
  }
  bool operator()(const msg::AdClick& m) { return ad_click(s, m.id); }
  bool operator()(const msg::OpenSignup&) { return account_page::open_signup(s); }
  bool operator()(const msg::PickModel& m) { return pick_model(s, m.id); }
  bool operator()(const msg::Resync&) { return resync(s); }
  bool operator()(const msg::Min&) {
    if (s.ports.window != nullptr) s.ports.window->minimize();
    return false;
  }
  bool operator()(const msg::Max&) {
    if (s.ports.window != nullptr) s.ports.window->toggle_maximize();
    return false;
  }
  bool operator()(const msg::Close&) {
    app::confirm_close(s, control);
    return false;
  }
  bool operator()(const msg::Approve& m) { return answer_approval(s, m.id, true, m.always); }
  // A denial is sent with always set to false, so it answers this one request and is not stored as
  // a standing answer.
  bool operator()(const msg::Deny& m) { return answer_approval(s, m.id, false, false); }
  bool operator()(const msg::Mode& m) { return set_mode(s, m.mode); }
  bool operator()(const msg::PageError& m) {
    corelog::log(fmt::format("[gui] page error: {}", m.msg));
    return false;
  }
  bool operator()(const msg::Stop&) { return stop(s); }
  bool operator()(const msg::AgentStop& m) {
    agent_stop(s, m.id);
    return false;
  }
  bool operator()(const msg::SaveSettings& m) {
    settings_page::save_settings(s, m.base_url, m.model, m.api_key, m.reasoning_effort);
    return true;
  }
  bool operator()(const msg::ListModels& m) {
    settings_page::fetch_models(s, m);
    return false;
  }
  bool operator()(const msg::Export&) { return export_chat(s); }
  bool operator()(const msg::LoadChanges&) {
    actions::load_changes(s);
    return false;
  }
  bool operator()(const msg::LoadUsage& m) {
    // The range must be stored before queue_usage runs, which reads it from the state.
    s.usage_days = m.days;
    queue_usage(s);
    return true;
  }
  bool operator()(const msg::SetPrice& m) { return set_price(s, m); }
  bool operator()(const msg::NewBranch& m) { return new_branch(s, m.name); }
  bool operator()(const msg::Rewind& m) { return rewind(s, m); }
  bool operator()(const msg::FindFiles& m) { return find_files(s, m.query); }
  bool operator()(const msg::ReviewComments& m) { return review_comments(s, m.comments); }
  bool operator()(const msg::OpenInEditor& m) { return open_in_editor(s, m.editor); }
  bool operator()(const msg::NewInProject& m) {
    new_chat(s, m.project);
    return true;
  }
  bool operator()(const msg::AddProject& m) { return chats::add_project(s, m.path); }
  bool operator()(const msg::RemoveProject& m) {
    chats::remove_one_project(s, m.id);
    return true;
  }
  bool operator()(const msg::RemoveProjects& m) {
    chats::remove_projects(s, m.ids);
    return true;
  }
  bool operator()(const msg::Pin& m) {
    chats::pin_chat(s, m.id, m.on);
    return true;
  }
  bool operator()(const msg::Archive& m) {
    chats::archive_chat(s, m.id, m.on);
    return true;
  }
  bool operator()(const msg::Rename& m) {
    chats::rename_chat(s, m.id, m.title);
    return true;
  }
  bool operator()(const msg::Move& m) {
    chats::move_chat(s, m.id, m.project);
    return true;
  }
  bool operator()(const msg::Delete& m) {
    chats::delete_chat(s, m.id);
    return true;
  }
  bool operator()(const msg::AdoptUnfiled& m) {
    chats::adopt_unfiled(s, m.project);
    return true;
  }
};

// Messages whose arms belong to the parts of the window built on their own:
// the preview panel, the prompt and temperature settings, read-ahead,
// attachments and the terminal panel.
template <class T, class... Ts>
inline constexpr bool is_one_of = (std::is_same_v<T, Ts> || ...);

// The type is used only to choose the handler at compile time; the handler receives the whole
// message. The assertion depends on T, so it fires only for a type that has neither an overload in
// Arms nor an entry in these lists. Adding a message type without handling it thus stops the
// build.
template <class T>
bool delegated(GuiState& s, const PageMsg& m) {
  if constexpr (is_one_of<T, msg::Browse, msg::NavBack, msg::NavFwd, msg::NavReload, msg::PanelRect,
                          msg::PanelVisible, msg::OpenDevServer>)
    return bridge::handle_panel_msg(s, m);
  else if constexpr (is_one_of<T, msg::SavePrompt, msg::SaveTemperature>)
    return settings_page::handle_prompt_msg(s, m);
  else if constexpr (is_one_of<T, msg::Ghost, msg::GhostKind>)
    return read_ahead::handle_ghost_msg(s, m);
  else if constexpr (is_one_of<T, msg::PickFiles, msg::SaveAttachment>)
    return attach::handle_attachment_msg(s, m);
  else if constexpr (is_one_of<T, msg::TermOpen, msg::TermRun, msg::TermStop, msg::TermClear>)
    return terminal::handle_terminal_msg(s, m);
  else
    static_assert(sizeof(T) == 0, "every page message has an arm");
}

}  // namespace

// Panel events are taken out first, because std::get throws when the item does not hold a page
// message.
bool handle_page_msg(GuiState& state, const GuiEvent& item, LoopControl& control) {
  if (const auto* event = std::get_if<PanelEvent>(&item)) return bridge::handle_panel_event(state, *event);
  const PageMsg& m = std::get<PageMsg>(item);
  Arms arms{state, control};
  return std::visit(
      [&](const auto& v) -> bool {
        using T = std::decay_t<decltype(v)>;
        // An overload in Arms takes precedence: a type that is also listed in delegated would
        // never get there.
        if constexpr (std::is_invocable_v<Arms&, const T&>)
          return arms(v);
        else
          return delegated<T>(state, m);
      },
      m);
}

// The stop may have to retry, so it runs as its own task with copies of its arguments, and the
// caller returns without waiting.
void stop_task(const std::shared_ptr<CoreState>& core, const std::string& chat, const GuiTimings& timings) {
  util::spawn_task("gui-stop", [core, chat, timings] {
    if (chats::stop_run_with_retry(*core, chat, timings)) return;  // the run reports its own end
    corelog::log(fmt::format("[gui] stop: no run found for {}", chat));
    // With no run found, no run will report its end. This event stands in for that report, so
    // listeners still learn that the chat has stopped.
    server::emit(*core, ev::RunFinished{chat, false, std::string("Stopped.")});
  });
}

// Accepts only an address that starts with lowercase https, holds no double quote and has no
// whitespace, including the non-ASCII kinds. Success means the opener was started, not that a page
// was shown.
Result<void> open_link(std::string_view address, const std::optional<std::string>& program_path) {
  bool clean = address.starts_with("https://") && address.find('"') == std::string_view::npos;
  // Steps by whole code points, so bytes inside a multi-byte character are not tested alone: an
  // ASCII letter advances i by 1, an é by 2. The loop ends at the first whitespace.
  for (std::size_t i = 0; clean && i < address.size();) {
    const auto u = util::utf8::decode(address, i);
    if (util::utf8::is_whitespace(u.cp)) clean = false;
    i += u.len;
  }
  if (!clean) return fail("not a web link");
  platform::SpawnOptions opts;
  opts.program = "xdg-open";
  opts.args = {std::string(address)};
  // PATH is set for the child only when the caller has a program path; otherwise no override is
  // added.
  if (program_path) opts.env_set = {{"PATH", *program_path}};
  tools::process::strip_secret_env(opts);
  if (auto started = platform::start_detached(std::move(opts)); !started)
    return tl::unexpected(std::move(started.error()).context("opening the browser"));
  return {};
}

// Compares ids exactly and returns null when none matches. The pointer refers into the caller's
// vector, so it must not be kept past a change to that list.
const SiteModel* find_listed_model(const std::vector<SiteModel>& models, std::string_view id) {
  auto it = std::find_if(models.begin(), models.end(), [&](const SiteModel& m) { return m.id == id; });
  return it == models.end() ? nullptr : &*it;
}

// Without a panel both flags become false, so the back and forward state of an earlier panel does
// not linger.
void refresh_history_flags(GuiState& state) {
  PanelView* panel = state.ports.panel;
  state.browser.can_back = panel != nullptr && panel->can_go_back();
  state.browser.can_forward = panel != nullptr && panel->can_go_forward();
}

// The prompt leaves the view in both cases, since an expired one can no longer be answered; found
// only decides whether the user is told.
void settle_approval_view(GuiState& state, std::string_view approval_id, bool found) {
  state::remove_approval(state, approval_id);
  if (!found) note(state, "That approval had already expired.");
}

// The core switches first because it returns the ids of the waiting prompts that the new mode
// released. Those are then removed from the view: if two are released, two prompts disappear and
// the log counts 2.
void switch_permission_mode(GuiState& state, PermissionMode mode) {
  const auto released = server::frontend::set_permission_mode(*state.core, mode);
  state.perm_mode = mode;
  for (const auto& id : released) state::remove_approval(state, id);
  corelog::log(fmt::format("[gui] permission mode -> {} ({} prompt(s) released)",
                           server::http::permission_mode_name(mode), released.size()));
}

// Matches the two state names exactly; any other text, including an empty one, counts as not
// active. Both the close question and the stop path rely on it.
bool is_agent_active(std::string_view agent_state) { return agent_state == "queued" || agent_state == "working"; }

}  // namespace dispatch
}  // namespace tarnwick::gui
