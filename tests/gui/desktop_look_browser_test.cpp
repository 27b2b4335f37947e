// Pictures of the desktop page's main states at a narrow and a wide window,
// kept under the build folder's screenshots/ for a person to look at: the
// empty chat with its starters, a streamed reply with tool cards, the
// approval card, settings, the changes overlay, the dark theme and the code
// panel beside the chat.
#include "desktop_page.h"

namespace tarnwick::guitest {
namespace {

// Draws one page through a fixed run of states and saves a picture of each, once per window size.
// Two builders make the program state from scratch on each call, and the run renders it, clicks
// the page's own buttons where a view opens that way, and takes the shot. The pictures are never
// compared with earlier ones: a run fails on a missed click, a script error, a message the
// program's parser rejects, or a screenshot that fails or is too small. The steps share one live
// page, so an overlay or theme left on by one step carries into the next.
class DesktopLook : public DesktopPage {
 protected:
  // With `empty` the chat on screen is c6, which is added only in the branch at the end; otherwise
  // it is c1, and the caller fills in its transcript. The two must agree, or `current_chat` names
  // a chat missing from the list.
  GuiState look_base(bool empty) {
    GuiState s;
    s.current_chat = empty ? "c6" : "c1";
    s.chats = {chat("c1", "Fix the flaky parser test", "p1"), chat("c2", "Add a dark theme", "p1"),
               chat("c3", "Release notes for 0.3", "p1"), chat("c4", "Why is the build slow?", "p2"),
               chat("c5", "Scratch ideas")};
    s.chats[1].updated = 1699990000000;
    s.chats[2].pinned = true;
    s.chats[4].updated = 1699900000000;
    s.running = {"c1", "c4"};
    // c4 waits for the user: its approval is queued behind none shown here.
    s.approval_queue = {approval("ap-c4", "c4", "bash", "make")};
    // Passing true for p2 returns its path without creating the folder, so c4 belongs to a project
    // whose folder is gone.
    s.projects = {project("p1", "tarnwick"), project("p2", "website", true)};
    s.api = std::pair{true, std::uint64_t{184}};
    s.api_detail = "ok";
    s.editors = {"VS Code", "Zed"};
    s.git = gui::GitInfo{"main", 3};
    s.usage["c1"] = {6, 48210, 31000, 0, 2350};
    s.settings.base_url = "https://api.deepseek.com/v1";
    s.settings.model = "deepseek-chat";
    s.settings.has_key = true;
    s.settings.models = {"deepseek-chat", "deepseek-reasoner"};
    s.settings.config_path = "/home/user/.config/tarnwick/config.toml";
    s.places = 4;
    if (empty) {
      // Appended last so that the indexes used above (1, 2 and 4) keep pointing at c2, c3 and c5.
      s.chats.push_back(chat("c6", "New chat", "p1"));
      s.chats.back().empty = true;
      s.starters = {{"Explain the project", "A short tour of the code and how it fits together", "Explain this project"},
                    {"Run the tests", "ctest with the unit label, then fix what fails", "Run the unit tests"},
                    {"Find a bug", "Look for an edge case the parser misses", "Find a parser bug"},
                    {"Tidy the build", "CMake warnings and slow steps", "Tidy the build"}};
    }
    return s;
  }

  // `busy` chooses what goes with the same transcript: a running step for c1, or the two follow-up
  // suggestions. The base state is built with c1 on screen, so the steps, agents and lines all
  // belong to that chat.
  GuiState look_reply(bool busy) {
    GuiState s = look_base(false);
    // The calls cover the different card outcomes. "✓ 212 lines" carries output and stays visible
    // under read, while "✗ bash" and "✓ edit" only name their tool, so they mark that card failed
    // or done and are hidden. The last bash call has no result: its card spins while busy and
    // shows an idle dot otherwise.
    s.lines = {line("u", "› The parser test fails about one run in ten. Find out why and fix it."),
               line("t", "✻ The test seeds a random generator from the clock; when two runs start in the same "
                         "millisecond the fixture files collide. I should read the fixture first."),
               line("w", "⏺ read({\"path\":\"tests/parser_test.cpp\"})"), line("w", "  ✓ 212 lines"),
               line("w", "⏺ bash(ctest -R Parser --repeat until-fail:20)"), line("w", "  ✗ bash"),
               line("w", "⏺ edit({\"path\":\"tests/parser_test.cpp\"})"), line("w", "  ✓ edit"),
               line("s", "[edit] tests/parser_test.cpp"),
               line("a", "The fixture wrote every run's files to the same folder, so two runs that started together "
                         "read each other's input. The fix gives each run a **private temporary folder**:\n\n"
                         "```cpp\nTempDir dir(\"parser\");  // removed with everything in it\nconst auto input = dir / \"input.txt\";\n"
                         "write_file(input, \"a = 1\\n\");\n```\n\n"
                         "- the folder is unique per run\n- nothing is left behind\n\n"
                         "I ran the test 20 times in a row; it passed every time."),
               line("w", "⏺ bash(ctest -R Parser)")};
    s.busy = busy;
    if (busy) s.steps["c1"] = {{"Running ctest -R Parser", std::chrono::system_clock::now(), ""}};
    if (!busy) s.followups = {{"Show the changes", "@changes"}, {"Review the work", "/review"}};
    s.agents = {agent(s, "a1", "c1", "worker-1", "working"), agent(s, "a2", "c1", "worker-2", "done")};
    s.agents[0].task = "Your files (change only these; other workers own the rest): tests/parser_test.cpp";
    s.agents[1].detail = "finished in 3 rounds";
    return s;
  }

