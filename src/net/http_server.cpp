#include "net/http_server.h"

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <list>
#include <mutex>
#include <system_error>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>
#include <httplib.h>

#include "net/url.h"
#include "util/ascii.h"
#include "util/task.h"
#include "util/utf8.h"

namespace tarnwick::net {

using Clock = std::chrono::steady_clock;

namespace {

// Waits until `fd` has one of `events` (or hangs up, or fails) or `until`
// passes. False on timeout.
bool wait_fd(int fd, short events, Clock::time_point until) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60'000)));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

void address_of(int fd, bool peer, std::string& ip, int& port) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  auto* sa = reinterpret_cast<sockaddr*>(&a);
  if ((peer ? ::getpeername(fd, sa, &len) : ::getsockname(fd, sa, &len)) != 0) return;
  char text[INET6_ADDRSTRLEN] = {};
  if (a.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&a);
    if (::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text)) ip = text;
    port = ntohs(v4->sin_port);
  } else if (a.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&a);
    if (::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text)) ip = text;
    port = ntohs(v6->sin6_port);
  }
}

// The socket of one connection as httplib's request parser reads it: reads
// are buffered and wait at most the read timeout, and while the request head
// is arriving also no longer than the head's deadline.
//
// It also tells the connection table how the head is doing: `needs_bytes`
// holds whether the parser has taken every byte read so far and waits for
// more (true before the first read), and a check set with `set_check` runs
// once when a wait for bytes reaches its time.
//
// Used by the connection's own thread only (`needs_bytes` is read by others).
class ConnectionStream final : public httplib::Stream {
 public:
  ConnectionStream(int fd, std::atomic<bool>& needs_bytes, std::chrono::microseconds read_timeout,
                   std::chrono::microseconds write_timeout)
      : fd_(fd), needs_bytes_(needs_bytes), read_timeout_(read_timeout), write_timeout_(write_timeout) {}

  // Reads end by this time as well; none: the read timeout only.
  void set_deadline(std::optional<Clock::time_point> deadline) { deadline_ = deadline; }
  // `check` runs once, on this thread, when a wait for bytes is still going
  // at `at`; the wait then goes on. None: no check.
  void set_check(std::optional<Clock::time_point> at, std::function<void()> check = {}) {
    check_at_ = at;
    check_ = std::move(check);
  }
  // Bytes already read from the socket and not yet taken.
  bool buffered() const { return off_ < len_; }

  bool is_readable() const override { return buffered() || wait_readable(); }
  bool is_writable() const override { return wait_fd(fd_, POLLOUT, Clock::now() + write_timeout_); }

