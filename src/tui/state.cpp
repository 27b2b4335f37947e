/*
 * Turns core events into changes of the terminal's view state. An event first passes a session
 * filter, then one visitor branch moves its payload into transcript lines, agent cards, the
 * approval queue, the team panel or a status field. Streamed assistant text takes two paths: it
 * grows the transcript, and once a team goal is announced it is also cut into lines that drive the
 * team panel. Approvals are shown one at a time, the rest waiting in arrival order. The palette is
 * derived from the input, so code that changes the input must recompute it afterwards.
 */
#include "tui/state.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "frontend/api_status.h"
#include "frontend/commands.h"
#include "util/utf8.h"

namespace tarnwick::tui::state {

namespace utf8 = util::utf8;

namespace {

bool contains(std::string_view s, std::string_view needle) { return s.find(needle) != std::string_view::npos; }

// A whole number: ASCII digits only.
std::optional<std::uint64_t> whole_number(std::string_view s) {
  // An empty string, a sign, trailing text ("12a") and a value too large for 64 bits all give
  // nullopt, so a caller never sees a partly parsed number.
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// The pointer is good only until `lines` next grows or shrinks.
ViewLine* last_line(TuiState& s) { return s.lines.empty() ? nullptr : &s.lines.back(); }

// Joins streamed pieces of one kind into a single line. `new_prefix` is written only when a line
// is started, so a reasoning stream gets its mark once and not with each piece.
void append_or_push(TuiState& s, LineKind kind, std::string_view text, std::string_view new_prefix) {
  ViewLine* last = last_line(s);
  if (last != nullptr && last->kind == kind) {
    last->text.append(text);  // the cached layout grows with it
    return;
  }
  std::string t(new_prefix);
  t.append(text);
  push_line(s, kind, std::move(t));
}

// --- team panel ----------------------------------------------------------------------

TeamView new_team(std::string goal) {
  TeamView t;
  t.goal = std::move(goal);
  return t;
}

// Reads one complete line of team text. Marked lines move the phase or set a worker's status;
// unmarked lines matter only as plan entries, and only between "plan:" and the first line that
// closes the plan.
void parse_team_line(TeamView& team, std::string_view raw) {
  std::string_view line = utf8::trim(raw);
  constexpr std::string_view kMarker = "[team]";
  // Repeated markers are stripped too, so "[team] [team] plan:" reads the same as "[team] plan:".
  if (line.starts_with(kMarker)) {
    while (line.starts_with(kMarker)) line = utf8::trim(line.substr(kMarker.size()));
    auto rest_after = [&](std::string_view word) { return utf8::trim(line.substr(word.size())); };
    if (line.starts_with("decomposing goal:")) {
      // A new goal replaces the whole view, yet `pending` already holds the text that follows this
      // line. It is carried over so that the caller's loop can go on parsing it.
      std::string pending = std::move(team.pending);
      team = new_team(std::string(rest_after("decomposing goal:")));
      team.pending = std::move(pending);
    } else if (line.starts_with("plan:")) {
      team.phase = 1;
    } else if (line.starts_with("reviewer:")) {
      // A reviewer line that comes after the results must not take a finished panel back to
      // reviewing.
      if (team.phase != 3) team.phase = 2;
      team.reviewer = std::string(rest_after("reviewer:"));
      team.plan_closed = true;
    } else if (line.starts_with("results for:")) {
      team.plan_closed = true;
      team.phase = 3;
    } else if (line.starts_with("worker ")) {
      // Once a worker reports, later numbered lines are ordinary output and must not be added as
      // plan entries.
      team.plan_closed = true;
      std::string_view rest = line.substr(std::string_view("worker ").size());
      auto split = rest.find(" (");
      if (split == std::string_view::npos) return;
      auto number = whole_number(utf8::trim(rest.substr(0, split)));
      if (!number) return;
      // For "worker 2 (Fix parser) failed: timeout" the number is 2 and the tail is "Fix parser)
      // failed: timeout", so entry 1 becomes Failed. The closing bracket is part of each match,
      // which keeps a subtask that merely contains the word "failed" from counting.
      std::string_view tail = rest.substr(split + 2);
      std::optional<WorkStatus> status;
      // Failure is tested first because its reason is free text and could itself end in ") done".
      if (contains(tail, ") failed: ") || tail.ends_with(") failed")) status = WorkStatus::Failed;
      else if (tail.ends_with(") done")) status = WorkStatus::Done;
      // Workers are numbered as in the plan list, from 1.
      if (status && *number >= 1 && *number <= team.entries.size()) team.entries[*number - 1].status = *status;
    }
    return;
  }
  // From here the line is a plan candidate such as "2. Fix parser — handle empty input", giving
  // the subtask "Fix parser" and the detail "handle empty input". Any line that lacks one of the
  // parts is passed over.
  if (team.phase != 1 || team.plan_closed) return;
  auto dot = line.find(". ");
  if (dot == std::string_view::npos) return;
  // The number is only checked, not stored: an entry's position in the list is what worker lines
  // refer to.
  if (!whole_number(utf8::trim(line.substr(0, dot)))) return;
  std::string_view rest = line.substr(dot + 2);
  // The split is at the first dash, so further dashes stay in the detail. The dash takes several
  // bytes in UTF-8, hence the skip by its size below and not by one.
  auto dash = rest.find("—");
  if (dash == std::string_view::npos) return;
  auto subtask = utf8::trim(rest.substr(0, dash));
  auto detail = utf8::trim(rest.substr(dash + std::string_view("—").size()));
  if (subtask.empty() || detail.empty()) return;
  team.entries.push_back(TeamEntry{std::string(subtask), std::string(detail), WorkStatus::Working});
}

// Deltas can break anywhere, so text is collected in `pending` and parsed only up to its last line
// break; the remainder waits for the next delta.
void team_parse(TuiState& s, std::string_view text) {
  if (!s.team && contains(text, "[team] decomposing goal:")) s.team = new_team("");
  if (!s.team) return;
  s.team->pending.append(text);
  for (;;) {
    auto nl = s.team->pending.find('\n');
    if (nl == std::string::npos) break;
    // The line is copied out and removed before parsing, because parsing may replace the whole
    // team view, including the buffer the line came from.
    std::string line = s.team->pending.substr(0, nl);
    s.team->pending.erase(0, nl + 1);
    parse_team_line(*s.team, line);
  }
}

// --- event effects ------------------------------------------------------------------

void retract(TuiState& s, std::uint64_t n) {
  while (n > 0) {
    auto it = std::find_if(s.lines.rbegin(), s.lines.rend(), [](const ViewLine& l) { return l.kind != LineKind::Reasoning; });
    if (it == s.lines.rend() || it->kind != LineKind::Assistant) return;
    std::uint64_t c = utf8::count(it->text);
    // With `n` = 5 and a last line of 3 characters, nothing is kept, the line is erased and 2
    // characters remain to be taken from the assistant line before it. With 8 characters, 3 are
    // kept and the loop ends.
    std::uint64_t keep = c > n ? c - n : 0;
    it->text.resize(utf8::byte_offset(it->text, keep));
    // The cached layout can only grow with appended text, so a shortened line has to be laid out
    // again.
    it->layout.reset();
    // `std::next(it).base()` is the forward iterator to the same element as the reverse iterator
    // `it`; plain `it.base()` would be the one after it.
    if (it->text.empty()) s.lines.erase(std::next(it).base());
    n = n > c ? n - c : 0;
  }
}

// Keeps the list sorted by path, then line, and free of duplicates: an edit already listed at the
// same place changes nothing.
void insert_accepted_edit(TuiState& s, std::string path, std::uint64_t line) {
  auto& edits = s.accepted_edits.edits;
  auto key = [](const inline_edit::AcceptedEdit& e) { return std::pair<std::string_view, std::uint64_t>(e.path, e.line); };
  // `want` views the characters of `path`, so `path` may be moved from only after both searches
  // are done.
  std::pair<std::string_view, std::uint64_t> want(path, line);
  for (const auto& e : edits)
    if (key(e) == want) return;
  auto pos = std::find_if(edits.begin(), edits.end(), [&](const auto& e) { return key(e) > want; });
  std::size_t index = std::size_t(pos - edits.begin());
  edits.insert(pos, inline_edit::AcceptedEdit{std::move(path), std::size_t(line)});
  // Keeps an active cursor on the same edit. With the cursor at 1, an insert at 0 or 1 moves it to
  // 2's side by one step, while an insert at 2 leaves it alone.
  if (s.accepted_edits.cursor_active && s.accepted_edits.cursor >= index) ++s.accepted_edits.cursor;
}

// Any state other than these three words counts as still working.
WorkStatus agent_status_of(std::string_view state) {
  if (state == "done") return WorkStatus::Done;
  if (state == "failed" || state == "stopped") return WorkStatus::Failed;
  return WorkStatus::Working;
}

// Updates the agent's card in place or appends a new one, which keeps cards in order of first
// appearance. Later events change only the status, detail and finish time.
void update_agent(TuiState& s, ev::AgentStatus&& e, Clock::time_point now) {
  WorkStatus status = agent_status_of(e.state);
  for (auto& card : s.agents) {
    if (card.agent_id != e.agent_id) continue;
    // An agent that works again loses its finish time. Otherwise the first finish time stands, so
    // a repeated "done" does not lengthen the run shown.
    if (status == WorkStatus::Working) card.finished.reset();
    else if (!card.finished) card.finished = now;
    card.status = status;
    card.detail = std::move(e.detail);
    return;
  }
  AgentCard card{std::move(e.agent_id), std::move(e.parent_id), std::move(e.name), std::move(e.task), std::move(e.detail), now,
                 std::nullopt, status};
  if (status != WorkStatus::Working) card.finished = now;
  s.agents.push_back(std::move(card));
}

void heartbeat(TuiState& s, const ev::Heartbeat& e) {
  // A line is written only when the state flips: Up to failing, or Down to answering. From
  // Unknown, a first success stays silent and a first failure is reported.
  bool make_line = s.api == ApiState::Unknown ? !e.ok : (s.api == ApiState::Up) != e.ok;
  if (make_line) {
    std::string line = e.ok ? fmt::format("[api] back online ({}ms)", e.latency_ms) : std::string("[api] provider unreachable");
    if (!e.detail.empty()) line += fmt::format(" — {}", e.detail);
    push_line(s, LineKind::Note, std::move(line));
  }
  s.api = e.ok ? ApiState::Up : ApiState::Down;
  s.latency_ms = e.latency_ms;
  s.api_label = gui::payload::api_status_label(e.ok, e.detail);
}

std::string model_text(const ev::ModelInfo& e) {
  std::string t = fmt::format("[model] active: {}\n", e.current);
  if (e.available.empty()) {
    t += "  (endpoint listed no models — set one with /model <id>)\n";
  } else {
    t += "  available:\n";
    // At most 40 models are listed; the current one is named in the first line even when it falls
    // beyond them.
    std::size_t n = std::min<std::size_t>(e.available.size(), 40);
    for (std::size_t i = 0; i < n; ++i) t += fmt::format("   {} {}\n", e.available[i] == e.current ? "●" : " ", e.available[i]);
  }
  return t;
}

std::string question_text(const ev::Question& e) {
  std::string t = fmt::format("? {}", e.question);
  for (std::size_t i = 0; i < e.options.size(); ++i) t += fmt::format("\n   {}. {}", i + 1, e.options[i]);
  if (!e.options.empty()) t += "\n   (type an answer, or its number)";
  return t;
}

// Scroll position and limit belong to the approval shown before, so both start afresh with the new
// one.
void show_approval(TuiState& s, ApprovalView view, Clock::time_point now) {
  s.approval = std::move(view);
  s.approval_scroll = 0;
  s.approval_scroll_limit = kNoLimit;
  s.approval_shown_at = now;
}

// Messages queued for one session are never sent to another: on a switch
// they go back into the input line, oldest first, before what is typed
// there, for the person to send or drop.
void unqueue_into_input(TuiState& s) {
  // With "a" and "b" queued and "c" typed, the input becomes three lines, "a", "b", "c", with the
  // cursor at the end.
  if (s.queued.empty()) return;
  std::string text;
  for (const auto& message : s.queued) {
    if (!text.empty()) text += '\n';
    text += message;
  }
  if (!s.input.empty()) {
    text += '\n';
    text += s.input;
  }
  // The count is read here, before the queue is emptied.
  push_line(s, LineKind::Note,
            fmt::format("[queued] {} message(s) not sent: the session changed — they are back in the input line", s.queued.size()));
  s.queued.clear();
  s.input = std::move(text);
  s.cursor = utf8::count(s.input);
  update_palette(s);
}

// Whether the event passes the session filter.
bool passes_filter(const TuiState& s, const ServerEvent& e) {
  // These kinds pass whatever their session: an approval from a sub-agent needs an answer too, and
  // `SessionLoaded` is what changes the current session, so filtering it would block every switch.
  const auto& v = e.value;
  if (std::holds_alternative<ev::ApprovalNeeded>(v) || std::holds_alternative<ev::ApprovalResolved>(v) ||
      std::holds_alternative<ev::SessionLoaded>(v) || std::holds_alternative<ev::Heartbeat>(v) ||
      std::holds_alternative<ev::SessionList>(v) || std::holds_alternative<ev::ModelInfo>(v))
    return true;
  // Until a session is known, everything passes.
  if (!s.session) return true;
  if (auto* n = e.get<ev::Note>()) return n->session_id.empty() || n->session_id == *s.session;
  // An agent's status is matched by its parent, since the cards shown are those of the current
  // session's agents.
  if (auto* a = e.get<ev::AgentStatus>()) return a->parent_id.empty() || a->parent_id == *s.session;
  return e.session_id() == *s.session;
}

}  // namespace

void push_line(TuiState& state, LineKind kind, std::string text) { state.lines.push_back(ViewLine{kind, std::move(text), {}}); }
void push_line_str(TuiState& state, LineKind kind, std::string_view text) { push_line(state, kind, std::string(text)); }
void clear_lines(TuiState& state) { state.lines.clear(); }

// Clears the shown approval first, so with nothing waiting the state is left with no approval and
// no shown time.
void show_next_approval(TuiState& state, Clock::time_point now) {
  state.approval_scroll = 0;
  state.approval_shown_at.reset();
  state.approval.reset();
  if (state.approvals_waiting.empty()) return;
  ApprovalView next = std::move(state.approvals_waiting.front());
  state.approvals_waiting.pop_front();
  show_approval(state, std::move(next), now);
}

void update_palette(TuiState& state) {
  std::string_view in = state.input;
  // The palette is offered only while the input is a slash and a single unfinished word; a space
  // after the command, or an open help or session picker, closes it.
  if (state.help_open || state.sessions_picker || !in.starts_with("/")) {
    state.palette.reset();
    return;
  }
  std::string_view rest = in.substr(1);
  for (std::size_t i = 0; i < rest.size();) {
    auto u = utf8::decode(rest, i);
    if (utf8::is_whitespace(u.cp)) {
      state.palette.reset();
      return;
    }
    i += u.len;
  }
  // Only ASCII letters are lowered, so "/MO" matches names starting with "mo". A lone "/" gives an
  // empty word, which matches the whole table.
  std::string word(rest);
  for (char& c : word)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  std::vector<std::size_t> rows;
  auto table = commands::command_table();
  for (std::size_t i = 0; i < table.size(); ++i)
    if (std::string_view(table[i].name).starts_with(word)) rows.push_back(i);
  if (rows.empty()) {
    state.palette.reset();
    return;
  }
  state.palette = std::move(rows);
  // The rows may have changed, so an old selection could point past their end.
  state.palette_selection = 0;
}

void apply_event(TuiState& s, ServerEvent event, Clock::time_point now) {
  // The filter must run before the visit, which moves the event's contents out.
  if (!passes_filter(s, event)) return;
  std::visit(
      [&](auto&& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, ev::AssistantDelta>) {
          if (s.team || contains(e.text, "[team] decomposing goal:")) team_parse(s, e.text);
          append_or_push(s, LineKind::Assistant, e.text, "");
        } else if constexpr (std::is_same_v<T, ev::ReasoningDelta>) {
          append_or_push(s, LineKind::Reasoning, e.text, "✻ ");
        } else if constexpr (std::is_same_v<T, ev::ReplyRetracted>) {
          retract(s, e.chars);
        } else if constexpr (std::is_same_v<T, ev::ToolStarted>) {
          push_line(s, LineKind::Tool, fmt::format("⏺ {}({})", e.tool, e.detail));
        } else if constexpr (std::is_same_v<T, ev::ToolFinished>) {
          push_line(s, LineKind::Tool, fmt::format("  {} {}", e.ok ? "✓" : "✗", e.tool));
        } else if constexpr (std::is_same_v<T, ev::DevServer>) {
          push_line(s, LineKind::Note, fmt::format("🌐 dev server: {}", e.url));
        } else if constexpr (std::is_same_v<T, ev::ApprovalNeeded>) {
          // A lagged receiver may see an approval twice: show it once.
          bool known = (s.approval && s.approval->approval_id == e.approval_id) ||
                       std::any_of(s.approvals_waiting.begin(), s.approvals_waiting.end(),
                                   [&](const ApprovalView& a) { return a.approval_id == e.approval_id; });
          // This leaves only the visitor, and the approval stays where it was, shown or waiting.
          if (known) return;
          ApprovalView view{std::move(e.approval_id), std::move(e.tool), std::move(e.detail), std::move(e.session_id), std::nullopt};
          // The raising session's id is looked up among the agent cards; a match supplies the
          // parent session.
          for (const auto& card : s.agents)
            if (card.agent_id == view.session_id && !card.parent_id.empty()) view.parent_id = card.parent_id;
          if (!s.approval) show_approval(s, std::move(view), now);
          else s.approvals_waiting.push_back(std::move(view));
        } else if constexpr (std::is_same_v<T, ev::ApprovalResolved>) {
          // An approval can be resolved before its turn to be shown. It is then dropped from the
          // queue without a note.
          std::erase_if(s.approvals_waiting, [&](const ApprovalView& a) { return a.approval_id == e.approval_id; });
          if (s.approval && s.approval->approval_id == e.approval_id) {
            // The note reads the tool name from the shown approval, so it must be written before
            // the next one takes its place.
            push_line(s, LineKind::Note,
                      fmt::format("[approval] {}: {} ({})", s.approval->tool, e.allowed ? "allowed" : "denied", e.reason));
            show_next_approval(s, now);
          }
        } else if constexpr (std::is_same_v<T, ev::RunFinished>) {
          s.busy = false;
          // Closes a panel whose results line was never parsed. After a failed run, entries still
          // marked as working become failed, since no further report is due from that run.
          if (s.team && s.team->phase != 3) {
            s.team->plan_closed = true;
            s.team->phase = 3;
            if (!e.ok)
              for (auto& entry : s.team->entries)
                if (entry.status == WorkStatus::Working) entry.status = WorkStatus::Failed;
          }
          if (e.ok && e.message && !e.message->empty()) {
            push_line(s, LineKind::Note, fmt::format("✔ {}", *e.message));
          } else if (!e.ok && e.message) {
            // A run that ended with exactly "Stopped." is shown as a plain note and not as an
            // error.
            LineKind kind = *e.message == "Stopped." ? LineKind::Note : LineKind::Error;
            push_line(s, kind, std::move(*e.message));
          }
        } else if constexpr (std::is_same_v<T, ev::SessionLoaded>) {
          // The old transcript goes first, so that the switch note and any note about queued
          // messages land below the loaded lines.
          clear_lines(s);
          s.team.reset();
          s.agents.clear();
          for (auto& entry : e.transcript) {
            LineKind kind = entry.role == "user" ? LineKind::User
                            : entry.role == "assistant" ? LineKind::Assistant
                            : entry.role == "tool"      ? LineKind::Tool
                                                        : LineKind::Note;
            push_line(s, kind, std::move(entry.text));
          }
          push_line(s, LineKind::Note, fmt::format("[switched to session {} · mode {}]", e.session_id, e.mode));
          // Compared before `session` is overwritten: reloading the same session leaves the queue
          // alone, while any other session puts the messages back into the input.
          if (s.session != e.session_id) unqueue_into_input(s);
          s.session = std::move(e.session_id);
          // A mode other than these two leaves the mark as it was.
          if (e.mode == "plan") s.mode = ModeMark::Plan;
          else if (e.mode == "build") s.mode = ModeMark::Build;
          s.busy = false;
          s.transcript_scroll = 0;
        } else if constexpr (std::is_same_v<T, ev::EditPreview>) {
          s.edit_preview = EditPreviewView{std::move(e.path), std::move(e.diff), std::move(e.old_text), std::move(e.new_text), e.line};
          s.preview_scroll = 0;
          s.busy = false;
        } else if constexpr (std::is_same_v<T, ev::EditApplied>) {
          insert_accepted_edit(s, std::move(e.path), e.line);
          s.busy = false;
        } else if constexpr (std::is_same_v<T, ev::Note>) {
          push_line(s, LineKind::Note, std::move(e.text));
        } else if constexpr (std::is_same_v<T, ev::Stats>) {
          s.stats = ChangeStats{e.added, e.deleted, e.hints};
        } else if constexpr (std::is_same_v<T, ev::SessionList>) {
          s.sessions_picker = std::move(e.sessions);
          s.sessions_selection = 0;
        } else if constexpr (std::is_same_v<T, ev::ModelInfo>) {
          // The text is built before `current` is moved into the state; the question branch below
          // keeps the same order for its options.
          push_line(s, LineKind::Note, model_text(e));
          s.model = std::move(e.current);
        } else if constexpr (std::is_same_v<T, ev::Question>) {
          push_line(s, LineKind::Note, question_text(e));
          s.question_options = std::move(e.options);
        } else if constexpr (std::is_same_v<T, ev::AgentStatus>) {
          update_agent(s, std::move(e), now);
        } else if constexpr (std::is_same_v<T, ev::Heartbeat>) {
          heartbeat(s, e);
        }
        // usage, file_written, session_created, trace: nothing to show.
      },
      std::move(event.value));
}

}  // namespace tarnwick::tui::state
