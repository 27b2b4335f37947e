// Shell choice, foreground commands and their process trees.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/proc.h"
#include "tools/process.h"
#include "tools/shell.h"
#include "util/abort.h"
#include "temp_dir.h"

namespace tarnwick::tools::shell {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::HasSubstr;

// Set before any thread starts: the secrets every child must not see.
const bool g_env_ready = [] {
  ::setenv("TARNWICK_API_KEY", "sk-test-secret", 1);
  ::setenv("TARNWICK_API_TOKEN", "token-test-secret", 1);
  // One setting serves all tests here; the timeout and abort tests allow less than 3 s for the
  // wait and the kill together.
  process::set_kill_grace(100ms);
  return true;
}();

using testsupport::TempDir;

// Makes a file that passes for a shell in a lookup; the tests compare its path and do not run it.
// The stream is a temporary, so the file is written and closed before its permissions change.
void make_exe(const fs::path& p) {
  std::ofstream(p) << "#!/bin/sh\n";
  fs::permissions(p, fs::perms::owner_all);
}

// Reads numbers separated by white space and stops at the first thing that is not one. Empty text
// gives an empty list.
std::vector<pid_t> pids_in(const std::string& text) {
  std::vector<pid_t> out;
  std::istringstream in(text);
  pid_t p;
  while (in >> p) out.push_back(p);
  return out;
}

// An empty list also gives true, so callers check the number of pids as well.
bool all_gone(const std::vector<pid_t>& pids) {
  for (pid_t p : pids)
    if (platform::proc::is_alive(p)) return false;
  return true;
}

TEST(ChooseShell, Order) {
  TempDir with_bash, with_zsh, empty;
  make_exe(with_bash.path() / "bash");
  make_exe(with_zsh.path() / "zsh");
  // zsh's folder comes first, so a result of bash shows that bash is preferred by name and not
  // because it was met first on PATH.
  const std::string path = with_zsh.path().string() + ":" + with_bash.path().string();
  const fs::path bash = with_bash.path() / "bash";
  const fs::path zsh = with_zsh.path() / "zsh";
  struct Case {
    const char* name;
    const char* env;
    std::string path;
    fs::path want;
  } cases[] = {
      {"unset: bash on PATH", nullptr, path, bash},
      {"a bare name is looked up on PATH", "  zsh\t", path, zsh},
      {"a path is used as it is", nullptr, path, bash},
      {"a missing path is skipped", "/no/such/shell", path, bash},
      {"cmd means no preference here", "CMD", path, bash},
      {"blank is no preference", "   ", path, bash},
      {"nothing on PATH: /bin/sh", nullptr, empty.path().string(), "/bin/sh"},
  };
  for (const auto& c : cases) EXPECT_EQ(choose_shell(c.env, c.path), c.want) << c.name;
  // A path given as the preference is known only once the temp folder exists, so it is checked
  // apart from the table. PATH is empty here, which shows that no lookup is needed.
  const std::string direct = zsh.string();
  EXPECT_EQ(choose_shell(direct.c_str(), ""), zsh);
  EXPECT_FALSE(shell_is_cmd());
}

// The command stays one argument after `-c`, with its spaces and quotes untouched, so only the
// shell interprets it. The program is compared with find_shell() because the choice depends on the
// machine.
TEST(ShellCommand, IsTheShellWithDashC) {
  auto cmd = shell_command("echo 'a b'");
  EXPECT_EQ(cmd.program, find_shell().string());
  EXPECT_THAT(cmd.args, testing::ElementsAre("-c", "echo 'a b'"));
}

// A number, a null and a missing key give the same error, so a caller cannot tell them apart.
// Arguments that are not an object give an error too and do not throw.
TEST(ArgString, OnlyJsonStringsCount) {
  auto args = json::parse(R"({"command":"ls","n":3,"nul":null})");
  EXPECT_EQ(*arg_string(args, "command"), "ls");
  for (const char* name : {"n", "nul", "missing"}) {
    auto r = arg_string(args, name);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().one_line(), fmt::format("missing string arg `{}`", name));
  }
  EXPECT_FALSE(arg_string(json::array(), "command"));
}

