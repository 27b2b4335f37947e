// A raw TCP client on 127.0.0.1 for tests that shape the bytes on the wire
// themselves: heads sent a byte at a time, chunked or oversized bodies,
// clients that hang up. Every wait takes a deadline.
//
// One thread uses a client at a time.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick::testsupport {

class RawClient {
 public:
  using Clock = std::chrono::steady_clock;

  // Connects at once; with `wait` false the connection may still be in
  // progress (see `wait_connected`).
  explicit RawClient(std::uint16_t port, bool wait = true) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0) return;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      connected_ = true;
    } else if (errno != EINPROGRESS) {
      close();
    }
    if (wait) wait_connected(Clock::now() + std::chrono::seconds(10));
  }
  ~RawClient() { close(); }
  RawClient(RawClient&& o) noexcept
      : fd_(std::exchange(o.fd_, -1)), connected_(o.connected_), peer_closed_(o.peer_closed_), data_(std::move(o.data_)) {}
  RawClient& operator=(RawClient&&) = delete;

  int fd() const { return fd_; }
  bool open() const { return fd_ >= 0; }
  bool connected() const { return connected_; }

  // True once the connection is made; false when it failed or the deadline passed.
  bool wait_connected(Clock::time_point deadline) {
    if (connected_) return true;
    if (fd_ < 0 || !wait(POLLOUT, deadline)) return false;
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len);
    connected_ = err == 0;
    return connected_;
  }

  // Sends every byte unless the peer goes away or the deadline passes.
  bool send_all(std::string_view bytes, Clock::time_point deadline = Clock::now() + std::chrono::seconds(20)) {
    while (!bytes.empty()) {
      if (fd_ < 0) return false;
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        if (!wait(POLLOUT, deadline)) return false;
        continue;
      }
      return false;
    }
    return true;
  }

  // Reads what has arrived without waiting. False once the peer has closed
  // (or reset) the connection.
  bool pump() {
    if (fd_ < 0) return false;
    for (;;) {
      char buf[16384];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        data_.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return true;
      peer_closed_ = true;
      return false;
    }
  }

  // Waits until the received text holds `needle`.
  bool read_until(std::string_view needle, Clock::time_point deadline = Clock::now() + std::chrono::seconds(20)) {
    while (data_.find(needle) == std::string::npos) {
      if (!pump()) return data_.find(needle) != std::string::npos;
      if (data_.find(needle) != std::string::npos) return true;
      if (!wait(POLLIN, deadline)) return false;
    }
    return true;
  }

  // Waits until the peer closes the connection; everything it sent is kept.
  bool read_to_close(Clock::time_point deadline = Clock::now() + std::chrono::seconds(20)) {
    while (pump()) {
      if (!wait(POLLIN, deadline)) return false;
    }
    return true;
  }

  // The status of the first response received, 0 when none.
  int status() const {
    if (data_.rfind("HTTP/1.1 ", 0) != 0 || data_.size() < 12) return 0;
    return std::stoi(data_.substr(9, 3));
  }
  // The first response's body (after the blank line).
  std::string body() const {
    const auto p = data_.find("\r\n\r\n");
    return p == std::string::npos ? std::string() : data_.substr(p + 4);
  }

  const std::string& received() const { return data_; }
  bool peer_closed() const { return peer_closed_; }

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  // Looks at least once, even when the deadline has passed.
  bool wait(short events, Clock::time_point deadline) {
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      pollfd p{fd_, events, 0};
      const int n = ::poll(&p, 1, static_cast<int>(std::clamp<long long>(left, 0, 1000)));
      if (n == 0 && left <= 0) return false;
      if (n > 0) return true;
      if (n < 0 && errno != EINTR) return false;
    }
  }

  int fd_ = -1;
  bool connected_ = false;
  bool peer_closed_ = false;
  std::string data_;
};

// Many connections that send a request head a byte at a time and never end
// it: the slow-head load. All on one thread, through poll.
class SlowHeads {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts `n` connections at once and sends each its first byte as soon as
  // it is made; waits at most until `deadline` for all of them.
  SlowHeads(std::uint16_t port, std::size_t n, Clock::time_point deadline) {
    conns_.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      Conn conn;
      conn.client = std::make_unique<RawClient>(port, false);
      conns_.push_back(std::move(conn));
    }
    for (;;) {
      std::vector<pollfd> pending;
      std::vector<Conn*> whose;
      for (auto& c : conns_) {
        if (!c.started && c.client->open()) {
          pending.push_back(pollfd{c.client->fd(), POLLOUT, 0});
          whose.push_back(&c);
        }
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (pending.empty() || left <= 0) break;
      if (::poll(pending.data(), pending.size(), static_cast<int>(std::min<long long>(left, 1000))) < 0 &&
          errno != EINTR)
        break;
      for (std::size_t i = 0; i < pending.size(); ++i) {
        if (pending[i].revents == 0) continue;
        Conn& c = *whose[i];
        if (c.client->wait_connected(Clock::now()) && c.client->send_all("G")) {
          c.started = true;
          c.sent = 1;
        } else {
          c.client->close();
        }
      }
    }
  }

