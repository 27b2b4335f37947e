// The console in a real terminal (tmux) with the whole program against the
// fake model server: a signal during a run gives the console back once and
// nothing draws on the shell's screen afterwards; combining marks, vowel
// signs and joined emoji show as sent, in the transcript and the input line;
// a paste start whose end never comes gives the keys back after the paste's
// idle limit.
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/fake_llm.h"
#include "support/shell_run.h"
#include "support/temp_dir.h"
#include "tmux_session.h"

namespace tarnwick::tui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The program runs in the pane; after it ends the shell writes its exit
// status there, so a screen that shows "exit=" holds everything the program
// wrote before it.
testsupport::TmuxOptions pane_options() {
  return {.width = 100, .height = 30, .scrollback = false, .after = "echo \"exit=$?\"; sleep 60", .wait = 20s};
}

// The program's pid: the one child of the pane's shell.
pid_t program_pid(const testsupport::TmuxSession& tmux) {
  const std::string shell = tmux.display("#{pane_pid}");
  std::ifstream in("/proc/" + shell + "/task/" + shell + "/children");
  pid_t pid = 0;
  in >> pid;
  return pid;
}

class TmuxConsole : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::TmuxSession::tmux_installed()) GTEST_SKIP() << "tmux is not installed";
    ASSERT_TRUE(llm_.start());
  }
  void TearDown() override { llm_.stop(); }

  fake_llm::Script script_;
  fake_llm::FakeLlm llm_{script_};
};

TEST_F(TmuxConsole, ASignalDuringARunGivesTheConsoleBackForGood) {
  // The shell step ignores the signals, so the exit path waits its whole
  // grace before it kills the step, while the screen's spinner still ticks.
  const std::string hold = R"({"command":"trap '' TERM HUP INT; touch held.txt; sleep 30"})";
  const struct {
    int signo;
    const char* exit;
  } cases[] = {{SIGTERM, "exit=143"}, {SIGHUP, "exit=129"}, {SIGINT, "exit=130"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exit);
    llm_.add_rule(fake_llm::chat_once(fake_llm::tool_response("bash", hold)));
    testsupport::TempDir dir("tarnwick-console");
    fs::create_directories(dir / "cfg" / "tarnwick");
    std::ofstream(dir / "cfg" / "tarnwick" / "config.toml") << "[permissions]\ndefaults = { bash = \"allow\" }\n";
    testsupport::TmuxSession tmux(dir.path(), pane_options());
    tmux.start(llm_.base_url());
    ASSERT_TRUE(tmux.shows("[boot] ")) << tmux.last();
    tmux.type_line("hold the shell");
    ASSERT_TRUE(tmux.shows("working")) << tmux.last();
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!fs::exists(dir / "proj" / "held.txt") && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(fs::exists(dir / "proj" / "held.txt")) << tmux.screen();

    const pid_t pid = program_pid(tmux);
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, c.signo), 0);
    ASSERT_TRUE(tmux.shows(c.exit)) << tmux.last();
    // The shell's screen: the cursor shown, and nothing of the frame on it.
    EXPECT_EQ(tmux.display("#{cursor_flag}"), "1");
    const std::string screen = tmux.screen();
    for (const char* glyph : {"┌", "┐", "└", "┘", "│", "─", "◐", "◓", "◑", "◒", "working", "transcript"})
      EXPECT_EQ(screen.find(glyph), std::string::npos) << glyph << "\n" << screen;
    tmux.stop();
  }
}

TEST_F(TmuxConsole, CombiningMarksAndJoinedEmojiShowAsSent) {
  const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";
  const std::string text = "Cafe\u0301 \u0939\u093F\u0902\u0926\u0940 " + family + " end";
  llm_.add_rule(fake_llm::chat_once(fake_llm::text_response(text)));
  testsupport::TempDir dir("tarnwick-console");
  testsupport::TmuxSession tmux(dir.path(), pane_options());
  tmux.start(llm_.base_url());
  ASSERT_TRUE(tmux.shows("[boot] ")) << tmux.last();
  tmux.type_line("show the text");
  EXPECT_TRUE(tmux.shows("  " + text + " ")) << tmux.last();

  // The input line: the same clusters, and the cursor after them by their
  // display width (the family is one emoji of two columns).
  tmux.keys("-l " + testsupport::shell_quote("Cafe\u0301 " + family + "x"));
  ASSERT_TRUE(tmux.shows("│Cafe\u0301 " + family + "x ")) << tmux.last();
  EXPECT_EQ(tmux.display("#{cursor_x}"), std::to_string(1 + 4 + 1 + 2 + 1));
  tmux.keys("C-c");
  EXPECT_TRUE(tmux.shows("exit=0")) << tmux.last();
}

TEST_F(TmuxConsole, APasteStartWithoutItsEndGivesTheKeysBack) {
  testsupport::TempDir dir("tarnwick-console");
  testsupport::TmuxSession tmux(dir.path(), pane_options());
  tmux.start(llm_.base_url());
  ASSERT_TRUE(tmux.shows("[boot] ")) << tmux.last();
  // A paste start and its text, but no end marker: after the idle limit
  // what came is the paste, and Ctrl+C quits again.
  tmux.keys("-H 1b 5b 32 30 30 7e");
  tmux.keys("-l abc");
  ASSERT_TRUE(tmux.shows("│abc ")) << tmux.last();
  tmux.keys("C-c");
  EXPECT_TRUE(tmux.shows("exit=0")) << tmux.last();
}

}  // namespace
}  // namespace tarnwick::tui