// Runs a command and turns the outcome into text. TRY returns early when the shell could not be
// spawned, so that error reaches the caller unchanged. The limit is passed twice, first to enforce
// it and then to word a timeout. The null pointer means that no abort flag is watched.
Result<std::string> foreground(const std::string& command, const fs::path& cwd = fs::temp_directory_path()) {
  auto run = TRY(run_command(command, cwd, 30s, nullptr));
  return foreground_text(run, 30s);
}

// `$$` is the shell's own pid, so the fourth command kills the shell itself, and signal 9 becomes
// 128 + 9 = 137. In the last one the octal escape makes the byte 0xFF, which is not valid UTF-8
// and is shown as U+FFFD, three bytes long. No newline is added after output that lacks one.
TEST(Foreground, Texts) {
  struct Case {
    const char* command;
    std::string want;
  } cases[] = {
      {"echo hi; echo err >&2; exit 3", "exit code: 3\n--- stdout ---\nhi\n\n--- stderr ---\nerr\n"},
      {"true", "exit code: 0\n"},
      {"echo only-err >&2", "exit code: 0\n\n--- stderr ---\nonly-err\n"},
      // Killed by a signal: shown as a shell shows it.
      {"kill -KILL $$", "exit code: 137\n"},
      {"printf 'bad \\377 byte'", "exit code: 0\n--- stdout ---\nbad \xEF\xBF\xBD byte"},
  };
  for (const auto& c : cases) {
    auto r = foreground(c.command);
    ASSERT_TRUE(r) << c.command << ": " << r.error().one_line();
    EXPECT_EQ(*r, c.want) << c.command;
  }
}

// The spawn succeeds because the shell itself exists; it is the shell that reports 127. Its
// message differs from shell to shell, so only the common words are checked.
TEST(Foreground, MissingCommandIsRecognisable) {
  auto r = foreground("no-such-command-for-tarnwick-tests");
  ASSERT_TRUE(r);
  EXPECT_THAT(*r, testing::StartsWith("exit code: 127\n"));
  EXPECT_THAT(*r, HasSubstr("not found"));
}

// Both values set at the top contain "secret", so that one search covers the values even under
// another name. The PATH check proves that the environment was filtered and not emptied.
TEST(Foreground, ChildSeesNoSecretsButTheRestOfTheEnvironment) {
  auto r = foreground("env");
  ASSERT_TRUE(r);
  EXPECT_THAT(*r, testing::Not(HasSubstr("TARNWICK_API_KEY")));
  EXPECT_THAT(*r, testing::Not(HasSubstr("TARNWICK_API_TOKEN")));
  EXPECT_THAT(*r, testing::Not(HasSubstr("secret")));
  EXPECT_THAT(*r, HasSubstr("\nPATH="));
}

TEST(Foreground, RunsInTheGivenFolder) {
  TempDir dir;
  auto r = foreground("pwd", dir.path());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "exit code: 0\n--- stdout ---\n" + fs::canonical(dir.path()).string() + "\n");
}

TEST(Foreground, TwoHundredThousandBytesAreCutWithExactCounts) {
  TempDir dir;
  // Three single bytes ahead of four-byte characters make both cut points fall inside a character.
  // The head could hold 3,000 bytes but ends at 3 + 749 × 4 = 2,999.
  std::string text = "xxx";
  while (text.size() < 200000) text += "😀";
  // The loop ends at 200,003 bytes, so this leaves one stray byte of the last character at the
  // end.
  text.resize(200000);
  std::ofstream(dir.path() / "out.txt", std::ios::binary) << text;
  auto r = foreground("cat out.txt", dir.path());
  ASSERT_TRUE(r);
  std::string head = "exit code: 0\n--- stdout ---\nxxx";
  for (int i = 0; i < 749; ++i) head += "😀";
  // The last 9,000 bytes would start at 191,000, inside a character, so the tail moves on to
  // 191,003. The cut is then 191,003 - 2,999 = 188,004 bytes.
  head += "\n… [188004 bytes cut from the middle] …\n";
  ASSERT_EQ(r->substr(0, head.size()), head);
  // The tail has 8,997 raw bytes: 2,249 whole characters and the stray byte. That byte becomes the
  // three-byte U+FFFD, so 8,996 + 3 = 8,999.
  EXPECT_EQ(r->size() - head.size(), 8999u);
}