  ssize_t read(char* ptr, std::size_t size) override {
    if (!buffered()) {
      needs_bytes_.store(true);
      if (!wait_readable()) return -1;
      // Large reads (bodies) go straight to the caller.
      char* into = size >= buf_.size() ? ptr : buf_.data();
      const std::size_t room = size >= buf_.size() ? size : buf_.size();
      ssize_t n;
      do {
        n = ::recv(fd_, into, room, 0);
      } while (n < 0 && errno == EINTR);
      if (n > 0) needs_bytes_.store(false);
      if (n <= 0 || into == ptr) return n;
      off_ = 0;
      len_ = static_cast<std::size_t>(n);
    }
    const std::size_t n = std::min(size, len_ - off_);
    std::memcpy(ptr, buf_.data() + off_, n);
    off_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, std::size_t size) override {
    if (!is_writable()) return -1;
    ssize_t n;
    do {
      n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { address_of(fd_, true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address_of(fd_, false, ip, port); }
  socket_t socket() const override { return fd_; }

 private:
  Clock::time_point read_until() const {
    const auto until = Clock::now() + read_timeout_;
    return deadline_ && *deadline_ < until ? *deadline_ : until;
  }

  // Waits for bytes on the socket, running the check when its time comes.
  bool wait_readable() const {
    for (;;) {
      const auto until = read_until();
      if (!check_at_ || *check_at_ >= until) return wait_fd(fd_, POLLIN, until);
      if (wait_fd(fd_, POLLIN, *check_at_)) return true;
      check_at_.reset();
      if (auto check = std::exchange(check_, nullptr)) check();
    }
  }

  const int fd_;
  std::atomic<bool>& needs_bytes_;
  const std::chrono::microseconds read_timeout_;
  const std::chrono::microseconds write_timeout_;
  std::optional<Clock::time_point> deadline_;
  // Taken by the first wait that reaches the time (waits are const for httplib).
  mutable std::optional<Clock::time_point> check_at_;
  mutable std::function<void()> check_;
  std::array<char, 4096> buf_{};
  std::size_t off_ = 0;  // buf_[off_, len_) is read and not yet taken
  std::size_t len_ = 0;
};

}  // namespace

// Aborts an event stream's flag as soon as its client hangs up, so a stream
// that waits for events gives its slot back at once instead of at its next
// write. One thread, started with the first watch, sleeps in epoll_wait.
//
// Thread-safe. A socket is watched from `watch` until its `Watching` is
// dropped, which must happen before the socket is closed.
class HangupWatch {
 public:
  class Watching {
   public:
    Watching() = default;
    Watching(HangupWatch* owner, std::uint64_t id, int fd) : owner_(owner), id_(id), fd_(fd) {}
    Watching(Watching&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), id_(o.id_), fd_(o.fd_) {}
    Watching& operator=(Watching&&) = delete;
    ~Watching() {
      if (owner_) owner_->unwatch(id_, fd_);
    }

   private:
    HangupWatch* owner_ = nullptr;
    std::uint64_t id_ = 0;
    int fd_ = -1;
  };

  ~HangupWatch() { stop(); }

  // Nothing is watched when the watch cannot start (no epoll, no thread):
  // the stream then notices the hang-up at its next write.
  Watching watch(int fd, util::AbortFlag flag) {
    std::lock_guard lk(mu_);
    if (stopped_ || !start_locked()) return {};
    const std::uint64_t id = next_id_++;
    epoll_event ev{};
    ev.events = EPOLLRDHUP | EPOLLONESHOT;
    ev.data.u64 = id;
    if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) return {};
    flags_.emplace(id, std::move(flag));
    return Watching(this, id, fd);
  }

  void stop() {
    {
      std::lock_guard lk(mu_);
      stopped_ = true;
    }
    if (thread_.joinable()) {
      const std::uint64_t one = 1;
      (void)!::write(wake_fd_, &one, sizeof one);
      thread_.join();
    }
    if (epoll_fd_ >= 0) ::close(epoll_fd_);
    if (wake_fd_ >= 0) ::close(wake_fd_);
    epoll_fd_ = wake_fd_ = -1;
  }

 private:
  static constexpr std::uint64_t kWakeId = 0;

  bool start_locked() {
    if (thread_.joinable()) return true;
    epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeId;
    bool ok = epoll_fd_ >= 0 && wake_fd_ >= 0 && ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev) == 0;
    if (ok) {
      try {
        thread_ = std::thread([this] { run(); });
      } catch (const std::system_error&) {
        ok = false;
      }
    }
    if (!ok) {
      if (epoll_fd_ >= 0) ::close(epoll_fd_);
      if (wake_fd_ >= 0) ::close(wake_fd_);
      epoll_fd_ = wake_fd_ = -1;
    }
    return ok;
  }

  void unwatch(std::uint64_t id, int fd) {
    std::lock_guard lk(mu_);
    flags_.erase(id);
    if (epoll_fd_ >= 0) ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
  }

  void run() {
    for (;;) {
      std::array<epoll_event, 64> events;
      const int n = ::epoll_wait(epoll_fd_, events.data(), static_cast<int>(events.size()), -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      std::vector<util::AbortFlag> hung_up;
      {
        std::lock_guard lk(mu_);
        for (int i = 0; i < n; ++i) {
          if (events[i].data.u64 == kWakeId) return;
          if (auto it = flags_.find(events[i].data.u64); it != flags_.end()) hung_up.push_back(it->second);
        }
      }
      for (auto& flag : hung_up) flag.abort();  // wake callbacks run outside our lock
    }
  }

  std::mutex mu_;
  int epoll_fd_ = -1;  // set once, under mu_, before the thread starts
  int wake_fd_ = -1;
  std::thread thread_;
  bool stopped_ = false;          // guarded by mu_
  std::uint64_t next_id_ = 1;     // guarded by mu_; 0 is the wake-up
  std::unordered_map<std::uint64_t, util::AbortFlag> flags_;  // guarded by mu_
};

// One accepted connection as the table sees it.
struct Connection {
  enum class Phase { head, idle, busy };

  explicit Connection(int socket) : fd(socket) {}
  const int fd;
  const std::thread::id thread = std::this_thread::get_id();

