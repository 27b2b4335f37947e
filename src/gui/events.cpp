/*
 * Turns events of the core's bus into changes of the window's view. An event enters through
 * route_run_event, which may raise a desktop notice, gives agent states, questions and trace spans
 * to their own handlers, and sends the rest to the Apply visitor. Transcript events of a kept chat
 * reuse that visitor: its lines are swapped into `state.lines`, the event lands, and they are
 * swapped back. The handlers share `running`, `busy` and `steps`, which the start of work fills
 * and its end clears.
 */
#include "gui/events.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "core/core_log.h"
#include "gui/dispatch.h"
#include "util/utf8.h"

namespace tarnwick::gui::events {

namespace {

namespace utf8 = util::utf8;

// The message of a run that was stopped on request, as `stop_task` sends it. The notice, the
// closing line and the follow-up buttons compare against this exact text, so a change on one side
// makes a stop look like an error.
constexpr std::string_view kStopped = "Stopped.";

void note(GuiState& state, std::string text) { state::append_line(state, LineKind::note, std::move(text)); }

// The chat joins the working set; the busy mark follows when it is on screen.
void mark_working(GuiState& state, const std::string& chat) {
  state.running.insert(chat);
  if (state::is_current_chat(state, chat)) state.busy = true;
}

// Removes `chars` characters from the end of the assistant text, going back
// over reasoning lines and across assistant lines that become empty.
void retract(GuiState& state, std::uint64_t chars) {
  // The count is in characters, not bytes. With the lines "Hello" and " wor" and chars = 6, the
  // last line (4) is erased, 2 remain, and "Hello" is cut to "Hel".
  std::size_t i = state.lines.size();
  while (chars > 0 && i > 0) {
    --i;
    ChatLine& line = state.lines[i];
    if (line.kind == LineKind::reasoning) continue;
    if (line.kind != LineKind::assistant) return;
    const std::size_t have = utf8::count(line.text);
    if (chars < have) {
      // resize takes bytes, so the characters to keep are turned into a byte offset first; a cut
      // inside a character would leave invalid UTF-8.
      line.text.resize(utf8::byte_offset(line.text, have - static_cast<std::size_t>(chars)));
      return;
    }
    chars -= have;
    // Erasing at i moves only later lines, which were already visited, so the next --i still lands
    // on the line before. A line whose length equals `chars` goes whole as well.
    state.lines.erase(state.lines.begin() + static_cast<std::ptrdiff_t>(i));
  }
}

void show_approval(GuiState& state, const ev::ApprovalNeeded& a) {
  mark_working(state, a.session_id);
  // A lagged forwarder sends the pending approvals again: each shows once.
  const auto same = [&](const ApprovalView& v) { return v.id == a.approval_id; };
  if ((state.approval && same(*state.approval)) ||
      std::any_of(state.approval_queue.begin(), state.approval_queue.end(), same))
    return;
  ApprovalView view{a.approval_id, a.session_id, a.tool, a.detail, a.preview, std::chrono::steady_clock::now()};
  if (state.approval)
    state.approval_queue.push_back(std::move(view));
  else
    state.approval = std::move(view);
  state.approval_open = true;
}

void resolve_approval(GuiState& state, const ev::ApprovalResolved& r) {
  // Only the approval on show, in the chat on screen, earns a note, since the note goes to the
  // transcript on screen. Others are removed without a word.
  if (state.approval && state.approval->id == r.approval_id && state::is_current_chat(state, state.approval->chat)) {
    const std::string tool = state.approval->tool;
    state::remove_approval(state, r.approval_id);
    if (r.reason == "timeout") note(state, fmt::format("No answer in time — `{}` was denied.", tool));
    if (r.reason == "abort") note(state, fmt::format("Run stopped — `{}` was not run.", tool));
    return;
  }
  state::remove_approval(state, r.approval_id);
}

void finish_run(GuiState& state, const ev::RunFinished& f) {
  corelog::log(fmt::format("[gui] run finished ok={}", f.ok));
  state.running.erase(f.session_id);
  state::drop_chat_approvals(state, f.session_id);
  if (!state::is_current_chat(state, f.session_id)) {
    // Read again from the store when it is opened.
    state.stash.erase(f.session_id);
    return;
  }
  state.busy = false;
  state.scan_due = true;
  state.followups = follow_ups(state, f.ok, f.message);
  // A failure's message becomes an error line, except "Stopped.", which is a note like the message
  // of a good run. Without a message no line is added.
  if (f.message)
    state::append_line(state, f.ok || *f.message == kStopped ? LineKind::note : LineKind::error, *f.message);
}

// The visitor for std::visit: an event type of the variant without an overload here, even an empty
// one, would not compile. Question, AgentStatus and Trace are empty because route_run_event
// handles them and returns earlier.
struct Apply {
  GuiState& s;

