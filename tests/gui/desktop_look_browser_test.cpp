// Pictures of the desktop page's main states at a narrow and a wide window,
// kept under the build folder's screenshots/ for a person to look at: the
// empty chat with its starters, a streamed reply with tool cards, the
// approval card, settings, the changes overlay, the dark theme and the code
// panel beside the chat.
#include "desktop_page.h"

namespace tarnwick::guitest {
namespace {

json look_sessions() {
  return json::array({chat("c1", "Fix the flaky parser test", {{"active", true}, {"project", "p1"}, {"running", true}}),
                      chat("c2", "Add a dark theme", {{"project", "p1"}, {"updated", 1699990000000}}),
                      chat("c3", "Release notes for 0.3", {{"project", "p1"}, {"pinned", true}}),
                      chat("c4", "Why is the build slow?", {{"project", "p2"}, {"needs", true}, {"running", true}}),
                      chat("c5", "Scratch ideas", {{"updated", 1699900000000}})});
}

json look_base(bool empty) {
  json s = state({{"session", "c1"},
                  {"title", empty ? "New chat" : "Fix the flaky parser test"},
                  {"sessions", look_sessions()},
                  {"projects", json::array({project("p1", "tarnwick"), project("p2", "website", true)})},
                  {"current_project", "p1"},
                  {"api", json::array({true, 184})},
                  {"api_detail", "ok"},
                  {"api_label", "API Connected"},
                  {"editors", json::array({"VS Code", "Zed"})},
                  {"git", {{"branch", "main"}, {"changed", 3}}},
                  {"usage", {{"requests", 6}, {"input", 48210}, {"cached", 31000}, {"cache_write", 0}, {"output", 2350}}},
                  {"settings", with(fresh_state()["settings"], {{"base_url", "https://api.deepseek.com/v1"},
                                                               {"model", "deepseek-chat"},
                                                               {"has_key", true},
                                                               {"models", json::array({"deepseek-chat", "deepseek-reasoner"})},
                                                               {"config_path", "/home/user/.config/tarnwick/config.toml"}})},
                  {"office", {{"places", 4}, {"ceo_tokens", 50560}, {"ceo_running", true}}}});
  if (empty) {
    s["session"] = "c6";
    s["sessions"].push_back(chat("c6", "New chat", {{"active", true}, {"project", "p1"}, {"empty", true}}));
    s["sessions"][0]["active"] = false;
    s["usage"] = nullptr;
    s["office"] = nullptr;
    s["starters"] = json::array(
        {{{"title", "Explain the project"}, {"desc", "A short tour of the code and how it fits together"}, {"text", "Explain this project"}},
         {{"title", "Run the tests"}, {"desc", "ctest with the unit label, then fix what fails"}, {"text", "Run the unit tests"}},
         {{"title", "Find a bug"}, {"desc", "Look for an edge case the parser misses"}, {"text", "Find a parser bug"}},
         {{"title", "Tidy the build"}, {"desc", "CMake warnings and slow steps"}, {"text", "Tidy the build"}}});
  }
  return s;
}

json look_reply(bool busy) {
  const json lines = json::array(
      {line("u", "› The parser test fails about one run in ten. Find out why and fix it."),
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
       line("w", "⏺ bash(ctest -R Parser)")});
  json s = with(look_base(false), transcript(lines));
  s["busy"] = busy;
  if (busy) s["step"] = {{"label", "Running ctest -R Parser"}, {"since_ms", 0}};
  s["followups"] = busy ? json::array() : json::array({{{"label", "Show the changes"}, {"text", "@changes"}},
                                                        {{"label", "Review the work"}, {"text", "/review"}}});
  s["agents"] = json::array({agent("a1", "worker-1", "working", {{"label", "tests/parser_test.cpp"}}),
                             agent("a2", "worker-2", "done", {{"detail", "finished in 3 rounds"}})});
  return s;
}

class DesktopLook : public DesktopPage {
 protected:
  void shoot(const std::string& name) {
    const auto file = std::filesystem::path(TARNWICK_BINARY_DIR) / "screenshots" /
                      fmt::format("desktop-{}-{}x{}.png", name, width_, height_);
    EXPECT_TRUE(b().screenshot(file)) << file;
    EXPECT_GT(std::filesystem::file_size(file), 10000u) << file;
  }
  void close_overlays() {
    js("document.querySelectorAll('.overlay').forEach(function(o){if(!o.hidden){var x=o.querySelector('.ovClose');if(x)x.click();}}), true");
  }
  void all_states() {
    render(look_base(true));
    shoot("empty-chat");
    render(look_reply(true));
    js("document.getElementById('scroller').scrollTop = 1e6, true");
    shoot("streamed-reply");
    json ap = look_reply(true);
    ap["approval"] = approval("ap1", "bash", "git push origin main --force-with-lease", {{"secs_left", 96}, {"queued", 1}});
    render(ap);
    shoot("approval");
    render(look_reply(false));
    ASSERT_TRUE(click("#railSettings"));
    shoot("settings");
    close_overlays();
    ASSERT_TRUE(click("#btnChanges"));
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
    ASSERT_TRUE(click(".dl.add"));
    shoot("changes");
    close_overlays();
    js("localStorage.setItem('vesk.theme','dark'), true");
    ASSERT_TRUE(click("#railSettings"));
    ASSERT_TRUE(click("#setThemes [data-theme=dark]"));
    close_overlays();
    render(look_reply(false));
    shoot("dark");
    // The Code tab while a file is written.
    json writing = look_reply(true);
    writing["entries"].push_back(line("w", "⏺ write(src/parser/reader.cpp)"));
    writing["entries_len"] = writing["entries"].size();
    writing["active_file"] = {{"path", "src/parser/reader.cpp"}, {"status", "✓ Saved"},
                              {"content", "#include \"parser/reader.h\"\n\nnamespace parser {\n\nReader::Reader(std::string text)\n"
                                          "    : text_(std::move(text)) {}\n\n}  // namespace parser\n"}};
    render(writing);
    shoot("code-panel");
  }
};

class DesktopLookNarrow : public DesktopLook {
 protected:
  DesktopLookNarrow() { width_ = 900, height_ = 640; }
};
class DesktopLookWide : public DesktopLook {
 protected:
  DesktopLookWide() { width_ = 1440, height_ = 900; }
};

TEST_F(DesktopLookNarrow, MainStates) { all_states(); }
TEST_F(DesktopLookWide, MainStates) { all_states(); }

}  // namespace
}  // namespace tarnwick::guitest
