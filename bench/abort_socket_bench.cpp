// Abort-to-socket-close latency of a model call: a local server accepts the
// request and never answers; the caller's abort flag is set and the server
// times how long it takes to see the connection close. Covers the wait for
// the response head (the usual place a stop lands) through the HTTP engine.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "provider/send.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using namespace tarnwick;

int listen_local(std::uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 16);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

void BM_AbortToSocketClose(benchmark::State& state) {
  std::uint16_t port = 0;
  const int lfd = listen_local(port);
  auto p = provider::new_provider(fmt::format("http://127.0.0.1:{}/v1", port), "", "m", 60).value();
  std::vector<double> us;
  for (auto _ : state) {
    util::AbortFlag abort;
    std::thread caller([&] { (void)provider::stream_chat(p, "m", {provider::ChatMsg::user("hi")}, {}, &abort); });
    int c = ::accept(lfd, nullptr, nullptr);
    // Read the request, so the transfer is waiting for the head.
    char buf[8192];
    std::this_thread::sleep_for(2ms);
    while (::recv(c, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
    const auto t0 = Clock::now();
    abort.abort();
    pollfd pf{c, POLLIN | POLLRDHUP, 0};
    for (;;) {
      if (::poll(&pf, 1, 5000) <= 0) break;
      ssize_t n = ::recv(c, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) break;
    }
    const auto t1 = Clock::now();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    ::close(c);
    caller.join();
  }
  ::close(lfd);
  std::sort(us.begin(), us.end());
  if (!us.empty()) {
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["max_us"] = us.back();
  }
}
BENCHMARK(BM_AbortToSocketClose)->UseManualTime()->Iterations(200)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
