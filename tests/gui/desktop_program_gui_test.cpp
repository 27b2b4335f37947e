// The built program's desktop window and preview window on a display: one
// window per user, a chat against the fake model server, the preview
// sub-command's lines and exit, and what `--version` maps. Screenshots are
// kept in build/screenshots/ (window-program*.png, preview-window.png).
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "run_program.h"
#include "support/fake_llm.h"
#include "temp_dir.h"
#include "xvfb_display.h"
#ifdef TARNWICK_TEST_GTK
#include "x11_screen.h"
#endif

namespace fs = std::filesystem;
using namespace tarnwick::testsupport;
using namespace std::chrono_literals;

namespace {

// The fixture gives a test its own home, config, data and runtime folders under one temporary
// directory, plus a fake model server that a chat test starts and scripts itself. The tests run
// the built program as a child process and judge it from outside: by what it writes, its exit
// status, the windows on the display and the files it leaves in the work folder. Tests that need a
// window ask for a display first and skip when there is none.
class DesktopProgram : public ::testing::Test {
 protected:
  // The server's address is read at the moment of the call, so a chat test starts the server
  // before it calls this. An empty `display` still yields the entry "DISPLAY=", which is set but
  // empty; a test that wants the variable absent has to remove that entry.
  std::vector<std::string> env(const std::string& display) const {
    return {"HOME=" + (dir_.path() / "home").string(),
            "XDG_CONFIG_HOME=" + (dir_.path() / "cfg").string(),
            "XDG_DATA_HOME=" + (dir_.path() / "data").string(),
            "XDG_RUNTIME_DIR=" + (dir_.path() / "run").string(),
            "PATH=/usr/bin:/bin",
            "DISPLAY=" + display,
            "TARNWICK_BASE_URL=" + llm_.base_url() + "/v1",
            "TARNWICK_MODEL=fake-model",
            "TARNWICK_API_KEY=test-key"};
  }
  void SetUp() override {
    fs::create_directories(dir_.path() / "run");
    // The XDG base directory rules want a runtime folder that its owner alone can use, so the mode
    // is set outright and not left to the umask.
    fs::permissions(dir_.path() / "run", fs::perms::owner_all);
    fs::create_directories(dir_.path() / "work");
  }
  TempDir dir_{"desktop-program"};
  tarnwick::fake_llm::Script script_;
  // The server is built on script_, so script_ has to stay declared above it.
  tarnwick::fake_llm::FakeLlm llm_{script_};
};

// The desktop's libraries are opened only by the desktop: every other start
// maps none of them.
TEST_F(DesktopProgram, VersionMapsNoLibraryOfTheWindowSystem) {
  auto traced = env("");
  // With this variable set, the glibc loader lists the shared objects it would map and exits
  // without running the program, as ldd does. The output checked below is therefore the loader's
  // list and not a version line.
  traced.push_back("LD_TRACE_LOADED_OBJECTS=1");
  const Outcome r = run_program({"--version"}, traced);
  ASSERT_EQ(r.status, 0) << r.err;
  // Finding libc proves that a list was printed at all; without this check, empty output would
  // pass the absence checks below.
  EXPECT_NE(r.out.find("libc.so"), std::string::npos) << r.out;
  for (const char* lib : {"libgtk", "libgdk", "libwebkit", "libjavascriptcore", "libglib", "libgobject", "libnotify",
                          "libsoup", "libX11", "libcairo"})
    EXPECT_EQ(r.out.find(lib), std::string::npos) << lib << " is mapped at exec:\n" << r.out;
#ifdef TARNWICK_GTK_MODULE_PATH
  EXPECT_TRUE(fs::exists(TARNWICK_GTK_MODULE_PATH)) << "the GTK layer lies beside the program";
#endif
}

#ifdef TARNWICK_GTK_MODULE_PATH

// Without a display the GTK layer cannot start: the desktop says what it
// needs (and shows no second box), the preview names its step.
TEST_F(DesktopProgram, WithoutADisplayTheRuntimeCheckSaysWhatIsMissing) {
  auto no_display = env("");
  // env("") produced exactly "DISPLAY=", so comparing whole strings finds the entry. Erasing it
  // leaves the variable unset, which is the case the expected message names.
  no_display.erase(std::remove(no_display.begin(), no_display.end(), "DISPLAY="), no_display.end());
  const Outcome gui = run_program({"--gui"}, no_display, dir_.path() / "work");
  EXPECT_EQ(gui.status, 1);
  // The same sentence is expected twice on standard error, once in the log line and once as the
  // final error.
  const std::string text =
      "Vesk needs WebKitGTK 4.1 (with GTK 3 and a display), and it could not be started (no display (DISPLAY is not "
      "set)).";
  EXPECT_NE(gui.err.find("[gui] WebKitGTK missing: " + text), std::string::npos) << gui.err;
  EXPECT_NE(gui.err.find("Error: " + text), std::string::npos) << gui.err;
  EXPECT_EQ(gui.err.find("Vesk Code could not start"), std::string::npos) << "no second box:\n" << gui.err;

  // The address is never loaded, since the preview already fails at creating its window. The whole
  // of standard error is compared, so one extra line would fail the test.
  const Outcome preview = run_program({"preview", "http://127.0.0.1:9/"}, no_display);
  EXPECT_EQ(preview.status, 1);
  EXPECT_EQ(preview.err, "Error: creating the preview window\n\nCaused by:\n    no display (DISPLAY is not set)\n");
}

// An installed program finds its GTK layer in the prefix's library folder.
TEST_F(DesktopProgram, AnInstalledProgramFindsItsGtkLayer) {
  TempDir prefix("desktop-prefix");
  // The single quotes keep paths with spaces together when the shell splits the command.
  const std::string command = std::string("'") + TARNWICK_CMAKE_COMMAND + "' --install '" TARNWICK_BINARY_DIR
                              "' --prefix '" + prefix.path().string() + "' > /dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  auto no_display = env("");
  no_display.erase(std::remove(no_display.begin(), no_display.end(), "DISPLAY="), no_display.end());
  // The last argument runs the installed copy instead of the built one. Failing over the display,
  // and not over the layer, is the sign that the layer was found under the prefix.
  const Outcome r = run_program({"preview", "http://127.0.0.1:9/"}, no_display, {}, (prefix / "bin/tarnwick").string());
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("no display"), std::string::npos) << "the layer was opened, the display was missing:\n" << r.err;
}