  // Guarded by Connections::mu_.
  Phase phase = Phase::busy;
  std::list<Connection*>::iterator head_pos;  // in Connections::heads_ while phase == head
  Clock::time_point head_since;               // when its head phase began
  bool shut = false;                          // shut down by the table: serve no further request

  // Written by the connection's stream, read by the table: the parser has
  // taken every byte read so far and waits for more.
  std::atomic<bool> needs_bytes{true};

  // The connection's own thread only: the answer was given before the
  // request's body was read, so the connection closes after it.
  bool close_after_answer = false;
};

// The open connections: the share of them still sending a request head, the
// thread that accepts, the end at stop(), and the hang-up watch of event
// streams.
//
// The head share is judged by time and progress, not by count alone: while
// more than `max_heads` connections are in their head phase, those that have
// been in it past `grace` and are stalled give way, the oldest first. A
// stalled head is one whose parser has taken every byte and waits while the
// socket holds nothing unread, so a head that is complete (or still being
// read by a busy thread) is never cut, and neither is any head younger than
// the grace: a burst of whole requests passes whatever its size, and slow
// heads cannot hold the server for longer than the grace.
//
// Thread-safe. Lock order: mu_ only (the hang-up watch has its own lock and
// is never called under mu_).
class Connections {
 public:
  Connections(std::size_t max_heads, std::chrono::milliseconds grace)
      : max_heads_(std::max<std::size_t>(1, max_heads)), grace_(grace) {}

  std::chrono::milliseconds grace() const { return grace_; }

  // A new connection, in its head phase from the start. False when the
  // server is stopping.
  bool open(Connection& c) {
    std::lock_guard lk(mu_);
    if (stopping_) return false;
    by_thread_.emplace(c.thread, &c);
    enter_head_locked(c);
    return true;
  }
  void close(Connection& c) {
    std::lock_guard lk(mu_);
    leave_head_locked(c);
    by_thread_.erase(c.thread);
  }
  // A later request's first byte has come. False when the connection is to end.
  bool begin_head(Connection& c) {
    std::lock_guard lk(mu_);
    if (c.shut || stopping_) return false;
    enter_head_locked(c);
    return true;
  }
  void end_head(Connection& c) {
    std::lock_guard lk(mu_);
    leave_head_locked(c);
  }
  // Waiting for the next request. False when the connection is to end.
  bool begin_idle(Connection& c) {
    std::lock_guard lk(mu_);
    if (c.shut || stopping_) return false;
    c.phase = Connection::Phase::idle;
    return true;
  }
  // Cuts the stalled heads past the grace while the share is exceeded. Run
  // by a head whose grace has passed.
  void sweep() {
    std::lock_guard lk(mu_);
    sweep_locked(Clock::now());
  }
  // The connection this thread serves, if any.
  Connection* current() {
    std::lock_guard lk(mu_);
    const auto it = by_thread_.find(std::this_thread::get_id());
    return it == by_thread_.end() ? nullptr : it->second;
  }
  // Ends every connection that waits for or reads a request head; the
  // others end after their answer.
  void stop() {
    std::lock_guard lk(mu_);
    stopping_ = true;
    for (auto& [_, c] : by_thread_) {
      if (c->phase != Connection::Phase::busy) shut_locked(*c);
    }
  }

  // The accept loop's thread. A connection is served there only when the
  // task queue turned it away.
  void set_accept_thread() {
    std::lock_guard lk(mu_);
    accept_thread_ = std::this_thread::get_id();
  }
  bool on_accept_thread() {
    std::lock_guard lk(mu_);
    return accept_thread_ == std::this_thread::get_id();
  }

  HangupWatch hangups;

 private:
  void enter_head_locked(Connection& c) {
    if (c.phase == Connection::Phase::head) return;
    const auto now = Clock::now();
    c.head_pos = heads_.insert(heads_.end(), &c);
    c.head_since = now;
    c.phase = Connection::Phase::head;
    sweep_locked(now);
  }
  void leave_head_locked(Connection& c) {
    if (c.phase != Connection::Phase::head) return;
    heads_.erase(c.head_pos);
    c.phase = Connection::Phase::busy;
  }
  void sweep_locked(Clock::time_point now) {
    // heads_ is in the order the heads began: once one is within its grace,
    // so are all after it.
    for (auto it = heads_.begin(); heads_.size() > max_heads_ && it != heads_.end();) {
      Connection& c = **it++;
      if (now - c.head_since < grace_) break;
      if (!stalled(c)) continue;
      leave_head_locked(c);
      shut_locked(c);
    }
  }
  // The parser waits for bytes and the socket holds none: the client is
  // what the head waits for.
  static bool stalled(const Connection& c) {
    if (!c.needs_bytes.load()) return false;
    int unread = 0;
    return ::ioctl(c.fd, FIONREAD, &unread) == 0 && unread == 0;
  }
  // Its thread wakes from any wait on the socket and ends the connection.
  // The socket is open: its thread closes it only after close().
  void shut_locked(Connection& c) {
    c.shut = true;
    ::shutdown(c.fd, SHUT_RDWR);
  }

