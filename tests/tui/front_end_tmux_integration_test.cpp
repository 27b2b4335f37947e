// The whole terminal UI in a real terminal (tmux) against the fake model
// server: a prompt streams its answer, approvals are answered with y and n,
// Esc stops a run, Ctrl+C exits, and the terminal is cooked afterwards; /team
// runs its planner, workers and reviewer to the stored result; a /deep run
// keeps its checked attempt and applies it. Typing that runs into an approval
// answers nothing; a message sent during a run waits for its end; the header
// keeps its status at 80 columns; Home reaches the first row of any answer.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "../workspace/test_repo.h"
#include "agents/team.h"
#include "core/db.h"
#include "core/messages.h"
#include "core/sessions.h"
#include "support/fake_llm.h"
#include "support/shell_run.h"
#include "support/temp_dir.h"
#include "tmux_session.h"

namespace tarnwick::tui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fake_llm::Endpoint;
using fake_llm::Match;
using fake_llm::Rule;

std::string quote(const std::string& s) { return testsupport::shell_quote(s); }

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

// The program writes its exit status to "exit" and the terminal's settings
// after it to "stty", then the session stays.
class TmuxFrontEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::TmuxSession::tmux_installed()) GTEST_SKIP() << "tmux is not installed";
    ASSERT_TRUE(llm_.start());
  }
  void TearDown() override {
    tmux_.stop();
    llm_.stop();
  }
  void start() { tmux_.start(llm_.base_url()); }

  testsupport::TempDir dir_{"tarnwick-tui"};
  testsupport::TmuxSession tmux_{dir_.path(),
                                 {.width = 110,
                                  .height = 34,
                                  .scrollback = false,
                                  .after = "echo \"exit=$?\" > " + quote((dir_ / "exit").string()) + "; stty -a > " +
                                           quote((dir_ / "stty").string()) + "; sleep 60",
                                  .wait = 20s}};
  fake_llm::Script script_;
  fake_llm::FakeLlm llm_{script_};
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
  ASSERT_TRUE(tmux_.shows("[boot] ")) << tmux_.last();

  tmux_.type_line("say hi");
  ASSERT_TRUE(tmux_.shows("hello from the fake model")) << tmux_.last();

  tmux_.type_line("make the file");
  ASSERT_TRUE(tmux_.shows("[y] once")) << tmux_.last();
  // Answer keys count only after the guard: press until the overlay closes.
  for (int i = 0; i < 100 && tmux_.last().find("[y] once") != std::string::npos; ++i) {
    tmux_.keys("y");
    tmux_.gone("[y] once", 1s);
  }
  ASSERT_TRUE(tmux_.shows("file step over")) << tmux_.last();
  EXPECT_TRUE(fs::exists(dir_ / "proj" / "made-by-agent.txt"));

  // Denied: the command does not run.
  tmux_.type_line("deny this one");
  ASSERT_TRUE(tmux_.shows("[y] once")) << tmux_.last();
  for (int i = 0; i < 100 && tmux_.last().find("[y] once") != std::string::npos; ++i) {
    tmux_.keys("n");
    tmux_.gone("[y] once", 1s);
  }
  ASSERT_TRUE(tmux_.shows("denied step over")) << tmux_.last();
  EXPECT_FALSE(fs::exists(dir_ / "proj" / "denied.txt"));

  tmux_.type_line("wait a long time");
  ASSERT_TRUE(tmux_.shows("wait a long time")) << tmux_.last();
  tmux_.keys("Escape");
  ASSERT_TRUE(tmux_.shows("stopping…")) << tmux_.last();
  ASSERT_TRUE(tmux_.shows("Stopped.")) << tmux_.last();

  tmux_.keys("C-c");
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

// The model calls of the log, start-up probes left out.
std::vector<fake_llm::RequestRecord> model_calls(const fake_llm::FakeLlm& llm) {
  std::vector<fake_llm::RequestRecord> out;
  for (auto& r : llm.requests_to(Endpoint::chat_completions))
    if (!r.role_probe) out.push_back(std::move(r));
  return out;
}

