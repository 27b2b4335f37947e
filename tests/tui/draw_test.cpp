/*
 * Checks the terminal UI's drawing by rendering view states into a cell buffer and comparing its
 * text, styles and cursor. Scripted scenes are compared with whole golden screens; other tests
 * build a small state and look for the part they care about. Drawing also writes to the state: it
 * stores scroll limits, so several tests draw once, read the limit, change the scroll and draw
 * again. Further tests call the wrapping, cutting, card and ordering helpers directly, and
 * expected positions follow from the box sizes at the given terminal size.
 */
#include "tui/draw.h"

#include <random>

#include <gtest/gtest.h>

#include "draw_scenes.h"
#include "frontend/commands.h"
#include "util/utf8.h"

namespace tarnwick::tui::draw {
namespace {

using namespace std::chrono_literals;
namespace term = platform::terminal;
using state::LineKind;

// The state is taken by non-const reference because drawing stores scroll limits in it that
// callers read afterwards. The clock is pinned to ten seconds after the scenes' start, so anything
// that depends on time comes out the same on each run.
Frame draw(state::TuiState& s, int w, int h) {
  Frame f;
  f.cells.resize(w, h);
  draw_frame(f, s, scenes::kT0 + 10s);
  return f;
}

// The screens as a terminal shows them without colours (trailing blanks cut).
const char* const kConversation80x24 = R"grid( tarnwick  │ session 0123456789ab │ mode build │ ready model qwen-coder │ api o…
┌ transcript ──────────────────────────────────────────────────────────────────┐
│› add a greeting to main.py                                                   │
│  ✻ The user wants a greeting.                                                │
│  I will read the file first, then add the line.                              │
│  ⏺ read(main.py)                                                             │
│    ✓ read                                                                    │
│  ⏺ edit(main.py)                                                             │
│    ✗ edit                                                                    │
│  Done:                                                                       │
│      print('hi')                                                             │
│  Tell me if you want more.                                                   │
│  [usage] 1.2k tokens                                                         │
│  the model stopped answering                                                 │
│                                                                              │
│                                                                              │
│                                                                              │
│                                                                              │
│                                                                              │
└──────────────────────────────────────────────────────────────────────────────┘
┌ message ─────────────────────────────────────────────────────────────────────┐
│thanks                                                                        │
└──────────────────────────────────────────────────────────────────────────────┘
 Enter send · Tab complete · / commands · F1 help · ↑↓ scroll · /team /edit /par
)grid";
const char* const kAgentsApproval120x20 = R"grid( tarnwick  │ session main │ mode build │ ◓ working                                                                 api …
┌ agents · 2 running / 3 ──────────────────────────────────────────────────────────────────────────────────────────────┐
│┌─────────────────────────────────────┐┌─────────────────────────────────────┐┌──────────────────────────────────────┐│
││fixer     ┌ approval · 1 more waiting ───────────────────────────────────────────────────────────────────┐          ││
││● working │Tool approval required                                                                        │          ││
││fix it    │Tool:  bash                                                                                   │          ││
││          │Session:  kid-1 (sub-agent of main)                                                           │          ││
│└──────────│Input:                                                                                        │──────────┘│
└───────────│rm -rf build                                                                                  │───────────┘
┌ transcript│    cd src\u{1b}[2J                                                                           │───────────┐
│  [team] de│                                                                                              │           │
│  [team] pl│                                                                                              │           │
│  1. api — │                                                                                              │           │
│           │                                                                                              │           │
│           │                                                                                              │           │
└───────────│                                                                                              │───────────┘
┌ message ──└ [y] allow once  [a] always (this workspace)  [n/Esc] deny  [↑↓] scroll ──────────────────────┘───────────┐
│ agent working — input queued until ready                                                                             │
└──────────────────────────────────────────────────────────────────────────────────────────────────────────────────────┘
 APPROVAL NEEDED: [y] once  [a] always  [n/Esc] deny
)grid";
// The palette sits directly on top of the input box and is as tall as its two matches plus the
// border, covering most of the transcript.
const char* const kPalette60x10 = R"grid( tarnwick  │ session - │ mode build │ ready            api …
┌ transcript ──────────────────────────────────────────────┐
┌ commands ────────────────────────────────────────────────┐
│ /mission [kind] <goal> | status | stop | resume Mission m│
│ /model [id]                Show the active model, or swit│
└──────────────────────────────────────────────────────────┘
┌ message ─────────────────────────────────────────────────┐
│/m                                                        │
└──────────────────────────────────────────────────────────┘
 ↑↓ select   Tab complete   Enter run   Esc dismiss
)grid";

