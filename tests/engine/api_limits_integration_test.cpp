// The local API against misbehaving clients, over real sockets: a flood of
// slow request heads without a token, chunked bodies over the size limit,
// encoded slashes in ids, and event-stream clients that come and go.
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/config.h"
#include "core/sessions.h"
#include "engine/http_api.h"
#include "raw_http_client.h"
#include "support/curl_test_client.h"
#include "support/fake_llm.h"
#include "test_core.h"
#include "temp_dir.h"

namespace tarnwick {
namespace {

namespace ct = fake_llm::curl_test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::RawClient;

class ApiLimitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(llm_.start());
    auto made = ::testsupport::make_core(config::default_config(), dir_.path() / "data", dir_.path() / "ws",
                                         llm_.base_url() + "/v1");
    ASSERT_TRUE(made) << made.error().one_line();
    core_ = *made;
  }
  void start() {
    server::http::ApiOptions opts;
    opts.env_token = "tok";
    auto api = server::http::start_api(core_, 0, opts);
    ASSERT_TRUE(api) << api.error().one_line();
    api_ = std::move(*api);
  }
  void TearDown() override {
    if (api_.server) api_.server->stop();
    llm_.stop();
  }
  // GET /api/sessions with the token, closing after the answer.
  std::string listing_request() const {
    return fmt::format(
        "GET /api/sessions HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer tok\r\nConnection: close\r\n\r\n",
        api_.port);
  }
  std::string url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", api_.port, path); }
  // One request with the token on a fresh connection, read to its end.
  RawClient call(std::string_view method, std::string_view path, std::string_view body = {}) {
    RawClient c(api_.port);
    const std::string length = body.empty() && method != "POST" && method != "PUT" && method != "PATCH"
                                   ? std::string()
                                   : fmt::format("Content-Type: application/json\r\nContent-Length: {}\r\n", body.size());
    EXPECT_TRUE(c.send_all(fmt::format(
        "{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer tok\r\nConnection: close\r\n{}\r\n{}", method,
        path, api_.port, length, body)));
    EXPECT_TRUE(c.read_to_close()) << method << " " << path;
    return c;
  }

  testsupport::TempDir dir_{"tarnwick-api-limits"};
  fake_llm::Script script_;
  fake_llm::FakeLlm llm_{script_};
  std::shared_ptr<CoreState> core_;
  server::http::Api api_;
};

TEST_F(ApiLimitsTest, SlowHeadsWithoutATokenDoNotShutOutAWholeRequest) {
  constexpr std::size_t kSlow = 1100;  // more than the connection cap
  ASSERT_TRUE(testsupport::raise_open_file_limit(2 * kSlow + 512)) << "too few open files allowed";
  start();
  // Every connection is accepted (none waits for a slot) and starts its head.
  testsupport::SlowHeads slow(api_.port, kSlow, Clock::now() + 20s);
  ASSERT_EQ(slow.started(), kSlow);
  // Heads that keep coming, a byte each every 100 ms: all but the newest 64
  // were pushed out to make room.
  ASSERT_TRUE(slow.step_until([&] { return slow.closed() >= kSlow - 64; }, 100ms, Clock::now() + 20s))
      << slow.closed() << " of " << kSlow << " closed";
  // While the rest keep trickling, whole requests are answered at once.
  for (const char* path : {"/brain", "/api/health"}) {
    const auto r = ct::get(url(path), 1000);
    EXPECT_EQ(r.code, CURLE_OK) << path << ": " << r.error;
    EXPECT_EQ(r.status, 200) << path;
    slow.step(1ms);
  }
  const auto created = ct::post(url("/api/sessions"), R"({"title":"through"})", {"Authorization: Bearer tok"}, 1000);
  EXPECT_EQ(created.status, 200) << created.error;
  slow.step(1ms);
  EXPECT_LT(slow.closed(), kSlow);  // the newest heads still arrive
}