  void operator()(const ev::AssistantDelta& e) { state::append_line(s, LineKind::assistant, e.text); }
  void operator()(const ev::ReplyRetracted& e) { retract(s, e.chars); }
  void operator()(const ev::Usage& e) { s.usage.insert_or_assign(e.session_id, e.session); }
  // Only the first piece of a reasoning block gets the mark: "Let" is appended as "✻ Let", and "
  // me" after it goes in unchanged.
  void operator()(const ev::ReasoningDelta& e) {
    if (!s.lines.empty() && s.lines.back().kind == LineKind::reasoning)
      state::append_line(s, LineKind::reasoning, e.text);
    else
      state::append_line(s, LineKind::reasoning, "✻ " + e.text);
  }
  void operator()(const ev::ToolStarted& e) {
    state::append_line(s, LineKind::tool, fmt::format("⏺ {}({})", e.tool, e.detail));
  }
  void operator()(const ev::ToolFinished& e) {
    state::append_line(s, LineKind::tool, fmt::format("  {} {}", e.ok ? "✓" : "✗", e.tool));
  }
  void operator()(const ev::DevServer& e) { s.browser.dev_server = e.url; }
  void operator()(const ev::ApprovalNeeded& e) { show_approval(s, e); }
  void operator()(const ev::ApprovalResolved& e) { resolve_approval(s, e); }
  void operator()(const ev::RunFinished& e) { finish_run(s, e); }
  void operator()(const ev::EditPreview& e) { note(s, "[edit] " + e.path); }
  void operator()(const ev::EditApplied& e) { note(s, "[edit] " + e.path); }
  void operator()(const ev::FileWritten& e) {
    note(s, "[edit] " + e.path);
    // Swapping in a kept transcript does not change which chat is current, so a write in a
    // background chat leaves a note but not the active file.
    if (state::is_current_chat(s, e.session_id)) s.active_file = ActiveFile{e.path, e.abs, "", "✓ Saved"};
  }
  void operator()(const ev::Heartbeat& e) {
    s.api = std::make_pair(e.ok, e.latency_ms);
    s.api_detail = e.detail;
  }
  void operator()(const ev::Note& e) { note(s, e.text); }
  void operator()(const ev::ModelInfo& e) { s.settings.models = e.available; }
  // The loop reloads the chat list for these; the rest show nothing.
  void operator()(const ev::SessionCreated&) {}
  void operator()(const ev::SessionLoaded&) {}
  void operator()(const ev::Stats&) {}
  void operator()(const ev::SessionList&) {}
  void operator()(const ev::Question&) {}
  void operator()(const ev::AgentStatus&) {}
  void operator()(const ev::Trace&) {}
};

// --- the loop's share -------------------------------------------------------------

void notice(GuiState& state, const ServerEvent& event) {
  WindowOps* window = state.ports.window;
  if (window == nullptr) return;
  std::string title, body;
  bool flashes = false;
  if (const auto* a = event.get<ev::ApprovalNeeded>()) {
    title = "Vesk needs your OK";
    body = fmt::format("Approve or deny: {}", a->tool);
    flashes = true;
  } else if (const auto* f = event.get<ev::RunFinished>()) {
    title = f->ok ? "Vesk finished" : f->message == kStopped ? "Vesk was stopped" : "Vesk stopped";
    body = f->message && !f->message->empty() ? state::truncate_chars(*f->message, 200) : "The run is done.";
  } else if (const auto* q = event.get<ev::Question>()) {
    title = "Vesk has a question";
    body = state::truncate_chars(q->question, 200);
    flashes = true;
  } else {
    return;
  }
  // Asked only once an event is known to deserve a notice; a user already at the window gets
  // neither notice nor flash.
  if (window->user_is_looking()) return;
  window->notify(title, body);
  if (flashes) window->flash();
}

// Agents count as chats of their own: the agent's id goes into `running`, keys `steps`, and can be
// the chat on screen.
void agent_status(GuiState& state, const ev::AgentStatus& a) {
  const bool active = dispatch::is_agent_active(a.state);
  if (active) {
    state.running.insert(a.agent_id);
  } else {
    state.running.erase(a.agent_id);
    state.steps.erase(a.agent_id);
  }
  if (state::is_current_chat(state, a.agent_id)) state.busy = active;
  const auto now = std::chrono::steady_clock::now();
  auto row = std::find_if(state.agents.begin(), state.agents.end(), [&](const AgentRow& r) { return r.id == a.agent_id; });
  if (row != state.agents.end()) {
    row->state = a.state;
    row->detail = a.detail;
    // An active state after an end counts one more round and clears the end time, while a repeated
    // end keeps the time of the first.
    if (active && row->ended) {
      ++row->rounds;
      row->ended.reset();
    } else if (!active && !row->ended) {
      row->ended = now;
    }
    return;
  }
  // At 60 rows the first inactive one in the list makes room, so the count stays at 60. When all
  // are active nothing is removed and the list grows to 61.
  if (state.agents.size() >= kAgentRows) {
    auto ended = std::find_if(state.agents.begin(), state.agents.end(),
                              [](const AgentRow& r) { return !dispatch::is_agent_active(r.state); });
    if (ended != state.agents.end()) state.agents.erase(ended);
  }
  AgentRow fresh{a.agent_id, a.parent_id, a.name, a.task, a.state, a.detail, now, std::nullopt, 0};
  if (!active) fresh.ended = now;
  state.agents.push_back(std::move(fresh));
}

void question(GuiState& state, const ev::Question& q) {
  if (!state::is_current_chat(state, q.session_id)) return;
  if (q.items.size() >= 2) {
    std::string joined;
    for (const auto& item : q.items) {
      if (!joined.empty()) joined += " · ";
      joined += item.question;
    }
    note(state, "? " + joined);
  } else {
    note(state, "? " + q.question);
  }
  if (!q.items.empty()) {
    state.question = q.items;
    return;
  }
  AskItem item;
  item.question = q.question;
  for (const auto& o : q.options) item.options.push_back(AskOption{o, ""});
  state.question = std::vector<AskItem>{std::move(item)};
}

void trace(GuiState& state, const ev::Trace& t) {
  if (t.kind == "ghost") return;
  if (t.phase == "start") {
    auto& stack = state.steps[t.session_id];
    // With 8 steps on the stack the oldest is dropped, so a ninth start leaves steps 2 to 9. The
    // later end of the dropped step then finds nothing to remove.
    if (stack.size() >= kStepDepth) stack.erase(stack.begin());
    stack.push_back(RunStep{step_label(t.kind, t.name), std::chrono::system_clock::now(), t.span_id});
    return;
  }
  auto it = state.steps.find(t.session_id);
  if (it == state.steps.end()) return;
  // Matched by span id rather than taken from the top, so spans may end in another order than they
  // began.
  std::erase_if(it->second, [&](const RunStep& s) { return s.span == t.span_id; });
  if (it->second.empty()) state.steps.erase(it);
}

// The events that belong to one chat's transcript.
bool is_chat_event(const ServerEvent& e) {
  return e.get<ev::AssistantDelta>() || e.get<ev::ReplyRetracted>() || e.get<ev::ReasoningDelta>() ||
         e.get<ev::ToolStarted>() || e.get<ev::ToolFinished>() || e.get<ev::EditPreview>() ||
         e.get<ev::EditApplied>() || e.get<ev::FileWritten>() || e.get<ev::Note>();
}

}  // namespace

void apply_run_event(GuiState& state, const ServerEvent& event) { std::visit(Apply{state}, event.value); }

void route_run_event(GuiState& state, const ServerEvent& event) {
  notice(state, event);
  if (const auto* f = event.get<ev::RunFinished>()) state.steps.erase(f->session_id);
  if (event.get<ev::SessionCreated>() || event.get<ev::SessionLoaded>()) state.chats_dirty = true;
  if (const auto* a = event.get<ev::AgentStatus>()) return agent_status(state, *a);
  if (const auto* q = event.get<ev::Question>()) return question(state, *q);
  if (const auto* t = event.get<ev::Trace>()) return trace(state, *t);

  const std::string chat(event.session_id());
  if (chat.empty() || !is_chat_event(event)) return apply_run_event(state, event);
  if (event.get<ev::AssistantDelta>() || event.get<ev::ReasoningDelta>() || event.get<ev::ToolStarted>())
    mark_working(state, chat);
  if (state::is_current_chat(state, chat)) return apply_run_event(state, event);
  auto kept = state.stash.find(chat);
  if (kept == state.stash.end()) return;
  // The kept transcript stands in for the one on screen while the event lands.
  std::swap(state.lines, kept->second);
  // The iterator `kept` must stay valid across this call: the events that get here change lines,
  // not the stash.
  apply_run_event(state, event);
  std::swap(state.lines, kept->second);
}

std::vector<std::pair<std::string, std::string>> follow_ups(const GuiState& state, bool ok,
                                                            const std::optional<std::string>& message) {
  std::vector<std::pair<std::string, std::string>> out;
  // Each pair is a button's label and the text behind it. A good run gets three buttons, and one
  // more for committing when git reports changes.
  if (ok) {
    out.emplace_back("Show the changes", "@changes");
    out.emplace_back("Review the work", "/review");
    if (state.git && state.git->changed != 0)
      out.emplace_back("Commit it", "Commit all the changes with a short, clear commit message. Do not push.");
    out.emplace_back("Explain what you did", "Explain briefly what you changed and why, and what I should check.");
    return out;
  }
  std::string prompt;
  // Walks back to the newest user line, drops its leading mark (three bytes in UTF-8) and trims
  // the rest, so "› fix it" offers "fix it" again.
  for (auto it = state.lines.rbegin(); it != state.lines.rend(); ++it) {
    if (it->kind != LineKind::user) continue;
    std::string_view text = it->text;
    if (text.starts_with("›")) text.remove_prefix(std::string_view("›").size());
    prompt = std::string(utf8::trim(text));
    break;
  }
  if (!prompt.empty()) out.emplace_back("Try again", prompt);
  // No message at all also differs from "Stopped.", so a failure without one still offers the
  // explanation.
  if (message != kStopped) out.emplace_back("Explain the error", "Explain the error above in plain words and how to fix it.");
  return out;
}

std::string step_label(std::string_view kind, std::string_view name) {
  if (kind == "model") return fmt::format("{} is working", name);
  static constexpr std::pair<std::string_view, std::string_view> kLabels[] = {
      {"decide", "Deciding what kind of task this is"},
      {"plan (spec)", "Planning"},
      {"code review", "Reviewing the code"},
      {"final check", "Final check"},
      {"design review", "Design review"},
      {"compact chat", "Summarizing older messages"},
      {"project map + skills", "Reading the project"},
  };
  for (const auto& [span, label] : kLabels)
    if (span == name) return std::string(label);
  return std::string(name);
}

}  // namespace tarnwick::gui::events