#endif

#if defined(TARNWICK_TEST_GTK) && defined(TARNWICK_GTK_MODULE_PATH)

TEST_F(DesktopProgram, OneWindowWorksAndASecondStartIsRefusedWithoutDisturbingIt) {
  const std::string display = test_display();
  if (display.empty()) GTEST_SKIP() << "no display and no Xvfb";
  ASSERT_TRUE(llm_.start());
  llm_.add_rule(tarnwick::fake_llm::chat_once(tarnwick::fake_llm::text_response("Hi from the program.", 3)));

  // The words after --gui become one prompt: "say" and "hi" appear in the log as "say hi".
  RunningProgram first({"--gui", "say", "hi"}, env(display), dir_.path() / "work");
  ASSERT_TRUE(first.wait_for_err("[gui] entering the event loop")) << first.err();
  EXPECT_TRUE(wait_for_window("Vesk Code", 20s));
  ASSERT_TRUE(first.wait_for_err("[gui] run finished ok=true")) << first.err();
  EXPECT_NE(first.err().find("[gui] run start (prefill): say hi"), std::string::npos) << first.err();
  EXPECT_GE(llm_.request_count(), 1u);
  EXPECT_TRUE(wait_for_drawing(20s)) << "the page is drawn";
  wait_for_redraw(5s);  // the state may reach the page after its first paint
  EXPECT_TRUE(save_screenshot(TARNWICK_BINARY_DIR "/screenshots/window-program.png"));

  // The second start gets the same environment, hence the same data folder, and so meets the first
  // one's lock.
  RunningProgram second({"--gui"}, env(display), dir_.path() / "work");
  EXPECT_TRUE(second.wait_for_err(
      "[gui] Vesk Code is already running: Another Vesk window is already open. Use that one, or close it first."))
      << second.err();
  EXPECT_TRUE(wait_for_window("Vesk Code is already running", 20s)) << "the second start shows its box";
  EXPECT_TRUE(save_screenshot(TARNWICK_BINARY_DIR "/screenshots/window-program-second-start.png"));
  ::kill(second.pid(), SIGTERM);
  const Outcome refused = second.finish();
  // This is read after the process has ended, so the absence covers its complete output.
  EXPECT_EQ(refused.err.find("[gui] window created"), std::string::npos) << refused.err;

  // Signal 0 delivers nothing; kill only reports whether the process exists.
  EXPECT_EQ(::kill(first.pid(), 0), 0) << "the first window is still there";
  EXPECT_TRUE(wait_for_window("Vesk Code", 5s));
  ::kill(first.pid(), SIGTERM);
  first.finish();
}

