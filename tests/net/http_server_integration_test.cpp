// The HTTP server's connection rules over real sockets on 127.0.0.1: the
// request head's deadline, the share of connections still sending a head,
// the connection cap, the body limit under every framing, routes on the raw
// path, and event streams whose client hangs up.
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "net/http_server.h"
#include "raw_http_client.h"

namespace tarnwick::net {
namespace {

using namespace std::chrono_literals;
using testsupport::RawClient;
using Clock = std::chrono::steady_clock;

class HttpServerTest : public ::testing::Test {
 protected:
  void start(HttpServerOptions options) {
    server_ = std::make_unique<HttpServer>(options);
    server_->route("GET", "/hello", [](const ServerRequest&, ServerResponse& res) { res.set_content("hi", "text/plain"); });
    server_->route("POST", "/echo", [](const ServerRequest& req, ServerResponse& res) {
      res.set_content(std::to_string(req.body.size()), "text/plain");
    });
    server_->route("GET", "/hold", [this](const ServerRequest&, ServerResponse& res) {
      {
        std::lock_guard lk(mu_);
        ++held_;
      }
      cv_.notify_all();
      release_.wait_until(Clock::now() + 30s);
      res.set_content("released", "text/plain");
    });
    server_->route("GET", "/events", [this](const ServerRequest&, ServerResponse& res) {
      server_->stream(res, [](SseWriter& out) {
        if (!out.write(":\n\n")) return;
        out.stopping().wait_until(Clock::now() + 60s);  // ends by the hang-up or the stop
      });
    });
    server_->route_segments("GET", "/s/([^/]+)/m",
                            [](const ServerRequest&, ServerResponse& res, const std::vector<std::string>& groups) {
                              res.set_content(groups.at(0), "text/plain");
                            });
    // The same JSON text from a shared body and from a copy of its own.
    server_->route("GET", "/shared/(\\d+)", [this](const ServerRequest& req, ServerResponse& res) {
      reply_json(req, res, 200, std::make_shared<const SharedBody>(json_text(std::stoul(req.matches[1].str()))));
    });
    server_->route("GET", "/copied/(\\d+)", [this](const ServerRequest& req, ServerResponse& res) {
      reply_json(res, 200, json_text(std::stoul(req.matches[1].str())));
    });
    server_->route("GET", "/d/(.*)", [](const ServerRequest& req, ServerResponse& res) {
      res.set_content(req.matches[1].str(), "text/plain");
    });
    auto port = server_->bind("127.0.0.1", 0);
    ASSERT_TRUE(port) << port.error().one_line();
    port_ = *port;
    server_->start();
  }
  void TearDown() override {
    release_.abort();
    if (server_) server_->stop();
  }

  struct Answer {
    int status = 0;
    std::string body;
  };
  // One whole request on a fresh connection; the answer read to its close.
  Answer exchange(const std::string& request) {
    RawClient c(port_);
    EXPECT_TRUE(c.send_all(request));
    EXPECT_TRUE(c.read_to_close()) << request;
    return {c.status(), c.body()};
  }
  std::string get(const std::string& path) {
    return fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", path);
  }
  // A JSON array of about `n` bytes that compresses as real answers do.
  static std::string json_text(std::size_t n) {
    std::string out = "[";
    for (std::size_t i = 0; out.size() < n; ++i) out += fmt::format("{}{{\"id\":\"ses_{:016x}\",\"n\":{}}}", i ? "," : "", i * 2654435761u, i);
    return out + "]";
  }
  bool wait_held(int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_until(lk, Clock::now() + 20s, [&] { return held_ >= n; });
  }

