// The built program, run as a child process: exact output bytes, exit
// statuses and crash-log records.
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <regex>

#include <fmt/format.h>

#include "core/config_test_support.h"

namespace tarnwick {
namespace {

using cfgtest::TempDir;

struct Outcome {
  int status = -1;  // exit status, or -signal
  std::string out, err;
};

// Runs the program with exactly `env` as its environment.
Outcome run_program(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  const std::string binary = TARNWICK_BINARY_DIR "/tarnwick";
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) return {};
  std::vector<char*> argv{const_cast<char*>(binary.c_str())};
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    ::execve(binary.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  Outcome o;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_fds = 2;
  while (open_fds > 0) {
    if (::poll(fds, 2, 60'000) <= 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      } else {
        (i == 0 ? o.out : o.err).append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  o.status = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
  return o;
}

class Program : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(TARNWICK_BINARY_DIR "/tarnwick"))
        << "build the tarnwick target before these tests";
  }
  std::vector<std::string> env() const {
    return {"HOME=" + (tmp / "home").string(), "XDG_CONFIG_HOME=" + (tmp / "cfg").string(),
            "XDG_DATA_HOME=" + (tmp / "data").string(), "PATH=/usr/bin:/bin"};
  }
  std::filesystem::path crash_log() const { return tmp / "data" / "tarnwick" / "crash.log"; }
  TempDir tmp;
};

TEST_F(Program, VersionAndHelpPrintExactBytes) {
  auto v = run_program({"--version"}, env());
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out, "tarnwick 0.2.5\n");
  EXPECT_EQ(v.err, "");
  auto h = run_program({"--help"}, env());
  EXPECT_EQ(h.status, 0);
  EXPECT_EQ(h.out, cfgtest::read_file(TARNWICK_FIXTURES_DIR "/help.txt"));
  EXPECT_FALSE(std::filesystem::exists(crash_log()));
}

TEST_F(Program, UsageErrorsExitTwoWithoutACrashRecord) {
  auto p = run_program({"--port", "70000"}, env());
  EXPECT_EQ(p.status, 2);
  EXPECT_EQ(p.out, "");
  EXPECT_EQ(p.err, "invalid value for --port: 70000\nRun `tarnwick --help` for the list of options.\n");
  auto u = run_program({"\xff\xfe"}, env());
  EXPECT_EQ(u.status, 2);
  EXPECT_EQ(u.err, "argument 1 is not valid UTF-8: \xef\xbf\xbd\xef\xbf\xbd\nRun `tarnwick --help` for the list of "
                   "options.\n");
  EXPECT_FALSE(std::filesystem::exists(crash_log()));
}

TEST_F(Program, ABrokenConfigIsFatalWithACrashRecord) {
  const auto cfg = tmp / "cfg" / "tarnwick" / "config.toml";
  cfgtest::write_file(cfg, "[provider]\nmax_tokens = \"lots\"\n");
  auto r = run_program({"hello"}, env());
  EXPECT_EQ(r.status, 1);
  const std::string cause = fmt::format(
      "parsing {}: invalid type: string \"lots\", expected u32 for key `provider.max_tokens` at line 2 column 14",
      cfg.string());
  EXPECT_EQ(r.err, fmt::format("Error: parsing {}\n\nCaused by:\n    invalid type: string \"lots\", expected u32 for "
                               "key `provider.max_tokens` at line 2 column 14\n",
                               cfg.string()));
  const std::string log = cfgtest::read_file(crash_log());
  EXPECT_TRUE(std::regex_match(log, std::regex(R"(\[\d+\] fatal: )" + std::regex_replace(cause, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") + "\n")))
      << log;
  struct stat st {};
  ASSERT_EQ(::stat(crash_log().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Program, UnknownKeysOnlyWarn) {
  cfgtest::write_file(tmp / "cfg" / "tarnwick" / "config.toml", "[provider]\nmodle = \"x\"\n");
  auto r = run_program({"--headless", "hi"}, env());
  // The load succeeds; the start-up body then stops at the missing provider.
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("unknown key `provider.modle` (ignored)\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Error: no provider configured"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace tarnwick
