// The streamable-HTTP client against an in-process server on 127.0.0.1.
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <fstream>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mcp/mcp.h"
#include "mcp/mcp_http.h"
#include "mcp/mcp_tools.h"
#include "util/json.h"

namespace tarnwick::mcp {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// One request as the server received it. record() stores header names in lower case, so header()
// has to be asked in lower case too: "X-Team" would give "", the same as a header that was not
// sent. A DELETE is stored with a null body, and a POST that is not JSON with a discarded one, so
// check is_object() before reading fields.
struct Seen {
  std::string http_method;  // POST or DELETE
  json body;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string header(const std::string& k) const {
    auto it = headers.find(k);
    return it == headers.end() ? "" : it->second;
  }
};

// An MCP server whose tools/call behaviour is chosen by the tool's name.
class FakeMcpServer {
 public:
  // The order matters: handlers and the connection limit are set before the server listens, and
  // the port is bound before the thread starts, so url() is valid once the constructor returns.
  // Waiting for is_running() means the destructor's stop() meets a server that is already in its
  // loop.
  FakeMcpServer() {
    srv_.Post("/mcp", [this](const httplib::Request& req, httplib::Response& res) { post(req, res); });
    srv_.Delete("/mcp", [this](const httplib::Request& req, httplib::Response& res) {
      record("DELETE", req, json());
      res.status = 200;
    });
    // One request per connection ("Connection: close"), so no kept-alive
    // connection holds up the server's stop. A zero keep-alive timeout is no
    // way to get that: httplib applies it before a connection's first request
    // too, and turns away a new connection whose request comes 10 ms late.
    srv_.set_keep_alive_max_count(1);
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(1ms);
  }
  // stop() makes listen_after_bind() return, which lets the join end. The join has to come before
  // the members go, because the handlers use the mutex, the condition variable and the counters.
  ~FakeMcpServer() {
    srv_.stop();
    thread_.join();
  }

  std::string url() const { return fmt::format("http://127.0.0.1:{}/mcp", port_); }

  // Waits until a request matching `pred` was seen.
  Seen wait_for(const std::function<bool(const Seen&)>& pred) {
    std::unique_lock lk(mu_);
    Seen found;
    // The predicate runs with mu_ held, so it must not call seen() or another method that locks.
    // Requests recorded before the call count too, and the oldest match wins. After 10 s the test
    // is marked failed but goes on with an empty Seen.
    const bool ok = cv_.wait_for(lk, 10s, [&] {
      for (const auto& s : seen_)
        if (pred(s)) {
          found = s;
          return true;
        }
      return false;
    });
    EXPECT_TRUE(ok) << "no such request arrived";
    return found;
  }
  // Gives a copy, so a caller can walk it without the lock while handlers go on recording.
  std::vector<Seen> seen() {
    std::lock_guard g(mu_);
    return seen_;
  }
  std::vector<Seen> seen_method(const std::string& m) {
    std::vector<Seen> out;
    // The is_object() test comes first because value() throws on a null or discarded body, which a
    // DELETE or a malformed POST leaves behind.
    for (auto& s : seen())
      if (s.body.is_object() && s.body.value("method", "") == m) out.push_back(s);
    return out;
  }

  // post() reads this flag and the next without the lock, so a test sets them before it connects.
  bool init_speaks_only_2026 = false;
  // tools/list gives three pages of about 7 MB each.
  bool big_listing = false;

  // Answers to the flood's pings that came back: with a result, and errors.
  std::pair<int, int> wait_flood_replies(int want) {
    std::unique_lock lk(mu_);
    // Flood replies are counted but never put in seen_. When the 60 s run out the counts so far
    // are returned, so the caller has to compare their sum with what it wanted.
    cv_.wait_for(lk, 60s, [&] { return flood_ok_ + flood_errors_ >= want; });
    return {flood_ok_, flood_errors_};
  }
  static constexpr int kFloodPings = 20'000;

 private:
  void record(const std::string& how, const httplib::Request& req, json body) {
    Seen s{how, std::move(body), {}};
    // The same name sent twice, or in two spellings, leaves one entry: the last one visited.
    for (const auto& [k, v] : req.headers) {
      std::string lower = k;
      for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      s.headers[lower] = v;
    }
    {
      std::lock_guard g(mu_);
      seen_.push_back(std::move(s));
    }
    // Notified after the lock is released, so a woken waiter does not at once block on mu_ again.
    cv_.notify_all();
  }

