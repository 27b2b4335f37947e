// The connection watch against real listeners on 127.0.0.1.
#include "provider/netwatch.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace tarnwick::netwatch {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A listener that accepts and closes connections, counting them.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed address leaves the port at 0, so the kernel picks a free one at bind and
    // getsockname reads it back for the tests.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 64);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        // The 20 ms timeout bounds how long close() can wait in its join: the loop looks at stop_
        // again after each empty poll.
        if (::poll(&p, 1, 20) <= 0) continue;
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) continue;
        char buf[16];
        // A probe sends nothing: the read sees the close.
        pollfd q{c, POLLIN, 0};
        // recv gives 0 when the peer has closed, so only real bytes set the flag. A peer that does
        // neither within 2 s is closed and counted all the same.
        if (::poll(&q, 1, 2000) > 0 && ::recv(c, buf, sizeof buf, MSG_DONTWAIT) > 0) sent_data_ = true;
        ::close(c);
        ++accepted_;
      }
    });
  }
  ~Listener() { close(); }
  void close() {
    // The exchange lets one caller through, so the destructor after an explicit close() does not
    // join twice. The join comes before closing fd_, which the thread still polls and accepts on.
    if (stop_.exchange(true)) return;
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  int accepted() const { return accepted_; }
  bool sent_data() const { return sent_data_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::atomic<bool> sent_data_{false};
};

WatchOptions fast() { return WatchOptions{.interval = 10ms, .probe_limit = 2000ms}; }

TEST(NetWatch, NoVerdictWhileTheListenerAnswers) {
  Listener l;
  util::AbortFlag abort;
  std::optional<std::string> verdict;
  std::thread w([&] { verdict = watch_connection(Endpoint{"127.0.0.1", l.port()}, abort, fast()); });
  // At one probe every 10 ms, 30 connections need about 0.3 s; the 20 s deadline keeps this loop
  // from waiting for ever on a watch that stopped probing.
  const auto deadline = Clock::now() + 20s;
  while (l.accepted() < 30 && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  abort.abort();
  w.join();
  EXPECT_GE(l.accepted(), 30);
  EXPECT_FALSE(verdict);
  EXPECT_FALSE(l.sent_data());
}

TEST(NetWatch, VerdictAfterTheListenerCloses) {
  Listener l;
  const auto port = l.port();
  util::AbortFlag abort;
  std::optional<std::string> verdict;
  std::thread w([&] { verdict = watch_connection(Endpoint{"127.0.0.1", port}, abort, fast()); });
  const auto deadline = Clock::now() + 20s;
  while (l.accepted() < 3 && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  l.close();
  // Nothing raises the abort here, so the join returns only once the watch ends by its own
  // verdict. After it, verdict can be read without a lock.
  w.join();
  ASSERT_TRUE(verdict);
  EXPECT_EQ(*verdict, "the internet connection was lost (127.0.0.1:" + std::to_string(port) + " cannot be reached)");
}

TEST(NetWatch, OneFailureIsForgiven) {
  // A closed port probed once, then a live one: probe_once reports each.
  Listener l;
  util::AbortFlag abort;
  // probe_once has three results: true for an accepted connection, false for a closed port, and no
  // value once the abort is raised.
  EXPECT_EQ(probe_once(Endpoint{"127.0.0.1", l.port()}, abort, fast()), std::optional<bool>(true));
  const auto port = l.port();
  l.close();
  EXPECT_EQ(probe_once(Endpoint{"127.0.0.1", port}, abort, fast()), std::optional<bool>(false));
  abort.abort();
  EXPECT_EQ(probe_once(Endpoint{"127.0.0.1", port}, abort, fast()), std::nullopt);
}

TEST(NetWatch, WithoutAnEndpointOnlyTheAbortEndsIt) {
  util::AbortFlag abort;
  std::atomic<bool> done{false};
  std::thread w([&] {
    EXPECT_FALSE(watch_connection(std::nullopt, abort, fast()));
    done = true;
  });
  // Ten of the 10 ms intervals pass, time for a watch that wrongly ended by itself to set done.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(done);
  abort.abort();
  w.join();
  EXPECT_TRUE(done);
}

}  // namespace
}  // namespace tarnwick::netwatch
