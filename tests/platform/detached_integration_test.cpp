// A program started for the user outlives the program that started it: a
// child copy of this test binary starts a detached `sleep` and a detached
// launcher that leaves a `sleep` behind and exits, then leaves through
// `exit_process`, whose sweep ends every tree of its own; both sleeps must
// still run. A tracked tree started beside them still ends.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "platform/proc.h"
#include "platform/process.h"
#include "platform/signals.h"

namespace tarnwick::platform {
namespace {

using namespace std::chrono_literals;

constexpr const char* kDirVar = "TARNWICK_DETACHED_HARNESS_DIR";

// Waits for a file that a shell writes, and reads the pid in it.
pid_t read_pid_file(const std::filesystem::path& file) {
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < until) {
    std::ifstream in(file);
    pid_t pid = 0;
    if (in >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(10ms);
  }
  return 0;
}

void write_line(const std::string& line) {
  ssize_t n = ::write(1, line.data(), line.size());
  (void)n;
}

// The child side: runs only when the parent test names its folder.
TEST(DetachedHarness, Run) {
  const char* dir_env = std::getenv(kDirVar);
  if (dir_env == nullptr) GTEST_SKIP() << "runs as a child of the detached-start test";
  const std::filesystem::path dir = dir_env;
  install_fatal_handlers();

  SpawnOptions sleeper;
  sleeper.program = "sleep";
  sleeper.args = {"300"};
  auto direct = start_detached(sleeper);
  ASSERT_TRUE(direct) << direct.error().one_line();

  // A launcher that starts its program in the background and exits at once,
  // as a browser opener does: its orphan comes to this process.
  SpawnOptions launcher;
  launcher.program = "sh";
  launcher.args = {"-c", "sleep 300 & echo $! > \"$1\".tmp && mv \"$1\".tmp \"$1\"", "sh",
                   (dir / "orphan").string()};
  ASSERT_TRUE(start_detached(launcher));
  const pid_t orphan = read_pid_file(dir / "orphan");
  ASSERT_GT(orphan, 0);

  SpawnOptions tracked;
  tracked.program = "sh";
  tracked.args = {"-c", "sleep 300 & echo $!; wait"};
  auto owned = spawn(tracked);
  ASSERT_TRUE(owned) << owned.error().one_line();
  std::string line;
  char c;
  while (::read(owned->stdout_fd(), &c, 1) == 1 && c != '\n') line += c;

  std::ostringstream out;
  out << "kept " << *direct << ' ' << orphan << "\nswept " << owned->pid() << ' ' << line << '\n';
  write_line(out.str());
  exit_process(0);
}

TEST(StartDetached, OutlivesTheExitSweep) {
  const auto dir = std::filesystem::temp_directory_path() / ("tarnwick-detached-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  char exe[4096];
  ssize_t len = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(len, 0);
  SpawnOptions o;
  o.program = std::string(exe, static_cast<std::size_t>(len));
  o.args = {"--gtest_filter=DetachedHarness.Run"};
  o.env_set = {{kDirVar, dir.string()}};
  o.err = StdioMode::null;
  auto run = std::async(std::launch::async, [o] { return run_to_end(o); });
  ASSERT_EQ(run.wait_for(60s), std::future_status::ready) << "the harness did not exit";
  auto r = run.get();
  ASSERT_TRUE(r) << r.error().one_line();
  EXPECT_EQ(r->status.code, 0) << r->out;

  std::vector<pid_t> kept, swept;
  std::istringstream lines(r->out);
  std::string l;
  while (std::getline(lines, l)) {
    std::istringstream nums(l.substr(l.find(' ') + 1));
    pid_t p;
    auto& into = l.rfind("kept ", 0) == 0 ? kept : swept;
    if (l.rfind("kept ", 0) != 0 && l.rfind("swept ", 0) != 0) continue;
    while (nums >> p) into.push_back(p);
  }
  ASSERT_EQ(kept.size(), 2u) << r->out;
  ASSERT_EQ(swept.size(), 2u) << r->out;

  for (pid_t p : swept) {
    auto until = std::chrono::steady_clock::now() + 5s;
    while (proc::is_alive(p) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(proc::is_alive(p)) << "tracked pid " << p << " survived the sweep";
  }
  for (pid_t p : kept) {
    EXPECT_TRUE(proc::is_alive(p)) << "detached pid " << p << " was ended with the program";
    ::kill(p, SIGKILL);
  }
  for (pid_t p : swept) ::kill(p, SIGKILL);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tarnwick::platform