TEST(DrawFrame, GoldenGrids) {
  struct Case {
    const char* name;
    // A function and not a ready state, so a case starts from a fresh scene that no earlier draw
    // has changed.
    state::TuiState (*scene)();
    int w, h;
    const char* want;
  };
  const Case cases[] = {
      {"conversation 80x24", &scenes::conversation, 80, 24, kConversation80x24},
      {"agents and approval 120x20", &scenes::agents_and_approval, 120, 20, kAgentsApproval120x20},
      {"palette 60x10", &scenes::palette, 60, 10, kPalette60x10},
  };
  for (const auto& c : cases) {
    auto s = c.scene();
    // The text ends each row with a line break and the literals begin right after the opening
    // parenthesis, so a stray blank line at either end would fail the comparison.
    EXPECT_EQ(draw(s, c.w, c.h).cells.text(), c.want) << c.name;
  }
}

TEST(DrawFrame, StylesAndCursor) {
  auto s = scenes::conversation();
  Frame f = draw(s, 80, 24);
  // The user line: accent, bold; the badge ink on accent; the footer on the bar.
  EXPECT_EQ(f.cells.at(1, 2).style, (Style{term::hex(0x9EFC62), 0, term::kBold}));
  // at() takes the column first, then the row. Style holds foreground, background and attributes,
  // with 0 for a colour left at its default.
  EXPECT_EQ(f.cells.at(1, 0).style, (Style{term::hex(0x10131A), term::hex(0x9EFC62), term::kBold}));
  EXPECT_EQ(f.cells.at(1, 23).style, (Style{term::hex(0xACB3BF), term::hex(0x202327), 0}));
  // The error line: red, bold; the cursor behind "thanks".
  EXPECT_EQ(f.cells.at(3, 13).style, (Style{term::hex(0xEF4444), 0, term::kBold}));
  // Column 0 is the border and "thanks" fills columns 1 to 6, so the cursor is at 7. At 24 rows
  // the input box covers rows 20 to 22, which puts its text on row 21.
  EXPECT_EQ(f.cursor, (std::pair<int, int>{7, 21}));

  auto p = scenes::palette();
  Frame pf = draw(p, 60, 10);
  // The palette's border is on row 2 and its entries on rows 3 and 4, so selection 1 highlights
  // row 4 and leaves row 3 plain.
  EXPECT_EQ(pf.cells.at(2, 4).style, (Style{term::hex(0x10131A), term::hex(0x9EFC62), term::kBold}));  // selected row
  EXPECT_EQ(pf.cells.at(2, 3).style, (Style{term::hex(0xF1F5F9), 0, 0}));

  auto busy = scenes::agents_and_approval();
  EXPECT_FALSE(draw(busy, 120, 20).cursor);  // busy: the cursor is hidden
}

