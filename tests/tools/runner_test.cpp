// The built-in runner against real processes, files and jobs: argument
// rules, routing and the exact result texts.
#include "tools/runner.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/proc.h"
#include "tools/jobs.h"
#include "tools/keepbest.h"
#include "tools/process.h"
#include "util/task.h"
#include "test_access.h"

namespace tarnwick::tools {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::StartsWith;

// The lambda runs during static initialization, before gtest starts a test, so every kill in this
// binary uses the 100 ms grace. The bool exists only to carry that call.
const bool g_fast_kill = [] {
  process::set_kill_grace(100ms);
  return true;
}();

// Gives each test its own working folder and abort flag, and run() hands both to the runner
// together with the rules. File effects can thus be checked under root_ without one test seeing
// another's files.
class Runner : public testing::Test {
 protected:
  void SetUp() override {
    // The pid keeps test processes that run side by side apart, and the counter keeps the tests of
    // one process apart.
    root_ = fs::temp_directory_path() / fmt::format("tarnwick-runner-{}-{}", ::getpid(), counter_++);
    fs::create_directories(root_);
    // The temp folder may sit behind a symbolic link. The `pwd` case compares the shell's output
    // with root_, so root_ must already be the resolved path.
    root_ = fs::canonical(root_);
  }
  void TearDown() override {
    // The job registry is reached through a free function and not through the fixture, so it has
    // to be reset explicitly. This comes before the removal because background jobs were started
    // with root_ as their folder.
    jobs::detail::reset_for_tests({});
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of TearDown.
    fs::remove_all(root_, ec);
  }
  // The success text, or "error: " and the failure's own message as the
  // dispatcher shows it for built-in tools.
  std::string run(std::string_view name, const json& args, const ToolRules& rules = {}) {
    auto r = run_builtin_tool(name, args, root_, abort_, rules);
    return r ? *r : "error: " + r.error().message();
  }