TEST_F(ApiLimitsTest, SlowHeadsDoNotLockTheApiOutAndABurstOfWholeRequestsIsAnsweredWhole) {
  constexpr std::size_t kSlow = 1100;
  constexpr std::size_t kBurst = 1000;
  ASSERT_TRUE(testsupport::raise_open_file_limit(2 * (kSlow + kBurst) + 512)) << "too few open files allowed";
  start();
  const std::string expected = call("GET", "/api/sessions").received();
  ASSERT_NE(expected.find("\r\n\r\n[]"), std::string::npos) << expected;
  // Heads that keep coming, a byte each every 100 ms: past their grace, all
  // but the share give way.
  testsupport::SlowHeads slow(api_.port, kSlow, Clock::now() + 20s);
  ASSERT_EQ(slow.started(), kSlow);
  ASSERT_TRUE(slow.step_until([&] { return slow.closed() >= kSlow - 64; }, 100ms, Clock::now() + 30s))
      << slow.closed() << " of " << kSlow << " slow heads closed";
  // While the newest still trickle, a whole request passes at once.
  EXPECT_EQ(call("GET", "/api/sessions").received(), expected);
  slow.step(1ms);
  EXPECT_LT(slow.closed(), kSlow);
  // Then a thousand clients connect at once, each sending its whole request:
  // every one is answered, none cut as a slow head or turned away.
  testsupport::Burst burst(api_.port, kBurst, listing_request(), expected);
  std::atomic<bool> done{false};
  std::thread clients([&] {
    burst.run(Clock::now() + 60s);
    done = true;
  });
  while (!done) slow.step(20ms);
  clients.join();
  EXPECT_EQ(burst.answered(), kBurst) << burst.silent() << " closed without a word; another answer: "
                                      << burst.first_other();
}