TEST(DrawFrame, EscapeSequencesFromTheModelDrawAsPlaceholders) {
  state::TuiState s;
  // The literal is split after \x9b because a hex escape would otherwise swallow the 2 that
  // follows. The bytes c2 9b are UTF-8 for U+009B, the one-character form of ESC [, which a filter
  // looking for 0x1b alone would let through.
  const std::string nasty = "\x1b]52;c;ZXZpbA==\x07\x1b[31mred\x1b[0m\xc2\x9b" "2J\x1b]8;;http://x\x1b\\link\x7f";
  state::apply_event(s, ev::AssistantDelta{"", nasty});
  state::apply_event(s, ev::ToolStarted{"", "c", "bash\x1b[2J", "\x1b]0;title\x07"});
  s.model = "m\x1b[5m";
  s.input = "a\x1b[2Jb";
  s.cursor = 2;
  Frame f = draw(s, 100, 12);
  for (int y = 0; y < f.cells.height(); ++y)
    for (int x = 0; x < f.cells.width(); ++x) {
      char32_t ch = f.cells.at(x, y).ch;
      // Covers the C0 controls, DEL and the C1 range in the cells themselves. A cell value of 0 is
      // exempt.
      EXPECT_FALSE((ch > 0 && ch < 0x20) || (ch >= 0x7F && ch <= 0x9F)) << x << "," << y;
    }
  std::string text = f.cells.text();
  // Each control character becomes one placeholder and the printable rest stays, so the BEL
  // followed by ESC gives two in a row and the text after them is harmless letters.
  EXPECT_NE(text.find("  �]52;c;ZXZpbA==��[31mred�[0m�2J�]8;;http://x�\\link�"), std::string::npos) << text;
  EXPECT_NE(text.find("⏺ bash�[2J(�]0;title�)"), std::string::npos) << text;
  // The input line uses a one-column dot in place of the replacement character.
  EXPECT_NE(text.find("a·[2Jb"), std::string::npos) << text;
  // The bytes sent to the terminal hold no escape but the drawing's own.
  std::string out;
  term::Screen screen;
  screen.render(f.cells, f.cursor, out);
  // The renderer emits escapes of its own for colours and cursor moves, so the check can't ban ESC
  // outright. It looks for sequences that could come only from the model's text here: OSC, BEL,
  // U+009B and the plain red code.
  EXPECT_EQ(out.find("\x1b]"), std::string::npos);
  EXPECT_EQ(out.find('\x07'), std::string::npos);
  EXPECT_EQ(out.find("\xc2\x9b"), std::string::npos);
  EXPECT_EQ(out.find("\x1b[31m"), std::string::npos);
}

TEST(DrawFrame, TranscriptScrollLimitAndTitle) {
  state::TuiState s;
  for (int i = 0; i < 30; ++i) state::push_line(s, LineKind::Note, "line " + std::to_string(i));
  // 80x24: a middle of 19 rows, 17 inside the box.
  Frame f = draw(s, 80, 24);
  // 30 rows less the 17 that fit leaves 13 to scroll.
  EXPECT_EQ(s.transcript_scroll_limit, 13);
  EXPECT_NE(f.cells.text().find("line 29"), std::string::npos);
  s.transcript_scroll = 5;
  f = draw(s, 80, 24);
  // The scroll counts rows up from the bottom. At 5, the last row shown is 29 - 5 = 24, and 13 - 5
  // = 8 rows remain above.
  EXPECT_NE(f.cells.text().find(" transcript · ↑8 earlier "), std::string::npos);
  EXPECT_NE(f.cells.text().find("line 24"), std::string::npos);
  EXPECT_EQ(f.cells.text().find("line 25"), std::string::npos);
  // Scrolled past the top: it stops there and the arrow goes.
  s.transcript_scroll = 40;
  f = draw(s, 80, 24);
  EXPECT_NE(f.cells.text().find("│  line 0 "), std::string::npos);
  EXPECT_NE(f.cells.text().find("┌ transcript ─"), std::string::npos);
}