  static std::string answer(const json& id, json result) {
    return util::json::dump(json{{"id", id}, {"jsonrpc", "2.0"}, {"result", std::move(result)}});
  }
  // The braces build an object holding an array of one object: "hi" becomes
  // {"content":[{"type":"text","text":"hi"}]}. One brace level fewer would lose the array.
  static json text(const std::string& t) { return json{{"content", {{{"type", "text"}, {"text", t}}}}}; }

  void post(const httplib::Request& req, httplib::Response& res) {
    // Parsing without exceptions turns malformed input into a discarded value, which is not an
    // object and so ends in the 400 below.
    json msg = json::parse(req.body, nullptr, false);
    // Replies to the flood are taken out before record(): 20,000 stored entries would make each
    // wait_for() scan slow. Only string ids can match, so the client's own numbered requests pass
    // on.
    if (msg.is_object() && msg.value("id", json()).is_string() && msg["id"].get<std::string>().rfind("flood-", 0) == 0) {
      {
        std::lock_guard g(mu_);
        ++(msg.contains("result") ? flood_ok_ : flood_errors_);
      }
      cv_.notify_all();
      res.status = 202;
      return;
    }
    // Recorded before it is answered, so a test that already holds the answer is sure to find the
    // request in seen().
    record("POST", req, msg);
    if (!msg.is_object()) {
      res.status = 400;
      return;
    }
    const std::string method = msg.value("method", "");
    // A missing id becomes null, and the null check below then treats the message as a
    // notification.
    const json id = msg.contains("id") ? msg["id"] : json();
    if (!msg.contains("method")) {  // a reply to one of our requests
      res.status = 202;
      return;
    }
    if (id.is_null()) {  // a notification
      res.status = 202;
      return;
    }
    if (method == "initialize") {
      if (init_speaks_only_2026) {
        res.status = 400;
        res.set_content(R"({"error":"unsupported: this server speaks 2026-07-28 only"})", "application/json");
        return;
      }
      std::lock_guard g(mu_);
      // Each initialize opens a new session, so the first client gets sess-1 and a renewal sess-2.
      // The version in the answer is older than the one the client offers, which lets tests see
      // that later requests carry the agreed version and not the offered one.
      ++sessions_;
      res.set_header("Mcp-Session-Id", fmt::format("sess-{}", sessions_));
      res.set_content(answer(id, {{"protocolVersion", "2025-06-18"}, {"capabilities", json::object()}}),
                      "application/json");
      return;
    }
    if (method == "tools/list" && big_listing) {
      // The cursor is the page number as text: none means page 1, "2" means page 2, and page 3
      // sends no nextCursor, which ends the listing. 700 descriptions of 10,000 bytes make just
      // over 7,000,000 bytes a page, so two pages stay under 16,777,216 and the third goes past
      // it.
      const int page = msg["params"].contains("cursor") ? std::stoi(msg["params"].value("cursor", "1")) : 1;
      json tools = json::array();
      for (int i = 0; i < 700; ++i)
        tools.push_back({{"name", fmt::format("p{}_t{}", page, i)}, {"description", std::string(10'000, 'd')}});
      json result{{"tools", std::move(tools)}};
      if (page < 3) result["nextCursor"] = std::to_string(page + 1);
      res.set_content(answer(id, std::move(result)), "application/json");
      return;
    }
    if (method == "tools/list") {
      // The first page mixes a good tool with a bare number and a repeated name. Two more tools
      // are on the second page, so a client that ignores nextCursor would miss them.
      if (!msg["params"].contains("cursor")) {
        res.set_content(answer(id, {{"tools", {{{"name", "json"}}, 7, {{"name", "json"}}}}, {"nextCursor", "p2"}}),
                        "application/json");
      } else {
        res.set_content(answer(id, {{"tools", {{{"name", "sse"}}, {{"name", "expire_once"}}}}}), "application/json");
      }
      return;
    }
    const std::string tool = msg["params"].value("name", "");
    if (tool == "json") {
      res.set_content(answer(id, text("json: " + msg["params"]["arguments"].value("text", ""))), "application/json");
    } else if (tool == "sse") {
      // A ping of the server's own, a notification, and the answer only
      // once the ping's reply has come back on another connection.
      res.set_chunked_content_provider("text/event-stream", [this, id](size_t, httplib::DataSink& sink) {
        // Three events' worth of stream rules in one write: a blank line ends an event, and
        // consecutive data lines are joined by a newline. The progress message is therefore one
        // JSON text split over two lines, and a client parsing line by line would fail on it.
        const std::string ping = R"(event: message
data: {"id":"p1","jsonrpc":"2.0","method":"ping"}

data: {"jsonrpc":"2.0","method":"notifications/progress",
data: "params":{"progress":1}}

)";
        sink.write(ping.data(), ping.size());
        // Blocks this stream's thread until another handler thread records the reply. A client
        // that read the whole stream before answering pings would never get its answer here, and
        // the wait would fail after 10 s.
        wait_for([](const Seen& s) { return s.body.is_object() && s.body.value("id", json()) == "p1"; });
        const std::string ans = "data: " + answer(id, text("streamed")) + "\n\n";
        sink.write(ans.data(), ans.size());
        sink.done();
        return true;
      });
    } else if (tool == "ping_flood") {
      // The server's own requests, far more than are answered at once, then
      // the answer without waiting for theirs.
      res.set_chunked_content_provider("text/event-stream", [id](size_t, httplib::DataSink& sink) {
        std::string batch;
        for (int i = 0; i < kFloodPings; ++i) {
          batch += fmt::format("data: {{\"id\":\"flood-{}\",\"jsonrpc\":\"2.0\",\"method\":\"ping\"}}\n\n", i);
          // Pings are gathered into writes of a little over 32 KiB; the second condition sends the
          // remainder after the last one. A failed write means the client is gone, and returning
          // false ends the stream.
          if (batch.size() > 32 * 1024 || i + 1 == kFloodPings) {
            if (!sink.write(batch.data(), batch.size())) return false;
            batch.clear();
          }
        }
        const std::string ans = "data: " + answer(id, text("flooded")) + "\n\n";
        sink.write(ans.data(), ans.size());
        sink.done();
        return true;
      });
    } else if (tool == "deep_body") {
      // Written as text, so that the nesting is exact: 600 arrays inside the outer object make 601
      // levels, past the client's limit of 512, though the JSON itself is well formed.
      res.set_content(fmt::format(R"({{"id":{},"jsonrpc":"2.0","result":{}{}}})", id.dump(), std::string(600, '['),
                                  std::string(600, ']')),
                      "application/json");
    } else if (tool == "sse_deep") {
      // The answer nested too deep, then a stream that goes on without end.
      res.set_chunked_content_provider("text/event-stream", [id](size_t offset, httplib::DataSink& sink) {
        // The provider is called again and again with the number of bytes sent so far, so offset 0
        // marks the first call. Later calls send colons and never call done(); the stream ends
        // when a write fails because the client has hung up.
        if (offset == 0) {
          const std::string deep = fmt::format("data: {{\"id\":{},\"jsonrpc\":\"2.0\",\"result\":{}{}}}\n\n",
                                               id.dump(), std::string(600, '['), std::string(600, ']'));
          return sink.write(deep.data(), deep.size());
        }
        const std::string chunk(4096, ':');
        return sink.write(chunk.data(), chunk.size());
      });
    } else if (tool == "expire_once") {
      std::lock_guard g(mu_);
      // The first call finds its session gone and gets a 404; the flag stays set, so the repeat
      // under the new session succeeds.
      if (!expired_) {
        expired_ = true;
        res.status = 404;
        return;
      }
      res.set_content(answer(id, text("renewed")), "application/json");
    } else if (tool == "expire_always") {
      res.status = 404;
    } else if (tool == "wrong_id") {
      // Shifted far enough to match no request of the test: id 3 comes back as 103.
      res.set_content(answer(id.get<int>() + 100, text("x")), "application/json");
    } else if (tool == "no_result") {
      res.set_content(util::json::dump(json{{"id", id}, {"jsonrpc", "2.0"}}), "application/json");
    } else if (tool == "rpc_error") {
      res.set_content(util::json::dump(json{{"error", {{"code", -1}, {"message", "bad"}}}, {"id", id}, {"jsonrpc", "2.0"}}),
                      "application/json");
    } else if (tool == "err1000") {
      res.status = 500;
      res.set_content(std::string(1000, 'e'), "text/plain");
    } else if (tool == "err100k") {
      res.status = 500;
      res.set_content(std::string(100'000, 'e'), "text/plain");
    } else if (tool == "not_json") {
      res.set_content("{nope", "application/json");
    } else if (tool == "sse_no_answer") {
      res.set_content("data: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\"}\n\n", "text/event-stream");
    } else if (tool == "hang") {
      // Answers only after the client gave up and said so.
      wait_for([](const Seen& s) { return s.body.is_object() && s.body.value("method", "") == "notifications/cancelled"; });
      res.set_content(answer(id, text("too late")), "application/json");
    } else if (tool == "endless_stream") {
      // Comment lines without end and without the answer.
      res.set_chunked_content_provider("text/event-stream", [](size_t, httplib::DataSink& sink) {
        // 256 of these chunks are exactly 16,777,216 bytes, so the client's limit is passed by the
        // next one.
        const std::string chunk(64 * 1024, ':');
        return sink.write(chunk.data(), chunk.size());
      });
    } else if (tool == "is_error") {
      json r = text("tool said no");
      r["isError"] = true;
      res.set_content(answer(id, r), "application/json");
    } else {
      res.status = 400;
    }
  }

  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Seen> seen_;  // guarded by mu_
  int sessions_ = 0;        // guarded by mu_
  int flood_ok_ = 0;        // guarded by mu_
  int flood_errors_ = 0;    // guarded by mu_
  bool expired_ = false;    // guarded by mu_
};

// Starts a fresh server for each test. Members are destroyed in reverse order, so the registry and
// the connection it holds go while the server can still answer. A test that changes options or
// server flags does so before connect_server().
class HttpClient : public ::testing::Test {
 protected:
  McpServerCfg entry() {
    McpServerCfg c;
    c.name = "web";
    // The spaces and the command below are there on purpose: each test that connects shows that
    // the URL is trimmed and that it wins over a command.
    c.url = "  " + server.url() + "  ";
    c.command = "ignored-when-a-url-is-set";
    c.headers = {{"X-Team", "blue"}};
    return c;
  }
  void connect_server() {
    auto c = connect("web", entry(), options);
    // A failed ASSERT leaves this helper, not the test that called it; the test then runs on with
    // an empty registry.
    ASSERT_TRUE(c) << c.error().one_line();
    registry.insert(std::move(*c));
  }
  Result<std::string> call(const std::string& tool, json args = json::object()) {
    return run_mcp_tool(registry, "mcp__web__" + tool, args, util::AbortFlag());
  }

  FakeMcpServer server;
  McpOptions options;
  McpRegistry registry;
};

TEST_F(HttpClient, ConnectsListsPagesAndSendsTheSessionHeaders) {
  connect_server();
  // The expected names are in alphabetical order, not in the order the server listed them (json,
  // sse, expire_once).
  std::vector<std::string> names;
  for (const auto& s : *registry.tool_specs()) names.push_back(s.function.name);
  // The entry of the wrong shape and the repeated name are skipped.
  EXPECT_EQ(names, (std::vector<std::string>{"mcp__web__expire_once", "mcp__web__json", "mcp__web__sse"}));
  auto r = call("json", {{"text", "hi"}});
  ASSERT_TRUE(r) << r.error().one_line();
  EXPECT_EQ(*r, "json: hi");

  const auto inits = server.seen_method("initialize");
  ASSERT_EQ(inits.size(), 1u);
  // No session exists before initialize is answered, so this request has to go without the header;
  // the call further down carries the id the server gave.
  EXPECT_EQ(inits[0].header("mcp-session-id"), "");
  EXPECT_EQ(inits[0].body["params"]["protocolVersion"], "2025-11-25");
  EXPECT_EQ(inits[0].body["params"]["clientInfo"], (json{{"name", "tarnwick"}, {"version", "0.2.5"}}));
  const auto calls = server.seen_method("tools/call");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].header("mcp-session-id"), "sess-1");
  EXPECT_EQ(calls[0].header("mcp-protocol-version"), "2025-06-18");
  EXPECT_EQ(calls[0].header("accept"), "application/json, text/event-stream");
  EXPECT_EQ(calls[0].header("x-team"), "blue");
  EXPECT_EQ(calls[0].body["id"], 3);  // after initialize (0) and two tools/list pages
}

TEST_F(HttpClient, StreamedAnswerWithAServerRequestInside) {
  connect_server();
  auto r = call("sse");
  ASSERT_TRUE(r) << r.error().one_line();
  EXPECT_EQ(*r, "streamed");
  const Seen reply = server.wait_for([](const Seen& s) { return s.body.is_object() && s.body.value("id", json()) == "p1"; });
  EXPECT_EQ(reply.body, (json{{"id", "p1"}, {"jsonrpc", "2.0"}, {"result", json::object()}}));
  EXPECT_EQ(reply.header("mcp-session-id"), "sess-1");
}

TEST_F(HttpClient, ExpiredSessionIsRenewedOnce) {
  connect_server();
  auto r = call("expire_once");
  ASSERT_TRUE(r) << r.error().one_line();
  EXPECT_EQ(*r, "renewed");
  const auto inits = server.seen_method("initialize");
  ASSERT_EQ(inits.size(), 2u);
  // The first call went out under sess-1 and met the 404. The client then initialized again,
  // announced it again and repeated the call with a fresh id, which is why initialize, the
  // notification and the call are each counted twice.
  const auto calls = server.seen_method("tools/call");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_NE(calls[0].body["id"], calls[1].body["id"]);
  EXPECT_EQ(calls[1].header("mcp-session-id"), "sess-2");
  EXPECT_EQ(server.seen_method("notifications/initialized").size(), 2u);
}

TEST_F(HttpClient, ErrorTexts) {
  connect_server();
  struct Case {
    std::string tool, want;
  };
  // All cases run in order over one connection, so each error has to leave it usable. wrong_id
  // comes first because its text holds the number: initialize is 0, the two list pages 1 and 2,
  // this call 3, and the server adds 100. A body of 1000 bytes is quoted up to 300; one of 100,000
  // is not quoted.
  const Case cases[] = {
      {"wrong_id", "mcp `tools/call`: answer has the wrong id: 103"},
      {"rpc_error", R"(mcp `tools/call` failed: {"code":-1,"message":"bad"})"},
      {"err1000", "mcp `tools/call`: server returned 500 Internal Server Error: " + std::string(300, 'e')},
      {"err100k", "mcp `tools/call`: server returned 500 Internal Server Error: "},
      {"not_json", "mcp `tools/call`: answer is not JSON"},
      {"sse_no_answer", "mcp `tools/call`: server closed the stream without an answer"},
      {"is_error", "tool said no"},
      {"endless_stream", "mcp `tools/call`: answer stream passed 16777216 bytes without our answer"},
      {"expire_always", "mcp server dropped the new session too (`tools/call`)"},
      {"deep_body", "mcp server sent a message nested deeper than 512 levels; it was dropped"},
      // The stream goes on: only the answer's own refusal ends the call.
      {"sse_deep", "mcp server sent a message nested deeper than 512 levels; it was dropped"},
  };
  for (const auto& c : cases) {
    auto r = call(c.tool);
    ASSERT_FALSE(r) << c.tool;
    EXPECT_EQ(r.error().one_line(), c.want) << c.tool;
  }
  // An answer with neither result nor error counts as a success without output.
  auto none = call("no_result");
  ASSERT_TRUE(none) << none.error().one_line();
  EXPECT_EQ(*none, "(no output)");
}

// Threads of this process, from /proc.
int thread_count() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

// The server's own requests inside a stream are answered from one bounded
// queue: the threads stay few however many come, the call gets its answer,
// and every request gets one too (an error once the queue is full).
TEST_F(HttpClient, AFloodOfServerRequestsInAStreamIsAnsweredFromOneQueue) {
  connect_server();
  // The server runs in this process, so its threads are in the count too, as is the watcher
  // started below. The limit of 40 leaves room for them.
  const int before = thread_count();
  std::atomic<bool> done{false};
  // Starts at the current count, so the difference cannot go negative. Only the watcher writes it,
  // so its load and store need no compare-and-swap.
  std::atomic<int> peak{before};
  std::thread watch([&] {
    while (!done) {
      peak = std::max(peak.load(), thread_count());
      std::this_thread::sleep_for(1ms);  // sampling, not ordering
    }
  });
  auto r = call("ping_flood");
  done = true;
  // Joined before the first ASSERT: returning from the test with a running std::thread would end
  // the process.
  watch.join();
  ASSERT_TRUE(r) << r.error().one_line();
  EXPECT_EQ(*r, "flooded");
  // Each request once had a thread of its own: thousands at once.
  EXPECT_LT(peak - before, 40) << "threads before " << before << ", at most " << peak;
  // The call's answer does not wait for the ping replies, so they may still be arriving here.
  const auto [ok, errors] = server.wait_flood_replies(FakeMcpServer::kFloodPings);
  EXPECT_EQ(ok + errors, FakeMcpServer::kFloodPings);
  EXPECT_GT(ok, 0);
}

TEST_F(HttpClient, CallPastItsLimitIsCancelled) {
  options.limits.call = std::chrono::milliseconds(300);
  connect_server();
  auto r = call("hang");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().one_line(), "mcp tools/call timed out");
  const Seen cancel = server.wait_for(
      [](const Seen& s) { return s.body.is_object() && s.body.value("method", "") == "notifications/cancelled"; });
  EXPECT_EQ(cancel.body["params"], (json{{"reason", "timed out"}, {"requestId", 3}}));
  // A cancelled call must not spoil the connection for the one after it.
  auto next = call("json", {{"text", "next"}});
  ASSERT_TRUE(next) << next.error().one_line();
}

TEST_F(HttpClient, ClosingSendsDelete) {
  {
    // Leaving this scope destroys the connection, and that is what sends the DELETE.
    auto c = connect("web", entry(), options);
    ASSERT_TRUE(c) << c.error().one_line();
  }
  const Seen del = server.wait_for([](const Seen& s) { return s.http_method == "DELETE"; });
  EXPECT_EQ(del.header("mcp-session-id"), "sess-1");
  EXPECT_EQ(del.header("mcp-protocol-version"), "2025-06-18");
  EXPECT_EQ(del.header("x-team"), "blue");
}

// A server on raw sockets that keeps its connections alive and drops the
// kept-alive one when the session's DELETE comes on it, the way a server
// whose keep-alive timer runs out just as the client reuses the connection
// does. A DELETE on a new connection is answered.
class DroppingServer {
 public:
  enum class Drop {
    after_reading,  // reads the request, then closes (the client reads an end of stream)
    unread,         // closes with the request unread (the client's next read is a reset)
  };

  explicit DroppingServer(Drop how) : how_(how) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    socklen_t len = sizeof a;
    // The address has port 0, so the kernel picks a free one and getsockname() reads it back. On
    // failure no acceptor is started, which is why the destructor asks joinable().
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd_, 16) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "cannot listen on 127.0.0.1: " << std::strerror(errno);
      return;
    }
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { accept_all(); });
  }
  ~DroppingServer() {
    ::shutdown(listen_fd_, SHUT_RDWR);  // ends the accept
    // Once the acceptor has ended, no connection or thread is added any more, so the lists below
    // are final but for drop().
    if (acceptor_.joinable()) acceptor_.join();
    {
      std::lock_guard g(mu_);
      stopping_ = true;
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    // Joined without the lock, since a serving thread may need mu_ in drop(). The descriptors are
    // closed after that, so no thread can use a number that has been given out again.
    for (auto& t : serving_) t.join();
    for (int fd : fds_) ::close(fd);
    ::close(listen_fd_);
  }

  std::string url() const { return fmt::format("http://127.0.0.1:{}/mcp", port_); }

  // Waits for a DELETE that was answered; its session header, or nothing.
  std::optional<std::string> wait_answered_delete() {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, 10s, [&] { return answered_delete_.has_value(); })) return std::nullopt;
    return answered_delete_;
  }
  // Whether a DELETE came on a connection that had served requests before.
  bool dropped_a_kept_connection() {
    std::lock_guard g(mu_);
    return dropped_;
  }

 private:
  void accept_all() {
    for (;;) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        // These two errors concern a single attempt, so the loop goes on. Others end it, among
        // them the one that the destructor's shutdown of the listening socket causes.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      std::lock_guard g(mu_);
      if (stopping_) {
        ::close(fd);
        return;
      }
      // The descriptor and its thread are added under one lock, so the destructor sees both or
      // neither.
      fds_.push_back(fd);
      serving_.emplace_back([this, fd] { serve(fd); });
    }
  }

  // Reads until `buf` holds `n` bytes; false when the peer is gone.
  static bool fill(int fd, std::string& buf, std::size_t n) {
    // `n` is the total wanted, not an amount to add, and nothing is read if it is there already. A
    // read may bring more than asked; the surplus stays in `buf` for the next step.
    while (buf.size() < n) {
      char chunk[4096];
      const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      buf.append(chunk, static_cast<std::size_t>(got));
    }
    return true;
  }

  static void send_all(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      // A send may take only part of the bytes, so the loop goes on from `done`. MSG_NOSIGNAL
      // turns a closed peer into an error; without it SIGPIPE would end the test process.
      const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }

  static std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }

  void serve(int fd) {
    std::string buf;
    // `served` counts the requests finished on this connection, so above 0 means that it was kept
    // alive.
    for (int served = 0;; ++served) {
      if (served > 0 && how_ == Drop::unread) {
        // Looks at the next request without reading it.
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10'000) <= 0) return;
        char head[8];
        // MSG_PEEK leaves the bytes in the kernel's buffer. Closing a socket with unread data
        // sends a reset and not an ordinary end of stream, which is the case this mode is for.
        const ssize_t n = ::recv(fd, head, sizeof head, MSG_PEEK);
        if (n >= 7 && std::string_view(head, 7) == "DELETE ") {
          drop(fd);  // the unread request makes the close a reset
          return;
        }
      }
      std::size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        if (!fill(fd, buf, buf.size() + 1)) return;
      }
      // Keeps the line end of the last header, so the loop below finds one for each line. The
      // erase then takes all four bytes of the separator, leaving `buf` at the first byte of the
      // body.
      const std::string head = buf.substr(0, end + 2);
      buf.erase(0, end + 4);
      std::map<std::string, std::string> headers;
      for (std::size_t at = head.find("\r\n") + 2; at < head.size();) {
        const std::size_t eol = head.find("\r\n", at);
        const std::string line = head.substr(at, eol - at);
        at = eol + 2;
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string value = line.substr(colon + 1);
        // With an empty or all-blank value the search gives npos, and erase then removes
        // everything.
        value.erase(0, value.find_first_not_of(' '));
        headers[lower(line.substr(0, colon))] = value;
      }
      // Without the header the length is 0: fill() returns at once, and the empty text parses to a
      // discarded value that is not an object.
      const std::size_t length = headers.count("content-length") ? std::stoul(headers["content-length"]) : 0;
      if (!fill(fd, buf, length)) return;
      const json body = json::parse(buf.substr(0, length), nullptr, false);
      buf.erase(0, length);

      if (head.rfind("DELETE ", 0) == 0) {
        // In the unread mode a DELETE on a kept connection was already caught by the peek, so this
        // is the drop for after_reading.
        if (served > 0) {
          drop(fd);
          return;
        }
        send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
        {
          std::lock_guard g(mu_);
          // A DELETE without the header is stored as "", which still counts as answered and
          // differs from no DELETE at all.
          answered_delete_ = headers["mcp-session-id"];
        }
        cv_.notify_all();
        continue;
      }
      const std::string method = body.is_object() ? body.value("method", "") : "";
      if (!body.is_object() || !body.contains("id")) {
        send_all(fd, "HTTP/1.1 202 Accepted\r\nContent-Length: 0\r\n\r\n");
        continue;
      }
      // Anything with an id other than initialize gets an empty tool list, which is enough for
      // connect(). The Content-Length sent with it lets the client find the end of the answer
      // while the connection stays open.
      json result = method == "initialize" ? json{{"protocolVersion", "2025-06-18"}, {"capabilities", json::object()}}
                                           : json{{"tools", json::array()}};
      const std::string answer = util::json::dump(json{{"id", body["id"]}, {"jsonrpc", "2.0"}, {"result", result}});
      send_all(fd, fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n{}Content-Length: {}\r\n\r\n{}",
                               method == "initialize" ? "Mcp-Session-Id: sess-1\r\n" : "", answer.size(), answer));
    }
  }

  // Closes a kept-alive connection at once.
  void drop(int fd) {
    std::lock_guard g(mu_);
    dropped_ = true;
    // Taken off the list before the close and under the same lock; otherwise the destructor would
    // shut down and close a number that may by then belong to another socket.
    fds_.erase(std::find(fds_.begin(), fds_.end(), fd));
    ::close(fd);
  }

  const Drop how_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;                        // guarded by mu_
  std::vector<int> fds_;                         // guarded by mu_; open ones, closed after the threads end
  std::vector<std::thread> serving_;             // guarded by mu_
  bool dropped_ = false;                         // guarded by mu_
  std::optional<std::string> answered_delete_;   // guarded by mu_
};

