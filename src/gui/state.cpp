/*
 * Builds the window's view state from the core's configuration and holds the small edits that keep
 * its fields consistent with each other. The transcript helpers merge streamed text and set lines
 * aside when a chat leaves the screen; the approval helpers promote the next queued request and
 * then recompute the open flag. The panel functions keep address, error, loading and visibility in
 * step, and a separate parser turns the preview page's JSON replies into a checked record. The
 * state functions take no lock, as they rely on running on the event-loop thread.
 */
#include "gui/state.h"

#include <algorithm>

#include "core/config.h"
#include "gui/account.h"
#include "util/json.h"
#include "util/utf8.h"

namespace tarnwick::gui {

std::string_view line_letter(LineKind kind) {
  switch (kind) {
    case LineKind::user: return "u";
    case LineKind::assistant: return "a";
    case LineKind::reasoning: return "t";
    case LineKind::tool: return "w";
    case LineKind::note: return "s";
    case LineKind::error: return "x";
  }
  // Reached only for a value outside the enum, which is then shown like a note. The switch has no
  // default, so compilers that warn about unhandled enumerators can point out a new kind.
  return "s";
}

GuiState new_gui_state(std::shared_ptr<CoreState> core, db::Db db, GuiPorts ports) {
  GuiState s;
  const Config& cfg = core->config;
  s.approval_secs = cfg.permissions.approval_timeout_secs;
  s.places = cfg.agent.max_subagents;
  // 0 unless both settings are on; otherwise at least 200 ms, so a configured 50 becomes 200 and
  // 600 stays 600.
  s.ghost_pause_ms =
      cfg.decision.enabled && cfg.decision.while_typing ? std::max<std::uint64_t>(cfg.decision.typing_pause_ms, 200) : 0;
  s.perm_mode = server::permission_mode(*core);
  s.browser.home = cfg.browser.home_url;
  s.signup_url = vesk_site::signup_url().value_or("");
  s.setup.config_file = subagent::config_file_path();
  s.setup.account_file = account::account_file_path(core->data_dir);
  // Moved only after the last read through `core`, which is null from here on. `cfg` stays valid
  // because the object lives on in `s.core`.
  s.core = std::move(core);
  s.db = std::move(db);
  s.ports = std::move(ports);
  return s;
}

namespace state {

void append_line(GuiState& state, LineKind kind, std::string text) {
  // Streamed pieces such as "Hel" and "lo" become one line "Hello". A note arriving between them
  // ends the merge, and the later piece starts a new line.
  const bool merges = kind == LineKind::assistant || kind == LineKind::reasoning;
  if (merges && !state.lines.empty() && state.lines.back().kind == kind) {
    state.lines.back().text += text;
    return;
  }
  state.lines.push_back({kind, std::move(text)});
}

GuiTask post_line(bool ok, std::string text) {
  // The line lands in whatever transcript is on screen when the task runs, not when it was made.
  return [ok, text = std::move(text)](GuiState& state) {
    append_line(state, ok ? LineKind::note : LineKind::error, text);
    return true;
  };
}

bool is_current_chat(const GuiState& state, std::string_view id) {
  return state.current_chat && *state.current_chat == id;
}

void stash_transcript(GuiState& state) {
  // The lines on screen are emptied in every case. The stash is keyed by `current_chat`, so
  // changing that first would file them under the wrong chat.
  std::vector<ChatLine> taken = std::exchange(state.lines, {});
  if (state.current_chat && state.running.count(*state.current_chat) != 0)
    state.stash.insert_or_assign(*state.current_chat, std::move(taken));
}

void drop_chat_approvals(GuiState& state, std::string_view chat) {
  // The queue is cleared first, so the request promoted below cannot belong to the same chat. With
  // A1 shown and A2, B1 queued, dropping chat A removes A2 and then shows B1.
  std::erase_if(state.approval_queue, [&](const ApprovalView& a) { return a.chat == chat; });
  if (state.approval && state.approval->chat == chat) {
    state.approval.reset();
    if (!state.approval_queue.empty()) {
      state.approval = std::move(state.approval_queue.front());
      state.approval_queue.erase(state.approval_queue.begin());
    }
  }
  state.approval_open = state.approval.has_value();
}

bool remove_approval(GuiState& state, std::string_view id) {
  bool found = false;
  if (state.approval && state.approval->id == id) {
    found = true;
    state.approval.reset();
    if (!state.approval_queue.empty()) {
      state.approval = std::move(state.approval_queue.front());
      state.approval_queue.erase(state.approval_queue.begin());
    }
  }
  // The erase stands left of `||` so that it runs even when the shown request already matched.
  found = std::erase_if(state.approval_queue, [&](const ApprovalView& a) { return a.id == id; }) > 0 || found;
  state.approval_open = state.approval.has_value();
  return found;
}

std::string truncate_chars(std::string_view text, std::size_t n) { return util::utf8::cut(text, n, "…"); }

// A navigation started here overrides an earlier hide by the user. The title stays until the page
// reports a new one.
void begin_panel_navigation(GuiState& state, std::string url) {
  auto& b = state.browser;
  b.url = std::move(url);
  b.error.reset();
  b.loading = true;
  b.visible = true;
  b.hidden_by_user = false;
}

// Hides the panel but leaves the address and the user's own hide choice as they were.
void set_panel_error(GuiState& state, std::string text) {
  auto& b = state.browser;
  b.error = std::move(text);
  b.loading = false;
  b.visible = false;
}

void apply_panel_event(GuiState& state, const PanelEvent& event) {
  auto& b = state.browser;
  if (const auto* u = std::get_if<panel_event::Url>(&event)) {
    // A blank page changes nothing, so an error on display is not wiped by it.
    if (u->url == "about:blank") return;
    b.url = u->url;
    b.error.reset();
    // The address is still recorded while the user keeps the panel hidden; it just does not
    // reappear.
    if (!b.hidden_by_user) b.visible = true;
  } else if (const auto* t = std::get_if<panel_event::Title>(&event)) {
    b.title = t->title;
  } else if (const auto* l = std::get_if<panel_event::Loading>(&event)) {
    b.loading = l->on;
  } else if (const auto* x = std::get_if<panel_event::Blocked>(&event)) {
    set_panel_error(state, x->text);
  }
}

}  // namespace state

namespace dispatch {

// Needs an object with an unsigned `wvk` and a boolean `ok`; anything else gives none. For
// example, {"wvk":7,"ok":true,"result":42} gives id 7 and text "42".
std::optional<ActionReply> parse_action_reply(std::string_view text) {
  auto parsed = util::json::parse(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto id = util::json::uint_opt(*parsed, "wvk");
  const json* ok = util::json::member(*parsed, "ok");
  if (!id || ok == nullptr || !ok->is_boolean()) return std::nullopt;
  ActionReply reply{*id, ok->get<bool>(), {}};
  if (reply.ok) {
    const json* result = util::json::member(*parsed, "result");
    // A missing result reads the same as an explicit JSON null. String results are taken without
    // their quotes, other values as JSON text.
    if (result == nullptr)
      reply.text = "null";
    else
      reply.text = result->is_string() ? result->get<std::string>() : util::json::dump(*result);
  } else {
    // A refusal always carries some text, even when the page sent no error string.
    reply.text = util::json::str_opt(*parsed, "error").value_or("the page rejected the action");
  }
  return reply;
}

}  // namespace dispatch
}  // namespace tarnwick::gui
