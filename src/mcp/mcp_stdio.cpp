#include "mcp/mcp_stdio.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <re2/re2.h>

#include "net/url.h"
#include "platform/proc.h"
#include "platform/process.h"
#include "tools/process.h"
#include "util/task.h"
#include "util/utf8.h"

namespace tarnwick::mcp {

void StderrTail::append(std::string_view chunk) {
  std::lock_guard g(mu);
  bytes.append(chunk);
  if (bytes.size() > kStderrTailMax) bytes.erase(0, bytes.size() - kStderrTailMax);
}

std::string StderrTail::take_copy() {
  std::lock_guard g(mu);
  return bytes;
}

std::string redact_stderr(std::string_view text) {
  // URLs first (their query may hold a key), then "word=value" pairs.
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto sep = text.find("://", i);
    if (sep == std::string_view::npos) break;
    std::size_t start = sep;
    while (start > i && (std::isalnum(static_cast<unsigned char>(text[start - 1])) || text[start - 1] == '+' ||
                         text[start - 1] == '-' || text[start - 1] == '.'))
      --start;
    std::size_t end = sep + 3;
    while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end])) && text[end] != '"' &&
           text[end] != '\'' && text[end] != '<' && text[end] != '>')
      ++end;
    out.append(text.substr(i, start - i));
    if (start == sep) {
      out.append(text.substr(sep, end - sep));  // no scheme: not a URL
    } else {
      out += net::redact(text.substr(start, end - start));
    }
    i = end;
  }
  out.append(text.substr(i));
  static const RE2 kSecret(R"((?i)((?:token|key|secret|password)["']?[ \t]*[=:][ \t]*)[^\s]+)");
  RE2::GlobalReplace(&out, kSecret, R"(\1[redacted])");
  return out;
}

namespace {

// How a wait for the child's pipe ended. `exited`: the server process has
// ended and the pipe has nothing to read (a process it started may still
// hold the pipe open, so no end of stream would come).
enum class Ready { ready, timed_out, aborted, failed, exited };

// How often a child is checked for its exit when the kernel gives no pidfd.
constexpr int kExitPollMs = 200;

// A line read from the child: a message, or one the JSON reader refused for
// its shape.
struct Incoming {
  json message;
  std::optional<RefusedMessage> refused;
  std::size_t bytes = 0;  // of its line
};

class StdioTransport final : public McpTransport {
 public:
  StdioTransport(platform::Child child, platform::UniqueFd in, platform::UniqueFd out,
                 std::shared_ptr<StderrTail> tail, platform::UniqueFd wake)
      : child_(std::move(child)), in_(std::move(in)), out_(std::move(out)), tail_(std::move(tail)),
        wake_(std::move(wake)) {}

  ~StdioTransport() override {
    // Closing stdin first lets a well-behaved server end by itself; the
    // tree is ended either way so nothing it started outlives it.
    in_.reset();
    tools::process::kill_tree(child_.pid());
  }

  McpResult<json> request(std::string_view method, const json& params, Deadline deadline,
                          const util::AbortFlag* abort) override {
    const std::int64_t id = next_id_++;
    util::WakeRegistration wake = arm(abort);
    if (auto w = write_message(rpc_request(id, method, params), deadline, abort); !w) {
      if (w.error().kind != McpError::other) return tl::unexpected(std::move(w.error()));
      std::string text = fmt::format(
          "mcp server unavailable during `{}`: {} (the server process has probably exited; it is started again on "
          "the next call)",
          method, w.error().error.one_line());
      McpError e{McpError::server_gone, Error(text), McpServerGone{text, false}};
      return tl::unexpected(std::move(e));
    }
    for (;;) {
      auto msg = read_message(method, deadline, abort);
      if (!msg) return tl::unexpected(std::move(msg.error()));
      if (msg->refused) {
        switch (refused_fate(*msg->refused, id)) {
          case RefusedFate::skip: continue;
          case RefusedFate::answer_error:
            (void)write_message(too_deep_answer(*msg->refused->id), deadline, abort);
            continue;
          case RefusedFate::fail_pending: return tl::unexpected(McpError::make(McpError::other, too_deep_text()));
        }
      }
      json& m = msg->message;
      if (!m.is_object()) continue;
      const bool has_method = m.contains("method");
      const auto idit = m.find("id");
      if (has_method && idit != m.end()) {
        answer_server_request(m, deadline, abort);
        continue;
      }
      if (has_method) continue;  // a notification
      if (idit == m.end() || !id_matches(*idit, id)) continue;
      if (auto err = m.find("error"); err != m.end())
        return tl::unexpected(McpError::make(McpError::other, fmt::format("mcp `{}` failed: {}", method, util::json::dump(*err))));
      answer_bytes_ = msg->bytes;
      auto res = m.find("result");
      return res == m.end() ? json() : std::move(*res);
    }
  }