TEST(Wrap, WordsBreakAtBlanksAndLongWordsAreCut) {
  struct Case {
    std::string text;
    int width;
    std::vector<std::string> want;
  };
  // The blanks at a break are dropped, while leading ones are kept as indentation. Width is in
  // columns, not bytes or characters: each of the Japanese characters takes two, so only two fit
  // into 5. An empty text still gives one empty row.
  const Case cases[] = {
      {"hello world", 5, {"hello", "world"}},
      {"hello world", 11, {"hello world"}},
      {"ab  cd", 3, {"ab", "cd"}},
      {"  indented text", 10, {"  indented", "text"}},
      {"abcdefghij", 4, {"abcd", "efgh", "ij"}},
      {"a abcdefghij", 4, {"a", "abcd", "efgh", "ij"}},
      {"日本語です", 5, {"日本", "語で", "す"}},
      {"", 5, {""}},
      {"end ", 3, {"end"}},
      // What joins a character adds no column and stays with it.
      {"Cafe\u0301s", 5, {"Cafe\u0301s"}},
      {"abcde\u0301f", 5, {"abcde\u0301", "f"}},
      {"\U0001F468\u200D\U0001F469\u200D\U0001F467 ab", 3, {"\U0001F468\u200D\U0001F469\u200D\U0001F467", "ab"}},
      {"ab\U0001F468\u200D\U0001F469", 3, {"ab", "\U0001F468\u200D\U0001F469"}},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> rows;
    // The rows come back as pairs of byte offsets, start and end, which is why substr can cut them
    // from the UTF-8 text without converting anything.
    wrap_row(c.text, 0, c.width, rows);
    std::vector<std::string> got;
    for (auto [a, b] : rows) got.push_back(c.text.substr(a, b - a));
    EXPECT_EQ(got, c.want) << c.text << " @" << c.width;
  }
}

// The offsets in the layout refer to its display string, where the prefix is added and tabs are
// expanded, so they must not be applied to the line's raw text.
std::vector<std::string> rows_of(const state::ViewLine& l) {
  std::vector<std::string> out;
  for (auto [a, b] : l.layout.rows) out.push_back(l.layout.display.substr(a, b - a));
  return out;
}

TEST(Wrap, GrowingLineMatchesAFreshLayout) {
  // The fixed seed makes a failing sequence repeat on the next run.
  std::mt19937 rng(7);
  // Some chunks change what is already laid out: a combining mark or the second half of a joined
  // emoji attaches to the character before it, and "x" or "ab" can lengthen a word that had fitted
  // on the last row.
  const char* chunks[] = {"word ", "x", "  ", "longerwordthanwidth", "\n", "\t", "é", "日本", " ", "\r\n", "ab",
                          "\u0301", "\U0001F468\u200D", "\U0001F469"};
  for (int round = 0; round < 200; ++round) {
    int width = 3 + int(rng() % 20);
    // This line keeps its layout from step to step, as a streamed reply does, so layout_line may
    // continue from the earlier result.
    state::ViewLine grown{LineKind::Assistant, "", {}};
    for (int step = 0; step < 12; ++step) {
      grown.text += chunks[rng() % std::size(chunks)];
      if (rng() % 4 == 0) width = 3 + int(rng() % 20);  // a resize between deltas
      layout_line(grown, width);
      // The same text with an empty layout has nothing to continue from, so its rows are the
      // reference the grown line must match after every step, including one that changed the
      // width.
      state::ViewLine fresh{LineKind::Assistant, grown.text, {}};
      layout_line(fresh, width);
      ASSERT_EQ(rows_of(grown), rows_of(fresh)) << testing::PrintToString(grown.text) << " @" << width;
    }
  }
}

TEST(Wrap, LineRowsFollowLineBreaksAndTabStops) {
  state::ViewLine l{LineKind::User, "a\tb\n\nab\tc\n", {}};
  EXPECT_EQ(layout_line(l, 40), 3u);
  // Tab stops are four columns apart and count from the start of the text, not from the prefix:
  // "a" is followed by three blanks and "ab" by two. The empty line in the middle keeps a row with
  // its prefix, while the final line break adds none.
  EXPECT_EQ(rows_of(l), (std::vector<std::string>{"› a   b", "› ", "› ab  c"}));
  state::ViewLine empty{LineKind::Note, "", {}};
  // A line without text takes no row at all, unlike wrap_row, which returns one empty row for it.
  EXPECT_EQ(layout_line(empty, 40), 0u);
}

TEST(DrawHelpers, CutToWidthAndCenteredRect) {
  EXPECT_EQ(cut_to_width("abcdef", 6), "abcdef");
  // The width limits the kept text and the ellipsis comes on top, so the result here is five
  // columns wide. In the next case a second character would need four columns, so only the first
  // one stays.
  EXPECT_EQ(cut_to_width("abcdef", 4), "abcd…");
  EXPECT_EQ(cut_to_width("日本語", 3), "日…");
  EXPECT_EQ(centered_rect(80, 70, Rect{0, 0, 100, 20}), (Rect{10, 3, 80, 14}));
  // Half of 10 is 5, and the spare 5 split in two rounds down to 2; added to the area's own offset
  // of 2 this gives 4.
  EXPECT_EQ(centered_rect(50, 50, Rect{2, 2, 10, 10}), (Rect{4, 4, 5, 5}));
}

