// Every exit path of a program ends the process trees it started: a child
// copy of this test binary starts trees, then exits by one path; the parent
// then checks in /proc that nothing of those trees survived.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/fs.h"
#include "platform/proc.h"
#include "platform/process.h"
#include "platform/signals.h"

namespace tarnwick::platform {
namespace {

using namespace std::chrono_literals;

constexpr const char* kModeVar = "TARNWICK_EXIT_HARNESS_MODE";
constexpr const char* kFileVar = "TARNWICK_EXIT_HARNESS_FILE";  // a file registered with remove_at_exit

void write_text(const char* text) {
  ssize_t n = ::write(1, text, std::strlen(text));
  (void)n;
}

// Async-signal-safe: "hook <signo>\n".
void harness_hook(int signo) {
  char buf[32] = "hook ";
  int i = 5;
  if (signo >= 10) buf[i++] = static_cast<char>('0' + signo / 10);
  buf[i++] = static_cast<char>('0' + signo % 10);
  buf[i++] = '\n';
  ssize_t n = ::write(1, buf, static_cast<std::size_t>(i));
  (void)n;
}

void harness_flush() { write_text("flushed\n"); }

std::string read_line(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

// The child side: runs only when the parent test sets the mode.
TEST(ExitHarness, Run) {
  const char* mode_env = std::getenv(kModeVar);
  if (mode_env == nullptr) GTEST_SKIP() << "runs as a child of the exit-path tests";
  const std::string mode = mode_env;
  struct rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);

  install_fatal_handlers();
  add_fatal_hook(harness_hook);
  add_exit_flusher(harness_flush);
  if (const char* file = std::getenv(kFileVar)) {
    ASSERT_GE(remove_at_exit(file), 0);
  }

  // Two trees: one whose shell has already exited (its server lives on in
  // the group), one with a member in a session of its own.
  std::vector<pid_t> pids;
  std::vector<Child> children;
  for (const char* script : {"sleep 300 >/dev/null 2>&1 & echo $!",
                             "setsid sleep 300 & echo $!; sleep 300 & echo $!; wait"}) {
    SpawnOptions o;
    o.program = "sh";
    o.args = {"-c", script};
    auto c = spawn(o);
    ASSERT_TRUE(c) << c.error().one_line();
    pids.push_back(c->pid());
    children.push_back(std::move(*c));
  }
  pids.push_back(std::stoi(read_line(children[0].stdout_fd())));
  pids.push_back(std::stoi(read_line(children[1].stdout_fd())));
  pids.push_back(std::stoi(read_line(children[1].stdout_fd())));
  ASSERT_TRUE(children[0].wait());  // the first shell is done

  std::ostringstream line;
  line << "tree";
  for (pid_t p : pids) line << ' ' << p;
  line << '\n';
  write_text(line.str().c_str());

  if (mode == "return") return;
  if (mode == "exit") std::exit(3);
  if (mode == "exit_process") exit_process(4);
  if (mode == "sigterm") ::raise(SIGTERM);
  if (mode == "segv") {
    volatile int* nowhere = nullptr;
    *nowhere = 1;
  }
  if (mode == "abort") std::abort();
  if (mode == "terminate") std::terminate();
  // The signal paths end the process from another thread.
  std::this_thread::sleep_for(60s);
  FAIL() << "still alive after " << mode;
}

TEST(ScopedFileRemoval, RemovesItsFileOnceWhenTheLastOwnerEnds) {
  const auto dir = std::filesystem::temp_directory_path() / ("tarnwick-removal-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto file = dir / "instance";
  ASSERT_TRUE(write_file_atomic(file, "x"));
  {
    ScopedFileRemoval outer;
    {
      ScopedFileRemoval inner(file.string());
      outer = std::move(inner);
    }
    EXPECT_TRUE(std::filesystem::exists(file)) << "a moved-from owner removed the file";
  }
  EXPECT_FALSE(std::filesystem::exists(file));
  // Its slot is free again: the table never fills with ended owners.
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(write_file_atomic(file, "x"));
    const int slot = remove_at_exit(file.c_str());
    EXPECT_GE(slot, 0) << "round " << i;
    keep_at_exit(slot);
  }
  std::filesystem::remove_all(dir);
}

struct Exit {
  std::string mode;
  int code;                // expected exit code, when signal is 0
  int signal;              // expected terminating signal
  const char* hook;        // expected hook line, or null
  bool flushed;            // expected flusher line
};

void PrintTo(const Exit& e, std::ostream* os) { *os << e.mode; }

class ExitPaths : public testing::TestWithParam<Exit> {};

TEST_P(ExitPaths, LeaveNoTreeBehind) {
  const Exit& e = GetParam();
  SpawnOptions o;
  o.program = "/proc/self/exe";
  char exe[4096];
  ssize_t len = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(len, 0);
  o.program = std::string(exe, static_cast<std::size_t>(len));
  o.args = {"--gtest_filter=ExitHarness.Run"};
  const auto instance_file =
      std::filesystem::temp_directory_path() / ("tarnwick-exit-file-" + std::to_string(::getpid()) + "-" + e.mode);
  ASSERT_TRUE(write_file_atomic(instance_file, "x"));
  o.env_set = {{kModeVar, e.mode}, {kFileVar, instance_file.string()}};
  o.err = StdioMode::null;
  auto run = std::async(std::launch::async, [o] { return run_to_end(o); });
  ASSERT_EQ(run.wait_for(60s), std::future_status::ready) << "the harness did not exit";
  auto r = run.get();
  ASSERT_TRUE(r) << r.error().one_line();

  std::vector<pid_t> tree;
  std::istringstream lines(r->out);
  std::string l;
  bool saw_hook = false, saw_flush = false;
  while (std::getline(lines, l)) {
    if (l.rfind("tree ", 0) == 0) {
      std::istringstream nums(l.substr(5));
      pid_t p;
      while (nums >> p) tree.push_back(p);
    }
    if (e.hook != nullptr && l == e.hook) saw_hook = true;
    if (l == "flushed") saw_flush = true;
  }
  ASSERT_EQ(tree.size(), 5u) << r->out;

  EXPECT_EQ(r->status.signal, e.signal) << r->out;
  if (e.signal == 0) {
    EXPECT_EQ(r->status.code, e.code) << r->out;
  }
  if (e.hook != nullptr) {
    EXPECT_TRUE(saw_hook) << r->out;
  }
  EXPECT_EQ(saw_flush, e.flushed) << r->out;
  EXPECT_FALSE(std::filesystem::exists(instance_file)) << "the file registered for removal survived " << e.mode;
  std::filesystem::remove(instance_file);

  // Zombies count as gone: the harness's orphans come to us and wait for
  // our reaper.
  // A KILL takes effect a moment after it is sent; on a loaded machine give
  // it that moment.
  for (pid_t p : tree) {
    auto until = std::chrono::steady_clock::now() + 5s;
    while (proc::is_alive(p) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(proc::is_alive(p)) << "pid " << p << " survived " << e.mode;
    if (proc::is_alive(p)) ::kill(p, SIGKILL);  // do not leave it behind
  }
}

INSTANTIATE_TEST_SUITE_P(
    Every, ExitPaths,
    testing::Values(Exit{"return", 0, 0, nullptr, true}, Exit{"exit", 3, 0, nullptr, true},
                    Exit{"exit_process", 4, 0, nullptr, true},
                    Exit{"sigterm", 0, SIGTERM, "hook 15", true},
                    Exit{"segv", 0, SIGSEGV, "hook 11", false},
                    Exit{"abort", 0, SIGABRT, "hook 6", false},
                    Exit{"terminate", 0, SIGABRT, "hook 0", false}),
    [](const testing::TestParamInfo<Exit>& info) { return info.param.mode; });

}  // namespace
}  // namespace tarnwick::platform
