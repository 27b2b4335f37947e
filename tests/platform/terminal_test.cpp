#include "platform/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace tarnwick::platform::terminal {
namespace {

std::vector<InputEvent> decode(std::initializer_list<std::string_view> reads, bool time_out = false) {
  KeyDecoder d;
  std::vector<InputEvent> out;
  for (auto r : reads) d.feed(r, out);
  if (time_out) d.timeout(out);
  return out;
}

Key key(KeyCode code, std::uint8_t mods = 0) { return Key{code, 0, 0, mods}; }
Key ch(char32_t c, std::uint8_t mods = 0) { return Key{KeyCode::Char, c, 0, mods}; }
Key fkey(int n, std::uint8_t mods = 0) { return Key{KeyCode::F, 0, std::uint8_t(n), mods}; }

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(KeyDecoder, KeyForms) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<InputEvent> want;
  };
  const std::vector<Case> cases = {
      {"enter as CR", "\r", {key(KeyCode::Enter)}},
      {"backspace as DEL", "\x7f", {key(KeyCode::Backspace)}},
      {"backspace as BS", "\x08", {key(KeyCode::Backspace)}},
      {"tab", "\t", {key(KeyCode::Tab)}},
      {"shift+tab", "\x1b[Z", {key(KeyCode::BackTab, kShift)}},
      {"ctrl+c", "\x03", {ch(U'c', kCtrl)}},
      {"arrows", "\x1b[A\x1b[B\x1b[C\x1b[D", {key(KeyCode::Up), key(KeyCode::Down), key(KeyCode::Right), key(KeyCode::Left)}},
      {"ctrl+shift+up", "\x1b[1;6A", {key(KeyCode::Up, kCtrl | kShift)}},
      {"home/end CSI H/F", "\x1b[H\x1b[F", {key(KeyCode::Home), key(KeyCode::End)}},
      {"home/end 1~ 4~", "\x1b[1~\x1b[4~", {key(KeyCode::Home), key(KeyCode::End)}},
      {"home/end 7~ 8~", "\x1b[7~\x1b[8~", {key(KeyCode::Home), key(KeyCode::End)}},
      {"home/end SS3", "\x1bOH\x1bOF", {key(KeyCode::Home), key(KeyCode::End)}},
      {"page keys, insert, delete", "\x1b[5~\x1b[6~\x1b[2~\x1b[3~",
       {key(KeyCode::PageUp), key(KeyCode::PageDown), key(KeyCode::Insert), key(KeyCode::Delete)}},
      {"ctrl+delete", "\x1b[3;5~", {key(KeyCode::Delete, kCtrl)}},
      {"F1 as SS3 P", "\x1bOP", {fkey(1)}},
      {"F1 as CSI 11~", "\x1b[11~", {fkey(1)}},
      {"F1 on the Linux console", "\x1b[[A", {fkey(1)}},
      {"F5 and F12", "\x1b[15~\x1b[24~", {fkey(5), fkey(12)}},
      {"alt+x", "\x1bx", {ch(U'x', kAlt)}},
      {"alt+é", "\x1b\xc3\xa9", {ch(U'é', kAlt)}},
      {"utf-8 text", "é日", {ch(U'é'), ch(U'日')}},
      {"invalid bytes", "a\xff\xc3(", {ch(U'a'), ch(U'\uFFFD'), ch(U'\uFFFD'), ch(U'(')}},
      {"focus and mouse are not keys", "\x1b[I\x1b[<0;3;4M\x1b[O", {Focus{true}, Focus{false}}},
      {"paste with escape bytes", "\x1b[200~a\x1b[31m\r\nb\x1b[201~x", {Paste{"a\x1b[31m\r\nb"}, ch(U'x')}},
  };
  for (const auto& c : cases) EXPECT_EQ(decode({c.bytes}), c.want) << c.name;
}

TEST(KeyDecoder, SplitReads) {
  // A character split across reads waits for its second half.
  EXPECT_EQ(decode({"\xe6\x97", "\xa5"}), (std::vector<InputEvent>{ch(U'日')}));
  // An escape sequence split across reads.
  EXPECT_EQ(decode({"\x1b", "[", "1;5", "C"}), (std::vector<InputEvent>{key(KeyCode::Right, kCtrl)}));
  // A paste whose markers are split.
  EXPECT_EQ(decode({"\x1b[20", "0~hel", "lo\x1b[2", "01~"}), (std::vector<InputEvent>{Paste{"hello"}}));
  // An incomplete character at the timeout is U+FFFD.
  EXPECT_EQ(decode({"\xe6\x97"}, true), (std::vector<InputEvent>{ch(U'\uFFFD')}));
}