// A DELETE that meets a kept-alive connection the server has just closed
// goes out again on a new connection.
TEST(HttpKeptConnection, DeleteIsSentAgainWhenTheServerDropsTheConnection) {
  for (auto how : {DroppingServer::Drop::after_reading, DroppingServer::Drop::unread}) {
    SCOPED_TRACE(how == DroppingServer::Drop::unread ? "unread" : "after reading");
    DroppingServer server(how);
    McpServerCfg entry;
    entry.name = "web";
    entry.url = server.url();
    {
      auto c = connect("web", entry, McpOptions{});
      ASSERT_TRUE(c) << c.error().one_line();
    }
    const auto session = server.wait_answered_delete();
    ASSERT_TRUE(session) << "the DELETE was lost";
    EXPECT_EQ(*session, "sess-1");
    // Without this check the test would also pass if the client opened a new connection for the
    // DELETE from the start and never had to repeat it.
    EXPECT_TRUE(server.dropped_a_kept_connection()) << "the DELETE did not come on the kept-alive connection";
  }
}

// Past 16 MiB over all pages the listing stops with the tools read so far.
TEST_F(HttpClient, AListingOverSixteenMebibytesKeepsTheToolsReadSoFar) {
  server.big_listing = true;
  std::vector<std::string> logged;
  options.log = [&logged](std::string_view line) { logged.emplace_back(line); };
  auto c = connect("web", entry(), options);
  ASSERT_TRUE(c) << c.error().one_line();
  // Two whole pages of 700. The page that passes the limit adds none of its tools, so the last
  // name is from page 2.
  EXPECT_EQ(c->tools.size(), 1400u);
  EXPECT_EQ(c->tools.back().name, "p2_t699");
  EXPECT_EQ(logged, (std::vector<std::string>{
                        "[mcp] web: the tool listing passed 16777216 bytes; kept the 1400 tool(s) of its first 2 page(s)"}));
}

