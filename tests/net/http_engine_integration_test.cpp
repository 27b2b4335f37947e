#include "net/http_engine.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include "mapped_library.h"
#include "platform/secret_store.h"
#include "test_access.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tarnwick::net {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A small local server with the few behaviours the engine's tests need.
class LocalServer {
 public:
  LocalServer() {
    srv_.Get("/hello", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("X-Test", "yes");
      res.set_content("hello world", "text/plain");
    });
    srv_.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.status = 201;
      res.set_content(req.body + "|" + req.get_header_value("X-Custom") + "|" +
                          req.get_header_value("Expect"),
                      "text/plain");
    });
    srv_.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(
          kBigSize, "application/octet-stream",
          [](size_t offset, size_t length, httplib::DataSink& sink) {
            std::string buf(std::min<size_t>(length, 64 * 1024), '\0');
            for (size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<char>((offset + i) % 251);
            return sink.write(buf.data(), buf.size());
          });
    });
    srv_.set_keep_alive_timeout(1);
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~LocalServer() {
    srv_.stop();
    thread_.join();
  }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

  static constexpr size_t kBigSize = 24u << 20;

 private:
  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
};

// A one-connection raw server that reads the request, optionally sends a
// head and one SSE chunk, then holds the connection and notices when the
// client closes it.
class HoldingServer {
 public:
  explicit HoldingServer(bool send_head) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, send_head] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string req;
      char buf[4096];
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      {
        std::lock_guard lk(mu_);
        held_ = true;
      }
      cv_.notify_all();
      if (send_head) {
        std::string head =
            "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n"
            "9\r\ndata: 1\n\n\r\n";
        ::send(c, head.data(), head.size(), MSG_NOSIGNAL);
      }
      // Wait for the client to go away (or the test to end).
      pollfd p{c, POLLIN, 0};
      for (int i = 0; i < 3000 && !stop_; ++i) {
        if (::poll(&p, 1, 10) > 0) {
          ssize_t n = ::recv(c, buf, sizeof buf, 0);
          if (n <= 0) {
            std::lock_guard lk(mu_);
            gone_ = true;
            break;
          }
        }
      }
      cv_.notify_all();
      ::close(c);
    });
  }
  ~HoldingServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/stream"; }
  bool wait_held(std::chrono::milliseconds d) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, d, [&] { return held_; });
  }
  bool wait_client_gone(std::chrono::milliseconds d) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, d, [&] { return gone_; });
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false, gone_ = false;
};

HttpRequest get(std::string url) {
  HttpRequest r;
  r.url = std::move(url);
  return r;
}

Clock::time_point in(std::chrono::milliseconds d) { return Clock::now() + d; }

TEST(HttpEngine, GetAndPostWithHeaders) {
  LocalServer srv;
  auto& eng = HttpEngine::shared();

  auto r = eng.fetch(get(srv.url("/hello")), in(10s));
  ASSERT_TRUE(r) << r.error().one_line();
  EXPECT_EQ(r->head.status, 200);
  EXPECT_EQ(r->head.reason, "OK");
  EXPECT_EQ(find_header(r->head.headers, "x-TEST").value_or(""), "yes");
  EXPECT_EQ(r->body, "hello world");

  HttpRequest post = get(srv.url("/echo"));
  post.method = "POST";
  post.headers = {{"X-Custom", "v1"}, {"Content-Type", "text/plain"}};
  post.body = std::string(200000, 'x');
  auto p = eng.fetch(post, in(10s));
  ASSERT_TRUE(p) << p.error().one_line();
  EXPECT_EQ(p->head.status, 201);
  // No "Expect: 100-continue" even on a large body.
  EXPECT_TRUE(p->body == std::string(200000, 'x') + "|v1|") << p->body.size() << " bytes";
}

TEST(HttpEngine, SlowReaderGetsEveryByteInOrder) {
  LocalServer srv;
  auto s = HttpEngine::shared().start(get(srv.url("/big")));
  auto h = s->wait_head(in(10s));
  ASSERT_EQ(h.kind, HeadWait::ready);
  // Let the engine fill its buffer so the transfer pauses, then drain.
  std::this_thread::sleep_for(500ms);
  size_t total = 0;
  bool ok = true;
  for (;;) {
    auto c = s->next_chunk(in(20s));
    if (c.kind == ChunkWait::end) break;
    ASSERT_EQ(c.kind, ChunkWait::chunk);
    for (size_t i = 0; i < c.data.size(); ++i)
      ok = ok && c.data[i] == static_cast<char>((total + i) % 251);
    total += c.data.size();
  }
  EXPECT_TRUE(ok);
  EXPECT_EQ(total, LocalServer::kBigSize);
}

TEST(HttpEngine, HeadTimeoutIsOurOwnAndDistinct) {
  HoldingServer srv(false);
  auto req = get(srv.url());
  req.head_timeout = 200ms;
  auto s = HttpEngine::shared().start(req);
  auto h = s->wait_head(in(20s));
  ASSERT_EQ(h.kind, HeadWait::failed);
  EXPECT_EQ(h.error.kind, FailKind::head_timeout);
  EXPECT_TRUE(srv.wait_client_gone(5s));
}

TEST(HttpEngine, ConnectFailureIsClassified) {
  // Bind a port without listening so connections to it are refused.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  auto req = get("http://127.0.0.1:" + std::to_string(port) + "/");
  req.use_proxy = false;
  auto s = HttpEngine::shared().start(req);
  auto h = s->wait_head(in(10s));
  ASSERT_EQ(h.kind, HeadWait::failed);
  EXPECT_EQ(h.error.kind, FailKind::connect);
  EXPECT_FALSE(h.error.message.empty());
  ::close(fd);
}

