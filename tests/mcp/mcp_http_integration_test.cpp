// The streamable-HTTP client against an in-process server on 127.0.0.1.
#include <httplib.h>

#include <condition_variable>
#include <map>
#include <mutex>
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
  FakeMcpServer() {
    srv_.Post("/mcp", [this](const httplib::Request& req, httplib::Response& res) { post(req, res); });
    srv_.Delete("/mcp", [this](const httplib::Request& req, httplib::Response& res) {
      record("DELETE", req, json());
      res.status = 200;
    });
    // Connections the client keeps alive must not hold up the server's stop.
    srv_.set_keep_alive_timeout(0);
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~FakeMcpServer() {
    srv_.stop();
    thread_.join();
  }

  std::string url() const { return fmt::format("http://127.0.0.1:{}/mcp", port_); }

  // Waits until a request matching `pred` was seen.
  Seen wait_for(const std::function<bool(const Seen&)>& pred) {
    std::unique_lock lk(mu_);
    Seen found;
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
  std::vector<Seen> seen() {
    std::lock_guard g(mu_);
    return seen_;
  }
  std::vector<Seen> seen_method(const std::string& m) {
    std::vector<Seen> out;
    for (auto& s : seen())
      if (s.body.is_object() && s.body.value("method", "") == m) out.push_back(s);
    return out;
  }

  bool init_speaks_only_2026 = false;

 private:
  void record(const std::string& how, const httplib::Request& req, json body) {
    Seen s{how, std::move(body), {}};
    for (const auto& [k, v] : req.headers) {
      std::string lower = k;
      for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      s.headers[lower] = v;
    }
    {
      std::lock_guard g(mu_);
      seen_.push_back(std::move(s));
    }
    cv_.notify_all();
  }

  static std::string answer(const json& id, json result) {
    return util::json::dump(json{{"id", id}, {"jsonrpc", "2.0"}, {"result", std::move(result)}});
  }
  static json text(const std::string& t) { return json{{"content", {{{"type", "text"}, {"text", t}}}}}; }

  void post(const httplib::Request& req, httplib::Response& res) {
    json msg = json::parse(req.body, nullptr, false);
    record("POST", req, msg);
    if (!msg.is_object()) {
      res.status = 400;
      return;
    }
    const std::string method = msg.value("method", "");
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
      ++sessions_;
      res.set_header("Mcp-Session-Id", fmt::format("sess-{}", sessions_));
      res.set_content(answer(id, {{"protocolVersion", "2025-06-18"}, {"capabilities", json::object()}}),
                      "application/json");
      return;
    }
    if (method == "tools/list") {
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
        const std::string ping = R"(event: message
data: {"id":"p1","jsonrpc":"2.0","method":"ping"}

data: {"jsonrpc":"2.0","method":"notifications/progress",
data: "params":{"progress":1}}

)";
        sink.write(ping.data(), ping.size());
        wait_for([](const Seen& s) { return s.body.is_object() && s.body.value("id", json()) == "p1"; });
        const std::string ans = "data: " + answer(id, text("streamed")) + "\n\n";
        sink.write(ans.data(), ans.size());
        sink.done();
        return true;
      });
    } else if (tool == "expire_once") {
      std::lock_guard g(mu_);
      if (!expired_) {
        expired_ = true;
        res.status = 404;
        return;
      }
      res.set_content(answer(id, text("renewed")), "application/json");
    } else if (tool == "expire_always") {
      res.status = 404;
    } else if (tool == "wrong_id") {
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
  bool expired_ = false;    // guarded by mu_
};

class HttpClient : public ::testing::Test {
 protected:
  McpServerCfg entry() {
    McpServerCfg c;
    c.name = "web";
    c.url = "  " + server.url() + "  ";
    c.command = "ignored-when-a-url-is-set";
    c.headers = {{"X-Team", "blue"}};
    return c;
  }
  void connect_server() {
    auto c = connect("web", entry(), options);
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
  std::vector<std::string> names;
  for (const auto& s : registry.tool_specs()) names.push_back(s.function.name);
  // The entry of the wrong shape and the repeated name are skipped.
  EXPECT_EQ(names, (std::vector<std::string>{"mcp__web__expire_once", "mcp__web__json", "mcp__web__sse"}));
  auto r = call("json", {{"text", "hi"}});
  ASSERT_TRUE(r) << r.error().one_line();
  EXPECT_EQ(*r, "json: hi");

  const auto inits = server.seen_method("initialize");
  ASSERT_EQ(inits.size(), 1u);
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
  };
  for (const auto& c : cases) {
    auto r = call(c.tool);
    ASSERT_FALSE(r) << c.tool;
    EXPECT_EQ(r.error().one_line(), c.want) << c.tool;
  }
  auto none = call("no_result");
  ASSERT_TRUE(none) << none.error().one_line();
  EXPECT_EQ(*none, "(no output)");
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
  auto next = call("json", {{"text", "next"}});
  ASSERT_TRUE(next) << next.error().one_line();
}

TEST_F(HttpClient, ClosingSendsDelete) {
  {
    auto c = connect("web", entry(), options);
    ASSERT_TRUE(c) << c.error().one_line();
  }
  const Seen del = server.wait_for([](const Seen& s) { return s.http_method == "DELETE"; });
  EXPECT_EQ(del.header("mcp-session-id"), "sess-1");
  EXPECT_EQ(del.header("mcp-protocol-version"), "2025-06-18");
  EXPECT_EQ(del.header("x-team"), "blue");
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
  c.url = "http://127.0.0.1:1/mcp";
  c.headers = {{"bad name", "x"}};
  EXPECT_EQ(connect("web", c, options).error().one_line(), "bad header name `bad name` in [[mcp.servers]] headers");
  c.headers = {{"X-Ok", "line\nbreak"}};
  EXPECT_EQ(connect("web", c, options).error().one_line(), "bad value for header `X-Ok` in [[mcp.servers]] headers");
  c.headers = {};
  c.url = "http://user:pw@127.0.0.1:1/mcp?token=secret";
  const std::string text = connect("web", c, options).error().one_line();
  EXPECT_THAT(text, ::testing::StartsWith("mcp http request to http://127.0.0.1:1/mcp?... failed: "));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("secret")));
}

}  // namespace
}  // namespace tarnwick::mcp