TEST(DrawHelpers, CardBodyEndsWithAnEllipsisWhenCut) {
  CellBuffer buf(14, 6);
  // Six rows less the border leave four: title, status and two for the body. Twelve columns hold
  // "three four" but not "five" as well, and the ellipsis fits behind the last word.
  card(buf, Rect{0, 0, 14, 6}, term::hex(0x9EFC62), term::hex(0x22C55E), "T", "ok",
       "one two three four five six seven eight nine");
  EXPECT_EQ(buf.text(), "┌────────────┐\n│T           │\n│ok          │\n│one two     │\n│three four… │\n└────────────┘\n");
  CellBuffer word(10, 5);
  card(word, Rect{0, 0, 10, 5}, 0, 0, "T", "s", "supercalifragilistic");
  // Eight columns are available and the word fills them, so here the ellipsis takes the place of
  // the last character instead of being added, which would overwrite the border.
  EXPECT_NE(word.text().find("│superca…│"), std::string::npos) << word.text();
}

TEST(DrawHelpers, AgentOrderPutsWorkingFirstThenLatest) {
  std::vector<state::AgentCard> cards(6);
  for (int i = 0; i < 6; ++i) {
    cards[i].started = scenes::kT0 + std::chrono::seconds(i);
    cards[i].status = (i == 1 || i == 3) ? state::WorkStatus::Working : state::WorkStatus::Done;
  }
  // Start times rise with the index, so each group runs from the highest index down: 3 and 1 are
  // working, then 5, 4, 2 and 0 are done.
  EXPECT_EQ(agent_order(cards), (std::vector<std::size_t>{3, 1, 5, 4, 2, 0}));
}

TEST(DrawFrame, LongInputScrollsToKeepTheCursorVisible) {
  state::TuiState s;
  s.input = "0123456789abcdefghijklmnopqrstuvwxyz";
  s.cursor = 36;
  Frame f = draw(s, 20, 10);
  // 18 columns inside: the end shows and the cursor sits after it.
  EXPECT_NE(f.cells.text().find("│jklmnopqrstuvwxyz │"), std::string::npos) << f.cells.text();
  // With the cursor behind the last character, one of the 18 columns is kept for it. The last 17
  // characters fill columns 1 to 17 and the cursor stands at 18.
  EXPECT_EQ(f.cursor, (std::pair<int, int>{18, 7}));
  s.cursor = 0;
  f = draw(s, 20, 10);
  // With the cursor at the start no column is kept free, so all 18 show text.
  EXPECT_NE(f.cells.text().find("│0123456789abcdefgh│"), std::string::npos) << f.cells.text();
  EXPECT_EQ(f.cursor, (std::pair<int, int>{1, 7}));
}