TEST(HttpEngine, AbortDuringHeadClosesTheConnection) {
  HoldingServer srv(false);
  util::AbortFlag abort;
  auto s = HttpEngine::shared().start(get(srv.url()), &abort);
  ASSERT_TRUE(srv.wait_held(5s));
  std::thread t([&] {
    std::this_thread::sleep_for(50ms);
    abort.abort();
  });
  auto start = Clock::now();
  auto h = s->wait_head(in(60s), &abort);
  t.join();
  EXPECT_EQ(h.kind, HeadWait::aborted);
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_TRUE(srv.wait_client_gone(5s));
}

TEST(HttpEngine, AbortWithoutWaiterAndDroppedStreamBothClose) {
  {
    HoldingServer srv(true);
    util::AbortFlag abort;
    auto s = HttpEngine::shared().start(get(srv.url()), &abort);
    ASSERT_EQ(s->wait_head(in(5s)).kind, HeadWait::ready);
    auto c = s->next_chunk(in(5s));
    ASSERT_EQ(c.kind, ChunkWait::chunk);
    EXPECT_EQ(c.data, "data: 1\n\n");
    abort.abort();  // nobody is waiting on the stream
    EXPECT_TRUE(srv.wait_client_gone(5s));
    EXPECT_EQ(s->next_chunk(in(5s)).kind, ChunkWait::aborted);
  }
  {
    HoldingServer srv(true);
    auto s = HttpEngine::shared().start(get(srv.url()));
    ASSERT_EQ(s->wait_head(in(5s)).kind, HeadWait::ready);
    s.reset();
    EXPECT_TRUE(srv.wait_client_gone(5s));
  }
}

TEST(HttpEngine, ChunkWaitTimesOutWithoutEndingTheTransfer) {
  HoldingServer srv(true);
  auto s = HttpEngine::shared().start(get(srv.url()));
  ASSERT_EQ(s->wait_head(in(5s)).kind, HeadWait::ready);
  ASSERT_EQ(s->next_chunk(in(5s)).kind, ChunkWait::chunk);
  EXPECT_EQ(s->next_chunk(in(100ms)).kind, ChunkWait::timeout);
  EXPECT_FALSE(s->done());
}

TEST(HttpEngine, ConnectOnlyProbe) {
  LocalServer srv;
  auto req = get(srv.url("/"));
  req.use_proxy = false;
  req.connect_only = true;
  auto s = HttpEngine::shared().start(req);
  auto c = s->next_chunk(in(5s));
  EXPECT_EQ(c.kind, ChunkWait::end);
}

// The child's engine, the flag that lets its set-up go on and the secret
// store's key; never destroyed, so exit's handlers find them whole.
HttpEngine* held_engine = nullptr;
util::AbortFlag* exiting = nullptr;
std::filesystem::path* key_file = nullptr;

// The first exit handler the child registers, so it runs after any that the
// engine's set-up registers: it lets the held set-up go on and waits for it
// with a transfer, and seals a secret as the store may do meanwhile, both
// needing OpenSSL whole.
void let_the_held_set_up_finish() {
  exiting->abort();
  LocalServer server;
  HttpRequest request;
  request.url = server.url("/hello");
  request.headers = {{"Connection", "close"}};  // the server stops at once after it
  auto got = held_engine->fetch(request, Clock::now() + 30s);
  auto sealed = platform::secret_store::encrypt("sk-during-exit", *key_file);
  std::error_code ec;
  std::filesystem::remove_all(key_file->parent_path(), ec);
  if (!got || got->body != "hello world") {
    std::fputs("the transfer failed\n", stderr);
  } else if (!sealed) {
    std::fprintf(stderr, "sealing failed: %s\n", sealed.error().one_line().c_str());
  } else {
    std::fputs("all as expected\n", stderr);
  }
  std::fflush(stderr);
}

// Runs in a fresh child process: exits while the engine's set-up is held
// just after OpenSSL was set up. Had OpenSSL registered its own exit
// clean-up there, it would run before the handler above and free the state
// that the handler then uses.
void exit_while_the_set_up_is_held() {
  if (testsupport::library_is_mapped("libcrypto.so")) {
    // Set up before main by a linked library: nothing here decides its exit.
    std::fputs("all as expected (libcrypto linked)\n", stderr);
    std::_Exit(0);
  }
  std::atexit(let_the_held_set_up_finish);
  std::string dir = (std::filesystem::temp_directory_path() / "tarnwick-exit-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) std::_Exit(3);
  key_file = new std::filesystem::path(std::filesystem::path(dir) / "private" / "secret.key");
  auto* held = new util::AbortFlag();
  exiting = new util::AbortFlag();
  held_engine = new HttpEngine(util::TestAccess{}, [held] {
    held->abort();
    exiting->wait_until(Clock::now() + 30s);
  });
  if (!held->wait_until(Clock::now() + 30s)) std::_Exit(3);
  // The store at work before the exit, as at a start that reads saved keys.
  if (!platform::secret_store::encrypt("sk-before-exit", *key_file)) std::_Exit(4);
  std::exit(0);
}

TEST(HttpEngineDeathTest, ExitWhileTheSetUpIsHeldRunsNoOpenSslCleanUpUnderIt) {
  // A re-executed child: this process may have set up OpenSSL already.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(exit_while_the_set_up_is_held(), ::testing::ExitedWithCode(0), "all as expected");
}

}  // namespace
}  // namespace tarnwick::net