  // The window size is part of the file name, for example desktop-dark-900x640.png, so the narrow
  // and wide runs do not overwrite each other. The size check only catches a picture of 10000
  // bytes or less.
  void shoot(const std::string& name) {
    const auto file = std::filesystem::path(TARNWICK_BINARY_DIR) / "screenshots" /
                      fmt::format("desktop-{}-{}x{}.png", name, width_, height_);
    EXPECT_TRUE(b().screenshot(file)) << file;
    EXPECT_GT(std::filesystem::file_size(file), 10000u) << file;
  }
  // Clicks the close button of each overlay that is not hidden, so the page closes it through its
  // own handler; an overlay without such a button stays open.
  void close_overlays() {
    js("document.querySelectorAll('.overlay').forEach(function(o){if(!o.hidden){var x=o.querySelector('.ovClose');if(x)x.click();}}), true");
  }
  void all_states() {
    render(look_base(true));
    shoot("empty-chat");
    render(look_reply(true));
    // The browser clamps the oversized value to the furthest scroll position, which brings the end
    // of the reply into view.
    js("document.getElementById('scroller').scrollTop = 1e6, true");
    shoot("streamed-reply");
    GuiState ap = look_reply(true);
    show_approval(ap, approval("ap1", "c1", "bash", "git push origin main --force-with-lease"), 96, 1);
    render(ap);
    shoot("approval");
    // A newly built state without ap1 replaces the one holding the approval before settings are
    // opened.
    render(look_reply(false));
    ASSERT_TRUE(click("#railSettings"));
    shoot("settings");
    close_overlays();
    ASSERT_TRUE(click("#btnChanges"));
    // The page's `postMessage` is a stub that only records, so nothing answers the click above;
    // the test hands over the changes itself. The dumped JSON serves directly as the script's
    // argument.
    js("window.showChanges(" +
       json{{"root", "/home/user/code/tarnwick"},
            {"files", json::array({{{"path", "tests/parser_test.cpp"}, {"status", "modified"},
                                    {"diff", "@@ -10,6 +10,7 @@ TEST(Parser, Reads) {\n   Parser p;\n-  auto dir = \"/tmp/parser\";\n"
                                             "+  TempDir dir(\"parser\");\n+  const auto input = dir / \"input.txt\";\n"
                                             "   write_file(input, \"a = 1\\n\");\n   EXPECT_TRUE(p.read(input));\n }"}},
                                   {{"path", "docs/testing.md"}, {"status", "new"},
                                    {"diff", "@@ -0,0 +1,2 @@\n+# Testing\n+Each run gets its own folder.\n"}}})}}
           .dump() +
       "), true");
    // `click` returns false when nothing matches, so this also proves that an added diff line was
    // drawn before the picture is taken.
    ASSERT_TRUE(click(".dl.add"));
    shoot("changes");
    close_overlays();
    js("localStorage.setItem('vesk.theme','dark'), true");
    ASSERT_TRUE(click("#railSettings"));
    // Nothing switches the theme back afterwards, so the code panel picture is taken after this
    // choice too.
    ASSERT_TRUE(click("#setThemes [data-theme=dark]"));
    close_overlays();
    render(look_reply(false));
    shoot("dark");
    // The Code tab while a file is written.
    GuiState writing = look_reply(true);
    // A write call with no result yet, for the same path as the active file below, so the
    // transcript and the panel tell one story.
    writing.lines.push_back(line("w", "⏺ write(src/parser/reader.cpp)"));
    writing.active_file = gui::ActiveFile{"src/parser/reader.cpp", "",
                                          "#include \"parser/reader.h\"\n\nnamespace parser {\n\nReader::Reader(std::string text)\n"
                                          "    : text_(std::move(text)) {}\n\n}  // namespace parser\n",
                                          "✓ Saved"};
    render(writing);
    shoot("code-panel");
  }
};

class DesktopLookNarrow : public DesktopLook {
 protected:
  // Set in the constructor because `SetUp` sizes the window from these fields before the test body
  // runs; later changes would alter only the file names.
  DesktopLookNarrow() { width_ = 900, height_ = 640; }
};
class DesktopLookWide : public DesktopLook {
 protected:
  DesktopLookWide() { width_ = 1440, height_ = 900; }
};

// Each test gets its own fixture, with a new browser and profile folder, so the dark theme chosen
// at the end of one run does not reach the other. Without an installed browser both are skipped.
TEST_F(DesktopLookNarrow, MainStates) { all_states(); }
TEST_F(DesktopLookWide, MainStates) { all_states(); }

}  // namespace
}  // namespace tarnwick::guitest
