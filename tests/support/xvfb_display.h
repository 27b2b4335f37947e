// A display for the tests that open windows (label `gui`): the one named by
// DISPLAY when it is set, else an Xvfb server started once for this test
// process on a free display number (`-displayfd`) and ended when the process
// exits. DISPLAY is set to it, so the program under test inherits it.
//
// Thread-safety: call from the test's main thread.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace tarnwick::testsupport {

namespace xvfb_detail {
inline pid_t server_pid = -1;

inline void stop_server() {
  if (server_pid <= 0) return;
  ::kill(server_pid, SIGTERM);
  ::waitpid(server_pid, nullptr, 0);
  server_pid = -1;
}

// Starts Xvfb and returns ":N", or "" when it cannot be started or does not
// name its display within ten seconds.
inline std::string start_server() {
  int fds[2];
  if (::pipe(fds) != 0) return "";
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return "";
  }
  if (pid == 0) {
    ::close(fds[0]);
    const int null_fd = ::open("/dev/null", O_RDWR);
    ::dup2(null_fd, 0);
    ::dup2(null_fd, 1);
    ::dup2(null_fd, 2);
    const std::string fd_text = std::to_string(fds[1]);
    ::execlp("Xvfb", "Xvfb", "-displayfd", fd_text.c_str(), "-screen", "0", "1280x800x24", "-nolisten", "tcp",
             "-noreset", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  server_pid = pid;
  std::string number;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (number.find('\n') == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    pollfd p{fds[0], POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    char buf[32];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    number.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  const auto end = number.find('\n');
  if (end == std::string::npos || end == 0) {
    stop_server();
    return "";
  }
  std::atexit(stop_server);
  std::string display = ":";
  display.append(number, 0, end);
  return display;
}
}  // namespace xvfb_detail

// The display the test draws on (DISPLAY afterwards), or "" when there is
// none and Xvfb cannot be started: the test then skips itself.
inline std::string test_display() {
  static const std::string display = [] {
    if (const char* d = ::getenv("DISPLAY"); d != nullptr && *d != '\0') return std::string(d);
    std::string started = xvfb_detail::start_server();
    if (!started.empty()) ::setenv("DISPLAY", started.c_str(), 1);
    return started;
  }();
  return display;
}

}  // namespace tarnwick::testsupport