// Waits until the log holds `n` model calls.
bool wait_for_model_calls(const fake_llm::FakeLlm& llm, std::size_t n) {
  for (const auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;) {
    if (model_calls(llm).size() >= n) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

std::string first_row(const std::string& screen) { return screen.substr(0, screen.find('\n')); }

TEST_F(TmuxFrontEnd, TypingIntoALiveApprovalAnswersNothing) {
  llm_.add_rule(chat("run the tool", fake_llm::tool_response("bash", R"({"command":"echo ran > ran.txt"})")));
  llm_.add_rule(chat("run the tool", fake_llm::text_response("tool step over")));
  start();
  ASSERT_TRUE(tmux_.shows("[boot] ")) << tmux_.last();

  tmux_.type_line("run the tool");
  ASSERT_TRUE(tmux_.shows("[y] once")) << tmux_.last();
  // Past the overlay's own guard, so only the typing can keep the "a" of
  // "can" from allowing the command always.
  std::this_thread::sleep_for(600ms);
  tmux_.keys("-l " + quote("can you"));
  ASSERT_TRUE(tmux_.shows("│can you")) << tmux_.last();
  EXPECT_NE(tmux_.last().find("[y] once"), std::string::npos) << tmux_.last();
  EXPECT_FALSE(fs::exists(dir_ / "proj" / "ran.txt"));

  // Esc is no letter of a sentence: it denies.
  tmux_.keys("Escape");
  ASSERT_TRUE(tmux_.shows("tool step over")) << tmux_.last();
  EXPECT_NE(tmux_.last().find("│can you"), std::string::npos) << tmux_.last();
  EXPECT_FALSE(fs::exists(dir_ / "proj" / "ran.txt"));
  for (int i = 0; i < 7; ++i) tmux_.keys("BSpace");
  ASSERT_TRUE(tmux_.gone("│can you")) << tmux_.last();
  tmux_.type_line("/permissions");
  EXPECT_TRUE(tmux_.shows("No \"always allow\" answers are saved")) << tmux_.last();
}

TEST_F(TmuxFrontEnd, AMessageDuringARunWaitsForItsEnd) {
  fake_llm::Response story = fake_llm::text_response("alpha beta gamma delta epsilon zeta eta theta omega-end", 9);
  story.stall_after_bytes = 1;  // until released
  llm_.add_rule(chat("tell the story", story));
  llm_.add_rule(chat("and one more thing", fake_llm::text_response("the second answer")));
  start();
  ASSERT_TRUE(tmux_.shows("[boot] ")) << tmux_.last();

  tmux_.type_line("tell the story");
  ASSERT_TRUE(tmux_.shows("working")) << tmux_.last();
  ASSERT_TRUE(wait_for_model_calls(llm_, 1));
  tmux_.type_line("and one more thing");
  ASSERT_TRUE(tmux_.shows("queued — sends when this run ends")) << tmux_.last();
  EXPECT_NE(tmux_.last().find(" › and one more thing"), std::string::npos) << tmux_.last();
  EXPECT_EQ(model_calls(llm_).size(), 1u);

  llm_.release_stalls();
  ASSERT_TRUE(tmux_.shows("the second answer")) << tmux_.last();
  // The first answer is whole and nothing was stopped.
  EXPECT_NE(tmux_.last().find("alpha beta gamma delta epsilon zeta eta theta omega-end"), std::string::npos)
      << tmux_.last();
  EXPECT_EQ(tmux_.last().find("Stopped."), std::string::npos) << tmux_.last();
  EXPECT_EQ(tmux_.last().find("queued —"), std::string::npos) << tmux_.last();
  const auto calls = model_calls(llm_);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].last_user(), "and one more thing");
  EXPECT_NE(calls[1].body.find("omega-end"), std::string::npos);  // sent after the first answer was kept
}