  // gtest builds a new Runner for each test, so the number has to be static to keep growing
  // between them.
  static inline int counter_ = 0;
  fs::path root_;
  util::AbortFlag abort_;
};

// Integers from zero up are clamped to 1..600, so 0 gives 1 and 601 gives 600. The largest 64-bit
// value must also end at 600 and not wrap to a negative number on the way. Anything else,
// including -5, 30.0 and the string "30", counts as absent and gives the default of 120.
TEST_F(Runner, TimeLimitArgument) {
  const std::pair<json, long> cases[] = {
      {json::object(), 120},
      {{{"timeout_secs", 30}}, 30},
      {{{"timeout_secs", 0}}, 1},
      {{{"timeout_secs", 600}}, 600},
      {{{"timeout_secs", 601}}, 600},
      {{{"timeout_secs", std::uint64_t{18446744073709551615ull}}}, 600},
      {{{"timeout_secs", "30"}}, 120},
      {{{"timeout_secs", -5}}, 120},
      {{{"timeout_secs", 30.0}}, 120},
      {{{"timeout_secs", nullptr}}, 120},
  };
  for (const auto& [args, secs] : cases) EXPECT_EQ(bash_time_limit(args).count(), secs) << args.dump();
}

// The abort is checked before the name is looked up: `run` is no built-in tool, yet it gets the
// abort text here and not the unknown-tool error. The one argument object suits several tools, so
// a bash or write that did run would leave `made` behind.
TEST_F(Runner, AbortedRunRunsNothingForAnyName) {
  abort_.abort();
  for (const char* name : {"bash", "read", "write", "webfetch", "run"})
    EXPECT_EQ(run(name, {{"command", "touch made"}, {"path", "made"}, {"content", "x"}}),
              "error: not run: the run was aborted")
        << name;
  EXPECT_FALSE(fs::exists(root_ / "made"));
}

// A non-zero exit code is still a success of the tool, with the code in the text. An empty stream
// gets no section, and the stderr section brings its own blank line even when there is no stdout
// before it.
TEST_F(Runner, ForegroundTexts) {
  const std::pair<json, std::string> cases[] = {
      {{{"command", "true"}}, "exit code: 0\n"},
      {{{"command", "echo hi; exit 3"}}, "exit code: 3\n--- stdout ---\nhi\n"},
      {{{"command", "echo oops >&2"}}, "exit code: 0\n\n--- stderr ---\noops\n"},
      {{{"command", "pwd"}}, "exit code: 0\n--- stdout ---\n" + root_.string() + "\n"},
      // A flag counts only as the JSON value true.
      {{{"command", "echo fg"}, {"background", "true"}}, "exit code: 0\n--- stdout ---\nfg\n"},
      // `job` with a `command` key runs the command, and a null command is missing.
      {{{"command", "echo cmd"}, {"job", "job1"}}, "exit code: 0\n--- stdout ---\ncmd\n"},
      {{{"command", nullptr}, {"job", "job1"}}, "error: missing string arg `command`"},
      {json::object(), "error: missing string arg `command`"},
      {json::array(), "error: missing string arg `command`"},
  };
  for (const auto& [args, want] : cases) EXPECT_EQ(run("bash", args), want) << args.dump();
}

// The text keeps the first 3,000 and the last 9,000 bytes, so 50,000,000 - 12,000 = 49,988,000
// bytes are reported as cut.
TEST_F(Runner, FiftyMegabytesAreCutWithExactMarkers) {
  const auto text = run("bash", {{"command", "head -c 50000000 /dev/zero | tr '\\0' a"}});
  const std::string want = "exit code: 0\n--- stdout ---\n" + std::string(3000, 'a') +
                           "\n… [49988000 bytes cut from the middle] …\n" + std::string(9000, 'a');
  EXPECT_EQ(text, want);
}

TEST_F(Runner, TimeOutAndAbortKillTheTree) {
  // The time limit is the smallest the argument allows.
  const auto t0 = std::chrono::steady_clock::now();
  // The shell writes its own pid into root_ before it sleeps, which lets the test ask about that
  // process afterwards. The message names the clamped limit of 1s, not the 0 that was passed.
  EXPECT_EQ(run("bash", {{"command", "echo $$ > pid; sleep 300"}, {"timeout_secs", 0}}),
            "error: command timed out after 1s (process tree killed)");
  // Far below the 300 s sleep, so only a kill can explain the return, yet wide enough for a slow
  // machine.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
  std::ifstream in(root_ / "pid");
  // A missing or empty file leaves no positive pid here, and the assertion below then stops the
  // test before the process is looked up.
  pid_t shell = 0;
  in >> shell;
  ASSERT_GT(shell, 0);
  EXPECT_FALSE(platform::proc::is_alive(shell));

  // The thread works on a copy of the flag, and copies share their state, so setting it ends the
  // run that was given abort_. The 200 ms let the command start first. Without the abort it would
  // run into the default limit of 120 s.
  std::thread aborter([a = abort_]() mutable {
    std::this_thread::sleep_for(200ms);
    a.abort();
  });
  EXPECT_EQ(run("bash", {{"command", "sleep 300"}}), "error: command aborted (process tree killed)");
  aborter.join();
}

// The shell exits at once while its `sleep` lives on with the inherited output pipes. The call
// must return all the same and put the note between the exit code and the output.
TEST_F(Runner, ServerLeftRunningByACommandGetsTheNote) {
  const auto text = run("bash", {{"command", "sleep 300 & echo $!"}});
  std::smatch m;
  // The whole text has to match, and the one group captures the server's pid. This is an ASSERT
  // because the pid is used below to kill the server, which would otherwise outlive the test.
  ASSERT_TRUE(std::regex_match(text, m,
                               std::regex("exit code: 0\n\\(something it started in the background still runs; its "
                                          "later output is not shown\\. Start servers with bash background:true to "
                                          "read their output\\.\\)\n--- stdout ---\n([0-9]+)\n")))
      << text;
  ::kill(static_cast<pid_t>(std::stol(m[1])), SIGKILL);
}

// Follows one job through start, reads, stop and a read after its end. The long sleep keeps it
// alive for every "still running" text before the stop.
TEST_F(Runner, BackgroundJobStartReadStop) {
  const std::string command = "echo ready; sleep 300";
  const auto started = run("bash", {{"command", command}, {"background", true}, {"timeout_secs", 1}});
  std::smatch m;
  ASSERT_TRUE(std::regex_match(started, m, std::regex("started (job[0-9]+) in the background: .*"))) << started;
  // The id is taken from the reply and not assumed, then put back into the full expected text.
  const std::string id = m[1];
  EXPECT_EQ(started, fmt::format("started {0} in the background: `{1}`. Read its output with bash {{\"job\": \"{0}\"}}; "
                                 "stop it with bash {{\"job\": \"{0}\", \"stop\": true}}.",
                                 id, command));
  // A read can come before the shell has printed anything, and this is the reply it gets then.
  const std::string nothing = fmt::format("{} `{}` — still running\n(no new output)", id, command);
  std::string first = nothing;
  // Polls for at most 1500 × 10 ms = 15 s. Reading consumes output, so the loop must stop at the
  // first reply that differs and keep it: the next read no longer contains `ready`.
  for (int i = 0; i < 1500 && first == nothing; ++i) {
    std::this_thread::sleep_for(10ms);
    first = run("bash", {{"job", id}});
  }
  EXPECT_EQ(first, fmt::format("{} `{}` — still running\nready\n", id, command));
  EXPECT_EQ(run("bash", {{"job", id}}), fmt::format("{} `{}` — still running\n(no new output)", id, command));
  // A second stop is no error, and the ended job can still be read. Its exit code is left open in
  // the check below.
  EXPECT_EQ(run("bash", {{"job", id}, {"stop", true}}), "stopped " + id);
  EXPECT_EQ(run("bash", {{"job", id}, {"stop", true}}), id + " had already ended");
  EXPECT_THAT(run("bash", {{"job", id}}), StartsWith(fmt::format("{} `{}` — exited with code ", id, command)));

  // Both calls reject an unknown id, but only the read adds the hint about what ids look like.
  EXPECT_EQ(run("bash", {{"job", "nope"}}), "error: no background job `nope` (ids look like job1)");
  EXPECT_EQ(run("bash", {{"job", "nope"}, {"stop", true}}), "error: no background job `nope`");
  EXPECT_EQ(run("bash", {{"background", true}}), "error: missing string arg `command`");
}

TEST_F(Runner, FileToolsRunOnThePoolInsideTheKeepBestScope) {
  // The records are opened before the writes and taken after the scope has ended. Both calls use
  // the same folder and scope name as the writes.
  keepbest::open_records(root_, "ses_a");
  {
    // The scope name travels in the task context and not in the tool's arguments. A copy of the
    // current context is changed and installed until the end of this block, so the read further
    // down runs outside the scope.
    util::TaskContext ctx = util::current_context();
    ctx.keep_best_scope = "ses_a";
    util::ContextScope scope(ctx);
    EXPECT_EQ(run("write", {{"path", "notes.txt"}, {"content", "one\n"}}), "created notes.txt (4 bytes)");
    EXPECT_EQ(run("write", {{"path", "notes.txt"}, {"content", "two\n"}}),
              "wrote notes.txt (4 bytes, +0 bytes vs previous)");
  }
  const auto records = keepbest::take_records(root_, "ses_a");
  ASSERT_TRUE(records);
  ASSERT_EQ(records->files.size(), 1u);
  // The first write of the scope wins: the file did not exist before it.
  EXPECT_FALSE(records->files.begin()->second.existed);

  // The line number is padded to six columns and followed by a tab, and the last newline is
  // dropped.
  EXPECT_EQ(run("read", {{"path", "notes.txt"}}), "     1\ttwo");
  EXPECT_EQ(run("nosuch", json::object()), "error: unknown tool: nosuch");
  EXPECT_EQ(run("run", json::object()), "error: unknown tool: run");
}

TEST_F(Runner, PathRulesReachTheFileTools) {
  fs::create_directories(root_ / "secret");
  std::ofstream(root_ / "secret" / "key.txt") << "token\n";
  std::ofstream(root_ / "open.txt") << "token\n";
  // The pattern is relative to the root. A denied file is left out of the grep result without an
  // error, and the second grep, without rules, proves that the file would have matched.
  const ToolRules deny = {{"secret/**", PermAction::deny}};
  EXPECT_EQ(run("grep", {{"pattern", "token"}}, deny), "open.txt:1:token");
  EXPECT_THAT(run("grep", {{"pattern", "token"}}), HasSubstr("secret/key.txt:1:token"));
}

}  // namespace
}  // namespace tarnwick::tools