  // Connections made and given their first byte.
  std::size_t started() const {
    std::size_t n = 0;
    for (const auto& c : conns_) n += c.started;
    return n;
  }
  // Connections the server has closed.
  std::size_t closed() const {
    std::size_t n = 0;
    for (const auto& c : conns_) n += c.started && c.client->peer_closed();
    return n;
  }
  // Sends one more byte of the head to every connection still open, then
  // waits up to `pace` for the server to close any of them.
  void step(std::chrono::milliseconds pace) {
    static constexpr std::string_view kHead = "GET /api/health HTTP/1.1\r\nX-Slow: ";
    std::vector<pollfd> open;
    for (auto& c : conns_) {
      if (!c.started || c.client->peer_closed()) continue;
      const char byte = c.sent < kHead.size() ? kHead[c.sent] : 'x';
      if (!c.client->send_all(std::string_view(&byte, 1), Clock::now()) || !c.client->pump()) {
        c.client->pump();
        continue;
      }
      ++c.sent;
      open.push_back(pollfd{c.client->fd(), POLLIN, 0});
    }
    if (open.empty()) return;
    if (::poll(open.data(), open.size(), static_cast<int>(pace.count())) <= 0) return;
    for (auto& c : conns_) {
      if (c.started && !c.client->peer_closed()) c.client->pump();
    }
  }
  // Keeps the heads coming until `done()` or the deadline; true when done.
  template <class Done>
  bool step_until(Done done, std::chrono::milliseconds pace, Clock::time_point deadline) {
    while (!done()) {
      if (Clock::now() >= deadline) return false;
      step(pace);
    }
    return true;
  }

 private:
  struct Conn {
    std::unique_ptr<RawClient> client;
    bool started = false;
    std::size_t sent = 0;
  };
  std::vector<Conn> conns_;
};

// Many connections that each send one whole request at once and read the
// answer to the server's close, comparing it with the answer expected as it
// comes (large answers are not kept): a burst of prompt clients. All on one
// thread, through poll.
class Burst {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts `n` connections at once. `request` asks the server to close after
  // its answer ("Connection: close"); `expected` is the whole answer, head
  // and body.
  Burst(std::uint16_t port, std::size_t n, std::string request, std::string expected)
      : request_(std::move(request)), expected_(std::move(expected)) {
    conns_.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      Conn conn;
      conn.client = std::make_unique<RawClient>(port, false);
      conns_.push_back(std::move(conn));
    }
  }

  // Sends each request as soon as its connection is made and reads until
  // every connection has ended or `deadline` passes.
  void run(Clock::time_point deadline) {
    for (;;) {
      std::vector<pollfd> fds;
      std::vector<Conn*> whose;
      for (auto& c : conns_) {
        if (!c.client->open()) continue;
        fds.push_back(pollfd{c.client->fd(), static_cast<short>(c.sent ? POLLIN : POLLOUT), 0});
        whose.push_back(&c);
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (fds.empty() || left <= 0) return;
      const int n = ::poll(fds.data(), fds.size(), static_cast<int>(std::min<long long>(left, 1000)));
      if (n < 0 && errno != EINTR) return;
      for (std::size_t k = 0; n > 0 && k < fds.size(); ++k) {
        if (fds[k].revents == 0) continue;
        Conn& c = *whose[k];
        if (!c.sent) {
          c.sent = c.client->wait_connected(Clock::now()) && c.client->send_all(request_, deadline);
          if (!c.sent) c.client->close();
          continue;
        }
        read_some(c);
      }
    }
  }

  // Connections the server closed after exactly the expected answer.
  std::size_t answered() const {
    std::size_t k = 0;
    for (const auto& c : conns_) k += c.closed && !c.differs && c.matched == expected_.size();
    return k;
  }
  // Connections the server closed without sending a byte.
  std::size_t silent() const {
    std::size_t k = 0;
    for (const auto& c : conns_) k += c.closed && c.got == 0;
    return k;
  }
  // The start of the first answer that was not the expected one.
  std::string first_other() const {
    for (const auto& c : conns_) {
      if (c.differs || c.matched != expected_.size()) return c.start;
    }
    return {};
  }

 private:
  struct Conn {
    std::unique_ptr<RawClient> client;
    bool sent = false;
    bool closed = false;       // by the server (or a reset)
    bool differs = false;      // a byte differed from the expected answer
    std::size_t matched = 0;   // bytes equal to the expected answer's start
    std::size_t got = 0;       // bytes received
    std::string start;         // the first bytes received
  };

  void read_some(Conn& c) {
    char buf[65536];
    for (;;) {
      const ssize_t n = ::recv(c.client->fd(), buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return;
      if (n <= 0) {
        c.closed = true;
        c.client->close();
        return;
      }
      const std::string_view bytes(buf, static_cast<std::size_t>(n));
      c.got += bytes.size();
      if (c.start.size() < 512) c.start.append(bytes.substr(0, 512 - c.start.size()));
      if (c.differs) continue;
      const std::string_view want = std::string_view(expected_).substr(c.matched);
      if (bytes.size() > want.size() || want.substr(0, bytes.size()) != bytes) {
        c.differs = true;
      } else {
        c.matched += bytes.size();
      }
    }
  }

  std::string request_;
  std::string expected_;
  std::vector<Conn> conns_;
};

// Raises the soft limit on open files to at least `want` (up to the hard
// limit). False when the hard limit is lower.
inline bool raise_open_file_limit(rlim_t want) {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return false;
  if (r.rlim_cur >= want) return true;
  if (r.rlim_max != RLIM_INFINITY && r.rlim_max < want) return false;
  r.rlim_cur = want;
  return ::setrlimit(RLIMIT_NOFILE, &r) == 0;
}

}  // namespace tarnwick::testsupport