// A field of /proc/self/status, in KiB ("VmHWM", "VmRSS").
long status_kib(std::string_view field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
      return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

TEST_F(ApiLimitsTest, ConcurrentLargeListingsShareOneAnswer) {
  constexpr std::size_t kClients = 300;
  ASSERT_TRUE(testsupport::raise_open_file_limit(4 * kClients + 512)) << "too few open files allowed";
  // About 8.5 MB of session list.
  auto filled = db::with_db(core_->db, [](const db::Db& d) -> Result<void> {
    for (int i = 0; i < 1000; ++i) TRY_VOID(db::create_session(d, fmt::format("{:04} {}", i, std::string(8400, 't'))));
    return {};
  });
  ASSERT_TRUE(filled) << filled.error().one_line();
  start();
  const std::string expected = call("GET", "/api/sessions").received();
  ASSERT_GT(expected.size(), 8'400'000u);
  // The very text of the whole list dumped at once.
  auto listed = db::with_db(core_->db, [](const db::Db& d) { return db::list_sessions(d); });
  ASSERT_TRUE(listed);
  ordered_json all = ordered_json::array();
  for (const auto& session : *listed) {
    ordered_json j;
    db::to_json(j, session);
    all.push_back(std::move(j));
  }
  ASSERT_EQ(expected.substr(expected.find("\r\n\r\n") + 4), util::json::dump(all));
  // The peak from here on.
  ASSERT_TRUE(std::ofstream("/proc/self/clear_refs") << "5");
  const long resting = status_kib("VmRSS");
  testsupport::Burst burst(api_.port, kClients, listing_request(), expected);
  burst.run(Clock::now() + 120s);
  EXPECT_EQ(burst.answered(), kClients) << burst.silent() << " closed without a word; another answer: "
                                        << burst.first_other().substr(0, 200);
  // Each answer held whole per connection would take 300 x 8.5 MB.
  const long peak = status_kib("VmHWM");
  EXPECT_LT(peak - resting, 500'000) << "peak " << peak << " KiB, resting " << resting << " KiB";
  // And what the answers took is given back.
  const long after = status_kib("VmRSS");
  EXPECT_LT(after - resting, 200'000) << "after " << after << " KiB, resting " << resting << " KiB";
}

TEST_F(ApiLimitsTest, AChunkedBodyOverTheLimitIsRefusedAndNothingIsStored) {
  start();
  const auto post_chunked = [&](const std::string& body) {
    RawClient c(api_.port);
    c.send_all(fmt::format("POST /api/sessions HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer tok\r\n"
                           "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n",
                           api_.port));
    for (std::size_t at = 0; at < body.size() && !c.peer_closed(); at += 65536) {
      const std::string piece = body.substr(at, 65536);
      if (!c.send_all(fmt::format("{:x}\r\n{}\r\n", piece.size(), piece))) break;  // the server stopped reading
      c.pump();
    }
    c.send_all("0\r\n\r\n");
    EXPECT_TRUE(c.read_until("\r\n\r\n"));
    return c.status();
  };
  EXPECT_EQ(post_chunked(fmt::format(R"({{"title":"{}"}})", std::string(3 * 1024 * 1024, 'x'))), 413);
  EXPECT_EQ(call("GET", "/api/sessions").body(), "[]");
  // Chunks within the limit are read whole.
  EXPECT_EQ(post_chunked(fmt::format(R"({{"title":"{}"}})", std::string(100'000, 'y'))), 200);
  const auto listed = json::parse(call("GET", "/api/sessions").body());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["title"].get<std::string>().size(), 100'000u);
}

TEST_F(ApiLimitsTest, AnEncodedSlashStaysInsideTheId) {
  start();
  auto created = call("POST", "/api/sessions", R"({"title":"t"})");
  ASSERT_EQ(created.status(), 200);
  const std::string id = json::parse(created.body())["id"];
  ASSERT_EQ(id.rfind("ses_", 0), 0u);
  const std::string encoded_id = "ses%5F" + id.substr(4);
  struct Case {
    const char* method;
    std::string path;
    const char* body;
    int status;
    std::string answer;
  };
  const std::string not_found = R"({"error":"session not found"})";
  const Case cases[] = {
      {"GET", "/api/sessions/ses%5Fnot%2Fthere/messages", "", 404, not_found},
      {"PATCH", "/api/sessions/a%2Fb", R"({"title":"x"})", 404, not_found},
      {"DELETE", "/api/sessions/a%2Fb", "", 404, not_found},
      {"GET", "/api/sessions/a%2Fb/mode", "", 404, not_found},
      {"PUT", "/api/sessions/a%2Fb/mode", R"({"mode":"plan"})", 404, not_found},
      {"POST", "/api/sessions/a%2Fb/prompt", R"({"content":"hi"})", 404, not_found},
      {"POST", "/api/sessions/a%2Fb/abort", "", 404, R"({"error":"no run is active in this session"})"},
      {"POST", "/api/approvals/a%2Fb", R"({"allow":true})", 404,
       R"x({"error":"approval not found (already answered or timed out)"})x"},
      // Each segment is decoded: an encoded id names the same session.
      {"GET", "/api/sessions/" + encoded_id + "/messages", "", 200, "[]"},
      {"GET", "/api/sessions/" + encoded_id + "/mode", "", 200, R"({"mode":"build"})"},
      // A raw slash is two segments: not a route.
      {"GET", "/api/sessions/a/b/messages", "", 404, ""},
  };
  for (const auto& c : cases) {
    auto r = call(c.method, c.path, c.body);
    EXPECT_EQ(r.status(), c.status) << c.method << " " << c.path << "\n" << r.received();
    EXPECT_EQ(r.body(), c.answer) << c.method << " " << c.path;
  }
  // The open paths are the paths as sent: an encoded one needs the token.
  const auto anon = ct::get(url("/api/%68ealth"));
  EXPECT_EQ(anon.status, 401);
}

TEST_F(ApiLimitsTest, AClosedStreamClientFreesItsSlotAtOnce) {
  core_->timings.max_event_streams = 2;  // the keep-alive stays at its 15 s
  start();
  const auto open_stream = [&] {
    auto c = std::make_unique<RawClient>(api_.port);
    c->send_all(fmt::format("GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer tok\r\n\r\n",
                            api_.port));
    EXPECT_TRUE(c->read_until("\r\n\r\n"));
    return c;
  };
  for (int round = 0; round < 4; ++round) {
    auto client = open_stream();
    ASSERT_EQ(client->status(), 200) << round;
    client->close();
    const auto deadline = Clock::now() + 3s;
    while (api_.server->open_streams() != 0 && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(api_.server->open_streams(), 0u) << round;
  }
  // Short-lived subscribers did not use up the streams.
  auto a = open_stream();
  auto b = open_stream();
  EXPECT_EQ(a->status(), 200);
  EXPECT_EQ(b->status(), 200);
}

}  // namespace
}  // namespace tarnwick
