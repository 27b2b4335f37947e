/*
 * Turns one input event at a time into changes of the view state and a list of requests for the
 * run loop. A key goes to the topmost open layer, in the order approval, edit preview, mission
 * picker, sessions picker, help, palette, input line; the approval and the palette pass keys they
 * have no use for down to the input line. Enter there ends in `submit_line`, which picks between
 * command, prompt and queued message. `busy` is raised as soon as work is sent, and `send_queued`
 * holds messages back until it is down again. `apply_tui_event` covers the other direction, from
 * core events and run loop lines into the same state.
 */
#include "tui/keymap.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include "frontend/commands.h"
#include "util/utf8.h"

namespace tarnwick::tui::keys {

namespace utf8 = util::utf8;
using platform::terminal::InputEvent;
using platform::terminal::Key;
using platform::terminal::KeyCode;
using platform::terminal::kAlt;
using platform::terminal::kCtrl;
using state::LineKind;
using state::TuiState;

namespace {

// "Press Enter again" is enough because `submit_line` puts the refused line back into the input.
constexpr std::string_view kBusyRefusal = "a run is still going — wait for it to finish, then press Enter again";

// Alt rules the chord out, so a C typed with AltGr, which reports Ctrl and Alt together, does not
// quit.
bool is_ctrl_c(const Key& k) { return k.code == KeyCode::Char && (k.ch == U'c' || k.ch == U'C') && (k.mods & kCtrl) && !(k.mods & kAlt); }
// True for AltGr as well, unlike `one_modifier`: an AltGr letter answers no approval and no
// preview, yet the input line still accepts it as text.
bool has_ctrl_or_alt(const Key& k) { return (k.mods & (kCtrl | kAlt)) != 0; }
// Exactly one of Ctrl and Alt: both together are AltGr.
bool one_modifier(const Key& k) { return bool(k.mods & kCtrl) != bool(k.mods & kAlt); }
// `lower` must be an ASCII lower-case letter, since the upper case is found by offset: y - a + A
// gives Y. Modifiers are not looked at, so callers test them first.
bool is_char(const Key& k, char32_t lower) {
  return k.code == KeyCode::Char && (k.ch == lower || k.ch == lower - U'a' + U'A');
}

// Moves a scroll offset for Up, Down, PageUp, PageDown, within 0 and the
// limit; false for other keys.
template <class Count>
bool scroll(Count& offset, Count limit, const Key& k, bool up_looks_back = false) {
  std::size_t step = 0;
  bool forward = false;
  switch (k.code) {
    case KeyCode::Up: step = 1; break;
    case KeyCode::Down: step = 1, forward = true; break;
    case KeyCode::PageUp: step = 10; break;
    case KeyCode::PageDown: step = 10, forward = true; break;
    default: return false;
  }
  // The transcript's offset counts rows back from the newest, so there Up must raise it; the
  // overlays count from their top.
  if (up_looks_back) forward = !forward;
  const std::size_t top = limit;
  // The limit may have shrunk since the offset was stored, so the offset is brought inside it
  // first. That also keeps `top - v` below from wrapping around.
  std::size_t v = std::min<std::size_t>(offset, top);
  // The room left is compared before adding or subtracting, so neither end can overflow: at 18 of
  // 25, a step of 10 finds only 7 left and lands on 25.
  if (forward) v = top - v > step ? v + step : top;
  else v = v > step ? v - step : 0;
  // A key at the end of its range still returns true: it counts as used and does not fall through
  // to another action.
  offset = Count(v);
  return true;
}

// The cursor counts characters while the string is edited by bytes, hence the conversion: with the
// cursor at 1 in "éa" the insertion point is byte 2. The palette is refreshed last, from the
// finished text.
void insert_text(TuiState& s, std::string_view text) {
  std::size_t at = utf8::byte_offset(s.input, s.cursor);
  s.input.insert(at, text);
  s.cursor += utf8::count(text);
  state::update_palette(s);
}

// Leaves the palette alone; each caller resets or refreshes it, since the right choice depends on
// why the text was replaced.
void set_input(TuiState& s, std::string text) {
  s.input = std::move(text);
  s.cursor = utf8::count(s.input);
}

// Accepts digits from end to end: "2" gives 2, while "2.", "+2", "-1" and a number too large for
// 64 bits give nothing.
std::optional<std::uint64_t> whole_number(std::string_view t) {
  if (t.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
  return v;
}

KeyOutcome input_key(TuiState& s, const Key& k);

// The transcript takes its copy before the text is moved into the request. `busy` goes up at once
// rather than on an event from the core, so a second Enter in the same batch queues its message
// instead of starting another run.
void send_prompt(TuiState& s, std::string text, std::vector<TuiRequest>& out) {
  state::push_line(s, LineKind::User, text);
  out.push_back(req::Prompt{std::move(text)});
  s.busy = true;
}

// The answer an approval key gives, when it counts. Nothing counts in the
// overlay's first moments; a letter counts only when it came alone, since a
// person typing a sentence when the overlay pops up must not answer it with
// the letters of their words ("can" holds an "a"). Esc is never typed into
// text, so the overlay's age is its only guard.
std::optional<TuiRequest> approval_answer(const TuiState& s, const Key& k, state::Clock::time_point now,
                                          std::optional<state::Clock::time_point> previous_input) {
  if (has_ctrl_or_alt(k)) return std::nullopt;
  // With the overlay shown at 0 ms, a Y at 300 ms is too early. Another at 600 ms passes this test
  // but comes 300 ms after the last key, so it is still typing; one at 1000 ms counts.
  if (s.approval_shown_at && now - *s.approval_shown_at < kApprovalGuard) return std::nullopt;
  const std::string& id = s.approval->approval_id;
  if (k.code == KeyCode::Esc) return req::Deny{id};
  if (previous_input && now - *previous_input < kApprovalGuard) return std::nullopt;
  if (is_char(k, U'n')) return req::Deny{id};
  // Y approves this once, A sets `always`.
  if (is_char(k, U'y') || is_char(k, U'a')) return req::Approve{id, is_char(k, U'a')};
  return std::nullopt;
}

// Scrolling is tried first, so the arrow and page keys move the overlay's text and never the
// transcript behind it.
KeyOutcome approval_key(TuiState& s, const Key& k, state::Clock::time_point now,
                        std::optional<state::Clock::time_point> previous_input) {
  KeyOutcome out;
  if (scroll(s.approval_scroll, s.approval_scroll_limit, k)) return out;
  if (auto answer = approval_answer(s, k, now, previous_input)) {
    out.requests.push_back(std::move(*answer));
    // The answer has already copied the approval's id, which this call may replace. The key just
    // used is now the last input, so a quick second Y cannot answer the next approval as well.
    state::show_next_approval(s, now);
    return out;
  }
  // What answers nothing is typing: it edits the input line below the
  // overlay. Enter sends nothing while an approval waits.
  switch (k.code) {
    case KeyCode::Char:
    case KeyCode::Backspace:
    case KeyCode::Delete:
    case KeyCode::Left:
    case KeyCode::Right:
    case KeyCode::Home:
    case KeyCode::End: return input_key(s, k);
    default: return out;
  }
}

// Keys other than scrolling, Y, N and Esc are swallowed: nothing is typed into the input while a
// preview is open.
KeyOutcome preview_key(TuiState& s, const Key& k) {
  KeyOutcome out;
  if (scroll(s.preview_scroll, s.preview_scroll_limit, k)) return out;
  if (has_ctrl_or_alt(k)) return out;
  if (is_char(k, U'y')) {
    out.requests.push_back(req::ApplyEdit{std::move(*s.edit_preview)});
    // Moving the value out leaves the optional engaged, so without the reset the overlay would
    // stay open on an emptied preview.
    s.edit_preview.reset();
  } else if (k.code == KeyCode::Esc || is_char(k, U'n')) {
    s.edit_preview.reset();
    state::push_line(s, LineKind::Note, "[edit] rejected");
  }
  return out;
}

// Both choices stop at their ends instead of wrapping: `kind` runs from 0 to 3 and `effort` from 0
// to 4. The cast to `MissionKind` relies on that range.
KeyOutcome mission_key(TuiState& s, const Key& k) {
  KeyOutcome out;
  auto& p = *s.mission_picker;
  switch (k.code) {
    case KeyCode::Up: p.kind = std::max(0, p.kind - 1); break;
    case KeyCode::Down: p.kind = std::min(3, p.kind + 1); break;
    case KeyCode::Left: p.effort = std::max(0, p.effort - 1); break;
    case KeyCode::Right: p.effort = std::min(4, p.effort + 1); break;
    case KeyCode::Enter:
      out.requests.push_back(
          req::Mission{std::move(p.goal), commands::MissionKind(p.kind), static_cast<std::uint8_t>(p.effort)});
      // `p` refers into the picker, so the request has to be built before this reset.
      s.mission_picker.reset();
      s.busy = true;
      break;
    case KeyCode::Esc:
      s.mission_picker.reset();
      state::push_line(s, LineKind::Note, "[mission] cancelled");
      break;
    default: break;
  }
  return out;
}

KeyOutcome sessions_key(TuiState& s, const Key& k) {
  KeyOutcome out;
  const auto& list = *s.sessions_picker;
  // An empty list gives 0 rather than -1, which keeps the bounds of the clamp below in order.
  long last = list.empty() ? 0 : long(list.size()) - 1;
  long sel = long(s.sessions_selection);
  switch (k.code) {
    case KeyCode::Up: sel -= 1; break;
    case KeyCode::Down: sel += 1; break;
    case KeyCode::PageUp: sel -= 10; break;
    case KeyCode::PageDown: sel += 10; break;
    case KeyCode::Home: sel = 0; break;
    case KeyCode::End: sel = last; break;
    case KeyCode::Enter:
      // On an empty list Enter only closes the picker. The id is copied before the reset, because
      // `list` lives inside the picker.
      if (s.sessions_selection < list.size()) out.requests.push_back(req::LoadSession{list[s.sessions_selection].id});
      s.sessions_picker.reset();
      return out;
    case KeyCode::Esc: s.sessions_picker.reset(); return out;
    default: return out;
  }
  // The sum is signed so that Up from row 0 gives -1 and comes back to 0. With 12 sessions,
  // PageDown from row 5 gives 15 and lands on 11.
  s.sessions_selection = std::size_t(std::clamp(sel, 0L, last));
  return out;
}

// The key that closes help is used up, not typed. The palette is then worked out again from the
// input that stayed below.
KeyOutcome help_key(TuiState& s, const Key& k) {
  if (!scroll(s.help_scroll, s.help_scroll_limit, k)) {
    s.help_open = false;
    state::update_palette(s);
  }
  return {};
}

void jump(TuiState& s, inline_edit::JumpDirection direction) {
  state::push_line(s, LineKind::Note, inline_edit::jump_accepted_edit(s.accepted_edits, direction));
}

KeyOutcome input_key(TuiState& s, const Key& k) {
  KeyOutcome out;
  switch (k.code) {
    case KeyCode::Char:
      // Shortcut chords type nothing. AltGr passes, since many keyboard layouts need it for
      // characters such as @.
      if (one_modifier(k)) break;
      insert_text(s, utf8::encode(k.ch));
      break;
    case KeyCode::Backspace:
      if (s.input.empty() && !s.queued.empty()) {
        // The newest waiting message comes back to be changed or dropped.
        set_input(s, std::move(s.queued.back()));
        s.queued.pop_back();
      } else if (s.cursor > 0) {
        // Stepping back first makes the offset point at the character to remove: in "aé" with the
        // cursor at 2, it becomes 1 and both bytes of é go.
        --s.cursor;
        remove_char_at(s, utf8::byte_offset(s.input, s.cursor));
      }
      state::update_palette(s);
      break;
    case KeyCode::Delete:
      if (s.cursor < utf8::count(s.input)) {
        remove_char_at(s, utf8::byte_offset(s.input, s.cursor));
        state::update_palette(s);
      }
      break;
    case KeyCode::Left: if (s.cursor > 0) --s.cursor; break;
    case KeyCode::Right: if (s.cursor < utf8::count(s.input)) ++s.cursor; break;
    // On an empty line there is no cursor to move: the keys jump through
    // the transcript, to its first row and back to the newest.
    case KeyCode::Home:
      if (s.input.empty()) s.transcript_scroll = s.transcript_scroll_limit;
      s.cursor = 0;
      break;
    case KeyCode::End:
      if (s.input.empty()) s.transcript_scroll = 0;
      s.cursor = utf8::count(s.input);
      break;
    case KeyCode::Up:
    case KeyCode::Down:
    case KeyCode::PageUp:
    case KeyCode::PageDown: scroll(s.transcript_scroll, s.transcript_scroll_limit, k, true); break;
    case KeyCode::Tab: jump(s, inline_edit::JumpDirection::Next); break;
    case KeyCode::BackTab: jump(s, inline_edit::JumpDirection::Previous); break;
    case KeyCode::F:
      if (k.number == 1) {
        s.help_open = true;
        s.help_scroll = 0;
        state::update_palette(s);
      }
      break;
    case KeyCode::Esc:
      // Esc only asks for a stop. `busy` stays up, so messages keep queueing until the run has
      // really ended.
      if (s.busy) {
        state::push_line(s, LineKind::Note, "stopping…");
        out.requests.push_back(commands::Command(commands::Stop{}));
      }
      break;
    case KeyCode::Enter: submit_line(s, out.requests); break;
    default: break;
  }
  return out;
}

KeyOutcome palette_key(TuiState& s, const Key& k) {
  KeyOutcome out;
  // The rows are indices into the command table, and this reference dies with `s.palette`, so
  // nothing may use it after a reset.
  const auto& rows = *s.palette;
  switch (k.code) {
    case KeyCode::Up:
      if (s.palette_selection > 0) --s.palette_selection;
      return out;
    case KeyCode::Down:
      // Written as an addition because `size() - 1` would wrap around on an empty palette.
      if (s.palette_selection + 1 < rows.size()) ++s.palette_selection;
      return out;
    case KeyCode::Tab: accept_completion(s); return out;
    case KeyCode::Esc: s.palette.reset(); return out;
    case KeyCode::Enter: {
      auto table = commands::command_table();
      std::string_view word = utf8::trim(s.input);
      while (word.starts_with("/")) word.remove_prefix(1);
      // With no row to pick, `accept_completion` merely closes the palette and keeps the text; the
      // next Enter submits it.
      if (s.palette_selection >= rows.size()) {
        accept_completion(s);
        return out;
      }
      const auto& selected = table[rows[s.palette_selection]];
      // A name typed in full runs as it stands. A partial one runs only if a single row is left
      // and it takes no arguments; otherwise Enter completes the name, leaving room to type
      // arguments.
      if (word == selected.name) {
        s.palette.reset();
        submit_line(s, out.requests);
      } else if (rows.size() == 1 && selected.args.empty()) {
        set_input(s, "/" + selected.name);
        s.palette.reset();
        submit_line(s, out.requests);
      } else {
        accept_completion(s);
      }
      return out;
    }
    // Typing goes on under the palette, and `input_key` refreshes the rows after each edit.
    default: return input_key(s, k);
  }
}

// A command's effect on the view, and the command itself sent to the run
// loop unless the view answers it alone. `busy`: the command starts work
// that ends with a run's end (or an edit preview).
void run_command(TuiState& s, commands::Command command, std::vector<TuiRequest>& out) {
  namespace c = commands;
  bool busy = false;
  // The visitor gets the command by reference and may move parts out of it only where it returns
  // false, since a command that is sent must still be whole afterwards.
  const bool sent = std::visit(
      [&](auto& cmd) -> bool {
        using T = std::decay_t<decltype(cmd)>;
        if constexpr (std::is_same_v<T, c::Team>) {
          s.team = state::TeamView{};
          busy = true;
        } else if constexpr (std::is_same_v<T, c::Company> || std::is_same_v<T, c::Compact> ||
                             std::is_same_v<T, c::Edit> || std::is_same_v<T, c::Review> ||
                             std::is_same_v<T, c::Deep> || std::is_same_v<T, c::SkillInstall>) {
          busy = true;
        } else if constexpr (std::is_same_v<T, c::Plan>) {
          s.mode = state::ModeMark::Plan;
        } else if constexpr (std::is_same_v<T, c::Build>) {
          s.mode = state::ModeMark::Build;
        } else if constexpr (std::is_same_v<T, c::Quit>) {
          s.quit = true;
          return false;
        } else if constexpr (std::is_same_v<T, c::Mission>) {
          if (!cmd.kind) {
            // The picker opens on positions inside the ranges `mission_key` keeps.
            s.mission_picker = state::MissionPicker{std::move(cmd.goal), 3, 2};
            return false;
          }
          busy = true;
        } else if constexpr (std::is_same_v<T, c::MissionCtl>) {
          busy = cmd.word == "resume";
        } else if constexpr (std::is_same_v<T, c::Turbo>) {
          // With a prompt, turbo is switched on whatever it was and a run begins; without one, the
          // command is a plain toggle.
          s.turbo = cmd.prompt ? true : !s.turbo;
          busy = cmd.prompt.has_value();
        } else if constexpr (std::is_same_v<T, c::Help>) {
          s.help_open = true;
          s.help_scroll = 0;
          return false;
        } else if constexpr (std::is_same_v<T, c::Clear>) {
          // `busy` and the queue are not touched, so a run goes on and waiting messages still
          // follow. The note comes after the clearing, or it would be wiped too.
          state::clear_lines(s);
          s.transcript_scroll = 0;
          s.team.reset();
          s.palette.reset();
          s.agents.clear();
          state::push_line(s, LineKind::Note, "[view cleared — history kept: /resume to other sessions, /export to save]");
          return false;
        }
        return true;
      },
      command);
  if (!sent) return;
  out.push_back(std::move(command));
  // Only ever raised here: a command such as /plan, sent during a run, must not make the view look
  // idle.
  if (busy) s.busy = true;
}

}  // namespace

// Each command listed also raises `busy` in `run_command`, so the two lists have to be changed
// together.
bool refused_while_busy(const commands::Command& command) {
  namespace c = commands;
  return std::holds_alternative<c::Team>(command) || std::holds_alternative<c::Company>(command) ||
         std::holds_alternative<c::Compact>(command) || std::holds_alternative<c::Edit>(command) ||
         std::holds_alternative<c::Review>(command) || std::holds_alternative<c::Deep>(command) ||
         std::holds_alternative<c::SkillInstall>(command);
}

// `pos` must be the first byte of a character; at or past the end nothing happens. At least one
// byte goes even if decoding reports a length of 0, so Delete makes progress on broken text.
// Callers refresh the palette.
void remove_char_at(TuiState& s, std::size_t pos) {
  if (pos >= s.input.size()) return;
  auto u = utf8::decode(s.input, pos);
  s.input.erase(pos, std::max<std::size_t>(u.len, 1));
}

void accept_completion(TuiState& s) {
  if (s.palette && s.palette_selection < s.palette->size()) {
    auto table = commands::command_table();
    set_input(s, "/" + table[(*s.palette)[s.palette_selection]].name + " ");
  }
  s.palette.reset();
}

void submit_line(TuiState& s, std::vector<TuiRequest>& out) {
  std::string line = std::move(s.input);
  // A moved-from string has no guaranteed content, so it is cleared explicitly. The line now lives
  // only in `line`, and a refusal has to put it back.
  s.input.clear();
  s.cursor = 0;
  s.palette.reset();
  std::string_view trimmed = utf8::trim(line);
  if (trimmed.empty()) return;
  // With the options "yes" and "no", typing 2 submits "no", while 3 stays an ordinary message.
  // `trimmed` points into `line` and must not be used after this.
  if (auto n = whole_number(trimmed); n && *n >= 1 && *n <= s.question_options.size()) line = s.question_options[*n - 1];
  // Any line that is not blank ends the question, so a later 2 is plain text again.
  s.question_options.clear();
  auto command = commands::parse_command(line);
  // Checked before the busy test, so quitting works during a run.
  if (command && std::holds_alternative<commands::Quit>(*command)) {
    s.quit = true;
    return;
  }
  if (s.busy && command && refused_while_busy(*command)) {
    set_input(s, std::move(line));
    state::push_line(s, LineKind::Error, std::string(kBusyRefusal));
    return;
  }
  if (!command) {
    // A line that earns a usage message is answered here even while busy, and so is neither queued
    // nor sent to the agent.
    if (auto usage = commands::usage_message(line)) {
      state::push_line(s, LineKind::User, line);
      state::push_line(s, LineKind::Error, std::move(*usage));
    } else if (s.busy) {
      // No transcript line yet: `send_prompt` writes it when the message's turn comes.
      s.queued.push_back(std::move(line));
    } else {
      send_prompt(s, std::move(line), out);
    }
    return;
  }
  // Written before the command runs, so that its notes appear below it; /clear wipes this line
  // with the rest.
  state::push_line(s, LineKind::User, line);
  run_command(s, std::move(*command), out);
}

// Sends one message per call: `send_prompt` raises `busy`, which blocks the next one until the run
// is over.
void send_queued(TuiState& s, std::vector<TuiRequest>& out) {
  if (s.busy || s.quit || s.queued.empty()) return;
  std::string text = std::move(s.queued.front());
  s.queued.pop_front();
  send_prompt(s, std::move(text), out);
}

void handle_paste(TuiState& s, std::string_view text) {
  // An overlay swallows a paste whole. The palette is not in this list because it stays open while
  // the input is edited.
  if (s.approval || s.edit_preview || s.mission_picker || s.sessions_picker || s.help_open) return;
  std::string t;
  t.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Line breaks become a single newline, so "a\r\nb\rc" is stored as "a\nb\nc". They are
    // inserted as text and submit nothing.
    if (text[i] == '\r') {
      t += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      t += text[i];
    }
  }
  insert_text(s, t);
}

KeyOutcome handle_key(TuiState& s, const Key& k, state::Clock::time_point now) {
  // Stamped before anything is decided, so even a key that does nothing counts as typing for the
  // approval guard.
  const auto previous_input = std::exchange(s.last_input_at, now);
  if (is_ctrl_c(k)) {
    s.quit = true;
    return {};
  }
  if (s.approval) return approval_key(s, k, now, previous_input);
  if (s.edit_preview) return preview_key(s, k);
  if (s.mission_picker) return mission_key(s, k);
  if (s.sessions_picker) return sessions_key(s, k);
  if (s.help_open) return help_key(s, k);
  if (s.palette) return palette_key(s, k);
  return input_key(s, k);
}

KeyOutcome handle_input(TuiState& s, const InputEvent& input, state::Clock::time_point now) {
  if (auto* k = std::get_if<Key>(&input)) return handle_key(s, *k, now);
  if (auto* p = std::get_if<platform::terminal::Paste>(&input)) {
    // Pasted text is dropped while an approval waits, but its time still counts, so a letter right
    // after it does not answer.
    s.last_input_at = now;
    handle_paste(s, p->text);
    return {};
  }
  if (std::holds_alternative<platform::terminal::Resize>(input)) return {};
  // Other events leave `last_input_at` alone and ask for no redraw.
  return KeyOutcome{{}, false};
}

}  // namespace tarnwick::tui::keys

namespace tarnwick::tui {

void apply_tui_event(state::TuiState& s, TuiEvent event, state::Clock::time_point now) {
  if (auto* line = std::get_if<TuiLine>(&event)) {
    state::push_line(s, line->kind, std::move(line->text));
    return;
  }
  if (auto* e = std::get_if<ServerEvent>(&event)) {
    state::apply_event(s, std::move(*e), now);
  } else if (auto* a = std::get_if<ApprovalWithParent>(&event)) {
    // The id is copied now because the event is moved away in the next step, which would leave
    // this pointer useless.
    const auto* needed = a->event.get<ev::ApprovalNeeded>();
    const std::string id = needed ? needed->approval_id : std::string();
    state::apply_event(s, std::move(a->event), now);
    if (!a->parent_id) return;
    // The approval may have come up on screen or gone behind another one, so both places are
    // searched by id. A parent already known is kept.
    if (s.approval && s.approval->approval_id == id && !s.approval->parent_id) s.approval->parent_id = a->parent_id;
    for (auto& waiting : s.approvals_waiting)
      if (waiting.approval_id == id && !waiting.parent_id) waiting.parent_id = a->parent_id;
  }
}

}  // namespace tarnwick::tui