TEST(KeyDecoder, LoneEscWaitsForTheTimeout) {
  const InputLimits limits;
  KeyDecoder d(limits);
  std::vector<InputEvent> out;
  EXPECT_EQ(d.wait_limit(), std::nullopt);
  d.feed("\x1b", out);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(d.wait_limit(), limits.esc_wait);
  d.timeout(out);
  EXPECT_EQ(out, (std::vector<InputEvent>{key(KeyCode::Esc)}));
  EXPECT_EQ(d.wait_limit(), std::nullopt);
  // Two escapes: the first is a key at once.
  out.clear();
  d.feed("\x1b\x1b", out);
  d.timeout(out);
  EXPECT_EQ(out, (std::vector<InputEvent>{key(KeyCode::Esc), key(KeyCode::Esc)}));
  // A paste in progress waits the paste's idle limit, not the ESC timeout.
  out.clear();
  d.feed("\x1b[200~abc", out);
  EXPECT_EQ(d.wait_limit(), limits.paste_idle);
  d.feed("\x1b[201~", out);
  EXPECT_EQ(out, (std::vector<InputEvent>{Paste{"abc"}}));
  EXPECT_EQ(d.wait_limit(), std::nullopt);
}

TEST(KeyDecoder, APasteWithoutItsEndEndsAtTheTimeout) {
  // Each case: the reads of an open paste, then the timeout, then Ctrl+C
  // and a letter, which are keys again.
  struct Case {
    const char* name;
    std::vector<std::string_view> reads;
    std::vector<InputEvent> want;
  };
  const std::vector<Case> cases = {
      {"a lone start", {"\x1b[200~"}, {ch(U'c', kCtrl), ch(U'q')}},
      {"a start and text", {"\x1b[200~", "abc", "\r\nd"}, {Paste{"abc\r\nd"}, ch(U'c', kCtrl), ch(U'q')}},
      {"keys typed into it", {"\x1b[200~x", "\x03"}, {Paste{"x\x03"}, ch(U'c', kCtrl), ch(U'q')}},
      {"a tail like the end marker's start", {"\x1b[200~ab\x1b[20"}, {Paste{"ab\x1b[20"}, ch(U'c', kCtrl), ch(U'q')}},
      {"half a character", {"\x1b[200~a\xe6\x97"}, {Paste{"a\uFFFD"}, ch(U'c', kCtrl), ch(U'q')}},
  };
  for (const auto& c : cases) {
    KeyDecoder d;
    std::vector<InputEvent> out;
    for (auto r : c.reads) d.feed(r, out);
    EXPECT_TRUE(out.empty()) << c.name;
    EXPECT_EQ(d.wait_limit(), InputLimits{}.paste_idle) << c.name;
    d.timeout(out);
    d.feed("\x03q", out);
    EXPECT_EQ(out, c.want) << c.name;
  }
}

