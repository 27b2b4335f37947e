// The desktop page's composer in headless Chromium: sending, the queue of a
// busy chat, prefixes, history, drafts, autocomplete, attachments, the
// read-ahead line and the approval card's keys.
#include "desktop_page.h"

#include <fmt/format.h>

namespace tarnwick::guitest {
namespace {

using namespace std::chrono_literals;

// Chats c1 and c2, with `id` on screen (none when empty).
GuiState chat_state(const std::string& id, bool busy) {
  // Both chats are listed whatever id is, so a test switches chats by rendering again with the
  // other id. busy goes with the state as a whole, so an idle c2 can follow a busy c1.
  GuiState s;
  if (!id.empty()) s.current_chat = id;
  s.busy = busy;
  s.chats = {chat("c1", "Chat c1"), chat("c2", "Chat c2")};
  return s;
}
// The page goes by the numbers and not by the texts: a text is put in the box when seq moves, and
// the items when attach_seq moves. The two count separately, so a test can move one and hold the
// other still.
GuiState with_compose(std::uint64_t seq, std::string text, std::uint64_t attach_seq = 0,
                      std::vector<std::string> items = {}) {
  GuiState s = chat_state("c1", false);
  s.compose_seq = seq;
  s.compose_text = std::move(text);
  s.attach_seq = attach_seq;
  s.attach_items = std::move(items);
  return s;
}
// query is the word the items answer. The page compares it with the word now in the box, so a test
// can also play an answer that comes too late.
GuiState with_files(std::string query, std::vector<std::string> items) {
  GuiState s = chat_state("c1", false);
  s.file_query = std::move(query);
  s.file_items = std::move(items);
  return s;
}
// A pause of 0 means the page does not ask for a guess. A guess handed over is still drawn, so the
// two arguments work independently.
GuiState with_guess(std::uint64_t pause_ms, std::optional<gui::Preview> guess = std::nullopt) {
  GuiState s = chat_state("c1", false);
  s.ghost_pause_ms = pause_ms;
  s.ghost = std::move(guess);
  return s;
}
// c1 busy, asking for approval `id`.
GuiState asking(const std::string& id, const std::string& tool, const std::string& detail, std::uint64_t secs = 120,
                std::size_t queued = 0) {
  // The chat is busy because the run waits for the answer. secs is the time left when painted, and
  // queued counts the further requests behind this one.
  GuiState s = chat_state("c1", true);
  show_approval(s, approval(id, "c1", tool, detail), secs, queued);
  return s;
}
// Keeps the order in which the messages were posted. One without a text comes out as "?", so it
// fails the comparison and does not go unnoticed.
std::vector<std::string> texts(const std::vector<json>& msgs) {
  std::vector<std::string> out;
  for (const auto& m : msgs) out.push_back(m.value("text", "?"));
  return out;
}

TEST_F(DesktopPage, EnterSendsAndShiftEnterMakesANewLine) {
  render(chat_state("c1", false));
  type_in_box("first line");
  press("Enter", kShift);
  // Checked before the rest is typed, so a message sent by Shift+Enter cannot be confused with the
  // one sent by Enter.
  EXPECT_TRUE(seen("send").empty());
  type_in_box("second");
  press("Enter");
  // The whole object is compared, so an extra field in the message fails the test as much as a
  // wrong text does.
  EXPECT_EQ(wait_for("send"), json({{"type", "send"}, {"text", "first line\nsecond"}}));
  EXPECT_EQ(box_value(), "");
  // The Send button sends too; an empty box sends nothing.
  forget();
  // Enter has just emptied the box, so this click must add nothing. The single entry in the list
  // below proves both halves at once: no message from this click, one from the next.
  ASSERT_TRUE(click("#sendBtn"));
  type_in_box("by the button");
  ASSERT_TRUE(click("#sendBtn"));
  EXPECT_EQ(texts(seen("send")), std::vector<std::string>{"by the button"});
}

// The queue lives in the page: Enter while busy posts nothing, and a later paint that shows the
// run has ended posts the oldest entry. The test therefore drives it by rendering busy and idle
// states in turn.
TEST_F(DesktopPage, WhileBusyEnterQueuesCtrlEnterSendsNowAndEscapeStops) {
  render(chat_state("c1", true));
  EXPECT_EQ(text_of("#keyHint"), "Esc stops · Ctrl+Enter sends now");
  // The same button stops a busy chat and sends in an idle one, which is why the click further
  // down counts as a second stop.
  EXPECT_EQ(text_of("#sendBtn"), "Stop");
  type_in_box("first");
  press("Enter");
  // The box is emptied although nothing was posted yet; from here on the text exists in the queue
  // only.
  EXPECT_EQ(box_value(), "");
  EXPECT_EQ(text_of("#queueChip .qh"), "Queued — sends when this run ends:");
  type_in_box("second");
  press("Enter");
  EXPECT_EQ(text_of("#queueChip .qh"), "Queued (2) — sent in order as each run ends:");
  type_in_box("right now");
  press("Enter", kCtrl);
  // Only the third text is out. Ctrl+Enter passes the two that wait, and they keep their places.
  EXPECT_EQ(texts(seen("send")), std::vector<std::string>{"right now"});
  press("Escape");
  EXPECT_EQ(seen("stop").size(), 1u);
  ASSERT_TRUE(click("#sendBtn"));
  EXPECT_EQ(seen("stop").size(), 2u);

  // The program shows the run that replaced the old one, then its end: one
  // queued message per finished run.
  render(chat_state("c1", true));
  // Going from busy to idle releases exactly one entry: "first" is posted and "second" stays
  // behind it.
  render(chat_state("c1", false));
  EXPECT_EQ(texts(seen("send")), (std::vector<std::string>{"right now", "first"}));
  render(chat_state("c1", false));  // a paint before the new run shows: held
  EXPECT_EQ(seen("send").size(), 2u);
  // The busy paint shows that the run for "first" has begun and so ends the hold. Only then does
  // the next idle paint count as an end and release "second".
  render(chat_state("c1", true));
  render(chat_state("c1", false));
  EXPECT_EQ(texts(seen("send")), (std::vector<std::string>{"right now", "first", "second"}));
  // With the last entry gone the chip disappears, and the hint returns to the wording for an idle
  // chat.
  EXPECT_FALSE(shown("#queueChip"));
  EXPECT_EQ(text_of("#keyHint"), "Enter send · Shift+Enter new line");
}

// Covers the ways out of the queue other than the end of a run: sending the front entry by hand
// and removing a row.
TEST_F(DesktopPage, AnEmptyBoxSendsTheFirstQueuedMessageAtOnce) {
  render(chat_state("c1", true));
  type_in_box("one");
  press("Enter");
  type_in_box("two");
  press("Enter");
  // Enter on an empty box while busy does nothing; Ctrl+Enter sends the first.
  press("Enter");
  EXPECT_TRUE(seen("send").empty());
  // With text in the box this key sends that text. With none it takes the front of the queue, so
  // "one" goes and "two" remains.
  press("Enter", kCtrl);
  EXPECT_EQ(texts(seen("send")), std::vector<std::string>{"one"});
  // A queued row can be taken out.
  ASSERT_TRUE(click("#queueChip .qRow button"));
  EXPECT_FALSE(shown("#queueChip"));
  // A full run passes after the removal. If the row had only vanished from view, "two" would be
  // posted at this point.
  render(chat_state("c1", true));
  render(chat_state("c1", false));
  EXPECT_EQ(texts(seen("send")), std::vector<std::string>{"one"});
}

TEST_F(DesktopPage, QueuedMessagesWaitForTheirOwnChat) {
  render(chat_state("c1", true));
  type_in_box("for c1");
  press("Enter");
  // c2 is idle, the very condition that releases a queue. Nothing may go out, because the entry
  // belongs to c1, and the chip shows only what waits for the chat on screen.
  render(chat_state("c2", false));
  EXPECT_FALSE(shown("#queueChip"));
  EXPECT_TRUE(seen("send").empty());
  // The end of c1's run was never painted as such, since c2 was on screen. Finding c1 idle on the
  // way back is enough to release its message.
  render(chat_state("c1", false));
  EXPECT_EQ(texts(seen("send")), std::vector<std::string>{"for c1"});
}

TEST_F(DesktopPageShortTimers, TheNextQueuedMessageGoesWhenTheHoldRunsOutWithoutARun) {
  render(chat_state("c1", true));
  type_in_box("/help");
  press("Enter");
  type_in_box("after");
  press("Enter");
  // This idle paint releases "/help" and starts the hold. No busy paint follows in this test, so
  // only the timer can let "after" go.
  render(chat_state("c1", false));
  EXPECT_EQ(texts(seen("send")), std::vector<std::string>{"/help"});
  // A slash command that starts no run: the hold ends and the next goes.
  ASSERT_TRUE(b().wait_true("window.__sent.length > 0", 10s));
  EXPECT_EQ(texts(seen("send")), (std::vector<std::string>{"/help", "after"}));
}

// The two switches add a prefix to what is typed. With both on they join into one command,
// "/mission --deep", and a text that is itself a slash command goes out unchanged.
TEST_F(DesktopPage, MissionAndDeepPrefixThePlainMessageThenSwitchOff) {
  render(chat_state("c1", false));
  struct Case {
    bool mission, deep;
    std::string typed, sent;
  };
  const Case cases[] = {
      {true, false, "tidy the parser", "/mission tidy the parser"},
      {false, true, "tidy the parser", "/deep tidy the parser"},
      {true, true, "tidy the parser", "/mission --deep tidy the parser"},
      {true, true, "/help", "/help"},
      {false, false, "plain", "plain"},
  };
  for (const auto& c : cases) {
    // Drops the message of the case before, so that wait_for cannot answer with it.
    forget();
    js("document.getElementById('missionBtn').classList.contains('on') || true");
    // A click flips the switch, so it is made only when the present state differs from the wanted
    // one. The cases share one page, and the "/help" case may leave its switches on for the next.
    if (c.mission != (js("document.getElementById('missionBtn').classList.contains('on')") == json(true))) click("#missionBtn");
    if (c.deep != (js("document.getElementById('deepBtn').classList.contains('on')") == json(true))) click("#deepBtn");
    type_in_box(c.typed);
    press("Enter");
    EXPECT_EQ(wait_for("send").value("text", ""), c.sent) << c.typed;
    // Only a plain message has to use up the switches. What they do after a slash command is not
    // checked here, and the comparison above copes with either.
    if (c.typed[0] != '/') {
      EXPECT_EQ(js("document.querySelectorAll('#boxBar .toggle.on').length"), json(0)) << c.typed;
    }
  }
}

// The history is kept in localStorage with the newest text last. ArrowUp moves towards older
// entries and ArrowDown back towards the text that was being written.
TEST_F(DesktopPage, UpAndDownWalkTheSentHistory) {
  render(chat_state("c1", false));
  // Sending "one", "two", "one" has to leave "two", "one": the second "one" replaces the first and
  // becomes the newest.
  for (const char* t : {"one", "two", "one"}) {
    type_in_box(t);
    press("Enter");
  }
  // A resent text moves to the end; no duplicates.
  EXPECT_EQ(js("JSON.parse(localStorage.getItem('vesk.history'))"), json::array({"two", "one"}));
  type_in_box("unsent");
  // With the caret at the very start there is no text above it, so ArrowUp can only mean the
  // history.
  js("document.getElementById('box').setSelectionRange(0, 0), true");
  press("ArrowUp");
  EXPECT_EQ(box_value(), "one");
  press("ArrowUp");
  EXPECT_EQ(box_value(), "two");
  press("ArrowDown");
  EXPECT_EQ(box_value(), "one");
  // One step past the newest entry gives back the unsent text, which must survive the walk through
  // the history.
  press("ArrowDown");
  EXPECT_EQ(box_value(), "unsent");
  // At most the last 50.
  js("for (var i = 0; i < 60; i++) { var b = document.getElementById('box'); b.value = 'm' + i;"
     "b.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', bubbles: true})); } true");
  const json h = js("JSON.parse(localStorage.getItem('vesk.history'))");
  // Stops the test here on a wrong size, as back() and front() must not be called on an empty
  // array.
  ASSERT_EQ(h.size(), 50u);
  EXPECT_EQ(h.back(), "m59");
  EXPECT_EQ(h.front(), "m10");
}

TEST_F(DesktopPage, EachChatKeepsItsDraft) {
  render(chat_state("c1", false));
  type_in_box("half a thought");
  // Drawing another chat is what swaps the box: the text is put away under c1, and c2 has no draft
  // yet, so its box starts empty.
  render(chat_state("c2", false));
  EXPECT_EQ(box_value(), "");
  type_in_box("other");
  render(chat_state("c1", false));
  EXPECT_EQ(box_value(), "half a thought");
  EXPECT_EQ(js("JSON.parse(localStorage.getItem('vesk.drafts'))"), json({{"c1", "half a thought"}, {"c2", "other"}}));
  // An emptied box removes the draft; no draft without a chat.
  js("var b = document.getElementById('box'); b.value = ''; b.dispatchEvent(new Event('input')); true");
  render(chat_state("", false));
  // Drafts are stored by chat id, and with no chat there is no id to store this under. Only c2's
  // draft may be left.
  type_in_box("no chat yet");
  EXPECT_EQ(js("JSON.parse(localStorage.getItem('vesk.drafts'))"), json({{"c2", "other"}}));
}

TEST_F(DesktopPage, ComposeAndAttachmentsFillTheBoxOncePerSequence) {
  // The first paint only sets the starting point: 3 and 1 become the last numbers known, and their
  // contents are passed over.
  render(with_compose(3, "old", 1, {"[file: /a]"}));
  EXPECT_EQ(box_value(), "");  // what was there before the page loaded is not replayed
  // compose_seq goes from 3 to 4, so the text is put in. attach_seq is still 1, so /a stays out.
  render(with_compose(4, "put back after a rewind", 1, {"[file: /a]"}));
  EXPECT_EQ(box_value(), "put back after a rewind");
  // Now only attach_seq moves, from 1 to 2. Its items are added below the text already there, each
  // on a line of its own.
  render(with_compose(4, "put back after a rewind", 2, {"[image: /p/a.png]", "[file: /p/b.txt]"}));
  EXPECT_EQ(box_value(), "put back after a rewind\n[image: /p/a.png]\n[file: /p/b.txt]");
  // The same state painted again must not add the items twice, as a paint may come for reasons
  // that have nothing to do with the box.
  render(with_compose(4, "put back after a rewind", 2, {"[image: /p/a.png]", "[file: /p/b.txt]"}));
  EXPECT_EQ(box_value(), "put back after a rewind\n[image: /p/a.png]\n[file: /p/b.txt]");
}

TEST_F(DesktopPage, AttachmentsUpToTenMegabytesAreSent) {
  render(chat_state("c1", false));
  // Big data URLs stay in the page: the test reads their length.
  const std::string shrink =
      "window.__sent = window.__sent.map(function (s) { var m = JSON.parse(s);"
      "if (typeof m.data === 'string') { m.head = m.data.slice(0, 22); m.bytes = atob(m.data.split(',')[1]).length; m.data = 'x'; }"
      "return JSON.stringify(m); }); true";
  // Drops three files at once: one of exactly 10 MB, which is still allowed, one of 11 MB, and one
  // of 5 bytes without a name.
  js("(function () { var dt = new DataTransfer();"
     "dt.items.add(new File([new Uint8Array(10 * 1024 * 1024)], 'exact.png', {type: 'image/png'}));"
     "dt.items.add(new File([new Uint8Array(11 * 1024 * 1024)], 'big.png', {type: 'image/png'}));"
     "dt.items.add(new File([new Uint8Array(5)], '', {type: 'image/png'}));"
     "document.getElementById('boxWrap').dispatchEvent(new DragEvent('drop', {dataTransfer: dt, bubbles: true, cancelable: true}));"
     "return true; })()");
  // Two messages and not three, because the 11 MB file posts none. The wait is long because 10 MB
  // become about 14 million base64 characters.
  ASSERT_TRUE(b().wait_true("window.__sent.length >= 2", 30s));
  js(shrink);
  auto sent = seen("save_attachment");
  ASSERT_EQ(sent.size(), 2u);
  // The order in which the files arrive is not part of the check, so they are sorted by name:
  // "exact.png" before "pasted.png", the name given to the file that had none.
  std::sort(sent.begin(), sent.end(), [](const json& a, const json& b) { return a["name"] < b["name"]; });
  EXPECT_EQ(sent[0]["name"], "exact.png");
  EXPECT_EQ(sent[0]["bytes"], 10 * 1024 * 1024);
  EXPECT_EQ(sent[0]["head"], "data:image/png;base64,");
  EXPECT_EQ(sent[1]["name"], "pasted.png");
  EXPECT_EQ(sent[1]["bytes"], 5);
  EXPECT_EQ(text_of("#attachNote"), "big.png is larger than 10 MB — not attached");
  // A pasted file goes the same way.
  js("(function () { var dt = new DataTransfer(); dt.items.add(new File([new Uint8Array(3)], 'clip.png', {type: 'image/png'}));"
     "document.getElementById('box').dispatchEvent(new ClipboardEvent('paste', {clipboardData: dt, bubbles: true, cancelable: true}));"
     "return true; })()");
  // Waits for one message, as the earlier two have already been collected from the page. They
  // still count in seen(), which makes three below.
  ASSERT_TRUE(b().wait_true("window.__sent.length >= 1", 30s));
  js(shrink);
  EXPECT_EQ(seen("save_attachment").size(), 3u);
}

TEST_F(DesktopPage, SlashAndAtAutocomplete) {
  GuiState commands = chat_state("c1", false);
  // The entries carry their arguments, as in "model [id]", but the menu offers and inserts the
  // bare name.
  commands.commands = {{"help", "List these commands"}, {"model [id]", "Show the model"}, {"new", "Start a new chat"},
                       {"permissions [revoke <n> | clear]", "List"}};
  render(commands);
  type_in_box("/mo");
  EXPECT_EQ(js("Array.prototype.map.call(document.querySelectorAll('#acMenu .acItem b'), function (b) { return b.textContent; })"),
            json::array({"/model"}));
  // While the menu is open Enter takes the marked entry and sends nothing. The space after it lets
  // the argument be typed straight away.
  press("Enter");
  EXPECT_EQ(box_value(), "/model ");
  EXPECT_TRUE(seen("send").empty());
  // Names that start with the word come first, then those that contain it.
  js("var b = document.getElementById('box'); b.value = ''; b.dispatchEvent(new Event('input')); true");
  // None of the four names starts with "e" and all contain it, so they are listed in the order the
  // program gave them.
  type_in_box("/e");
  EXPECT_EQ(js("Array.prototype.map.call(document.querySelectorAll('#acMenu .acItem b'), function (b) { return b.textContent; })"),
            json::array({"/help", "/model", "/new", "/permissions"}));
  press("Escape");
  EXPECT_FALSE(shown("#acMenu"));

  // "@" asks the program after a pause, and lists its answer for that word.
  js("var b = document.getElementById('box'); b.value = 'look at '; b.dispatchEvent(new Event('input')); true");
  type_in_box("@par");
  EXPECT_EQ(wait_for("find_files"), json({{"type", "find_files"}, {"query", "par"}}));
  // An answer to the shorter word "pa" arrives after "par" was typed. It must not open the menu,
  // or files for an outdated word would be offered.
  render(with_files("pa", {"stale.py"}));
  EXPECT_FALSE(shown("#acMenu"));
  render(with_files("par", {"src/parser.cpp", "src/parse.h"}));
  // The first file is marked when the list opens, so one ArrowDown reaches src/parse.h. Tab
  // replaces only "@par" and keeps "look at " in front of it.
  press("ArrowDown");
  press("Tab");
  EXPECT_EQ(box_value(), "look at @src/parse.h ");
}

TEST_F(DesktopPage, ReadAheadLineShowsWhileTheBoxMatchesTheGuess) {
  render(with_guess(40));
  type_in_box("fix the   login box");
  // The text is posted as typed, with its three spaces; differences in whitespace are ignored only
  // when the guess is compared with the box.
  EXPECT_EQ(wait_for("ghost"), json({{"type", "ghost"}, {"text", "fix the   login box"}}));
  const gui::Preview guess{"fix the login box", "fix", true, "web-forms", {"src/login.ts", "src/login.css"}, 1200, false};
  render(with_guess(40, guess));
  EXPECT_TRUE(shown("#ghostLine"));
  // The parts are separate elements, and their text is read without the gaps seen on screen, hence
  // "Reads asfix". The 1200 ms of the guess turn up in the tooltip as 1.2 s.
  EXPECT_EQ(text_of("#ghostLine"), "Reads asfix·plan first·skill web-forms·will read src/login.ts, src/login.css");
  EXPECT_EQ(js("document.getElementById('ghostLine').title"), json("Read ahead in 1.2 s"));
  // Different other than in whitespace: gone; the same again: back, and the
  // program is not asked again.
  forget();
  type_in_box("x");
  EXPECT_FALSE(shown("#ghostLine"));
  EXPECT_EQ(wait_for("ghost"), json({{"type", "ghost"}, {"text", "fix the   login boxx"}}));
  // Other spaces in other places, but the same words as the guess, so the line returns from what
  // the page already holds.
  js("var b = document.getElementById('box'); b.value = ' fix the login   box '; b.dispatchEvent(new Event('input')); true");
  EXPECT_TRUE(shown("#ghostLine"));
  // 300 ms is well beyond the 40 ms pause, so a second question would have been posted by now. The
  // list must still hold only the one with "boxx".
  js("new Promise(function (r) { setTimeout(r, 300); })");
  EXPECT_EQ(texts(seen("ghost")), std::vector<std::string>{"fix the   login boxx"});
  // The kind button corrects the guess.
  ASSERT_TRUE(click("#ghostLine .gk"));
  EXPECT_EQ(text_of("#menu .mh"), "This message is a");
  ASSERT_TRUE(click_text("#menu .mi", "question"));
  EXPECT_EQ(wait_for("ghost_kind"), json({{"type", "ghost_kind"}, {"kind", "question"}}));
  // An emptied box clears the guess at once.
  forget();
  js("var b = document.getElementById('box'); b.value = ''; b.dispatchEvent(new Event('input')); true");
  // Read without waiting: the empty text has to go out at once and not after the pause. Comparing
  // the whole list also shows that it is posted once.
  EXPECT_EQ(seen("ghost"), std::vector<json>{json({{"type", "ghost"}, {"text", ""}})});
  EXPECT_FALSE(shown("#ghostLine"));
}

TEST_F(DesktopPage, WithoutAPauseTheProgramIsNotAskedToReadAhead) {
  render(with_guess(0));
  type_in_box("fix the login box");
  // Gives the page ample time to ask, so that the empty list below means something.
  js("new Promise(function (r) { setTimeout(r, 300); })");
  EXPECT_TRUE(seen("ghost").empty());
  // A guess without a kind, skill or files: the line says "no decision" and adds no further parts.
  render(with_guess(0, gui::Preview{"fix the login box", std::nullopt, false, std::nullopt, {}, 40, false}));
  EXPECT_EQ(text_of("#ghostLine"), "Reads asno decision");
}

TEST_F(DesktopPage, ApprovalCardTitleCountdownAndKeys) {
  struct Title {
    const char* tool;
    const char* title;
  };
  // Four tools have a wording of their own. For another tool the title falls back to its raw name,
  // as the last row shows.
  const Title titles[] = {{"bash", "Vesk wants to run a command"}, {"write", "Vesk wants to write a file"},
                          {"edit", "Vesk wants to change a file"}, {"webfetch", "Vesk wants to open a web page"},
                          {"mcp__db__query", "Vesk wants to use mcp__db__query"}};
  int n = 0;
  for (const auto& t : titles) {
    // A new id for each title, t0 to t4, makes each paint a new request and not an update of the
    // one before.
    const std::string id = fmt::format("t{}", n++);
    render(asking(id, t.tool, "detail"));
    EXPECT_EQ(text_of("#apTitle"), t.title);
  }
  GuiState other = asking("k1", "bash", "rm -rf build", 40, 2);
  other.chats.push_back(chat("c3", "Other"));
  // The request comes from c3 while c1 is on screen, which is when the card has to name the chat
  // it is from.
  other.approval->chat = "c3";
  // The countdown moves on by itself, so its text is read along with the paint and not in a later
  // call.
  EXPECT_EQ(render_then(other, "document.getElementById('apSecs').textContent"), json("40s"));
  EXPECT_EQ(text_of("#apFrom"), "from: Other");
  EXPECT_EQ(text_of("#apQueued"), "2 more requests are waiting");
  EXPECT_EQ(text_of("#statusLine"), "Waiting for you");
  // The card takes the focus when it appears, so its keys work without a click first.
  EXPECT_EQ(js("document.activeElement.id"), json("approval"));
  // The same request again with 20 seconds left. The bar measures against the 40 it was first
  // shown with: 20 of 40 is 50%.
  EXPECT_EQ(render_then(asking("k1", "bash", "rm -rf build", 20, 1), "document.querySelector('#apBar i').style.width"),
            json("50%"));
  EXPECT_EQ(text_of("#apQueued"), "1 more request is waiting");
  // At 0 the card says so but stays, and the keys below still answer it.
  render(asking("k1", "bash", "rm -rf build", 0));
  EXPECT_EQ(text_of("#apSecs"), "expired");

  forget();
  press("a");  // a plain a does nothing
  EXPECT_TRUE(types().empty());
  // The key posts the lasting approval at once; the second press that the button asks for does not
  // apply here.
  press("A", kShift);
  EXPECT_EQ(wait_for("approve"), json({{"type", "approve"}, {"id", "k1"}, {"always", true}}));
  EXPECT_FALSE(shown("#approval"));
  // A paint already on its way does not bring the answered card back.
  render(asking("k1", "bash", "rm -rf build", 19));
  EXPECT_FALSE(shown("#approval"));

  struct Key {
    const char* key;
    json want;
  };
  const Key keys[] = {{"y", {{"type", "approve"}, {"id", "k2"}, {"always", false}}},
                      {"n", {{"type", "deny"}, {"id", "k3"}}},
                      {"Escape", {{"type", "deny"}, {"id", "k4"}}}};
  for (const auto& k : keys) {
    forget();
    // Each key gets a request of its own, with the id taken from the expected message, because an
    // answered card would stay hidden.
    render(asking(k.want["id"], "bash", "make"));
    ASSERT_TRUE(shown("#approval")) << k.key;
    press(k.key);
    EXPECT_EQ(wait_for(k.want["type"]), k.want) << k.key;
    EXPECT_FALSE(shown("#approval")) << k.key;
  }
  // Keys typed into a text field are text, not answers.
  forget();
  render(asking("k5", "bash", "make"));
  // Moves the focus off the card, which had taken it. The same "y" that approved k2 now lands in
  // the box, and k5 stays unanswered.
  focus("#box");
  press("y");
  EXPECT_EQ(box_value(), "y");
  EXPECT_TRUE(seen("approve").empty());
}

TEST_F(DesktopPage, AlwaysAllowNeedsASecondClickWithinFourSeconds) {
  render(asking("ap1", "bash", "make"));
  forget();
  ASSERT_TRUE(click("#apAlways"));
  EXPECT_EQ(text_of("#apAlways"), "Click again to always allow Shift+A");
  // The clock starts a little after the click it measures, so the time found can fall short of 4
  // seconds. The lower bound of 3500 ms leaves room for that, the upper one for a slow machine.
  const auto first = std::chrono::steady_clock::now();
  ASSERT_TRUE(b().wait_true("document.getElementById('apAlways').textContent.indexOf('Click again') < 0", 20s));
  const auto armed = std::chrono::steady_clock::now() - first;
  EXPECT_GE(armed, 3500ms);
  EXPECT_LE(armed, 8000ms);
  // After more than 4 seconds a click counts as the first again.
  ASSERT_TRUE(click("#apAlways"));
  EXPECT_TRUE(seen("approve").empty());
  ASSERT_TRUE(click("#apAlways"));
  EXPECT_EQ(wait_for("approve"), json({{"type", "approve"}, {"id", "ap1"}, {"always", true}}));
}

TEST_F(DesktopPage, AskBoxSendsOneMessage) {
  GuiState one = chat_state("c1", false);
  // One question with a single choice: the click on an option is the whole answer, and its label
  // is posted without a separate Send.
  one.question = std::vector<AskItem>{{"Which database?", "DB", {{"SQLite", "a file"}, {"Postgres", "a server"}}, false}};
  one.followups = {{"Review the work", "/review"}};
  render(one);
  EXPECT_EQ(text_of("#askBox h4"), "Vesk has a question");
  EXPECT_FALSE(shown("#followups"));  // next steps hide while a question is open
  ASSERT_TRUE(click_text(".askOpt", "Postgres"));
  EXPECT_EQ(wait_for("send"), json({{"type", "send"}, {"text", "Postgres"}}));

  forget();
  GuiState two = chat_state("c1", false);
  // The first question accepts several answers and has the short label "Parts". The second has an
  // empty label, so the reply uses the question itself, "When?", in its place.
  two.question = std::vector<AskItem>{{"Which parts?", "Parts", {{"API", ""}, {"UI", ""}}, true},
                                      {"When?", "", {{"Now", ""}}, false}};
  render(two);
  EXPECT_EQ(text_of("#askBox h4"), "Vesk has 2 questions");
  ASSERT_TRUE(click_text(".askOpt", "API"));
  ASSERT_TRUE(click_text(".askOpt", "UI"));
  // querySelector takes the first field for an answer in one's own words, the one of "Which
  // parts?". Its text is added after the chosen options.
  js("var o = document.querySelector('.askOwn'); o.value = 'docs'; true");
  // With two questions the options only mark a choice, and this button posts the lot: one line per
  // question, with "no answer" for the one left open.
  ASSERT_TRUE(click(".askSend"));
  EXPECT_EQ(wait_for("send"), json({{"type", "send"}, {"text", "Parts: API, UI, docs\nWhen?: no answer"}}));
}

TEST_F(DesktopPage, NextStepButtonsSendTheirTextOrOpenTheChanges) {
  GuiState next = chat_state("c1", false);
  next.followups = {{"Show the changes", "@changes"}, {"Review the work", "/review"}};
  render(next);
  ASSERT_TRUE(click_text("#followups button", "Review the work"));
  EXPECT_EQ(wait_for("send"), json({{"type", "send"}, {"text", "/review"}}));
  // "@changes" is not a message text: this button opens the changes view, which asks for its data
  // with load_changes. "/review" above went out as an ordinary message.
  ASSERT_TRUE(click_text("#followups button", "Show the changes"));
  EXPECT_EQ(wait_for("load_changes"), json({{"type", "load_changes"}}));
  EXPECT_TRUE(shown("#ovChanges"));
}

}  // namespace
}  // namespace tarnwick::guitest