  std::unique_ptr<HttpServer> server_;
  std::uint16_t port_ = 0;
  util::AbortFlag release_;
  std::mutex mu_;
  std::condition_variable cv_;
  int held_ = 0;  // guarded by mu_
};

// Sends `head` a byte at a time, one every `pace`, until the server closes
// the connection (true) or the whole head is out (false).
bool trickle_until_closed(RawClient& c, std::string_view head, std::chrono::milliseconds pace) {
  for (char byte : head) {
    if (!c.send_all(std::string_view(&byte, 1))) return true;
    if (c.read_to_close(Clock::now() + pace)) return true;
  }
  return false;
}

TEST_F(HttpServerTest, AHeadThatKeepsTricklingIsCutAtItsDeadline) {
  HttpServerOptions o;
  o.head_deadline = 300ms;
  start(o);
  // Every byte comes well within the read timeout, so only the head's own
  // deadline can end it.
  RawClient slow(port_);
  const std::string head = "GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Padding: " + std::string(200, 'x') + "\r\n\r\n";
  EXPECT_TRUE(trickle_until_closed(slow, head, 50ms));
  // A kept-alive connection's later request gets its own deadline.
  RawClient kept(port_);
  ASSERT_TRUE(kept.send_all("GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  ASSERT_TRUE(kept.read_until("hi"));
  EXPECT_TRUE(trickle_until_closed(kept, head, 50ms));
  auto fresh = exchange(get("/hello"));
  EXPECT_EQ(fresh.status, 200);
}

TEST_F(HttpServerTest, SlowHeadsGiveWayOnlyPastTheirGrace) {
  struct Case {
    const char* name;
    std::size_t share;
    std::chrono::milliseconds grace;
    std::size_t cut_at_least, cut_at_most;
  };
  const Case cases[] = {
      // Young heads beyond the share stay, whatever comes beside them.
      {"within the grace", 1, 60s, 0, 0},
      // Past it the oldest give way down to the share with no new connection
      // to push them; the one whole request below may push out one more.
      {"past the grace", 4, 100ms, 6, 7},
  };
  for (const auto& c : cases) {
    HttpServerOptions o;
    o.max_heads = c.share;
    o.head_grace = c.grace;
    start(o);
    // Ten heads that keep coming (a byte each every 20 ms, well within the
    // read timeout): only the head share can end any of them now.
    testsupport::SlowHeads slow(port_, 10, Clock::now() + 10s);
    ASSERT_EQ(slow.started(), 10u) << c.name;
    ASSERT_TRUE(slow.step_until([&] { return slow.closed() >= c.cut_at_least; }, 20ms, Clock::now() + 10s))
        << c.name;
    slow.step(20ms);
    // A whole request passes while the newest heads still arrive.
    auto answered = exchange(get("/hello"));
    EXPECT_EQ(answered.status, 200) << c.name;
    EXPECT_EQ(answered.body, "hi") << c.name;
    slow.step(20ms);
    EXPECT_GE(slow.closed(), c.cut_at_least) << c.name;
    EXPECT_LE(slow.closed(), c.cut_at_most) << c.name;  // the share is kept, not emptied
  }
}

TEST_F(HttpServerTest, ConnectionsOverTheCapAreTurnedAwayAtOnce) {
  HttpServerOptions o;
  o.max_connections = 3;
  start(o);
  std::vector<std::unique_ptr<RawClient>> holders;
  for (int i = 0; i < 3; ++i) {
    holders.push_back(std::make_unique<RawClient>(port_));
    ASSERT_TRUE(holders.back()->send_all(get("/hold")));
  }
  ASSERT_TRUE(wait_held(3));
  // The accept loop does not wait for a free slot: the fourth is answered and closed.
  auto turned_away = exchange(get("/hello"));
  EXPECT_EQ(turned_away.status, 503);
  release_.abort();
  for (auto& h : holders) {
    ASSERT_TRUE(h->read_to_close());
    EXPECT_EQ(h->body(), "released");
  }
  // Slots come back as connections end.
  const auto deadline = Clock::now() + 10s;
  int status = 0;
  while (status != 200 && Clock::now() < deadline) status = exchange(get("/hello")).status;
  EXPECT_EQ(status, 200);
}

TEST_F(HttpServerTest, TheBodyLimitHoldsForEveryFraming) {
  HttpServerOptions o;
  o.payload_max_length = 1000;
  start(o);
  // Refusals come on kept-alive connections: the server must close them itself.
  const auto post = [](std::string_view headers, std::string_view body) {
    return fmt::format("POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\n{}\r\n{}", headers, body);
  };
  const auto post_once = [](std::string_view headers, std::string_view body) {
    return fmt::format("POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n{}\r\n{}", headers, body);
  };
  const auto chunk = [](std::size_t n) { return fmt::format("{:x}\r\n{}\r\n", n, std::string(n, 'a')); };
  // `n` bytes, gzip-compressed, with their headers.
  const auto gzipped = [](std::size_t n) {
    std::string packed;
    const std::string plain(n, 'a');
    httplib::detail::gzip_compressor z;
    z.compress(plain.data(), plain.size(), true, [&](const char* d, std::size_t k) {
      packed.append(d, k);
      return true;
    });
    return std::pair{fmt::format("Content-Encoding: gzip\r\nContent-Length: {}\r\n", packed.size()), packed};
  };
  const auto small = gzipped(1000);
  const auto bomb = gzipped(1'000'000);
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string body;  // checked when the status is 200
  };
  const Case cases[] = {
      {"length at the limit", post_once("Content-Length: 1000\r\n", std::string(1000, 'a')), 200, "1000"},
      {"length over the limit", post("Content-Length: 1001\r\n", std::string(1001, 'a')), 413, ""},
      {"length announced far over the limit, nothing sent", post("Content-Length: 209715200\r\n", ""), 413, ""},
      {"chunks at the limit", post_once("Transfer-Encoding: chunked\r\n", chunk(600) + chunk(400) + "0\r\n\r\n"), 200,
       "1000"},
      {"chunks over the limit", post("Transfer-Encoding: chunked\r\n", chunk(600) + chunk(401) + "0\r\n\r\n"), 413, ""},
      // Refused once the limit is passed, not when the chunk would end.
      {"one chunk announced far over the limit",
       post("Transfer-Encoding: chunked\r\n", "c800000\r\n" + std::string(5000, 'a')), 413, ""},
      {"chunks in another letter case", post_once("Transfer-Encoding: Chunked\r\n", chunk(3) + "0\r\n\r\n"), 200, "3"},
      {"neither length nor chunks: no body", post_once("", ""), 200, "0"},
      // Decompressed bytes count: a small body cannot grow past the limit.
      {"compressed within the limit", post_once(small.first, small.second), 200, "1000"},
      {"compressed past the limit", post(bomb.first, bomb.second), 413, ""},
      {"another transfer coding", post("Transfer-Encoding: gzip\r\n", "xxxx"), 400, ""},
      {"a length that is no number", post("Content-Length: 12abc\r\n", "x"), 400, ""},
      // The client waits for "100 Continue" and gets the refusal instead.
      {"expecting 100 Continue over the limit", post("Content-Length: 5000\r\nExpect: 100-continue\r\n", ""), 413, ""},
  };
  for (const auto& c : cases) {
    RawClient client(port_);
    client.send_all(c.request);  // the server may stop reading part-way
    // What was not read cannot be taken for another request: one answer, then the close.
    EXPECT_TRUE(client.read_to_close(Clock::now() + 10s)) << c.name;
    EXPECT_EQ(client.status(), c.status) << c.name << "\n" << client.received();
    EXPECT_EQ(client.received().find("HTTP/1.1", 1), std::string::npos) << c.name << "\n" << client.received();
    if (c.status == 200) {
      EXPECT_EQ(client.body(), c.body) << c.name;
    }
  }
}

TEST_F(HttpServerTest, ASharedBodyIsSentAsItsOwnCopyWouldBe) {
  start({});
  struct Case {
    const char* name;
    std::string head;  // after the request line
  };
  const Case cases[] = {
      {"plain", ""},
      {"gzip accepted", "Accept-Encoding: gzip, deflate, br\r\n"},
      {"another coding only", "Accept-Encoding: br\r\n"},
      {"one range", "Range: bytes=100-4099\r\n"},
      {"a range with gzip", "Range: bytes=0-99\r\nAccept-Encoding: gzip\r\n"},
      {"two ranges", "Range: bytes=0-9,20-29\r\n"},
  };
  for (const std::size_t size : {100u, 70'000u, 3'000'000u}) {
    for (const auto& c : cases) {
      for (const char* method : {"GET", "HEAD"}) {
        const auto request = [&](std::string_view path) {
          return fmt::format("{} {}/{} HTTP/1.1\r\nHost: 127.0.0.1\r\n{}Connection: close\r\n\r\n", method, path,
                             size, c.head);
        };
        RawClient shared(port_), copied(port_);
        ASSERT_TRUE(shared.send_all(request("/shared")));
        ASSERT_TRUE(copied.send_all(request("/copied")));
        ASSERT_TRUE(shared.read_to_close()) << c.name;
        ASSERT_TRUE(copied.read_to_close()) << c.name;
        const std::string what = fmt::format("{} {} bytes {}", c.name, size, method);
        ASSERT_GT(copied.received().size(), 0u) << what;
        // Two-range answers carry a random boundary: their heads only.
        if (std::string_view(c.name) == "two ranges") {
          EXPECT_EQ(shared.status(), copied.status()) << what;
          continue;
        }
        EXPECT_TRUE(shared.received() == copied.received())
            << what << "\n" << shared.received().substr(0, 300) << "\n---\n" << copied.received().substr(0, 300);
      }
    }
  }
}

TEST_F(HttpServerTest, SegmentRoutesDecodeEachGroupAlone) {
  start({});
  struct Case {
    const char* path;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"/s/plain/m", 200, "plain"},
      {"/s/a%2Fb/m", 200, "a/b"},  // an encoded slash stays in its segment
      {"/s/ses%5Fx%20y/m", 200, "ses_x y"},
      {"/s/100%/m", 200, "100%"},  // a bare percent stays as it is
      {"/s/a/b/m", 404, ""},
      {"/s/a%2Fb/m?x=%2F", 200, "a/b"},
      {"/d/a%2Fb", 200, "a/b"},  // plain routes still see the decoded path
  };
  for (const auto& c : cases) {
    auto answer = exchange(get(c.path));
    EXPECT_EQ(answer.status, c.status) << c.path;
    EXPECT_EQ(answer.body, c.body) << c.path;
  }
}

TEST_F(HttpServerTest, AStreamEndsAsSoonAsItsClientHangsUp) {
  HttpServerOptions o;
  o.max_streams = 1;
  start(o);
  for (int round = 0; round < 3; ++round) {
    RawClient client(port_);
    ASSERT_TRUE(client.send_all(get("/events")));
    ASSERT_TRUE(client.read_until(":\n\n")) << round;
    EXPECT_EQ(server_->open_streams(), 1u);
    client.close();
    // The stream's body waits a minute for its flag: only the hang-up ends it now.
    const auto deadline = Clock::now() + 5s;
    while (server_->open_streams() != 0 && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(server_->open_streams(), 0u) << round;
  }
}

TEST_F(HttpServerTest, StopEndsIdleConnectionsAtOnce) {
  HttpServerOptions o;
  o.keep_alive_timeout_sec = 60;
  start(o);
  RawClient idle(port_);
  ASSERT_TRUE(idle.send_all("GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  ASSERT_TRUE(idle.read_until("hi"));
  RawClient silent(port_);  // connected, nothing sent
  std::thread stopper([&] { server_->stop(); });
  EXPECT_TRUE(idle.read_to_close(Clock::now() + 10s));
  EXPECT_TRUE(silent.read_to_close(Clock::now() + 10s));
  stopper.join();
}

// start() returns before httplib's accepting loop runs: a request sent at
// once waits in the backlog and is answered, and a stop that comes before
// the loop runs still ends it (a lost stop would leave stop() joining a
// listener that never ends).
TEST(HttpServerStart, RequestsAndStopsRightAfterStartAreKept) {
  for (int i = 0; i < 20; ++i) {
    HttpServer server;
    server.route("GET", "/hello", [](const ServerRequest&, ServerResponse& res) { res.set_content("hi", "text/plain"); });
    auto port = server.bind("127.0.0.1", 0);
    ASSERT_TRUE(port) << port.error().one_line();
    server.start();
    if (i % 2 == 0) {
      RawClient c(*port);
      ASSERT_TRUE(c.send_all("GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
      EXPECT_TRUE(c.read_until("hi")) << "round " << i;
    }
    server.stop();
  }
}

}  // namespace
}  // namespace tarnwick::net