  Result<void> notify(std::string_view method, const json& params, Deadline deadline,
                      const util::AbortFlag* abort) override {
    util::WakeRegistration wake = arm(abort);
    auto w = write_message(rpc_notification(method, params), deadline, abort);
    if (!w) return fail(std::move(w.error().error));
    return {};
  }

  std::int64_t next_id() const override { return next_id_; }
  std::size_t answer_bytes() const override { return answer_bytes_; }

  bool stopped() override {
    if (child_.exit_status()) return true;
    auto st = child_.try_wait();
    if (st && st->has_value()) return true;
    // A leader that has exited while other threads of it still wind down is
    // not waitable yet, but a request written now would reach nobody.
    return !platform::proc::is_alive(child_.pid());
  }

  bool is_http() const override { return false; }
  std::optional<pid_t> pid() const override { return child_.pid(); }

 private:
  // The wake fd fires when the abort flag is set, so the polls below end.
  util::WakeRegistration arm(const util::AbortFlag* abort) {
    // A wake left from an earlier request's abort must not end this one.
    std::uint64_t v;
    while (::read(wake_.get(), &v, sizeof v) > 0) {
    }
    if (!abort) return {};
    const int fd = wake_.get();
    return abort->on_abort([fd] {
      const std::uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
    });
  }

  // Waits for `fd` to be ready for `events`, the wake fd to fire or the
  // child to end. Once the child has ended, `fd` counts only while it is
  // ready at once: what the server wrote before it ended is read, and then
  // the wait ends as `exited`.
  Ready wait_fd(int fd, short events, Deadline deadline, const util::AbortFlag* abort) {
    const int exit_fd = child_.exit_fd();
    for (;;) {
      if (abort && abort->aborted()) return Ready::aborted;
      int timeout_ms = -1;
      if (deadline != util::kNoDeadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return Ready::timed_out;
        timeout_ms = left > 60'000 ? 60'000 : static_cast<int>(left) + 1;
      }
      if (exited_) timeout_ms = 0;
      if (exit_fd < 0 && (timeout_ms < 0 || timeout_ms > kExitPollMs)) timeout_ms = kExitPollMs;
      pollfd fds[3] = {{fd, events, 0}, {wake_.get(), POLLIN, 0}, {exit_fd, POLLIN, 0}};
      const int n = ::poll(fds, exit_fd < 0 ? 2 : 3, timeout_ms);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Ready::failed;
      }
      if (abort && abort->aborted()) return Ready::aborted;
      if (n > 0 && fds[0].revents != 0) return Ready::ready;
      if (exited_) return Ready::exited;
      // The pipe had nothing at this poll; look again at once before saying
      // the child ended, since it may have written just before it did.
      if ((exit_fd >= 0 && fds[2].revents != 0) || (exit_fd < 0 && n == 0 && stopped())) exited_ = true;
    }
  }