  std::mutex mu_;
  const std::size_t max_heads_;
  const std::chrono::milliseconds grace_;
  bool stopping_ = false;                                         // guarded by mu_
  std::unordered_map<std::thread::id, Connection*> by_thread_;    // guarded by mu_
  std::list<Connection*> heads_;                                  // guarded by mu_; oldest first
  std::thread::id accept_thread_;                                 // guarded by mu_
};

namespace {

// After an answer given before the request's body was read, the client may
// still be sending that body. Closing at once would reset the connection and
// could destroy the answer before the client reads it: stop writing, drop
// what still arrives for a moment, then close.
void linger_close(int fd) {
  ::shutdown(fd, SHUT_WR);
  const auto until = Clock::now() + std::chrono::seconds(1);
  std::array<char, 16384> sink;
  while (wait_fd(fd, POLLIN, until)) {
    const ssize_t n = ::recv(fd, sink.data(), sink.size(), MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) break;
  }
}

// httplib's server with our own connection loop: the request head has one
// deadline, connections sending a head are held to their share, and the
// request parser reads through ConnectionStream. The parsing itself stays
// httplib's (process_request).
class Server final : public httplib::Server {
 public:
  Server(std::shared_ptr<Connections> connections, std::chrono::milliseconds head_deadline)
      : connections_(std::move(connections)), head_deadline_(head_deadline) {}

  // httplib listens with a backlog of 5: a burst of connections would have
  // its handshakes dropped, and their clients retry only a second later.
  void widen_backlog() { ::listen(svr_sock_.load(), SOMAXCONN); }

 private:
  bool process_and_close_socket(socket_t sock) override {
    if (connections_->on_accept_thread()) {
      // Turned away by the task queue: over the connection cap.
      static constexpr std::string_view kBusy =
          "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      (void)!::send(sock, kBusy.data(), kBusy.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      // Request bytes left unread would turn the close into a reset, which
      // can destroy the answer before the client reads it: take what has
      // come (a little, without waiting).
      std::array<char, 4096> sink;
      for (int i = 0; i < 4 && ::recv(sock, sink.data(), sink.size(), MSG_DONTWAIT) > 0; ++i) {
      }
      ::close(sock);
      return false;
    }
    const auto accepted = Clock::now();
    Connection conn(sock);
    bool served = false;
    if (connections_->open(conn)) {
      served = serve(conn, accepted);
      connections_->close(conn);
    }
    if (conn.close_after_answer) linger_close(sock);
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return served;
  }

  bool serve(Connection& conn, Clock::time_point accepted) {
    using std::chrono::microseconds;
    using std::chrono::seconds;
    ConnectionStream strm(conn.fd, conn.needs_bytes, seconds(read_timeout_sec_) + microseconds(read_timeout_usec_),
                          seconds(write_timeout_sec_) + microseconds(write_timeout_usec_));
    bool ret = false;
    for (std::size_t left = keep_alive_max_count_; left > 0 && svr_sock_ != INVALID_SOCKET; --left) {
      const bool first = left == keep_alive_max_count_;
      // A new connection is in its head phase from the start (one that has
      // sent nothing yet is a slow head too); a later request from its
      // first byte.
      auto head_deadline = accepted + head_deadline_;
      if (!first) {
        if (!connections_->begin_idle(conn)) break;
        if (!strm.buffered() && !wait_fd(conn.fd, POLLIN, Clock::now() + seconds(keep_alive_timeout_sec_))) break;
        if (!connections_->begin_head(conn)) break;
        head_deadline = Clock::now() + head_deadline_;
      }
      // A head still waiting for its client when its grace is over looks
      // whether the share is exceeded, so slow heads give way even when no
      // new connection comes to push them out.
      strm.set_check(Clock::now() + connections_->grace(), [this] { connections_->sweep(); });
      if (first) {
        // The first byte comes within an idle connection's time.
        strm.set_deadline(std::min(Clock::now() + seconds(keep_alive_timeout_sec_), head_deadline));
        if (!strm.is_readable()) break;
      }
      strm.set_deadline(head_deadline);
      bool head_done = false;
      bool connection_closed = false;
      ret = process_request(strm, left == 1, connection_closed, [&](httplib::Request&) {
        head_done = true;
        connections_->end_head(conn);
        strm.set_deadline(std::nullopt);
        strm.set_check(std::nullopt);
      });
      connections_->end_head(conn);
      strm.set_check(std::nullopt);
      // A head that did not arrive whole leaves the stream in the middle of
      // it: nothing after it can be read as a request.
      if (!ret || !head_done || connection_closed || conn.close_after_answer) break;
    }
    return ret;
  }