TEST_F(TmuxFrontEnd, HeaderKeepsItsStatusAt80Columns) {
  testsupport::TmuxSession narrow{dir_ / "narrow", {.width = 80, .height = 24, .scrollback = false, .wait = 20s}};
  llm_.add_rule(chat("look around", fake_llm::tool_response("list", R"({"path":"."})")));
  fake_llm::Response held = fake_llm::text_response("looked around");
  held.stall_after_bytes = 1;
  llm_.add_rule(chat("look around", held));
  narrow.start(llm_.base_url());
  ASSERT_TRUE(narrow.shows("[boot] ")) << narrow.last();

  narrow.type_line("look around");
  // After the tool step the change stats join the header; the left part
  // keeps session, mode and status.
  ASSERT_TRUE(narrow.shows("✓ list")) << narrow.last();
  ASSERT_TRUE(wait_for_model_calls(llm_, 2));
  // The header row once it shows `text` (or the last one seen).
  const auto header_with = [&narrow](const std::string& text) {
    std::string row;
    for (const auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;) {
      row = first_row(narrow.screen());
      if (row.find(text) != std::string::npos) break;
      std::this_thread::sleep_for(30ms);
    }
    return row;
  };
  std::string header = header_with("debt");
  EXPECT_NE(header.find("│ mode build │ "), std::string::npos) << header;
  EXPECT_NE(header.find(" working "), std::string::npos) << header;
  EXPECT_NE(header.find("api ok"), std::string::npos) << header;

  llm_.release_stalls();
  ASSERT_TRUE(narrow.shows("looked around")) << narrow.last();
  header = header_with("ready");
  EXPECT_NE(header.find("│ mode build │ ready "), std::string::npos) << header;
  EXPECT_NE(header.find("debt"), std::string::npos) << header;
  narrow.stop();
}

TEST_F(TmuxFrontEnd, HomeReachesTheFirstRowOfALongAnswer) {
  std::string answer = "FIRST-ROW";
  for (int i = 1; i < 100'000; ++i) answer += "\nrow " + std::to_string(i);
  llm_.add_rule(chat("print a long answer", fake_llm::text_response(answer)));
  start();
  ASSERT_TRUE(tmux_.shows("[boot] ")) << tmux_.last();

  tmux_.type_line("print a long answer");
  ASSERT_TRUE(tmux_.shows("row 99999")) << tmux_.last();
  ASSERT_TRUE(tmux_.gone("working")) << tmux_.last();
  tmux_.keys("Home");
  ASSERT_TRUE(tmux_.shows("FIRST-ROW")) << tmux_.last();
  EXPECT_NE(tmux_.last().find("┌ transcript ─"), std::string::npos) << tmux_.last();
  EXPECT_NE(tmux_.last().find("› print a long answer"), std::string::npos) << tmux_.last();
  tmux_.keys("End");
  ASSERT_TRUE(tmux_.shows("row 99999")) << tmux_.last();
  EXPECT_EQ(tmux_.last().find("FIRST-ROW"), std::string::npos) << tmux_.last();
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
  ASSERT_TRUE(tmux_.shows("[boot] ")) << tmux_.last();

  tmux_.type_line("/team tidy up");
  ASSERT_TRUE(tmux_.shows("[team] results for: tidy up")) << tmux_.last();
  EXPECT_TRUE(tmux_.shows("- [done] docs: docs fixed")) << tmux_.last();
  // run_finished carries the result's last line.
  EXPECT_TRUE(tmux_.shows("✔ - [done] tests: tests added")) << tmux_.last();
  EXPECT_EQ(llm_.rules_left(), 0u);

  tmux_.keys("C-c");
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
  testsupport::TestRepo repo(proj);
  repo.init();
  repo.write("check.sh", "grep -qx good result.txt 2>/dev/null && exit 0\necho \"FAILED: not good\"\nexit 1\n");
  repo.commit("start");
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
  ASSERT_TRUE(tmux_.shows("[boot] ")) << tmux_.last();

  tmux_.type_line("/deep 2 make result.txt good");
  ASSERT_TRUE(tmux_.shows("Applied attempt 2 to the project")) << tmux_.last();
  EXPECT_EQ(read_text(proj / "result.txt"), "good\n");
  EXPECT_EQ(llm_.rules_left(), 0u);
  tmux_.keys("C-c");
}

}  // namespace
}  // namespace tarnwick::tui