TEST(DrawFrame, CodePointsThatJoinStayWithTheirCharacter) {
  const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";
  state::TuiState s;
  state::apply_event(s, ev::AssistantDelta{"", "Cafe\u0301 \u0939\u093F\u0902\u0926\u0940 " + family + " end"});
  s.input = "Cafe\u0301 " + family + "x";
  // The cursor counts code points, neither bytes nor columns. The family alone is five of them,
  // though it takes two columns.
  s.cursor = util::utf8::count(s.input);
  Frame f = draw(s, 40, 10);
  std::string text = f.cells.text();
  EXPECT_NE(text.find("│  Cafe\u0301 \u0939\u093F\u0902\u0926\u0940 " + family + " end "), std::string::npos) << text;
  EXPECT_NE(text.find("│Cafe\u0301 " + family + "x "), std::string::npos) << text;
  // The cursor by display width: "Café " 5 columns, the family 2, "x" 1.
  EXPECT_EQ(f.cursor, (std::pair<int, int>{1 + 8, 7}));
  // Between the letter and its mark the cursor is on the same column.
  s.cursor = 4;
  // Position 4 lies after the e and 5 after its accent. The accent adds no width, so both are four
  // columns into the text.
  EXPECT_EQ(draw(s, 40, 10).cursor, (std::pair<int, int>{1 + 4, 7}));
  s.cursor = 5;
  EXPECT_EQ(draw(s, 40, 10).cursor, (std::pair<int, int>{1 + 4, 7}));

  // Scrolled sideways, a cluster is skipped or shown whole.
  std::string many;
  // 30 letters with an accent each make 60 code points but only 30 columns, so scrolling by code
  // points would cut in the wrong place or leave a lone accent at the left edge.
  for (int i = 0; i < 30; ++i) many += "e\u0301";
  s.input = many;
  s.cursor = 60;
  f = draw(s, 20, 10);
  std::string shown;
  for (int i = 0; i < 17; ++i) shown += "e\u0301";
  EXPECT_NE(f.cells.text().find("│" + shown + " │"), std::string::npos) << f.cells.text();
  EXPECT_EQ(f.cursor, (std::pair<int, int>{18, 7}));
}

TEST(DrawFrame, PaletteFollowsTheSelection) {
  state::TuiState s;
  s.input = "/";
  state::update_palette(s);
  ASSERT_EQ(s.palette->size(), commands::command_table().size());
  // Needs a command table of at least 21 entries, since rows 14 to 20 are looked up below.
  s.palette_selection = 20;
  // 13 rows: the input box starts at row 9, so the palette is 8 rows high.
  Frame f = draw(s, 80, 13);
  auto table = commands::command_table();
  std::string text = f.cells.text();
  // Eight rows less the border show six entries. The selection is kept in view as the last of
  // them, so 15 to 20 are visible and 14 has scrolled off.
  EXPECT_NE(text.find(" /" + table[20].name), std::string::npos);
  EXPECT_NE(text.find(" /" + table[15].name), std::string::npos);
  // The trailing blank keeps the search from matching a longer command that begins with the same
  // name.
  EXPECT_EQ(text.find(" /" + table[14].name + " "), std::string::npos);
  // The palette starts on row 1 and its entries on row 2, so the sixth entry, the selected one, is
  // on row 7.
  EXPECT_EQ(f.cells.at(2, 7).style.bg, term::hex(0x9EFC62));
}

TEST(DrawFrame, HeaderCutsTheSessionAndShowsTheApiSpan) {
  state::TuiState s;
  s.session = "abcdefghijklmnopqrstuvwxyz0123";
  s.api = state::ApiState::Down;
  s.api_label = "Rate-limited";
  s.turbo = true;
  Frame f = draw(s, 120, 10);
  std::string first = f.cells.text().substr(0, f.cells.text().find('\n'));
  // The session id is cut to its first 12 characters, without an ellipsis.
  EXPECT_TRUE(first.starts_with(" tarnwick  │ session abcdefghijkl │ mode build │ ready │  TURBO   ")) << first;
  EXPECT_TRUE(first.ends_with("   api: Rate-limited")) << first;
  // The text drops trailing blanks, so a full width of 120 proves that the right part reaches the
  // last column.
  EXPECT_EQ(util::utf8::width(first), 120u);
  s.api_label.clear();
  f = draw(s, 120, 10);
  // Without a label the header falls back to its own word for the state.
  EXPECT_TRUE(f.cells.text().substr(0, f.cells.text().find('\n')).ends_with("api DOWN"));
}