  std::shared_ptr<Connections> connections_;
  const std::chrono::milliseconds head_deadline_;
};

// One detached thread per accepted connection, bounded; shutdown waits for
// all of them. Over the bound the connection is handed back at once to the
// accepting thread, which turns it away, so accepting never waits.
class ThreadPerConnection final : public httplib::TaskQueue {
 public:
  ThreadPerConnection(std::size_t max, std::shared_ptr<Connections> connections)
      : max_(max), connections_(std::move(connections)) {}
  void enqueue(std::function<void()> fn) override {
    connections_->set_accept_thread();
    bool room;
    {
      std::lock_guard lk(mu_);
      room = running_ < max_;
      if (room) ++running_;
    }
    if (room) {
      try {
        std::thread([this, fn]() mutable {
          try {
            fn();
          } catch (...) {
            // Only this connection ends; the reason goes to the crash log.
            util::report_panic(fmt::format("http connection: {}", util::from_current_exception().one_line()));
          }
          fn = nullptr;
          std::lock_guard lk(mu_);
          --running_;
          cv_.notify_all();
        }).detach();
        return;
      } catch (const std::system_error&) {
        std::lock_guard lk(mu_);
        --running_;
      }
    }
    fn();  // on this thread: the server turns the connection away
  }
  void shutdown() override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return running_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t running_ = 0;  // guarded by mu_
  const std::size_t max_;
  std::shared_ptr<Connections> connections_;
};

class SinkWriter final : public SseWriter {
 public:
  SinkWriter(httplib::DataSink& sink, const util::AbortFlag& stopping) : sink_(sink), stopping_(stopping) {}
  bool write(std::string_view bytes) override {
    if (stopping_.aborted()) return false;
    if (!sink_.is_writable()) return false;
    return sink_.write(bytes.data(), bytes.size());
  }
  const util::AbortFlag& stopping() const override { return stopping_; }

