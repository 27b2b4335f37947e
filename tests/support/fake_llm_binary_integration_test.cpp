// The fake-llm program end to end: started as a child, asked over HTTP,
// stopped with SIGTERM.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "curl_test_client.h"
#include "platform/fs.h"
#include "sse_test_util.h"
#include "util/json.h"
#include "temp_dir.h"

// Runs the fake-llm executable as a real process and checks its exit status, its output files and
// its request log. spawn() starts it with its output going to files in a TempDir, and wait_exit()
// then collects and reaps the child within a time limit. One test drives a running server from a
// script until SIGTERM; the other passes bad options and scripts that must end the program with
// status 2. `environ` is declared here because POSIX leaves that to the program; spawn() hands it
// on, so the child inherits the test's environment.
extern char** environ;

namespace tarnwick::fake_llm {
namespace {

using namespace std::chrono_literals;

const char* const kBinary = TARNWICK_BINARY_DIR "/tests/fake-llm";

using testsupport::TempDir;

// Starts the binary with stdout and stderr sent to files.
pid_t spawn(const std::vector<std::string>& args, const std::filesystem::path& out,
            const std::filesystem::path& err) {
  // The file actions run in the child before the program starts, so its first byte of output
  // already lands in the files. O_TRUNC matters when a test spawns several times into the same
  // paths: an error text from the previous run would otherwise satisfy the next check.
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // The pointers borrow the strings of `args`, which outlive the call below. posix_spawn takes
  // non-const pointers, hence the casts, and needs the closing null.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(kBinary));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn returns an error number rather than setting errno, and `pid` is not to be relied
  // on after a failure, so it is set back to -1 for the callers' `pid > 0` checks.
  if (posix_spawn(&pid, kBinary, &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// The exit status, or -1 when the child did not end in time (it is then
// killed).
int wait_exit(pid_t pid, std::chrono::milliseconds limit = 10s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    // With WNOHANG the call returns 0 while the child still runs, which is what lets the loop
    // watch the deadline.
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    // Death by a signal is reported the way shells do it: an unhandled SIGTERM (15) gives 143,
    // which cannot be mistaken for a clean exit with 0.
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // Past the deadline the child is killed, and the second, blocking waitpid reaps it so that no
    // zombie or stray server outlives the test.
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(5ms);
  }
}

TEST(FakeLlmBinary, ServesAScriptLogsAndStopsOnSigterm) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  auto script = dir.path() / "script.json";
  auto port_file = dir.path() / "port";
  auto log = dir.path() / "requests.jsonl";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the child opens it.
  std::ofstream(script) << R"({"rules": [{"match": {"last_user": "hello"}, "text": "Hi from the script"}],
                               "models": [{"id": "m", "context_length": 65536}]})";

  pid_t pid = spawn({"--script", script.string(), "--port-file", port_file.string(), "--log",
                     log.string(), "--steps", "1", "--tool", "read", "--args", R"({"path":"x"})",
                     "--text", "finished"},
                    dir.path() / "out", dir.path() / "err");
  ASSERT_GT(pid, 0);

  auto deadline = std::chrono::steady_clock::now() + 10s;
  // No port is passed, so the test learns it from this file, whose appearance also tells that the
  // server is up. On a time-out the assertion below prints the child's stderr.
  while (!std::filesystem::exists(port_file) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(std::filesystem::exists(port_file)) << platform::read_file(dir.path() / "err").value_or("");
  int port = std::stoi(platform::read_file(port_file).value_or(""));
  ASSERT_GT(port, 0);
  std::string base = "http://127.0.0.1:" + std::to_string(port);

  auto hello = curl_test::post(base + "/v1/chat/completions",
                               R"({"model": "m", "messages": [{"role": "user", "content": "hello"}]})");
  ASSERT_EQ(hello.code, CURLE_OK) << hello.error;
  EXPECT_EQ(json::parse(hello.body)["choices"][0]["message"]["content"], "Hi from the script");

  // "go" does not match the rule for "hello", so the defaults from the command line answer: no
  // tool result yet against `--steps 1` means a call of `read`, not the text "finished".
  auto tool = curl_test::post(base + "/v1/messages",
                              R"({"model": "m", "stream": true, "messages": [{"role": "user", "content": "go"}]})");
  ASSERT_EQ(tool.code, CURLE_OK) << tool.error;
  auto a = sse_test::assemble_anthropic(sse_test::split_sse(tool.body));
  ASSERT_EQ(a.calls.size(), 1u);
  EXPECT_EQ(a.calls.begin()->second.name, "read");
  EXPECT_EQ(a.calls.begin()->second.arguments, R"({"path":"x"})");

  auto models = curl_test::get(base + "/v1/models");
  EXPECT_EQ(json::parse(models.body)["data"][0]["context_length"], 65536);

  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  // Status 0 shows that SIGTERM was handled. Waiting for the exit also means that the output and
  // the log are complete when they are read below.
  EXPECT_EQ(wait_exit(pid), 0);
  EXPECT_EQ(platform::read_file(dir.path() / "out").value_or(""), "listening on 127.0.0.1:" + std::to_string(port) + "\n");

  std::ifstream in(log);
  std::vector<json> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
  ASSERT_EQ(lines.size(), 3u);
  // Rule 0 answered the first request; the second has a null rule because the defaults answered
  // it.
  EXPECT_EQ(lines[0]["rule"], 0);
  EXPECT_EQ(lines[1]["endpoint"], "messages");
  EXPECT_TRUE(lines[1]["rule"].is_null());
  EXPECT_EQ(lines[2]["path"], "/v1/models");
}

TEST(FakeLlmBinary, BadArgumentsAndScriptsExitWithAMessage) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  auto bad = dir.path() / "bad.json";
  // The misspelt member is deliberate: a script with an unknown name must be refused, not played
  // without it. The top level is a bare array of rules here, unlike the object in the test above.
  std::ofstream(bad) << R"([{"text": "x", "pices": 2}])";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {{"--script", bad.string()}, 2, "rules[0]: unknown member \"pices\""},
      {{"--script", (dir.path() / "missing.json").string()}, 2, "cannot open the script"},
      {{"--port", "99999"}, 2, "--port: not a port number"},
      {{"--steps"}, 2, "--steps needs a value"},
      {{"--colour", "red"}, 2, "unknown option --colour"},
  };
  for (const auto& c : cases) {
    pid_t pid = spawn(c.args, dir.path() / "out", dir.path() / "err");
    ASSERT_GT(pid, 0);
    // A program that wrongly accepted its arguments and went on serving would show up as -1, after
    // wait_exit() has killed it.
    EXPECT_EQ(wait_exit(pid), c.status) << c.args[0];
    std::string err = platform::read_file(dir.path() / "err").value_or("");
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    // rfind with position 0 tests for a prefix, so the message must open with the program's name.
    EXPECT_EQ(err.rfind("fake-llm: ", 0), 0u) << err;
  }
}

}  // namespace
}  // namespace tarnwick::fake_llm
