// The send loop, the stream over HTTP and aborts, against the fake server.
#include <gtest/gtest.h>

#include "quiet_log.h"

#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "support/fake_llm.h"
#include "provider/anthropic.h"
#include "provider/models.h"
#include "provider/provider_log.h"
#include "provider/send.h"

namespace tarnwick::provider {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fl = fake_llm;

// Captures the provider's log lines for the test's life.
class LogCapture {
 public:
  LogCapture() {
    set_log_sink([this](std::string_view line, bool) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { testing::quiet_log(); }
  std::vector<std::string> lines() const {
    std::lock_guard lk(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

class SendTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(llm.start()); }

  // A handle with short injected waits.
  Provider handle(std::uint32_t retries = 0) {
    auto p = new_provider(llm.base_url() + "/v1", "sk-test", "m", 60).value();
    p.max_retries = retries;
    p.backoff_base = 1ms;
    p.retry_jitter = 1ms;
    p.retry_after_unit = 1ms;
    p.first_byte_limit = 10s;
    p.request_limit = 20s;
    p.stream_idle_limit = 5s;
    p.finish_grace = 200ms;
    return p;
  }
  std::string url() const { return llm.base_url() + "/v1/chat/completions"; }

  Result<std::unique_ptr<ChatStream>> call(const Provider& p, const util::AbortFlag* abort = nullptr) {
    return stream_chat(p, "m", {ChatMsg::user("hi")}, {}, abort);
  }
  std::string error_of(const Provider& p) {
    auto r = call(p);
    return r ? std::string("<no error>") : r.error().one_line();
  }
  std::size_t chat_requests() const { return llm.requests_to(fl::Endpoint::chat_completions).size(); }

  fl::Script script_;  // a named script: g++ 12 misreads the default argument
  fl::FakeLlm llm{script_};
};

// Collects a whole stream into text, reasoning, calls, usage and finish.
struct Collected {
  std::string text, reasoning, finish, error;
  std::map<std::uint64_t, ToolCallReq> calls;
  std::optional<Usage> usage;
};

Collected collect(ChatStream& s) {
  Collected c;
  while (auto item = s.next()) {
    if (!*item) {
      c.error = item->error().one_line();
      continue;
    }
    std::visit(
        [&](const auto& e) {
          using T = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<T, TextDelta>) c.text += e.text;
          if constexpr (std::is_same_v<T, ReasoningDelta>) c.reasoning += e.text;
          if constexpr (std::is_same_v<T, Finish>) c.finish = e.reason.value_or("");
          if constexpr (std::is_same_v<T, Usage>) c.usage = e;
          if constexpr (std::is_same_v<T, ToolCallDelta>) {
            auto& call = c.calls[e.index];
            if (e.id) call.id = *e.id;
            if (e.name) call.function.name = *e.name;
            call.function.arguments += e.arguments;
          }
        },
        **item);
  }
  return c;
}

TEST_F(SendTest, NoRetriesOneAttemptNoSuffix) {
  llm.add_rule({.response = fl::status_response(500, "boom"), .times = fl::Rule::forever});
  EXPECT_EQ(error_of(handle(0)), "provider returned 500 Internal Server Error: boom");
  EXPECT_EQ(chat_requests(), 1u);
}

TEST_F(SendTest, RetryableStatusGivesUpAfterTheBudget) {
  llm.add_rule({.response = fl::status_response(502, "bad"), .times = fl::Rule::forever});
  EXPECT_EQ(error_of(handle(2)), "provider returned 502 Bad Gateway: bad (gave up after 3 attempts)");
  EXPECT_EQ(chat_requests(), 3u);
}

// Every attempt of a call sends the same bytes: the body as built, with the
// "max_tokens" measured once.
TEST_F(SendTest, RetriesSendTheSameBody) {
  for (const ApiKind api : {ApiKind::openai, ApiKind::anthropic}) {
    SCOPED_TRACE(api == ApiKind::openai ? "openai" : "anthropic");
    auto p = handle(2);
    p.api = api;
    p.context_window->store(100000);
    p.temperature = 0.5f;
    llm.clear_requests();
    llm.add_rule({.response = fl::status_response(503, "busy"), .times = 2});
    const std::vector<ChatMsg> msgs = {ChatMsg::system("sys"), ChatMsg::user("hi \u00e9")};
    auto r = stream_chat(p, "m", msgs, {}, nullptr);
    ASSERT_TRUE(r) << r.error().one_line();
    const auto reqs = llm.requests_to(api == ApiKind::openai ? fl::Endpoint::chat_completions : fl::Endpoint::messages);
    ASSERT_EQ(reqs.size(), 3u);
    const ChatRequest built = api == ApiKind::openai ? build_chat_body(p, "m", msgs, {})
                                                     : anthropic::build_request(p, "m", msgs, {});
    EXPECT_EQ(reqs[0].body, util::json::dump(built.body));
    EXPECT_EQ(reqs[1].body, reqs[0].body);
    EXPECT_EQ(reqs[2].body, reqs[0].body);
  }
}

TEST_F(SendTest, ClientErrorsAreNotRetried) {
  llm.add_rule({.response = fl::status_response(400, "nope"), .times = 1});
  EXPECT_EQ(error_of(handle(3)), "provider returned 400 Bad Request: nope");
  EXPECT_EQ(chat_requests(), 1u);
  llm.add_rule({.response = fl::status_response(404, "missing"), .times = 1});
  EXPECT_EQ(error_of(handle(3)),
            "provider returned 404 Not Found: missing (check provider.model and that base_url ends in /v1)");
  // Only the first 400 characters of a long error body.
  llm.add_rule({.response = fl::status_response(500, std::string(10000, 'e')), .times = 1});
  EXPECT_EQ(error_of(handle(0)), "provider returned 500 Internal Server Error: " + std::string(400, 'e'));
}

TEST_F(SendTest, KeyRejectedIsSetAndCleared) {
  auto p = handle(3);
  llm.add_rule({.response = fl::status_response(401, "bad key"), .times = 1});
  EXPECT_EQ(error_of(p), "provider returned 401 Unauthorized: bad key");
  EXPECT_EQ(chat_requests(), 1u);
  EXPECT_TRUE(p.key_rejected->load());
  Provider copy = clone_provider(p);
  ASSERT_TRUE(call(copy));
  EXPECT_FALSE(p.key_rejected->load());

  // With no key sent and a saved key for another endpoint: the hint.
  auto q = handle(0);
  q.api_key.clear();
  q.saved_key_owner = "https://openrouter.ai";
  llm.add_rule({.response = fl::status_response(403, "forbidden"), .times = 1});
  EXPECT_EQ(error_of(q), fmt::format("provider returned 403 Forbidden: forbidden (no API key was sent to {}: the "
                                     "saved key is for https://openrouter.ai. Enter a key for this provider in "
                                     "Settings, or set TARNWICK_API_KEY)",
                                     llm.base_url()));
  EXPECT_EQ(llm.requests().back().header("authorization"), "");
}

TEST_F(SendTest, HeadThatNeverComes) {
  fl::Response slow = fl::text_response("late");
  slow.head_delay = 60s;
  llm.add_rule({.response = slow, .times = fl::Rule::forever});
  auto p = handle(3);
  p.first_byte_limit = 1s;
  const auto t0 = Clock::now();
  EXPECT_EQ(error_of(p), fmt::format("provider request to {} timed out: no response within 1s "
                                     "(provider.first_byte_timeout_secs) (gave up after 2 attempts)",
                                     url()));
  EXPECT_GE(Clock::now() - t0, 2s);
  EXPECT_EQ(chat_requests(), 2u);
  // Equal limits name the request limit.
  p.request_limit = 1s;
  p.max_retries = 0;
  EXPECT_EQ(error_of(p), fmt::format("provider request to {} timed out: no response within 1s "
                                     "(provider.request_timeout_secs)",
                                     url()));
}

TEST_F(SendTest, RetryAfterOnServiceUnavailable) {
  llm.add_rule({.response = fl::status_response(503, "busy", {{"Retry-After", "5"}}), .times = 1});
  auto p = handle(3);
  auto r = call(p);
  ASSERT_TRUE(r) << r.error().one_line();
  EXPECT_EQ(collect(**r).text, "Done.");
  EXPECT_EQ(chat_requests(), 2u);

  llm.add_rule({.response = fl::status_response(503, "busy", {{"Retry-After", "31"}}), .times = 1});
  EXPECT_EQ(error_of(p), "provider returned 503 Service Unavailable: busy (the provider asked to wait 31s before "
                         "retrying; not waiting that long; gave up after 1 attempt(s))");
}

TEST_F(SendTest, RateLimitAllowance) {
  auto p = handle(0);
  p.rate_limit_wait = 300s;
  // Inside the allowance, 429s are retried past the attempt limit.
  llm.add_rule({.response = fl::status_response(429, "slow", {{"Retry-After", "2"}}), .times = 3});
  auto r = call(p);
  ASSERT_TRUE(r) << r.error().one_line();
  EXPECT_EQ(chat_requests(), 4u);

  // Beyond it: an immediate failure (in real seconds, since none is waited).
  p.retry_after_unit = 1s;
  llm.add_rule({.response = fl::status_response(429, "slow", {{"Retry-After", "400"}}), .times = 1});
  EXPECT_EQ(error_of(p), "provider returned 429 Too Many Requests: slow (rate limited: the provider needs 400s more; "
                         "waited 0s of the 300s allowed by provider.rate_limit_wait_secs. Try again later, or use "
                         "another model or provider)");

  // Without an allowance a 429 is like a 503.
  p.rate_limit_wait = 0s;
  llm.add_rule({.response = fl::status_response(429, "slow"), .times = fl::Rule::forever});
  EXPECT_EQ(error_of(p), "provider returned 429 Too Many Requests: slow");
}

TEST_F(SendTest, RetryAfterZeroWaitsTheBackoff) {
  auto p = handle(0);
  p.rate_limit_wait = 300s;
  p.backoff_base = 150ms;
  llm.add_rule({.response = fl::status_response(429, "slow", {{"Retry-After", "0"}}), .times = 1});
  ASSERT_TRUE(call(p));
  auto reqs = llm.requests_to(fl::Endpoint::chat_completions);
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_GE(reqs[1].time - reqs[0].time, 140ms);
}

TEST_F(SendTest, TemperatureRefusedOnce) {
  LogCapture log;
  auto p = handle(0);
  p.temperature = 0.7f;
  llm.add_rule({.response = fl::status_response(400, R"({"error":{"message":"temperature is not supported"}})"),
                .times = 1});
  auto r = call(p);
  ASSERT_TRUE(r) << r.error().one_line();
  auto reqs = llm.requests_to(fl::Endpoint::chat_completions);
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_TRUE(reqs[0].body_json->contains("temperature"));
  EXPECT_FALSE(reqs[1].body_json->contains("temperature"));
  EXPECT_TRUE(p.temperature_rejected->load());
  EXPECT_EQ(log.lines(), std::vector<std::string>{"[provider] m rejected `temperature`; sending requests without it "
                                                  "from now on"});
  ASSERT_TRUE(call(p));
  EXPECT_FALSE(llm.requests_to(fl::Endpoint::chat_completions).back().body_json->contains("temperature"));

  // Switching the model gives the temperature a fresh chance.
  ProviderSlot slot(p);
  server::session_view::set_model(slot, " other ");
  EXPECT_EQ(server::session_view::current_model(slot), " other ");
  ASSERT_TRUE(call(slot.copy()));
  EXPECT_TRUE(llm.requests_to(fl::Endpoint::chat_completions).back().body_json->contains("temperature"));
}

TEST_F(SendTest, UnreachableEndpointAndRedactedUrl) {
  // A port nobody listens on.
  const int port = llm.port();
  llm.stop();
  auto p = new_provider(fmt::format("http://user:secret@127.0.0.1:{}/v1", port), "", "m", 60).value();
  p.max_retries = 2;
  p.backoff_base = 1ms;
  p.retry_jitter = 1ms;
  const std::string text = error_of(p);
  EXPECT_EQ(text.rfind(fmt::format("provider request to http://127.0.0.1:{}/v1/chat/completions failed: could not "
                                   "connect",
                                   port),
                       0),
            0u)
      << text;
  EXPECT_NE(text.find("(tunnel down or endpoint unreachable — check the base URL / heartbeat in the header) (gave "
                      "up after 3 attempts)"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("secret"), std::string::npos);
}

TEST_F(SendTest, StreamsOverHttp) {
  struct Case {
    const char* name;
    fl::Response response;
    std::string text, finish, error;
  };
  fl::Response held = fl::text_response("held");
  held.reply.omit_done = true;
  held.end = fl::End::hold;
  fl::Response cut = fl::raw_response({{R"(data: {"choices":[{"delta":{"content":"part"}}]})" "\n\n"}},
                                      fl::End::complete);
  fl::Response err = fl::text_response("so far");
  err.stream_error = json::parse(R"({"message":"overloaded","type":"server_error"})");
  const std::vector<Case> cases = {
      {"no [DONE], held open", held, "held", "stop", ""},
      {"close before finish", cut, "part", "",
       "provider stream ended early: the connection closed before the reply was finished"},
      {"in-stream error", err, "so far", "", "provider error: server_error: overloaded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    llm.add_rule({.response = c.response, .times = 1});
    auto r = call(handle());
    ASSERT_TRUE(r) << r.error().one_line();
    auto got = collect(**r);
    EXPECT_EQ(got.text, c.text);
    EXPECT_EQ(got.finish, c.finish);
    EXPECT_EQ(got.error, c.error);
  }
}

TEST_F(SendTest, AbortDuringHead) {
  fl::Response slow = fl::text_response("late");
  slow.head_delay = 60s;
  llm.add_rule({.response = slow, .times = 1});
  util::AbortFlag abort;
  Clock::time_point aborted_at;
  std::thread stopper([&] {
    ASSERT_TRUE(llm.wait_for_requests(1, 10s));
    aborted_at = Clock::now();
    abort.abort();
  });
  auto r = call(handle(3), &abort);
  const auto returned = Clock::now();
  stopper.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(is_aborted(r.error()));
  EXPECT_LT(returned - aborted_at, 500ms);
  EXPECT_EQ(chat_requests(), 1u);
  // The server sees the connection close.
  const auto deadline = Clock::now() + 10s;
  while (llm.open_connections() > 0 && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(llm.open_connections(), 0u);
}

TEST_F(SendTest, AbortDuringStall) {
  const std::string first_event = R"(data: {"choices":[{"delta":{"content":"first words"}}]})" "\n\n";
  fl::Response stall = fl::raw_response(
      {{first_event}, {R"(data: {"choices":[{"delta":{},"finish_reason":"stop"}]})" "\n\ndata: [DONE]\n\n"}});
  stall.stall_after_bytes = first_event.size();
  llm.add_rule({.response = stall, .times = 1});
  util::AbortFlag abort;
  auto r = call(handle(), &abort);
  ASSERT_TRUE(r) << r.error().one_line();
  auto first = (*r)->next();
  ASSERT_TRUE(first && *first);
  std::thread stopper([&] {
    std::this_thread::sleep_for(100ms);
    abort.abort();
  });
  auto t0 = Clock::now();
  StreamItem item;
  do {
    item = (*r)->next();
  } while (item && *item);
  stopper.join();
  ASSERT_TRUE(item.has_value());
  EXPECT_TRUE(is_aborted(item->error()));
  EXPECT_LT(Clock::now() - t0, 2s);
  EXPECT_FALSE((*r)->next().has_value());
  const auto deadline = Clock::now() + 10s;
  while (llm.open_connections() > 0 && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(llm.open_connections(), 0u);
}

TEST_F(SendTest, AbortDuringRateGateAndBackoff) {
  auto p = handle(3);
  arm_rate_gate(*p.rate_gate, 1h);
  util::AbortFlag abort;
  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    abort.abort();
  });
  auto t0 = Clock::now();
  auto r = call(p, &abort);
  stopper.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(is_aborted(r.error()));
  EXPECT_LT(Clock::now() - t0, 2s);
  EXPECT_EQ(chat_requests(), 0u);

  // A back-off wait.
  auto q = handle(3);
  q.backoff_base = 1h;
  llm.add_rule({.response = fl::status_response(503, "busy"), .times = fl::Rule::forever});
  util::AbortFlag abort2;
  std::thread stopper2([&] {
    ASSERT_TRUE(llm.wait_for_requests(1, 10s));
    std::this_thread::sleep_for(50ms);
    abort2.abort();
  });
  auto r2 = call(q, &abort2);
  stopper2.join();
  ASSERT_FALSE(r2);
  EXPECT_TRUE(is_aborted(r2.error()));
}

TEST_F(SendTest, MultiTurnConversation) {
  fl::Response turn1 = fl::tool_response("read_file", R"({"path":"a.txt"})", 3);
  turn1.reply.reasoning = "I should read the file first.";
  turn1.reply.reasoning_pieces = 4;
  turn1.reply.text = "Let me look.";
  turn1.reply.usage = fl::Usage{.input = 120, .output = 30, .cached = 100};
  fl::Response turn2 = fl::text_response("The file says hello.", 5);
  turn2.reply.usage = fl::Usage{.input = 200, .output = 8};
  llm.add_rule({.response = turn1, .times = 1});
  llm.add_rule({.response = turn2, .times = 1});

  auto p = handle();
  std::vector<ChatMsg> history = {ChatMsg::system("You are terse."), ChatMsg::user("What is in a.txt?")};
  ToolSpec read{"function", {"read_file", "Read a file", json::parse(R"({"type":"object"})")}};
  auto r1 = stream_chat(p, "m", history, {read});
  ASSERT_TRUE(r1) << r1.error().one_line();
  auto c1 = collect(**r1);
  EXPECT_EQ(c1.error, "");
  EXPECT_EQ(c1.reasoning, "I should read the file first.");
  EXPECT_EQ(c1.text, "Let me look.");
  EXPECT_EQ(c1.finish, "tool_calls");
  ASSERT_EQ(c1.calls.size(), 1u);
  EXPECT_EQ(c1.calls[0].function.name, "read_file");
  EXPECT_EQ(c1.calls[0].function.arguments, R"({"path":"a.txt"})");
  ASSERT_TRUE(c1.usage);
  EXPECT_EQ(*c1.usage, (Usage{120, 100, 0, 30}));

  history.push_back({"assistant", c1.text, std::vector<ToolCallReq>{c1.calls[0]}, std::nullopt});
  history.push_back(ChatMsg::tool(c1.calls[0].id, "hello"));
  auto r2 = stream_chat(p, "m", history, {read});
  ASSERT_TRUE(r2) << r2.error().one_line();
  auto c2 = collect(**r2);
  EXPECT_EQ(c2.text, "The file says hello.");
  EXPECT_EQ(c2.finish, "stop");
  EXPECT_EQ(*c2.usage, (Usage{200, 0, 0, 8}));
  auto reqs = llm.requests_to(fl::Endpoint::chat_completions);
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].tool_results(), 1u);
  EXPECT_EQ(reqs[1].header("authorization"), "Bearer sk-test");
  EXPECT_EQ(reqs[1].header("expect"), "");
}

}  // namespace
}  // namespace tarnwick::provider