 private:
  httplib::DataSink& sink_;
  const util::AbortFlag& stopping_;
};

// Any path, newlines included (httplib matches its patterns on the decoded path).
constexpr const char* kAnyPath = "[\\s\\S]*";

// Whether the request announces a body (which is still unread when the
// answer comes before the route).
bool announces_body(const ServerRequest& req) {
  return req.has_header("Transfer-Encoding") ||
         (req.has_header("Content-Length") && req.get_header_value("Content-Length") != "0");
}

void answer_plain(ServerResponse& res, int status, std::string_view text) {
  res.status = status;
  res.set_content(std::string(text), "text/plain; charset=utf-8");
}

bool is_json_content_type(const std::string& ct) {
  std::string_view v = ct;
  const auto semi = v.find(';');
  v = util::utf8::trim(v.substr(0, semi));
  std::string lower(v);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower == "application/json" || (lower.starts_with("application/") && lower.ends_with("+json"));
}

}  // namespace

HttpServer::HttpServer(HttpServerOptions options)
    : options_(options),
      connections_(std::make_shared<Connections>(options.max_heads, options.head_grace)),
      server_(std::make_unique<Server>(connections_, options.head_deadline)) {
  const std::size_t max_conn = options_.max_connections;
  server_->new_task_queue = [max_conn, c = connections_] { return new ThreadPerConnection(max_conn, c); };
  server_->set_payload_max_length(options_.payload_max_length);
  server_->set_keep_alive_timeout(options_.keep_alive_timeout_sec);
  // Small answers on kept-alive connections must not wait for delayed ACKs.
  server_->set_tcp_nodelay(true);
  server_->set_pre_routing_handler([this](const ServerRequest& req, ServerResponse& res) {
    if (!answer_before_route(req, res)) return httplib::Server::HandlerResponse::Unhandled;
    if (announces_body(req)) close_after_answer(res);
    return httplib::Server::HandlerResponse::Handled;
  });
  // A client that waits for "100 Continue" before sending its body gets the
  // guard's, the table's or the size limit's answer instead, and sends nothing.
  server_->set_expect_100_continue_handler([this](const ServerRequest& req, ServerResponse& res) {
    std::uint64_t length = 0;
    const std::string declared = req.get_header_value("Content-Length");
    const bool too_large = std::from_chars(declared.data(), declared.data() + declared.size(), length).ec ==
                               std::errc() &&
                           length > options_.payload_max_length;
    if (!answer_before_route(req, res)) {
      if (!too_large) return 100;
      res.status = 413;
    }
    close_after_answer(res);
    return res.status;
  });
  // httplib's own error pages get an empty body (413 and the like).
  server_->set_error_handler([](const ServerRequest&, ServerResponse& res) {
    if (res.status == 413 && res.body.empty()) res.set_content("", "text/plain");
  });
  // Every request comes to our own table: routes match on the decoded or
  // on the raw path, which httplib's patterns cannot.
  const httplib::Server::Handler without_body = [this](const ServerRequest& req, ServerResponse& res) {
    dispatch(req, res);
  };
  const httplib::Server::HandlerWithContentReader with_body =
      [this](const ServerRequest& req, ServerResponse& res, const httplib::ContentReader& reader) {
        if (read_body(req, res, reader)) dispatch(req, res);
      };
  server_->Get(kAnyPath, without_body);
  server_->Post(kAnyPath, with_body);
  server_->Put(kAnyPath, with_body);
  server_->Patch(kAnyPath, with_body);
  server_->Delete(kAnyPath, with_body);
}

HttpServer::~HttpServer() { stop(); }

void HttpServer::set_guard(Guard guard) { guard_ = std::move(guard); }

void HttpServer::route(std::string method, std::string pattern, Handler handler) {
  routes_.push_back(Route{std::move(method), std::regex(pattern), false, std::move(handler), {}});
}

void HttpServer::route_segments(std::string method, std::string pattern, SegmentHandler handler) {
  routes_.push_back(Route{std::move(method), std::regex(pattern), true, {}, std::move(handler)});
}

const HttpServer::Route* HttpServer::find_route(const ServerRequest& req, bool& path_known) const {
  const std::string raw = raw_path(req);
  path_known = false;
  for (const auto& r : routes_) {
    if (!std::regex_match(r.raw ? raw : req.path, r.pattern)) continue;
    path_known = true;
    if (r.method == req.method || (req.method == "HEAD" && r.method == "GET")) return &r;
  }
  return nullptr;
}

bool HttpServer::answer_before_route(const ServerRequest& req, ServerResponse& res) {
  if (guard_ && guard_(req, res)) return true;
  // Our own table: 404 for an unknown path, 405 for a known one with another method.
  bool path_known = false;
  if (find_route(req, path_known)) return false;
  res.status = path_known ? 405 : 404;
  res.body.clear();
  return true;
}

void HttpServer::close_after_answer(ServerResponse& res) {
  if (auto* c = connections_->current()) c->close_after_answer = true;
  res.set_header("Connection", "close");
}

void HttpServer::dispatch(const ServerRequest& req, ServerResponse& res) {
  bool path_known = false;
  const Route* r = find_route(req, path_known);
  if (!r) {  // answered before the route already; kept for safety
    res.status = path_known ? 405 : 404;
    return;
  }
  if (r->raw) {
    const std::string raw = raw_path(req);
    std::smatch m;
    std::regex_match(raw, m, r->pattern);
    std::vector<std::string> groups;
    for (std::size_t i = 1; i < m.size(); ++i) groups.push_back(percent_decode(m[i].str()));
    r->segments(req, res, groups);
    return;
  }
  // The request object is httplib's own, not const: its dispatch fills the
  // matches the same way.
  auto& own = const_cast<ServerRequest&>(req);
  std::regex_match(own.path, own.matches, r->pattern);
  r->handler(req, res);
}

bool HttpServer::read_body(const ServerRequest& req, ServerResponse& res, const httplib::ContentReader& reader) {
  const std::size_t limit = options_.payload_max_length;
  // Whatever is refused here leaves the rest of the body unread: the
  // connection closes after the answer.
  const auto refuse = [&](int status, std::string_view text) {
    if (status == 413) {
      res.status = 413;
      res.set_content("", "text/plain");
    } else {
      answer_plain(res, status, text);
    }
    close_after_answer(res);
    return false;
  };
  const bool has_coding = req.has_header("Transfer-Encoding");
  const bool chunked = util::ascii_iequals(req.get_header_value("Transfer-Encoding"), "chunked");
  if (has_coding && !chunked) return refuse(400, "Failed to buffer the request body: unsupported transfer coding");
  if (!chunked) {
    // Neither a length nor chunks: the request has no body.
    if (!req.has_header("Content-Length")) return true;
    const std::string declared = req.get_header_value("Content-Length");
    std::uint64_t length = 0;
    const auto [end, ec] = std::from_chars(declared.data(), declared.data() + declared.size(), length);
    if (ec != std::errc() || end != declared.data() + declared.size()) {
      return refuse(400, "Failed to buffer the request body: invalid Content-Length");
    }
    if (length > limit) return refuse(413, "");
    if (length == 0) return true;
  }
  // Multipart bodies are read as bytes too: no route takes form parts, and
  // the part parser would buffer a malformed body without bound.
  auto& own = const_cast<ServerRequest&>(req);  // httplib's own request object
  std::vector<std::string> content_types;
  if (req.is_multipart_form_data()) {
    for (auto [it, end] = own.headers.equal_range("Content-Type"); it != end; ++it) content_types.push_back(it->second);
    own.headers.erase("Content-Type");
  }
  std::string body;
  bool over = false;
  // Decompressed bytes are counted: a small compressed body cannot grow past the limit.
  const bool ok = reader([&](const char* data, std::size_t n) {
    if (n > limit - body.size()) {
      over = true;
      return false;
    }
    body.append(data, n);
    return true;
  });
  for (auto& v : content_types) own.headers.emplace("Content-Type", std::move(v));
  if (over) return refuse(413, "");
  if (!ok) {
    if (res.status != -1 && res.status != 400) return refuse(res.status, "");
    return refuse(400, "Failed to buffer the request body: the body ended early or its framing is broken");
  }
  own.body = std::move(body);
  return true;
}

Result<std::uint16_t> HttpServer::bind(const std::string& host, std::uint16_t port) {
  // Probe first with the same options httplib uses, to report the system's
  // own reason (httplib only says yes or no).
  if (port != 0) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail("{}", std::strerror(errno));
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (::inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) {
      ::close(fd);
      return fail("could not resolve to any address");
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0) {
      const int err = errno;
      ::close(fd);
      return fail("{} (os error {})", std::strerror(err), err);
    }
    ::close(fd);
    if (!server_->bind_to_port(host, port)) return fail("could not bind {}:{}", host, port);
    port_ = port;
  } else {
    const int p = server_->bind_to_any_port(host);
    if (p <= 0) return fail("could not bind {}: {}", host, std::strerror(errno));
    port_ = static_cast<std::uint16_t>(p);
  }
  static_cast<Server&>(*server_).widen_backlog();
  return port_;
}

