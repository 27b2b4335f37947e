// Runs the built `tarnwick` program as a child process and collects what it
// wrote, for the end-to-end tests of the entry and the start-up body: to its
// end (`run_program`) or in the background (`RunningProgram`), with no
// standard input or with a pipe the test writes to (`Stdin::pipe`).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::testsupport {

struct Outcome {
  int status = -1;  // exit status, or -signal
  std::string out, err;
};

// The environment an end-to-end test runs the program with: home, config,
// data and runtime folders under `tmp`, no system git configuration, a plain
// PATH, fake-llm at `base_url` (its "/v1" added) and the API token "tok".
// Each of `extra` ("NAME=value") replaces the default of the same name; a
// bare "NAME=" entry of `drop` removes it.
inline std::vector<std::string> program_env(const std::filesystem::path& tmp, const std::string& base_url,
                                            const std::vector<std::string>& extra = {},
                                            const std::vector<std::string>& drop = {}) {
  std::vector<std::string> env = {"HOME=" + (tmp / "home").string(),
                                  "XDG_CONFIG_HOME=" + (tmp / "cfg").string(),
                                  "XDG_DATA_HOME=" + (tmp / "data").string(),
                                  "XDG_RUNTIME_DIR=" + tmp.string(),
                                  "GIT_CONFIG_NOSYSTEM=1",
                                  "PATH=/usr/bin:/bin",
                                  "TARNWICK_BASE_URL=" + base_url + "/v1",
                                  "TARNWICK_MODEL=fake-model",
                                  "TARNWICK_API_TOKEN=tok"};
  auto remove = [&env](const std::string& entry) {
    const auto name = entry.substr(0, entry.find('=') + 1);
    std::erase_if(env, [&name](const std::string& e) { return e.rfind(name, 0) == 0; });
  };
  for (const auto& d : drop) remove(d);
  for (const auto& e : extra) {
    remove(e);
    env.push_back(e);
  }
  return env;
}

// What the program's standard input is.
enum class Stdin { null, pipe };