TEST(KeyDecoder, APasteEndsAtItsCapAndTheRestOfItIsDropped) {
  InputLimits small;
  small.paste_max = 8;
  struct Case {
    const char* name;
    std::vector<std::string_view> reads;
    std::vector<InputEvent> want;
  };
  const std::vector<Case> cases = {
      {"over the cap, then the end marker", {"\x1b[200~0123456789", "abc\x1b[2", "01~x"}, {Paste{"01234567"}, ch(U'x')}},
      {"exactly the cap", {"\x1b[200~01234567\x1b[201~x"}, {Paste{"01234567"}, ch(U'x')}},
      {"a character across the cap", {"\x1b[200~0123456\xc3\xa9z\x1b[201~x"}, {Paste{"0123456"}, ch(U'x')}},
      {"under the cap", {"\x1b[200~0123\x1b[201~x"}, {Paste{"0123"}, ch(U'x')}},
  };
  for (const auto& c : cases) {
    KeyDecoder d(small);
    std::vector<InputEvent> out;
    for (auto r : c.reads) d.feed(r, out);
    EXPECT_EQ(out, c.want) << c.name;
  }
  // Over the cap without an end marker: the paste is given at once, and
  // the rest is dropped until the idle limit ends it.
  KeyDecoder d(small);
  std::vector<InputEvent> out;
  d.feed("\x1b[200~0123456789", out);
  EXPECT_EQ(out, (std::vector<InputEvent>{Paste{"01234567"}}));
  d.feed("more\r", out);
  EXPECT_EQ(d.wait_limit(), small.paste_idle);
  d.timeout(out);
  d.feed("\x03", out);
  EXPECT_EQ(out, (std::vector<InputEvent>{Paste{"01234567"}, ch(U'c', kCtrl)}));

  // The real cap: 8 MiB.
  KeyDecoder real;
  std::vector<InputEvent> big;
  real.feed("\x1b[200~", big);
  real.feed(std::string((std::size_t(8) << 20) + 100, 'a'), big);
  ASSERT_EQ(big.size(), 1u);
  EXPECT_EQ(std::get<Paste>(big[0]).text.size(), std::size_t(8) << 20);
}

TEST(CellBuffer, WideCharactersAndClipping) {
  CellBuffer b(6, 2);
  EXPECT_EQ(b.put_text(0, 0, "a日本b", Style{}), 6);
  EXPECT_EQ(b.text(), "a日本b\n\n");
  // Overwriting the right half of a wide character blanks its left half.
  b.put(2, 0, U'x', Style{});
  EXPECT_EQ(b.text(), "a x本b\n\n");
  // A wide character that does not fit before the limit is not drawn.
  EXPECT_EQ(b.put_text(0, 1, "abcde日", Style{}), 5);
  EXPECT_EQ(b.put(5, 1, U'日', Style{}), 0);
  // Controls and zero-width characters are never put into a cell.
  EXPECT_EQ(b.put(0, 1, U'\x1b', Style{}), 0);
  EXPECT_EQ(b.put(0, 1, U'\u202e', Style{}), 0);
  EXPECT_EQ(b.at(0, 1).ch, U'a');
}

TEST(CellBuffer, CodePointsThatJoinShareTheCellBeforeThem) {
  struct Case {
    const char* name;
    std::string text;
    int columns;         // what put_text reports
    std::string shown;   // text() of the row
    std::vector<std::string> marks;  // of the cells from column 0, up to the last with marks
  };
  const std::vector<Case> cases = {
      {"a combining acute", "Cafe\u0301!", 5, "Cafe\u0301!", {"", "", "", "\u0301"}},
      {"two marks on one letter", "e\u0301\u0302x", 2, "e\u0301\u0302x", {"\u0301\u0302"}},
      // Hindi: the spacing vowel sign takes a column, the nasal sign rides on it.
      {"Hindi vowel signs", "\u0939\u093F\u0902\u0926\u0940", 4, "\u0939\u093F\u0902\u0926\u0940", {"", "\u0902"}},
      {"a family joined into one emoji",
       "\U0001F468\u200D\U0001F469\u200D\U0001F467x",
       3,
       "\U0001F468\u200D\U0001F469\u200D\U0001F467x",
       {"\u200D\U0001F469\u200D\U0001F467"}},
      {"a variation selector", "\u2764\uFE0Fx", 2, "\u2764\uFE0Fx", {"\uFE0F"}},
      {"a keycap", "1\uFE0F\u20E3", 1, "1\uFE0F\u20E3", {"\uFE0F\u20E3"}},
      {"a letter after a joiner stays apart", "a\u200Db", 2, "a\u200Db", {"\u200D"}},
      {"a mark before any character is not drawn", "\u0301ab", 2, "ab", {}},
      {"bidi controls are not drawn", "a\u202Eb", 2, "ab", {}},
      {"marks beyond the cell's room are dropped", std::string("e") + repeat("\u0301", 20) + "x", 2,
       std::string("e") + repeat("\u0301", 15) + "x", {repeat("\u0301", 15)}},
  };
  for (const auto& c : cases) {
    CellBuffer b(12, 1);
    EXPECT_EQ(b.put_text(0, 0, c.text, Style{}), c.columns) << c.name;
    EXPECT_EQ(b.text(), c.shown + "\n") << c.name;
    for (std::size_t x = 0; x < 12; ++x) {
      std::string want = x < c.marks.size() ? c.marks[x] : std::string();
      EXPECT_EQ(b.at(int(x), 0).marks.view(), want) << c.name << " @" << x;
    }
  }
  // Overwriting a cluster, or half of a wide one, leaves none of its marks.
  CellBuffer b(6, 1);
  b.put_text(0, 0, "e\u0301\U0001F468\u200D\U0001F469", Style{});
  b.put(0, 0, U'x', Style{});
  b.put(2, 0, U'y', Style{});
  EXPECT_EQ(b.text(), "x y\n");
  EXPECT_EQ(b.at(1, 0).marks.size, 0);
  // A single mark put after a character joins it.
  b.put(3, 0, U'\u0301', Style{});
  EXPECT_EQ(b.text(), "x y\u0301\n");
}