void HttpServer::start() {
  listener_ = std::thread([this] {
    server_->listen_after_bind();
    listener_ended_.store(true);
  });
}

void HttpServer::stop() {
  if (stopped_->exchange(true)) return;
  stopping_.abort();
  connections_->stop();
  // httplib's stop() only takes effect once its loop runs: wait for the loop
  // (or its end), so a stop() right after start() cannot be lost. Waited for
  // here rather than in start(), which is on every start-up's path.
  if (listener_.joinable()) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!server_->is_running() && !listener_ended_.load() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  }
  server_->stop();
  if (listener_.joinable()) listener_.join();
  connections_->hangups.stop();
}

void HttpServer::stream(ServerResponse& res, StreamBody body) {
  if (streams_.fetch_add(1) >= options_.max_streams) {
    streams_.fetch_sub(1);
    res.status = 503;
    res.set_content("too many event streams", "text/plain");
    return;
  }
  // The slot is given back when the stream ends or when the response is
  // dropped without the body ever running.
  struct Slot {
    explicit Slot(std::atomic<std::size_t>* count) : n(count) {}
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() { n->fetch_sub(1); }
    std::atomic<std::size_t>* n;
  };
  auto slot = std::make_shared<Slot>(&streams_);
  auto shared_body = std::make_shared<StreamBody>(std::move(body));
  // The stream's own flag: the server's stop or the client's hang-up.
  const util::AbortFlag ending = stopping_.child();
  res.status = 200;
  res.set_header("Cache-Control", "no-cache");
  res.set_chunked_content_provider(
      "text/event-stream",
      [shared_body, ending, slot, connections = connections_](std::size_t, httplib::DataSink& sink) {
        {
          // Runs on the connection's thread, while its socket is open.
          const Connection* c = connections->current();
          auto watching = c ? connections->hangups.watch(c->fd, ending) : HangupWatch::Watching();
          SinkWriter w(sink, ending);
          try {
            (*shared_body)(w);
          } catch (...) {
            // Only this stream ends; the reason goes to the crash log.
            util::report_panic(fmt::format("event stream: {}", util::from_current_exception().one_line()));
          }
        }
        sink.done();
        return true;
      },
      [slot](bool) {});
}