// The program running in the background: standard output and standard
// error are read as they come, so a test can wait for a start line, act
// while the program runs, and then collect the rest and the status.
class RunningProgram {
 public:
  // `binary` is the built program unless a test runs another one (a copy of
  // the launcher beside a stand-in program, say).
  RunningProgram(const std::vector<std::string>& args, const std::vector<std::string>& env,
                 const std::filesystem::path& cwd = {}, Stdin stdin_mode = Stdin::null,
                 const std::string& binary = TARNWICK_BINARY_DIR "/tarnwick") {
    int out_pipe[2], err_pipe[2], in_pipe[2] = {-1, -1};
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return;
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
      ::close(out_pipe[0]);
      ::close(out_pipe[1]);
      return;
    }
    if (stdin_mode == Stdin::pipe && ::pipe2(in_pipe, O_CLOEXEC) != 0) {
      for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) ::close(fd);
      return;
    }
    std::vector<char*> argv{const_cast<char*>(binary.c_str())};
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      if (in_pipe[0] >= 0) {
        ::dup2(in_pipe[0], 0);
      } else {
        const int null_fd = ::open("/dev/null", O_RDONLY);
        ::dup2(null_fd, 0);
      }
      ::dup2(out_pipe[1], 1);
      ::dup2(err_pipe[1], 2);
      if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
      ::execve(binary.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    if (in_pipe[0] >= 0) ::close(in_pipe[0]);
    in_fd_ = in_pipe[1];
    fds_[0] = out_pipe[0];
    fds_[1] = err_pipe[0];
  }
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;
  // Kills the program when it still runs, so a failed test leaves nothing.
  ~RunningProgram() {
    if (pid_ > 0 && !waited_) {
      ::kill(pid_, SIGKILL);
      finish();
    }
    for (int fd : fds_)
      if (fd >= 0) ::close(fd);
    close_in();
  }

  pid_t pid() const { return pid_; }
  const std::string& out() const { return outcome_.out; }
  const std::string& err() const { return outcome_.err; }

  // Reads until standard output (`wait_for_out`) or standard error
  // (`wait_for_err`) holds `text` (true) or both streams end or `timeout_ms`
  // passes (false).
  bool wait_for_out(const std::string& text, int timeout_ms = 60'000) {
    return wait_for(outcome_.out, text, timeout_ms);
  }
  bool wait_for_err(const std::string& text, int timeout_ms = 60'000) {
    return wait_for(outcome_.err, text, timeout_ms);
  }

  // Writes `text` to the program's standard input (`Stdin::pipe` only);
  // false when the pipe is closed or the program no longer reads it.
  bool write_in(std::string_view text) {
    // A program that has stopped reading must fail the write, not end the test.
    ::signal(SIGPIPE, SIG_IGN);
    while (!text.empty()) {
      if (in_fd_ < 0) return false;
      const ssize_t n = ::write(in_fd_, text.data(), text.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Ends the program's standard input.
  void close_in() {
    if (in_fd_ >= 0) ::close(in_fd_);
    in_fd_ = -1;
  }
  // Stops reading the program's standard output: its next write there fails.
  void close_out() {
    if (fds_[0] >= 0) ::close(fds_[0]);
    fds_[0] = -1;
  }

  // Reads until standard output holds `count` complete lines (true), or
  // both streams end or `timeout_ms` passes (false).
  bool wait_for_out_lines(std::size_t count, int timeout_ms = 60'000) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (static_cast<std::size_t>(std::count(outcome_.out.begin(), outcome_.out.end(), '\n')) < count) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !read_some(static_cast<int>(left.count()))) return false;
    }
    return true;
  }

  // Ends the program at once with SIGKILL (no exit path of its own runs).
  void kill_now() {
    if (pid_ > 0 && !waited_) ::kill(pid_, SIGKILL);
  }

  // Ends standard input, reads both streams to their end and waits for the
  // exit.
  Outcome finish() {
    close_in();
    while (read_some(60'000)) {
    }
    if (pid_ > 0 && !waited_) {
      int st = 0;
      ::waitpid(pid_, &st, 0);
      waited_ = true;
      outcome_.status = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
    }
    return outcome_;
  }

 private:
  bool wait_for(const std::string& stream, const std::string& text, int timeout_ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (stream.find(text) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !read_some(static_cast<int>(left.count()))) return false;
    }
    return true;
  }

  // One poll round; false when both streams have ended or nothing came in time.
  bool read_some(int timeout_ms) {
    pollfd p[2] = {{fds_[0], POLLIN, 0}, {fds_[1], POLLIN, 0}};
    if (fds_[0] < 0 && fds_[1] < 0) return false;
    if (::poll(p, 2, timeout_ms) <= 0) return false;
    for (int i = 0; i < 2; ++i) {
      if (fds_[i] < 0 || !(p[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      const ssize_t n = ::read(fds_[i], buf, sizeof buf);
      if (n <= 0) {
        ::close(fds_[i]);
        fds_[i] = -1;
      } else {
        (i == 0 ? outcome_.out : outcome_.err).append(buf, static_cast<std::size_t>(n));
      }
    }
    return true;
  }

  pid_t pid_ = -1;
  int in_fd_ = -1;  // the write end of standard input's pipe (`Stdin::pipe`)
  int fds_[2] = {-1, -1};
  bool waited_ = false;
  Outcome outcome_;
};

// Runs the program with exactly `env` as its environment, no standard input,
// in `cwd` (when given), to its end.
inline Outcome run_program(const std::vector<std::string>& args, const std::vector<std::string>& env,
                           const std::filesystem::path& cwd = {},
                           const std::string& binary = TARNWICK_BINARY_DIR "/tarnwick") {
  RunningProgram program(args, env, cwd, Stdin::null, binary);
  return program.finish();
}

}  // namespace tarnwick::testsupport
