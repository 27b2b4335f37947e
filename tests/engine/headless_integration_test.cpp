// Headless mode end to end: the built `tarnwick --headless` program against
// the fake model server in a temporary project, real tools and a real store.
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/proc.h"
#include "run_program.h"
#include "support/fake_llm.h"
#include "support/temp_dir.h"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
using fake_llm::Endpoint;
using fake_llm::Match;
using fake_llm::Rule;

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One chat call's answer; rules answer in the order they were added, each
// once (probes are answered apart and use none).
Rule once(fake_llm::Response r) {
  Rule rule;
  rule.match = Match{.endpoint = Endpoint::chat_completions};
  rule.response = std::move(r);
  return rule;
}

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
    std::vector<std::string> env = {"HOME=" + (tmp_.path() / "home").string(),
                                    "XDG_CONFIG_HOME=" + (tmp_.path() / "cfg").string(),
                                    "XDG_DATA_HOME=" + (tmp_.path() / "data").string(),
                                    "XDG_RUNTIME_DIR=" + tmp_.path().string(),
                                    "PATH=/usr/bin:/bin",
                                    "TARNWICK_BASE_URL=" + llm_.base_url() + "/v1",
                                    "TARNWICK_MODEL=fake-model",
                                    "TARNWICK_API_TOKEN=tok"};
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    args.insert(args.begin(), {"--port", "0"});
    return testsupport::run_program(args, env, project_);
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
  EXPECT_EQ(read_file(project_ / "greet.sh"), "echo hello world\n");
  EXPECT_EQ(o.out.rfind("[boot] core ready in ", 0), 0u) << o.out;
  EXPECT_NE(o.out.find("\n[session] ses"), std::string::npos) << o.out;
  for (const char* line : {"\n⏺ read(", "  ✓ read\n", "\n⏺ edit(", "  ✓ edit\n", "\n⏺ bash(sh greet.sh)\n",
                           "  ✓ bash\n", "Fixed the greeting; it prints hello world.\n"}) {
    EXPECT_NE(o.out.find(line), std::string::npos) << line << "\n" << o.out;
  }
  EXPECT_NE(o.err.find("[approval] bash: sh greet.sh → auto-approved (--yes)\n"), std::string::npos) << o.err;
  // The bash step saw the edited file.
  const auto calls = llm_.requests_to(Endpoint::chat_completions);
  ASSERT_GE(calls.size(), 4u);
  EXPECT_NE(calls.back().body.find("hello world"), std::string::npos);
  EXPECT_EQ(calls.back().last_user(), "fix the greeting");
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
  const std::string pid_text = read_file(project_ / "job.pid");
  ASSERT_FALSE(pid_text.empty()) << o.out;
  const pid_t pid = static_cast<pid_t>(std::stol(pid_text));
  // The job's tree was ended before the process left (allow the reaper a moment).
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (platform::proc::is_alive(pid) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(platform::proc::is_alive(pid));
  if (platform::proc::is_alive(pid)) ::kill(pid, SIGKILL);
}

}  // namespace
}  // namespace tarnwick