std::string raw_path(const ServerRequest& req) { return req.target.substr(0, req.target.find('?')); }

std::optional<json> read_json_body(const ServerRequest& req, ServerResponse& res) {
  if (!is_json_content_type(req.get_header_value("Content-Type"))) {
    res.status = 415;
    res.set_content("Expected request with `Content-Type: application/json`", "text/plain; charset=utf-8");
    return std::nullopt;
  }
  auto parsed = util::json::parse(req.body);
  if (!parsed) {
    res.status = 400;
    res.set_content(fmt::format("Failed to parse the request body as JSON: {}", parsed.error().one_line()),
                    "text/plain; charset=utf-8");
    return std::nullopt;
  }
  if (!parsed->is_object()) {
    reject_body(res, fmt::format("invalid type: {}, expected an object", util::json::type_name(*parsed)));
    return std::nullopt;
  }
  return std::move(*parsed);
}

void reject_body(ServerResponse& res, std::string_view why) {
  res.status = 422;
  res.set_content(fmt::format("Failed to deserialize the JSON body into the target type: {}", why),
                  "text/plain; charset=utf-8");
}

void reply_json(ServerResponse& res, int status, const std::string& body) {
  res.status = status;
  res.set_content(body, "application/json");
}

namespace {
// Bodies from this size on are written from their shared bytes; smaller
// ones are copied, the way every other answer goes.
constexpr std::size_t kSharedBodyMin = 64 * 1024;
// Freeing a body from this size on gives the process's free memory back.
constexpr std::size_t kTrimAfter = 1024 * 1024;
}  // namespace

SharedBody::~SharedBody() {
  const bool large = bytes_.capacity() >= kTrimAfter;
  std::string().swap(bytes_);
  gzipped_.reset();
  // The heap keeps freed pages for reuse; after a burst of large answers
  // that is hundreds of megabytes nobody will ask for soon.
  if (large) ::malloc_trim(0);
}

const std::string* SharedBody::gzipped() const {
  std::call_once(gzip_once_, [this] {
#ifdef CPPHTTPLIB_ZLIB_SUPPORT
    // One call over the whole body, as httplib compresses a body it holds.
    std::string packed;
    httplib::detail::gzip_compressor z;
    if (z.compress(bytes_.data(), bytes_.size(), true, [&packed](const char* data, std::size_t n) {
          packed.append(data, n);
          return true;
        })) {
      gzipped_ = std::move(packed);
    }
#endif
  });
  return gzipped_ ? &*gzipped_ : nullptr;
}

void reply_json(const ServerRequest& req, ServerResponse& res, int status, std::shared_ptr<const SharedBody> body) {
  // The coding httplib would choose for this answer.
  httplib::Response probe;
  probe.set_header("Content-Type", "application/json");
  const auto coding = httplib::detail::encoding_type(req, probe);
  // Small bodies, byte ranges and codings other than gzip go httplib's own way.
  if (body->bytes().size() < kSharedBodyMin || !req.ranges.empty() ||
      (coding != httplib::detail::EncodingType::None && coding != httplib::detail::EncodingType::Gzip)) {
    return reply_json(res, status, body->bytes());
  }
  const std::string* wire = &body->bytes();
  if (coding == httplib::detail::EncodingType::Gzip) {
    if (const std::string* packed = body->gzipped()) {
      wire = packed;
      res.set_header("Content-Encoding", "gzip");
    }
  }
  res.status = status;
  res.set_content_provider(
      wire->size(), "application/json",
      [body, wire](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        return sink.write(wire->data() + offset, length);
      },
      [body](bool) {});
}

}  // namespace tarnwick::net