TEST_F(HttpClient, ServerOfTheNewerProtocolIsExplained) {
  server.init_speaks_only_2026 = true;
  auto c = connect("web", entry(), options);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().one_line(),
            "mcp `initialize`: server returned 400 Bad Request: {\"error\":\"unsupported: this server speaks "
            "2026-07-28 only\"} (this server only speaks MCP 2026-07-28, which has no `initialize`; tarnwick's HTTP "
            "client speaks 2025-11-25)");
}

TEST(HttpConnect, BadHeadersAndUnreachableServers) {
  McpOptions options;
  McpServerCfg c;
  c.name = "web";
  // The two bad headers are refused with a text about the header and not about the connection, so
  // no server is needed for them.
  c.url = "http://127.0.0.1:1/mcp";
  c.headers = {{"bad name", "x"}};
  EXPECT_EQ(connect("web", c, options).error().one_line(), "bad header name `bad name` in [[mcp.servers]] headers");
  c.headers = {{"X-Ok", "line\nbreak"}};
  EXPECT_EQ(connect("web", c, options).error().one_line(), "bad value for header `X-Ok` in [[mcp.servers]] headers");
  c.headers = {};
  // The failure text keeps scheme, host, port and path, but drops the user part and shortens the
  // query to "?...", so credentials in a URL do not reach the message.
  c.url = "http://user:pw@127.0.0.1:1/mcp?token=secret";
  const std::string text = connect("web", c, options).error().one_line();
  EXPECT_THAT(text, ::testing::StartsWith("mcp http request to http://127.0.0.1:1/mcp?... failed: "));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("secret")));
}

}  // namespace
}  // namespace tarnwick::mcp