TEST(Screen, WritesOnlyChangedCells) {
  CellBuffer a(10, 3);
  a.put_text(0, 0, "hello", Style{hex(0xFF0000)});
  Screen s;
  std::string first;
  s.render(a, std::nullopt, first);
  EXPECT_NE(first.find("\x1b[2J"), std::string::npos);
  EXPECT_NE(first.find("\x1b[0;38;2;255;0;0;49mhello"), std::string::npos);
  CellBuffer b = a;
  b.put(1, 2, U'Z', Style{});
  std::string second;
  s.render(b, std::pair<int, int>{3, 1}, second);
  EXPECT_EQ(second, "\x1b[?2026h\x1b[?25l\x1b[3;2H\x1b[0;39;49mZ\x1b[0m\x1b[2;4H\x1b[?25h\x1b[?2026l");
  // Nothing changed: only the cursor is written.
  std::string third;
  s.render(b, std::nullopt, third);
  EXPECT_EQ(third, "\x1b[?2026h\x1b[?25l\x1b[0m\x1b[?2026l");
}

TEST(Screen, ComparesAndWritesWholeClusters) {
  CellBuffer a(6, 1);
  a.put_text(0, 0, "e", Style{});
  Screen s;
  std::string first;
  s.render(a, std::nullopt, first);
  // Only the mark is new: the cell is written again, whole.
  CellBuffer b(6, 1);
  b.put_text(0, 0, "e\u0301z", Style{});
  std::string second;
  s.render(b, std::nullopt, second);
  // After a cluster the next cell is placed, not left to the terminal's advance.
  EXPECT_EQ(second, "\x1b[?2026h\x1b[?25l\x1b[1;1H\x1b[0;39;49me\u0301\x1b[1;2Hz\x1b[0m\x1b[?2026l");
  std::string third;
  s.render(b, std::nullopt, third);
  EXPECT_EQ(third, "\x1b[?2026h\x1b[?25l\x1b[0m\x1b[?2026l");
}

TEST(CheckUsable, RefusesDumbTerminalsAndNonTerminals) {
  EXPECT_TRUE(check_usable("xterm-256color", true));
  EXPECT_TRUE(check_usable(nullptr, true));
  auto dumb = check_usable("dumb", true);
  ASSERT_FALSE(dumb);
  EXPECT_TRUE(dumb.error().mentions("TERM=dumb"));
  auto pipe = check_usable("xterm", false);
  ASSERT_FALSE(pipe);
  EXPECT_TRUE(pipe.error().mentions("not a terminal"));
}

std::string read_available(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    struct pollfd p {fd, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) break;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, std::size_t(n));
  }
  return out;
}

