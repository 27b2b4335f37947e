// The whole terminal UI in a real terminal (tmux) against the fake model
// server: a prompt streams its answer, approvals are answered with y and n,
// Esc stops a run, Ctrl+C exits, and the terminal is cooked afterwards; /team
// runs its planner, workers and reviewer to the stored result; a /deep run
// keeps its checked attempt and applies it.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "agents/team.h"
#include "core/db.h"
#include "core/messages.h"
#include "core/sessions.h"
#include "support/fake_llm.h"
#include "support/temp_dir.h"
#include "support/shell_run.h"

namespace tarnwick::tui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fake_llm::Endpoint;
using fake_llm::Match;
using fake_llm::Rule;

std::string quote(const std::string& s) { return testsupport::shell_quote(s); }

std::string run(const std::string& cmd) { return testsupport::shell_output(cmd); }

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

Rule chat(std::string last_user, fake_llm::Response response) {
  Rule r;
  r.match = Match{.endpoint = Endpoint::chat_completions, .last_user = std::move(last_user)};
  r.response = std::move(response);
  return r;
}

class TmuxFrontEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (run("command -v tmux").empty()) GTEST_SKIP() << "tmux is not installed";
    ASSERT_TRUE(llm_.start());
    for (auto d : {"home", "cfg", "data", "proj"}) fs::create_directories(dir_ / d);
    tmux_ = "LC_ALL=C.UTF-8 tmux -u -f /dev/null -S " + quote((dir_ / "sock").string());
  }
  void TearDown() override {
    if (!tmux_.empty()) run(tmux_ + " kill-server 2>/dev/null");
    llm_.stop();
  }

  void start() {
    const std::string env = "env HOME=" + quote((dir_ / "home").string()) + " XDG_CONFIG_HOME=" + quote((dir_ / "cfg").string()) +
                            " XDG_DATA_HOME=" + quote((dir_ / "data").string()) + " XDG_RUNTIME_DIR=" + quote(dir_.path().string()) +
                            " GIT_CONFIG_NOSYSTEM=1 TARNWICK_BASE_URL=" + llm_.base_url() + "/v1 TARNWICK_MODEL=fake-model";
    const std::string after = "echo \"exit=$?\" > " + quote((dir_ / "exit").string()) + "; stty -a > " +
                              quote((dir_ / "stty").string()) + "; sleep 60";
    const std::string cmd = "cd " + quote((dir_ / "proj").string()) + " && " + env + " " + quote(TARNWICK_BINARY_DIR "/tarnwick") +
                            "; " + after;
    run(tmux_ + " new-session -d -s t -x 110 -y 34 " + quote("sh -c " + quote(cmd)) + " 2>&1");
  }
  std::string screen() { return run(tmux_ + " capture-pane -p -t t"); }
  // Waits until the screen shows `text`; gives the last screen.
  bool shows(const std::string& text, std::chrono::seconds limit = 20s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      last_ = screen();
      if (last_.find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(30ms);
    }
    return false;
  }
  bool gone(const std::string& text, std::chrono::seconds limit = 20s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      last_ = screen();
      if (last_.find(text) == std::string::npos) return true;
      std::this_thread::sleep_for(30ms);
    }
    return false;
  }
  void keys(const std::string& k) { run(tmux_ + " send-keys -t t " + k); }
  void type_line(const std::string& text) {
    keys("-l " + quote(text));
    keys("Enter");
  }

  testsupport::TempDir dir_{"tarnwick-tui"};
  fake_llm::Script script_;
  fake_llm::FakeLlm llm_{script_};
  std::string tmux_;
  std::string last_;
};

TEST_F(TmuxFrontEnd, PromptApprovalsStopAndExit) {
  llm_.add_rule(chat("say hi", fake_llm::text_response("hello from the fake model", 4)));
  llm_.add_rule(chat("make the file", fake_llm::tool_response("bash", R"({"command":"echo $(whoami) > made-by-agent.txt"})")));
  llm_.add_rule(chat("make the file", fake_llm::text_response("file step over")));
  llm_.add_rule(chat("deny this one", fake_llm::tool_response("bash", R"({"command":"echo $(whoami) > denied.txt"})")));
  llm_.add_rule(chat("deny this one", fake_llm::text_response("denied step over")));
  fake_llm::Response stall = fake_llm::text_response("too late");
  stall.head_delay = fake_llm::Millis(60000);
  llm_.add_rule(chat("wait a long time", stall));
  start();
  ASSERT_TRUE(shows("[boot] ")) << last_;

  type_line("say hi");
  ASSERT_TRUE(shows("hello from the fake model")) << last_;

  type_line("make the file");
  ASSERT_TRUE(shows("[y] once")) << last_;
  // Answer keys count only after the guard: press until the overlay closes.
  for (int i = 0; i < 100 && last_.find("[y] once") != std::string::npos; ++i) {
    keys("y");
    gone("[y] once", 1s);
  }
  ASSERT_TRUE(shows("file step over")) << last_;
  EXPECT_TRUE(fs::exists(dir_ / "proj" / "made-by-agent.txt"));

  // Denied: the command does not run.
  type_line("deny this one");
  ASSERT_TRUE(shows("[y] once")) << last_;
  for (int i = 0; i < 100 && last_.find("[y] once") != std::string::npos; ++i) {
    keys("n");
    gone("[y] once", 1s);
  }
  ASSERT_TRUE(shows("denied step over")) << last_;
  EXPECT_FALSE(fs::exists(dir_ / "proj" / "denied.txt"));

  type_line("wait a long time");
  ASSERT_TRUE(shows("wait a long time")) << last_;
  keys("Escape");
  ASSERT_TRUE(shows("stopping…")) << last_;
  ASSERT_TRUE(shows("Stopped.")) << last_;

  keys("C-c");
  // stty writes its report last; its final line names "discard".
  for (int i = 0; i < 500 && read_text(dir_ / "stty").find("discard") == std::string::npos; ++i)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(read_text(dir_ / "exit"), "exit=0\n");
  const std::string stty = read_text(dir_ / "stty");
  // Cooked again: line editing and echo are back on.
  EXPECT_NE(stty.find(" icanon"), std::string::npos) << stty;
  EXPECT_EQ(stty.find("-icanon"), std::string::npos) << stty;
  EXPECT_NE(stty.find(" echo "), std::string::npos) << stty;
}

