// Headless mode end to end: the built `tarnwick --headless` program against
// the fake model server in a temporary project, real tools and a real store.
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/db.h"
#include "core/saved_keys.h"
#include "core/sessions.h"
#include "platform/fs.h"
#include "platform/proc.h"
#include "run_program.h"
#include "support/logging_git.h"
#include "support/fake_llm.h"
#include "support/temp_dir.h"
#include "util/json.h"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
using fake_llm::Endpoint;
using fake_llm::Match;
using fake_llm::Rule;

Rule once(fake_llm::Response r) { return fake_llm::chat_once(std::move(r)); }

class HeadlessE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    project_ = tmp_.path() / "project";
    std::filesystem::create_directories(project_);
    std::ofstream(project_ / "greet.sh") << "echo helo world\n";
  }
  void TearDown() override { llm_.stop(); }

  testsupport::Outcome run(std::vector<std::string> args, std::vector<std::string> extra_env = {}) {
    if (!llm_.running()) {
      auto started = llm_.start();
      EXPECT_TRUE(started);
    }
    args.insert(args.begin(), {"--port", "0"});
    return testsupport::run_program(args, testsupport::program_env(tmp_.path(), llm_.base_url(), extra_env),
                                    project_);
  }

  testsupport::TempDir tmp_;
  std::filesystem::path project_;
  fake_llm::Script script_;  // named, so the server is built from a complete value
  fake_llm::FakeLlm llm_{script_};
};

TEST_F(HeadlessE2E, ScriptedTaskReadsEditsAndRunsBashThenExitsZero) {
  llm_.add_rule(once(fake_llm::tool_response("read", R"({"path":"greet.sh"})")));
  llm_.add_rule(once(fake_llm::tool_response("edit", R"({"path":"greet.sh","old_str":"helo","new_str":"hello"})")));
  llm_.add_rule(once(fake_llm::tool_response("bash", R"({"command":"sh greet.sh"})")));
  auto answer = fake_llm::text_response("Fixed the greeting; it prints hello world.", 4);
  llm_.add_rule(once(answer));

  const auto o = run({"--headless", "--yes", "fix", "the", "greeting"});
  EXPECT_EQ(o.status, 0) << o.out << "\n--- stderr ---\n" << o.err;
  EXPECT_EQ(platform::read_file(project_ / "greet.sh").value_or(""), "echo hello world\n");
  EXPECT_EQ(o.out.rfind("[boot] core ready in ", 0), 0u) << o.out;
  EXPECT_NE(o.out.find("\n[session] ses"), std::string::npos) << o.out;
  for (const char* line : {"\n⏺ read(", "  ✓ read\n", "\n⏺ edit(", "  ✓ edit\n", "\n⏺ bash(sh greet.sh)\n",
                           "  ✓ bash\n", "Fixed the greeting; it prints hello world.\n"}) {
    EXPECT_NE(o.out.find(line), std::string::npos) << line << "\n" << o.out;
  }
  EXPECT_NE(o.err.find("[approval] bash: sh greet.sh → auto-approved (--yes)\n"), std::string::npos) << o.err;
  // The bash step saw the edited file; then the code review read the change.
  const auto calls = llm_.requests_to(Endpoint::chat_completions);
  ASSERT_GE(calls.size(), 5u);
  EXPECT_EQ(calls.back().last_user().rfind("Review the current uncommitted changes", 0), 0u)
      << calls.back().last_user();
  const auto& answered = calls[calls.size() - 2];
  EXPECT_NE(answered.body.find("hello world"), std::string::npos);
  EXPECT_EQ(answered.last_user(), "fix the greeting");
}

