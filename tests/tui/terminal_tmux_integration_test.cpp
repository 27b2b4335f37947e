// Draws a scripted conversation into a real terminal (tmux) and reads the
// screen back with `tmux capture-pane`. The test binary runs itself inside
// tmux as the drawing side (TARNWICK_TMUX_CHILD names the folder where it
// leaves each frame's expected grid).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/terminal.h"
#include "temp_dir.h"
#include "tui/draw.h"
#include "tui/state.h"
#include "support/shell_run.h"

namespace tarnwick::tui {
namespace {

namespace fs = std::filesystem;
namespace term = platform::terminal;
using namespace std::chrono_literals;

// Script and drawing use this one fixed time, so the frames do not depend on how long the test
// takes.
const state::Clock::time_point kT0{};

// The other process polls for these files by name. Writing beside the target and renaming means it
// sees either no file or a whole one.
void write_atomic(const fs::path& p, const std::string& text) {
  fs::path tmp = p;
  tmp += ".tmp";
  // The unnamed stream is destroyed at the end of this statement, so the text is written out
  // before the rename.
  std::ofstream(tmp, std::ios::binary) << text;
  fs::rename(tmp, p);
}

// Waits for a key press that is `want`; false at the end of input.
bool wait_key(term::Terminal& t, char32_t want) {
  for (;;) {
    std::vector<term::InputEvent> events;
    auto more = t.read_events(std::nullopt, events);
    // A read error and the end of input both end the wait; other keys and events are skipped.
    if (!more || !*more) return false;
    for (const auto& e : events)
      if (auto* k = std::get_if<term::Key>(&e); k && k->code == term::KeyCode::Char && k->ch == want) return true;
  }
}

// Builds the state for the first frame, ending with an approval left open for the "y" key to
// answer.
state::TuiState script() {
  state::TuiState s;
  s.session = "tmux-session";
  auto apply = [&](ServerEvent e) { state::apply_event(s, std::move(e), kT0); };
  apply(ev::Heartbeat{true, 7, ""});
  state::push_line(s, state::LineKind::User, "list the files and clean up");
  apply(ev::ReasoningDelta{"tmux-session", "Listing first."});
  apply(ev::AssistantDelta{"tmux-session", "Let me look "});
  apply(ev::AssistantDelta{"tmux-session", "at the folder."});
  apply(ev::ToolStarted{"tmux-session", "c1", "list", "."});
  apply(ev::ToolFinished{"tmux-session", "c1", "list", true});
  apply(ev::AssistantDelta{"tmux-session", "Found a build folder; removing it needs your approval."});
  // The tab in the second command line checks that drawing turns it into blanks; the parent looks
  // for four of them before "echo done".
  apply(ev::ApprovalNeeded{"tmux-session", "ap1", "bash", "rm -rf build\n\techo done", ""});
  return s;
}

// The drawing side. Each frame file tells the parent that it may look at the screen and then send
// the next key. The exit codes are 2 for no terminal, 3 for a failed draw and 4 for input that
// ended early.
int child_main(const fs::path& dir) {
  auto t = term::Terminal::open(0, 1);
  if (!t) {
    write_atomic(dir / "error", t.error().one_line());
    return 2;
  }
  auto size = (*t)->size();
  draw::Frame f;
  f.cells.resize(size->first, size->second);
  state::TuiState s = script();
  auto frame = [&](const char* name) {
    draw::draw_frame(f, s, kT0);
    // Draw first and write the file after, since the parent takes the file as a sign that the
    // frame was sent.
    if (!(*t)->draw(f.cells, f.cursor)) return false;
    write_atomic(dir / name, f.cells.text());
    return true;
  };
  if (!frame("frame1")) return 3;
  if (!wait_key(**t, U'y')) return 4;
  // Changes the state directly; the key press only sets the moment, so key handling is not part of
  // this test.
  state::apply_event(s, ev::ApprovalResolved{"tmux-session", "ap1", true, "once"}, kT0);
  s.input = "/m";
  s.cursor = 2;
  state::update_palette(s);
  if (!frame("frame2")) return 3;
  if (!wait_key(**t, U'q')) return 4;
  // Must come before the text below, which is meant for the normal screen.
  term::restore_console();
  std::fputs("console restored\n", stdout);
  std::fflush(stdout);
  write_atomic(dir / "restored", "");
  // Stay until told, so the screen after the restore can be read.
  char c;
  // Blocks to keep the program alive, because tmux closes a pane when its command ends.
  [[maybe_unused]] auto n = ::read(0, &c, 1);
  return 0;
}

std::string quote(const std::string& s) { return testsupport::shell_quote(s); }

std::string run(const std::string& cmd) { return testsupport::shell_output(cmd); }

// Rows with trailing blanks cut and trailing empty rows dropped.
std::string normalise(const std::string& screen) {
  std::istringstream in(screen);
  std::vector<std::string> rows;
  for (std::string line; std::getline(in, line);) {
    while (!line.empty() && line.back() == ' ') line.pop_back();
    // Empty rows in the middle are kept, so a frame shifted up or down still differs.
    rows.push_back(line);
  }
  while (!rows.empty() && rows.back().empty()) rows.pop_back();
  std::string out;
  for (auto& r : rows) out += r + "\n";
  return out;
}

bool wait_file(const fs::path& p, const fs::path& error) {
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    // An error file ends the wait early, but the wanted file wins if both exist.
    if (fs::exists(p) || fs::exists(error)) return fs::exists(p);
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(TmuxScreen, ScriptedConversationShowsAsDrawn) {
  // Has to come before anything else, or the child would start a tmux of its own. _Exit leaves at
  // once, without going back into GoogleTest.
  if (const char* dir = std::getenv("TARNWICK_TMUX_CHILD")) std::_Exit(child_main(dir));
  if (run("command -v tmux").empty()) GTEST_SKIP() << "tmux is not installed";

  testsupport::TempDir d("tarnwick-tmux");
  const std::string sock = (d / "sock").string();
  // A private socket and an empty config keep the user's own tmux server and settings out of the
  // test.
  const std::string tmux = "LC_ALL=C.UTF-8 tmux -u -f /dev/null -S " + quote(sock);
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  // The filter makes the child run this test alone, and the variable sends it into child_main.
  const std::string child = "env TARNWICK_TMUX_CHILD=" + quote(d.path().string()) + " " + quote(self) +
                            " --gtest_filter=TmuxScreen.ScriptedConversationShowsAsDrawn";
  // The command is quoted a second time because tmux hands it to a shell of its own.
  run(tmux + " new-session -d -s t -x 96 -y 28 " + quote(child) + " 2>&1");
  // Ends the server even when an ASSERT returns early. Being declared after the temporary folder,
  // it runs before that folder and the socket in it are removed.
  struct KillServer {
    std::string tmux;
    ~KillServer() { run(tmux + " kill-server 2>/dev/null"); }
  } kill{tmux};
  auto capture = [&] { return normalise(run(tmux + " capture-pane -p -t t")); };
  // The screen is read once the frame is on it: the child writes its grid
  // after the flush, and tmux may still be parsing the bytes.
  auto settled = [&](const std::string& want) {
    std::string got;
    for (int i = 0; i < 100; ++i) {
      got = capture();
      if (got == want) break;
      std::this_thread::sleep_for(20ms);
    }
    // The last capture is returned even without a match, so the comparison can show the
    // difference.
    return got;
  };

  ASSERT_TRUE(wait_file(d / "frame1", d / "error")) << read_text(d / "error");
  std::string want1 = normalise(read_text(d / "frame1"));
  EXPECT_NE(want1.find("Tool approval required"), std::string::npos);
  EXPECT_NE(want1.find("    echo done"), std::string::npos);
  EXPECT_EQ(settled(want1), want1);

  run(tmux + " send-keys -t t y");
  ASSERT_TRUE(wait_file(d / "frame2", d / "error"));
  std::string want2 = normalise(read_text(d / "frame2"));
  EXPECT_NE(want2.find("[approval] bash: allowed (once)"), std::string::npos);
  EXPECT_NE(want2.find("┌ commands "), std::string::npos);
  EXPECT_NE(want2.find("⏺ list(.)"), std::string::npos);
  EXPECT_NE(want2.find("Let me look at the folder."), std::string::npos);
  EXPECT_EQ(settled(want2), want2);

  run(tmux + " send-keys -t t q");
  ASSERT_TRUE(wait_file(d / "restored", d / "error"));
  std::string after;
  // Up to a hundred tries with 20ms between them give tmux about two seconds to show the line.
  for (int i = 0; i < 100; ++i) {
    after = capture();
    if (after.find("console restored") != std::string::npos) break;
    std::this_thread::sleep_for(20ms);
  }
  // The normal screen is back: the frame is gone and the line shows.
  EXPECT_NE(after.find("console restored"), std::string::npos) << after;
  EXPECT_EQ(after.find("transcript"), std::string::npos) << after;
  run(tmux + " send-keys -t t x");
}

}  // namespace
}  // namespace tarnwick::tui