#ifdef TARNWICK_TEST_XTST
// A person's click and key answer the approval in the program's window.
TEST_F(DesktopProgram, AChatAsksForApprovalAndTheUsersKeyAllowsIt) {
  const std::string display = test_display();
  if (display.empty()) GTEST_SKIP() << "no display and no Xvfb";
  ASSERT_TRUE(llm_.start());
  llm_.add_rule(tarnwick::fake_llm::chat_once(
      tarnwick::fake_llm::tool_response("bash", R"({"command":"touch made-by-the-program.txt"})")));
  llm_.add_rule(tarnwick::fake_llm::chat_once(tarnwick::fake_llm::text_response("The file is made.", 3)));

  RunningProgram window({"--gui", "make", "the", "file"}, env(display), dir_.path() / "work");
  ASSERT_TRUE(window.wait_for_err("[gui] entering the event loop")) << window.err();
  EXPECT_TRUE(wait_for_window("Vesk Code", 20s));
  EXPECT_TRUE(wait_for_drawing(20s));
  // The approval card can come only after the model's first reply, so the picture waits for that
  // request and then for a redraw.
  ASSERT_TRUE(llm_.wait_for_requests(1, 20s));
  wait_for_redraw(3s);
  EXPECT_TRUE(save_screenshot(TARNWICK_BINARY_DIR "/screenshots/window-program-approval.png"));
  // A click on the transcript takes the focus from the message box; "y"
  // then allows, as the card's key hint says.
  bool finished = false;
  // A key pressed before the card is ready has no effect on it, so click and key are repeated, up
  // to 40 times, until the log reports the finished run.
  for (int i = 0; i < 40 && !finished; ++i) {
    ASSERT_TRUE(click_at(400, 200));
    ASSERT_TRUE(press_key("y"));
    finished = window.wait_for_err("[gui] run finished ok=true", 500);
  }
  EXPECT_TRUE(finished) << window.err();
  EXPECT_TRUE(fs::exists(dir_.path() / "work" / "made-by-the-program.txt")) << window.err();
  wait_for_redraw(3s);
  EXPECT_TRUE(save_screenshot(TARNWICK_BINARY_DIR "/screenshots/window-program-approved.png"));
  ::kill(window.pid(), SIGTERM);
  window.finish();
}
#endif

TEST_F(DesktopProgram, PreviewShowsThePageLogsItAndExitsAfterItsDelay) {
  const std::string display = test_display();
  if (display.empty()) GTEST_SKIP() << "no display and no Xvfb";
  const fs::path page = dir_.path() / "page.html";
  // The temporary stream closes at the end of the statement, so the page is complete on disk
  // before the preview starts. Its script throws on purpose, to give the log a PAGE_ERROR line.
  std::ofstream(page) << "<!doctype html><title>p</title><body style='background:#2a6'><h1>Preview</h1>"
                         "<script>throw new Error('bad\\tline');</script></body>";
  const std::string url = "file://" + page.string();

  // The clock starts before the process does, so the measured time includes the full 1500 ms delay
  // and the lower bound below holds.
  const auto started = std::chrono::steady_clock::now();
  RunningProgram preview({"preview", url, "--title", "Demo", "--exit-after-ms", "1500"}, env(display));
  EXPECT_TRUE(wait_for_window("Demo — tarnwick preview", 20s));
  EXPECT_TRUE(preview.wait_for_err("PAGE_LOAD")) << preview.err();
  EXPECT_TRUE(wait_for_drawing(20s, 3)) << "the page is drawn";
  EXPECT_TRUE(save_screenshot(TARNWICK_BINARY_DIR "/screenshots/preview-window.png"));
  // A preview that hangs is recorded as a failure and killed, so that finish() has an ended
  // process to collect.
  if (!preview.wait_for_err("[preview] event loop destroyed", 30'000)) {
    ADD_FAILURE() << "the preview did not end by itself:\n" << preview.err();
    preview.kill_now();
  }
  const Outcome r = preview.finish();
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_GE(took, 1500ms);
  EXPECT_LT(took, 60s);
  const std::string lines[] = {
      "[preview] window up in ",
      "[preview] navigating: " + url + "\n",
      // A file page's own errors reach the script without their text.
      "[preview] page says: PAGE_ERROR ",
      "[preview] page says: PAGE_LOAD " + url + "\n",
      "[preview] exit-after 1.5s reached — shutting down\n",
      "[preview] event loop destroyed (clean exit)\n",
  };
  // `at` moves past each match, so a line counts only when it follows the one before it. Other
  // output may stand in between. The first and third entries are prefixes, because what follows
  // them varies.
  std::size_t at = 0;
  for (const auto& line : lines) {
    const auto found = r.err.find(line, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << r.err;
    at = found + line.size();
  }
}

#endif

}  // namespace