TEST_F(TmuxFrontEnd, TeamRunsToItsResult) {
  const auto rule = [](std::string system, std::string last_user, std::string text) {
    Rule r;
    r.match = Match{.endpoint = Endpoint::chat_completions, .last_user = std::move(last_user), .system = std::move(system)};
    r.response = fake_llm::text_response(std::move(text));
    return r;
  };
  const std::string worker = "You are a focused worker agent in team mode.";
  llm_.add_rule(rule(std::string(team::kPlannerPrompt), "tidy up",
                     R"([{"title":"docs","instructions":"fix the docs"},{"title":"tests","instructions":"add tests"}])"));
  llm_.add_rule(rule(worker, "Your subtask: docs\n", "docs fixed"));
  llm_.add_rule(rule(worker, "Your subtask: tests\n", "tests added"));
  llm_.add_rule(rule(std::string(team::kReviewerPrompt), "WORKER REPORTS:", "VERDICT: PASS"));
  start();
  ASSERT_TRUE(shows("[boot] ")) << last_;

  type_line("/team tidy up");
  ASSERT_TRUE(shows("[team] results for: tidy up")) << last_;
  EXPECT_TRUE(shows("- [done] docs: docs fixed")) << last_;
  // run_finished carries the result's last line.
  EXPECT_TRUE(shows("✔ - [done] tests: tests added")) << last_;
  EXPECT_EQ(llm_.rules_left(), 0u);

  keys("C-c");
  for (int i = 0; i < 500 && read_text(dir_ / "stty").find("discard") == std::string::npos; ++i)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(read_text(dir_ / "exit"), "exit=0\n");

  // The chat's last message is the result.
  auto store = db::open_store(dir_ / "data" / "tarnwick");
  ASSERT_TRUE(store) << store.error().one_line();
  auto sessions = db::list_sessions(*store);
  ASSERT_TRUE(sessions);
  std::size_t chats = 0;
  for (const auto& s : *sessions) {
    if (s.parent_id) continue;
    auto messages = db::load_messages(*store, s.id);
    ASSERT_TRUE(messages);
    if (messages->empty()) continue;
    ++chats;
    EXPECT_EQ(messages->back().parts,
              (std::vector<db::Part>{db::Part::text("[team] results for: tidy up\n[team] reviewer: VERDICT: PASS\n"
                                                    "- [done] docs: docs fixed\n- [done] tests: tests added\n")}));
  }
  EXPECT_EQ(chats, 1u);
}

TEST_F(TmuxFrontEnd, DeepKeepsTheCheckedAttemptAndAppliesIt) {
  const fs::path proj = dir_ / "proj";
  std::ofstream(proj / "check.sh") << "grep -qx good result.txt 2>/dev/null && exit 0\necho \"FAILED: not good\"\nexit 1\n";
  const std::string git = "cd " + quote(proj.string()) + " && HOME=" + quote((dir_ / "home").string()) +
                          " GIT_CONFIG_NOSYSTEM=1 git";
  run(git + " init -q -b main && " + git + " config user.name T && " + git + " config user.email t@example.com && " +
      git + " add -A && " + git + " commit -q -m start");
  fs::create_directories(dir_ / "cfg" / "tarnwick");
  std::ofstream(dir_ / "cfg" / "tarnwick" / "config.toml") << "[agent]\nverify_command = \"sh check.sh\"\n";
  const auto write = [](const char* text) {
    return fake_llm::tool_response("write", json{{"path", "result.txt"}, {"content", text}}.dump());
  };
  llm_.add_rule(chat("assumptions and finish. Shell commands", write("bad\n")));
  llm_.add_rule(chat("assumptions and finish. Shell commands", fake_llm::text_response("wrote bad")));
  llm_.add_rule(chat("Aim for the simplest change", write("good\n")));
  llm_.add_rule(chat("Aim for the simplest change", fake_llm::text_response("wrote good")));
  start();
  ASSERT_TRUE(shows("[boot] ")) << last_;

  type_line("/deep 2 make result.txt good");
  ASSERT_TRUE(shows("Applied attempt 2 to the project")) << last_;
  EXPECT_EQ(read_text(proj / "result.txt"), "good\n");
  EXPECT_EQ(llm_.rules_left(), 0u);
  keys("C-c");
}

}  // namespace
}  // namespace tarnwick::tui