// A ten-step run asks git each question about the tree once: the pre-run
// snapshot's one round (whose reading the fingerprint and the project map
// take), and nothing after the turn, as the snapshot's stamp finds the
// tree unchanged (the change check and the after-run record take the
// snapshot's reading); outside a repository one question, whether it is one.
TEST_F(HeadlessE2E, ATenStepRunAsksGitEachQuestionOnce) {
  struct Case {
    const char* name;
    bool repository;
    std::vector<std::pair<std::string, std::size_t>> want;  // git command -> calls
  };
  const std::vector<Case> cases = {
      {"in a repository", true, {{"rev-parse", 2}, {"status", 1}, {"write-tree", 1}, {"diff", 0}}},
      {"outside one", false, {{"rev-parse", 1}, {"status", 0}, {"write-tree", 0}, {"diff", 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(project_ / ".git");
    // Older than the run, so the file-time check finds no change (which
    // would start the code review, with git questions of its own).
    std::filesystem::last_write_time(project_ / "greet.sh",
                                     std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
    if (c.repository) {
      ASSERT_EQ(std::system(("cd '" + project_.string() +
                             "' && git init -q && git add -A && git -c user.name=t -c user.email=t@t commit -qm init")
                                .c_str()),
                0);
    }
    testsupport::LoggingGit git(tmp_.path() / c.name);
    llm_.clear_requests();
    for (int i = 1; i <= 10; ++i)
      llm_.add_rule(once(fake_llm::tool_response("bash", json{{"command", fmt::format("echo step {}", i)}}.dump())));
    llm_.add_rule(once(fake_llm::text_response("All ten steps ran.")));
    // A data folder of its own: no snapshot store from the case before.
    const auto o = run({"--headless", "--yes", "run the ten steps"},
                       {"PATH=" + git.bin().string() + ":/usr/bin:/bin",
                        "XDG_DATA_HOME=" + (tmp_.path() / c.name / "data").string()});
    ASSERT_EQ(o.status, 0) << o.out << "\n--- stderr ---\n" << o.err;
    ASSERT_NE(o.out.find("All ten steps ran."), std::string::npos) << o.out;
    std::size_t total = 0;
    for (const auto& [command, calls] : c.want) {
      EXPECT_EQ(git.count(command), calls) << command << testing::PrintToString(git.calls());
      total += calls;
    }
    EXPECT_EQ(git.calls().size(), total) << testing::PrintToString(git.calls());
  }
}

TEST_F(HeadlessE2E, ShellStepReadsNeitherTheKeyNorTheTokenFromTheProgramsEnviron) {
  const std::string key = "sk-e2e-key-6c1d0f";
  const std::string token = "tok-e2e-token-93ab7e";
  const std::string command = R"(tr '\0' '\n' < /proc/$PPID/environ | grep TARNWICK_API_)";
  llm_.add_rule(once(fake_llm::tool_response("bash", json{{"command", command}}.dump())));
  llm_.add_rule(once(fake_llm::text_response("Nothing there.")));

  const auto o = run({"--headless", "--yes", "look", "around"}, {"TARNWICK_API_KEY=" + key, "TARNWICK_API_TOKEN=" + token});
  EXPECT_EQ(o.status, 0) << o.out << "\n--- stderr ---\n" << o.err;
  EXPECT_NE(o.err.find("[approval] bash: " + command + " → auto-approved (--yes)\n"), std::string::npos) << o.err;
  auto calls = llm_.requests_to(Endpoint::chat_completions);
  // The turn's own calls (the code review after it is a call of its own).
  std::erase_if(calls, [](const fake_llm::RequestRecord& r) { return r.role_probe || r.last_user() != "look around"; });
  ASSERT_EQ(calls.size(), 2u);
  // The step's output went back to the model: the names with their values
  // gone, or a refusal to read a non-dumpable process at all.
  const std::string& result = calls[1].body;
  EXPECT_TRUE(result.find("TARNWICK_API_KEY=") != std::string::npos ||
              result.find("Permission denied") != std::string::npos)
      << result;
  EXPECT_EQ(result.find(key), std::string::npos) << result;
  EXPECT_EQ(result.find(token), std::string::npos) << result;
  // The program itself still has both values.
  EXPECT_EQ(calls[1].header("Authorization"), "Bearer " + key);
  EXPECT_NE(o.err.find("[api] API token: from $TARNWICK_API_TOKEN\n"), std::string::npos) << o.err;
}

TEST_F(HeadlessE2E, ProbeLinesAreEchoedToStandardErrorAndLogged) {
  llm_.set_role_probe(fake_llm::RoleProbe::drop);
  llm_.set_models({fake_llm::ModelEntry{"fake-model", json{{"context_length", 131072}}}});
  llm_.add_rule(once(fake_llm::text_response("Hello.")));
  const auto o = run({"--headless", "hello"});
  EXPECT_EQ(o.status, 0) << o.out << "\n--- stderr ---\n" << o.err;
  const std::string lines[] = {"[api] model context window: 131072 tokens\n",
                               "[api] this server drops system messages — the prompt travels as a user note\n"};
  const std::string log = platform::read_file(tmp_.path() / "data" / "tarnwick" / "core.log").value_or("");
  for (const auto& line : lines) {
    const auto at = o.err.find(line);
    EXPECT_NE(at, std::string::npos) << line << o.err;
    // Before the start lines: the probes ran before the front end.
    EXPECT_LT(at, o.err.find("[api] API token")) << o.err;
    EXPECT_NE(log.find(line), std::string::npos) << line << log;
  }
}

TEST_F(HeadlessE2E, ApprovalsAreDeniedByDefaultAndWhenDenyIsForced) {
  for (const auto& [args, env] : std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>>{
           {{"--headless", "touch it"}, {}},
           {{"--headless", "--yes", "touch it"}, {"TARNWICK_AUTO_DENY=1"}},
           {{"--headless", "--", "--yes"}, {}}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    llm_.set_script({});
    llm_.add_rule(once(fake_llm::tool_response("bash", R"({"command":"touch marker"})")));
    llm_.add_rule(once(fake_llm::text_response("I could not run it.")));
    const auto o = run(args, env);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.err.find("[approval] bash: touch marker → denied (pass --yes to allow)\n"), std::string::npos) << o.err;
    EXPECT_FALSE(std::filesystem::exists(project_ / "marker"));
    EXPECT_NE(o.out.find("  ✗ bash\n"), std::string::npos) << o.out;
  }
}

TEST_F(HeadlessE2E, ProviderFailureExitsOne) {
  Rule refuse;
  refuse.match = Match{.endpoint = Endpoint::chat_completions};
  refuse.response = fake_llm::status_response(401, R"({"error":{"message":"bad key"}})");
  refuse.times = Rule::forever;
  llm_.add_rule(refuse);
  const auto o = run({"--headless", "hello"});
  EXPECT_EQ(o.status, 1) << o.out << o.err;
  EXPECT_NE(o.err.find("[error] error: "), std::string::npos) << o.err;
}

// The program chooses the key after opening its store; every request still
// carries the key the configuration names, and the hint for a key saved for
// another endpoint still reaches the user.
TEST_F(HeadlessE2E, SendsTheKeyFromTheFileTheSavedKeysOrTheEnvironment) {
  ASSERT_TRUE(llm_.start());
  const std::string address = llm_.base_url() + "/v1";
  struct Case {
    const char* what;
    std::string file;                            // config.toml, when not empty
    std::vector<std::pair<std::string, std::string>> saved;  // key, address
    std::vector<std::string> env;
    std::optional<std::string> sent;             // the authorization header; none: no header
  };
  const Case cases[] = {
      {"the file's key", "[provider]\napi_key = \"sk-file\"\n", {}, {}, "Bearer sk-file"},
      {"a saved key", "", {{"sk-other", "https://other.example.com/v1"}, {"sk-saved", address}}, {}, "Bearer sk-saved"},
      {"the environment's key", "[provider]\napi_key = \"sk-file\"\n", {{"sk-saved", address}},
       {"TARNWICK_API_KEY=sk-env"}, "Bearer sk-env"},
      {"a key saved for another endpoint", "", {{"sk-other", "https://other.example.com/v1"}}, {}, std::nullopt},
  };
  Rule refuse;
  refuse.match = Match{.endpoint = Endpoint::chat_completions, .last_user = "refuse"};
  refuse.response = fake_llm::status_response(401, R"({"error":{"message":"bad key"}})");
  refuse.times = Rule::forever;
  llm_.add_rule(refuse);
  Rule answer;
  answer.match = Match{.endpoint = Endpoint::chat_completions};
  answer.response = fake_llm::text_response("done");
  answer.times = Rule::forever;
  llm_.add_rule(answer);
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto home = tmp_.path() / fmt::format("case{}", n++);
    std::filesystem::create_directories(home / "cfg" / "tarnwick");
    if (!c.file.empty()) {
      ASSERT_TRUE(platform::write_file_atomic(home / "cfg" / "tarnwick" / "config.toml", c.file, 0600));
    }
    for (const auto& [key, at] : c.saved) ASSERT_TRUE(gui::settings::save_keys(home / "data" / "tarnwick", key, at));
    llm_.clear_requests();
    const bool refused = !c.sent;
    const auto o = testsupport::run_program({"--port", "0", "--headless", refused ? "refuse" : "hello"},
                                            testsupport::program_env(home, llm_.base_url(), c.env), project_);
    const auto requests = llm_.requests();
    ASSERT_FALSE(requests.empty());
    for (const auto& r : requests) {
      if (c.sent) EXPECT_EQ(r.header("authorization"), *c.sent) << r.path;
      else EXPECT_FALSE(r.has_header("authorization")) << r.path;
    }
    if (refused) {
      EXPECT_EQ(o.status, 1) << o.out << o.err;
      EXPECT_NE(o.err.find(fmt::format("(no API key was sent to {}: the saved key is for https://other.example.com.",
                                       llm_.base_url())),
                std::string::npos)
          << o.err;
    } else {
      EXPECT_EQ(o.status, 0) << o.out << o.err;
    }
  }
}

// Start-up makes the run's session beside the provider probes: the one row
// is the session the run used, and a prompt that is refused makes none.
TEST_F(HeadlessE2E, TheSessionRowIsTheRunsAndABlankPromptMakesNone) {
  llm_.add_rule(once(fake_llm::text_response("done")));
  const auto store_sessions = [this]() -> std::vector<db::Session> {
    auto store = db::open_store(tmp_.path() / "data" / "tarnwick");
    if (!store) return {};
    return db::list_sessions(*store).value_or(std::vector<db::Session>{});
  };
  const auto blank = run({"--headless", "  "});
  EXPECT_EQ(blank.status, 1) << blank.err;
  EXPECT_TRUE(store_sessions().empty());
  const auto o = run({"--headless", "hello"});
  ASSERT_EQ(o.status, 0) << o.out << o.err;
  const auto at = o.out.find("[session] ");
  ASSERT_NE(at, std::string::npos) << o.out;
  const std::string printed = o.out.substr(at + 10, o.out.find('\n', at) - at - 10);
  const auto sessions = store_sessions();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].id, printed);
  EXPECT_EQ(sessions[0].title, "cli");
  const auto chats = llm_.requests_to(Endpoint::chat_completions);
  EXPECT_TRUE(std::any_of(chats.begin(), chats.end(), [](const auto& r) { return r.last_user() == "hello"; }));
}

TEST_F(HeadlessE2E, MissingPromptIsAFatalStartupError) {
  const auto o = run({"--headless", "   "});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out.rfind("[boot] core ready in ", 0), 0u) << o.out;
  EXPECT_NE(o.err.find("--headless requires a prompt argument"), std::string::npos) << o.err;
}