TEST(DrawFrame, HeaderCutsTheRightPartFirstFromItsEnd) {
  // After a tool step: busy, change stats and the model known. The left
  // part keeps its place; the right part gives way from its end.
  state::TuiState s;
  s.session = "0123456789abcdefghij";
  s.busy = true;
  s.model = "fake-model";
  s.api = state::ApiState::Up;
  s.latency_ms = 1;
  s.stats = state::ChangeStats{3, 1, 0};
  // 58 columns wide; the widths in the cases below are chosen around that number.
  const std::string left = " tarnwick  │ session 0123456789ab │ mode build │ ◐ working";
  struct Case {
    int width;
    std::string want;
  };
  // The right part needs 54 columns, so at 120 there are 120 - 58 - 54 = 8 blanks between the two.
  // At 80 it has 22 columns, one of them a blank and the last the ellipsis. At 60 there is room
  // for just a blank and the ellipsis, and at 59 for nothing visible. Below 58 the left part is
  // cut as well, with no ellipsis.
  const Case cases[] = {
      {120, left + std::string(8, ' ') + "model fake-model │ api ok 1ms │ debt +3 −1 · 0 hint(s)"},
      {80, left + " model fake-model │ a…"},
      {75, left + " model fake-mode…"},
      {60, left + " …"},
      {59, left},
      {58, left},
      {40, " tarnwick  │ session 0123456789ab │ mode"},
  };
  for (const auto& c : cases) {
    std::string text = draw(s, c.width, 10).cells.text();
    std::string first = text.substr(0, text.find('\n'));
    while (first.ends_with(' ')) first.pop_back();
    EXPECT_EQ(first, c.want) << c.width;
  }
}

