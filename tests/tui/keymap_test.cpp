/*
 * Feeds keys, pastes and server events to a TuiState and checks two things: the requests handed
 * back and the state left behind. Time is an argument throughout, so the rules about delays are
 * tested to the millisecond without sleeping. The small helpers funnel typed text, single keys and
 * whole lines into handle_key, while approvals enter through apply_event as they would from the
 * server. Requests are compared by value and nothing carries them out, so a test that needs a run
 * to end applies the RunFinished event itself.
 */
#include "tui/keymap.h"

#include <gtest/gtest.h>

#include "frontend/commands.h"
#include "util/utf8.h"

namespace tarnwick::tui::keys {
namespace {

using namespace std::chrono_literals;
using platform::terminal::Key;
using platform::terminal::KeyCode;
using platform::terminal::kAlt;
using platform::terminal::kCtrl;
using state::Clock;
using state::LineKind;
using state::TuiState;

// The 100 s offset leaves room for times before t0, such as the typing at t0 - 50ms that comes
// ahead of an approval.
const Clock::time_point t0 = Clock::time_point{} + 100s;

// The third field of Key is the function key number, so it stays 0 for characters; mods is a bit
// set, and kCtrl | kAlt together mean AltGr.
Key ch(char32_t c, std::uint8_t mods = 0) { return Key{KeyCode::Char, c, 0, mods}; }
// Passing KeyCode::F here gives function key number 0, which is no real key; a test that wants F1
// has to build the Key by hand.
Key code(KeyCode c) { return Key{c, 0, 0, 0}; }

// The id must match the one in the events applied for the open chat, such as ApprovalNeeded and
// RunFinished, which carry "s1".
TuiState fresh() {
  TuiState s;
  s.session = "s1";
  return s;
}

// Sends one key per code point, not per byte: "añ€𝄞b" is 11 bytes but five key presses. All of
// them carry the same time, so to the approval rules they look like fast typing.
std::vector<TuiRequest> type(TuiState& s, std::string_view text, Clock::time_point now = t0) {
  std::vector<TuiRequest> out;
  for (std::size_t i = 0; i < text.size();) {
    auto u = util::utf8::decode(text, i);
    auto r = handle_key(s, ch(u.cp), now);
    out.insert(out.end(), r.requests.begin(), r.requests.end());
    i += u.len;
  }
  return out;
}

// Drops the redraw flag of the result. The default time is the same t0 for each call, so tests
// about the approval delays must pass their own times.
std::vector<TuiRequest> press(TuiState& s, Key k, Clock::time_point now = t0) { return handle_key(s, k, now).requests; }

// Puts the text straight into the input line instead of typing it, replacing what was there. The
// cursor counts code points, not bytes. The palette is closed so that Enter submits the line; with
// the palette open Enter could complete a command name instead.
std::vector<TuiRequest> enter_line(TuiState& s, std::string_view text) {
  s.input = std::string(text);
  s.cursor = util::utf8::count(s.input);
  s.palette.reset();
  return press(s, code(KeyCode::Enter));
}

// The palette stores row numbers of the command table, not names. A closed palette and an open one
// without rows both give an empty list here, so tests that care check s.palette as well.
std::vector<std::string> palette_names(const TuiState& s) {
  std::vector<std::string> names;
  if (!s.palette) return names;
  auto table = commands::command_table();
  for (auto row : *s.palette) names.push_back(table[row].name);
  return names;
}

// Goes through apply_event so that a second approval is queued behind the first, as in real use.
// The time given here is where the 400 ms guard against accidental answers begins.
void show_approval(TuiState& s, std::string id, Clock::time_point at) {
  state::apply_event(s, ServerEvent(ev::ApprovalNeeded{"s1", id, "bash", "rm -rf x", ""}), at);
}

std::string last_text(const TuiState& s) { return s.lines.empty() ? "" : s.lines.back().text; }

TEST(KeyMap, OverlayPrecedenceTakesKeysInOrder) {
  // Every overlay open: y goes to the approval only; after it, Esc to the preview.
  TuiState s = fresh();
  // Busy from the start, so that the last Esc, once every overlay is gone, has a run to stop.
  s.busy = true;
  s.edit_preview = state::EditPreviewView{"a.txt", {"-x", "+y"}, "x", "y", 1};
  s.mission_picker = state::MissionPicker{"goal", 3, 2};
  s.sessions_picker = std::vector<SessionInfo>{};
  s.help_open = true;
  s.input = "/co";
  s.cursor = 3;
  s.palette = std::vector<std::size_t>{0};
  show_approval(s, "ap1", t0);
  // 500 ms is past the 400 ms guard, so y counts as an answer. The preview below would take y as
  // well, and must not see this one.
  auto r = press(s, ch(U'y'), t0 + 500ms);
  ASSERT_EQ(r, (std::vector<TuiRequest>{req::Approve{"ap1", false}}));
  EXPECT_FALSE(s.approval);
  EXPECT_TRUE(s.edit_preview);
  // Rejecting a preview is a local matter: it leaves a line in the transcript but sends no
  // request.
  EXPECT_TRUE(press(s, code(KeyCode::Esc)).empty());
  EXPECT_FALSE(s.edit_preview);
  EXPECT_EQ(last_text(s), "[edit] rejected");
  EXPECT_TRUE(s.mission_picker);
  press(s, code(KeyCode::Esc));
  EXPECT_FALSE(s.mission_picker);
  EXPECT_EQ(last_text(s), "[mission] cancelled");
  EXPECT_TRUE(s.sessions_picker);
  press(s, code(KeyCode::Esc));
  EXPECT_FALSE(s.sessions_picker);
  EXPECT_TRUE(s.help_open);
  press(s, code(KeyCode::Enter));  // closes help, submits nothing
  EXPECT_FALSE(s.help_open);
  EXPECT_EQ(s.input, "/co");
  // Esc now belongs to the palette, not the busy input line's Stop.
  ASSERT_TRUE(s.palette);
  EXPECT_TRUE(press(s, code(KeyCode::Esc)).empty());
  EXPECT_FALSE(s.palette);
  EXPECT_EQ(press(s, code(KeyCode::Esc)), (std::vector<TuiRequest>{commands::Stop{}}));
  EXPECT_EQ(last_text(s), "stopping…");
}

// Contexts 0 to 5 open one overlay or the palette each; 6 is the plain input line, so the loop
// bound must grow with any new context.
TEST(KeyMap, CtrlCQuitsInEveryContext) {
  for (int context = 0; context < 7; ++context) {
    TuiState s = fresh();
    if (context == 0) show_approval(s, "a", t0);
    if (context == 1) s.edit_preview = state::EditPreviewView{};
    if (context == 2) s.mission_picker = state::MissionPicker{};
    if (context == 3) s.sessions_picker = std::vector<SessionInfo>{};
    if (context == 4) s.help_open = true;
    if (context == 5) type(s, "/c");
    // Pressed at t0, the very moment the approval of context 0 appears: the guard does not hold
    // back Ctrl+C, and quitting sends no Deny.
    EXPECT_TRUE(press(s, ch(U'c', kCtrl), t0).empty()) << context;
    EXPECT_TRUE(s.quit) << context;
  }
}

// The guard ignores answers while less than 400 ms have passed since the overlay appeared: 399 ms
// is too early, 400 ms is enough. It protects against a key that was already on its way when the
// overlay came up.
TEST(KeyMap, ApprovalGuardAndAnswers) {
  struct Case {
    const char* name;
    Key key;
    // Time between the overlay appearing and the key.
    std::chrono::milliseconds after;
    // Empty means that the key is not an answer. The flag in Approve is true for "always" and
    // false for "once".
    std::vector<TuiRequest> want;
  };
  const Case cases[] = {
      {"y at once is ignored", ch(U'y'), 0ms, {}},
      {"n at 399 ms is ignored", ch(U'n'), 399ms, {}},
      {"y at 400 ms allows once", ch(U'y'), 400ms, {req::Approve{"ap", false}}},
      {"Y allows once", ch(U'Y', platform::terminal::kShift), 1s, {req::Approve{"ap", false}}},
      {"a allows always", ch(U'a'), 1s, {req::Approve{"ap", true}}},
      {"A allows always", ch(U'A'), 1s, {req::Approve{"ap", true}}},
      {"n denies", ch(U'n'), 1s, {req::Deny{"ap"}}},
      {"N denies", ch(U'N'), 1s, {req::Deny{"ap"}}},
      {"Esc denies", code(KeyCode::Esc), 1s, {req::Deny{"ap"}}},
      {"Esc is guarded too", code(KeyCode::Esc), 100ms, {}},
      {"Ctrl+Y answers nothing", ch(U'y', kCtrl), 1s, {}},
      {"Alt+y answers nothing", ch(U'y', kAlt), 1s, {}},
      {"another key answers nothing", ch(U'x'), 1s, {}},
      {"Enter answers nothing", code(KeyCode::Enter), 1s, {}},
  };
  for (const auto& c : cases) {
    TuiState s = fresh();
    show_approval(s, "ap", t0);
    auto r = press(s, c.key, t0 + c.after);
    EXPECT_EQ(r, c.want) << c.name;
    // The overlay must close exactly when a request was sent; closing without one would leave the
    // server waiting for an answer.
    EXPECT_EQ(bool(s.approval), c.want.empty()) << c.name;
    EXPECT_TRUE(s.lines.empty()) << c.name;  // answering adds no line
  }
}

// A second rule on top of the guard: a letter answers only if at least 400 ms have passed since
// the previous key, since letters in quick succession are text meant for the input line. Esc is no
// text, so it is exempt from this rule, though not from the guard.
TEST(KeyMap, ApprovalLettersCountOnlyWhenTypedAlone) {
  struct Case {
    const char* name;
    std::optional<std::chrono::milliseconds> previous;  // another key this long before, on the same clock
    Key key;
    std::vector<TuiRequest> want;
  };
  // The overlay came up at t0; the answer key is pressed at t0 + 2 s.
  const Case cases[] = {
      {"a alone allows always", std::nullopt, ch(U'a'), {req::Approve{"ap", true}}},
      {"a 400 ms after a key allows always", 400ms, ch(U'a'), {req::Approve{"ap", true}}},
      {"a 399 ms after a key is typing", 399ms, ch(U'a'), {}},
      {"y 10 ms after a key is typing", 10ms, ch(U'y'), {}},
      {"n 100 ms after a key is typing", 100ms, ch(U'n'), {}},
      {"Esc after a key still denies", 10ms, code(KeyCode::Esc), {req::Deny{"ap"}}},
  };
  for (const auto& c : cases) {
    TuiState s = fresh();
    // Two seconds after the overlay appeared its guard is long over, so the gap to the previous
    // key alone decides the outcome.
    show_approval(s, "ap", t0);
    const auto at = t0 + 2s;
    // Right adds no text, which keeps the check of the input line simple, but it still counts as a
    // key. With 399ms it falls at t0 + 1601 ms and the answer at t0 + 2000 ms, one millisecond too
    // close.
    if (c.previous) press(s, code(KeyCode::Right), at - *c.previous);
    EXPECT_EQ(press(s, c.key, at), c.want) << c.name;
    EXPECT_EQ(bool(s.approval), c.want.empty()) << c.name;
    if (c.want.empty()) {
      EXPECT_EQ(s.input, util::utf8::encode(c.key.ch)) << c.name;  // the letter went to the input line
    }
  }
  // A paste counts as typing too (and is dropped under the overlay).
  TuiState p = fresh();
  show_approval(p, "ap", t0);
  // The y comes 100 ms after the paste and is therefore typing. The input then holds "y" alone,
  // which also shows that the pasted "text" went nowhere.
  handle_input(p, platform::terminal::Paste{"text"}, t0 + 2s);
  EXPECT_TRUE(press(p, ch(U'y'), t0 + 2s + 100ms).empty());
  EXPECT_EQ(p.input, "y");
}

TEST(KeyMap, TypingIntoALiveApprovalFillsTheInputLine) {
  // Typing runs on while the overlay pops up: nothing is answered, every
  // key lands in the input line, and Enter does not send it.
  TuiState s = fresh();
  s.busy = true;
  // Typed before the overlay exists, so this is ordinary input that must survive its appearance.
  type(s, "hello ", t0 - 50ms);
  show_approval(s, "ap", t0);
  auto at = t0;
  std::vector<TuiRequest> sent;
  for (char c : std::string_view("can you")) {
    // At 120 ms per key the n of "can" comes at 360 ms, still inside the guard. The y of "you"
    // comes at 600 ms, when the guard is over, and only the gap of 120 ms to the key before keeps
    // it from approving the command.
    at += 120ms;
    auto r = press(s, ch(char32_t(c)), at);
    sent.insert(sent.end(), r.begin(), r.end());
  }
  // Backspace edits the line under the overlay too and takes off the u, which leaves "hello can
  // yo".
  press(s, code(KeyCode::Backspace), at += 120ms);
  // Since the session is busy, an Enter that got through would have put the line in the queue; the
  // empty queue below rules that out.
  press(s, code(KeyCode::Enter), at += 120ms);
  EXPECT_TRUE(sent.empty());
  ASSERT_TRUE(s.approval);
  EXPECT_EQ(s.input, "hello can yo");
  EXPECT_TRUE(s.lines.empty());
  EXPECT_TRUE(s.queued.empty());
  // A pause, then a deliberate n.
  EXPECT_EQ(press(s, ch(U'n'), at + 400ms), (std::vector<TuiRequest>{req::Deny{"ap"}}));
  EXPECT_EQ(s.input, "hello can yo");
}

TEST(KeyMap, AnsweringShowsTheNextApprovalWithAFreshGuard) {
  TuiState s = fresh();
  show_approval(s, "first", t0);
  // Only one approval is on screen at a time; the second waits in approvals_waiting until the
  // first is answered.
  show_approval(s, "second", t0);
  ASSERT_EQ(s.approvals_waiting.size(), 1u);
  auto t1 = t0 + 1s;
  EXPECT_EQ(press(s, ch(U'n'), t1), (std::vector<TuiRequest>{req::Deny{"first"}}));
  ASSERT_TRUE(s.approval);
  EXPECT_EQ(s.approval->approval_id, "second");
  // The guard of the second approval counts from t1, when it became visible, not from t0, when it
  // arrived. Counted from t0 it would be 1.1 s old and this y would approve something the user has
  // hardly seen.
  EXPECT_TRUE(press(s, ch(U'y'), t1 + 100ms).empty());  // the second one's guard
  EXPECT_TRUE(press(s, code(KeyCode::Esc), t1 + 399ms).empty());
  // Meets both rules: 800 ms after the overlay appeared, and 401 ms after the ignored Esc, which
  // counts as a previous key.
  EXPECT_EQ(press(s, ch(U'y'), t1 + 800ms), (std::vector<TuiRequest>{req::Approve{"second", false}}));
  EXPECT_FALSE(s.approval);
}

// The key handler does not know how tall the text is; it clamps to a limit kept in the state,
// which the test sets by hand. Without the clamp, extra PageDowns would pile up and Up would seem
// dead until they were worked off.
TEST(KeyMap, ScrollKeysClampToTheStoredLimit) {
  TuiState s = fresh();
  show_approval(s, "ap", t0);
  s.approval_scroll_limit = 12;
  press(s, code(KeyCode::PageDown));
  press(s, code(KeyCode::PageDown));
  EXPECT_EQ(s.approval_scroll, 12);
  press(s, code(KeyCode::Up));
  EXPECT_EQ(s.approval_scroll, 11);
  press(s, code(KeyCode::PageUp));
  press(s, code(KeyCode::PageUp));
  EXPECT_EQ(s.approval_scroll, 0);

  TuiState t = fresh();
  // The transcript counts from its newest end, so 0 is the bottom and Up raises the value, whereas
  // in the approval Down raises it.
  t.transcript_scroll_limit = 5;
  press(t, code(KeyCode::Up));
  EXPECT_EQ(t.transcript_scroll, 1);  // Up looks further back
  press(t, code(KeyCode::PageUp));
  EXPECT_EQ(t.transcript_scroll, 5);
  press(t, code(KeyCode::Down));
  EXPECT_EQ(t.transcript_scroll, 4);
  press(t, code(KeyCode::PageDown));
  EXPECT_EQ(t.transcript_scroll, 0);
}

TEST(KeyMap, HomeAndEndOnAnEmptyLineJumpThroughTheTranscript) {
  TuiState s = fresh();
  s.transcript_scroll_limit = 100'000;  // more rows than a 16-bit count holds
  // Home goes to the limit itself, the oldest row. A 16-bit counter ends at 65,535 and would wrap
  // or stick far from 100,000.
  press(s, code(KeyCode::Home));
  EXPECT_EQ(s.transcript_scroll, 100'000u);
  press(s, code(KeyCode::PageUp));
  EXPECT_EQ(s.transcript_scroll, 100'000u);
  press(s, code(KeyCode::Down));
  EXPECT_EQ(s.transcript_scroll, 99'999u);
  press(s, code(KeyCode::End));
  EXPECT_EQ(s.transcript_scroll, 0u);
  // A page is ten rows, so 7000 presses give 70,000. That passes 65,535 by small steps, without
  // help from the clamp at 100,000.
  for (int i = 0; i < 7000; ++i) press(s, code(KeyCode::PageUp));
  EXPECT_EQ(s.transcript_scroll, 70'000u);
  // With text in the line they move the cursor only.
  type(s, "abc");
  press(s, code(KeyCode::Home));
  EXPECT_EQ(s.cursor, 0u);
  press(s, code(KeyCode::End));
  EXPECT_EQ(s.cursor, 3u);
  EXPECT_EQ(s.transcript_scroll, 70'000u);
}

// Follows the queue through a whole cycle. A message entered during a run is held back, and
// send_queued releases one when the session is no longer busy; sending it makes the session busy
// again, which is what limits it to one per run.
TEST(KeyMap, MessagesTypedWhileBusyGoOnePerFinishedRunInOrder) {
  TuiState s = fresh();
  // Sending a prompt sets busy at once, without waiting for an event from the server; otherwise a
  // quick second line would be sent instead of queued.
  EXPECT_EQ(enter_line(s, "first"), (std::vector<TuiRequest>{req::Prompt{"first"}}));
  ASSERT_TRUE(s.busy);
  EXPECT_TRUE(enter_line(s, "second").empty());
  EXPECT_TRUE(enter_line(s, "third").empty());
  EXPECT_EQ(s.queued, (std::deque<std::string>{"second", "third"}));
  ASSERT_EQ(s.lines.size(), 1u);  // only the sent one is in the transcript

  // Commands allowed during a run go at once; refused ones stay refused.
  EXPECT_EQ(enter_line(s, "/sessions"), (std::vector<TuiRequest>{commands::Sessions{}}));
  // A refused command is neither sent nor queued. It stays in the input line so that the user can
  // press Enter again later, which is why the test has to clear the line itself.
  EXPECT_TRUE(enter_line(s, "/review").empty());
  EXPECT_EQ(s.input, "/review");
  s.input.clear();
  s.cursor = 0;

  std::vector<TuiRequest> out;
  send_queued(s, out);
  EXPECT_TRUE(out.empty());  // still busy
  // Esc stops the run; the queue stays and goes on when the run has ended.
  EXPECT_EQ(press(s, code(KeyCode::Esc)), (std::vector<TuiRequest>{commands::Stop{}}));
  EXPECT_EQ(s.queued.size(), 2u);
  // The run ended without success, and its event clears busy all the same, so the queue goes on
  // after a stopped run too.
  state::apply_event(s, ServerEvent(ev::RunFinished{"s1", false, "Stopped."}), t0);
  send_queued(s, out);
  EXPECT_EQ(out, (std::vector<TuiRequest>{req::Prompt{"second"}}));
  EXPECT_TRUE(s.busy);
  EXPECT_EQ(s.lines.back().text, "second");
  EXPECT_EQ(s.lines.back().kind, LineKind::User);
  out.clear();
  // A second call right after the first finds the session busy with "second" and must leave
  // "third" in place.
  send_queued(s, out);
  EXPECT_TRUE(out.empty());
  state::apply_event(s, ServerEvent(ev::RunFinished{"s1", true, ""}), t0);
  send_queued(s, out);
  EXPECT_EQ(out, (std::vector<TuiRequest>{req::Prompt{"third"}}));
  EXPECT_TRUE(s.queued.empty());
}

TEST(KeyMap, BackspaceOnAnEmptyLineTakesBackTheNewestQueuedMessage) {
  TuiState s = fresh();
  s.busy = true;
  enter_line(s, "one");
  enter_line(s, "two");
  // The newest message comes off the back of the queue, while send_queued takes from the front.
  // The text returns whole with the cursor at its end, ready to be edited.
  press(s, code(KeyCode::Backspace));
  EXPECT_EQ(s.input, "two");
  EXPECT_EQ(s.cursor, 3u);
  EXPECT_EQ(s.queued, (std::deque<std::string>{"one"}));
  press(s, code(KeyCode::Backspace));  // now an ordinary Backspace
  EXPECT_EQ(s.input, "tw");
  EXPECT_EQ(s.queued.size(), 1u);
}

TEST(KeyMap, EditPreviewApplyMovesTheRecordOut) {
  TuiState s = fresh();
  state::EditPreviewView preview{"src/a.txt", {"-a", "+b"}, "a", "b", 3};
  // A copy goes into the state because applying empties edit_preview; the original is kept to
  // compare with the request.
  s.edit_preview = preview;
  // An unrelated key neither answers nor closes the preview. Unlike approvals, previews have no
  // delay: the Y below comes at the same t0 as this x and still counts.
  EXPECT_TRUE(press(s, ch(U'x')).empty());
  EXPECT_TRUE(s.edit_preview);
  EXPECT_EQ(press(s, ch(U'Y')), (std::vector<TuiRequest>{req::ApplyEdit{preview}}));
  EXPECT_FALSE(s.edit_preview);
}

TEST(KeyMap, MissionPickerClampsAndSends) {
  TuiState s = fresh();
  // "tidy" is not a mission kind, so the whole text becomes the goal and the picker asks for the
  // kind. A line with a kind, such as "/mission commit the work", is sent directly.
  EXPECT_TRUE(enter_line(s, "/mission tidy the docs").empty());
  ASSERT_TRUE(s.mission_picker);
  EXPECT_EQ(s.mission_picker->kind, 3);
  EXPECT_EQ(s.mission_picker->effort, 2);
  press(s, code(KeyCode::Down));  // stays at 3
  // Effort starts at 2 and stops at 4, although five presses would lead to 7. The two Ups then
  // move kind from 3 to 1, which is Commit.
  for (int i = 0; i < 5; ++i) press(s, code(KeyCode::Right));
  press(s, code(KeyCode::Up));
  press(s, code(KeyCode::Up));
  EXPECT_EQ(press(s, code(KeyCode::Enter)), (std::vector<TuiRequest>{req::Mission{"tidy the docs", commands::MissionKind::Commit, 4}}));
  EXPECT_TRUE(s.busy);
  EXPECT_FALSE(s.mission_picker);
}

TEST(KeyMap, SessionsPickerMovesWithinTheListAndLoads) {
  TuiState s = fresh();
  std::vector<SessionInfo> list;
  // Fifteen entries make the last index 14, which two PageDowns must reach but not pass.
  for (int i = 0; i < 15; ++i) list.push_back(SessionInfo{"id" + std::to_string(i), "t", std::nullopt});
  s.sessions_picker = list;
  press(s, code(KeyCode::Up));
  EXPECT_EQ(s.sessions_selection, 0u);
  press(s, code(KeyCode::PageDown));
  press(s, code(KeyCode::PageDown));
  EXPECT_EQ(s.sessions_selection, 14u);
  // Home returns to index 0 and Down moves to 1, so Enter loads "id1".
  press(s, code(KeyCode::Home));
  press(s, code(KeyCode::Down));
  EXPECT_EQ(press(s, code(KeyCode::Enter)), (std::vector<TuiRequest>{req::LoadSession{"id1"}}));
  EXPECT_FALSE(s.sessions_picker);

  TuiState e = fresh();
  // An empty list has no last entry, so End must not compute size minus one, which would wrap
  // around. Enter then just closes the picker, as there is nothing to load.
  e.sessions_picker = std::vector<SessionInfo>{};
  press(e, code(KeyCode::End));
  EXPECT_TRUE(press(e, code(KeyCode::Enter)).empty());
  EXPECT_FALSE(e.sessions_picker);
}

TEST(KeyMap, PaletteCompletionAndEnter) {
  TuiState s = fresh();
  type(s, "/co");
  EXPECT_EQ(palette_names(s), (std::vector<std::string>{"compact", "company"}));
  // Moves from "compact" to "company". The completed name gets a trailing blank for its arguments,
  // so the cursor ends at 9: the slash, seven letters and the blank.
  press(s, code(KeyCode::Down));
  EXPECT_TRUE(press(s, code(KeyCode::Enter)).empty());  // completes, runs nothing
  EXPECT_EQ(s.input, "/company ");
  EXPECT_EQ(s.cursor, 9u);
  EXPECT_FALSE(s.palette);
  EXPECT_TRUE(s.lines.empty());

  TuiState u = fresh();
  // A command name typed in full runs on Enter. The test demands that it is the first row, not
  // that it is the only one.
  type(u, "/undo");
  ASSERT_FALSE(palette_names(u).empty());
  EXPECT_EQ(palette_names(u)[0], "undo");
  EXPECT_EQ(press(u, code(KeyCode::Enter)), (std::vector<TuiRequest>{commands::Undo{}}));
  EXPECT_EQ(u.input, "");

  // One row left that takes no arguments: Enter on the prefix runs it.
  TuiState r = fresh();
  type(r, "/rev");
  ASSERT_EQ(palette_names(r), (std::vector<std::string>{"review"}));
  EXPECT_EQ(press(r, code(KeyCode::Enter)), (std::vector<TuiRequest>{commands::Review{}}));
  EXPECT_TRUE(r.busy);

  // One row left that takes arguments: only completed.
  TuiState t = fresh();
  type(t, "/tea");
  ASSERT_EQ(palette_names(t), (std::vector<std::string>{"team"}));
  EXPECT_TRUE(press(t, code(KeyCode::Enter)).empty());
  EXPECT_EQ(t.input, "/team ");

  // Tab completes; upper case matches; a blank closes.
  TuiState c = fresh();
  type(c, "/CLE");
  EXPECT_EQ(palette_names(c), (std::vector<std::string>{"clear"}));
  // Tab completes without running, even for a single command that Enter would run. The name from
  // the table replaces the upper case letters that were typed.
  press(c, code(KeyCode::Tab));
  EXPECT_EQ(c.input, "/clear ");
  EXPECT_FALSE(c.palette);
  TuiState b = fresh();
  type(b, "/");
  // A lone slash matches the whole command table.
  EXPECT_EQ(palette_names(b).size(), commands::command_table().size());
  type(b, " ");
  EXPECT_FALSE(b.palette);
}

// Takes each line through Enter once and checks the request, the busy flag, the input line and the
// transcript together, since these four must agree. A refused line, for example, sends nothing,
// stays in the input and adds an error.
TEST(KeyMap, SubmittedLines) {
  struct Case {
    const char* name;
    std::string line;
    bool busy;
    std::vector<TuiRequest> want;
    // Tells commands that start a run from those that only ask or set something: /mission resume
    // turns busy on, /mission status leaves it off.
    bool busy_after;
    // Not empty only for refused commands, whose text must stay for another try.
    std::string input_after;
    // Kind of the newest transcript line; nullopt means that no line was added at all, as for
    // blanks or a queued message.
    std::optional<LineKind> last_kind;
  };
  const std::string refusal = "a run is still going — wait for it to finish, then press Enter again";
  const Case cases[] = {
      {"blanks send nothing", "   ", false, {}, false, "", std::nullopt},
      {"a prompt", "fix the bug", false, {req::Prompt{"fix the bug"}}, true, "", LineKind::User},
      {"a prompt while busy waits in the queue", "more", true, {}, true, "", std::nullopt},
      {"unknown slash word goes as a prompt", "/frobnicate the thing", false, {req::Prompt{"/frobnicate the thing"}}, true, "",
       LineKind::User},
      {"/plan with a word gives usage", "/plan now", false, {}, false, "", LineKind::Error},
      {"/team while busy is refused", "/team build it", true, {}, true, "/team build it", LineKind::Error},
      {"/edit while busy is refused", "/edit a.txt make it b", true, {}, true, "/edit a.txt make it b", LineKind::Error},
      {"/parallel while busy is refused", "/parallel x", true, {}, true, "/parallel x", LineKind::Error},
      {"/sessions while busy is sent", "/sessions", true, {commands::Sessions{}}, true, "", LineKind::User},
      {"/team", "/team build it", false, {commands::Team{"build it"}}, true, "", LineKind::User},
      {"/parallel is two attempts", "/parallel task", false, {commands::Deep{2u, "task"}}, true, "", LineKind::User},
      {"/deep 3", "/deep 3 task", false, {commands::Deep{3u, "task"}}, true, "", LineKind::User},
      {"/mission with a kind", "/mission commit the work", false, {commands::Mission{commands::MissionKind::Commit, "the work"}}, true, "", LineKind::User},
      {"/mission status", "/mission status", false, {commands::MissionCtl{"status"}}, false, "", LineKind::User},
      {"/mission resume sets busy", "/mission resume", false, {commands::MissionCtl{"resume"}}, true, "", LineKind::User},
      {"/turbo with a prompt", "/turbo go", false, {commands::Turbo{"go"}}, true, "", LineKind::User},
      {"/plan", "/plan", false, {commands::Plan{}}, false, "", LineKind::User},
      {"/undo force", "/undo force", false, {commands::UndoForce{}}, false, "", LineKind::User},
      {"/stop adds no note", "/stop", true, {commands::Stop{}}, true, "", LineKind::User},
      {"/brivane lite", "/brivane lite", false, {commands::Brivane{BrivaneLevel::lite}}, false, "", LineKind::User},
      {"/models", "/models gpt-x", false, {commands::Model{"gpt-x"}}, false, "", LineKind::User},
      {"/permissions", "/permissions clear", false, {commands::Permissions{"clear"}}, false, "", LineKind::User},
  };
  for (const auto& c : cases) {
    TuiState s = fresh();
    s.busy = c.busy;
    auto r = enter_line(s, c.line);
    EXPECT_EQ(r, c.want) << c.name;
    EXPECT_EQ(s.busy, c.busy_after) << c.name;
    EXPECT_EQ(s.input, c.input_after) << c.name;
    EXPECT_EQ(s.cursor, util::utf8::count(c.input_after)) << c.name;
    if (!c.last_kind) {
      EXPECT_TRUE(s.lines.empty()) << c.name;
    } else {
      ASSERT_FALSE(s.lines.empty()) << c.name;
      EXPECT_EQ(s.lines.back().kind, *c.last_kind) << c.name;
      // A line that was accepted appears in the transcript exactly as typed, not in its parsed
      // form: "/parallel task" is shown like that although Deep{2, "task"} is sent.
      if (c.input_after.empty() && *c.last_kind == LineKind::User) {
        EXPECT_EQ(s.lines.back().text, c.line) << c.name;
      }
    }
    if (!c.input_after.empty()) {
      // Reading the last line is possible because each case with text left over also names a
      // last_kind, so the check above has already stopped on an empty transcript.
      EXPECT_EQ(s.lines.back().text, refusal) << c.name;
    }
  }
}

// These commands act on the screen's own state. Apart from /turbo, which also tells the server,
// they send no request.
TEST(KeyMap, LocalCommands) {
  TuiState s = fresh();
  state::push_line(s, LineKind::Assistant, "old");
  s.team = state::TeamView{};
  s.agents.push_back(state::AgentCard{});
  s.transcript_scroll = 3;
  // Clears more than the lines: the team view, the agent cards and the scroll position go too,
  // since an old offset would point into rows that no longer exist.
  EXPECT_TRUE(enter_line(s, "/clear").empty());
  ASSERT_EQ(s.lines.size(), 1u);
  EXPECT_EQ(s.lines[0].text, "[view cleared — history kept: /resume to other sessions, /export to save]");
  EXPECT_FALSE(s.team);
  EXPECT_TRUE(s.agents.empty());
  EXPECT_EQ(s.transcript_scroll, 0);

  EXPECT_TRUE(enter_line(s, "/help").empty());
  EXPECT_TRUE(s.help_open);
  // Help swallows the key that closes it, so q does not end up in the input line.
  press(s, ch(U'q'));
  EXPECT_FALSE(s.help_open);
  EXPECT_EQ(s.input, "");

  // Without a prompt /turbo flips the flag and starts no run, so busy stays off; "/turbo go" would
  // turn it on.
  EXPECT_EQ(enter_line(s, "/turbo"), (std::vector<TuiRequest>{commands::Turbo{std::nullopt}}));
  EXPECT_TRUE(s.turbo);
  enter_line(s, "/turbo");
  EXPECT_FALSE(s.turbo);
  EXPECT_FALSE(s.busy);

  std::size_t before = s.lines.size();
  EXPECT_TRUE(enter_line(s, "/q").empty());
  EXPECT_TRUE(s.quit);
  EXPECT_EQ(s.lines.size(), before);
}

TEST(KeyMap, QuestionOptionNumbers) {
  auto asked = [] {
    TuiState s = fresh();
    state::apply_event(s, ServerEvent(ev::Question{"s1", "Which?", {"red", "green", "blue"}, {}}), t0);
    return s;
  };
  TuiState s = asked();
  // The number is trimmed and counts from 1, so " 2 " picks the second option and its text is sent
  // instead of the digit.
  EXPECT_EQ(enter_line(s, " 2 "), (std::vector<TuiRequest>{req::Prompt{"green"}}));
  EXPECT_TRUE(s.question_options.empty());
  TuiState f = asked();
  // There are three options, so 4 is ordinary text. The options are dropped even so, because the
  // question has now been answered.
  EXPECT_EQ(enter_line(f, "4"), (std::vector<TuiRequest>{req::Prompt{"4"}}));
  EXPECT_TRUE(f.question_options.empty());
  // Options are used once.
  s.busy = false;
  EXPECT_EQ(enter_line(s, "2"), (std::vector<TuiRequest>{req::Prompt{"2"}}));
}

TEST(KeyMap, CharacterModifiersAndMultiByteEditing) {
  TuiState s = fresh();
  type(s, "añ€𝄞b");
  // Five code points, although the text takes 11 bytes. A cursor that counted bytes could cut a
  // character in half on the edits below.
  EXPECT_EQ(s.cursor, 5u);
  press(s, ch(U'x', kAlt));   // Alt alone: nothing
  press(s, ch(U'x', kCtrl));  // Ctrl alone: nothing
  press(s, ch(U'@', kCtrl | kAlt));  // AltGr: inserted
  EXPECT_EQ(s.input, "añ€𝄞b@");
  press(s, code(KeyCode::Left));
  press(s, code(KeyCode::Left));
  // Two Lefts took the cursor from 6 to 4, so this removes the fourth character, all four bytes of
  // it.
  press(s, code(KeyCode::Backspace));  // removes 𝄞
  EXPECT_EQ(s.input, "añ€b@");
  EXPECT_EQ(s.cursor, 3u);
  press(s, code(KeyCode::Home));
  press(s, code(KeyCode::Right));
  // Delete removes the character after the cursor and leaves the cursor at 1, which is where the é
  // then goes in.
  press(s, code(KeyCode::Delete));  // removes ñ
  EXPECT_EQ(s.input, "a€b@");
  type(s, "é");
  EXPECT_EQ(s.input, "aé€b@");
  EXPECT_EQ(s.cursor, 2u);
  press(s, code(KeyCode::End));
  press(s, code(KeyCode::Right));
  EXPECT_EQ(s.cursor, 5u);
  press(s, code(KeyCode::Delete));  // at the end: nothing
  EXPECT_EQ(s.input, "aé€b@");
  press(s, code(KeyCode::Home));
  press(s, code(KeyCode::Backspace));  // at the start: nothing
  EXPECT_EQ(s.input, "aé€b@");
}

TEST(KeyMap, PastesAreNormalisedAndDroppedUnderOverlays) {
  TuiState s = fresh();
  type(s, "[]");
  press(s, code(KeyCode::Left));
  // A pair \r\n becomes one \n and so does a lone \r. Six characters go in at position 1, between
  // the brackets, which puts the cursor at 7.
  EXPECT_TRUE(handle_input(s, platform::terminal::Paste{"a\r\nb\rc€"}, t0).redraw);
  EXPECT_EQ(s.input, "[a\nb\nc€]");
  EXPECT_EQ(s.cursor, 7u);

  TuiState o = fresh();
  show_approval(o, "ap", t0);
  // One second is past the guard, so a typed y would approve here. A paste must not, whatever it
  // contains.
  handle_input(o, platform::terminal::Paste{"y"}, t0 + 1s);
  EXPECT_EQ(o.input, "");
  EXPECT_TRUE(o.approval);
  // A paste of "/co" opens the palette.
  TuiState p = fresh();
  handle_input(p, platform::terminal::Paste{"/co"}, t0);
  EXPECT_EQ(palette_names(p), (std::vector<std::string>{"compact", "company"}));
}

TEST(KeyMap, FocusDoesNotRedrawAndJumpsNote) {
  TuiState s = fresh();
  // A focus change alters nothing on screen, while a resize needs a new layout.
  EXPECT_FALSE(handle_input(s, platform::terminal::Focus{true}, t0).redraw);
  EXPECT_TRUE(handle_input(s, platform::terminal::Resize{80, 24}, t0).redraw);
  press(s, code(KeyCode::BackTab));
  EXPECT_EQ(last_text(s), "[jump] no accepted edits yet");
  press(s, code(KeyCode::F));  // F0 is no key
  EXPECT_FALSE(s.help_open);
  press(s, Key{KeyCode::F, 0, 1, 0});
  EXPECT_TRUE(s.help_open);
  TuiState idle = fresh();
  // With no run to stop, Esc sends nothing and adds no "stopping…" line.
  EXPECT_TRUE(press(idle, code(KeyCode::Esc)).empty());
  EXPECT_TRUE(idle.lines.empty());
}

TEST(KeyMap, ApprovalsCarryTheParentTheForwarderFound) {
  TuiState s = fresh();
  show_approval(s, "first", t0);
  // This approval belongs to another session, "child", and the wrapper names its parent. The id
  // must be kept while the approval waits; the first one came as a bare event and has none.
  apply_tui_event(s, ApprovalWithParent{ServerEvent(ev::ApprovalNeeded{"child", "second", "bash", "ls", ""}), "s1"}, t0);
  ASSERT_EQ(s.approvals_waiting.size(), 1u);
  EXPECT_EQ(s.approvals_waiting[0].parent_id, "s1");
  EXPECT_FALSE(s.approval->parent_id);
  apply_tui_event(s, TuiLine{LineKind::Error, "panic: x"}, t0);
  EXPECT_EQ(s.lines.back().kind, LineKind::Error);
}

}  // namespace
}  // namespace tarnwick::tui::keys
