/*
 * Runs a shell command and collects its output within a deadline. run_command builds the options,
 * spawns the child, records its group and hands it to read_streams, a poll loop over both pipes,
 * the child's exit and an abort wake-up. The resulting Streams says how the run ended, and
 * foreground_text turns it into text or a failure. The group is recorded before reading starts, so
 * that kill_tree can find it after a time-out or abort.
 */
#include "tools/shell.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "tools/process.h"
#include "util/utf8.h"
#include "util/ascii.h"

namespace tarnwick::tools {

}  // namespace tarnwick::tools

namespace tarnwick::tools::shell {

namespace {

using Clock = std::chrono::steady_clock;

// Rounds up, because 0.4 ms cut to 0 would make poll return at once and spin until the deadline.
// -1 waits without limit, and a wait capped at INT_MAX is simply resumed by the caller's loop.
int poll_timeout(Clock::time_point until, Clock::time_point now) {
  if (until == Clock::time_point::max()) return -1;
  if (until <= now) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
  return static_cast<int>(std::min<long long>(ms, INT_MAX));
}

}  // namespace

std::filesystem::path choose_shell(const char* tarnwick_shell, std::string_view path_env) {
  if (tarnwick_shell != nullptr) {
    std::string_view v = util::utf8::trim(tarnwick_shell);
    // "cmd" chooses cmd.exe where there is one; here commands always run in
    // a POSIX shell, so it only means "no preference".
    if (!v.empty() && !util::ascii_iequals(v, "cmd")) {
      // A preference that is not found falls through to bash and then /bin/sh without an error.
      if (auto found = platform::find_program_in(v, path_env)) return *found;
    }
  }
  if (auto bash = platform::find_program_in("bash", path_env)) return *bash;
  return "/bin/sh";
}

const std::filesystem::path& find_shell() {
  // Chosen once per process; later changes to PATH or TARNWICK_SHELL have no effect.
  static const std::filesystem::path chosen = [] {
    const char* path = std::getenv("PATH");
    return choose_shell(std::getenv("TARNWICK_SHELL"),
                        path != nullptr ? std::string_view(path) : "/usr/local/bin:/usr/bin:/bin");
  }();
  return chosen;
}

bool shell_is_cmd() { return false; }

platform::SpawnOptions shell_command(std::string_view command) {
  platform::SpawnOptions cmd;
  cmd.program = find_shell().string();
  cmd.args = {"-c", std::string(command)};
  // With no input attached, a command that reads stdin sees end of file instead of waiting.
  cmd.in = platform::StdioMode::null;
  cmd.out = platform::StdioMode::pipe;
  cmd.err = platform::StdioMode::pipe;
  return cmd;
}

Result<platform::Child> context_spawn_error(Result<platform::Child> spawned, std::string_view context) {
  if (!spawned) return fail(std::move(spawned.error()).context(std::string(context)));
  return spawned;
}

Streams read_streams(platform::Child& child, Clock::time_point deadline, const util::AbortFlag* abort,
                     std::chrono::milliseconds linger) {
  Streams res;
  res.pid = child.pid();
  platform::UniqueFd out = child.take_stdout();
  platform::UniqueFd err = child.take_stderr();
  // The registration is declared after the eventfd so it is gone (and its
  // callback finished) before the eventfd closes.
  platform::UniqueFd wake;
  util::WakeRegistration wake_reg;
  if (abort != nullptr) {
    wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (wake) {
      const int fd = wake.get();
      // The callback writes to the eventfd so that a poll in progress returns; the counter is not
      // read back, so it stays readable until the check at the top of the loop sees the flag.
      wake_reg = abort->on_abort([fd] {
        std::uint64_t one = 1;
        ssize_t n = ::write(fd, &one, sizeof one);
        (void)n;
      });
    }
  }

  // A status read before the call (the caller waited already) counts.
  bool exited = child.exit_status().has_value();
  if (exited) res.status = child.exit_status();
  std::optional<Clock::time_point> linger_end;
  if (exited) linger_end = Clock::now() + linger;
  char buf[OutputCapture::kReadChunk];

  for (;;) {
    // The order of these checks decides ties: abort wins over completion, and a child that has
    // ended with both pipes closed counts as completed even when the deadline has passed.
    if (abort != nullptr && abort->aborted()) {
      res.end = StreamsEnd::aborted;
      return res;
    }
    if (exited && !out && !err) {
      res.end = StreamsEnd::completed;
      return res;
    }
    auto now = Clock::now();
    // After `sleep 100 &` the shell is gone but sleep still holds the pipes open, so end of stream
    // may be far off; `linger` bounds that wait.
    if (exited && linger_end && now >= *linger_end) {
      res.background_still_runs = true;
      res.end = StreamsEnd::completed;
      return res;
    }
    if (now >= deadline) {
      res.end = StreamsEnd::timed_out;
      return res;
    }

    pollfd pfd[4];
    nfds_t n = 0;
    int out_i = -1, err_i = -1, exit_i = -1;
    if (out) {
      out_i = static_cast<int>(n);
      pfd[n++] = {out.get(), POLLIN, 0};
    }
    if (err) {
      err_i = static_cast<int>(n);
      pfd[n++] = {err.get(), POLLIN, 0};
    }
    // Left out once the exit is known, since the descriptor would stay readable and poll would not
    // wait.
    if (!exited && child.exit_fd() >= 0) {
      exit_i = static_cast<int>(n);
      pfd[n++] = {child.exit_fd(), POLLIN, 0};
    }
    if (wake) pfd[n++] = {wake.get(), POLLIN, 0};

    Clock::time_point until = deadline;
    if (linger_end && *linger_end < until) until = *linger_end;
    int timeout = poll_timeout(until, now);
    // Without a pidfd the exit is noticed by polling.
    if (!exited && child.exit_fd() < 0 && (timeout < 0 || timeout > 20)) timeout = 20;

    int r = ::poll(pfd, n, timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      res.wait_error = Error(std::strerror(errno));
      res.end = StreamsEnd::completed;
      return res;
    }
    auto pump = [&](int i, platform::UniqueFd& fd, OutputCapture& cap) {
      // Any event counts, as a hang-up without POLLIN must also reach the read that finds the end
      // of the stream.
      if (i < 0 || pfd[i].revents == 0) return;
      // One read per round keeps a child that prints without pause from holding off the abort and
      // deadline checks.
      ssize_t got = ::read(fd.get(), buf, sizeof buf);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) return;
      if (got <= 0) {
        // End of stream; a read error ends the stream the same way.
        fd.reset();
        return;
      }
      cap.push(std::string_view(buf, static_cast<std::size_t>(got)));
    };
    pump(out_i, out, res.out);
    pump(err_i, err, res.err);
    // Without an exit descriptor the child is asked each round, which the 20 ms cap keeps
    // frequent.
    if (!exited && (exit_i < 0 ? child.exit_fd() < 0 : pfd[exit_i].revents != 0)) {
      auto st = child.try_wait();
      if (!st) {
        res.wait_error = std::move(st.error());
        res.end = StreamsEnd::completed;
        return res;
      }
      if (*st) {
        exited = true;
        res.status = **st;
        linger_end = Clock::now() + linger;
      }
    }
  }
}