TEST(DrawFrame, EveryRowOfAVeryLongTranscriptIsReachable) {
  state::TuiState s;
  std::string text = "FIRST-ROW";
  for (int i = 1; i < 100'000; ++i) text += "\nrow " + std::to_string(i);
  state::push_line(s, LineKind::Assistant, text);
  Frame f = draw(s, 80, 24);
  // 17 rows inside the box.
  EXPECT_EQ(s.transcript_scroll_limit, 100'000u - 17);
  EXPECT_NE(f.cells.text().find("row 99999"), std::string::npos);
  s.transcript_scroll = s.transcript_scroll_limit;
  f = draw(s, 80, 24);
  EXPECT_NE(f.cells.text().find("│  FIRST-ROW "), std::string::npos);
  EXPECT_NE(f.cells.text().find("┌ transcript ─"), std::string::npos);
  s.transcript_scroll = 70'000;
  f = draw(s, 80, 24);
  // 99983 - 70000 = 29983 rows lie above the view. FIRST-ROW is row 0, so the top row shown
  // carries that same number.
  EXPECT_NE(f.cells.text().find(" transcript · ↑29983 earlier "), std::string::npos);
  EXPECT_NE(f.cells.text().find("│  row 29983 "), std::string::npos);
}

TEST(DrawFrame, QueuedMessagesShowAboveTheInputBox) {
  state::TuiState s;
  s.busy = true;
  for (int i = 0; i < 30; ++i) state::push_line(s, LineKind::Note, "line " + std::to_string(i));
  s.queued = {"check the tests"};
  std::string text = draw(s, 100, 24).cells.text();
  // The leading line break in the search ties the heading to the start of a row, directly followed
  // by the message.
  EXPECT_NE(text.find("\n queued — sends when this run ends · Backspace on an empty line takes it back\n › check the tests"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("line 29"), std::string::npos);  // the transcript gives the rows
  EXPECT_NE(text.find("└─"), std::string::npos);
  s.queued = {"a", "b", "c", "d\nwith a break"};
  text = draw(s, 100, 24).cells.text();
  EXPECT_NE(text.find(" queued (4) — sent in order as each run ends"), std::string::npos) << text;
  // At most two messages are listed and the rest are counted, so the queue takes four rows here
  // however long it gets, and ends right above the input box.
  EXPECT_NE(text.find("\n › a\n › b\n   … and 2 more\n┌ message "), std::string::npos) << text;
  // Too small a terminal leaves the transcript its rows and shows no queue.
  text = draw(s, 100, 9).cells.text();
  EXPECT_EQ(text.find(" queued (4)"), std::string::npos) << text;
}

// Earlier overlays stay open while a later one is added, so each step shows which one wins: the
// edit preview over the mission picker, that over the sessions list, and the list over the help.
TEST(DrawFrame, OverlaysInPrecedenceOrder) {
  state::TuiState s;
  s.help_open = true;
  EXPECT_NE(draw(s, 100, 40).cells.text().find(" help — any key to close "), std::string::npos);
  // The third field names the parent session: "kid" has one and is drawn with an arrow. The line
  // break in the first title must become a blank, or the entry would spill over its row.
  s.sessions_picker = std::vector<SessionInfo>{{"s-1", "first\nchat", std::nullopt, 0}, {"s-2", "kid", "s-1", 0}};
  s.sessions_selection = 1;
  std::string text = draw(s, 100, 40).cells.text();
  EXPECT_NE(text.find(" sessions "), std::string::npos);
  EXPECT_NE(text.find("│   s-1 first chat"), std::string::npos) << text;
  EXPECT_NE(text.find("│ ↳ s-2 kid"), std::string::npos) << text;
  EXPECT_EQ(text.find(" help — "), std::string::npos);
  s.mission_picker = state::MissionPicker{"goal", 1, 4};
  text = draw(s, 100, 40).cells.text();
  EXPECT_NE(text.find("  ● Commit"), std::string::npos) << text;
  EXPECT_NE(text.find(" Low · Medium · High · Xhigh · Max "), std::string::npos) << text;
  s.edit_preview = state::EditPreviewView{"a.txt", {"-old", "+new"}, "old", "new", 7};
  text = draw(s, 100, 40).cells.text();
  EXPECT_NE(text.find(" edit a.txt  (first change at line 7)"), std::string::npos) << text;
  // The footer has to follow the overlay on top, since its keys are the ones that apply.
  EXPECT_NE(text.find(" EDIT PREVIEW: [y] apply  [n/Esc] reject"), std::string::npos);
}

TEST(DrawFrame, ApprovalScrollLimitCountsWrappedRows) {
  state::TuiState s;
  std::string detail;
  for (int i = 0; i < 40; ++i) detail += "row " + std::to_string(i) + "\n";
  state::apply_event(s, ev::ApprovalNeeded{"", "a", "bash", detail, ""});
  // Drawn just for its effect on the state: this sets the approval's scroll limit.
  draw(s, 80, 24);
  // 70 % of 24 rows is 16, 14 inside; 3 heading lines and 40 rows of detail.
  EXPECT_EQ(s.approval_scroll_limit, 43 - 14);
  // Far beyond the limit of 29, yet the last row must be in view: an overlong scroll stops at the
  // end and does not run into empty space.
  s.approval_scroll = 1000;
  std::string text = draw(s, 80, 24).cells.text();
  EXPECT_NE(text.find("row 39"), std::string::npos);
}

TEST(DrawFrame, AnySizeDraws) {
  state::TuiState (*const scenes_list[])() = {&scenes::conversation, &scenes::agents_and_approval, &scenes::palette};
  for (auto scene : scenes_list) {
    auto s = scene();
    s.help_open = true;
    // The same state is drawn at all sizes, so layouts left from one width must not break the
    // next. Sizes start at 0, where the boxes have no room even for their borders.
    for (int w = 0; w <= 40; w += 3)
      for (int h = 0; h <= 30; h += 2) {
        Frame f = draw(s, w, h);
        EXPECT_EQ(f.cells.width(), w);
        // The cursor is optional. At width or height 0 no position lies inside the screen, so a
        // frame of that size must not report one.
        if (f.cursor) {
          EXPECT_LT(f.cursor->first, w);
          EXPECT_LT(f.cursor->second, h);
        }
      }
  }
}

TEST(HelpText, CommandsThenKeys) {
  std::string h = help_text();
  auto table = commands::command_table();
  EXPECT_TRUE(h.starts_with("Commands\n  /" + table[0].name)) << h;
  // The expected line is built from the command table, so changing a command's text needs no
  // change here; the name is padded to 26 columns to line up the descriptions.
  EXPECT_NE(h.find(fmt::format("  {:<26} {}\n", "/" + table[0].name, table[0].desc)), std::string::npos);
  EXPECT_TRUE(h.ends_with("\n\nAnything not starting with a known command is sent to the agent."));
  EXPECT_NE(h.find("\n\nKeys\n  Enter        send the message\n"), std::string::npos);
}

}  // namespace
}  // namespace tarnwick::tui::draw