  // Writes the message's line after whatever an earlier deadline left
  // unwritten.
  McpResult<void> write_message(const json& msg, Deadline deadline, const util::AbortFlag* abort) {
    pending_out_ += util::json::dump(msg);
    pending_out_ += '\n';
    while (!pending_out_.empty()) {
      if (!in_) return tl::unexpected(McpError::make(McpError::other, "the server's stdin is closed"));
      const ssize_t n = ::write(in_.get(), pending_out_.data(), pending_out_.size());
      if (n > 0) {
        pending_out_.erase(0, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        switch (wait_fd(in_.get(), POLLOUT, deadline, abort)) {
          case Ready::ready: continue;
          case Ready::timed_out: return tl::unexpected(McpError::make(McpError::timed_out, "timed out"));
          case Ready::aborted: return tl::unexpected(McpError::make(McpError::aborted, "aborted"));
          case Ready::failed: return tl::unexpected(McpError::make(McpError::other, std::strerror(errno)));
          case Ready::exited:
            // Whatever was not written never reached the server.
            pending_out_.clear();
            in_.reset();
            return tl::unexpected(McpError::make(McpError::other, "the server process exited"));
        }
      }
      const std::string why = std::strerror(errno);
      // The pipe is broken: nothing more can be delivered.
      pending_out_.clear();
      in_.reset();
      return tl::unexpected(McpError::make(McpError::other, why));
    }
    return {};
  }

  void answer_server_request(const json& m, Deadline deadline, const util::AbortFlag* abort) {
    const json& method = m["method"];
    json reply;
    if (method.is_string() && method.get<std::string>() == "ping") {
      reply = mcp_serve::result_response(m["id"], json::object());
    } else {
      const std::string name = method.is_string() ? method.get<std::string>() : util::json::dump(method);
      reply = mcp_serve::error_response(m["id"], -32601, fmt::format("`{}` is not supported by this client", name));
    }
    // A reply that cannot be written shows up as the request's own failure
    // when the server is gone.
    (void)write_message(reply, deadline, abort);
  }

  // The next line that parses as JSON, or is refused for its shape.
  McpResult<Incoming> read_message(std::string_view method, Deadline deadline, const util::AbortFlag* abort) {
    for (;;) {
      const auto nl = buf_.find('\n', scan_);
      if (nl != std::string::npos) {
        std::string line;
        if (nl + 1 == buf_.size()) {  // the usual case: the buffer holds one line, taken without a copy
          line = std::move(buf_);
          line.pop_back();
          buf_.clear();
        } else {
          line = buf_.substr(0, nl);
          buf_.erase(0, nl + 1);
        }
        scan_ = 0;
        if (discarding_) {
          discarding_ = false;  // the end of a line that was dropped
          continue;
        }
        if (line.size() > kStdioMaxMessage) return tl::unexpected(oversized());
        util::utf8::repair_in_place(line);
        auto parsed = util::json::parse(line);
        if (parsed) return Incoming{std::move(*parsed), std::nullopt, line.size()};
        if (auto refused = read_refused(line)) return Incoming{json(), std::move(*refused), line.size()};
        continue;
      }
      scan_ = buf_.size();
      if (discarding_) {
        buf_.clear();
        scan_ = 0;
      } else if (buf_.size() > kStdioMaxMessage) {
        buf_.clear();
        scan_ = 0;
        discarding_ = true;
        return tl::unexpected(oversized());
      }
      if (!out_) return tl::unexpected(closed(method));
      switch (wait_fd(out_.get(), POLLIN, deadline, abort)) {
        case Ready::ready: break;
        case Ready::timed_out: return tl::unexpected(McpError::make(McpError::timed_out, "timed out"));
        case Ready::aborted: return tl::unexpected(McpError::make(McpError::aborted, "aborted"));
        case Ready::failed: return tl::unexpected(McpError::make(McpError::other, std::strerror(errno)));
        case Ready::exited: return tl::unexpected(exited(method));
      }
      char chunk[8192];
      const ssize_t n = ::read(out_.get(), chunk, sizeof chunk);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return tl::unexpected(McpError::make(McpError::other, fmt::format("reading the server's stdout: {}", std::strerror(errno))));
      }
      if (n == 0) {
        out_.reset();
        return tl::unexpected(closed(method));
      }
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  static McpError oversized() {
    return McpError::make(McpError::other,
                          fmt::format("mcp server sent a message over {} bytes; it was dropped", kStdioMaxMessage));
  }

  McpError exited(std::string_view method) {
    auto st = child_.try_wait();
    const std::string how = st && st->has_value() ? fmt::format("exit code {}", (*st)->shell_code()) : "no exit code";
    std::string text = fmt::format(
        "mcp server exited during `{}` ({}; it is started again on the next call)", method, how);
    return McpError{McpError::server_gone, Error(text), McpServerGone{text, true}};
  }

  static McpError closed(std::string_view method) {
    std::string text = fmt::format(
        "mcp server closed its stdout during `{}` (the server process has probably exited; it is started again on "
        "the next call)",
        method);
    return McpError{McpError::server_gone, Error(text), McpServerGone{text, true}};
  }

  platform::Child child_;
  platform::UniqueFd in_;   // non-blocking; reset once the pipe broke
  platform::UniqueFd out_;  // reset at end of stream
  std::shared_ptr<StderrTail> tail_;
  platform::UniqueFd wake_;  // eventfd, non-blocking
  std::int64_t next_id_ = 0;
  std::size_t answer_bytes_ = 0;
  std::string buf_;          // bytes read from stdout and not yet taken as lines
  std::size_t scan_ = 0;     // buf_[0, scan_) holds no line feed
  bool discarding_ = false;  // the bytes up to the next line feed belong to a dropped line
  bool exited_ = false;      // the child has ended; its pipe is read only while it has bytes at once
  std::string pending_out_;  // bytes of messages not yet written
};

std::string not_found_text(const std::string& command) {
  return fmt::format(
      "`{}` was not found on PATH; on Linux start it through sh: command = \"sh\", args = [\"-c\", \"{} ...\"]",
      command, command);
}

void start_stderr_task(platform::UniqueFd err, std::shared_ptr<StderrTail> tail) {
  auto fd = std::make_shared<platform::UniqueFd>(std::move(err));
  util::spawn_task("mcp-stderr", [fd, tail] {
    char chunk[2048];
    for (;;) {
      const ssize_t n = ::read(fd->get(), chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      tail->append(std::string_view(chunk, static_cast<std::size_t>(n)));
    }
  });
}

McpResult<json> timed_request(McpTransport& t, std::string_view method, const json& params,
                              std::chrono::milliseconds limit, const util::AbortFlag* abort) {
  auto r = t.request(method, params, util::deadline_after(limit), abort);
  if (!r && r.error().kind == McpError::timed_out)
    r.error().error = Error(fmt::format("mcp {} timed out", method));
  return r;
}

Result<std::vector<McpTool>> handshake(McpTransport& t, const std::string& name, const McpOptions& options,
                                       const util::AbortFlag* abort) {
  const auto& limits = options.limits;
  auto init = timed_request(t, "initialize", initialize_params(kStdioProtocolVersion), limits.initialize, abort);
  if (!init) return fail(std::move(init.error().error));
  TRY_VOID(t.notify("notifications/initialized", json::object(), util::deadline_after(limits.initialize), abort)
               .map_error(add_context("sending notifications/initialized")));
  std::vector<McpTool> tools;
  ListingBudget budget(name);
  json params = json::object();
  for (int answers = 0;; ) {
    auto page = timed_request(t, "tools/list", params, limits.list_page, abort);
    if (!page) return fail(std::move(page.error().error));
    if (++answers > 20) break;
    if (!budget.admit(t.answer_bytes(), tools.size(), options)) break;
    auto read = TRY(read_tool_page(std::move(*page), [&](const Error& e) {
      options.write_warn(fmt::format("[mcp] skipping a tool entry in an unexpected shape: {}", e.one_line()));
    }));
    for (auto& tool : read.tools) tools.push_back(std::move(tool));
    if (!read.next_cursor) break;
    params = json{{"cursor", *read.next_cursor}};
  }
  return drop_duplicate_tools(name, std::move(tools), [&](const McpTool& tool) {
    options.write_warn(fmt::format("[mcp] {}: skipping tool `{}` (its name collides with another tool)", name, tool.name));
  });
}

}  // namespace

Result<Connection> connect_stdio(const std::string& name, const McpServerCfg& entry, const McpOptions& options,
                                 const util::AbortFlag* abort) {
  // Finding the program: a name with a "/" is used as given; a bare name is
  // looked up on PATH, and one that is found nowhere gets the hint.
  std::string program = entry.command;
  if (program.find('/') == std::string::npos) {
    auto found = platform::find_program(program);
    if (!found) return fail(Error(not_found_text(entry.command)));
    program = found->string();
  }
  auto cmd = tools::process::new_command(program);
  tools::process::add_args(cmd, entry.args);
  tools::process::strip_secret_env(cmd);
  cmd.in = platform::StdioMode::pipe;
  cmd.out = platform::StdioMode::pipe;
  cmd.err = platform::StdioMode::pipe;
  auto spawned = platform::spawn(cmd);
  if (!spawned) {
    if (spawned.error().mentions("No such file or directory")) return fail(Error(not_found_text(entry.command)));
    return fail(std::move(spawned.error()).context(fmt::format("spawning `{}`", entry.command)));
  }
  platform::Child child = std::move(*spawned);
  tools::process::spawn_in_job(child);
  const pid_t pid = child.pid();
  auto fail_killing = [&](std::string text) -> Result<Connection> {
    tools::process::kill_tree(pid);
    return fail(Error(std::move(text)));
  };
  platform::UniqueFd err = child.take_stderr();
  if (!err) return fail_killing("mcp child has no stderr");
  platform::UniqueFd in = child.take_stdin();
  if (!in) return fail_killing("mcp child has no stdin");
  platform::UniqueFd out = child.take_stdout();
  if (!out) return fail_killing("mcp child has no stdout");
  ::fcntl(in.get(), F_SETFL, ::fcntl(in.get(), F_GETFL) | O_NONBLOCK);
  platform::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return fail_killing(fmt::format("eventfd: {}", std::strerror(errno)));

  auto tail = std::make_shared<StderrTail>();
  start_stderr_task(std::move(err), tail);
  auto transport = std::make_unique<StdioTransport>(std::move(child), std::move(in), std::move(out), tail, std::move(wake));

  auto tools = handshake(*transport, name, options, abort);
  if (!tools) {
    if (abort && abort->aborted()) return fail("aborted");
    // Let the server's last words reach the tail before it is read.
    std::this_thread::sleep_for(options.limits.stderr_settle);
    std::string suffix;
    const std::string said(util::utf8::trim(util::utf8::repair(tail->take_copy())));
    if (!said.empty()) suffix = "\n--- server stderr (last lines) ---\n" + redact_stderr(said);
    transport.reset();  // ends the child's process tree
    return fail(Error(tools.error().one_line() + suffix));
  }
  return Connection{std::move(transport), std::move(*tools)};
}

}  // namespace tarnwick::mcp