std::string render_capture(const OutputCapture& capture, std::size_t head, std::size_t tail) {
  // Repaired before cutting, so cut_middle works on valid UTF-8.
  std::string text = util::utf8::repair(capture.joined());
  return cut_middle(text, head, tail, capture.dropped());
}

Result<Streams> run_command(std::string_view command, const std::filesystem::path& cwd,
                            std::chrono::milliseconds timeout, const util::AbortFlag* abort) {
  auto cmd = shell_command(command);
  cmd.cwd = cwd;
  cmd.kill_on_drop = true;
  process::strip_secret_env(cmd);
  auto child = TRY(context_spawn_error(platform::spawn(cmd), "spawning shell"));
  process::spawn_in_job(child);
  Streams res = read_streams(child, util::deadline_after(timeout), abort);
  if (res.end != StreamsEnd::completed) process::kill_tree(child.pid());
  return res;
}

Result<std::string> foreground_text(const Streams& run, std::chrono::seconds timeout) {
  switch (run.end) {
    case StreamsEnd::timed_out:
      return fail("command timed out after {}s (process tree killed)", timeout.count());
    case StreamsEnd::aborted:
      return fail("command aborted (process tree killed)");
    case StreamsEnd::completed:
      break;
  }
  if (run.wait_error || !run.status)
    return fail("command failed to run: {}",
                run.wait_error ? run.wait_error->one_line() : std::string("no exit status"));
  // A non-zero exit code is still a success result; failures are kept for runs that timed out,
  // were aborted or gave no usable status.
  std::string out = fmt::format("exit code: {}\n", run.status->shell_code());
  if (run.background_still_runs)
    out +=
        "(something it started in the background still runs; its later output is not shown. "
        "Start servers with bash background:true to read their output.)\n";
  // The tail gets three times the share of the head, for both streams, and a stream that produced
  // nothing gets no heading.
  if (run.out.produced()) out += "--- stdout ---\n" + render_capture(run.out, 3000, 9000);
  if (run.err.produced()) out += "\n--- stderr ---\n" + render_capture(run.err, 2000, 6000);
  return out;
}

}  // namespace tarnwick::tools::shell