TEST(Terminal, RawModeAndRestoreOnAPseudoTerminal) {
  int master = -1, slave = -1;
  struct winsize ws {};
  ws.ws_col = 33;
  ws.ws_row = 11;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, &ws), 0);
  ::setenv("TERM", "xterm-256color", 1);
  struct termios before {};
  ASSERT_EQ(::tcgetattr(slave, &before), 0);
  {
    auto t = Terminal::open(slave, slave);
    ASSERT_TRUE(t) << t.error().one_line();
    EXPECT_TRUE(console_active());
    struct termios raw {};
    ::tcgetattr(slave, &raw);
    EXPECT_EQ(raw.c_lflag & (ECHO | ICANON | ISIG), 0u);
    EXPECT_EQ((*t)->size(), (std::pair<int, int>{33, 11}));
    // A second terminal is refused while one is open.
    EXPECT_FALSE(Terminal::open(slave, slave));
    std::string entered = read_available(master);
    EXPECT_NE(entered.find("\x1b[?1049h\x1b[?2004h"), std::string::npos);
    // Keys typed on the terminal arrive decoded.
    ASSERT_EQ(::write(master, "\x1b[A", 3), 3);
    std::vector<InputEvent> events;
    auto more = (*t)->read_events(std::chrono::milliseconds(2000), events);
    ASSERT_TRUE(more);
    EXPECT_EQ(events, (std::vector<InputEvent>{key(KeyCode::Up)}));
    restore_console();
    restore_console();  // idempotent
    EXPECT_FALSE(console_active());
  }
  struct termios after {};
  ::tcgetattr(slave, &after);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  std::string left = read_available(master);
  // Left once: the destructor after the explicit restore writes nothing more.
  EXPECT_EQ(left, "\x1b[0m\x1b[?2026l\x1b[?2004l\x1b[?1049l\x1b[?25h");
  ::close(master);
  ::close(slave);
}

// A pseudo-terminal pair for one test; the slave is the console.
struct Pty {
  int master = -1, slave = -1;
  Pty() {
    struct winsize ws {};
    ws.ws_col = 20;
    ws.ws_row = 4;
    if (::openpty(&master, &slave, nullptr, nullptr, &ws) != 0) master = slave = -1;
    ::setenv("TERM", "xterm-256color", 1);
  }
  ~Pty() {
    ::close(master);
    ::close(slave);
  }
};

TEST(Terminal, APasteWithoutItsEndEndsAfterTheIdleLimit) {
  Pty pty;
  ASSERT_GE(pty.master, 0);
  InputLimits limits;
  limits.paste_idle = std::chrono::milliseconds(150);
  auto t = Terminal::open(pty.slave, pty.slave, limits);
  ASSERT_TRUE(t) << t.error().one_line();
  read_available(pty.master);
  ASSERT_EQ(::write(pty.master, "\x1b[200~abc", 9), 9);
  // A caller's shorter wait does not end the paste early.
  std::vector<InputEvent> events;
  auto more = (*t)->read_events(std::chrono::milliseconds(20), events);
  ASSERT_TRUE(more);
  EXPECT_TRUE(events.empty());
  more = (*t)->read_events(std::chrono::milliseconds(5000), events);
  ASSERT_TRUE(more);
  EXPECT_EQ(events, (std::vector<InputEvent>{Paste{"abc"}}));
  // Ctrl+C is a key again.
  events.clear();
  ASSERT_EQ(::write(pty.master, "\x03", 1), 1);
  more = (*t)->read_events(std::chrono::milliseconds(5000), events);
  ASSERT_TRUE(more);
  EXPECT_EQ(events, (std::vector<InputEvent>{ch(U'c', kCtrl)}));
}

TEST(Terminal, NothingIsDrawnOnceTheConsoleIsGivenBack) {
  Pty pty;
  ASSERT_GE(pty.master, 0);
  auto t = Terminal::open(pty.slave, pty.slave);
  ASSERT_TRUE(t) << t.error().one_line();
  read_available(pty.master);
  CellBuffer frame(20, 4);
  frame.put_text(0, 0, "┌ transcript", Style{});
  ASSERT_TRUE((*t)->draw(frame, std::nullopt));
  EXPECT_NE(read_available(pty.master).find("transcript"), std::string::npos);
  restore_console();
  EXPECT_EQ(read_available(pty.master), "\x1b[0m\x1b[?2026l\x1b[?2004l\x1b[?1049l\x1b[?25h");
  // The screen's thread draws on: nothing reaches the console, and the
  // cursor stays shown.
  frame.put_text(0, 1, "◐ working", Style{});
  EXPECT_TRUE((*t)->draw(frame, std::nullopt));
  EXPECT_TRUE((*t)->draw(CellBuffer(20, 4), std::pair<int, int>{1, 1}));
  EXPECT_EQ(read_available(pty.master), "");
}

}  // namespace
}  // namespace tarnwick::platform::terminal