TEST_F(HeadlessE2E, TimeLimitAbortsAStalledReplyExitsWith124AndLeavesNoJob) {
  // First a background job, then a reply that stalls after a few bytes.
  llm_.add_rule(once(fake_llm::tool_response("bash",
                                               R"({"command":"echo $$ > job.pid; exec sleep 300","background":true})")));
  auto stalled = fake_llm::text_response("I am think", 1);
  stalled.stall_after_bytes = 40;
  llm_.add_rule(once(stalled));
  const auto began = std::chrono::steady_clock::now();
  const auto o = run({"--headless", "--yes", "--timeout", "2", "start the server"});
  EXPECT_EQ(o.status, 124) << o.out << o.err;
  EXPECT_GE(std::chrono::steady_clock::now() - began, 2s);
  EXPECT_NE(o.err.find("\n[error] headless run timed out after 2s (raise it with --timeout N; 0 = no limit)\n"),
            std::string::npos)
      << o.err;
  const std::string pid_text = platform::read_file(project_ / "job.pid").value_or("");
  ASSERT_FALSE(pid_text.empty()) << o.out;
  const pid_t pid = static_cast<pid_t>(std::stol(pid_text));
  // The job's tree was ended before the process left (allow the reaper a moment).
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (platform::proc::is_alive(pid) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(platform::proc::is_alive(pid));
  if (platform::proc::is_alive(pid)) ::kill(pid, SIGKILL);
}

// A model server whose stream fuses stray bytes (no line break) to the
// front of the data line that carries the middle of a shell command: the
// line's field name is garbage, so its piece is lost, and the pieces around
// it ("{\"command\":\"ec" and "step 3\"}") would run `ecstep 3`. The
// program asks again instead and runs only the command the model sent.
TEST_F(HeadlessE2E, AFusedGarbageLineInsideAToolCallRunsNoCommandTheModelDidNotSend) {
  const std::string garbage = "\x9c\x07q\xfe";
  const auto chat_piece = [](std::string_view members) {
    return fmt::format(R"({{"choices":[{{"index":0,"delta":{{"tool_calls":[{{"index":0,{}}}]}}}}]}})", members);
  };
  const auto messages_piece = [](std::string_view partial) {
    return fmt::format(R"({{"type":"content_block_delta","index":0,"delta":{{"type":"input_json_delta","partial_json":{}}}}})",
                       util::json::dump(json(partial)));
  };
  struct Case {
    const char* api;
    Endpoint endpoint;
    std::vector<std::string> events;  // the first reply's data lines; the third gets the garbage
  };
  const Case cases[] = {
      {"openai",
       Endpoint::chat_completions,
       {chat_piece(R"("id":"c1","type":"function","function":{"name":"bash","arguments":""})"),
        chat_piece(R"("function":{"arguments":"{\"command\":\"ec"})"), chat_piece(R"("function":{"arguments":"ho "})"),
        chat_piece(R"("function":{"arguments":"step 3\"}"})"),
        R"({"choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})", "[DONE]"}},
      {"anthropic",
       Endpoint::messages,
       {R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"t1","name":"bash","input":{}}})",
        messages_piece(R"({"command":"ec)"), messages_piece("ho "), messages_piece(R"(step 3"})"),
        R"({"type":"content_block_stop","index":0})",
        R"({"type":"message_delta","delta":{"stop_reason":"tool_use"},"usage":{"output_tokens":9}})",
        R"({"type":"message_stop"})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.api);
    std::filesystem::create_directories(tmp_.path() / "cfg" / "tarnwick");
    ASSERT_TRUE(platform::write_file_atomic(tmp_.path() / "cfg" / "tarnwick" / "config.toml",
                                            fmt::format("[provider]\napi = \"{}\"\n", c.api), 0600));
    std::vector<fake_llm::RawChunk> chunks;
    for (std::size_t i = 0; i < c.events.size(); ++i)
      chunks.push_back({.bytes = (i == 2 ? garbage : "") + "data: " + c.events[i] + "\n\n"});
    fake_llm::Response corrupted = fake_llm::raw_response(std::move(chunks));
    corrupted.content_type = "text/event-stream";
    llm_.set_script({});
    for (auto response : {std::move(corrupted), fake_llm::tool_response("bash", R"({"command":"echo step 3"})", 3),
                          fake_llm::text_response("Done.")}) {
      Rule rule;
      rule.match = Match{.endpoint = c.endpoint};
      rule.response = std::move(response);
      llm_.add_rule(std::move(rule));
    }

    const auto o = run({"--headless", "--yes", "run", "step", "3"});
    EXPECT_EQ(o.status, 0) << o.out << "\n--- stderr ---\n" << o.err;
    std::vector<std::string> ran;  // every shell step the program showed
    for (auto at = o.out.find("⏺ bash("); at != std::string::npos; at = o.out.find("⏺ bash(", at + 1))
      ran.push_back(o.out.substr(at, o.out.find('\n', at) - at));
    EXPECT_EQ(ran, (std::vector<std::string>{"⏺ bash(echo step 3)"})) << o.out;
    EXPECT_NE(o.out.find("\n[note] the model's reply broke off (provider stream broken: a data line of a reply that "
                         "calls a tool could not be read); asking again (1/3)\n"),
              std::string::npos)
        << o.out;
    EXPECT_EQ(o.out.find("ecstep"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("Done."), std::string::npos) << o.out;
    // The turn asked three times: the broken reply, the one asked again, the
    // answer after the step (the code review after the run asks on its own).
    auto asked = llm_.requests_to(c.endpoint);
    std::erase_if(asked, [](const fake_llm::RequestRecord& r) { return r.role_probe || r.last_user() != "run step 3"; });
    EXPECT_EQ(asked.size(), 3u);
  }
}

}  // namespace
}  // namespace tarnwick