// The shell's exit ends the run as completed although the server still holds the output pipes, so
// the call returns well before its 30 s limit.
TEST(Foreground, ServerStartedInTheBackgroundOutlivesTheShellUntilItsTreeIsKilled) {
  auto t0 = std::chrono::steady_clock::now();
  auto run = run_command("sleep 300 & echo $!", fs::temp_directory_path(), 30s, nullptr);
  ASSERT_TRUE(run);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  ASSERT_EQ(run->end, StreamsEnd::completed);
  EXPECT_TRUE(run->background_still_runs);
  auto text = foreground_text(*run, 30s);
  ASSERT_TRUE(text);
  EXPECT_THAT(*text, HasSubstr("(something it started in the background still runs;"));
  auto server = pids_in(run->out.head());
  ASSERT_EQ(server.size(), 1u);
  EXPECT_TRUE(platform::proc::is_alive(server[0]));
  // The shell has gone; its group is still recorded and ends with its tree.
  process::kill_tree(run->pid);
  EXPECT_TRUE(all_gone(server));
}

// Both ways of ending a run must reach three known processes: a plain background child, a child
// that `setsid` moved to a session of its own, and the shell. Killing the shell's process group
// alone would miss the second.
TEST(Foreground, TimeoutAndAbortEndTheWholeTreePromptly) {
  for (bool by_abort : {false, true}) {
    SCOPED_TRACE(by_abort ? "abort" : "timeout");
    util::AbortFlag abort;
    std::thread aborter;
    // Only the abort round starts the thread. It is joined before the first ASSERT, because an
    // early return with a joinable std::thread would terminate the program.
    if (by_abort)
      aborter = std::thread([abort]() mutable {
        std::this_thread::sleep_for(300ms);
        abort.abort();
      });
    auto t0 = std::chrono::steady_clock::now();
    // In the abort round the limit is 60 s, so only the flag can end the run within the 3 s
    // checked below. In the timeout round the flag is passed as well but stays unset.
    auto run = run_command("sleep 300 & echo $!; setsid sleep 300 & echo $!; sleep 300",
                           fs::temp_directory_path(), by_abort ? 60s : 300ms, &abort);
    auto took = std::chrono::steady_clock::now() - t0;
    if (aborter.joinable()) aborter.join();
    ASSERT_TRUE(run);
    EXPECT_LT(took, 3s);
    EXPECT_EQ(run->end, by_abort ? StreamsEnd::aborted : StreamsEnd::timed_out);
    auto pids = pids_in(run->out.head());
    pids.push_back(run->pid);
    EXPECT_EQ(pids.size(), 3u);
    EXPECT_TRUE(all_gone(pids));
    // The 1s given here only appears in the message; the limit that was enforced was 300 ms.
    auto text = foreground_text(*run, 1s);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().one_line(), by_abort ? "command aborted (process tree killed)"
                                                : "command timed out after 1s (process tree killed)");
  }
}

// A flag that is already set still gives a run result with the aborted end and a pid, not an
// error, and nothing may be left alive under that pid.
TEST(Foreground, AnAbortSetBeforehandEndsAtOnce) {
  util::AbortFlag abort;
  abort.abort();
  auto t0 = std::chrono::steady_clock::now();
  auto run = run_command("sleep 300", fs::temp_directory_path(), 60s, &abort);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->end, StreamsEnd::aborted);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_FALSE(platform::proc::is_alive(run->pid));
}

// A working folder that does not exist makes the spawn itself fail, which is an error and not an
// exit code. Only the prefix is compared, since the rest depends on the cause.
TEST(Foreground, SpawnFailureHasTheContext) {
  auto run = run_command("true", "/no/such/folder/for/tarnwick", 1s, nullptr);
  ASSERT_FALSE(run);
  EXPECT_THAT(run.error().one_line(), testing::StartsWith("spawning shell: "));
}

}  // namespace
}  // namespace tarnwick::tools::shell
